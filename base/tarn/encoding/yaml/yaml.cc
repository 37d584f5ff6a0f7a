#include "tarn/encoding/yaml/yaml.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tarn/encoding/internal/fields.h"
#include "tarn/encoding/internal/utf8.h"
#include "tarn/encoding/json/reader.h"
#include "tarn/errors/teardown.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::yaml {
namespace {

constexpr const char* kBinaryTag = "tag:yaml.org,2002:binary";
constexpr const char* kStrTag = "tag:yaml.org,2002:str";

// ---- resolving plain scalars (YAML 1.2 core schema) --------------------------------------------

bool IsNull(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// An integer in decimal, 0x hex, 0o octal or 0b binary, with an optional sign.
std::optional<Dyn> ParseInt(std::string_view s) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    base = body[1] == 'x' ? 16 : (body[1] == 'o' ? 8 : 2);
    body.remove_prefix(2);
  }
  if (body.empty()) return std::nullopt;
  uint64_t u = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), u, base);
  if (r.ptr != body.data() + body.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    double d = 0;
    if (base != 10) return std::nullopt;
    std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), d);
    return Dyn(d);
  }
  if (r.ec != std::errc()) return std::nullopt;
  if (!neg) {
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Dyn::Int(static_cast<int64_t>(u));
    }
    return Dyn(static_cast<uint64_t>(u));
  }
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
    return Dyn::Int(static_cast<int64_t>(0 - u));
  }
  return Dyn(-static_cast<double>(u));
}

std::optional<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // [0-9]* ( \. [0-9]* )? ( [eE] [-+]? [0-9]+ )? with at least one digit before the exponent.
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves d alone on overflow: an out-of-range text is infinite or zero.
    bool tiny = body.find_first_of("eE") != std::string_view::npos &&
                body[body.find_first_of("eE") + 1] == '-';
    d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -d : d;
}

Dyn ResolvePlain(const std::string& s) {
  if (IsNull(s)) return Dyn();
  if (auto b = ParseBool(s)) return Dyn::Boolean(*b);
  if (auto i = ParseInt(s)) return *i;
  if (auto f = ParseFloat(s)) return Dyn(*f);
  return Dyn::Text(s);
}

// ---- YAML nodes to Dyn --------------------------------------------------------------------------

// Aliases let a small document expand without bound; the conversion is budgeted by input size.
// A conversion that fails stops with `exceeded` set and its error in `failure`. `escaped` (when
// given) collects where the quoted scalars start whose text holds a byte 0x85 or 0xA0: yaml-cpp
// decodes the escapes \N and \_ to those lone bytes (see FixEscapes).
struct Budget {
  size_t nodes_left;
  bool exceeded = false;
  Error failure;
  std::vector<size_t>* escaped = nullptr;
};

void NoteEscaped(const YAML::Node& node, Budget& budget) {
  if (budget.escaped && node.Scalar().find_first_of("\x85\xa0") != std::string::npos &&
      node.Mark().pos >= 0) {
    budget.escaped->push_back(static_cast<size_t>(node.Mark().pos));
  }
}

Dyn ToDyn(const YAML::Node& node, Budget& budget, int depth) {
  // An alias may point back into its own anchor's value: depth is bounded as well as size.
  if (budget.nodes_left == 0 || depth > kMaxDepth) {
    budget.exceeded = true;
    return Dyn();
  }
  --budget.nodes_left;
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return Dyn();
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      if (tag == kBinaryTag) {
        // Decoded here: yaml-cpp's own decoder indexes its table with a signed char and reads
        // out of bounds on any byte of 0x80 or above.
        Bytes raw;
        size_t bad_at = 0;
        if (!json::DecodeBase64(node.Scalar(), &raw, &bad_at)) {
          budget.exceeded = true;
          budget.failure = NewTextError("yaml: !!binary value contains invalid base64 data");
          return Dyn();
        }
        return Dyn::ByteSeq(std::move(raw));
      }
      // Quoted and block scalars carry the tag "!": they are text, as is anything tagged !!str.
      if (tag == "!" || tag == kStrTag) {
        NoteEscaped(node, budget);
        return Dyn::Text(node.Scalar());
      }
      return ResolvePlain(node.Scalar());
    }
    case YAML::NodeType::Sequence: {
      DynList items;
      items.reserve(node.size());
      for (const auto& child : node) {
        items.push_back(ToDyn(child, budget, depth + 1));
        if (budget.exceeded) return Dyn();
      }
      return Dyn::List(std::move(items));
    }
    case YAML::NodeType::Map: {
      DynMap m;
      for (const auto& kv : node) {
        std::string key;
        if (kv.first.IsScalar()) {
          key = kv.first.Scalar();
          if (kv.first.Tag() == "!") NoteEscaped(kv.first, budget);
        } else if (kv.first.IsMap() || kv.first.IsSequence()) {
          // Keys are read as text, and such a key has none that is itself.
          budget.exceeded = true;
          budget.failure = NewTextError("yaml: unsupported map key: a mapping or a sequence");
          return Dyn();
        } else {
          YAML::Emitter e;
          e << YAML::Flow << kv.first;
          key = e.c_str();
        }
        Dyn value = ToDyn(kv.second, budget, depth + 1);
        if (budget.exceeded) return Dyn();
        m.Set(Dyn::Text(std::move(key)), std::move(value));
      }
      return Dyn::Map(std::move(m));
    }
  }
  return Dyn();
}

