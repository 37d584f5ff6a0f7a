#include "tarn/utils/xfmt/xfmt.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace tarn::xfmt {
namespace {

constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

// ---- UTF-8 ----------------------------------------------------------------------------------

// Decodes one rune at s[i]; an invalid sequence gives kRuneError with width 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *width = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t r, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  if (i + n > s.size()) return kRuneError;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return kRuneError;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  *width = n;
  return r;
}

bool ValidRune(uint64_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, w; i < s.size(); i += w, ++n) DecodeRune(s, i, &w);
  return n;
}

// Whether a rune is written as itself in quoted text: controls, separators other than the ASCII
// blank, format characters, private use and non-characters are escaped.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;  // C1 controls and the no-break space
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return r <= kMaxRune;
}

void AppendHex(std::string& out, uint64_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kLowerDigits[(v >> (4 * i)) & 0xF];
}

void AppendQuotedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// s in double quotes with escapes; ascii_only escapes every rune beyond ASCII as well.
std::string Quote(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0, w; i < s.size(); i += w) {
    char32_t r = DecodeRune(s, i, &w);
    if (w == 1 && r == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      continue;
    }
    AppendQuotedRune(out, r, '"', ascii_only);
  }
  out += '"';
  return out;
}

std::string QuoteRune(uint64_t r, bool ascii_only) {
  char32_t c = ValidRune(r) ? static_cast<char32_t>(r) : kRuneError;
  std::string out = "'";
  AppendQuotedRune(out, c, '\'', ascii_only);
  out += '\'';
  return out;
}

bool CanBackquote(std::string_view s) {
  for (size_t i = 0, w; i < s.size(); i += w) {
    char32_t r = DecodeRune(s, i, &w);
    if (w > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// ---- floats ---------------------------------------------------------------------------------

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "ToFloat32 rounds as IEEE 754 does");

// Reads the exponent text of std::to_chars ("-1.2345e-07", "0e+00", "1e+100") in place: the first
// digit is moved next to the others so the digits lie together, trailing zeros are dropped.
Decimal ReadScientific(char* text, char* end) {
  Decimal d;
  char* p = text;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  // The exponent has two or three digits.
  char* e = end[-4] == 'e' ? end - 4 : end - 5;
  int exp = (e[2] - '0') * 10 + (e[3] - '0');
  if (e + 5 == end) exp = exp * 10 + (e[4] - '0');
  if (e[1] == '-') exp = -exp;
  char* first = p;
  if (p[1] == '.') {
    p[1] = p[0];
    first = p + 1;
  }
  char* last = e;
  while (last > first && last[-1] == '0') --last;
  d.digits = std::string_view(first, static_cast<size_t>(last - first));
  d.point = d.digits.empty() ? 0 : exp + 1;
  return d;
}

// v (finite, not negative) rounded to prec digits after the first; room holds the digits when
// the local buffer of the caller (small, 64 bytes) is too short.
Decimal RoundedDecimal(double v, int prec, char (&small)[64], std::string& room) {
  char* begin = small;
  char* end = small + sizeof small;
  if (static_cast<size_t>(prec) + 16 > sizeof small) {
    room.resize(static_cast<size_t>(prec) + 16);
    begin = room.data();
    end = begin + room.size();
  }
  auto r = std::to_chars(begin, end, v, std::chars_format::scientific, prec);
  return ReadScientific(begin, r.ptr);
}

void PutZeros(char*& p, int n) {
  if (n <= 0) return;
  std::memset(p, '0', static_cast<size_t>(n));
  p += n;
}

void PutDigits(char*& p, std::string_view digits, int from, int n) {
  if (n <= 0) return;
  std::memcpy(p, digits.data() + from, static_cast<size_t>(n));
  p += n;
}

// Appends through a writer of known bound.
template <class Put>
void AppendWith(std::string& out, size_t bound, Put put) {
  const size_t old = out.size();
  out.resize(old + bound);
  char* end = put(out.data() + old);
  out.resize(static_cast<size_t>(end - out.data()));
}

}  // namespace

ShortestDecimal::ShortestDecimal(double v, int bits) {
  std::to_chars_result r =
      bits == 32
          ? std::to_chars(buf_, buf_ + sizeof buf_, ToFloat32(v), std::chars_format::scientific)
          : std::to_chars(buf_, buf_ + sizeof buf_, v, std::chars_format::scientific);
  d_ = ReadScientific(buf_, r.ptr);
}

size_t PlainSize(const Decimal& d, int frac) {
  return 2 + static_cast<size_t>(std::max(d.point, 1)) + static_cast<size_t>(std::max(frac, 0));
}

char* PutPlain(char* p, const Decimal& d, int frac) {
  const int n = static_cast<int>(d.digits.size());
  if (d.negative) *p++ = '-';
  if (d.point > 0) {
    const int whole = std::min(n, d.point);
    PutDigits(p, d.digits, 0, whole);
    PutZeros(p, d.point - whole);
  } else {
    *p++ = '0';
  }
  if (frac > 0) {
    *p++ = '.';
    int left = frac;
    int i = d.point;  // index of the digit after the point
    if (i < 0) {
      const int zeros = std::min(-i, left);
      PutZeros(p, zeros);
      left -= zeros;
      i = 0;
    }
    const int take = std::clamp(n - i, 0, left);
    PutDigits(p, d.digits, i, take);
    PutZeros(p, left - take);
  }
  return p;
}

void AppendPlain(std::string& out, const Decimal& d, int frac) {
  AppendWith(out, PlainSize(d, frac), [&](char* p) { return PutPlain(p, d, frac); });
}

size_t ExponentSize(const Decimal&, int frac) { return 9 + static_cast<size_t>(std::max(frac, 0)); }

char* PutExponent(char* p, const Decimal& d, int frac, char e, int exp_digits) {
  const int n = static_cast<int>(d.digits.size());
  if (d.negative) *p++ = '-';
  *p++ = n == 0 ? '0' : d.digits[0];
  if (frac > 0) {
    *p++ = '.';
    const int take = std::clamp(n - 1, 0, frac);
    PutDigits(p, d.digits, 1, take);
    PutZeros(p, frac - take);
  }
  *p++ = e;
  int exp = n == 0 ? 0 : d.point - 1;
  *p++ = exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp >= 100) {
    *p++ = static_cast<char>('0' + exp / 100);
    *p++ = static_cast<char>('0' + exp / 10 % 10);
  } else if (exp >= 10 || exp_digits >= 2) {
    *p++ = static_cast<char>('0' + exp / 10);
  }
  *p++ = static_cast<char>('0' + exp % 10);
  return p;
}

