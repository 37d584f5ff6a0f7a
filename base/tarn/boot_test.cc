#include "tarn/boot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <string>

#include "tarn/etc/etc.h"
#include "tarn/task/task.h"
#include "tarn/utils/xfile/xfile.h"
#include "tarn/utils/xtime/xtime.h"

namespace tarn {
namespace {

// Boot runs once per process, so this binary holds one case.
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
  Boot(2, argv);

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
