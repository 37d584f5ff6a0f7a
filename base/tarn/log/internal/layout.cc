/*
 * Parses a time layout written as a sample date into tokens and renders time points with them. The
 * constructor does the parsing once; Append then breaks the time into calendar fields and writes
 * token after token. AppendCached keeps, per thread, the text of the last second it rendered with
 * the fractions left out, and splices fresh fractions into it while second, offset, zone and
 * layout stay the same. Both ways share AppendToken and AppendFraction, which is what keeps their
 * output equal.
 */
#include "tarn/log/internal/layout.h"

#include <atomic>
#include <charconv>

#include "tarn/log/internal/thread_local.h"

namespace tarn::log::internal {
namespace {

constexpr std::string_view kLongMonths[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};

// C++ division rounds toward zero, which would put times before 1970 on the wrong day: -1 / 86400
// is 0, while this gives -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 to a proleptic Gregorian date.
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  // Moves day 0 to 1 March of year 0. Years counted from March end with the leap day, so month
  // lengths follow one formula. Day 0 (1970-01-01) becomes 719468: era 4, day 135080 of the era,
  // year 369, day 306 of that year, which works out as 1 January 1970.
  z += 719468;
  // 400 Gregorian years are 146097 days, after which the calendar repeats.
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The quotients take out the leap days, so that dividing by 365 gives the year of the era, 0 to
  // 399.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The width counts digits only; the sign goes in front of the padding, so -5 at width 2 is "-05".
void AppendInt(std::string& out, int64_t v, int width, char pad = '0') {
  char tmp[24];
  bool neg = v < 0;
  // Negating as unsigned also works for INT64_MIN, which has no positive int64_t counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  auto r = std::to_chars(tmp, tmp + sizeof tmp, u);
  int len = static_cast<int>(r.ptr - tmp);
  if (neg) out.push_back('-');
  for (int i = len; i < width; ++i) out.push_back(pad);
  out.append(tmp, r.ptr);
}

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// i must not be past the end of s, or substr throws.
bool StartsWith(std::string_view s, size_t i, std::string_view p) {
  return s.substr(i, p.size()) == p;
}

}  // namespace

CivilTime ToCivil(const TimePoint& t) {
  CivilTime c;
  // Shifts to local wall time first, so day and weekday follow the zone. 1709964307 at +8 hours is
  // 1709993107: day 19791 and 50707 seconds, that is 14:05:07.
  int64_t local = t.Unix() + t.offset;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  // The added 7 keeps the remainder positive for days before 1970. Day 19791 leaves 2, and (2 + 7
  // + 4) % 7 is 6, a Saturday.
  c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // One-based: 9 March 2024 is 59 + 9 + 1 = 69.
  c.yday = kBefore[c.month - 1] + c.day + (c.month > 2 && IsLeap(c.year) ? 1 : 0);
  c.nsec = t.nsec;
  return c;
}

void IsoWeek(const CivilTime& c, int64_t* year, int* week) {
  // The week belongs to the year of its Thursday.
  int iso_wday = c.weekday == 0 ? 7 : c.weekday;  // Monday 1 .. Sunday 7
  int yday = c.yday - 1 + 4 - iso_wday;           // zero-based day of that Thursday
  int64_t y = c.year;
  // Friday 1 January 2021 gives -1: its Thursday is in 2020, a leap year, so the day becomes 365
  // and the week 53.
  if (yday < 0) {
    --y;
    yday += IsLeap(y) ? 366 : 365;
  } else {
    int len = IsLeap(y) ? 366 : 365;
    // Monday 30 December 2024 gives 367, past the 366 days of the year, so it falls in week 1 of
    // 2025.
    if (yday >= len) {
      yday -= len;
      ++y;
    }
  }
  *year = y;
  *week = yday / 7 + 1;
}

TimeLayout::TimeLayout(std::string_view l) {
  // IDs start at 1, as 0 marks a kept text that holds nothing yet. They only have to be unique, so
  // relaxed order is enough.
  static std::atomic<uint64_t> next_id{0};
  id_ = next_id.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string lit;
  // Writes out the literal text gathered so far before the new token, so tokens stay in layout
  // order.
  auto push = [&](Kind k, int digits = 0, std::string sep = {}) {
    if (!lit.empty()) {
      tokens_.push_back({Kind::Literal, lit});
      lit.clear();
    }
    tokens_.push_back({k, std::move(sep), digits});
  };
  size_t i = 0;
  while (i < l.size()) {
    char c = l[i];
    // Matches p at the current position and, only on success, adds its token and moves past it.
    auto take = [&](std::string_view p, Kind k) {
      if (!StartsWith(l, i, p)) return false;
      push(k);
      i += p.size();
      return true;
    };
    bool matched = false;
    switch (c) {
      case 'J':
        // Where one pattern begins another, the longer is tried first; otherwise "January" would
        // be read as "Jan" followed by a literal "uary".
        matched = take("January", Kind::LongMonth) || take("Jan", Kind::Month);
        break;
      case 'M':
        matched = take("Monday", Kind::LongWeekDay) || take("Mon", Kind::WeekDay) ||
                  take("MST", Kind::TZ);
        break;
      case '0':
        matched = take("002", Kind::ZeroYearDay) || take("01", Kind::ZeroMonth) ||
                  take("02", Kind::ZeroDay) || take("03", Kind::ZeroHour12) ||
                  take("04", Kind::ZeroMinute) || take("05", Kind::ZeroSecond) ||
                  take("06", Kind::Year);
        break;
      case '1':
        // A "1" not followed by 5 is the month, so "10" gives the month and then a literal 0.
        matched = take("15", Kind::Hour) || take("1", Kind::NumMonth);
        break;
      case '2':
        matched = take("2006", Kind::LongYear) || take("2", Kind::Day);
        break;
      case '_':
        matched = take("__2", Kind::UnderYearDay) || take("_2", Kind::UnderDay);
        break;
      case '3':
        matched = take("3", Kind::Hour12);
        break;
      case '4':
        matched = take("4", Kind::Minute);
        break;
      case '5':
        matched = take("5", Kind::Second);
        break;
      case 'P':
        matched = take("PM", Kind::PM);
        break;
      case 'p':
        matched = take("pm", Kind::pm);
        break;
      case '-':
        // From long to short within each style: "-07" would match all the others and leave their
        // tails as literals.
        matched = take("-070000", Kind::NumSecondsTz) ||
                  take("-07:00:00", Kind::NumColonSecondsTZ) || take("-0700", Kind::NumTZ) ||
                  take("-07:00", Kind::NumColonTZ) || take("-07", Kind::NumShortTZ);
        break;
      case 'Z':
        matched = take("Z070000", Kind::ISO8601SecondsTZ) ||
                  take("Z07:00:00", Kind::ISO8601ColonSecondsTZ) ||
                  take("Z0700", Kind::ISO8601TZ) || take("Z07:00", Kind::ISO8601ColonTZ) ||
                  take("Z07", Kind::ISO8601ShortTZ);
        break;
      case '.':
      case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          char ch = l[i + 1];
          size_t j = i + 1;
          while (j < l.size() && l[j] == ch) ++j;
          // A digit right after the run means it is no fraction: in ".002" the point stays literal
          // and "002" is then read as the day of the year.
          if (!IsDigit(l, j)) {
            // The cap of 9 keeps the digit count within AppendFraction's scale table and local
            // array.
            push(ch == '0' ? Kind::FracSecond0 : Kind::FracSecond9,
                 static_cast<int>(std::min<size_t>(j - i - 1, 9)), std::string(1, c));
            i = j;
            matched = true;
          }
        }
        break;
      default:
        break;
    }
    // Anything unmatched is copied byte by byte, so multi-byte characters survive unbroken.
    if (!matched) lit.push_back(l[i++]);
  }
  if (!lit.empty()) tokens_.push_back({Kind::Literal, lit});
}

