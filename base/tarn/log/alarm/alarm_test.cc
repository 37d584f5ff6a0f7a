/*
 * Checks the names of the alarm and file outputs and that their live paths carry the process id
 * before the extension.
 */
#include "tarn/log/alarm/alarm.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tarn::log {
namespace {

TEST(DefaultOutputsTest, NamesAndLivePaths) {
  const std::string pid = std::to_string(::getpid());
  auto alarm = alarm::NewSyncer();
  EXPECT_EQ(alarm->Name(), "alarm");
  // With pid 42 this is log/alarm/sarnu-alarm-42.log: the default path's leading ./ is dropped.
  EXPECT_EQ(alarm->path(), "log/alarm/sarnu-alarm-" + pid + ".log");
  auto file = file::NewSyncer();
  EXPECT_EQ(file->Name(), "file");
  EXPECT_EQ(file->path(), "log/tarn-" + pid + ".log");
  // Option setters apply after the settings.
  auto moved = alarm::NewSyncer({file::WithPath("/tmp/elsewhere/a.log")});
  EXPECT_EQ(moved->Name(), "alarm");
  EXPECT_EQ(moved->path(), "/tmp/elsewhere/a-" + pid + ".log");
}

}  // namespace
}  // namespace tarn::log
