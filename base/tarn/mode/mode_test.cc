/*
 * Checks first how Resolve picks and validates a name from plain values, then how Init settles the
 * process-wide mode. The Resolve cases share nothing, while the Init cases go through a settings
 * file, the environment and the flags and leave the settled mode behind them. The death test
 * starts a child process to watch an unknown mode end it.
 */
#include "tarn/mode/mode.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "tarn/flag/flag.h"
#include "testing/support/settings.h"

namespace tarn::mode {
namespace {

using O = std::optional<std::string>;

TEST(Resolve, FlagThenEnvironmentThenSetting) {
  struct Case {
    O flag, env;
    std::string setting, want;
  } cases[] = {
      {"release", "test", "debug", "release"},
      {"", "test", "release", "debug"},  // an empty flag is the default, not a fall-through
      {std::nullopt, "test", "release", "test"},
      {std::nullopt, "", "release", "debug"},
      {std::nullopt, std::nullopt, "release", "release"},
      {std::nullopt, std::nullopt, "", "debug"},
  };
  for (const auto& c : cases) {
    auto [m, err] = Resolve(c.flag, c.env, c.setting);
    EXPECT_FALSE(err);
    EXPECT_EQ(m, c.want) << c.flag.value_or("<none>") << " " << c.env.value_or("<none>");
  }
  // Names are compared whole: a capital or a leading space is enough to make one unknown.
  for (const char* bad : {"Release", "DEBUG", "prod", " test"}) {
    auto [m, err] = Resolve(bad, std::nullopt, "debug");
    EXPECT_EQ(err.Text(),
              std::string("tarn mode unknown: ") + bad + " (available mode: debug test release)");
  }
}

// The cases below change process-wide state, so they run in this order.
TEST(Init, ModeFromTheSettingsFile) {
  EXPECT_EQ(GetMode(), "debug");
  testenv::TempSettings settings("etc.json", R"({"mode": "release"})");
  unsetenv("TARN_MODE");
  Init();
  EXPECT_EQ(GetMode(), "release");
  EXPECT_TRUE(IsReleaseMode());
  EXPECT_FALSE(IsDebugMode());
}

// Flag and environment disagree here, so "test" can only have come from the flag.
TEST(Init, FlagWinsOverEnvironment) {
  const char* argv[] = {"prog", "--mode=test"};
  flag::Init(2, argv);
  setenv("TARN_MODE", "release", 1);
  Init();
  EXPECT_EQ(GetMode(), "test");
  EXPECT_TRUE(IsTestMode());
}

void StartWithMode(const char* mode) {
  const char* argv[] = {"prog", "-mode", mode};
  flag::Init(3, argv);
  Init();
}

TEST(InitDeathTest, UnknownModeExitsWithStatus2) {
  // This style starts the test binary anew for the child, so the mode settled in memory above is
  // not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartWithMode("Release"), ::testing::ExitedWithCode(2),
              "^tarn mode unknown: Release \\(available mode: debug test release\\)\n");
}

}  // namespace
}  // namespace tarn::mode
