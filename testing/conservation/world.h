// Everything a conservation run stands on: two battle nodes as processes, a Redis of the run's own
// behind a relay for each node (and one for the gate), the user-data service behind a relay, the
// item service as a node of the cluster (the nodes reach it by gRPC for removals and over the link
// for additions), the other game services, a battle server registered with both nodes, a rogue one
// registered from another host (127.0.0.2), the battle-store web service and a test gate. Each
// piece can be broken at a point the run chooses.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/rpc_admin/rpc_admin.h"
#include "tarn/cluster/node/node.h"
#include "tarn/errors/error.h"
#include "tarn/locate/locate.h"
#include "testing/conservation/ports.h"
#include "testing/conservation/redis_server.h"
#include "testing/e2e/harness.h"
#include "testing/fake_battle/fake_battle.h"
#include "testing/fake_services/game_fakes.h"
#include "testing/fake_web/battle_store.h"
#include "testing/fake_web/fake_web.h"
#include "testing/support/relay.h"
#include "testing/tarnctl/battle.h"

namespace conservation {

// The energy every player starts with: no start of a long run is refused for want of it, and a
// rogue server's takings (kRogueCost each) are met too.
inline constexpr int32_t kStartEnergy = 1'500'000'000;
// The battle servers' numbers: the run's own and the rogue's.
inline constexpr int32_t kServerId = 1;
inline constexpr int32_t kRogueServerId = 66;
// The nodes' deadline for their calls to the game services: a ledger claim's lease is this and a
// second, short so that a run waits it out often.
inline constexpr std::chrono::seconds kNodeCallTimeout{2};
// The item service's node in the cluster (the battle nodes are "1" and "2").
inline constexpr char kItemNodeId[] = "90";

// One battle node process.
struct NodeProc {
  std::string id;
  std::string dir;
  std::string addr2;  // its BattleMgrApi, on a port held for the run
  PortClaim port;
  std::string mesh;  // its mesh server (BattleMgrApi among the game's services), held too
  PortClaim meshPort;
  std::unique_ptr<tarn::testenv::Relay> redisRoad;  // its road to Redis
  e2e::Process proc;
  // It runs, is not paused, and is not being started again: a call can go to it.
  std::atomic<bool> live{false};
  bool paused = false;
  bool killed = false;  // by the run: not running is expected
  int starts = 0;       // each start writes a log of its own: battle_node.<start>.log
  std::thread restart;  // a start after a kill, joined by World::Ready
  tarn::Error restartErr;
};

class World {
 public:
  World() = default;
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Brings everything up under dir (a fresh folder), against the etcd and Kafka the suite runs.
  tarn::Error Up(const std::string& dir, const std::string& etcd, const std::string& kafka);
  // Stops everything it started. An error when a node did not stop cleanly, or a sanitizer
  // reported in a node's output.
  tarn::Error Down();

  // Both nodes run, are in etcd, and have the battle servers registered; a node being started
  // again is waited for. An error when a node ended that the run did not kill.
  tarn::Error Ready();

  NodeProc& node(size_t i) { return *nodes_[i]; }
  size_t nodes() const { return nodes_.size(); }
  // The node of that id, null when none.
  NodeProc* NodeById(const std::string& id);
  void Kill(NodeProc& n);
  // SIGTERM: the node stops as it does at a deploy; RestartLater waits for its end (without a
  // second signal, which would end it at once), which must be a clean one.
  void Terminate(NodeProc& n);
  void Pause(NodeProc& n);
  void Resume(NodeProc& n);
  // Starts it again on another thread (Ready waits for it).
  void RestartLater(NodeProc& n);

  // Restarts Redis, keeping its data or not; the relay follows it.
  tarn::Error RestartRedis(bool keep);
  // How many times Redis lost its data.
  int Epoch() const { return epoch_.load(); }

  // BattleMgrApi of the node as the rogue server reaches it (from 127.0.0.2), on its plain
  // server and on its mesh server.
  std::string RogueAddr(const NodeProc& n) const;
  std::string RogueMeshAddr(const NodeProc& n) const;
  // Registers the rogue server with every live node anew.
  tarn::Error RegisterRogue();

  RedisServer& redis() { return *redis_; }
  // A node's road to Redis; each road, the gate's too.
  tarn::testenv::Relay& RedisRoad(const NodeProc& n) { return *n.redisRoad; }
  void ForEachRedisRoad(const std::function<void(tarn::testenv::Relay&)>& f);
  tarn::testenv::Relay& udataRelay() { return *udataRelay_; }
  fake_services::UdataApi& udata() { return *udata_; }
  fake_services::ItemApi& items() { return *items_; }
  fake_services::GameApi& game() { return *game_; }
  fake_services::CollectionsApi& collections() { return *colls_; }
  fake_battle::FakeBattle& battle() { return battle_; }
  tarnctl::TestGate& gate() { return gate_; }
  // Binds the user to the gate in the locator, as the gate did at its first request: a node that
  // starts again, or Redis that lost its data, drops the binding, and pushes find no gate then.
  tarn::Error BindToGate(int64_t uid);
  const std::string& dir() const { return dir_; }

 private:
  tarn::Error startNode(NodeProc& n);
  tarn::Error startItemNode();
  tarn::Error registerBattle(NodeProc& n);

  std::string dir_, etcd_, kafka_, ns_, keys_;
  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<tarn::testenv::Relay> gateRedis_, udataRelay_;
  std::vector<std::unique_ptr<tarn::testenv::Relay>> rogueRelays_;  // one per node
  std::vector<std::unique_ptr<tarn::testenv::Relay>> rogueMeshRelays_;
  std::shared_ptr<fake_services::UdataApi> udata_;
  std::shared_ptr<fake_services::ItemApi> items_;
  std::shared_ptr<fake_services::GameApi> game_;
  std::shared_ptr<fake_services::CollectionsApi> colls_;
  fake_services::Host udataHost_, peerHost_;
  // The item service's node: ItemApi on its mesh server, its asynchronous calls by its own RPC
  // manager.
  std::shared_ptr<tarn::cluster::node::Node> itemNode_;
  std::unique_ptr<rpc_admin::RPCMgr> itemRPC_;
  fake_battle::FakeBattle battle_, rogue_;
  fakeweb::BattleStore store_;  // outlives the web service that serves it
  std::unique_ptr<fakeweb::Server> web_;
  tarnctl::TestGate gate_;
  std::shared_ptr<tarn::locate::Locator> locator_;
  std::vector<std::unique_ptr<NodeProc>> nodes_;
  std::atomic<int> epoch_{0};
};

}  // namespace conservation
