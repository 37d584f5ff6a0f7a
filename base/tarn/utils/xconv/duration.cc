// Durations with a day unit, and byte sizes with 1024-based units.
#include <cmath>
#include <optional>

#include "tarn/utils/xconv/internal.h"
#include "tarn/utils/xconv/xconv.h"

namespace tarn::xconv {

using internal::Classify;
using internal::Reach;

namespace {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a day count "-?\d+(\.\d+)?d" starting at s[i], or 0 when none starts there.
size_t DayMatch(std::string_view s, size_t i) {
  size_t j = i;
  if (j < s.size() && s[j] == '-') ++j;
  const size_t digits = j;
  while (j < s.size() && IsDigit(s[j])) ++j;
  if (j == digits) return 0;
  if (j < s.size() && s[j] == '.' && j + 1 < s.size() && IsDigit(s[j + 1])) {
    size_t k = j + 1;
    while (k < s.size() && IsDigit(s[k])) ++k;
    if (k < s.size() && s[k] == 'd') return k + 1 - i;
  }
  if (j < s.size() && s[j] == 'd') return j + 1 - i;
  return 0;
}

// The duration text rule; nothing for a text it does not read.
std::optional<int64_t> DurationTextExact(std::string_view in) {
  // Most texts are already lower case and carry no day unit: read them in place.
  bool plain = true;
  for (char c : in) {
    if ((c >= 'A' && c <= 'Z') || c == 'd' || c == '\xCE') {
      plain = false;
      break;
    }
  }
  if (plain) return internal::ParseDuration(in);
  std::string s(in);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // Capital mu lower-cases to the micro unit's mu.
  for (size_t p = s.find("\xCE\x9C"); p != std::string::npos; p = s.find("\xCE\x9C", p)) {
    s[p + 1] = '\xBC';
  }
  // Day counts become nanoseconds, left to right without overlap.
  if (s.find('d') != std::string::npos) {
    std::string out;
    out.reserve(s.size() + 16);
    for (size_t i = 0; i < s.size();) {
      const size_t n = DayMatch(s, i);
      if (n == 0) {
        out += s[i++];
        continue;
      }
      double days = internal::ParseFloat(std::string_view(s).substr(i, n - 1));
      double ns = days * 24 * 3600 * 1000 * 1000 * 1000;
      if (!std::isfinite(days)) {
        // A count that does not read as a number is dropped.
      } else if (ns > -9223372036854775808.0 && ns < 9223372036854775808.0) {
        internal::AppendInt(out, static_cast<int64_t>(ns));
        out += "ns";
      } else {
        out += "!";  // beyond 64 bits: the whole text no longer parses
      }
      i += n;
    }
    s = std::move(out);
  }
  return internal::ParseDuration(s);
}

int64_t DurationText(std::string_view in) { return DurationTextExact(in).value_or(0); }

// The multiplier of the unit a size text has right after its digits (1 for none or anything
// else), and the unit's length as the text spells it: "k", "kb" and "b" count, "x" does not.
double SizeUnit(std::string_view unit, size_t* len) {
  *len = 0;
  if (unit.empty()) return 1;
  double mult = 1;
  switch (unit[0]) {
    case 'b':
    case 'B':
      *len = 1;
      return 1;
    case 'k':
    case 'K':
      mult = 1024.0;
      break;
    case 'm':
    case 'M':
      mult = 1024.0 * 1024;
      break;
    case 'g':
    case 'G':
      mult = 1024.0 * 1024 * 1024;
      break;
    case 't':
    case 'T':
      mult = 1024.0 * 1024 * 1024 * 1024;
      break;
    case 'p':
    case 'P':
      mult = 1024.0 * 1024 * 1024 * 1024 * 1024;
      break;
    case 'e':
    case 'E':
      mult = 1024.0 * 1024 * 1024 * 1024 * 1024 * 1024;
      break;
    case 'z':
    case 'Z':
      mult = 1024.0 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024;
      break;
    default:
      return 1;  // anything else after the digits is ignored
  }
  *len = unit.size() >= 2 && (unit[1] == 'b' || unit[1] == 'B') ? 2 : 1;
  return mult;
}

double SizeText(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  if (n == 0) return 0;
  size_t len;
  return internal::ParseFloat(s.substr(0, n)) * SizeUnit(s.substr(n), &len);
}

}  // namespace

tarn::Duration Duration(const Dyn& in) {
  const Reach r = Classify(in);
  const Dyn& v = *r.v;
  switch (v.type()) {
    case Type::Bool:
      return tarn::Duration(0);
    case Type::Bytes:
      return r.exact ? tarn::Duration(DurationText(BytesToString(v.AsBytes()))) : tarn::Duration(0);
    default:
      return tarn::Duration(internal::Number<int64_t>(r, internal::FloatToInt64, DurationText));
  }
}

double B(const Dyn& in) {
  const Reach r = Classify(in);
  const Dyn& v = *r.v;
  switch (v.type()) {
    case Type::Int:
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
      return static_cast<double>(v.AsInt());
    case Type::Uint:
    case Type::Uint8:
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
    case Type::Uintptr:
    case Type::UnsafePointer:
      return static_cast<double>(v.AsUint());
    case Type::Float32:
    case Type::Float64:
    case Type::Complex64:
    case Type::Complex128:
      return v.AsFloat();
    case Type::String:
      return SizeText(v.AsString());
    case Type::Bytes:
      return r.exact ? SizeText(BytesToString(v.AsBytes())) : 0;
    default:
      return 0;  // booleans, durations, time points, containers
  }
}

std::optional<int64_t> ParseInt64(std::string_view s) { return internal::ParseIntExact(s); }

std::optional<double> ParseFloat64(std::string_view s) { return internal::ParseFloatExact(s); }

std::optional<tarn::Duration> ParseDuration(std::string_view s) {
  auto d = DurationTextExact(s);
  if (!d) return std::nullopt;
  return tarn::Duration(*d);
}

std::optional<double> ParseSize(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  if (n == 0) return std::nullopt;
  size_t len;
  const double mult = SizeUnit(s.substr(n), &len);
  if (n + len != s.size()) return std::nullopt;
  return internal::ParseFloat(s.substr(0, n)) * mult;
}

}  // namespace tarn::xconv
