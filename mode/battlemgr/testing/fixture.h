// What the battle manager's tests and benchmarks share: the node they run on, the nodes and fakes
// of a cluster on the services testing/services.sh starts, and the BattleMgr with the parts a
// test asks for. Everything is ended in one order: the manager first (its jobs, users and actors
// hold the node), then the nodes, then the fakes they called.
//
//   LocalBattle w({.id = "bm1"}, {.users = true, .api = true});  // a recording node of its own
//   w.mgr(); w.battle.api(); w.node.recorder();                   // ends with w
//
//   tarn::Error Make(MyWorld& w, const std::string& etcd, const std::string& redis) {
//     if (auto err = w.cluster.Make({.etcd = etcd, .redis = redis, .ns = "bm-x", .peerId = "87",
//                                    .peerFakes = {w.udata}})) return err;
//     w.manager = std::make_unique<Battle>(*w.cluster.node, BattleSpec{.router = true});
//     return w.cluster.Start();                     // the route handler went in before
//   }
//   w_ = SharedWorld<MyWorld>(Make);                // in SetUp; once per process
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base_admin/base_admin.h"
#include "base/redis/redis.h"
#include "base/rpc_admin/rpc_admin.h"
#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "mode/battlemgr/testing/null_bus.h"
#include "tarn/cluster/node/testing.h"
#include "tarn/crypto/crypto.h"
#include "tarn/errors/error.h"
#include "tarn/errors/teardown.h"
#include "tarn/eventbus/eventbus.h"
#include "tarn/utils/xtime/xtime.h"
#include "testing/fake_battle/fake_battle.h"
#include "testing/fake_services/fake_services.h"
#include "testing/fake_services/game_fakes.h"
#include "testing/fake_services/item_rpc.h"
#include "testing/fake_web/battle_store.h"
#include "testing/fake_web/fake_web.h"
#include "testing/support/log.h"
#include "testing/support/services.h"

namespace battlemgr::fixture {

namespace node = tarn::cluster::node;
using service::BattleMgr;

// Once per process: the codecs and the task pool.
void InitProcess();
// Loads the settings from yaml, written to etc.yaml in a fresh temporary directory.
tarn::Error LoadSettings(const std::string& yaml);
// A client of the Redis at addr (database db).
[[nodiscard]] std::pair<std::shared_ptr<redis::Client>, tarn::Error> RedisClient(
    const std::string& addr, int64_t db = 0);
// Deletes the keys matching pattern: what an earlier run of the test left in the shared Redis
// (keys that outlive a process by design, such as the energy ledger).
tarn::Error DeleteKeys(redis::Client& rc, const std::string& pattern);

// Whether a log line of that level holds part; how many lines of any level hold it.
bool Logged(const tarn::testenv::LogCapture& logs, const std::string& level,
            const std::string& part);
int Count(const tarn::testenv::LogCapture& logs, const std::string& part);

// A redis-server of the test's own on a free loopback port, which the test can stop (SIGSTOP) as
// a hung Redis would be, so no other test's Redis is held. Ended (continued first) with the
// object.
class OwnRedis {
 public:
  // extra: redis-server options beside those that keep no data ("--appendonly", "yes", ...).
  explicit OwnRedis(std::vector<std::string> extra = {});
  ~OwnRedis();
  OwnRedis(const OwnRedis&) = delete;
  OwnRedis& operator=(const OwnRedis&) = delete;

  // Whether it started and takes connections.
  bool ok() const { return ok_; }
  const std::string& addr() const { return addr_; }
  // A client whose replies wait up to wait: a stopped server never makes it give up while the
  // test looks.
  [[nodiscard]] std::pair<std::shared_ptr<redis::Client>, tarn::Error> Client(
      std::chrono::seconds wait = std::chrono::seconds(120)) const;
  void Stop();
  void Continue();