void AppendExponent(std::string& out, const Decimal& d, int frac, char e) {
  AppendWith(out, ExponentSize(d, frac), [&](char* p) { return PutExponent(p, d, frac, e); });
}

void AppendFloat(std::string& out, double v, char fmt, int prec, int bits) {
  if (bits == 32) v = ToFloat32(v);
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  const bool upper = fmt == 'E' || fmt == 'G';
  const char e = upper ? 'E' : 'e';
  const char lower = static_cast<char>(upper ? fmt + ('a' - 'A') : fmt);
  if (prec < 0) {
    const ShortestDecimal s(v, bits);
    const Decimal& d = s.decimal();
    const int exp = d.point - 1;
    if (lower == 'e' || (lower == 'g' && (exp < -4 || exp >= 6))) {
      AppendExponent(out, d, ExponentFraction(d), e);
    } else {
      AppendPlain(out, d, PlainFraction(d));
    }
    return;
  }
  const bool negative = std::signbit(v);
  v = std::fabs(v);
  if (lower == 'f') {
    // The exact digits: at most 309 before the point.
    const size_t bound = 312 + static_cast<size_t>(prec);
    auto put = [&](char* p) {
      if (negative) *p++ = '-';
      return std::to_chars(p, p + bound - 1, v, std::chars_format::fixed, prec).ptr;
    };
    if (bound <= 400) {
      char buf[400];
      out.append(buf, put(buf));
    } else {
      AppendWith(out, bound, put);
    }
    return;
  }
  char small[64];
  std::string room;
  if (lower == 'e') {
    Decimal d = RoundedDecimal(v, prec, small, room);
    d.negative = negative;
    AppendExponent(out, d, prec, e);
    return;
  }
  // 'g': prec significant digits, the exponent form when the exponent is below -4 or not below
  // the precision (the digits shown, when they hold the whole number).
  if (prec == 0) prec = 1;
  Decimal d = RoundedDecimal(v, prec - 1, small, room);
  d.negative = negative;
  const int nd = static_cast<int>(d.digits.size());
  int eprec = prec;
  if (eprec > nd && nd >= d.point) eprec = nd;
  const int exp = d.point - 1;
  if (exp < -4 || exp >= eprec) {
    AppendExponent(out, d, std::min(prec, nd) - 1, e);
    return;
  }
  AppendPlain(out, d, std::max((prec > d.point ? nd : prec) - d.point, 0));
}

// ---- durations and times ----------------------------------------------------------------------