// yaml-cpp decodes the escapes \N and \_ to the lone bytes 0x85 and 0xA0, where they name the
// code points U+0085 and U+00A0. The document is read again with them written \x85 and \xA0,
// which it decodes right, in the double-quoted scalars that start at the marks given (a node's
// mark is its first property, an anchor or a tag, when it has one). Nothing when none holds them.
std::optional<std::string> FixEscapes(std::string_view doc, std::vector<size_t> marks) {
  // A mark does not count a byte-order mark at the start.
  const size_t bom = doc.substr(0, 3) == "\xef\xbb\xbf" ? 3 : 0;
  std::sort(marks.begin(), marks.end());
  marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
  std::string out;
  size_t copied = 0;
  for (size_t mark : marks) {
    size_t p = mark + bom;
    if (p < copied) continue;
    // Past the node's properties (&anchor, !tag), blanks, line breaks and comments.
    for (;;) {
      if (p < doc.size() && (doc[p] == '&' || doc[p] == '!')) {
        while (p < doc.size() && doc[p] != ' ' && doc[p] != '\t' && doc[p] != '\n' &&
               doc[p] != '\r') {
          ++p;
        }
      } else if (p < doc.size() &&
                 (doc[p] == ' ' || doc[p] == '\t' || doc[p] == '\n' || doc[p] == '\r')) {
        ++p;
      } else if (p < doc.size() && doc[p] == '#') {
        while (p < doc.size() && doc[p] != '\n') ++p;
      } else {
        break;
      }
    }
    if (p >= doc.size() || doc[p] != '"') continue;  // single-quoted or block: no escapes
    for (++p; p < doc.size() && doc[p] != '"'; ++p) {
      if (doc[p] != '\\' || p + 1 >= doc.size()) continue;
      ++p;  // the escaped character
      if (doc[p] != 'N' && doc[p] != '_') continue;
      out.append(doc, copied, p - copied);
      out.append(doc[p] == 'N' ? "x85" : "xA0");
      copied = p + 1;
    }
  }
  if (copied == 0) return std::nullopt;
  out.append(doc, copied);
  return out;
}

// ---- Dyn to YAML --------------------------------------------------------------------------------

using encoding::internal::FieldKey;

// Untagged fields are named in lower case.
const encoding::internal::KeyRules kRules{"yaml", true, false};

std::string FloatText(double v, int bits) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  std::string s;
  xfmt::AppendFloat(s, v, 'g', -1, bits);
  // Keep the value a float when it is read back.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

Error Emit(YAML::Emitter& e, const Dyn& v, int depth);

// A key written on one line ("key: value") may be 1024 characters at most, or the reader refuses
// it. yaml-cpp judges by the length of the text before it is written, and a text grows when
// written (a control character as \x01, a stray byte as U+FFFD): a key that may pass the bound
// once written takes the explicit form ("? key" and ": value" below it).
// Judged by the text as it reads back, stray bytes replaced, so that it is judged the same again.
std::string Utf8(const std::string& s);

bool LongKey(const Dyn& k) {
  constexpr size_t kShortKey = 200;  // four times it, and the quotes, stay within 1024
  if (k.type() == Type::String) return Utf8(k.AsString()).size() > kShortKey;
  if (k.type() == Type::Bytes) return k.AsBytes().size() > kShortKey;
  return false;
}

