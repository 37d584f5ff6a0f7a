// Text parsing and formatting rules of the converters.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "tarn/utils/xconv/internal.h"
#include "tarn/utils/xconv/xconv.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::xconv {
namespace internal {
namespace {

// Folds only the ASCII letters A to Z, by adding 32, and passes other bytes through. It therefore
// does not depend on the locale and leaves the bytes of multi-byte UTF-8 characters as they are.
constexpr char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

using xfmt::EqualFold;

// Underscores may stand only between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // Class of the previous character: '^' at the start, '0' for a digit or a base prefix, '_' for
  // an underscore, '!' for anything else. An underscore passes only after '0'. In "0x_1F" the
  // prefix itself sets '0', so the underscore is accepted, while in "_1" the state is still '^'
  // and the text fails.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]) || (hex && IsHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A text may not end in an underscore: "1_" leaves '_' here and fails.
  return saw != '_';
}

// kRange is kept apart from kSyntax so that a caller can keep the clamped value of a well-formed
// number that is too large and still turn malformed text into 0.
enum class NumErr { kNone, kSyntax, kRange };

// Unsigned digits in a base; base 0 reads the prefix (0x, 0b, 0o, a leading 0 for octal) and
// allows underscores. A well-formed number beyond 64 bits gives the largest value.
NumErr ParseUnsigned(std::string_view s, int base, uint64_t* out) {
  *out = 0;
  if (s.empty()) return NumErr::kSyntax;
  // The prefix is cut from s below, but the underscore check needs the text with its prefix.
  const std::string_view whole = s;
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // The length test demands something after the prefix. A bare "0x" goes to the octal branch
      // instead, where 'x' counts as 33 and is refused as a digit. A lone "0" becomes an empty
      // octal text there and gives 0.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, since ten times that is 18446744073709551620, just past the maximum. The
  // last arm serves base 2.
  const uint64_t cutoff = base == 10   ? kMax / 10 + 1
                          : base == 16 ? kMax / 16 + 1
                          : base == 8  ? kMax / 8 + 1
                                       : kMax / 2 + 1;
  bool underscores = false;
  bool overflow = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (IsDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return NumErr::kSyntax;
    }
    // Letters up to 'z' were given the values 10 to 35, so this one comparison refuses both "08"
    // in octal and "1a" in decimal.
    if (d >= static_cast<unsigned>(base)) return NumErr::kSyntax;
    if (overflow) continue;  // the rest must still be well formed
    if (n >= cutoff) {
      overflow = true;
      continue;
    }
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + d;
    // The product fits, but adding the digit can still wrap: 18446744073709551610 + 6 becomes 0,
    // which is less than n.
    if (n1 < n) {
      overflow = true;
      continue;
    }
    n = n1;
  }
  // Runs before the overflow result is returned, so a number that is too large and also ends in an
  // underscore is a syntax error, not a clamped value.
  if (underscores && !UnderscoreOK(whole)) return NumErr::kSyntax;
  if (overflow) {
    *out = std::numeric_limits<uint64_t>::max();
    return NumErr::kRange;
  }
  *out = n;
  return NumErr::kNone;
}

}  // namespace

// Only the empty text, "0" and "false" in any case are false. Other texts, such as "no" or "0.0",
// are true.
bool TextBool(std::string_view s) {
  if (s.empty() || s == "0") return false;
  return !EqualFold(s, "false");
}

namespace {

// The signed text rule; kRange with the nearest limit in *out when the number is beyond 64 bits.
NumErr ParseSigned(std::string_view s, int64_t* out) {
  *out = 0;
  // The library reader takes "-" but not "+"; a sign must be followed by a digit.
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || !(IsDigit(s[0]) || (!plus && s[0] == '-' && s.size() > 1 && IsDigit(s[1])))) {
    return NumErr::kSyntax;
  }
  int64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // Must come before the range check. On overflow from_chars still moves its pointer past all
  // matching digits, so "99999999999999999999x" stops at the 'x' and is malformed, not clamped.
  if (r.ptr != s.data() + s.size()) return NumErr::kSyntax;
  if (r.ec == std::errc::result_out_of_range) {
    *out = s[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return NumErr::kRange;
  }
  if (r.ec != std::errc()) return NumErr::kSyntax;
  *out = n;
  return NumErr::kNone;
}

}  // namespace

int64_t ParseInt(std::string_view s) {
  int64_t n;
  // The status can be ignored because the output is set on every path: 0 for bad syntax, the
  // nearest limit when out of range, else the number.
  ParseSigned(s, &n);
  return n;
}

std::optional<int64_t> ParseIntExact(std::string_view s) {
  int64_t n;
  if (ParseSigned(s, &n) != NumErr::kNone) return std::nullopt;
  return n;
}

// Takes no sign, so "-1" gives 0. A number beyond 64 bits keeps the maximum that ParseUnsigned
// stored.
uint64_t ParseUint(std::string_view s) {
  uint64_t n;
  return ParseUnsigned(s, 0, &n) == NumErr::kSyntax ? 0 : n;
}

double ParseFloat(std::string_view s) { return ParseFloatExact(s).value_or(0); }

