// run.env as scripts/run writes it: tarnctl reads the same values as a shell that sources it.
#include "testing/tarnctl/run_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/support/shell.h"

namespace tarnctl {
namespace {

TEST(RunDir, ReadsWhatAShellReads) {
  const std::string dir = ::testing::TempDir() + "/run-env-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  // The form scripts/run writes (single quotes, a quote as '\''), and hand-written forms.
  std::ofstream(dir + "/run.env") << "RUN_PID='4711'\n"
                                     "LOGIN_ADDR='127.0.0.1:8080'\n"
                                     "BATTLE_ADDRS='127.0.0.1:2001 127.0.0.1:2002'\n"
                                     "KEYS='/tmp/a dir/keys'\n"
                                     "QUOTED='it'\\''s'\n"
                                     "PLAIN=127.0.0.1:2379\n"
                                     "DOUBLE=\"a \\\"b\\\" \\$c\"\n"
                                     "# a comment\n"
                                     "EMPTY=''\n";
  auto [run, err] = LoadRunDir(dir);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(run.loginAddr, "127.0.0.1:8080");
  EXPECT_EQ(run.keys, "/tmp/a dir/keys");
  const char* keys[] = {"RUN_PID", "BATTLE_ADDRS", "KEYS", "QUOTED", "PLAIN", "DOUBLE", "EMPTY"};
  const std::map<std::string, std::string> want = {
      {"RUN_PID", "4711"},
      {"BATTLE_ADDRS", "127.0.0.1:2001 127.0.0.1:2002"},
      {"KEYS", "/tmp/a dir/keys"},
      {"QUOTED", "it's"},
      {"PLAIN", "127.0.0.1:2379"},
      {"DOUBLE", "a \"b\" $c"},
      {"EMPTY", ""}};
  for (const char* k : keys) {
    EXPECT_EQ(run.all[k], want.at(k)) << k;
    // The second opinion: bash sources the file and prints the variable.
    auto [out, status] =
        tarn::testenv::ShellStatus(std::string("bash -c 'set -eu; source \"$0\"; printf %s \"$") +
                                   k + "\"' " + dir + "/run.env");
    EXPECT_EQ(status, 0) << k;
    EXPECT_EQ(out, want.at(k)) << k;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnctl
