/*
 * Works out when the orchard-war rotation starts, when its current daily period began, and which
 * boss and skill a moment falls to. CircleStr is checked field by field and turned into a local
 * instant by FromLocal; DailyRefreshStart and AddDays go back through ToLocal, change the calendar
 * fields and convert again, so days are calendar days and not 24-hour spans. The rotation lookup
 * walks CircleDay from a start the caller passes in, and validateCfgLocked checks the rules that
 * walk relies on. The functions keep no state, but their results depend on the process's time
 * zone.
 */
#include "cfg_data/orchard.h"

#include <time.h>

#include <string>
#include <string_view>

#include "tarn/utils/xfmt/xfmt.h"

namespace cfg_data {

namespace {

using tarn::Error;
using tarn::Sprintf;

constexpr std::string_view kDefaultCircle = "2026:05:28 05:00:00";
constexpr std::string_view kLayout = "2006:01:02 15:04:05";

// An error that carries its cause, for %w.
class WrapError final : public tarn::ErrorNode {
 public:
  WrapError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  // Lets a caller reach the parse error itself, while Text() already includes its wording after
  // the row id.
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

// Only the first 64 bytes of the input are quoted, so a long bad string cannot swell the message.
Error ParseError(std::string_view text) {
  return tarn::NewTextError("parsing time \"" + std::string(text.substr(0, 64)) + "\" as \"" +
                            std::string(kLayout) + "\": cannot parse");
}

// Reads exactly n decimal digits at pos, checking the length before any index. *v is written only
// on success, which lets BaseStartTime try two digits and then one into the same variable.
bool Digits(std::string_view s, size_t pos, size_t n, int* v) {
  if (pos + n > s.size()) return false;
  int out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  *v = out;
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, as it indexes the table; BaseStartTime tests the month first in the same
// condition.
int DaysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The whole seconds a SysTime holds (nanoseconds in 64 bits: about the years 1678 to 2261).
constexpr time_t kMinSecs =
    std::chrono::duration_cast<std::chrono::seconds>(SysTime::duration::min()).count() + 1;
// Both limits are drawn in by a second, so adding a fraction below one second in FromLocal cannot
// overflow.
constexpr time_t kMaxSecs =
    std::chrono::duration_cast<std::chrono::seconds>(SysTime::duration::max()).count() - 1;

// The local wall-clock time tm (normalised as mktime does) plus frac; false when it lies outside
// what a SysTime holds.
bool FromLocal(struct tm tm, SysTime::duration frac, SysTime* out) {
  // -1 makes mktime decide whether daylight saving applies on that date, instead of trusting a
  // flag carried over from another day.
  tm.tm_isdst = -1;
  const time_t t = mktime(&tm);
  // The range is tested before from_time_t, whose scaling to finer ticks would overflow outside
  // it.
  if (t < kMinSecs || t > kMaxSecs) return false;
  *out = std::chrono::system_clock::from_time_t(t) + frac;
  return true;
}

// Splits t into local calendar fields and a fraction that is never negative. Half a second before
// the epoch, to_time_t gives 0, which is later than t, so secs becomes -1 and the fraction half a
// second.
struct tm ToLocal(SysTime t, SysTime::duration* frac) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  SysTime whole = std::chrono::system_clock::from_time_t(secs);
  if (whole > t) {  // to_time_t may round up
    --secs;
    whole = std::chrono::system_clock::from_time_t(secs);
  }
  if (frac) *frac = t - whole;
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm;
}

// The same wall-clock time `days` calendar days later, in the local zone; the last (or first)
// time a SysTime holds when that lies beyond it.
SysTime AddDays(SysTime t, int days) {
  SysTime::duration frac{};
  struct tm tm = ToLocal(t, &frac);
  const SysTime beyond = days > 0 ? SysTime::max() : SysTime::min();
  // Past what a SysTime holds in either case (and what tm_mday, an int, can count).
  constexpr int kFarDays = 366 * 600;
  // 366 * 600 is 219600 days, more than the roughly 213500 that 64-bit nanoseconds span, so the
  // answer is known without adding to tm_mday, where a huge count would overflow the int.
  if (days > kFarDays || days < -kFarDays) return beyond;
  // mktime carries a day past the month's end: 30 June plus 3 is day 33, which becomes 3 July.
  tm.tm_mday += days;
  SysTime out;
  return FromLocal(tm, frac, &out) ? out : beyond;
}

}  // namespace

std::pair<SysTime, Error> BaseStartTime(const OrcharWarCfg* cfg) {
  if (cfg == nullptr) return {SysTime{}, tarn::NewTextError("nil cfg")};
  std::string_view s = cfg->CircleStr.empty() ? kDefaultCircle : std::string_view(cfg->CircleStr);
  int y, mo, d, h, mi, se;
  size_t p = 0;
  // The date has fixed columns with two-digit month and day. Each size test stands before the
  // index it guards, so the order of the terms matters.
  if (!Digits(s, 0, 4, &y) || s.size() < 5 || s[4] != ':' || !Digits(s, 5, 2, &mo) ||
      s.size() < 8 || s[7] != ':' || !Digits(s, 8, 2, &d) || s.size() < 11 || s[10] != ' ') {
    return {SysTime{}, ParseError(s)};
  }
  p = 11;
  // The hour may have one digit: in "5:07:09" the pair "5:" fails, the single 5 is taken and p
  // moves by 1.
  if (Digits(s, p, 2, &h)) {
    p += 2;
  } else if (Digits(s, p, 1, &h)) {
    p += 1;
  } else {
    return {SysTime{}, ParseError(s)};
  }
  // The last term demands that the text ends after the seconds, so a trailing blank is refused.
  if (p >= s.size() || s[p] != ':' || !Digits(s, p + 1, 2, &mi) || p + 3 >= s.size() ||
      s[p + 3] != ':' || !Digits(s, p + 4, 2, &se) || p + 6 != s.size()) {
    return {SysTime{}, ParseError(s)};
  }
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || se > 59) {
    return {SysTime{},
            tarn::NewTextError("parsing time \"" + std::string(s) + "\": value out of range")};
  }
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  SysTime t;
  if (!FromLocal(tm, {}, &t)) {
    return {SysTime{},
            tarn::NewTextError("parsing time \"" + std::string(s) + "\": year out of range")};
  }
  return {t, nullptr};
}

std::pair<SysTime, Error> DailyRefreshStart(const OrcharWarCfg* cfg, SysTime now) {
  auto [base, err] = BaseStartTime(cfg);
  if (err) return {SysTime{}, err};
  // From here on now is at or after base, and no path below returns a time earlier than base.
  if (now < base) return {base, nullptr};
  SysTime::duration baseFrac{};
  struct tm b = ToLocal(base, &baseFrac);
  struct tm c = ToLocal(now, nullptr);
  c.tm_hour = b.tm_hour;
  c.tm_min = b.tm_min;
  c.tm_sec = b.tm_sec;
  SysTime candidate;
  if (!FromLocal(c, baseFrac, &candidate)) {
    // now's day at the base's time of day lies beyond what a SysTime holds only at its ends:
    // before its first time the day starts before base, past its last the day before is it.
    if (now < SysTime{}) return {base, nullptr};
    c.tm_mday -= 1;
    if (!FromLocal(c, baseFrac, &candidate)) return {base, nullptr};
  }
  // With a base at 05:00, 04:00 on 10 June gives a candidate an hour ahead, so the period began at
  // 05:00 on 9 June.
  if (now < candidate) candidate = AddDays(candidate, -1);
  if (candidate < base) return {base, nullptr};
  return {candidate, nullptr};
}

int32_t GetBossId(const OrcharWarCfg* cfg, int index) {
  if (cfg == nullptr || index < 0 || static_cast<size_t>(index) >= cfg->BossIds.size()) return 1;
  return cfg->BossIds[static_cast<size_t>(index)];
}

int32_t GetSkillId(const OrcharWarCfg* cfg, int index) {
  if (cfg == nullptr || index < 0 || static_cast<size_t>(index) >= cfg->SkillIds.size()) return 0;
  return cfg->SkillIds[static_cast<size_t>(index)];
}

// Segments are half-open and the list is walked once without wrapping: with days 3 and 4, day 3
// opens segment 1, and day 7 is past the cycle and not found. The caller passes the start of the
// current cycle.
BossSegment CurrentBossIndex(const OrcharWarCfg* cfg, SysTime periodStart, SysTime now) {
  if (cfg == nullptr || cfg->CircleDay.empty() || now < periodStart) return {};
  SysTime end = periodStart;
  for (size_t i = 0; i < cfg->CircleDay.size(); ++i) {
    end = AddDays(end, cfg->CircleDay[i]);
    if (now < end) {
      BossSegment seg;
      seg.index = static_cast<int>(i);
      seg.end = end;
      seg.found = true;
      return seg;
    }
  }
  return {};
}

BossSegment CurrentBossInfo(const OrcharWarCfg* cfg, SysTime periodStart, SysTime now) {
  BossSegment seg = CurrentBossIndex(cfg, periodStart, now);
  // Returning here keeps both ids 0 when nothing is found, rather than the fallback boss id 1.
  if (!seg.found) return {};
  seg.bossId = GetBossId(cfg, seg.index);
  seg.skillId = GetSkillId(cfg, seg.index);
  return seg;
}

std::tuple<int32_t, SysTime, bool> CurrentBossId(const OrcharWarCfg* cfg, SysTime periodStart,
                                                 SysTime now) {
  BossSegment seg = CurrentBossInfo(cfg, periodStart, now);
  return {seg.bossId, seg.end, seg.found};
}

Error validateCfgLocked(const std::vector<OrcharWarCfg>& rows) {
  for (const OrcharWarCfg& row : rows) {
    if (auto [t, err] = BaseStartTime(&row); err) {
      return Error(std::make_shared<WrapError>(
          Sprintf("cfg id=%d invalid base start time: %v", row.Id, err), err));
    }
    if (row.Interval <= 0)
      return tarn::NewTextError(Sprintf("cfg id=%d invalid interval: %d", row.Id, row.Interval));
    if (row.BossIds.empty())
      return tarn::NewTextError(Sprintf("cfg id=%d empty boss rotation", row.Id));
    // One index reads all three lists, so their lengths must agree.
    if (row.SkillIds.size() != row.BossIds.size() || row.CircleDay.size() != row.BossIds.size()) {
      return tarn::NewTextError(
          Sprintf("cfg id=%d invalid boss rotation length: boss=%d skill=%d day=%d", row.Id,
                  row.BossIds.size(), row.SkillIds.size(), row.CircleDay.size()));
    }
    // Unsigned addition makes overflow well defined: 2147483647 + 2 reads back as -2147483647,
    // which cannot equal a positive Interval.
    uint32_t sum = 0;  // wraps like the 32-bit sum it stands for
    for (int32_t day : row.CircleDay) {
      if (day <= 0)
        return tarn::NewTextError(Sprintf("cfg id=%d invalid circle day: %d", row.Id, day));
      sum += static_cast<uint32_t>(day);
    }
    if (static_cast<int32_t>(sum) != row.Interval) {
      return tarn::NewTextError(Sprintf("cfg id=%d invalid circle day sum: got=%d want=%d", row.Id,
                                        static_cast<int32_t>(sum), row.Interval));
    }
  }
  return nullptr;
}

}  // namespace cfg_data
