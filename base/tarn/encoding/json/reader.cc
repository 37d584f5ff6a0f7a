/*
 * Checks JSON text and turns it into values, reporting faults with their byte offset. A cursor
 * moves over the input through the scanner's calls, which return false once the syntax is broken;
 * the recursive reader behind ParseDyn and ReadDyn asks Peek what comes next and builds one tree
 * from the answers. Syntax errors end the reading, while type errors are only noted and the
 * reading goes on, so a caller has to look at the error even after a call returned true.
 * Containers follow a fixed order: Begin, then Next until it reports no more, with the value read
 * or skipped in between. Base64 and time stamp decoding stand apart and use no scanner.
 */
#include "tarn/encoding/json/reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "tarn/core/dyn/tree.h"
#include "tarn/encoding/json/scan.h"

namespace tarn::json {
namespace {

// Bytes that end the plain run of a string: the quote, the backslash and control characters.
constexpr std::array<bool, 256> MakeStop() {
  std::array<bool, 256> t{};
  // Bytes from 0x7F up do not stop a run, so UTF-8 sequences pass through as they are, unchecked.
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr auto kStop = MakeStop();

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is no hex digit; callers test for a negative result before using it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the shortest form that holds cp. U+20AC takes three bytes: 0xE0|2, 0x80|0x02, 0x80|0x2C,
// that is E2 82 AC. The surrogate range is not checked here, so ReadEscapedString has to replace
// lone surrogates before the call.
void AppendUtf8(std::string* out, unsigned cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A byte as Go quotes it in syntax errors: 'x', '\n', '\x01'.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[c >> 4] + kHex[c & 15] + "'";
}

}  // namespace

bool ParseFloat(std::string_view text, double* v) {
  // Up to 15 significant digits and a power of ten up to 22 are both exact in a double, so one
  // multiplication or division gives the correctly rounded value (the text is valid JSON here).
  {
    const char* p = text.data();
    const char* end = p + text.size();
    const bool neg = p != end && *p == '-';
    if (neg) ++p;
    // Cannot overflow: both digit loops stop at the 16th significant digit, so m stays below
    // 10^16.
    int64_t m = 0;
    int digits = 0;
    int scale = 0;  // power of ten to apply to m
    bool fast = true;
    for (; p != end && IsDigit(*p); ++p) {
      // Leading zeros do not count as significant. "0.00123" gives m = 123, digits = 3 and scale =
      // -5, so the result is 123 / 1e5.
      if (m != 0 || *p != '0') ++digits;
      m = m * 10 + (*p - '0');
      // Leaves p on the 16th digit, short of the end, which rules out the fast path below.
      if (digits > 15) break;
    }
    if (p != end && *p == '.') {
      for (++p; p != end && IsDigit(*p); ++p) {
        if (m != 0 || *p != '0') ++digits;
        m = m * 10 + (*p - '0');
        --scale;
        if (digits > 15) break;
      }
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
      ++p;
      const bool eneg = p != end && *p == '-';
      if (p != end && (*p == '+' || *p == '-')) ++p;
      int e = 0;
      for (; p != end && IsDigit(*p); ++p) {
        // The cap keeps e at 99999 or less, so a long exponent cannot overflow the int.
        if (e < 10000) e = e * 10 + (*p - '0');
      }
      scale += eneg ? -e : e;
    }
    fast = p == end && digits <= 15 && scale >= -22 && scale <= 22;
    if (fast) {
      static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      double d = static_cast<double>(m);
      // Negative powers divide, because 1e-5 has no exact double while 1e5 has. The sign is
      // applied afterwards, so "-0" keeps its negative zero, which the integer m could not hold.
      d = scale < 0 ? d / kPow10[-scale] : d * kPow10[scale];
      *v = neg ? -d : d;
      return true;
    }
  }
  auto r = std::from_chars(text.data(), text.data() + text.size(), *v);
  if (r.ec == std::errc()) return true;
  // Out of range: an underflow reads as zero, an overflow is refused.
  std::string copy(text);
  // strtod needs a terminating NUL, which a view into the input does not have, hence the copy.
  // "1e400" comes back infinite and is refused; "1e-400" comes back as zero and is accepted.
  double d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) return false;
  *v = d;
  return true;
}

// Returns false in every case, so that callers can return its result directly. Only the first
// error is kept.
bool Scanner::SyntaxAt(const char* at, std::string_view message) {
  if (!syntax_error_) {
    syntax_error_ = NewTextError(std::string(message) + " at offset " +
                                 std::to_string(static_cast<size_t>(at - begin_)));
  }
  // With the cursor at the end, a later Peek reports kEnd, so a caller that goes on after a
  // failure reads nothing more.
  p_ = end_;
  return false;
}

bool Scanner::Syntax(std::string_view message) { return SyntaxAt(p_, message); }

bool Scanner::InvalidChar(const char* at, std::string_view context) {
  if (at >= end_) return SyntaxAt(end_, "unexpected end of JSON input");
  return SyntaxAt(at, "invalid character " + QuoteChar(static_cast<unsigned char>(*at)) + " " +
                          std::string(context));
}

bool Scanner::BadValue() { return InvalidChar(p_, "looking for beginning of value"); }

bool Scanner::Literal(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (p_ + i >= end_) return SyntaxAt(end_, "unexpected end of JSON input");
    if (p_[i] != word[i]) {
      // A wrong first byte means no literal started here at all. ReadBool relies on this: it tries
      // "false" for whatever does not begin with 't', and a stray byte is then reported as a bad
      // value.
      if (i == 0) return BadValue();
      return InvalidChar(p_ + i, "in literal " + std::string(word) + " (expecting " +
                                     QuoteChar(static_cast<unsigned char>(word[i])) + ")");
    }
  }
  // The byte after the word is not looked at; in "truex" the x is caught by the next separator
  // check or by Finish.
  p_ += word.size();
  return true;
}