 private:
  int pid_ = -1;
  bool ok_ = false;
  bool stopped_ = false;
  std::string addr_;
};

// A battle server's energy calls on api, from callerHost ("": as an in-process call, which acts
// for any room).
pb::SSCommonRes PreCost(service::BattleMgrRpc& api, int64_t uid, int32_t cost,
                        const std::string& room, const std::string& callerHost = "");
pb::SSCommonRes Settle(service::BattleMgrRpc& api, int64_t uid, int32_t pre, int32_t actual,
                       const std::string& room, const std::string& callerHost = "");

// ---- nodes ----

struct NodeSpec {
  std::string id = "bm1";
  std::string codec = "json";
  bool grpc = false;                 // a gRPC transporter (always on a cluster node)
  bool recording = true;             // a RecordingProxy; false: the node's own proxy
  node::Node::ProxyFactory proxy{};  // a proxy of the test's own, over both
  std::shared_ptr<tarn::crypto::Signer> signer{};
  // The clock the node's timers follow (the system's when null): a test's manual clock fires
  // them as the test advances it.
  const tarn::xtime::Clock* clock = nullptr;
  // Set: the node joins a cluster: link server on 127.0.0.1:0, registry on etcd and locator on
  // Redis under ns, mesh server on 127.0.0.1:0.
  std::string etcd{}, redis{}, ns{};
};

// The node wanted describes; *recorder (when given) points at its RecordingProxy, if it has one.
std::shared_ptr<node::Node> MakeNode(const NodeSpec& wanted,
                                     node::testing::RecordingProxy** recorder = nullptr);

// One node out of any cluster, its dispatch loop running (unless startLoop is false: then the
// test starts it).
class Node {
 public:
  explicit Node(const NodeSpec& wanted, bool startLoop = true);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  node::Node& node() { return *node_; }
  node::Proxy& proxy() { return node_->GetProxy(); }
  node::testing::RecordingProxy* recorder() { return recorder_; }
  // Closes and destroys the node; again changes nothing.
  void Close();

 private:
  std::shared_ptr<node::Node> node_;
  node::testing::RecordingProxy* recorder_ = nullptr;
  bool closed_ = false;
};

// ---- the manager ----

struct BattleSpec {
  const tarn::xtime::Clock* clock = nullptr;  // base_admin's clock while the manager lives
  bool globalProxy = false;                   // base_admin::SetGProxy to the node's proxy
  std::shared_ptr<redis::Client> redis{};
  // Set: the service base's event queue and publisher run, handing events to it.
  std::shared_ptr<tarn::eventbus::Eventbus> bus{};
  bool users = false;  // a UserMgr (with dbQueue when one is given)
  std::shared_ptr<base_admin::MgrDBChan> dbQueue{};
  bool matchRooms = false;  // a MatchRoomMgr under the node's id
  bool liveRooms = false;   // a BattleRoomMgr under the node's id
  bool router = false;      // route 2, its handler added (so before the node starts)
  bool api = false;         // a BattleMgrRpc of the test's (not the manager's own server)
  std::string webUrl{};
};

// A BattleMgr on a node with the parts wanted names. Close ends it, the destructor frees it: a node
// closes between the two, so nothing the manager armed runs on a freed manager.
class Battle {
 public:
  Battle(node::Node& n, const BattleSpec& wanted);
  ~Battle();
  Battle(const Battle&) = delete;
  Battle& operator=(const Battle&) = delete;

  BattleMgr& mgr() { return *mgr_; }
  service::UserMgr& users() { return *users_; }
  std::shared_ptr<service::UserMgr> usersPtr() { return users_; }
  service::BattleMgrRpc& api() { return *api_; }
  // Ends the parts in order: the test's BattleMgrApi, then the manager (room check, monitor,
  // users, actors). Answers the first failure; again changes nothing. The node stays; the clock
  // and the global proxy are put back when the Battle is freed.
  tarn::Error Close();

 private:
  bool closed_ = false;
  std::unique_ptr<BattleMgr> mgr_;
  std::shared_ptr<service::UserMgr> users_;
  std::unique_ptr<service::BattleMgrRpc> api_;
  bool clock_ = false, globalProxy_ = false;
};

// A node of its own with a manager on it: the dispatch loop starts once the parts are built
// (unless startLoop is false). Ends the manager, then the node.
class LocalBattle {
 public:
  LocalBattle(const NodeSpec& n, const BattleSpec& b, bool startLoop = true);
  ~LocalBattle() { tarn::IgnoreOnTeardown(Close()); }
  // The manager's close failure, if any.
  tarn::Error Close();

  BattleMgr& mgr() { return battle.mgr(); }
  node::Proxy& proxy() { return node.proxy(); }

