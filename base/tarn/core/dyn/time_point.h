// A time point as the framework carries it: an instant with its zone, and optionally a reading
// of the process's monotonic clock. The zero time point is January 1 of year 1, 00:00:00 UTC.
#pragma once

#include <cstdint>
#include <string>

namespace tarn {

struct TimePoint {
  // Seconds from the Unix epoch to 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroToUnix = 62135596800;

  // Seconds since 0001-01-01T00:00:00Z and nanoseconds within that second.
  int64_t sec = 0;
  int32_t nsec = 0;
  // The zone: offset east of UTC in seconds and its abbreviation ("" means UTC).
  int32_t offset = 0;
  std::string zone;
  // A reading of the monotonic clock in nanoseconds, when has_mono.
  bool has_mono = false;
  int64_t mono = 0;

  bool IsZero() const { return sec == 0 && nsec == 0; }
  // Unix time in seconds; wraps (never overflows) for seconds near the int64 limits.
  int64_t Unix() const {
    return static_cast<int64_t>(static_cast<uint64_t>(sec) - static_cast<uint64_t>(kZeroToUnix));
  }
  // Unix time in nanoseconds; wraps outside the years 1678 to 2262.
  int64_t UnixNano() const {
    return static_cast<int64_t>(static_cast<uint64_t>(Unix()) * 1000000000ull +
                                static_cast<uint64_t>(nsec));
  }
  static TimePoint FromUnix(int64_t unix_sec, int64_t nsec = 0) {
    TimePoint t;
    unix_sec += nsec / 1000000000;
    nsec %= 1000000000;
    if (nsec < 0) {
      nsec += 1000000000;
      --unix_sec;
    }
    t.sec = unix_sec + kZeroToUnix;
    t.nsec = static_cast<int32_t>(nsec);
    return t;
  }
  static TimePoint FromUnixNano(int64_t ns) { return FromUnix(0, ns); }

  friend bool operator==(const TimePoint& a, const TimePoint& b) {
    return a.sec == b.sec && a.nsec == b.nsec;
  }
};

// A proleptic Gregorian calendar date.
struct CivilDate {
  int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

// The date a number of days after 1970-01-01 (before it when negative).
constexpr CivilDate CivilFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, doy - (153 * mp + 2) / 5 + 1};
}

// Days from 1970-01-01 to a date; the inverse of CivilFromDays.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace tarn
