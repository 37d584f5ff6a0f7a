#include "testing/support/log.h"

#include <gtest/gtest.h>

#include "tarn/log/log.h"

namespace tarn::testenv {
namespace {

// A fatal record ends the process with no test failure to tell why: captured, it still reaches
// the standard error first.
TEST(LogCaptureDeathTest, AFatalRecordReachesTheStandardError) {
  EXPECT_EXIT(
      {
        LogCapture logs;
        log::Fatalf("the cluster instance watch failed: %s", "deadline");
      },
      ::testing::ExitedWithCode(1), "fatal: the cluster instance watch failed: deadline");
}

}  // namespace
}  // namespace tarn::testenv