bool Scanner::ReadBool(bool* v) {
  if (p_ != end_ && *p_ == 't') {
    *v = true;
    return Literal("true");
  }
  *v = false;
  return Literal("false");
}

// Takes over from ReadStringView, with start just after the opening quote and p at the first byte
// that is not plain, or at the end. The text is built in *scratch, and *view then points there, so
// it holds only until scratch is next changed.
bool Scanner::ReadEscapedString(const char* start, const char* p, std::string_view* view,
                                std::string* scratch) {
  if (p == end_) return SyntaxAt(end_, "unexpected end of JSON input");
  scratch->assign(start, static_cast<size_t>(p - start));
  while (true) {
    if (p == end_) return SyntaxAt(end_, "unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c < 0x20) return InvalidChar(p, "in string literal");
    if (c != '\\') {
      // The byte at p is plain here, so a run has at least one byte and the loop is sure to
      // advance.
      const char* run = p;
      p = scan::SkipPlainWords<scan::Specials>(p, end_);
      while (p != end_ && !kStop[static_cast<unsigned char>(*p)]) ++p;
      scratch->append(run, static_cast<size_t>(p - run));
      continue;
    }
    ++p;
    if (p == end_) return SyntaxAt(end_, "unexpected end of JSON input");
    switch (*p) {
      case '"':
        scratch->push_back('"');
        break;
      case '\\':
        scratch->push_back('\\');
        break;
      case '/':
        scratch->push_back('/');
        break;
      case 'b':
        scratch->push_back('\b');
        break;
      case 'f':
        scratch->push_back('\f');
        break;
      case 'n':
        scratch->push_back('\n');
        break;
      case 'r':
        scratch->push_back('\r');
        break;
      case 't':
        scratch->push_back('\t');
        break;
      case 'u': {
        // Checks the bound before each digit, as the input may end inside the escape. A failure
        // records a syntax error, which the surrogate code below has to tell apart from a mere
        // missing partner.
        auto hex4 = [&](const char* q, unsigned* out) -> bool {
          unsigned v = 0;
          for (int i = 0; i < 4; ++i) {
            if (q + i >= end_) return SyntaxAt(end_, "unexpected end of JSON input");
            int h = HexValue(q[i]);
            if (h < 0) return InvalidChar(q + i, "in \\u hexadecimal character escape");
            v = v << 4 | static_cast<unsigned>(h);
          }
          *out = v;
          return true;
        };
        unsigned cp = 0;
        if (!hex4(p + 1, &cp)) return false;
        // Steps over the 'u' and its four digits. This case therefore leaves by continue and must
        // not reach the ++p after the switch.
        p += 5;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate pairs with a following \u low surrogate; alone it is U+FFFD.
          unsigned lo = 0;
          if (end_ - p >= 6 && p[0] == '\\' && p[1] == 'u' && hex4(p + 2, &lo) && lo >= 0xDC00 &&
              lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            p += 6;
          } else {
            if (failed()) return false;
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        AppendUtf8(scratch, cp);
        continue;
      }
      default:
        return InvalidChar(p, "in string escape code");
    }
    ++p;
  }
  *view = *scratch;
  p_ = p + 1;
  return true;
}

bool Scanner::ReadString(std::string* out) {
  std::string_view v;
  if (!ReadStringView(&v, out)) return false;
  // Without escapes the view points into the input and must be copied; with escapes the text was
  // already built in *out.
  if (v.data() != out->data()) out->assign(v);
  return true;
}

bool Scanner::SkipString() {
  ++p_;
  while (true) {
    p_ = scan::SkipPlainWords<scan::Specials>(p_, end_);
    while (p_ != end_ && !kStop[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_) return SyntaxAt(end_, "unexpected end of JSON input");
    if (*p_ == '"') {
      ++p_;
      return true;
    }
    if (static_cast<unsigned char>(*p_) < 0x20) return InvalidChar(p_, "in string literal");
    ++p_;  // backslash
    if (p_ == end_) return SyntaxAt(end_, "unexpected end of JSON input");
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        break;
      case 'u':
        ++p_;
        for (int i = 0; i < 4; ++i, ++p_) {
          if (p_ == end_) return SyntaxAt(end_, "unexpected end of JSON input");
          if (HexValue(*p_) < 0) return InvalidChar(p_, "in \\u hexadecimal character escape");
        }
        break;
      default:
        return InvalidChar(p_, "in string escape code");
    }
  }
}

bool Scanner::BeginObject() {
  if (!Enter()) return false;
  ++p_;
  // One flag serves all levels: the container's first Next call clears it before a nested
  // container can begin, so an outer level never sees it set again by an inner one that has
  // closed. The matching Leave comes from the Next call that meets the closing bracket.
  first_ = true;
  return true;
}

bool Scanner::BeginArray() {
  if (!Enter()) return false;
  ++p_;
  first_ = true;
  return true;
}

bool Scanner::NextElement(bool* more) {
  SkipWs();
  if (p_ == end_) return SyntaxAt(end_, "unexpected end of JSON input");
  if (first_) {
    first_ = false;
    if (*p_ == ']') {
      ++p_;
      *more = false;
      Leave();
      return true;
    }
  } else if (*p_ == ']') {
    ++p_;
    *more = false;
    Leave();
    return true;
  } else if (*p_ == ',') {
    // A closing bracket right after the comma is not accepted as the end: for "[1,]" this reports
    // one more element, and reading that element fails on the ']'.
    ++p_;
  } else {
    return InvalidChar(p_, "after array element");
  }
  *more = true;
  return true;
}

// Recurses once per nested container; the depth check in Enter, reached through the Begin calls,
// bounds the stack used.
bool Scanner::Skip() {
  switch (Peek()) {
    case Token::kEnd:
      return SyntaxAt(end_, "unexpected end of JSON input");
    case Token::kString:
      return SkipString();
    case Token::kNumber: {
      std::string_view t;
      bool integral;
      return ReadNumber(&t, &integral);
    }
    case Token::kTrue:
      return Literal("true");
    case Token::kFalse:
      return Literal("false");
    case Token::kNull:
      return Literal("null");
    case Token::kObject: {
      if (!BeginObject()) return false;
      std::string scratch;
      bool more;
      std::string_view key;
      while (true) {
        if (!NextMember(&more, &key, &scratch)) return false;
        if (!more) return true;
        if (!Skip()) return false;
      }
    }
    case Token::kArray: {
      if (!BeginArray()) return false;
      bool more;
      while (true) {
        if (!NextElement(&more)) return false;
        if (!more) return true;
        if (!Skip()) return false;
      }
    }
    case Token::kBad:
      break;
  }
  return BadValue();
}

bool Scanner::RawValue(std::string_view* raw) {
  // Called only to move past white space, so that start is the value's first byte. The view covers
  // the input itself, and " 1 " gives "1".
  Peek();
  const char* start = p_;
  if (!Skip()) return false;
  *raw = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Scanner::Finish() {
  SkipWs();
  if (p_ != end_) return InvalidChar(p_, "after top-level value");
  // After a syntax error the cursor is already at the end, so the test above passes and this one
  // has to report the failure. A type error alone does not make Finish false.
  return !failed();
}

std::string_view Scanner::TokenName(Token t) const {
  switch (t) {
    case Token::kObject:
      return "object";
    case Token::kArray:
      return "array";
    case Token::kString:
      return "string";
    case Token::kNumber:
      return "number";
    case Token::kTrue:
    case Token::kFalse:
      return "bool";
    default:
      return "value";
  }
}

bool Scanner::Mismatch(std::string_view what, const std::string& go_type) {
  // The offset is taken before Skip moves the cursor. Only a syntax error inside the skipped value
  // makes the call return false.
  TypeErrorAt(what, go_type, offset());
  return Skip();
}

void Scanner::TypeErrorAt(std::string_view what, const std::string& go_type, size_t at) {
  if (!type_error_) {
    std::string text = "json: cannot unmarshal ";
    text.append(what);
    if (context_) {
      text.append(" into Go struct field ");
      text.append(context_->record);
      // The path keeps its last keys when long, so the text stays small at any depth.
      std::vector<std::string_view> path;
      size_t len = 0;
      // Walks from the innermost record outwards, so the path is collected in reverse and printed
      // from its back. Key "b" of record Inner, with parent key "a", reads "Inner.a.b".
      for (const FieldContext* c = context_; c; c = c->parent) {
        if (len + c->key.size() > 256) {
          path.push_back("...");
          break;
        }
        path.push_back(c->key);
        len += c->key.size() + 1;
      }
      for (auto it = path.rbegin(); it != path.rend(); ++it) {
        text.push_back('.');
        text.append(*it);
      }
    } else {
      text.append(" into Go value");
    }
    text.append(" of type ");
    text.append(go_type);
    text.append(" at offset ");
    text.append(std::to_string(at));
    type_error_ = NewTextError(std::move(text));
  }
}

// ---- generic reading ---------------------------------------------------------------------------

namespace {

// Reads values into one Dyn tree (see DynTree): every text, list and map of a document goes into
// one block. Members and elements of the open containers wait on two stacks shared by every
// level, so a container is placed once, at its final size, when it is complete; repeated keys
// share one text.
class DynReader {
 public:
  DynReader(Scanner& s, size_t size_hint)
      : s_(s),
        tree_(size_hint),
        stacks_(Stacks::Take()),
        elems_(stacks_->elems),
        members_(stacks_->members),
        names_(stacks_->names),
        scratch_(stacks_->scratch) {}
  // Hands the stacks back on failure too, when entries of unfinished containers may still lie on
  // them; they are emptied or deleted there.
  ~DynReader() { Stacks::Give(stacks_); }
  DynReader(const DynReader&) = delete;
  DynReader& operator=(const DynReader&) = delete;

  // Reads the next value; true with the finished tree's root in *out.
  bool ReadRoot(Dyn* out) {
    Dyn v;
    if (!Read(&v)) return false;
    *out = tree_.Finish(std::move(v));
    return true;
  }

 private:
  // The values read here are parts of the tree until ReadRoot finishes it.
  bool Read(Dyn* out) {
    switch (s_.Peek()) {
      case Token::kEnd:
        return s_.Syntax("unexpected end of JSON input");
      case Token::kNull:
        *out = Dyn();
        return s_.ReadNull();
      case Token::kTrue:
      case Token::kFalse: {
        bool b;
        if (!s_.ReadBool(&b)) return false;
        *out = Dyn::Boolean(b);
        return true;
      }
      case Token::kNumber:
        return ReadNumber(out);
      case Token::kString: {
        std::string_view text;
        if (!s_.ReadStringView(&text, &scratch_)) return false;
        *out = tree_.Text(text);
        return true;
      }
      case Token::kArray:
        return ReadList(out);
      case Token::kObject:
        return ReadMap(out);
      case Token::kBad:
        break;
    }
    return s_.BadValue();
  }

  bool ReadNumber(Dyn* out) {
    std::string_view text;
    bool integral;
    size_t at = s_.offset();
    if (!s_.ReadNumber(&text, &integral)) return false;
    double v = 0;
    if (!ParseFloat(text, &v)) {
      std::string what = "number ";
      what.append(text.substr(0, 40));
      if (text.size() > 40) what.append("...");
      // An out-of-range number is a type error: the value becomes an empty Dyn and the reading
      // goes on. ParseDyn then fills its target and still returns this error.
      s_.Fail(NewTextError("json: cannot unmarshal " + what +
                           " into Go value of type float64 at offset " + std::to_string(at)));
      *out = Dyn();
      return true;
    }
    *out = Dyn::Float(Type::Float64, v);
    return true;
  }

  // Containers are read apart so that the recursive frame stays small.
  __attribute__((noinline)) bool ReadList(Dyn* out) {
    if (!s_.BeginArray()) return false;
    // Entries below base belong to the enclosing containers. In [1,[2,3]] the inner list has base
    // 1, takes entries 1 and 2, and cuts the stack back to 1 before the outer list pushes it as
    // its second element.
    const size_t base = elems_.size();
    bool more;
    while (true) {
      if (!s_.NextElement(&more)) return false;
      if (!more) break;
      Dyn v;
      if (!Read(&v)) return false;
      elems_.push_back(std::move(v));
    }
    *out = tree_.List(elems_.data() + base, elems_.size() - base, Type::Any);
    elems_.resize(base);
    return true;
  }

  __attribute__((noinline)) bool ReadMap(Dyn* out) {
    if (!s_.BeginObject()) return false;
    const size_t base = members_.size();
    // Above a few members, repeated keys are found through an open-addressing index of the
    // members' positions (+1; 0 is a free slot).
    std::vector<uint32_t> index;
    std::string_view key;
    bool more;
    while (true) {
      if (!s_.NextMember(&more, &key, &scratch_)) return false;
      if (!more) break;
      const size_t n = members_.size() - base;
      // found == n stands for a key not seen yet in this object.
      size_t found = n;
      size_t slot = 0;
      if (n <= 16) {
        for (size_t i = 0; i < n; ++i) {
          if (names_[base + i] == key) {
            found = i;
            break;
          }
        }
      } else {
        // Keeps at least half of the slots free, so the probe below ends at a match or a free
        // slot. It has to run before the probe, since slot is used again when the new member is
        // entered. The first call comes at n = 17 and makes 128 slots, the next at n = 64.
        if (index.size() < 2 * (n + 1)) Rehash(&index, base, n);
        const size_t mask = index.size() - 1;
        for (slot = Hash(key) & mask; index[slot] != 0; slot = (slot + 1) & mask) {
          if (names_[base + index[slot] - 1] == key) {
            found = index[slot] - 1;
            break;
          }
        }
      }
      Dyn v;
      if (found == n) {
        std::string_view name;
        // The key may lie in scratch_, which the strings inside the value overwrite, so its text
        // must be stored before Read is called.
        Dyn k = Key(key, &name);
        // The view stays valid: the text lives in the tree's block.
        names_.push_back(name);
        if (!index.empty()) index[slot] = static_cast<uint32_t>(n + 1);
        // The entry is pushed before its value is read, so that a nested object takes its base
        // above it and position n stays this member's. names_ grows in step, as both stacks share
        // the same positions.
        members_.emplace_back(std::move(k), Dyn());
        if (!Read(&v)) return false;
        // Looked up by position again, because nested objects may have grown members_ and moved
        // its entries.
        members_[base + n].second = std::move(v);
      } else {
        if (!Read(&v)) return false;
        // The later value replaces the earlier one in the first one's place: {"a":1,"b":2,"a":3}
        // hands over a = 3, then b = 2.
        members_[base + found].second = std::move(v);
      }
    }
    *out = tree_.Map(members_.data() + base, members_.size() - base, Type::String, Type::Any);
    members_.resize(base);
    names_.resize(base);
    return true;
  }

  // The 32-bit FNV-1a hash. Callers keep only its low bits with a mask, so their table sizes must
  // be powers of two.
  static size_t Hash(std::string_view key) {
    uint32_t h = 2166136261u;
    for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
  }

  // Rebuilds the index of the n members from base with room for as many again.
  void Rehash(std::vector<uint32_t>* index, size_t base, size_t n) {
    // Doubling from 64 keeps the size a power of two, as the masks need, and the table at most a
    // quarter full after a rebuild.
    size_t size = 64;
    while (size < 4 * (n + 1)) size *= 2;
    index->assign(size, 0);
    const size_t mask = size - 1;
    for (size_t i = 0; i < n; ++i) {
      size_t slot = Hash(names_[base + i]) & mask;
      while ((*index)[slot] != 0) slot = (slot + 1) & mask;
      (*index)[slot] = static_cast<uint32_t>(i + 1);
    }
  }

  // A key's text, shared with earlier equal keys of this document; *name views it.
  Dyn Key(std::string_view key, std::string_view* name) {
    // Each hash value has just one slot, and a colliding key replaces what is there. That costs a
    // second copy of a text when the old key returns, never a wrong key, since the text is
    // compared as well.
    Stacks::KeySlot& slot = stacks_->keys[Hash(key) & (Stacks::kKeySlots - 1)];
    if (slot.round != stacks_->round || slot.text != key) {
      slot.key = tree_.Text(key);
      // Views the stored text and not the argument, which may point into scratch_.
      slot.text = slot.key.AsString();
      slot.round = stacks_->round;
    }
    *name = slot.text;
    return tree_.Share(slot.key);
  }

  // The stacks of a reader, kept per thread for the next document (a reader inside a reader, or
  // one on a thread that is ending, makes its own).
  struct Stacks {
    // Keys met in this document; a slot of an earlier round holds a key of a tree that may be
    // gone, and is never read.
    struct KeySlot {
      std::string_view text;
      Dyn key;
      uint64_t round = 0;
    };
    static constexpr size_t kKeySlots = 64;

    std::vector<Dyn> elems;
    std::vector<DynMap::Entry> members;
    std::vector<std::string_view> names;  // the members' keys, beside members
    std::string scratch;                  // unescaped texts
    std::array<KeySlot, kKeySlots> keys;
    // Starts above the slots' 0, so no slot of new stacks can match before it is filled.
    uint64_t round = 1;

    static Stacks* Take() {
      Spare& spare = t_spare;
      if (spare.stacks && !spare.busy) {
        spare.busy = true;
        // Moving to a new round makes all key slots stale at once, without touching them.
        ++spare.stacks->round;
        return spare.stacks;
      }
      return new Stacks;
    }
    static void Give(Stacks* s) {
      Spare& spare = t_spare;
      // Three cases: the thread's spare is emptied and freed for reuse; the first stacks given
      // back become the spare; others are deleted. If two nested readers both start without a
      // spare, the inner one's stacks are kept and the outer one's deleted.
      if (s == spare.stacks) {
        s->Trim();
        spare.busy = false;
      } else if (!spare.stacks && !spare.closed) {
        static thread_local Closer closer;  // frees the spare when the thread ends
        s->Trim();
        spare.stacks = s;
      } else {
        delete s;
      }
    }
    // Empties the stacks; a document with huge containers leaves no huge stacks behind.
    void Trim() {
      constexpr size_t kKeep = 4096;
      // clear() would keep the capacity, so oversized storage is dropped by swapping with an empty
      // vector. The limits count entries, and for scratch 262144 bytes.
      if (elems.capacity() > kKeep) std::vector<Dyn>().swap(elems);
      if (members.capacity() > kKeep) std::vector<DynMap::Entry>().swap(members);
      if (names.capacity() > kKeep) std::vector<std::string_view>().swap(names);
      if (scratch.capacity() > 64 * kKeep) std::string().swap(scratch);
      elems.clear();
      members.clear();
      names.clear();
    }
  };
  // Trivially destructible, so it can be asked until the thread's very end.
  struct Spare {
    // The fields need no initialisers: thread storage starts zeroed, which means no stacks, not
    // busy, not closed.
    Stacks* stacks;
    bool busy;
    bool closed;
  };
  struct Closer {
    ~Closer() {
      delete t_spare.stacks;
      t_spare.stacks = nullptr;
      // Makes a Give that comes later on this thread delete its stacks, as nothing would free a
      // new spare any more.
      t_spare.closed = true;
    }
  };
  static thread_local Spare t_spare;

  Scanner& s_;
  DynTree tree_;
  Stacks* stacks_;
  // These four refer into *stacks_, so stacks_ must be declared, and thereby initialised, before
  // them.
  std::vector<Dyn>& elems_;
  std::vector<DynMap::Entry>& members_;
  std::vector<std::string_view>& names_;
  std::string& scratch_;
};

thread_local DynReader::Spare DynReader::t_spare;

}  // namespace

bool ReadDyn(Scanner& s, Dyn* out) { return DynReader(s, 0).ReadRoot(out); }

Error ParseDyn(std::string_view data, Dyn* out) {
  Scanner s(data);
  Dyn v;
  // On a syntax error, or when something follows the value, *out is left as it was.
  if (!DynReader(s, data.size()).ReadRoot(&v) || !s.Finish()) return s.error();
  *out = std::move(v);
  return s.error();
}

// Builds no values, so only the grammar counts: "1e999" is valid here, although ParseDyn reports
// it as out of range.
bool Valid(std::string_view data) {
  Scanner s(data);
  return s.Skip() && s.Finish();
}

// ---- Base64 and time stamps --------------------------------------------------------------------

bool DecodeBase64(std::string_view in, Bytes* out, size_t* bad_at) {
  static constexpr auto kValue = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<int8_t>(i);
    return t;
  }();
  out->clear();
  out->reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0;  // sextets in acc
  size_t i = 0;
  for (; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=') break;
    int v = kValue[c];
    if (v < 0) {
      *bad_at = i;
      return false;
    }
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++n == 4) {
      // Four sextets fill 24 bits, sent out from the top. "TWFu" is 19, 22, 5, 46, which makes
      // 0x4D616E, the bytes of "Man".
      out->push_back(static_cast<uint8_t>(acc >> 16));
      out->push_back(static_cast<uint8_t>(acc >> 8));
      out->push_back(static_cast<uint8_t>(acc));
      acc = 0;
      n = 0;
    }
  }
  // One leftover sextet is too short for a byte, and '=' after a complete quantum pads nothing.
  if (n == 1 || (n == 0 && i < in.size())) {
    *bad_at = i;
    return false;
  }
  // The padding must fill the last quantum exactly, and nothing may follow it.
  int pad = 0;
  for (; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    // Two sextets take two '=' and three take one. Line breaks may stand between them, but any
    // other byte fails here.
    if (c != '=' || ++pad > 4 - n) {
      *bad_at = i;
      return false;
    }
  }
  if (n != 0 && pad != 4 - n) {
    *bad_at = in.size();
    return false;
  }
  if (n == 2) {
    // Twelve bits hold one byte and four spare bits, which are dropped unchecked: "QQ==" gives
    // 0x410 >> 4 = 0x41, and "QR==" gives the same byte.
    out->push_back(static_cast<uint8_t>(acc >> 4));
  } else if (n == 3) {
    out->push_back(static_cast<uint8_t>(acc >> 10));
    out->push_back(static_cast<uint8_t>(acc >> 2));
  }
  return true;
}

bool ParseTime(std::string_view in, TimePoint* out) {
  auto num = [&](size_t at, size_t len, int* v) {
    if (at + len > in.size()) return false;
    int r = 0;
    for (size_t i = 0; i < len; ++i) {
      if (!IsDigit(in[at + i])) return false;
      r = r * 10 + (in[at + i] - '0');
    }
    *v = r;
    return true;
  };
  int year, month, day, hour, minute, second;
  // The length test has to come before the fixed positions are indexed; 20 bytes is the shortest
  // form, as in "1970-01-01T00:00:00Z".
  if (!num(0, 4, &year) || in.size() < 20 || in[4] != '-' || !num(5, 2, &month) || in[7] != '-' ||
      !num(8, 2, &day) || in[10] != 'T' || !num(11, 2, &hour) || in[13] != ':' ||
      !num(14, 2, &minute) || in[16] != ':' || !num(17, 2, &second)) {
    return false;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month's range is tested first because it indexes kDays. February is listed with 29 days
  // and narrowed by the leap test. A second of 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  size_t i = 19;
  int32_t nsec = 0;
  if (i < in.size() && in[i] == '.') {
    ++i;
    size_t digits = 0;
    int32_t scale = 100000000;
    while (i < in.size() && IsDigit(in[i])) {
      // Digits after the ninth are read but dropped, so the fraction is cut and not rounded. ".5"
      // gives 5 * 100000000 nanoseconds.
      if (digits < 9) {
        nsec += (in[i] - '0') * scale;
        scale /= 10;
      }
      ++digits;
      ++i;
    }
    if (digits == 0) return false;
  }
  int32_t offset = 0;
  if (i < in.size() && in[i] == 'Z') {
    ++i;
  } else if (i < in.size() && (in[i] == '+' || in[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= in.size() || in[i + 3] != ':' || !num(i + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return false;
    }
    // Seconds east of UTC: "+05:30" gives 19800 and "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (in[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != in.size()) return false;
  // Days from the civil date (1970-01-01 is day 0).
  int64_t y = month <= 2 ? year - 1 : year;
  // Rounds down for a negative y, which arises for January and February of year 0: y = -1 gives
  // era -1, where plain division would give 0.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Counts months from March, so the leap day falls at the end of the shifted year and does not
  // move the months before it.
  int64_t mp = month > 2 ? month - 3 : month + 9;
  // The first term is the number of days before the month: 0 for March, 31 for April, 61 for May.
  int64_t doy = (153 * mp + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  // The fields are local time, so the offset is subtracted: 05:30:00 at +05:30 on day 0 gives 0.
  // The offset itself is kept in the result below.
  int64_t unix = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  TimePoint t = TimePoint::FromUnix(unix, nsec);
  t.offset = offset;
  *out = std::move(t);
  return true;
}

}  // namespace tarn::json
