#include "tarn/encoding/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "tarn/encoding/json/scan.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::json {
namespace {

// Per byte: 0 written as is; 1 needs an escape; 2 starts a multi-byte sequence (standard style
// checks it).
constexpr std::array<uint8_t, 256> MakeTable(bool standard) {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  if (standard) {
    t['<'] = 1;
    t['>'] = 1;
    t['&'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  }
  return t;
}
constexpr auto kFrameworkTable = MakeTable(false);
constexpr auto kStandardTable = MakeTable(true);
constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string* out, unsigned c) {
  char b[6] = {'\\',        'u', kHex[(c >> 12) & 15], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15],
               kHex[c & 15]};
  out->append(b, 6);
}

void AppendEscape(std::string* out, unsigned char c) {
  switch (c) {
    case '"':
      out->append("\\\"", 2);
      return;
    case '\\':
      out->append("\\\\", 2);
      return;
    case '\n':
      out->append("\\n", 2);
      return;
    case '\r':
      out->append("\\r", 2);
      return;
    case '\t':
      out->append("\\t", 2);
      return;
    default:
      AppendUnicodeEscape(out, c);
      return;
  }
}

// Length of the valid UTF-8 sequence at s (lead byte >= 0x80) and its code point, or 0.
size_t DecodeUtf8(const unsigned char* s, size_t n, unsigned* cp) {
  unsigned c = s[0];
  size_t len;
  unsigned min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80, c &= 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800, c &= 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000, c &= 0x07;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (s[i] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

namespace {
// Appends the escaped text of s, without quotes.
void AppendEscaped(std::string* out, std::string_view s, Style style) {
  const auto& table = style == Style::kStandard ? kStandardTable : kFrameworkTable;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const bool standard = style == Style::kStandard;
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      const char* q = s.data() + i;
      q = standard ? scan::SkipPlainWords<scan::StandardSpecials>(q, s.data() + n)
                   : scan::SkipPlainWords<scan::Specials>(q, s.data() + n);
      i = static_cast<size_t>(q - s.data());
      if (i == n) break;
    }
    uint8_t k = table[p[i]];
    if (k == 0) {
      ++i;
      continue;
    }
    if (k == 2) {
      unsigned cp = 0;
      size_t len = DecodeUtf8(p + i, n - i, &cp);
      if (len != 0 && cp != 0x2028 && cp != 0x2029) {
        i += len;
        continue;
      }
      out->append(s.data() + start, i - start);
      if (len == 0) {
        out->append("\\ufffd", 6);
        ++i;
      } else {
        AppendUnicodeEscape(out, cp);
        i += len;
      }
      start = i;
      continue;
    }
    out->append(s.data() + start, i - start);
    AppendEscape(out, p[i]);
    start = ++i;
  }
  out->append(s.data() + start, n - start);
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view s, Style style) {
  out->push_back('"');
  AppendEscaped(out, s, style);
  out->push_back('"');
}

namespace {
// Copies a short text that needs no escape into dst, a word at a time; false when it needs one.
template <uint64_t (*Special)(uint64_t)>
bool CopyPlain(char* dst, std::string_view s, const std::array<uint8_t, 256>& table) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    if (Special(x) != 0) return false;
    std::memcpy(dst + i, &x, 8);
  }
  for (; i < n; ++i) {
    if (table[static_cast<unsigned char>(p[i])] != 0) return false;
    dst[i] = p[i];
  }
  return true;
}
}  // namespace

void Writer::Text(std::string_view s, bool key) {
  // Plain texts are copied into the buffer as they are checked.
  if (s.size() <= kBuffer - 4) {
    char* p = Room(s.size() + 4);
    size_t n = 0;
    if (comma_) p[n++] = ',';
    p[n++] = '"';
    bool plain = style_ == Style::kStandard
                     ? CopyPlain<scan::StandardSpecials>(p + n, s, kStandardTable)
                     : CopyPlain<scan::Specials>(p + n, s, kFrameworkTable);
    if (plain) {
      n += s.size();
      p[n++] = '"';
      if (key) p[n++] = ':';
      n_ += n;
      if (key) {
        comma_ = false;
      } else {
        Done();
      }
      return;
    }
  }
  Flush();
  if (comma_) out_->push_back(',');
  AppendQuoted(out_, s, style_);
  if (key) {
    out_->push_back(':');
    comma_ = false;
  } else {
    Done();
  }
}

