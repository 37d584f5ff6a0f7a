#include "tarn/boot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <filesystem>
#include <string>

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
