#include "tarn/boot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "tarn/container.h"
#include "tarn/etc/etc.h"
#include "tarn/task/task.h"
#include "tarn/utils/xfile/xfile.h"
#include "tarn/utils/xtime/xtime.h"
#include "testing/support/log.h"

namespace tarn {
namespace {

// Whatever the soft limit was, it ends at the hard one, and both figures are logged.
TEST(OpenFileLimit, SoftLimitEndsAtTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GE(saved.rlim_max, 256u);
  const std::string hard = std::to_string(saved.rlim_max);
  struct Case {
    rlim_t soft;
    std::string logged;
  };
  const Case cases[] = {
      {256, "open files: soft limit 256 raised to the hard limit " + hard},
      {saved.rlim_max, "open files: soft limit " + hard + ", hard limit " + hard},
  };
  for (const Case& c : cases) {
    rlimit low = saved;
    low.rlim_cur = c.soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    testenv::LogCapture logs;
    RaiseOpenFileLimit();
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max) << c.soft;
    EXPECT_EQ(now.rlim_max, saved.rlim_max) << c.soft;
    EXPECT_EQ(logs.Messages("info"), std::vector<std::string>{c.logged});
  }
  setrlimit(RLIMIT_NOFILE, &saved);
}

// A fresh folder with etc/etc.yaml holding `settings`.
std::string SettingsDir(const std::string& settings) {
  std::string dir = (std::filesystem::temp_directory_path() / "boot-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return "";
  if (xfile::WriteFile(dir + "/etc/etc.yaml", settings)) return "";
  return dir;
}

// Boots in dir with its settings, the log's console on the standard error; then a container
// without components runs its whole life once.
void BootAndServeOnce(const std::string& dir) {
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  std::filesystem::current_path(dir);
  const char* argv[] = {"tarn_boot_test", "--etc", "etc"};
  Boot(3, argv);
  NewContainer()->Serve(true);
  std::fflush(nullptr);
  std::_Exit(0);
}

// A setting that is there but cannot be read stops the start, with its key and its value named,
// whether it is read before the logger exists, after it, or by the container; so does a settings
// file that does not decode, named by its path, and a named setting outside its names.
TEST(BootDeathTest, SettingsThatCannotBeReadStopTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string settings;
    std::string said;  // a pattern of what the fatal record names
  } cases[] = {
      {"log:\n  callSkip: lots\n", "etc.log.callSkip = \"lots\""},
      {"task:\n  size: many\n", "etc.task.size = \"many\""},
      {"shutdownMaxWaitTime: soon\n", "etc.shutdownMaxWaitTime = \"soon\""},
      // Below zero it would remove the stop's bound.
      {"shutdownMaxWaitTime: -10s\n", "etc.shutdownMaxWaitTime = \"-10s\" \\(out of range\\)"},
      {"timezone: [UTC]\n", "etc.timezone = \\[\"UTC\"\\]"},
      {"mode: debug\nlog: [\n", "etc/etc.yaml"},
      {"log:\n  level: shout\n", "etc.log.level = \"shout\" \\(not one of debug, info"},
      {"log:\n  stackLevel: NONE\n", "etc.log.stackLevel = \"NONE\""},
      {"log:\n  terminals: [console, bogus]\n", "etc.log.terminals = \\[\"console\",\"bogus\"\\]"},
      {"log:\n  terminals: {alarm: [error, loud]}\n", "etc.log.terminals = "},
      {"log:\n  file:\n    rotate: fortnight\n", "etc.log.file.rotate = \"fortnight\""},
      {"log:\n  console:\n    format: xml\n", "etc.log.console.format = \"xml\""},
      {"timezone: Mars/Phobos\n", "etc.timezone = \"Mars/Phobos\" \\(not a time zone"},
      {"packet:\n  byteOrder: middle\n", "etc.packet.byteOrder = \"middle\""},
      {"crypto:\n  aes:\n    encryptor:\n      mode: ECB\n",
       "etc.crypto.aes.encryptor.mode = \"ECB\""},
  };
  for (const Case& c : cases) {
    const std::string dir = SettingsDir(c.settings);
    ASSERT_FALSE(dir.empty());
    EXPECT_EXIT(BootAndServeOnce(dir), ::testing::ExitedWithCode(1), c.said) << c.settings;
    std::filesystem::remove_all(dir);
  }
}

// A settings folder named on the command line or in TARN_ETC that is not there stops the start,
// naming it: a program on built-in defaults would dial what they name. An empty name starts on
// the defaults.
void BootWith(const char* flag, const char* env) {
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  if (env) setenv("TARN_ETC", env, 1);
  const char* argv[] = {"tarn_boot_test", "--etc", flag};
  Boot(flag ? 3 : 1, argv);
  NewContainer()->Serve(true);
  std::fflush(nullptr);
  std::_Exit(0);
}

TEST(BootDeathTest, ASettingsFolderThatIsNotThereStopsTheStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(BootWith("/nonexistent-tarn-etc", nullptr), ::testing::ExitedWithCode(1),
              "settings folder /nonexistent-tarn-etc cannot be read .*; the start stops");
  EXPECT_EXIT(BootWith(nullptr, "/nonexistent-tarn-etc"), ::testing::ExitedWithCode(1),
              "settings folder /nonexistent-tarn-etc cannot be read");
  EXPECT_EXIT(BootWith(nullptr, ""), ::testing::ExitedWithCode(0), "");
}

// A settings file of a running process changed to something that does not decode is logged at the
// error level, naming the file, and the settings it gave stay.
void RewriteUnreadable(const std::string& dir) {
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  std::filesystem::current_path(dir);
  const char* argv[] = {"tarn_boot_test", "--etc", "etc"};
  Boot(3, argv);
  testenv::LogCapture logs;
  if (xfile::WriteFile(dir + "/etc/etc.yaml", "task: [\n")) std::_Exit(2);
  for (int i = 0; i < 3000; ++i) {
    for (const std::string& m : logs.Messages("error")) {
      if (m.find("etc.yaml") != std::string::npos && etc::Get("etc.task.size").Int() == 5) {
        std::fprintf(stderr, "logged error: %s\n", m.c_str());
        std::fflush(nullptr);
        std::_Exit(0);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::_Exit(3);
}

TEST(BootDeathTest, ASettingsFileChangedToSomethingUnreadableIsLoggedAndTheSettingsStay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = SettingsDir("task:\n  size: 5\n");
  ASSERT_FALSE(dir.empty());
  EXPECT_EXIT(RewriteUnreadable(dir), ::testing::ExitedWithCode(0),
              "logged error: settings file .*etc/etc.yaml");
  std::filesystem::remove_all(dir);
}

// Boot runs once per process, so this binary holds one case of it (and it comes last: the
// logger it installs owns the standard output).
TEST(Boot, TakesTheTimeZoneFromTheSettingsBeforeTheLogger) {
  setenv("TZ", "Asia/Tokyo", 1);  // the system zone is not UTC here
  tzset();
  ASSERT_EQ(xtime::UnixNano(0).offset, 9 * 3600);

  std::string dir = (std::filesystem::temp_directory_path() / "boot-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // An empty zone means UTC, not the system's zone.
  ASSERT_FALSE(xfile::WriteFile(dir + "/etc.yaml", "timezone: \"\"\n"));
  std::string etcFlag = "--etc=" + dir;
  const char* argv[] = {"tarn_boot_test", etcFlag.c_str()};
  // The logger's files go under the working directory: the temporary one, not the source tree.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  Boot(2, argv);
  std::filesystem::current_path(cwd);

  EXPECT_EQ(etc::Dir(), dir);
  EXPECT_EQ(xtime::ZoneName(), "UTC");
  EXPECT_EQ(xtime::Now().offset, 0);
  EXPECT_EQ(xtime::Now().zone, "UTC");
  task::Release();
  etc::Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarn
