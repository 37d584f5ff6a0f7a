/*
 * Checks the orchard-war time arithmetic, rotation lookup, row validation and table loading
 * against fixed local dates. Tests that depend on local time use the InZone fixture, which
 * switches the process-wide TZ variable and restores it afterwards, so they must not run beside
 * other threads that read the zone. Expected instants are built by Local from calendar fields in
 * whichever zone is active at the call. The load tests write small JSON tables to a temporary
 * directory and then read the shared managers and the captured log.
 */
#include "cfg_data/orchard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

#include "cfg_data/cfg_data.h"
#include "cfg_data/test_support.h"

namespace cfg_data {
namespace {

using testing::Logs;
using testing::TempDir;

// Runs the test under a fixed zone and puts the previous one back.
class InZone : public ::testing::Test {
 protected:
  // tzset makes the C library take up the new TZ at once; localtime_r need not reread the variable
  // by itself. Call Use before Local, as instants already built keep the old zone's offset.
  void Use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    // The value is copied because the pointer from getenv may go stale once setenv replaces the
    // variable.
    if (had_) old_ = tz;
    Use("Asia/Shanghai");
  }
  void TearDown() override {
    // had_ tells a TZ that was unset from one set to an empty string, which the C library treats
    // differently.
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Does no range checks, so callers must pass real dates; mktime would quietly turn 31 June into
  // 1 July.
  static SysTime Local(int y, int mo, int d, int h, int mi = 0, int s = 0) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&tm));
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Builds a row with id 3, the number the expected messages quote. An empty circle selects the
// default base start, so validation gets past that check and reaches the one under test.
OrcharWarCfg War(List boss, List skill, List days, int32_t interval, std::string circle = "") {
  OrcharWarCfg c;
  c.Id = 3;
  c.CircleStr = std::move(circle);
  c.Interval = interval;
  c.BossIds = std::move(boss);
  c.SkillIds = std::move(skill);
  c.CircleDay = std::move(days);
  return c;
}

using OrchardBase = InZone;

TEST_F(OrchardBase, ParsesCircleTextInLocalTime) {
  struct Case {
    const char* text;
    bool ok;
    int y, mo, d, h, mi, s;
  };
  // The refused rows each break one rule: dashes for colons, a one-digit month, missing seconds, a
  // trailing blank, 29 February outside a leap year, month 13 and hour 24.
  const Case cases[] = {
      {"", true, 2026, 5, 28, 5, 0, 0},
      {"2026:06:01 05:00:00", true, 2026, 6, 1, 5, 0, 0},
      {"2026:06:01 5:07:09", true, 2026, 6, 1, 5, 7, 9},
      {"2024:02:29 23:59:59", true, 2024, 2, 29, 23, 59, 59},
      {"2026-06-01 05:00:00", false, 0, 0, 0, 0, 0, 0},
      {"2026:6:01 05:00:00", false, 0, 0, 0, 0, 0, 0},
      {"2026:06:01 05:00", false, 0, 0, 0, 0, 0, 0},
      {"2026:06:01 05:00:00 ", false, 0, 0, 0, 0, 0, 0},
      {"2025:02:29 05:00:00", false, 0, 0, 0, 0, 0, 0},
      {"2026:13:01 05:00:00", false, 0, 0, 0, 0, 0, 0},
      {"2026:06:01 24:00:00", false, 0, 0, 0, 0, 0, 0},
      // What 64-bit nanoseconds hold, and past it on either side.
      {"1678:01:01 00:00:00", true, 1678, 1, 1, 0, 0, 0},
      {"2261:12:31 23:59:59", true, 2261, 12, 31, 23, 59, 59},
      {"2262:06:01 00:00:00", false, 0, 0, 0, 0, 0, 0},
      {"9999:12:31 23:59:59", false, 0, 0, 0, 0, 0, 0},
      {"1677:01:01 00:00:00", false, 0, 0, 0, 0, 0, 0},
      {"0000:01:01 00:00:00", false, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    OrcharWarCfg cfg;
    cfg.CircleStr = c.text;
    auto [t, err] = BaseStartTime(&cfg);
    EXPECT_EQ(!err, c.ok) << c.text;
    // The date fields are read only for accepted texts; the zeros in the refused rows are filler.
    if (c.ok) {
      EXPECT_EQ(t, Local(c.y, c.mo, c.d, c.h, c.mi, c.s)) << c.text;
    }
  }
  auto [t, err] = BaseStartTime(nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "nil cfg");
}

TEST_F(OrchardBase, DailyRefreshAtBaseTimeOfDay) {
  OrcharWarCfg cfg;  // base 2026-05-28 05:00
  const SysTime base = Local(2026, 5, 28, 5);
  struct Case {
    SysTime now, want;
  };
  // The first three cases sit just before, on and after 05:00 on a later day. The others show that
  // a moment before the base, or within its first day, yields the base itself.
  const Case cases[] = {
      {Local(2026, 6, 10, 4), Local(2026, 6, 9, 5)},
      {Local(2026, 6, 10, 5), Local(2026, 6, 10, 5)},
      {Local(2026, 6, 10, 23, 59), Local(2026, 6, 10, 5)},
      {Local(2026, 5, 28, 4), base},
      {Local(2020, 1, 1, 0), base},
      {Local(2026, 5, 28, 6), base},
  };
  for (const Case& c : cases) {
    auto [got, err] = DailyRefreshStart(&cfg, c.now);
    ASSERT_FALSE(err);
    EXPECT_EQ(got, c.want);
  }
  OrcharWarCfg bad;
  bad.CircleStr = "x";
  EXPECT_TRUE(DailyRefreshStart(&bad, base).second);
}

TEST_F(OrchardBase, RotationSegments) {
  // Three days from 1 June 05:00 end on 4 June 05:00, and four more on 8 June 05:00. The cases
  // probe one second before the first boundary and both boundaries exactly.
  OrcharWarCfg cfg = War({11, 12}, {21, 22}, {3, 4}, 7);
  const SysTime start = Local(2026, 6, 1, 5);
  struct Case {
    SysTime now;
    bool found;
    int index;
    SysTime end;
  };
  const Case cases[] = {
      {Local(2026, 6, 1, 5), true, 0, Local(2026, 6, 4, 5)},
      {Local(2026, 6, 4, 4, 59, 59), true, 0, Local(2026, 6, 4, 5)},
      {Local(2026, 6, 4, 5), true, 1, Local(2026, 6, 8, 5)},
      {Local(2026, 6, 8, 5), false, 0, SysTime{}},
      {Local(2026, 5, 31, 12), false, 0, SysTime{}},
  };
  for (const Case& c : cases) {
    BossSegment seg = CurrentBossInfo(&cfg, start, c.now);
    EXPECT_EQ(seg.found, c.found);
    EXPECT_EQ(seg.index, c.index);
    EXPECT_EQ(seg.end, c.end);
    // The ids run in step with the index, so segment 1 gives boss 12 and skill 22. An unfound
    // segment gives 0, not GetBossId's fallback of 1.
    EXPECT_EQ(seg.bossId, c.found ? 11 + c.index : 0);
    EXPECT_EQ(seg.skillId, c.found ? 21 + c.index : 0);
    auto [boss, end, found] = CurrentBossId(&cfg, start, c.now);
    EXPECT_EQ(boss, seg.bossId);
    EXPECT_EQ(found, c.found);
  }
  EXPECT_FALSE(CurrentBossIndex(nullptr, start, start).found);
  // A default row has no CircleDay, so there is no segment to find even at the start itself.
  OrcharWarCfg none;
  EXPECT_FALSE(CurrentBossIndex(&none, start, start).found);
}

// Segments and refresh times that would lie past what a time holds end there instead.
TEST_F(OrchardBase, TimesPastTheLastOneHeldStopThere) {
  // 2147483646 days is far above the limit in AddDays, so the first segment's end becomes
  // SysTime::max() and a moment in 2200 still falls inside it.
  OrcharWarCfg cfg = War({1, 2}, {3, 4}, {2147483646, 1}, 2147483647);
  const SysTime start = Local(2026, 6, 1, 5);
  BossSegment seg = CurrentBossIndex(&cfg, start, Local(2200, 1, 1, 0));
  ASSERT_TRUE(seg.found);
  EXPECT_EQ(seg.index, 0);
  EXPECT_EQ(seg.end, SysTime::max());
  // The last time held is 2262-04-12 07:47 here: that day's 23:00 lies past it.
  OrcharWarCfg late = War({1}, {2}, {1}, 1, "2026:05:28 23:00:00");
  // One hour before the last time held is 06:47 on 12 April. 23:00 that day cannot be represented,
  // so the refresh comes from 23:00 the day before.
  auto [refresh, err] = DailyRefreshStart(&late, SysTime::max() - std::chrono::hours(1));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(refresh, Local(2262, 4, 11, 23));
}

TEST_F(OrchardBase, SegmentsKeepTimeOfDayAcrossDaylightSaving) {
  // Replaces the zone SetUp chose; TearDown still restores the one saved before the test.
  Use("Europe/Berlin");
  OrcharWarCfg cfg = War({1}, {2}, {3}, 3);
  // Clocks go forward on 2026-03-29: the segment is 3 calendar days, not 72 hours.
  BossSegment seg = CurrentBossIndex(&cfg, Local(2026, 3, 28, 5), Local(2026, 3, 28, 6));
  ASSERT_TRUE(seg.found);
  EXPECT_EQ(seg.end, Local(2026, 3, 31, 5));
  // Three days are 72 hours, less the hour skipped when the clocks go forward.
  EXPECT_EQ(seg.end - Local(2026, 3, 28, 5), std::chrono::hours(71));
}

TEST(OrchardIds, OutOfRangeFallsBack) {
  // The skill list is shorter on purpose: index 1 is valid for bosses but out of range for skills,
  // so each getter must check its own list.
  OrcharWarCfg cfg = War({11, 12}, {21}, {1, 1}, 2);
  EXPECT_EQ(GetBossId(&cfg, 1), 12);
  EXPECT_EQ(GetBossId(&cfg, -1), 1);
  EXPECT_EQ(GetBossId(&cfg, 2), 1);
  EXPECT_EQ(GetSkillId(&cfg, 0), 21);
  EXPECT_EQ(GetSkillId(&cfg, 1), 0);
  EXPECT_EQ(GetBossId(nullptr, 0), 1);
  EXPECT_EQ(GetSkillId(nullptr, 0), 0);
}

TEST(OrchardValidation, FirstFaultInFileOrder) {
  struct Case {
    std::vector<OrcharWarCfg> rows;
    std::string want;  // empty: valid
  };
  // In the last case the first row passes, as its single day count equals its interval. The second
  // row's sum of 2147483647 and 2 wraps to the negative number in the message.
  const Case cases[] = {
      {{War({1, 2}, {5, 6}, {3, 4}, 7)}, ""},
      {{}, ""},
      {{War({1, 2}, {5, 6}, {3, 0}, 7)}, "cfg id=3 invalid circle day: 0"},
      {{War({1, 2}, {5, 6}, {3, 3}, 7)}, "cfg id=3 invalid circle day sum: got=6 want=7"},
      {{War({1, 2}, {5}, {3, 4}, 7)},
       "cfg id=3 invalid boss rotation length: boss=2 skill=1 day=2"},
      {{War({}, {}, {}, 7)}, "cfg id=3 empty boss rotation"},
      {{War({1}, {5}, {7}, 0)}, "cfg id=3 invalid interval: 0"},
      {{War({1}, {5}, {2147483647}, 2147483647), War({1, 2}, {5, 6}, {2147483647, 2}, 1)},
       "cfg id=3 invalid circle day sum: got=-2147483647 want=1"},
  };
  for (const Case& c : cases) {
    tarn::Error err = validateCfgLocked(c.rows);
    EXPECT_EQ(err.Text(), c.want);
  }
  // Two bad rows: only the first is told.
  OrcharWarCfg first = War({1}, {5}, {1}, 0);
  // A different id shows which row was reported; the second would fail with an empty boss
  // rotation.
  first.Id = 8;
  OrcharWarCfg second = War({}, {}, {}, 1);
  EXPECT_EQ(validateCfgLocked({first, second}).Text(), "cfg id=8 invalid interval: 0");
}

TEST_F(OrchardBase, BadBaseStartRefusesTheFile) {
  OrcharWarCfg dashed = War({1}, {5}, {1}, 1, "2026-05-28 05:00:00");
  tarn::Error err = validateCfgLocked({dashed});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("cfg id=3 invalid base start time: parsing time"));
  auto [t, cause] = BaseStartTime(&dashed);
  // The outer text adds the row id, while the wrapped cause still reads exactly as BaseStartTime
  // gave it.
  EXPECT_EQ(err.Unwrap().Text(), cause.Text());

  TempDir dir;
  // A good table goes in first, with row id 1, so that the refused ones below have something to
  // leave in place.
  LoadOrcharWarCfg(dir.Write(
      "w.json",
      R"({"m_szItems":[{"m_nID":1,"Interval":1,"bossIds":[1],"skillIds":[2],"CircleDay":[1]}]})"));
  ASSERT_EQ(orcharWarCfgMgr().Snapshot()->SzItems.size(), 1u);
  // Drops lines from the good load, so the count below covers one refused load at a time.
  Logs().Clear();
  // A base start that does not parse, or lies past what a time holds.
  for (const char* circle : {"2026-05-28 05:00:00", "9999:12:31 23:59:59", "0001:01:01 00:00:00"}) {
    LoadOrcharWarCfg(dir.Write("w.json", std::string(R"({"m_szItems":[{"m_nID":2,"CircleStr":")") +
                                             circle +
                                             R"(","Interval":1,"bossIds":[1],"skillIds":[2],)"
                                             R"("CircleDay":[1]}]})"));
    // The refused table uses id 2, so seeing id 1 proves the earlier snapshot is still the current
    // one.
    EXPECT_EQ(orcharWarCfgMgr().Snapshot()->SzItems[0].Id, 1) << circle;
    auto lines = Logs().Starting("error Validate orchar war cfg err: " + dir.dir() +
                                 "w.json, cfg id=2 invalid base start time: ");
    EXPECT_EQ(lines.size(), 1u) << circle;
    Logs().Clear();
  }
}

TEST(OrchardData, LookupBeforeAndAfterLoad) {
  // Installs empty data first, so the miss does not depend on what another test loaded into the
  // shared manager.
  orcharWarDataMgr().Install(std::make_shared<const OrcharWarDataMgr::Data>());
  EXPECT_FALSE(GetOrcharWarDataCfg(1));
  TempDir dir;
  LoadOrcharWarDataCfg(
      dir.Write("o.json", R"({"m_szItems":[{"m_nId":1,"m_maxSec":300,"m_stage2Sec":60}]})"));
  auto row = GetOrcharWarDataCfg(1);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->GetMaxSec(), 300);
  EXPECT_EQ(row->GetStage2Sec(), 60);
}

}  // namespace
}  // namespace cfg_data
