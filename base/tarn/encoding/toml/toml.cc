#include "tarn/encoding/toml/toml.h"

#include <toml++/toml.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "tarn/encoding/internal/fields.h"
#include "tarn/encoding/internal/utf8.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::toml {
namespace {

TimePoint ToTimePoint(const ::toml::date& d, const ::toml::time& t, int offset_minutes) {
  int64_t days = DaysFromCivil(d.year, d.month, d.day);
  int64_t local = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  TimePoint tp = TimePoint::FromUnix(local - offset_minutes * 60, t.nanosecond);
  tp.offset = offset_minutes * 60;
  return tp;
}

// ---- how deep a document nests, before toml++ reads it ------------------------------------------

// An upper bound of how deep the tables and arrays of a document nest below its own table, found
// from the text alone: toml++ recurses once per level as it reads, finishes and frees a document,
// and bounds neither table names nor dotted keys. Every level is made by a ".", "[" or "{", so
// their count bounds the depth; a document with more of them than the limit is followed statement
// by statement: a table name counts its parts (two for a part that names an array of tables), a
// dotted key its parts below its table, an inline table or array one more than its holder. The
// scan reads the text once and stops where the depth passes the limit. Text it cannot follow
// gives no bound (kNoBound): the document is refused.
class DepthScan {
 public:
  static constexpr size_t kNoBound = static_cast<size_t>(-1);
  static constexpr size_t kLimit = static_cast<size_t>(kMaxDepth);

  static size_t Bound(std::string_view s) {
    // A byte-order mark may start a document (toml++ skips it too).
    if (s.substr(0, 3) == "\xef\xbb\xbf") s.remove_prefix(3);
    size_t coarse = 0;
    for (char c : s) coarse += c == '.' || c == '[' || c == '{';
    if (coarse <= kLimit) return coarse;
    return DepthScan(s).Run();
  }

 private:
  explicit DepthScan(std::string_view s) : s_(s) {}

  struct Frame {
    bool table;    // an inline table, else an array
    size_t depth;  // its own level
  };

  static bool Blank(char c) { return c == ' ' || c == '\t'; }
  static bool BareKey(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  }
  bool At(std::string_view w) const { return s_.substr(i_, w.size()) == w; }
  void SkipLine() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }
  // Whether the depth has passed the limit: the scan is over.
  bool Past() const { return max_ > kLimit; }

  // Past a quoted text starting at i_; false when it does not end. A key's text must be on one
  // line. *plain tells whether it holds no escape (its text is what it reads as).
  bool SkipQuoted(bool key, bool* plain = nullptr) {
    const char q = s_[i_];
    if (plain) *plain = true;
    if (At(q == '"' ? "\"\"\"" : "'''")) {
      if (key) return false;
      for (i_ += 3; i_ < s_.size(); ++i_) {
        if (q == '"' && s_[i_] == '\\') {
          ++i_;
        } else if (At(q == '"' ? "\"\"\"" : "'''")) {
          i_ += 3;
          for (int extra = 0; extra < 2 && i_ < s_.size() && s_[i_] == q; ++extra) ++i_;
          return true;
        }
      }
      return false;
    }
    for (++i_; i_ < s_.size() && s_[i_] != '\n'; ++i_) {
      if (q == '"' && s_[i_] == '\\') {
        if (plain) *plain = false;
        ++i_;
      } else if (s_[i_] == q) {
        ++i_;
        return true;
      }
    }
    return false;
  }

  // Reads a key up to `end` ('=' or ']'), leaving i_ on it: its parts as they read, a part with
  // escapes as "\x01" and where it stands (it may spell any key). False when it is no key. A key
  // of more parts than the limit allows stops there, the depth noted as past it.
  bool Key(char end, std::vector<std::string>* parts) {
    parts->assign(1, std::string());
    bool part = false;
    for (;;) {
      while (i_ < s_.size() && Blank(s_[i_])) ++i_;
      if (i_ >= s_.size()) return false;
      const char c = s_[i_];
      if (c == end) return part;
      if (c == '.') {
        if (!part) return false;
        if (parts->size() > kLimit) {
          Note(kLimit + 1);
          return true;
        }
        parts->emplace_back();
        part = false;
        ++i_;
      } else if (c == '"' || c == '\'') {
        const size_t from = i_;
        bool plain = true;
        if (part || !SkipQuoted(true, &plain)) return false;
        if (plain) {
          parts->back() = std::string(s_.substr(from + 1, i_ - from - 2));
        } else {
          // An escaped key stands for itself by where it starts (appended: GCC 12's -O3 takes
          // "\x01" + text for an overlapping copy).
          parts->back().assign(1, '\x01').append(std::to_string(from));
        }
        part = true;
      } else if (BareKey(c)) {
        if (part) return false;
        const size_t from = i_;
        while (i_ < s_.size() && BareKey(s_[i_])) ++i_;
        parts->back() = std::string(s_.substr(from, i_ - from));
        part = true;
      } else {
        return false;
      }
    }
  }

