// A process ends while threads of its own still run (a timer's callback, a link handler, the
// dispatch loop of a node whose close ran out of its bound): what they may still touch must
// outlive static destruction. exit_child does that after every other destructor has run; under
// the sanitizers a value destroyed by then is a report, and without them a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "testing/support/paths.h"
#include "testing/support/shell.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ProcessExit, WhatLateThreadsUseOutlivesStaticDestruction) {
  const std::string child = tarn::testenv::BuildPath(TARN_EXIT_CHILD);
  // Run in a folder of its own: its log files go there.
  std::string dir = (std::filesystem::temp_directory_path() / "tarn-exit-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // values: the fixed errors and codes; pool: a task handed to the released pool; wakes: a scope
  // of held writer wakes; codecs: an encoding through each registered codec; redis: a cluster
  // command redirected with ASK, and a ping; grpc: the connection of a client whose target has
  // no address.
  for (const char* what : {"values", "pool", "wakes", "codecs", "redis", "grpc"}) {
    auto [out, status] =
        tarn::testenv::ShellStatus("cd '" + dir + "' && '" + child + "' " + what + " 2>&1");
    EXPECT_EQ(status, 0) << what << "\n" << out;
    EXPECT_THAT(out, HasSubstr("main returns")) << what;
    for (const char* report : {"Sanitizer", "runtime error", "pure virtual"}) {
      EXPECT_THAT(out, Not(HasSubstr(report))) << what << "\n" << out;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