std::string DurationString(Duration dur) {
  int64_t d = dur.count();
  if (d == 0) return "0s";
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  if (neg) u = 0 - u;
  // Writes the fraction of v / 10^prec, dropping trailing zeros, and returns v / 10^prec.
  auto frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto integer = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  if (u < 1000000000ull) {
    int prec = 0;
    buf[--w] = 's';
    --w;
    if (u < 1000ull) {
      buf[w] = 'n';
    } else if (u < 1000000ull) {
      prec = 3;
      // "µ" is two bytes.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    u = frac(u, prec);
    integer(u);
  } else {
    buf[--w] = 's';
    u = frac(u, 9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {
void AppendPadded(std::string& out, int64_t v, int width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = static_cast<int>(s.size()); i < width; ++i) out += '0';
  out += s;
}
}  // namespace

std::string TimeString(const TimePoint& t) {
  std::string out;
  // Wide arithmetic: a time point far from now must not overflow.
  __int128 local = static_cast<__int128>(t.sec) - TimePoint::kZeroToUnix + t.offset;
  int64_t days = static_cast<int64_t>(local >= 0 ? local / 86400 : -((-local + 86399) / 86400));
  int64_t secs = static_cast<int64_t>(local - static_cast<__int128>(days) * 86400);
  const CivilDate date = CivilFromDays(days);
  AppendPadded(out, date.year, 4);
  out += '-';
  AppendPadded(out, date.month, 2);
  out += '-';
  AppendPadded(out, date.day, 2);
  out += ' ';
  AppendPadded(out, secs / 3600, 2);
  out += ':';
  AppendPadded(out, secs / 60 % 60, 2);
  out += ':';
  AppendPadded(out, secs % 60, 2);
  if (t.nsec != 0) {
    char frac[10];
    std::snprintf(frac, sizeof frac, "%09d", t.nsec);
    std::string_view f(frac, 9);
    while (!f.empty() && f.back() == '0') f.remove_suffix(1);
    out += '.';
    out += f;
  }
  out += ' ';
  // The sign follows the whole minutes, so an offset of under a minute west reads "+0000".
  int32_t zone = t.offset / 60;
  const char sign = zone < 0 ? '-' : '+';
  out += sign;
  if (zone < 0) zone = -zone;
  AppendPadded(out, zone / 60, 2);
  AppendPadded(out, zone % 60, 2);
  out += ' ';
  if (!t.zone.empty()) {
    out += t.zone;
  } else if (t.offset == 0) {
    out += "UTC";
  } else {
    out += sign;
    AppendPadded(out, zone / 60, 2);
    AppendPadded(out, zone % 60, 2);
  }
  if (t.has_mono) {
    int64_t m = t.mono;
    out += " m=";
    out += m < 0 ? '-' : '+';
    uint64_t um = m < 0 ? 0 - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
    out += std::to_string(um / 1000000000ull);
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09llu",
                  static_cast<unsigned long long>(um % 1000000000ull));
    out += frac;
  }
  return out;
}

// ---- type names -----------------------------------------------------------------------------

const char* BasicTypeName(Type t) {
  switch (t) {
    case Type::Nil:
      return "<nil>";
    case Type::Bool:
      return "bool";
    case Type::Int:
      return "int";
    case Type::Int8:
      return "int8";
    case Type::Int16:
      return "int16";
    case Type::Int32:
      return "int32";
    case Type::Int64:
      return "int64";
    case Type::Uint:
      return "uint";
    case Type::Uint8:
      return "uint8";
    case Type::Uint16:
      return "uint16";
    case Type::Uint32:
      return "uint32";
    case Type::Uint64:
      return "uint64";
    case Type::Uintptr:
      return "uintptr";
    case Type::Float32:
      return "float32";
    case Type::Float64:
      return "float64";
    case Type::Complex64:
      return "complex64";
    case Type::Complex128:
      return "complex128";
    case Type::String:
      return "string";
    case Type::Bytes:
      return "[]uint8";
    case Type::Duration:
      return "time.Duration";
    case Type::Time:
      return "time.Time";
    case Type::Func:
      return "func()";
    case Type::Chan:
      return "chan interface {}";
    case Type::Interface:
      return "interface {}";
    case Type::UnsafePointer:
      return "unsafe.Pointer";
    case Type::Any:
      return "interface {}";
    case Type::Record:
      return "struct {}";
    case Type::Array:
      return "[]interface {}";
    case Type::List:
      return "[]interface {}";
    case Type::Map:
      return "map[string]interface {}";
    case Type::Pointer:
      return "*interface {}";
  }
  return "?";
}

namespace {
// The name of an element type; a sample element tells the record's name.
std::string ElemName(Type t, const Dyn* sample) {
  if (sample && !sample->IsNil() && t != Type::Any) return TypeName(*sample);
  return BasicTypeName(t);
}
}  // namespace

std::string TypeName(const Dyn& v) {
  if (v.named()) return v.type_name();
  switch (v.type()) {
    case Type::Record: {
      const RecordType* rt = v.AsRecord().type;
      return rt ? rt->name : "struct {}";
    }
    case Type::List:
    case Type::Array: {
      const DynList& items = v.AsList();
      std::string name = "[";
      if (v.type() == Type::Array) name += std::to_string(items.size());
      name += ']';
      name += ElemName(v.elem(), items.empty() ? nullptr : &items.front());
      return name;
    }
    case Type::Map: {
      const DynMap& m = v.AsMap();
      const DynMap::Entry* e = m.empty() ? nullptr : &*m.begin();
      return "map[" + ElemName(v.key(), e ? &e->first : nullptr) + "]" +
             ElemName(v.elem(), e ? &e->second : nullptr);
    }
    case Type::Pointer: {
      std::string name = "*";
      name += ElemName(v.elem(), v.Deref());
      return name;
    }
    default:
      return BasicTypeName(v.type());
  }
}

std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

// ---- the printer ----------------------------------------------------------------------------

namespace {

// The verbs under which durations and time points print their text form.
bool IsTextFormVerb(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X';
}

bool IsSignedType(Type t) {
  switch (t) {
    case Type::Int:
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
    case Type::Duration:
      return true;
    default:
      return false;
  }
}

bool IsUnsignedType(Type t) {
  switch (t) {
    case Type::Uint:
    case Type::Uint8:
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
    case Type::Uintptr:
      return true;
    default:
      return false;
  }
}

// The order in which map keys print: by kind first, then by value (NaN before other floats,
// pointers by address, arrays and records element by element).
int Compare(const Dyn& a, const Dyn& b) {
  if (a.type() != b.type()) return a.type() < b.type() ? -1 : 1;
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  switch (a.type()) {
    case Type::Bool:
      return cmp(a.AsBool(), b.AsBool());
    case Type::Float32:
    case Type::Float64: {
      double x = a.AsFloat(), y = b.AsFloat();
      if (x < y) return -1;
      if (x > y) return 1;
      if (x == y) return 0;
      if (std::isnan(x) && !std::isnan(y)) return -1;
      if (!std::isnan(x) && std::isnan(y)) return 1;
      return 0;
    }
    case Type::Complex64:
    case Type::Complex128: {
      int c = cmp(a.AsComplex().real(), b.AsComplex().real());
      return c != 0 ? c : cmp(a.AsComplex().imag(), b.AsComplex().imag());
    }
    case Type::String:
      return a.AsString().compare(b.AsString()) < 0 ? -1 : (a.AsString() == b.AsString() ? 0 : 1);
    case Type::Time: {
      int c = cmp(a.AsTime().sec, b.AsTime().sec);
      return c != 0 ? c : cmp(a.AsTime().nsec, b.AsTime().nsec);
    }
    case Type::Pointer:
      return cmp(reinterpret_cast<uintptr_t>(a.Deref()), reinterpret_cast<uintptr_t>(b.Deref()));
    case Type::Array: {
      const DynList& x = a.AsList();
      const DynList& y = b.AsList();
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = Compare(x[i], y[i]); c != 0) return c;
      }
      return cmp(x.size(), y.size());
    }
    case Type::Record: {
      const RecordRef& x = a.AsRecord();
      const RecordRef& y = b.AsRecord();
      if (!x.type || x.type != y.type) return 0;
      for (const RecordField& f : x.type->fields) {
        if (int c = Compare(f.get(x.object.get(), f), f.get(y.object.get(), f)); c != 0) return c;
      }
      return 0;
    }
    default:
      if (IsSignedType(a.type())) return cmp(a.AsInt(), b.AsInt());
      return cmp(a.AsUint(), b.AsUint());
  }
}

struct Flags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

class Printer {
 public:
  Printer(std::string& out, Style style) : out_(out), style_(style) {}

  void Run(std::string_view format, std::span<const Arg> args);

 private:
  // Leaf writers, honouring width, precision and flags.
  void WritePadding(int n);
  void Pad(std::string_view s);
  void FmtBool(bool v) { Pad(v ? "true" : "false"); }
  void FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, bool upper);
  void Fmt0x64(uint64_t v, bool leading0x);
  void FmtUnicode(uint64_t u);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtFloatWith(double v, int bits, char verb, int prec);
  void FmtS(std::string_view s);
  void FmtSbx(std::string_view s, bool upper);
  void FmtQ(std::string_view s);
  std::string_view Truncate(std::string_view s);

  // Verb dispatch: an argument by its tag, a dynamic value by its kind.
  void PrintArg(const Arg& a, char32_t verb);
  void PrintDyn(const Dyn& v, char32_t verb, int depth, uint64_t address);
  void PrintInteger(uint64_t v, bool is_signed, char32_t verb, const Dyn& whole);
  void PrintFloat(double v, int bits, char32_t verb, const Dyn& whole);
  void PrintComplex(std::complex<double> v, int bits, char32_t verb, const Dyn& whole);
  bool PrintTextVerb(std::string_view s, char32_t verb);
  void PrintString(std::string_view s, char32_t verb);
  void PrintBytes(const Bytes& b, char32_t verb, const Dyn& whole);
  void PrintPointer(uint64_t address, bool null, char32_t verb, const Dyn& whole);
  void PrintHookOutput(const std::string& s) {
    if (flags_.wid_present) {
      Pad(s);
    } else {
      out_ += s;
    }
  }
  void WriteVerb(char32_t verb) { AppendRune(out_, verb); }
  void BadVerb(const Dyn* v);
  char VerbChar(char32_t verb) const { return verb < 0x80 ? static_cast<char>(verb) : '?'; }

  std::string& out_;
  const Style style_;
  Flags flags_;
};

