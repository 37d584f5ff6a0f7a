// A local run's battle nodes as its battle servers reach them: each node's BattleMgrApi, the run's
// Redis (where the nodes keep rooms and the goods ledger) and a test gate that gives players rooms.
// The drills of players' goods play the battle server through it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tarn/core/redis/redis.h"
#include "tarn/errors/error.h"
#include "testing/tarnctl/battle.h"
#include "testing/tarnctl/run_dir.h"

namespace tarnctl {

class RunNodes {
 public:
  explicit RunNodes(RunDir run);

  // Reads the nodes from the run, connects to its Redis and starts the gate; an error when the run
  // has no battle node or the gate is not served.
  tarn::Error Open();

  const RunDir& run() const { return run_; }
  TestGate& gate() { return gate_; }
  tarn::redis::Client& redis() { return *redis_; }
  // Node id -> its BattleMgrApi (host:port).
  const std::map<std::string, std::string>& addr2() const { return addr2_; }

  // The BattleMgrApi of the node a room id names (another when that one is not in the run).
  std::string NodeAddr(const std::string& roomId) const;
  // Another node's than the one that matched the room, when the run has another.
  std::string OtherNodeAddr(const std::string& roomId) const;

 private:
  RunDir run_;
  std::map<std::string, std::string> addr2_;
  TestGate gate_;
  std::shared_ptr<tarn::redis::Client> redis_;
};

}  // namespace tarnctl
