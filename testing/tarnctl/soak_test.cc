// What the soak reads of the programs: /proc figures and the battle node's held counts.
#include "testing/tarnctl/soak.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <vector>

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
  // A busy node writes megabytes between two of its held lines.
  {
    std::ofstream out(path);
    out << "INFO x.cc:1 held: users=3 actors=4 match_rooms=5 rooms=6\n";
    for (int i = 0; i < 20000; ++i)
      out << "INFO y.cc:2 a line of the node's work, number " << i << "\n";
  }
  h = ReadHeld(path);
  ASSERT_TRUE(h.found) << "a held line 1 MB back";
  EXPECT_EQ(h.rooms, 6);
  ::unlink(path.c_str());
}

// The soak follows each log: every read takes in what came since the one before, and keeps the
// newest counts seen, however much the node wrote in between and wherever a read cut a line.
TEST(Soak, FollowsTheHeldLinesOfALog) {
  const std::string path = ::testing::TempDir() + "/follow-" + std::to_string(::getpid()) + ".log";
  ::unlink(path.c_str());
  HeldReader reader(path);
  EXPECT_FALSE(reader.Read().found);  // no log yet
  std::ofstream out(path);
  out << "INFO x.cc:1 held: users=1 actors=2 match_rooms=3 rooms=4\nINFO x.cc:1 held: us"
      << std::flush;
  Held h = reader.Read();
  ASSERT_TRUE(h.found);
  EXPECT_EQ(h.users, 1);
  out << "ers=9 actors=8 match_rooms=7 rooms=6\n" << std::flush;  // the rest of the cut line
  EXPECT_EQ(reader.Read().users, 9);
  for (int i = 0; i < 50000; ++i) out << "INFO y.cc:2 other work " << i << "\n";
  out << std::flush;
  h = reader.Read();
  EXPECT_EQ(h.users, 9);  // nothing newer: the last counts stay
  EXPECT_EQ(h.rooms, 6);
  out << "INFO x.cc:1 held: users=5 actors=5 match_rooms=5 rooms=5\n" << std::flush;
  EXPECT_EQ(reader.Read().users, 5);
  out.close();
  // A log started anew (a restarted node) is read from its start.
  std::ofstream(path) << "INFO x.cc:1 held: users=2 actors=2 match_rooms=2 rooms=2\n";
  EXPECT_EQ(reader.Read().users, 2);
  ::unlink(path.c_str());
}

// The verdict on series of samples: a warm-up that levels off, noise and spikes around a level
// pass; growth that goes on to the end fails.
TEST(Soak, VerdictTellsWarmUpFromALeak) {
  struct Case {
    const char* name;
    std::vector<int64_t> samples;
    int64_t slack;
    bool grew;
  } cases[] = {
      {"flat", {30, 30, 30, 30, 30, 30, 30, 30, 30}, 0, false},
      {"a pool warming up, then level", {20, 24, 28, 30, 31, 31, 31, 31, 31, 31, 31, 31}, 0, false},
      {"warm-up ending just before the last third", {20, 22, 25, 27, 29, 31, 31, 31, 31}, 0, false},
      {"noise around a level", {100, 103, 99, 102, 100, 104, 98, 101, 103, 100}, 0, false},
      {"a spike late", {50, 51, 50, 50, 51, 50, 50, 90, 50}, 0, false},
      {"a dip then back to the level", {40, 40, 40, 38, 36, 40, 40, 40, 40}, 0, false},
      {"one leaked file a sample", {20, 21, 22, 23, 24, 25, 26, 27, 28}, 0, true},
      {"steady growth with noise", {100, 112, 118, 131, 137, 150, 156, 169, 174, 188}, 0, true},
      {"warm-up, then a leak", {20, 28, 30, 30, 30, 31, 33, 35, 37}, 0, true},
      {"growth inside the slack", {1000, 1001, 1002, 1003, 1004, 1005}, 4, false},
      {"growth beyond the slack", {1000, 1010, 1020, 1030, 1040, 1050}, 4, true},
      {"too few samples to tell", {1, 100}, 0, false},
      {"no samples", {}, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(KeptGrowing(c.samples, c.slack), c.grew) << c.name;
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
