/*
 * Turns binary floating-point values into decimal text, in plain form such as "12.5" or exponent
 * form such as "1.25e+01". std::to_chars does the conversion and the rounding; ReadScientific then
 * takes its output apart into a Decimal: a sign, the digits without trailing zeros and the place
 * of the point. AppendPlain and AppendExponent grow the string to an upper bound, let PutPlain or
 * PutExponent write through a raw pointer without checks, and cut the string back to what was
 * written. A Decimal only views its digits, so the buffer it was read from has to outlive it.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::xfmt {
namespace {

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
  // In "1.25e+01" the 1 overwrites the point and the digits start one place later, as "125". A
  // lone digit, as in "5e+00", has no point and stays where it is.
  if (p[1] == '.') {
    p[1] = p[0];
    first = p + 1;
  }
  char* last = e;
  while (last > first && last[-1] == '0') --last;
  d.digits = std::string_view(first, static_cast<size_t>(last - first));
  // The value is 0.digits times ten to the power of point, so "1.2345e-07" gives digits 12345 and
  // point -6. Zero keeps no digits, and the writers print "0" for it.
  d.point = d.digits.empty() ? 0 : exp + 1;
  return d;
}

// v (finite, not negative) rounded to prec digits after the first; room holds the digits when
// the local buffer of the caller (small, 64 bytes) is too short.
Decimal RoundedDecimal(double v, int prec, char (&small)[64], std::string& room) {
  char* begin = small;
  char* end = small + sizeof small;
  // The 16 extra bytes cover the first digit, the point and an exponent such as "e-308". A
  // precision of 48 still fits small; 49 needs 65 bytes and moves to room.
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

// The caller keeps from + n within digits. With n of zero or less nothing is read, so from may
// then lie past the end.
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
  // Shortest digits depend on the type: 0.1 as a float needs one digit, while the same float
  // widened to double would need many more.
  std::to_chars_result r =
      bits == 32
          ? std::to_chars(buf_, buf_ + sizeof buf_, ToFloat32(v), std::chars_format::scientific)
          : std::to_chars(buf_, buf_ + sizeof buf_, v, std::chars_format::scientific);
  d_ = ReadScientific(buf_, r.ptr);
}

size_t PlainSize(const Decimal& d, int frac) {
  // The 2 is for sign and point, and the whole part takes at least one place for "0". Point 3 with
  // frac 2 gives 7, enough for "-123.45".
  return 2 + static_cast<size_t>(std::max(d.point, 1)) + static_cast<size_t>(std::max(frac, 0));
}

// Digits beyond frac are cut, not rounded, so d has to be rounded to that length beforehand.
char* PutPlain(char* p, const Decimal& d, int frac) {
  const int n = static_cast<int>(d.digits.size());
  if (d.negative) *p++ = '-';
  if (d.point > 0) {
    const int whole = std::min(n, d.point);
    PutDigits(p, d.digits, 0, whole);
    // Digits "12" with point 4 are the number 1200: the dropped zeros are put back.
    PutZeros(p, d.point - whole);
  } else {
    *p++ = '0';
  }
  if (frac > 0) {
    *p++ = '.';
    int left = frac;
    int i = d.point;  // index of the digit after the point
    if (i < 0) {
      // A negative point means zeros before the first digit. Digits "5", point -2 and frac 4 write
      // two zeros, the 5 and one more zero: "0.0050".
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
  // One digit stands before the point here but none in Decimal, hence the minus one.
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
  // Rounding comes before the tests below, so a double too large for a float prints as an
  // infinity.
  if (bits == 32) v = ToFloat32(v);
  if (std::isnan(v)) {
    // FmtFloatWith recognizes these results by the letters N and I, so the spellings belong
    // together.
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
    // For 'g', 123456 has exponent 5 and stays plain, while 1234567 becomes "1.234567e+06"; 0.0001
    // stays plain and 0.00001 becomes "1e-05".
    if (lower == 'e' || (lower == 'g' && (exp < -4 || exp >= 6))) {
      AppendExponent(out, d, ExponentFraction(d), e);
    } else {
      AppendPlain(out, d, PlainFraction(d));
    }
    return;
  }
  // signbit also sees the sign of negative zero, which a comparison with 0 would lose.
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
  // With prec 3, 1234 rounds to digits 123 and exponent 3, giving "1.23e+03"; 100 has exponent 2
  // and stays plain.
  if (exp < -4 || exp >= eprec) {
    AppendExponent(out, d, std::min(prec, nd) - 1, e);
    return;
  }
  // Trailing zeros are not shown: 1.5 with prec 4 has two digits and point 1, so one decimal is
  // written.
  AppendPlain(out, d, std::max((prec > d.point ? nd : prec) - d.point, 0));
}

}  // namespace tarn::xfmt