  // The table that part names below the one numbered parent (0: the document's own), by number:
  // a name is looked up part by part, each part once.
  size_t Child(size_t parent, const std::string& part) {
    std::string key = std::to_string(parent);
    key += '\0';
    key += part;
    return tables_.try_emplace(std::move(key), tables_.size() + 1).first->second;
  }

  // A table name: its depth, arrays of tables named before counting twice.
  bool Header() {
    const bool aot = At("[[");
    i_ += aot ? 2 : 1;
    std::vector<std::string> parts;
    if (!Key(']', &parts)) return false;
    if (Past()) return true;
    i_ += 1;
    if (aot) {
      if (!At("]")) return false;
      i_ += 1;
    }
    size_t table = 0;
    size_t depth = 0;
    bool unsure = false;  // from a part with escapes on, any part may name an array of tables
    for (const std::string& p : parts) {
      table = Child(table, p);
      unsure = unsure || p[0] == '\x01';
      depth += 1 + (unsure || aot_.count(table) ? 1 : 0);
    }
    if (aot) {
      aot_.insert(table);
      depth += 1;
    }
    section_ = depth;
    Note(depth);
    return true;
  }

  void Note(size_t depth) {
    if (depth > max_) max_ = depth;
  }

  size_t Run() {
    enum { kLine, kValue, kNext, kInlineKey } mode = kLine;
    std::vector<Frame> stack;
    std::vector<std::string> parts;
    size_t base = 0;  // the level of what holds the value being read
    while (i_ < s_.size() && !Past()) {
      const char c = s_[i_];
      const bool inArray = !stack.empty() && !stack.back().table;
      if (Blank(c) || ((c == '\n' || c == '\r') && (mode == kLine || inArray))) {
        ++i_;
        continue;
      }
      if (c == '#' && (mode == kLine || inArray || (mode == kNext && stack.empty()))) {
        SkipLine();
        continue;
      }
      switch (mode) {
        case kLine:
          if (c == '[') {
            if (!Header()) return kNoBound;
            mode = kNext;
            continue;
          }
          if (!Key('=', &parts)) return kNoBound;
          if (Past()) continue;
          ++i_;
          base = section_ + parts.size() - 1;
          Note(base);
          mode = kValue;
          continue;
        case kInlineKey:
          if (c == '}') {
            stack.pop_back();
            mode = kNext;
            ++i_;
            continue;
          }
          if (!Key('=', &parts)) return kNoBound;
          if (Past()) continue;
          ++i_;
          base = stack.back().depth + parts.size() - 1;
          Note(base);
          mode = kValue;
          continue;
        case kValue:
          if (c == '[' || c == '{') {
            stack.push_back({c == '{', base + 1});
            Note(base + 1);
            base += 1;
            mode = c == '{' ? kInlineKey : kValue;
            ++i_;
          } else if (c == ']' && inArray) {
            stack.pop_back();  // an empty array, or one ending in a comma
            mode = kNext;
            ++i_;
          } else if (c == '"' || c == '\'') {
            if (!SkipQuoted(false)) return kNoBound;
            mode = kNext;
          } else {
            // A number, boolean, date or time: up to what ends a value. A date and a time may be
            // parted by a blank.
            const size_t from = i_;
            while (i_ < s_.size()) {
              const char d = s_[i_];
              if (d == ' ' && i_ - from == 10 && i_ + 1 < s_.size() && s_[i_ + 1] >= '0' &&
                  s_[i_ + 1] <= '9') {
                ++i_;
                continue;
              }
              if (Blank(d) || d == ',' || d == ']' || d == '}' || d == '#' || d == '\n' ||
                  d == '\r') {
                break;
              }
              ++i_;
            }
            if (i_ == from) return kNoBound;
            mode = kNext;
          }
          continue;
        case kNext:
          if (stack.empty()) {
            if (c != '\n' && c != '\r') return kNoBound;
            mode = kLine;
            ++i_;
          } else if (c == ',') {
            base = stack.back().depth;
            mode = stack.back().table ? kInlineKey : kValue;
            ++i_;
          } else if (c == (stack.back().table ? '}' : ']')) {
            stack.pop_back();
            ++i_;
          } else {
            return kNoBound;
          }
          continue;
      }
    }
    return max_;
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t section_ = 0;  // the level of the table that statements fill
  size_t max_ = 0;
  std::unordered_map<std::string, size_t> tables_;  // by parent's number and part
  std::unordered_set<size_t> aot_;                  // tables named as arrays of tables
};

// ---- TOML to Dyn --------------------------------------------------------------------------------

// Values nested past the bound are refused: the writer would not write them.
Dyn ToDyn(const ::toml::node& node, int depth, bool* deep) {
  switch (node.type()) {
    case ::toml::node_type::table: {
      if (depth > kMaxDepth) {
        *deep = true;
        return Dyn();
      }
      DynMap m;
      for (const auto& [k, v] : *node.as_table())
        m.Append(Dyn::Text(std::string(k.str())), ToDyn(v, depth + 1, deep));
      return Dyn::Map(std::move(m));
    }
    case ::toml::node_type::array: {
      if (depth > kMaxDepth) {
        *deep = true;
        return Dyn();
      }
      DynList items;
      for (const auto& v : *node.as_array()) items.push_back(ToDyn(v, depth + 1, deep));
      return Dyn::List(std::move(items));
    }
    case ::toml::node_type::string:
      return Dyn::Text(node.as_string()->get());
    case ::toml::node_type::integer:
      return Dyn(static_cast<int64_t>(node.as_integer()->get()));
    case ::toml::node_type::floating_point:
      return Dyn(node.as_floating_point()->get());
    case ::toml::node_type::boolean:
      return Dyn::Boolean(node.as_boolean()->get());
    case ::toml::node_type::date_time: {
      const ::toml::date_time& dt = node.as_date_time()->get();
      return Dyn::Time(ToTimePoint(dt.date, dt.time, dt.offset ? dt.offset->minutes : 0));
    }
    case ::toml::node_type::date:
      return Dyn::Time(ToTimePoint(node.as_date()->get(), ::toml::time{}, 0));
    case ::toml::node_type::time:
      return Dyn::Time(ToTimePoint(::toml::date{0, 1, 1}, node.as_time()->get(), 0));
    default:
      return Dyn();
  }
}

// ---- Dyn to TOML --------------------------------------------------------------------------------

using encoding::internal::FieldKey;

const encoding::internal::KeyRules kRules{"toml", false, false};

// Years 0 to 9999, as TOML writes them; false outside.
bool ToTomlTime(const TimePoint& t, ::toml::date_time* out) {
  __int128 local = static_cast<__int128>(t.sec) - TimePoint::kZeroToUnix + t.offset;
  if (local < -62167219200 || local >= 253402300800) return false;
  int64_t l = static_cast<int64_t>(local);
  int64_t days = l >= 0 ? l / 86400 : -((-l + 86399) / 86400);
  int64_t secs = l - days * 86400;
  const CivilDate c = CivilFromDays(days);
  ::toml::date date{static_cast<int>(c.year), c.month, c.day};
  ::toml::time time{static_cast<unsigned>(secs / 3600), static_cast<unsigned>(secs / 60 % 60),
                    static_cast<unsigned>(secs % 60), static_cast<unsigned>(t.nsec)};
  *out = ::toml::date_time{date, time, ::toml::time_offset{0, t.offset / 60}};
  return true;
}

// What a Dyn becomes inside a table or array.
using Node = std::variant<bool, int64_t, double, std::string, ::toml::date_time, ::toml::array,
                          ::toml::table>;

class Builder {
 public:
  Error err;