void Printer::WritePadding(int n) {
  if (n <= 0) return;
  out_.append(static_cast<size_t>(n), flags_.zero && !flags_.minus ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!flags_.wid_present || flags_.wid == 0) {
    out_ += s;
    return;
  }
  int width = flags_.wid - static_cast<int>(RuneCount(s));
  if (!flags_.minus) {
    WritePadding(width);
    out_ += s;
  } else {
    out_ += s;
    bool zero = flags_.zero;
    flags_.zero = false;
    WritePadding(width);
    flags_.zero = zero;
  }
}

void Printer::FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, bool upper) {
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  if (negative) u = 0 - u;
  std::string_view digits = upper ? kUpperDigits : kLowerDigits;
  int prec = 0;
  if (flags_.prec_present) {
    prec = flags_.prec;
    if (prec == 0 && u == 0) {
      bool zero = flags_.zero;
      flags_.zero = false;
      WritePadding(flags_.wid);
      flags_.zero = zero;
      return;
    }
  } else if (flags_.zero && !flags_.minus && flags_.wid_present) {
    prec = flags_.wid;
    if (negative || flags_.plus || flags_.space) --prec;  // room for the sign
  }
  // Built backwards: digits, precision zeros, base prefix, sign.
  std::string buf;
  do {
    buf += digits[u % base];
    u /= base;
  } while (u > 0);
  while (prec > static_cast<int>(buf.size())) buf += '0';
  if (flags_.sharp) {
    switch (base) {
      case 2:
        buf += "b0";
        break;
      case 8:
        if (buf.back() != '0') buf += '0';
        break;
      case 16:
        buf += digits[16];
        buf += '0';
        break;
      default:
        break;
    }
  }
  if (verb == 'O') buf += "o0";
  if (negative) {
    buf += '-';
  } else if (flags_.plus) {
    buf += '+';
  } else if (flags_.space) {
    buf += ' ';
  }
  std::reverse(buf.begin(), buf.end());
  bool zero = flags_.zero;
  flags_.zero = false;
  Pad(buf);
  flags_.zero = zero;
}