void TimeLayout::AppendToken(std::string& out, const Token& tok, const CivilTime& c,
                             const TimePoint& t) {
  auto zone = [&](bool iso, bool colon, bool secs, bool shrt) {
    // Only the ISO forms shorten a zero offset to "Z"; the numeric ones write +00 and so on.
    if (iso && t.offset == 0) {
      out.push_back('Z');
      return;
    }
    int32_t off = t.offset;
    out.push_back(off < 0 ? '-' : '+');
    // The sign is already written, so the parts are taken from a positive number: -12600 gives
    // "-", 03 and 30.
    if (off < 0) off = -off;
    AppendInt(out, off / 3600, 2);
    if (shrt) return;
    if (colon) out.push_back(':');
    AppendInt(out, off / 60 % 60, 2);
    if (secs) {
      if (colon) out.push_back(':');
      AppendInt(out, off % 60, 2);
    }
  };
  switch (tok.kind) {
    case Kind::Literal:
      out.append(tok.literal);
      break;
    case Kind::LongMonth:
      out.append(kLongMonths[c.month - 1]);
      break;
    case Kind::Month:
      out.append(kLongMonths[c.month - 1].substr(0, 3));
      break;
    case Kind::NumMonth:
      AppendInt(out, c.month, 0);
      break;
    case Kind::ZeroMonth:
      AppendInt(out, c.month, 2);
      break;
    case Kind::LongWeekDay:
      out.append(kLongDays[c.weekday]);
      break;
    case Kind::WeekDay:
      out.append(kLongDays[c.weekday].substr(0, 3));
      break;
    case Kind::Day:
      AppendInt(out, c.day, 0);
      break;
    case Kind::UnderDay:
      AppendInt(out, c.day, 2, ' ');
      break;
    case Kind::ZeroDay:
      AppendInt(out, c.day, 2);
      break;
    case Kind::UnderYearDay:
      AppendInt(out, c.yday, 3, ' ');
      break;
    case Kind::ZeroYearDay:
      AppendInt(out, c.yday, 3);
      break;
    case Kind::Hour:
      AppendInt(out, c.hour, 2);
      break;
    case Kind::Hour12:
      // Midnight and noon both show 12, and 14 shows 2.
      AppendInt(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 0);
      break;
    case Kind::ZeroHour12:
      AppendInt(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2);
      break;
    case Kind::Minute:
      AppendInt(out, c.minute, 0);
      break;
    case Kind::ZeroMinute:
      AppendInt(out, c.minute, 2);
      break;
    case Kind::Second:
      AppendInt(out, c.second, 0);
      break;
    case Kind::ZeroSecond:
      AppendInt(out, c.second, 2);
      break;
    case Kind::LongYear:
      AppendInt(out, c.year, 4);
      break;
    case Kind::Year:
      // Stays within 0 to 99 for negative years too: -1 gives 99.
      AppendInt(out, ((c.year % 100) + 100) % 100, 2);
      break;
    case Kind::PM:
      out.append(c.hour >= 12 ? "PM" : "AM");
      break;
    case Kind::pm:
      out.append(c.hour >= 12 ? "pm" : "am");
      break;
    case Kind::TZ:
      // Without a zone name, offset 0 reads "UTC" and any other offset is written as numbers, such
      // as +0800.
      if (!t.zone.empty()) {
        out.append(t.zone);
      } else if (t.offset == 0) {
        out.append("UTC");
      } else {
        zone(false, false, false, false);
      }
      break;
    case Kind::ISO8601TZ:
      zone(true, false, false, false);
      break;
    case Kind::ISO8601SecondsTZ:
      zone(true, false, true, false);
      break;
    case Kind::ISO8601ShortTZ:
      zone(true, false, false, true);
      break;
    case Kind::ISO8601ColonTZ:
      zone(true, true, false, false);
      break;
    case Kind::ISO8601ColonSecondsTZ:
      zone(true, true, true, false);
      break;
    case Kind::NumTZ:
      zone(false, false, false, false);
      break;
    case Kind::NumSecondsTz:
      zone(false, false, true, false);
      break;
    case Kind::NumShortTZ:
      zone(false, false, false, true);
      break;
    case Kind::NumColonTZ:
      zone(false, true, false, false);
      break;
    case Kind::NumColonSecondsTZ:
      zone(false, true, true, false);
      break;
    case Kind::FracSecond0:
    case Kind::FracSecond9:
      AppendFraction(out, tok.kind, tok.digits, tok.literal.empty() ? '.' : tok.literal[0], c.nsec);
      break;
  }
}