  // Converts a value inside a table or array whose level is depth; nothing for an absent (null)
  // value or an error.
  std::optional<Node> Convert(const Dyn& v, int depth) {
    if (err) return std::nullopt;
    // A container here is one level deeper; a pointer counts as one too.
    if (depth + 1 > kMaxDepth &&
        (v.type() == Type::List || v.type() == Type::Array || v.type() == Type::Map ||
         v.type() == Type::Record || v.type() == Type::Bytes || v.type() == Type::Pointer)) {
      err = NewTextError("toml: value nested too deeply");
      return std::nullopt;
    }
    switch (v.type()) {
      case Type::Nil:
        return std::nullopt;
      case Type::Bool:
        return Node(v.AsBool());
      case Type::Int:
      case Type::Int8:
      case Type::Int16:
      case Type::Int32:
      case Type::Int64:
        return Node(static_cast<int64_t>(v.AsInt()));
      case Type::Uint:
      case Type::Uint8:
      case Type::Uint16:
      case Type::Uint32:
      case Type::Uint64:
      case Type::Uintptr:
        if (v.AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          err = NewTextError("toml: cannot encode unsigned integer " + std::to_string(v.AsUint()) +
                             " above the signed 64-bit range");
          return std::nullopt;
        }
        return Node(static_cast<int64_t>(v.AsUint()));
      case Type::Float32:
      case Type::Float64:
        return Node(v.AsFloat());
      case Type::String:
        if (!Note(v.AsString())) return std::nullopt;
        return Node(v.AsString());
      case Type::Duration:
        return Node(xfmt::DurationString(v.AsDuration()));
      case Type::Time: {
        ::toml::date_time dt;
        if (!ToTomlTime(v.AsTime(), &dt)) {
          err = NewTextError("toml: time outside the years 0 to 9999");
          return std::nullopt;
        }
        return Node(dt);
      }
      case Type::Bytes: {
        ::toml::array a;
        for (uint8_t b : v.AsBytes()) a.push_back(static_cast<int64_t>(b));
        return Node(std::move(a));
      }
      case Type::List:
      case Type::Array: {
        ::toml::array a;
        for (const Dyn& item : v.AsList()) {
          std::optional<Node> n = Convert(item, depth + 1);
          if (err) return std::nullopt;
          if (!n) {
            err = NewTextError("toml: cannot encode array with nil element");
            return std::nullopt;
          }
          std::visit([&](auto&& x) { a.push_back(std::move(x)); }, std::move(*n));
        }
        return Node(std::move(a));
      }
      case Type::Map:
      case Type::Record: {
        ::toml::table t;
        if (!Table(v, t, depth + 1)) return std::nullopt;
        return Node(std::move(t));
      }
      case Type::Pointer: {
        const Dyn* target = v.Deref();
        return target ? Convert(*target, depth + 1) : std::nullopt;
      }
      default:
        err = NewTextError("toml: cannot encode a value of type " + xfmt::TypeName(v));
        return std::nullopt;
    }
  }