void Printer::Fmt0x64(uint64_t v, bool leading0x) {
  bool sharp = flags_.sharp;
  flags_.sharp = leading0x;
  FmtIntegerBase(v, 16, false, 'v', false);
  flags_.sharp = sharp;
}

void Printer::FmtUnicode(uint64_t u) {
  std::string s = "U+";
  char hex[24];
  int n = std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(u));
  int prec = 4;
  if (flags_.prec_present && flags_.prec > 4) prec = std::min(flags_.prec, 64);
  for (int i = n; i < prec; ++i) s += '0';
  s.append(hex, n);
  if (flags_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  bool zero = flags_.zero;
  flags_.zero = false;
  Pad(s);
  flags_.zero = zero;
}

void Printer::FmtC(uint64_t c) {
  std::string s;
  AppendRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
  Pad(s);
}

void Printer::FmtQc(uint64_t c) { Pad(QuoteRune(c, flags_.plus)); }

void Printer::FmtFloatWith(double v, int bits, char verb, int prec) {
  if (flags_.prec_present) prec = flags_.prec;
  std::string num = "+";
  AppendFloat(num, v, verb, prec, bits);
  if (num[1] == '-' || num[1] == '+') num.erase(0, 1);
  if (flags_.space && num[0] == '+' && !flags_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    bool zero = flags_.zero;
    flags_.zero = false;
    if (num[1] == 'N' && !flags_.space && !flags_.plus) num.erase(0, 1);
    Pad(num);
    flags_.zero = zero;
    return;
  }
  if (flags_.plus || num[0] != '+') {
    if (flags_.zero && !flags_.minus && flags_.wid_present &&
        flags_.wid > static_cast<int>(num.size())) {
      out_ += num[0];
      WritePadding(flags_.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

std::string_view Printer::Truncate(std::string_view s) {
  if (!flags_.prec_present) return s;
  int n = flags_.prec;
  for (size_t i = 0, w; i < s.size(); i += w) {
    if (--n < 0) return s.substr(0, i);
    DecodeRune(s, i, &w);
  }
  return s;
}

void Printer::FmtS(std::string_view s) { Pad(Truncate(s)); }

void Printer::FmtSbx(std::string_view s, bool upper) {
  std::string_view digits = upper ? kUpperDigits : kLowerDigits;
  int length = static_cast<int>(s.size());
  if (flags_.prec_present && flags_.prec < length) length = flags_.prec;
  int width = 2 * length;
  if (width > 0) {
    if (flags_.space) {
      if (flags_.sharp) width *= 2;
      width += length - 1;
    } else if (flags_.sharp) {
      width += 2;
    }
  } else {
    if (flags_.wid_present) WritePadding(flags_.wid);
    return;
  }
  if (flags_.wid_present && flags_.wid > width && !flags_.minus) WritePadding(flags_.wid - width);
  if (flags_.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    if (flags_.space && i > 0) {
      out_ += ' ';
      if (flags_.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (flags_.wid_present && flags_.wid > width && flags_.minus) {
    bool zero = flags_.zero;
    flags_.zero = false;
    WritePadding(flags_.wid - width);
    flags_.zero = zero;
  }
}

void Printer::FmtQ(std::string_view s) {
  s = Truncate(s);
  if (flags_.sharp && CanBackquote(s)) {
    std::string q = "`";
    q += s;
    q += '`';
    Pad(q);
    return;
  }
  Pad(Quote(s, flags_.plus));
}

// A verb that does not fit its value prints the value as %v would: the text around it stays and
// the value reads as itself ("room_id=%d" of "9_101" gives "room_id=9_101").
void Printer::BadVerb(const Dyn* v) {
  if (v && !v->IsNil()) {
    PrintDyn(*v, 'v', 0, 0);
  } else {
    Pad("<nil>");
  }
}

void Printer::PrintArg(const Arg& a, char32_t verb) {
  switch (a.tag()) {
    case Arg::Tag::kNil:
      if (verb == 'T' || verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerb(nullptr);
      }
      return;
    case Arg::Tag::kDyn:
    case Arg::Tag::kDynRef: {
      const Dyn& d = a.dyn();
      if (d.IsNil()) {
        if (verb == 'T' || verb == 'v') {
          Pad("<nil>");
        } else {
          BadVerb(nullptr);
        }
        return;
      }
      if (verb == 'T') {
        FmtS(TypeName(d));
        return;
      }
      PrintDyn(d, verb == 'w' ? 'v' : verb, 0, a.address());
      return;
    }
    case Arg::Tag::kText:
      if (verb == 'T') {
        FmtS("string");
      } else {
        PrintString(a.text(), verb == 'p' || verb == 'w' ? 'v' : verb);
      }
      return;
    case Arg::Tag::kError: {
      const Error& e = a.error();
      if (!e) {
        // A nil error is a nil interface.
        if (verb == 'T' || verb == 'v' || verb == 'w') {
          Pad("<nil>");
        } else {
          BadVerb(nullptr);
        }
        return;
      }
      switch (verb) {
        case 'T': {
          std::string name = "*";
          name += TypeName(typeid(*e.node()));
          FmtS(name);
          return;
        }
        case 'p':
          Fmt0x64(reinterpret_cast<uint64_t>(e.node()), !flags_.sharp);
          return;
        case 'q':
          FmtQ(e.Text());
          return;
        case 'x':
          FmtSbx(e.Text(), false);
          return;
        case 'X':
          FmtSbx(e.Text(), true);
          return;
        default:
          break;
      }
      std::string s;
      e.node()->Format(s, verb == 'w' ? 'v' : VerbChar(verb), flags_.plus_v || flags_.plus);
      PrintHookOutput(s);
      return;
    }
    case Arg::Tag::kHook: {
      if (verb == 'T') {
        FmtS(TypeName(*a.type()));
        return;
      }
      if (verb == 'p') {
        Fmt0x64(reinterpret_cast<uint64_t>(a.object()), !flags_.sharp);
        return;
      }
      if (!a.object()) {
        Pad("<nil>");
        return;
      }
      std::string s;
      a.WriteHook(s, verb == 'w' ? 'v' : VerbChar(verb), flags_.plus_v || flags_.plus);
      PrintHookOutput(s);
      return;
    }
  }
}

void Printer::PrintInteger(uint64_t v, bool is_signed, char32_t verb, const Dyn& whole) {
  switch (verb) {
    case 'v':
      if (flags_.sharp_v && !is_signed) {
        Fmt0x64(v, true);
      } else {
        FmtIntegerBase(v, 10, is_signed, verb, false);
      }
      return;
    case 'd':
      FmtIntegerBase(v, 10, is_signed, verb, false);
      return;
    case 'b':
      FmtIntegerBase(v, 2, is_signed, verb, false);
      return;
    case 'o':
    case 'O':
      FmtIntegerBase(v, 8, is_signed, verb, false);
      return;
    case 'x':
      FmtIntegerBase(v, 16, is_signed, verb, false);
      return;
    case 'X':
      FmtIntegerBase(v, 16, is_signed, verb, true);
      return;
    case 'c':
      FmtC(v);
      return;
    case 'q':
      FmtQc(v);
      return;
    case 'U':
      FmtUnicode(v);
      return;
    default:
      BadVerb(&whole);
      return;
  }
}

void Printer::PrintFloat(double v, int bits, char32_t verb, const Dyn& whole) {
  switch (verb) {
    case 'v':
      FmtFloatWith(v, bits, 'g', -1);
      return;
    case 'g':
    case 'G':
      FmtFloatWith(v, bits, static_cast<char>(verb), -1);
      return;
    case 'f':
    case 'F':
      FmtFloatWith(v, bits, 'f', 6);
      return;
    case 'e':
    case 'E':
      FmtFloatWith(v, bits, static_cast<char>(verb), 6);
      return;
    default:
      BadVerb(&whole);
      return;
  }
}

void Printer::PrintComplex(std::complex<double> v, int bits, char32_t verb, const Dyn& whole) {
  switch (verb) {
    case 'v':
    case 'g':
    case 'G':
    case 'f':
    case 'F':
    case 'e':
    case 'E':
      break;
    default:
      BadVerb(&whole);
      return;
  }
  bool plus = flags_.plus;
  out_ += '(';
  PrintFloat(v.real(), bits / 2, verb, whole);
  flags_.plus = true;
  PrintFloat(v.imag(), bits / 2, verb, whole);
  out_ += "i)";
  flags_.plus = plus;
}

// The verbs text and byte sequences share; false for any other verb.
bool Printer::PrintTextVerb(std::string_view s, char32_t verb) {
  switch (verb) {
    case 's':
      FmtS(s);
      return true;
    case 'x':
      FmtSbx(s, false);
      return true;
    case 'X':
      FmtSbx(s, true);
      return true;
    case 'q':
      FmtQ(s);
      return true;
    default:
      return false;
  }
}

void Printer::PrintString(std::string_view s, char32_t verb) {
  if (verb == 'v') {
    if (flags_.sharp_v) {
      FmtQ(s);
    } else {
      FmtS(s);
    }
    return;
  }
  if (PrintTextVerb(s, verb)) return;
  FmtS(s);  // a verb that does not fit: the text as itself
}

void Printer::PrintBytes(const Bytes& b, char32_t verb, const Dyn& whole) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (PrintTextVerb(s, verb)) return;
  if (verb == 'v' || verb == 'd' || verb == 'b' || verb == 'o' || verb == 'O' || verb == 'c' ||
      verb == 'U') {
    out_ += '[';
    for (size_t i = 0; i < b.size(); ++i) {
      if (i > 0) out_ += ' ';
      PrintInteger(b[i], false, verb == 'v' ? 'd' : verb, whole);
    }
    out_ += ']';
    return;
  }
  BadVerb(&whole);
}

void Printer::PrintPointer(uint64_t address, bool null, char32_t verb, const Dyn& whole) {
  switch (verb) {
    case 'v':
      if (null) {
        Pad("<nil>");
      } else {
        Fmt0x64(address, !flags_.sharp);
      }
      return;
    case 'p':
      Fmt0x64(address, !flags_.sharp);
      return;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      PrintInteger(address, false, verb, whole);
      return;
    default:
      BadVerb(&whole);
      return;
  }
}

void Printer::PrintDyn(const Dyn& v, char32_t verb, int depth, uint64_t address) {
  if (verb == 'p') {
    switch (v.type()) {
      case Type::Pointer:
        PrintPointer(address ? address : reinterpret_cast<uint64_t>(v.Deref()), false, verb, v);
        return;
      case Type::Func:
      case Type::Chan:
      case Type::UnsafePointer:
        PrintPointer(v.AsUint(), false, verb, v);
        return;
      case Type::Map:
        PrintPointer(v.IsNullRef() ? 0 : reinterpret_cast<uint64_t>(&v.AsMap()), false, verb, v);
        return;
      case Type::List:
        PrintPointer(v.IsNullRef() ? 0 : reinterpret_cast<uint64_t>(v.AsList().data()), false, verb,
                     v);
        return;
      default:
        BadVerb(&v);
        return;
    }
  }
  switch (v.type()) {
    case Type::Nil:
      if (depth == 0 && verb != 'v') {
        BadVerb(nullptr);
      } else {
        out_ += "<nil>";
      }
      return;
    case Type::Bool:
      if (verb == 't' || verb == 'v') {
        FmtBool(v.AsBool());
      } else {
        BadVerb(&v);
      }
      return;
    case Type::Duration:
      if (IsTextFormVerb(verb)) {
        PrintString(DurationString(v.AsDuration()), verb == 'v' ? 's' : verb);
        return;
      }
      PrintInteger(static_cast<uint64_t>(v.AsInt()), true, verb, v);
      return;
    case Type::Int:
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
      PrintInteger(static_cast<uint64_t>(v.AsInt()), true, verb, v);
      return;
    case Type::Uint:
    case Type::Uint8:
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
    case Type::Uintptr:
      PrintInteger(v.AsUint(), false, verb, v);
      return;
    case Type::Float32:
      PrintFloat(v.AsFloat(), 32, verb, v);
      return;
    case Type::Float64:
      PrintFloat(v.AsFloat(), 64, verb, v);
      return;
    case Type::Complex64:
      PrintComplex(v.AsComplex(), 64, verb, v);
      return;
    case Type::Complex128:
      PrintComplex(v.AsComplex(), 128, verb, v);
      return;
    case Type::String:
      PrintString(v.AsString(), verb);
      return;
    case Type::Bytes:
      PrintBytes(v.AsBytes(), verb, v);
      return;
    case Type::Time:
      if (IsTextFormVerb(verb)) {
        PrintString(TimeString(v.AsTime()), verb == 'v' ? 's' : verb);
      } else {
        BadVerb(&v);
      }
      return;
    case Type::List:
    case Type::Array: {
      const DynList& items = v.AsList();
      if (v.elem() == Type::Uint8 && (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
        Bytes b;
        b.reserve(items.size());
        for (const Dyn& e : items) b.push_back(static_cast<uint8_t>(e.AsUint()));
        PrintBytes(b, verb, v);
        return;
      }
      out_ += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out_ += ' ';
        PrintDyn(items[i], verb, depth + 1, 0);
      }
      out_ += ']';
      return;
    }
    case Type::Map: {
      const DynMap& m = v.AsMap();
      std::vector<const DynMap::Entry*> sorted;
      sorted.reserve(m.size());
      for (const auto& e : m) sorted.push_back(&e);
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        return Compare(a->first, b->first) < 0;
      });
      out_ += "map[";
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) out_ += ' ';
        PrintDyn(sorted[i]->first, verb, depth + 1, 0);
        out_ += ':';
        PrintDyn(sorted[i]->second, verb, depth + 1, 0);
      }
      out_ += ']';
      return;
    }
    case Type::Record: {
      const RecordRef& r = v.AsRecord();
      out_ += '{';
      if (r.type && r.object) {
        bool first = true;
        for (const RecordField& f : r.type->fields) {
          if (!first) out_ += ' ';
          first = false;
          if (flags_.plus_v) {
            out_ += f.name;
            out_ += ':';
          }
          PrintDyn(f.get(r.object.get(), f), verb, depth + 1, 0);
        }
      }
      out_ += '}';
      return;
    }
    case Type::Pointer: {
      const Dyn* target = v.Deref();
      if (depth == 0 && target) {
        switch (target->type()) {
          case Type::Array:
          case Type::List:
          case Type::Map:
          case Type::Record:
            out_ += '&';
            PrintDyn(*target, verb, depth + 1, 0);
            return;
          default:
            break;
        }
      }
      PrintPointer(address ? address : reinterpret_cast<uint64_t>(target), target == nullptr, verb,
                   v);
      return;
    }
    case Type::Func:
    case Type::Chan:
    case Type::UnsafePointer:
    case Type::Interface:
    case Type::Any:
      PrintPointer(v.AsUint(), v.AsUint() == 0, verb, v);
      return;
  }
}

// A width or precision at s[i], bounded so a huge one can't exhaust memory.
bool ParseNum(std::string_view s, size_t& i, int& num) {
  bool present = false;
  num = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (num > 1000000) {  // too large: not a number, and the rest of the format is dropped
      i = s.size();
      num = 0;
      return false;
    }
    num = num * 10 + (s[i] - '0');
    present = true;
    ++i;
  }
  return present;
}

// An integer argument for '*'.
bool IntFromArg(const Arg& a, int& out) {
  if (a.tag() != Arg::Tag::kDyn && a.tag() != Arg::Tag::kDynRef) return false;
  const Dyn& d = a.dyn();
  if (IsSignedType(d.type()) && d.type() != Type::Duration) {
    int64_t v = d.AsInt();
    if (v > 1000000 || v < -1000000) return false;
    out = static_cast<int>(v);
    return true;
  }
  if (IsUnsignedType(d.type())) {
    if (d.AsUint() > 1000000) return false;
    out = static_cast<int>(d.AsUint());
    return true;
  }
  return false;
}

void Printer::Run(std::string_view format, std::span<const Arg> args) {
  size_t arg_num = 0;
  size_t end = format.size();
  for (size_t i = 0; i < end;) {
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) out_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip %
    flags_ = Flags{};
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        flags_.sharp = true;
      } else if (c == '0') {
        flags_.zero = !flags_.minus;  // zero padding only to the left
      } else if (c == '+') {
        flags_.plus = true;
      } else if (c == '-') {
        flags_.minus = true;
        flags_.zero = false;
      } else if (c == ' ') {
        flags_.space = true;
      } else {
        break;
      }
    }
    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      int w = 0;
      if (arg_num < args.size() && IntFromArg(args[arg_num], w)) {
        flags_.wid = w;
        flags_.wid_present = true;
        if (w < 0) {
          flags_.minus = true;
          flags_.wid = -w;
          flags_.zero = false;
        }
      } else {
        out_ += "%!(BADWIDTH)";
      }
      ++arg_num;
    } else {
      flags_.wid_present = ParseNum(format, i, flags_.wid);
    }
    // Precision.
    if (i < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        int p = 0;
        if (arg_num < args.size() && IntFromArg(args[arg_num], p)) {
          flags_.prec = p < 0 ? 0 : p;
          flags_.prec_present = p >= 0;  // a negative precision means none
        } else {
          out_ += "%!(BADPREC)";
        }
        ++arg_num;
      } else {
        flags_.prec_present = ParseNum(format, i, flags_.prec);
        if (!flags_.prec_present) {
          flags_.prec = 0;
          flags_.prec_present = true;
        }
      }
    }
    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }
    size_t size;
    char32_t verb = DecodeRune(format, i, &size);
    i += size;
    if (verb == '%') {
      out_ += '%';  // absorbs no argument, ignores width and precision
      continue;
    }
    if (arg_num >= args.size()) {
      out_ += "%!";
      WriteVerb(verb);
      out_ += "(MISSING)";
      continue;
    }
    if (verb == 'v') {
      if (flags_.sharp) {
        flags_.sharp = false;
        flags_.sharp_v = true;
      }
      if (flags_.plus) {
        flags_.plus = false;
        flags_.plus_v = true;
      }
    }
    const size_t mark = out_.size();
    PrintArg(args[arg_num], verb);
    if (style_.escapeControls && !args[arg_num].literal()) EscapeControls(out_, mark);
    ++arg_num;
  }
  if (arg_num < args.size()) {
    flags_ = Flags{};
    out_ += "%!(EXTRA ";
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) out_ += ", ";
      const Arg& a = args[k];
      bool nil = a.tag() == Arg::Tag::kNil ||
                 ((a.tag() == Arg::Tag::kDyn || a.tag() == Arg::Tag::kDynRef) && a.dyn().IsNil()) ||
                 (a.tag() == Arg::Tag::kError && !a.error());
      if (nil) {
        out_ += "<nil>";
        continue;
      }
      PrintArg(a, 'T');
      out_ += '=';
      const size_t mark = out_.size();
      PrintArg(a, 'v');
      if (style_.escapeControls && !a.literal()) EscapeControls(out_, mark);
    }
    out_ += ')';
  }
}

}  // namespace