// Writes the separator and the leading digits of nsec, cut off and not rounded. digits must be 1
// to 9.
void TimeLayout::AppendFraction(std::string& out, Kind kind, int digits, char sep, int32_t nsec) {
  static constexpr uint32_t kScale[] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                        10000,      1000,      100,      10,      1};
  // Only the digits shown are worked out: a record's time is written at every line.
  uint32_t v = static_cast<uint32_t>(nsec) / kScale[digits];
  char text[10];
  text[0] = sep;
  // Fills from the last digit back, which gives the leading zeros for free: 4211000 ns at six
  // digits is v = 4211 and ends as "004211".
  for (int k = digits; k >= 1; --k) {
    text[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int len = digits;
  if (kind == Kind::FracSecond9) {
    while (len > 0 && text[len] == '0') --len;
    // All zeros in the nines form: the separator is left out as well.
    if (len == 0) return;
  }
  out.append(text, static_cast<size_t>(len) + 1);
}

void TimeLayout::Append(std::string& out, const TimePoint& t) const {
  const CivilTime c = ToCivil(t);
  for (const Token& tok : tokens_) AppendToken(out, tok, c, t);
}

// The text of one second of one layout: everything but the fractions, and where each fraction
// goes.
struct TimeLayout::SecondText {
  struct Cut {
    // An offset into text, which has no fractions in it, so two adjoining fractions share the same
    // one.
    size_t at;
    Kind kind;
    int digits;
    char sep;
  };
  uint64_t layout = 0;  // 0: nothing rendered yet
  int64_t sec = 0;
  int32_t offset = 0;
  std::string zone;
  std::string text;
  std::vector<Cut> cuts;
};

void TimeLayout::AppendCached(std::string& out, const TimePoint& t) const {
  ThreadLease<SecondText> lease;
  // The thread's own object is not to be had, because an outer lease holds it or the thread is
  // exiting; a fresh one would not be kept, so the time is rendered directly.
  if (!lease.Shared()) {
    Append(out, t);
    return;
  }
  SecondText& st = *lease;
  // The zone name counts besides the offset, as UTC and GMT differ only in name. The nanoseconds
  // are left out on purpose: they are added from t below.
  if (st.layout != id_ || st.sec != t.sec || st.offset != t.offset || st.zone != t.zone) {
    const CivilTime c = ToCivil(t);
    st.text.clear();
    st.cuts.clear();
    for (const Token& tok : tokens_) {
      if (tok.kind == Kind::FracSecond0 || tok.kind == Kind::FracSecond9) {
        st.cuts.push_back(
            {st.text.size(), tok.kind, tok.digits, tok.literal.empty() ? '.' : tok.literal[0]});
      } else {
        AppendToken(st.text, tok, c, t);
      }
    }
    st.layout = id_;
    st.sec = t.sec;
    st.offset = t.offset;
    st.zone = t.zone;
  }
  size_t at = 0;
  // For "15:04:05.000" the kept text is "14:05:07" with one cut at 8: the text up to there is
  // copied, then the fraction of this record.
  for (const SecondText::Cut& cut : st.cuts) {
    out.append(st.text, at, cut.at - at);
    AppendFraction(out, cut.kind, cut.digits, cut.sep, t.nsec);
    at = cut.at;
  }
  // What follows the last fraction, or the whole text when the layout has none.
  out.append(st.text, at, std::string::npos);
}

}  // namespace tarn::log::internal