  bool Put(::toml::table& t, const std::string& key, const Dyn& item, int depth) {
    std::optional<Node> n = Convert(item, depth);
    if (err) return false;
    if (n) {
      std::string name = KeyName(key);
      if (err) return false;
      std::visit([&](auto&& x) { t.insert_or_assign(name, std::move(x)); }, std::move(*n));
    }
    return true;
  }

  // toml++ writes a key bare when its only unusual characters are line breaks, tabs or single
  // quotes, which no reader takes back. Such a key goes in under a bare stand-in,
  // "<stand_in_prefix><index>_", that Marshal replaces with the quoted key once the document is
  // written. The prefix is chosen so that no key or text holds it (`clash` tells otherwise), and
  // the same value always gets the same stand-ins, so its document is always the same.
  std::string KeyName(const std::string& key) {
    if (!Note(key)) return std::string();
    if (key.find_first_of("\n\t'") == std::string::npos) return key;
    stand_ins.push_back(key);
    return stand_in_prefix + std::to_string(stand_ins.size() - 1) + "_";
  }

  // Notes a key or text to be written; false (with the error set) when it is not UTF-8, which
  // TOML cannot hold.
  bool Note(const std::string& text) {
    if (!encoding::internal::ValidUtf8(text)) {
      if (!err) err = NewTextError("toml: text is not valid UTF-8");
      return false;
    }
    clash = clash || text.find(stand_in_prefix) != std::string::npos;
    return true;
  }