// Whether a text reads back as itself when written plain, in block or flow context. yaml-cpp's
// emitter writes some texts plain that its reader then takes differently (a trailing carriage
// return, ": " inside, flow indicators), so plain is kept to texts that are unambiguous anywhere
// and everything else is double-quoted.
bool PlainSafe(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`.").find(s.front()) != std::string_view::npos) {
    return false;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return false;
    if (c == ':' && s[i + 1] == ' ') return false;  // s does not end in ':'
    if (c == '#' && s[i - 1] == ' ') return false;  // s does not start with '#'
  }
  // Printable only: no control or line-break characters, no byte-order mark.
  return encoding::internal::ForEachCodePoint(s, [](char32_t cp) {
    return (cp >= 0x20 && cp < 0x7F) || (cp > 0xA0 && cp != 0x2028 && cp != 0x2029 && cp != 0xFEFF);
  });
}

// The text with each byte that begins no UTF-8 character written as U+FFFD, as the reader will
// have it: a text is written as it reads back, and written again the same.
std::string Utf8(const std::string& s) {
  if (encoding::internal::ValidUtf8(s)) return s;
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    while (n <= 4 && i + n <= s.size() &&
           !encoding::internal::ValidUtf8(std::string_view(s).substr(i, n))) {
      ++n;
    }
    if (n <= 4 && i + n <= s.size()) {
      out.append(s, i, n);
      i += n;
    } else {
      out.append("\xef\xbf\xbd");
      ++i;
    }
  }
  return out;
}

bool Noncharacter(char32_t cp) { return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE; }

// A valid UTF-8 text in double quotes with YAML's escapes, written by us: yaml-cpp's writer
// turns the noncharacters into U+FFFD, though they are valid UTF-8 and read back as they are.
// The emitter takes it as a streamed value (it asks of one whether it is a NaN, never here).
struct Quoted {
  const std::string* text;
  operator double() const { return 0; }  // NOLINT: only for the emitter's NaN test
};

std::ostream& operator<<(std::ostream& os, const Quoted& q) {
  std::string out = "\"";
  // The text is valid UTF-8 (see Utf8): every code point is visited.
  encoding::internal::ForEachCodePoint(*q.text, [&](char32_t cp) {
    char buf[16];
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp));
      out += buf;
    } else if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || Noncharacter(cp)) {
      std::snprintf(buf, sizeof buf, cp > 0xFFFF ? "\\U%08X" : "\\u%04X",
                    static_cast<unsigned>(cp));
      out += buf;
    } else {
      encoding::internal::AppendUtf8(out, cp);
    }
    return true;
  });
  out += '"';
  return os << out;
}

Error EmitScalarText(YAML::Emitter& e, const std::string& text) {
  const std::string s = Utf8(text);
  if (!encoding::internal::ForEachCodePoint(s, [](char32_t cp) { return !Noncharacter(cp); })) {
    e.WriteStreamable(Quoted{&s});
    return nullptr;
  }
  Dyn resolved = ResolvePlain(s);
  if (resolved.type() != Type::String || !PlainSafe(s)) {
    e << YAML::DoubleQuoted << s;
  } else {
    e << s;
  }
  return nullptr;
}

Error Emit(YAML::Emitter& e, const Dyn& v, int depth) {
  if (depth > kMaxDepth) return NewTextError("yaml: value nested too deeply");
  switch (v.type()) {
    case Type::Nil:
      e << YAML::Null;
      return nullptr;
    case Type::Bool:
      e << (v.AsBool() ? "true" : "false");
      return nullptr;
    case Type::Int:
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
      e << std::to_string(v.AsInt());
      return nullptr;
    case Type::Uint:
    case Type::Uint8:
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
    case Type::Uintptr:
      e << std::to_string(v.AsUint());
      return nullptr;
    case Type::Float32:
      e << FloatText(v.AsFloat(), 32);
      return nullptr;
    case Type::Float64:
      e << FloatText(v.AsFloat(), 64);
      return nullptr;
    case Type::Complex64:
    case Type::Complex128:
      return NewTextError("cannot marshal type: " + xfmt::TypeName(v));
    case Type::String:
      return EmitScalarText(e, v.AsString());
    case Type::Bytes: {
      const Bytes& b = v.AsBytes();
      e << YAML::Binary(b.data(), b.size());
      return nullptr;
    }
    case Type::Duration:
      e << xfmt::DurationString(v.AsDuration());
      return nullptr;
    case Type::Time: {
      std::string text;
      if (Error err = encoding::internal::TimeText(v, &text)) return err;
      e << text;
      return nullptr;
    }
    case Type::List:
    case Type::Array: {
      if (v.IsNullRef()) {
        e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return nullptr;
      }
      e << YAML::BeginSeq;
      for (const Dyn& item : v.AsList()) {
        if (Error err = Emit(e, item, depth + 1)) return err;
      }
      e << YAML::EndSeq;
      return nullptr;
    }
    case Type::Map: {
      const DynMap& m = v.AsMap();
      if (m.empty()) {
        e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return nullptr;
      }
      e << YAML::BeginMap;
      for (const auto& [k, item] : m) {
        if (Error err = encoding::internal::CheckKey(k, "yaml")) return err;
        e << YAML::Key;
        if (LongKey(k)) e << YAML::LongKey;
        if (Error err = Emit(e, k, depth + 1)) return err;
        e << YAML::Value;
        if (Error err = Emit(e, item, depth + 1)) return err;
      }
      e << YAML::EndMap;
      return nullptr;
    }
    case Type::Record: {
      const RecordRef& r = v.AsRecord();
      std::vector<std::pair<FieldKey, Dyn>> fields;
      // Collecting never fails.
      IgnoreCannotFail(
          encoding::internal::ForEachField(r, kRules, [&](FieldKey& k, Dyn& value) -> Error {
            fields.emplace_back(std::move(k), std::move(value));
            return nullptr;
          }));
      if (fields.empty()) {
        e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return nullptr;
      }
      e << YAML::BeginMap;
      for (const auto& [k, value] : fields) {
        e << YAML::Key << k.key << YAML::Value;
        if (Error err = Emit(e, value, depth + 1)) return err;
      }
      e << YAML::EndMap;
      return nullptr;
    }
    case Type::Pointer: {
      const Dyn* target = v.Deref();
      if (!target) {
        e << YAML::Null;
        return nullptr;
      }
      return Emit(e, *target, depth + 1);
    }
    default:
      return NewTextError("cannot marshal type: " + xfmt::TypeName(v));
  }
}

NeverDestroyed<codec> default_codec;

}  // namespace

codec* const DefaultCodec = &default_codec.value;

std::pair<std::string, Error> codec::Marshal(const Dyn& value) const {
  YAML::Emitter e;
  e.SetIndent(4);
  if (Error err = Emit(e, value, 0)) return {std::string(), err};
  if (!e.good()) return {std::string(), NewTextError("yaml: " + e.GetLastError())};
  std::string out = e.c_str();
  out += '\n';
  return {std::move(out), nullptr};
}

namespace {

// YAML text is printable: yaml-cpp reads a NUL or other control character into something else
// (so a value would not come back as it was), where a YAML reader refuses it.
bool HasControlCharacter(std::string_view data) {
  for (size_t i = 0; i < data.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // (DEL is let through: yaml-cpp writes it unescaped and reads it back.)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
    // C1 controls other than the next-line character U+0085.
    if (c == 0xc2 && i + 1 < data.size()) {
      unsigned char d = static_cast<unsigned char>(data[i + 1]);
      if (d >= 0x80 && d <= 0x9f && d != 0x85) return true;
    }
  }
  return false;
}

}  // namespace

Error codec::Unmarshal(std::string_view data, encoding::Target target) const {
  if (target.IsNull()) return NewTextError("yaml: Unmarshal(nil)");
  if (HasControlCharacter(data)) return NewTextError("yaml: control characters are not allowed");
  YAML::Node root;
  try {
    root = YAML::Load(std::string(data));
  } catch (const YAML::Exception& e) {
    return NewTextError(e.what());
  }
  // An empty document leaves the target as it was.
  if (!root.IsDefined() || root.IsNull()) return nullptr;
  std::vector<size_t> escaped;
  Budget budget{1000 + 64 * data.size(), false, nullptr, &escaped};
  Dyn value = ToDyn(root, budget, 0);
  if (!budget.exceeded && !escaped.empty()) {
    if (auto fixed = FixEscapes(data, std::move(escaped))) {
      try {
        root = YAML::Load(*fixed);
      } catch (const YAML::Exception& e) {
        return NewTextError(e.what());
      }
      budget = Budget{1000 + 64 * fixed->size(), false, nullptr};
      value = ToDyn(root, budget, 0);
    }
  }
  if (budget.failure) return budget.failure;
  if (budget.exceeded) {
    return NewTextError("yaml: document contains excessive aliasing or nesting");
  }
  return encoding::internal::FillTarget(std::move(value), target, kRules, [](const Dyn& v) {
    return NewTextError("yaml: cannot unmarshal " + xfmt::TypeName(v) +
                        " into map[string]interface {}");
  });
}

std::pair<std::string, Error> Marshal(const Dyn& value) { return DefaultCodec->Marshal(value); }

Error Unmarshal(std::string_view data, encoding::Target target) {
  return DefaultCodec->Unmarshal(data, target);
}

}  // namespace tarn::yaml
