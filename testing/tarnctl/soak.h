// The soak of a local run: simulated players log in, join solo rooms and play them through (room
// info, result, game over) at a steady rate, while the programs' resources are sampled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/tarnctl/run_dir.h"

namespace tarnctl {

// One program's resources, read from /proc.
struct Usage {
  bool alive = false;
  int64_t rssKiB = 0;
  int64_t fds = 0;
  int64_t threads = 0;
};
Usage ReadUsage(int pid);

// What a battle node holds, from the newest "held: users=.. actors=.. match_rooms=.. rooms=.."
// line of its log; found is false before the first one.
struct Held {
  bool found = false;
  int64_t users = 0, actors = 0, matchRooms = 0, rooms = 0;
};

// Follows a log for its held lines: each Read takes in what was written since the one before,
// however much that is, and answers the newest counts seen so far. A log that shrank (written
// anew) is read from its start.
class HeldReader {
 public:
  explicit HeldReader(std::string logPath) : path_(std::move(logPath)) {}
  Held Read();

 private:
  std::string path_;
  int64_t offset_ = 0;   // read up to here
  std::string partial_;  // the start of a line not ended yet
  Held last_;
};

// The newest held line of a whole log.
Held ReadHeld(const std::string& logPath);

// Whether a series of samples (oldest first) kept growing to its end: even the lowest sample of
// its last third lies above the highest before it by more than slack. A warm-up that levelled off
// before the last third (a connection pool filling up, caches) passes; so do spikes and noise
// around a level. Fewer than three samples tell nothing: false.
bool KeptGrowing(const std::vector<int64_t>& samples, int64_t slack);

struct SoakOptions {
  std::chrono::seconds duration{300};
  std::chrono::seconds sampleEvery{10};  // resources are read this often
  std::chrono::seconds printEvery{60};   // and printed this often
  int players = 4;
  std::chrono::milliseconds roundEvery{2000};  // one login + battle per player per round
  int32_t levelLv = 49000;                     // a fixed-time level of the sample tables
};

struct SoakTotals {
  int64_t logins = 0, loginFailures = 0;
  int64_t joins = 0, joinFailures = 0;
  int64_t gameOvers = 0, gameOverFailures = 0;
};

// Runs the soak against the run folder; prints a sample line per program every sampleEvery and
// the verdict at the end through out. Returns 0 when every program stayed up and no resource
// grew beyond its slack, else 1.
int Soak(const RunDir& run, const SoakOptions& o,
         const std::function<void(const std::string&)>& out);

}  // namespace tarnctl
