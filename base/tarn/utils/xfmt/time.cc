/*
 * Writes durations as "1h0m0s" or "1.5µs" and time points as date, clock, offset and zone name,
 * and compares text without regard to ASCII case. DurationString fills a fixed buffer from its end
 * towards the front, smallest unit first. TimeString goes forwards instead: it shifts the seconds
 * to local time, splits them into day and second of the day, and appends field by field.
 */
#include <cstdio>

#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::xfmt {

std::string DurationString(Duration dur) {
  int64_t d = dur.count();
  if (d == 0) return "0s";
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(d);
  bool neg = d < 0;
  // Unsigned negation also holds the magnitude of the smallest int64.
  if (neg) u = 0 - u;
  // Writes the fraction of v / 10^prec, dropping trailing zeros, and returns v / 10^prec.
  auto frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      // Digits come lowest first, so zeros are skipped until one is not zero: 1500 with prec 3
      // writes "5", then the point, and returns 1.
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
    // Keeps one byte before the 's' for the unit letter; the two-byte "µ" moves back once more.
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
    // Once a larger unit exists the smaller ones print even when zero: 3600 seconds give "1h0m0s",
    // 90 give "1m30s".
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
    // Only A to Z are folded; other bytes have to match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {
void AppendPadded(std::string& out, int64_t v, int width) {
  // The width covers the digits alone: -5 with width 4 gives "-0005".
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
  // Rounds down, where plain division would round towards zero: local -1 gives day -1 and second
  // 86399, that is 23:59:59 of the day before.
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
    // The nine digits keep their leading zeros and lose the trailing ones: 120000000 reads ".12".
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
  // An offset of -19800 seconds is -330 minutes and prints as "-0530".
  AppendPadded(out, zone / 60, 2);
  AppendPadded(out, zone % 60, 2);
  out += ' ';
  // Without a name, a zero offset reads "UTC" and another one repeats its digits.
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
    // Here all nine decimals stay: 1500000000 reads "m=+1.500000000".
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09llu",
                  static_cast<unsigned long long>(um % 1000000000ull));
    out += frac;
  }
  return out;
}

}  // namespace tarn::xfmt