  std::string stand_in_prefix;
  std::vector<std::string> stand_ins;
  bool clash = false;

  bool Table(const Dyn& v, ::toml::table& t, int depth) {
    if (v.type() == Type::Map) {
      for (const auto& [k, item] : v.AsMap()) {
        if (Error kerr = encoding::internal::CheckKey(k, "toml")) {
          err = kerr;
          return false;
        }
        std::string key = k.type() == Type::String ? k.AsString() : Sprintf("%v", k);
        if (!Put(t, key, item, depth)) return false;
      }
      return true;
    }
    auto put = [&](FieldKey& k, Dyn& item) -> Error {
      return Put(t, k.key, item, depth) ? nullptr : err;
    };
    return !encoding::internal::ForEachField(v.AsRecord(), kRules, put);
  }
};

// A key as a TOML basic string.
std::string QuotedKey(std::string_view key) {
  std::string out = "\"";
  for (char c : key) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if ((c >= 0 && c < 0x20) || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04X", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Replaces every stand-in `<prefix><index>_` in text with its key, quoted.
std::string ReplaceStandIns(const std::string& text, const std::string& prefix,
                            const std::vector<std::string>& keys) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t at; (at = text.find(prefix, pos)) != std::string::npos;) {
    out.append(text, pos, at - pos);
    size_t i = at + prefix.size(), index = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
      index = index * 10 + (text[i++] - '0');
    // The prefix is in no key or text; what follows it is always "<index>_".
    out += index < keys.size() ? QuotedKey(keys[index]) : std::string();
    pos = i + 1;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

Error TooDeep() { return NewTextError("toml: document nested too deeply"); }

NeverDestroyed<codec> default_codec;

}  // namespace

codec* const DefaultCodec = &default_codec.value;

std::pair<std::string, Error> codec::Marshal(const Dyn& value) const {
  const Dyn& top = value.Indirect();
  if (top.type() != Type::Map && top.type() != Type::Record) {
    return {std::string(), NewTextError("toml: top-level values must be maps or records")};
  }
  Builder b;
  ::toml::table t;
  for (int n = 0;; ++n) {
    b = Builder();
    b.stand_in_prefix = "tk" + std::to_string(n) + "_";
    t = ::toml::table();
    b.Table(top, t, 0);
    if (b.err) return {std::string(), b.err};
    if (b.stand_ins.empty() || !b.clash) break;
  }
  std::ostringstream out;
  // Texts are written as basic strings, escaped: toml++ writes a text that begins with a line
  // break as a multi-line string, whose reader drops that line break, and without multi-line
  // strings it writes line breaks raw into a literal one.
  out << ::toml::toml_formatter(t, ::toml::toml_formatter::default_flags &
                                       ~::toml::format_flags::allow_multi_line_strings &
                                       ~::toml::format_flags::allow_literal_strings);
  std::string s = out.str();
  if (!s.empty() && s.back() != '\n') s += '\n';
  if (!b.stand_ins.empty()) s = ReplaceStandIns(s, b.stand_in_prefix, b.stand_ins);
  return {std::move(s), nullptr};
}

Error codec::Unmarshal(std::string_view data, encoding::Target target) const {
  if (target.IsNull()) return NewTextError("toml: Unmarshal(nil)");
  // Told before toml++ reads it: a document nested too deeply would exhaust its stack.
  if (DepthScan::Bound(data) > static_cast<size_t>(kMaxDepth)) return TooDeep();
  ::toml::table t;
  try {
    t = ::toml::parse(data);
  } catch (const ::toml::parse_error& e) {
    const auto& where = e.source().begin;
    return NewTextError("toml: line " + std::to_string(where.line) + ", column " +
                        std::to_string(where.column) + ": " + std::string(e.description()));
  }
  // A TOML document is always a table.
  bool deep = false;
  Dyn value = ToDyn(t, 0, &deep);
  if (deep) return TooDeep();
  return encoding::internal::FillTarget(std::move(value), target, kRules);
}

std::pair<std::string, Error> Marshal(const Dyn& value) { return DefaultCodec->Marshal(value); }

Error Unmarshal(std::string_view data, encoding::Target target) {
  return DefaultCodec->Unmarshal(data, target);
}

}  // namespace tarn::toml