  Node node;
  Battle battle;
};

// A battle server as SSRegisterBattle leaves it, not yet listed.
struct ServerSpec {
  int32_t serverId = 7;
  std::string grpcAddr = "127.0.0.1:9100";
  std::string svrAddr = "127.0.0.1:7001";
  int32_t maxRoom = 100;
  int32_t status = 0;
  std::string name{};
  // Its address answered a health check already: chosen for rooms at once.
  bool answered = true;
};
service::BattleInfoPtr NewBattleInfo(const ServerSpec& s);
// Lists it with the manager; answers the listed record of its ServerId (null when none).
service::BattleInfoPtr AddBattle(BattleMgr& mgr, const ServerSpec& s);

// An event bus that keeps everything it is handed.
class RecordingBus : public NullBus {
 public:
  struct Published {
    std::string topic;
    tarn::Dyn payload;
  };
  tarn::Error Publish(std::stop_token, std::string_view topic, const tarn::Dyn& p) override;
  std::vector<Published> Got();
  // The records published under topic, in order.
  template <class T>
  std::vector<T> Of(std::string_view topic) {
    std::vector<T> out;
    for (const auto& p : Got()) {
      if (p.topic == topic)
        out.push_back(*static_cast<const T*>(p.payload.AsRecord().object.get()));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<Published> got_;
};

// ---- a cluster ----

struct ClusterSpec {
  std::string etcd{}, redis{};
  std::string ns{};  // the registry's and locator's namespace; the process id is appended
  std::string nodeId = "41";
  bool recording = false;  // the battle manager's node records its link operations
  // A second node carrying these fakes on its mesh server ("" none).
  std::string peerId{};
  std::vector<std::shared_ptr<fake_services::Fake>> peerFakes{};
  bool peerRPC = false;  // an RPC manager of the peer's own (made, started with the nodes)
  // Fakes on a mesh server of their own, registered in etcd under ns (found by discovery).
  std::vector<std::shared_ptr<fake_services::Fake>> hostFakes{};
  bool rpcMgr = true;   // the process-wide RPC manager on the battle manager's node
  bool web = false;     // the signed fake web service with the battle store
  bool battle = false;  // the fake battle server
};

// The nodes and fakes of a cluster on real etcd and Redis. The process-wide RPC manager lives on
// the first one made, so a binary makes one and keeps it.
class Cluster {
 public:
  Cluster();
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Starts the fakes and makes the nodes (not started: parts add their handlers first).
  tarn::Error Make(const ClusterSpec& wanted);
  // Starts the nodes (and the peer's RPC manager) and waits until the peer is linked.
  tarn::Error Start();
  // Ends the nodes, the peer's RPC manager, then the fakes; again changes nothing.
  void Close();
  // Takes the host of the fakes down as a process that died (host.Down) and waits until the
  // process-wide RPC manager's connections to its services have seen the drop. A call made in
  // between goes out on a connection that is still up by its own account, and fails with an
  // outcome the caller cannot know: that is a cut call, not a service found down.
  tarn::Error HostDown();

  std::string ns;
  std::shared_ptr<node::Node> node;
  node::testing::RecordingProxy* recorder = nullptr;
  std::shared_ptr<node::Node> peer;
  std::unique_ptr<rpc_admin::RPCMgr> peerRPC;
  std::shared_ptr<fakeweb::Server> web;
  fakeweb::BattleStore store;
  fake_battle::FakeBattle battle;
  fake_services::Host host;

 private:
  bool closed_ = false;
  std::vector<std::string> hostServices_;
};

// The item service's asynchronous calls (SSOpUserItem, the JSON arguments) served by a peer's RPC
// manager into a fake ItemApi, as the item service's node answers them.
using fake_services::ServeItemsByAsyncRPC;

// Runs fn once every test of the binary has run (a global test environment's tear-down), for
// what lives as long as the process-wide RPC manager; later registrations run first.
void CloseAtExit(std::function<void()> fn);

// What a binary's integration tests share for the life of the process (the RPC manager is
// process-wide): a cluster and, when a test builds one, the manager on its node.
struct World {
  virtual ~World() = default;
  // The manager first, then the cluster.
  void Close();

  Cluster cluster;
  std::unique_ptr<Battle> manager;
};

// Skips the test (fails it under TARN_TEST_REQUIRE_SERVICES=1) unless etcd and Redis are there;
// answers whether they are.
bool RequireEtcdAndRedis();

// The process's one W (a World), made by make(w, etcd, redis) at the first call and ended after
// the last test. Null when etcd or Redis is missing (the test is skipped) or making it failed (the
// test fails, its body does not run); SetUp returns then.
template <class W>
W* SharedWorld(tarn::Error (*make)(W& w, const std::string& etcd, const std::string& redis)) {
  if (!RequireEtcdAndRedis()) return nullptr;
  static W* world = [make]() -> W* {
    auto* w = new W;
    CloseAtExit([w] {
      w->Close();
      delete w;
    });
    if (tarn::Error err = make(*w, tarn::testenv::EtcdAddr(), tarn::testenv::RedisAddr())) {
      ADD_FAILURE() << err.Text();
      return nullptr;
    }
    return w;
  }();
  // Fatal, so the test's body does not run.
  if (world == nullptr) [] { FAIL() << "the shared world was not made"; }();
  return world;
}

}  // namespace battlemgr::fixture