void Format(std::string& out, std::string_view format, std::span<const Arg> args, Style style) {
  Printer(out, style).Run(format, args);
}

void EscapeControls(std::string& out, size_t from) {
  auto control = [](std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return 1;
    // C1 controls: U+0080 to U+009F, two bytes in UTF-8.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return 2;
    }
    return 0;
  };
  size_t i = from;
  while (i < out.size() && control(out, i) == 0) ++i;
  if (i == out.size()) return;  // the common case: nothing to escape, nothing copied
  std::string tail;
  tail.reserve((out.size() - i) + 16);
  for (size_t k = i; k < out.size();) {
    const int n = control(out, k);
    if (n == 0) {
      tail += out[k++];
      continue;
    }
    const auto c = static_cast<unsigned char>(out[k]);
    if (n == 2) {
      tail += "\\u00";
      AppendHex(tail, static_cast<unsigned char>(out[k + 1]), 2);
    } else {
      switch (c) {
        case '\a':
          tail += "\\a";
          break;
        case '\b':
          tail += "\\b";
          break;
        case '\f':
          tail += "\\f";
          break;
        case '\n':
          tail += "\\n";
          break;
        case '\r':
          tail += "\\r";
          break;
        case '\t':
          tail += "\\t";
          break;
        case '\v':
          tail += "\\v";
          break;
        default:
          tail += "\\x";
          AppendHex(tail, c, 2);
      }
    }
    k += static_cast<size_t>(n);
  }
  out.resize(i);
  out += tail;
}

}  // namespace tarn::xfmt
