// Energy drills against a local run (scripts/run): players get rooms through the test gate, this
// program plays their battle server's energy calls (from 127.0.0.1, or from another loopback
// address through a relay), faults are put on the run's own processes, and every player's energy
// is read from the fake user-data service at the end and held against the ledger in Redis.
//
//   restart  the user-data service stops (it leaves etcd, ends its calls) and comes back on its
//            address after --down-s, amid the settles; the battle server asks again while a
//            settle is not final. Every player must end at start - cost + refund.
//   redis    the run's Redis is paused (SIGSTOP) for --down-s while the starts are out; the battle
//            server asks again, then settles the battles whose start stood. Every player must end
//            exact, or differ by no more than what the ledger lists in doubt for it.
//   deadline the battle server gives its starts the node's own deadline (--deadline-ms) while the
//            user-data service answers after it (--late-ms): none of the doubts is the server's.
//   rogue    a battle server registered from --rogue-host reports rooms under a player's coming
//            room ids and a room nobody matched, and makes their energy calls; the player's own
//            room, reported and settled by its own server, must go as any room does, and nobody's
//            energy may move for the rogue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "testing/tarnctl/run_dir.h"

namespace tarnctl {

struct EnergyOptions {
  int players = 100;
  int64_t from = 0;  // the first player's uid; 0: one from the clock, so runs do not meet
  int32_t cost = 10;
  int32_t actual = 4;
  std::chrono::seconds down{4};       // the fault's length
  std::chrono::seconds patience{90};  // how long the battle server asks again
  bool kill = false;                  // restart: SIGKILL (its address stays in etcd)
  std::string rogueHost = "127.0.0.2";
  int deadlineMs = 3000;  // deadline: the battle server's deadline on a start (the node's own)
  int lateMs = 6000;      // deadline: when the user-data service answers
};

// Runs the drill ("restart", "redis", "deadline" or "rogue"); prints its figures and verdict
// through out. 0 when the verdict holds, 1 when it does not, 2 for a drill it does not know.
int EnergyDrill(const RunDir& run, const std::string& drill, const EnergyOptions& o,
                const std::function<void(const std::string&)>& out);

}  // namespace tarnctl