void Writer::QuotedKey(std::string_view quoted) {
  if (quoted.size() < kBuffer) {
    char* p = Room(quoted.size() + 1);
    if (comma_) *p++ = ',', ++n_;
    std::memcpy(p, quoted.data(), quoted.size());
    n_ += quoted.size();
  } else {
    Flush();
    if (comma_) out_->push_back(',');
    out_->append(quoted);
  }
  comma_ = false;
}

void Writer::Raw(std::string_view json) {
  Flush();
  if (comma_) out_->push_back(',');
  out_->append(json);
  Done();
}

Error UnsupportedValue(std::string_view what) {
  return NewTextError("json: unsupported value: " + std::string(what));
}

Error UnsupportedType(std::string_view type_name) {
  return NewTextError("json: unsupported type: " + std::string(type_name));
}

Error NestedTooDeeply() { return NewTextError("json: value nested too deeply"); }

namespace {
// Formats a finite float (narrowed already at bits 32) into buf (64 bytes); returns the length.
// The text is the shortest that reads back as the same value, in plain notation from 1e-6 up to
// 1e21 and in exponent notation ("1e+21", "1.5e-7") outside.
size_t FormatFloat(char* buf, double v, int bits) {
  const double a = std::fabs(v);
  // Whole numbers that the width holds exactly are written as integers: below 2^53 (2^24) the
  // neighbours of a whole number lie at most 1 away, so its shortest digits are its own.
  if (v == std::trunc(v) && a < (bits == 32 ? 16777216.0 : 1e15) && !(v == 0 && std::signbit(v))) {
    return static_cast<size_t>(std::to_chars(buf, buf + 63, static_cast<int64_t>(v)).ptr - buf);
  }
  // Short decimals (up to 8 fraction digits): below 1e7 the texts that read back as v span less
  // than 1e-8, so at most one text of k fraction digits does, the integer nearest v * 10^k names
  // it, and the fewest k for which it reads back give the shortest digits. Such a value times 1e8
  // lies within 0.11 of an integer, so most other values are passed over at once.
  if (bits == 64 && a >= 1e-6 && a < 1e7 && std::fabs(v * 1e8 - std::nearbyint(v * 1e8)) < 0.125) {
    static constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    for (int k = 1; k <= 8; ++k) {
      const double r = std::nearbyint(v * kPow10[k]);
      if (r / kPow10[k] != v) continue;
      const int64_t n = static_cast<int64_t>(r);
      char digits[24];
      const char* end = std::to_chars(digits, digits + sizeof digits, n < 0 ? -n : n).ptr;
      const int len = static_cast<int>(end - digits);
      const xfmt::Decimal d{std::string_view(digits, static_cast<size_t>(len)), len - k, n < 0};
      return static_cast<size_t>(xfmt::PutPlain(buf, d, k) - buf);
    }
  }
  // From 1e-6 to 2^53 (2^24) the plain text std::to_chars gives is the shortest digits laid out
  // plainly: it has the fewest characters that read back as v, and at this size a text with
  // fewer fraction digits has fewer significant digits. Above, the exact digits can be shorter
  // than the shortest digits padded with zeros (1e23), so they come from ShortestDecimal.
  if (a >= 1e-6 && a < (bits == 32 ? 16777216.0 : 9007199254740992.0)) {
    auto r = bits == 32
                 ? std::to_chars(buf, buf + 63, static_cast<float>(v), std::chars_format::fixed)
                 : std::to_chars(buf, buf + 63, v, std::chars_format::fixed);
    return static_cast<size_t>(r.ptr - buf);
  }
  const xfmt::ShortestDecimal s(v, bits);
  const xfmt::Decimal& d = s.decimal();
  const int exp = d.point - 1;
  // Below 1e-6 the exponent is -7 or less, from 1e21 on 21 or more (both bounds read back as
  // themselves, so the shortest digits stay on their side).
  char* end = a != 0 && (exp < -6 || exp >= 21)
                  ? xfmt::PutExponent(buf, d, xfmt::ExponentFraction(d), 'e', 1)
                  : xfmt::PutPlain(buf, d, xfmt::PlainFraction(d));
  return static_cast<size_t>(end - buf);
}

Error CheckFinite(double v) {
  if (std::isnan(v)) return UnsupportedValue("NaN");
  if (std::isinf(v)) return UnsupportedValue(v > 0 ? "+Inf" : "-Inf");
  return nullptr;
}
}  // namespace

