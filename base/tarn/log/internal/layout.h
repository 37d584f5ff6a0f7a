// Time layouts written as a reference time, the way settings files of the system spell them:
// "2006/01/02 15:04:05.000000" is year/month/day, hour (00-23), minute, second, microseconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/core/dyn/time_point.h"

namespace tarn::log::internal {

inline constexpr std::string_view kDefaultTimeFormat = "2006/01/02 15:04:05.000000";

// The wall-clock fields of a time point in its own zone.
struct CivilTime {
  int64_t year = 1;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 0;  // 0 = Sunday
  int yday = 1;     // 1-366
  int32_t nsec = 0;
};

CivilTime ToCivil(const TimePoint& t);

// ISO 8601 week-numbering year and week (1-53) of a civil date.
void IsoWeek(const CivilTime& c, int64_t* year, int* week);

// A layout parsed once and applied to many time points.
class TimeLayout {
 public:
  explicit TimeLayout(std::string_view layout = kDefaultTimeFormat);
  void Append(std::string& out, const TimePoint& t) const;
  // The same text. Everything but the fractions of a second is kept per thread for the last
  // second it rendered, so the records of one second only write their fractions.
  void AppendCached(std::string& out, const TimePoint& t) const;
  std::string Render(const TimePoint& t) const {
    std::string s;
    Append(s, t);
    return s;
  }

 private:
  enum class Kind : uint8_t {
    Literal,
    LongMonth,
    Month,
    NumMonth,
    ZeroMonth,
    LongWeekDay,
    WeekDay,
    Day,
    UnderDay,
    ZeroDay,
    UnderYearDay,
    ZeroYearDay,
    Hour,
    Hour12,
    ZeroHour12,
    Minute,
    ZeroMinute,
    Second,
    ZeroSecond,
    LongYear,
    Year,
    PM,
    pm,
    TZ,
    ISO8601TZ,
    ISO8601SecondsTZ,
    ISO8601ShortTZ,
    ISO8601ColonTZ,
    ISO8601ColonSecondsTZ,
    NumTZ,
    NumSecondsTz,
    NumShortTZ,
    NumColonTZ,
    NumColonSecondsTZ,
    FracSecond0,
    FracSecond9,
  };
  struct Token {
    Kind kind;
    std::string literal;  // Literal text; for fractions the separator
    int digits = 0;       // fractions
  };
  struct SecondText;
  static void AppendToken(std::string& out, const Token& tok, const CivilTime& c,
                          const TimePoint& t);
  static void AppendFraction(std::string& out, Kind kind, int digits, char sep, int32_t nsec);

  std::vector<Token> tokens_;
  uint64_t id_;  // tells the per-thread text of one layout from another's
};

}  // namespace tarn::log::internal
