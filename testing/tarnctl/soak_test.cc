// What the soak reads of the programs: /proc figures and the battle node's held counts.
#include "testing/tarnctl/soak.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace tarnctl {
namespace {

TEST(Soak, ReadsTheNewestHeldLine) {
  const std::string path = ::testing::TempDir() + "/held-" + std::to_string(::getpid()) + ".log";
  EXPECT_FALSE(ReadHeld(path).found);  // no log yet
  std::ofstream(path) << "INFO x.cc:1 held: users=1 actors=2 match_rooms=3 rooms=4\n"
                      << "INFO y.cc:2 something else\n"
                      << "INFO x.cc:1 held: users=10 actors=9 match_rooms=0 rooms=7\n"
                      << "INFO y.cc:3 after it\n";
  Held h = ReadHeld(path);
  ASSERT_TRUE(h.found);
  EXPECT_EQ(h.users, 10);
  EXPECT_EQ(h.actors, 9);
  EXPECT_EQ(h.matchRooms, 0);
  EXPECT_EQ(h.rooms, 7);
  std::ofstream(path) << "held: users=1 actors=\n";  // cut short
  EXPECT_FALSE(ReadHeld(path).found);
  ::unlink(path.c_str());
}

TEST(Soak, UsageOfThisProcess) {
  Usage u = ReadUsage(::getpid());
  EXPECT_TRUE(u.alive);
  EXPECT_GT(u.rssKiB, 0);
  EXPECT_GE(u.fds, 3);
  EXPECT_GE(u.threads, 1);
  EXPECT_FALSE(ReadUsage(0).alive);
}

}  // namespace
}  // namespace tarnctl