Error AppendFloat(std::string* out, double v, int bits) {
  if (bits == 32) v = xfmt::ToFloat32(v);
  if (Error e = CheckFinite(v)) return e;
  char buf[64];
  out->append(buf, FormatFloat(buf, v, bits));
  return nullptr;
}

void Writer::Int(int64_t v) {
  char* p = Room(24);
  if (comma_) *p++ = ',', ++n_;
  n_ += static_cast<size_t>(std::to_chars(p, p + 22, v).ptr - p);
  Done();
}

void Writer::Uint(uint64_t v) {
  char* p = Room(24);
  if (comma_) *p++ = ',', ++n_;
  n_ += static_cast<size_t>(std::to_chars(p, p + 22, v).ptr - p);
  Done();
}

Error Writer::Float(double v, int bits) {
  if (bits == 32) v = xfmt::ToFloat32(v);
  if (Error e = CheckFinite(v)) return e;
  char* p = Room(66);
  if (comma_) *p++ = ',', ++n_;
  n_ += FormatFloat(p, v, bits);
  Done();
  return nullptr;
}

void Writer::Base64(const uint8_t* data, size_t size) {
  Flush();
  if (comma_) out_->push_back(',');
  size_t old = out_->size();
  out_->resize(old + 2 + (size + 2) / 3 * 4);
  char* p = out_->data() + old;
  *p++ = '"';
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    *p++ = kB64[v >> 18];
    *p++ = kB64[(v >> 12) & 63];
    *p++ = kB64[(v >> 6) & 63];
    *p++ = kB64[v & 63];
  }
  if (size - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    *p++ = kB64[v >> 18];
    *p++ = kB64[(v >> 12) & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (size - i == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    *p++ = kB64[v >> 18];
    *p++ = kB64[(v >> 12) & 63];
    *p++ = kB64[(v >> 6) & 63];
    *p++ = '=';
  }
  *p = '"';
  Done();
}

Error Writer::Time(const TimePoint& t) {
  // Civil date of the local wall time (days since 1970-01-01, proleptic Gregorian).
  int64_t local = t.Unix() + t.offset;
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 0 || year > 9999) {
    return NewTextError("Time.MarshalJSON: year outside of range [0,9999]");
  }
  char b[48];
  char* p = b;
  *p++ = '"';
  Put2(p, static_cast<int>(year / 100));
  Put2(p + 2, static_cast<int>(year % 100));
  p[4] = '-';
  Put2(p + 5, static_cast<int>(month));
  p[7] = '-';
  Put2(p + 8, static_cast<int>(day));
  p[10] = 'T';
  Put2(p + 11, static_cast<int>(secs / 3600));
  p[13] = ':';
  Put2(p + 14, static_cast<int>(secs / 60 % 60));
  p[16] = ':';
  Put2(p + 17, static_cast<int>(secs % 60));
  p += 19;
  if (t.nsec > 0) {
    int32_t ns = t.nsec;
    char frac[9];
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    *p++ = '.';
    std::memcpy(p, frac, static_cast<size_t>(len));
    p += len;
  }
  if (t.offset == 0) {
    *p++ = 'Z';
  } else {
    int32_t off = t.offset / 60;
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    Put2(p, off / 60);
    p[2] = ':';
    Put2(p + 3, off % 60);
    p += 5;
  }
  *p++ = '"';
  const size_t len = static_cast<size_t>(p - b);
  char* dst = Room(len + 1);
  if (comma_) *dst++ = ',', ++n_;
  std::memcpy(dst, b, len);
  n_ += len;
  Done();
  return nullptr;
}

}  // namespace tarn::json
