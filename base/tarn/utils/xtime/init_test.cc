/*
 * Checks that a timezone setting that is present but empty selects UTC instead of keeping the
 * system's zone, by running Init against a temporary settings directory.
 */
#include "tarn/utils/xtime/init.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tarn/etc/etc.h"
#include "tarn/utils/xfile/xfile.h"
#include "tarn/utils/xtime/xtime.h"

namespace tarn::xtime {
namespace {

TEST(Init, EmptyTimezoneSettingGivesUtc) {
  setenv("TZ", "Asia/Tokyo", 1);  // the system zone is not UTC here
  tzset();
  ASSERT_EQ(UnixNano(0).offset, 9 * 3600);

  std::string tmpl = (std::filesystem::temp_directory_path() / "tz-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  ASSERT_FALSE(xfile::WriteFile(tmpl + "/etc.yaml", "timezone: \"\"\n"));
  etc::Init(tmpl);
  Init();
  EXPECT_EQ(ZoneName(), "UTC");
  // Zero proves that Init changed the zone, since the one set above gave 9 * 3600.
  EXPECT_EQ(Now().offset, 0);
  EXPECT_EQ(Now().zone, "UTC");
  etc::Close();
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace tarn::xtime