std::optional<double> ParseFloatExact(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) return neg ? -kInf : kInf;
  // The sizes are equal only when no sign was removed. A signed "+nan" goes on to the digit scan
  // and is refused there for having no digits.
  if (body.size() == s.size() && EqualFold(body, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }

  // Check the whole form first: the library readers accept prefixes of malformed text.
  size_t i = 0;
  bool hex = false;
  if (body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x') {
    hex = true;
    i = 2;
  }
  const size_t mant_start = i;
  size_t digits = 0;
  auto is_digit = [&](char c) { return hex ? IsHexDigit(c) : IsDigit(c); };
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  // Digits on either side of the point are enough: "1." and ".5" pass, "." does not.
  if (digits == 0) return std::nullopt;
  const char exp_char = hex ? 'p' : 'e';
  if (i < body.size() && Lower(body[i]) == exp_char) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && IsDigit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa needs its power-of-two exponent
  }
  if (i != body.size()) return std::nullopt;

  // from_chars in hex format does not take the "0x" prefix, so the text handed over starts at the
  // mantissa. The strtod fallback needs the prefix and puts it back.
  std::string_view num = body.substr(mant_start);
  double v = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v,
                           hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // The reader leaves the value unset on overflow and underflow; strtod gives inf or 0.
    std::string copy(hex ? "0x" : "");
    copy.append(num);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (r.ec != std::errc() || r.ptr != num.data() + num.size()) {
    return std::nullopt;
  }
  // The sign was cut off before parsing and is put back here, which also makes "-0" a negative
  // zero.
  return neg ? -v : v;
}

std::optional<int64_t> ParseDuration(std::string_view s) {
  // 2^63 is one more than the largest int64_t. Magnitudes are summed unsigned up to this limit
  // because the most negative duration needs exactly that much.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero, with or without a sign, is the only number accepted without a unit.
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return std::nullopt;
    // Integer part.
    uint64_t v = 0;
    size_t n = 0;
    for (; n < s.size() && IsDigit(s[n]); ++n) {
      if (v > kLimit / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[n] - '0');
      if (v > kLimit) return std::nullopt;
    }
    bool pre = n != 0;
    s.remove_prefix(n);
    // Fraction: digits beyond what 63 bits hold are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t m = 0;
      bool overflow = false;
      for (; m < s.size() && IsDigit(s[m]); ++m) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[m] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        // Grows only for digits that were kept, so f / scale stays the right fraction when later
        // digits are dropped.
        scale *= 10;
      }
      post = m != 0;
      s.remove_prefix(m);
    }
    if (!pre && !post) return std::nullopt;
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    // The unit runs to the next digit or point. In "1h-1d" it is therefore "h-", which matches no
    // unit, so a sign cannot stand inside the text.
    if (u == 0) return std::nullopt;
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    // Nanoseconds per unit. Microseconds have three spellings: "us", the micro sign (U+00B5) and
    // the Greek small mu (U+03BC), both in UTF-8. Matching is case-sensitive.
    uint64_t unit;
    if (unit_text == "ns")
      unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs")
      unit = 1000;
    else if (unit_text == "ms")
      unit = 1000000;
    else if (unit_text == "s")
      unit = 1000000000;
    else if (unit_text == "m")
      unit = 60ull * 1000000000;
    else if (unit_text == "h")
      unit = 3600ull * 1000000000;
    else
      return std::nullopt;
    if (v > kLimit / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale is 10, so 5 * (3.6e12 / 10) = 1.8e12 is added to 3.6e12,
      // giving 5.4e12 ns or 90 minutes.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::nullopt;
    }
    total += v;
    if (total > kLimit) return std::nullopt;
  }
  // Subtracting in unsigned arithmetic maps 2^63 to the bit pattern of the smallest int64_t
  // without a signed overflow.
  if (neg) return static_cast<int64_t>(0 - total);
  if (total > kLimit - 1) return std::nullopt;
  return static_cast<int64_t>(total);
}

int64_t FloatToInt64(double f) {
  // [-2^63, 2^63) converts exactly after truncation.
  if (f >= -9223372036854775808.0 && f < 9223372036854775808.0) return static_cast<int64_t>(f);
  // NaN fails both comparisons above and ends here too, together with infinities and values out of
  // range.
  return std::numeric_limits<int64_t>::min();
}

uint64_t FloatToUint64(double f) {
  if (f >= 9223372036854775808.0 && f < 18446744073709551616.0) {
    return static_cast<uint64_t>(f);
  }
  // Negative values are truncated as signed and then wrapped, so -1.0 becomes 2^64 - 1.
  return static_cast<uint64_t>(FloatToInt64(f));
}

void AppendInt(std::string& out, int64_t v) {
  // The longest result has 20 characters, so to_chars cannot run out of room and its error code is
  // not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace internal

std::string FormatFloat(double v, char format, int bits) {
  // Narrowing comes before the NaN and infinity checks because a finite double such as 1e300
  // becomes infinite as a float.
  if (bits == 32) v = xfmt::ToFloat32(v);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const xfmt::ShortestDecimal s(v, bits);
  const xfmt::Decimal& d = s.decimal();
  // Decimal exponent of the first digit: 21 for 1e21, which 'g' prints as "1e+21", and 20 for
  // 1e20, which it prints plain.
  const int exp = d.point - 1;
  std::string out;
  if (format == 'e' || (format == 'g' && (exp < -4 || exp >= 21))) {
    xfmt::AppendExponent(out, d, xfmt::ExponentFraction(d));
  } else {
    xfmt::AppendPlain(out, d, xfmt::PlainFraction(d));
  }
  return out;
}

}  // namespace tarn::xconv
