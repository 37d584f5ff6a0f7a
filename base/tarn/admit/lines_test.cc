#include "tarn/admit/lines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/log.h"

namespace tarn::admit {
namespace {

constexpr Nanos kMs = 1'000'000;

// A line, logged as it comes or summed up, names the place that wrote it, not the summing.
TEST(Lines, NameTheCodeThatWroteThem) {
  testenv::LogCapture logs;
  Nanos now = 0;
  Lines lines(std::chrono::seconds(1), 1, [&] { return now; });
  const int first = __LINE__ + 1;
  lines.Printf("failed logins", log::kWarnLevel, "login failed: %s", "a");
  lines.Note("failed logins", log::kWarnLevel, "login failed: b");
  const int last = __LINE__ + 1;
  lines.Printf("failed logins", log::kWarnLevel, "login failed: %s", "c");
  now = 1000 * kMs;
  lines.Tick();
  const std::vector<testenv::Record> records = logs.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "login failed: a");
  EXPECT_EQ(records[0].caller, "lines_test.cc:" + std::to_string(first));
  EXPECT_EQ(records[1].message,
            "failed logins: 2 more in the last second; the last: login failed: c");
  EXPECT_EQ(records[1].caller, "lines_test.cc:" + std::to_string(last));
}

// Lines of a few kinds at times of a test clock, with the summaries a tick at each time writes.
TEST(Lines, AKindLogsItsFirstLinesAndSumsUpTheRest) {
  testenv::LogCapture logs;
  Nanos now = 0;
  {
    Lines lines(std::chrono::seconds(1), 2, [&] { return now; });
    struct Step {
      Nanos at;
      std::string kind;  // "" for a tick alone
      std::string line;
    } steps[] = {
        {0, "failed logins", "login failed: a"},
        {10 * kMs, "failed logins", "login failed: b"},
        {20 * kMs, "failed logins", "login failed: c"},    // counted
        {30 * kMs, "refused connections", "refused: x"},   // another kind logs its own
        {40 * kMs, "failed logins", "login failed: d"},    // counted
        {900 * kMs, "", ""},                               // the interval is not over
        {1000 * kMs, "", ""},                              // it is: one summary
        {1200 * kMs, "failed logins", "login failed: e"},  // a new interval: logged
        {1300 * kMs, "failed logins", "login failed: f"},
        {1400 * kMs, "failed logins", "login failed: g"},  // counted
        {2300 * kMs, "", ""},                              // summed up
        {3400 * kMs, "", ""},                              // nothing counted: no line
    };
    for (const auto& s : steps) {
      now = s.at;
      if (s.kind.empty()) {
        lines.Tick();
      } else {
        lines.Note(s.kind, log::kWarnLevel, s.line);
      }
    }
    EXPECT_EQ(lines.Total("failed logins"), 7);
    EXPECT_EQ(lines.Total("refused connections"), 1);
    now = 3600 * kMs;
    lines.Note("failed logins", log::kWarnLevel, "login failed: h");
    lines.Note("failed logins", log::kWarnLevel, "login failed: i");
    lines.Note("failed logins", log::kWarnLevel, "login failed: j");
    lines.Flush();  // told now, though the interval goes on; the next lines are logged again
    for (const char* c : {"k", "l", "m"}) {
      lines.Note("failed logins", log::kWarnLevel, std::string("login failed: ") + c);
    }
  }  // the end sums up what is left
  EXPECT_EQ(
      logs.Messages("warn"),
      (std::vector<std::string>{
          "login failed: a", "login failed: b", "refused: x",
          "failed logins: 2 more in the last second; the last: login failed: d", "login failed: e",
          "login failed: f", "failed logins: 1 more in the last second; the last: login failed: g",
          "login failed: h", "login failed: i",
          "failed logins: 1 more in the last second; the last: login failed: j", "login failed: k",
          "login failed: l",
          "failed logins: 1 more in the last second; the last: login failed: m"}));
}

// The summary comes out at the end of its interval on its own: nothing else need come. Each of
// the 50 lines is in the log, as itself or counted in a summary (how many summaries a loaded
// machine makes of them is its own).
TEST(Lines, WithoutATestClockTheSummaryComesByItself) {
  testenv::LogCapture logs;
  Lines lines(std::chrono::milliseconds(100));
  for (int i = 0; i < 50; ++i) lines.Printf("refusals", log::kInfoLevel, "refused %d", i);
  auto told = [&] {
    int64_t n = 0;
    for (const auto& m : logs.Messages("info")) {
      int64_t more = 0;
      n += std::sscanf(m.c_str(), "refusals: %ld more in the last", &more) == 1 ? more : 1;
    }
    return n;
  };
  for (int i = 0; i < 1000 && told() < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(told(), 50);
  auto got = logs.Messages("info");
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front(), "refused 0");
  EXPECT_TRUE(got.back().ends_with("; the last: refused 49")) << got.back();
}

}  // namespace
}  // namespace tarn::admit
