// tarnctl refuses what it would not read: a flag it does not know, a word where none belongs, a
// number that is not one. A typo must not leave a run to defaults nobody asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/paths.h"
#include "testing/support/shell.h"

namespace {

struct Case {
  const char* name;
  std::string args;
  int status;
  std::string says;  // part of what it writes to the standard error
};

TEST(TarnctlFlags, WhatItWouldNotReadIsRefusedBeforeAnythingRuns) {
  const std::string tarnctl = tarn::testenv::BuildPath(TARNCTL_PROGRAM);
  const std::string sample = tarn::testenv::SourceDir() + "/etc/battle_node/etc.yaml";
  const std::string out = ::testing::TempDir() + "tarnctl_flags_etc.yaml";
  const std::string etc = "etc --sample " + sample + " --out " + out;
  // Nothing listens on port 1: a command that got past its flags fails on the run instead.
  const std::string run = " --run /nonexistent --addr 127.0.0.1:1";
  const std::vector<Case> cases = {
      {"unknown flag of register", "register --account a --password b --bogus 2" + run, 2,
       "unknown flag --bogus"},
      {"unknown flag of etc", etc + " --bogus 2", 2, "unknown flag --bogus"},
      {"a flag of another flood kind", "flood hold --per-host 3" + run, 2,
       "unknown flag --per-host"},
      {"a switch given a value", "flood handshakes --hang-up=yes" + run, 2, "takes no value"},
      {"a number that is not one", "join --uid 12x" + run, 2, "whole number"},
      {"a word where none belongs", "join --uid 1 now" + run, 2, "unexpected word now"},
      {"known flags only", etc + " http.addr=:9000", 0, ""},
      {"known flags of trickle, then no run", "flood trickle --hosts 6 --trickle-ms 300-900" + run,
       1, "no run folder"},
  };
  for (const Case& c : cases) {
    auto [err, status] = tarn::testenv::ShellStatus(tarnctl + " " + c.args + " 2>&1 >/dev/null");
    EXPECT_EQ(status, c.status) << c.name << ": " << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
  }
}

}  // namespace
