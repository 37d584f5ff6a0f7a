#include "tarn/utils/xtime/xtime.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarn::xtime {
namespace {

using namespace std::chrono_literals;

// The zone is process-wide, so its cases run in one sequence.
TEST(Zone, ChoosesNamedZoneUtcAndKeepsZoneOnUnknownName) {
  EXPECT_EQ(ZoneName(), "Local");

  SetZone("Asia/Tokyo");
  EXPECT_EQ(ZoneName(), "Asia/Tokyo");
  TimePoint t = UnixNano(1'500'000'000'123'456'789);
  EXPECT_EQ(t.offset, 9 * 3600);
  EXPECT_EQ(t.zone, "JST");
  EXPECT_EQ(t.Unix(), 1'500'000'000);
  EXPECT_EQ(t.nsec, 123'456'789);
  EXPECT_FALSE(t.has_mono);

  // Unknown or unsafe names leave the zone as it was.
  for (const char* bad : {"No/Such_Zone", "../../etc/passwd", "/etc/localtime"}) {
    SetZone(bad);
    EXPECT_EQ(ZoneName(), "Asia/Tokyo") << bad;
    EXPECT_EQ(UnixNano(0).offset, 9 * 3600) << bad;
  }

  SetZone("");
  EXPECT_EQ(ZoneName(), "UTC");
  EXPECT_EQ(Now().offset, 0);
  EXPECT_EQ(Now().zone, "UTC");

  SetZone("Asia/Tokyo");
  SetZone("UTC");
  EXPECT_EQ(UnixNano(-1).offset, 0);
  EXPECT_EQ(UnixNano(-1).Unix(), -1);
  EXPECT_EQ(UnixNano(-1).nsec, 999'999'999);
}

TEST(Clock, ManualClockMovesOnlyWhenAdvanced) {
  ManualClock clock(SysTime(1'000s));
  SteadyTime steady = clock.Steady();
  EXPECT_EQ(Now(clock).Unix(), 1'000);
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Steady() - steady, 1500ms);
  TimePoint t = Now(clock);
  EXPECT_EQ(t.Unix(), 1'001);
  EXPECT_EQ(t.nsec, 500'000'000);

  // Readers see whole readings while another thread advances.
  std::thread mover([&] {
    for (int i = 0; i < 1000; ++i) clock.Advance(1ms);
  });
  SysTime last = clock.Now();
  for (int i = 0; i < 1000; ++i) {
    SysTime now = clock.Now();
    EXPECT_GE(now, last);
    last = now;
  }
  mover.join();
  EXPECT_EQ(clock.Now(), SysTime(1'002'500ms));
}

TEST(Clock, ManualClockRunsItsTimersWhenAdvancedToThem) {
  ManualClock clock;
  const SteadyTime start = clock.Steady();
  std::vector<std::string> ran;
  auto at = [&](std::chrono::nanoseconds d, std::string name) {
    EXPECT_TRUE(clock.RunAt(start + d, [&, name] { ran.push_back(name); }));
  };
  at(2s, "2s");
  at(1s, "1s-a");
  at(1s, "1s-b");  // same time: in the order they were set
  at(5s, "5s");
  at(0s, "now");  // already due: runs on the caller's thread at once
  EXPECT_EQ(ran, std::vector<std::string>{"now"});

  clock.Advance(999ms);
  EXPECT_EQ(ran.size(), 1u);
  // The readings already show the new time when the callbacks run; a callback may set timers of
  // its own, later ones waiting for a later advance.
  EXPECT_TRUE(clock.RunAt(start + 1500ms, [&] {
    EXPECT_EQ(clock.Steady(), start + 2999ms);
    ran.push_back("1.5s");
    at(4s, "4s-from-callback");
  }));
  clock.Advance(2s);
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "1s-a", "1s-b", "1.5s", "2s"}));
  EXPECT_EQ(clock.Pending(), 2u);
  clock.Advance(3s);
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "1s-a", "1s-b", "1.5s", "2s", "4s-from-callback",
                                           "5s"}));
  EXPECT_EQ(clock.Pending(), 0u);

  // The real clock keeps no timers: its users wait on the system's.
  EXPECT_FALSE(SystemClock().RunAt(SteadyTime{}, [] { ADD_FAILURE(); }));
}

TEST(Clock, SystemClockFollowsTheRealClock) {
  auto before = std::chrono::system_clock::now();
  auto read = SystemClock().Now();
  EXPECT_GE(read, before);
  EXPECT_LE(read - before, 1min);
}

}  // namespace
}  // namespace tarn::xtime
