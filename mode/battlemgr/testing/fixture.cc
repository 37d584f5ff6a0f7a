/*
 * Builds what the battle manager's tests run against and takes it down again: a redis-server
 * process, nodes, a manager wired to a node, and a cluster with fake services. A node is made
 * unstarted, the manager is hung on it, and only then is its loop or the whole node started.
 * Closing goes the other way: the manager first, then its node, and the objects are freed after
 * both, since a closing node may still run work that reads them. Some state is process-wide (the
 * admin proxy and clock, the RPC manager), so whoever set it also has to undo it.
 */
#include "mode/battlemgr/testing/fixture.h"

#include <grpcpp/server_context.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "mode/battlemgr/service/router.h"
#include "tarn/encoding/registry.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/etc.h"
#include "tarn/transport/grpc/grpc.h"
#include "tarn/utils/xfile/xfile.h"
#include "testing/e2e/harness.h"
#include "testing/fake_services/game_fakes.h"
#include "testing/fake_web/keys.h"
#include "testing/support/eventually.h"
#include "testing/support/node.h"

extern char** environ;

namespace battlemgr::fixture {

void InitProcess() { tarn::testenv::InitNodeRuntime(); }

tarn::Error LoadSettings(const std::string& yaml) {
  std::string dir = (std::filesystem::temp_directory_path() / "battle-test-XXXXXX").string();
  // mkdtemp rewrites the X's inside dir itself, so the lines below use the real name, and two
  // calls never share a directory.
  if (mkdtemp(dir.data()) == nullptr) return tarn::errors::New("no temporary directory");
  if (tarn::Error err = tarn::xfile::WriteFile(dir + "/etc.yaml", yaml)) return err;
  tarn::etc::Init(dir);
  return nullptr;
}

std::pair<std::shared_ptr<redis::Client>, tarn::Error> RedisClient(const std::string& addr,
                                                                   int64_t db) {
  redis::Config cfg;
  cfg.Addrs = {addr};
  cfg.DB = db;
  auto [h, err] = redis::NewInstance(cfg);
  if (err) return {nullptr, err};
  return {std::make_shared<redis::Client>(h, std::stop_token{}), nullptr};
}

// Lists the matching keys once and deletes them one by one. The first failure ends the loop with
// the later keys still there; a pattern that matches nothing is a success.
tarn::Error DeleteKeys(redis::Client& rc, const std::string& pattern) {
  auto [keys, err] = rc.Do({"KEYS", pattern});
  if (err) return err;
  for (const auto& k : keys.elements) {
    if (tarn::Error derr = rc.Delete(k.str)) return derr;
  }
  return nullptr;
}

// pid_ is set once the spawn has succeeded, ok_ once the port answers. A server that starts but
// does not listen within 10 s leaves ok_ false, yet the destructor still ends it.
OwnRedis::OwnRedis(std::vector<std::string> extra) {
  const int port = e2e::FreePort();
  addr_ = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args{
      "redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
      "--appendonly", "no",     "--loglevel",         "warning"};
  args.insert(args.end(), extra.begin(), extra.end());
  // argv points into the strings of args, so args must not change between here and the spawn. The
  // null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) return;
  pid_ = pid;
  ok_ = e2e::WaitListening(port, std::chrono::seconds(10));
}

OwnRedis::~OwnRedis() {
  if (pid_ <= 0) return;
  // A stopped process does not act on SIGTERM until it is continued, so without this the waitpid
  // below would block for good.
  Continue();
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

// wait bounds both reads and writes, so it sets how long a call on a stopped server blocks before
// it fails.
std::pair<std::shared_ptr<redis::Client>, tarn::Error> OwnRedis::Client(
    std::chrono::seconds wait) const {
  redis::Config cfg;
  cfg.Addrs = {addr_};
  cfg.ReadTimeout = wait;
  cfg.WriteTimeout = wait;
  auto [h, err] = redis::NewInstance(cfg);
  if (err) return {nullptr, err};
  return {std::make_shared<redis::Client>(h, std::stop_token{}), nullptr};
}

// SIGSTOP freezes the process but the kernel keeps its sockets open: clients see no broken
// connection, only replies that do not come.
void OwnRedis::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  stopped_ = true;
}

void OwnRedis::Continue() {
  // The flag makes a repeated call harmless; tests, their TearDown and the destructor each call
  // this.
  if (stopped_) ::kill(pid_, SIGCONT);
  stopped_ = false;
}

bool Logged(const tarn::testenv::LogCapture& logs, const std::string& level,
            const std::string& part) {
  for (const auto& l : logs.Messages(level)) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// A message that holds part several times counts once, as the comparison adds 0 or 1. Unlike
// Logged, it does not look at the level.
int Count(const tarn::testenv::LogCapture& logs, const std::string& part) {
  int n = 0;
  for (const auto& r : logs.Records()) n += r.message.find(part) != std::string::npos;
  return n;
}

pb::SSCommonRes PreCost(service::BattleMgrRpc& api, int64_t uid, int32_t cost,
                        const std::string& room, const std::string& callerHost) {
  pb::SSBattleStartCostEnergyReq req;
  req.set_uid(uid);
  req.set_room_id(room);
  req.set_cost_energy(cost);
  pb::SSCommonRes res;
  // Without a host the call goes through the gRPC handler and its status must be OK. With one it
  // enters at the method that takes the caller's host as an argument, and the answer is in res
  // alone.
  if (callerHost.empty()) {
    ::grpc::ServerContext ctx;
    EXPECT_TRUE(api.SSBattleStartCostEnergy(&ctx, &req, &res).ok());
  } else {
    api.StartCostEnergyFrom(nullptr, callerHost, req, &res);
  }
  return res;
}

pb::SSCommonRes Settle(service::BattleMgrRpc& api, int64_t uid, int32_t pre, int32_t actual,
                       const std::string& room, const std::string& callerHost) {
  pb::SSBattleSettleEnergyReq req;
  req.set_uid(uid);
  req.set_room_id(room);
  req.set_pre_cost_energy(pre);
  req.set_actual_cost_energy(actual);
  pb::SSCommonRes res;
  if (callerHost.empty()) {
    ::grpc::ServerContext ctx;
    EXPECT_TRUE(api.SSBattleSettleEnergy(&ctx, &req, &res).ok());
  } else {
    api.SettleEnergyFrom(nullptr, callerHost, req, &res);
  }
  return res;
}

// ---- nodes ----

std::shared_ptr<node::Node> MakeNode(const NodeSpec& s, node::testing::RecordingProxy** recorder) {
  InitProcess();
  node::Options o;
  // s.grpc matters only without etcd; a clustered node takes its options from ClusterNodeOptions.
  if (!s.etcd.empty()) {
    o = tarn::testenv::ClusterNodeOptions(s.id, s.etcd, s.redis, s.ns);
  } else {
    o.id = s.id;
    o.name = "battle";
    if (s.grpc) o.transporter = tarn::transport::grpc::NewTransporter();
  }
  // Set after the branches, so the spec's codec, signer and clock win for both kinds of node, even
  // when signer or clock is null.
  o.codec = tarn::encoding::Invoke(s.codec);
  o.signer = s.signer;
  o.clock = s.clock;
  node::Node::ProxyFactory factory = s.proxy;
  // A factory given in the spec wins over recording, and *recorder is then left untouched.
  // Otherwise *recorder borrows a proxy that the factory's result owns, so it must not be used
  // once that proxy is gone.
  if (!factory && s.recording) {
    factory = [recorder](node::Node* n) {
      auto p = std::make_unique<node::testing::RecordingProxy>(n);
      if (recorder) *recorder = p.get();
      return p;
    };
  }
  return node::Node::Make(o, factory);
}

Node::Node(const NodeSpec& wanted, bool startLoop) {
  InitProcess();
  node_ = MakeNode(wanted, &recorder_);
  if (startLoop) node_->StartLoopForTest();
}

Node::~Node() {
  Close();
  node_.reset();
}

void Node::Close() {
  // A test may close the node itself; the destructor's second call then does nothing.
  if (!node_ || closed_) return;
  closed_ = true;
  node_->Close();
  node_->Destroy();
}

// ---- the manager ----

Battle::Battle(node::Node& n, const BattleSpec& s) {
  InitProcess();
  // clock_ and globalProxy_ remember which process-wide settings this object made, so the
  // destructor resets those and leaves others alone.
  if (s.clock) {
    base_admin::SetClock(s.clock);
    clock_ = true;
  }
  if (s.globalProxy) {
    base_admin::SetGProxy(&n.GetProxy());
    globalProxy_ = true;
  }
  mgr_ = std::make_unique<BattleMgr>();
  mgr_->Proxy = &n.GetProxy();
  mgr_->WebUrl = s.webUrl;
  if (s.redis) mgr_->SetRedisClient(s.redis);
  if (s.bus) {
    // The qualified name runs the base class's Init even if BattleMgr overrides it.
    mgr_->base_admin::BaseMgr::Init();
    mgr_->SetEventBus(s.bus);
    mgr_->Start();
  }
  if (s.users) {
    // The parts get a raw pointer back to the manager that holds them, so they must not be used
    // after mgr_ is freed. The destructor therefore drops users_ first.
    users_ = std::make_shared<service::UserMgr>(mgr_.get(), s.dbQueue);
    mgr_->SetUserMgr(users_);
  }
  const std::string id = n.GetProxy().GetID();
  if (s.matchRooms) mgr_->MatchMgr = std::make_shared<service::MatchRoomMgr>(mgr_.get(), id);
  if (s.liveRooms) mgr_->RoomMgr = std::make_shared<service::BattleRoomMgr>(mgr_.get(), id);
  if (s.router) {
    mgr_->router = std::make_shared<service::BattleMgrRouter>(mgr_.get());
    mgr_->router->Init();
  }
  if (s.api) api_ = std::make_unique<service::BattleMgrRpc>(mgr_.get());
}

Battle::~Battle() {
  tarn::IgnoreOnTeardown(Close());
  api_.reset();
  users_.reset();
  mgr_.reset();
  // Only now: the node's close may still run work that reads them.
  if (globalProxy_) base_admin::SetGProxy(nullptr);
  if (clock_) base_admin::SetClock(nullptr);
}

// A failing api does not keep the manager from being closed; the first error is the one returned.
// A second call returns no error, whatever the first one gave.
tarn::Error Battle::Close() {
  if (closed_ || !mgr_) return nullptr;
  closed_ = true;
  tarn::Error first;
  if (api_) first = api_->Close();
  if (tarn::Error err = mgr_->Close(); err && !first) first = err;
  return first;
}

LocalBattle::LocalBattle(const NodeSpec& n, const BattleSpec& b, bool startLoop)
    : node(n, false), battle(node.node(), b) {
  // The node was made with its loop off, so no loop work can meet a half-wired manager.
  if (startLoop) node.node().StartLoopForTest();
}

tarn::Error LocalBattle::Close() {
  tarn::Error err = battle.Close();
  node.Close();
  return err;
}

service::BattleInfoPtr NewBattleInfo(const ServerSpec& s) {
  auto info = std::make_shared<service::S_BattleInfo>();
  info->BattleName = s.name;
  info->ServerId = s.serverId;
  info->GrpcAddr = s.grpcAddr;
  info->SvrAddr = s.svrAddr;
  info->MaxRoom = s.maxRoom;
  info->Status = s.status;
  info->Answered = s.answered;
  return info;
}

service::BattleInfoPtr AddBattle(BattleMgr& mgr, const ServerSpec& s) {
  mgr.AddBattleInfo(NewBattleInfo(s));
  // Looks the server up again by id, so the caller holds the record the manager lists; null if it
  // lists none.
  for (const auto& b : mgr.BattleList()) {
    if (b->ServerId == s.serverId) return b;
  }
  return nullptr;
}

tarn::Error RecordingBus::Publish(std::stop_token, std::string_view topic, const tarn::Dyn& p) {
  std::lock_guard l(mu_);
  got_.push_back({std::string(topic), p});
  return nullptr;
}

// Returns a copy made under the lock, so a test can walk it while other threads still publish.
std::vector<RecordingBus::Published> RecordingBus::Got() {
  std::lock_guard l(mu_);
  return got_;
}

// ---- a cluster ----

Cluster::Cluster() = default;

Cluster::~Cluster() {
  Close();
  node.reset();
  peer.reset();
}

tarn::Error Cluster::Make(const ClusterSpec& s) {
  InitProcess();
  // The process id keeps test processes that share one etcd and Redis apart: "room" in process
  // 4321 becomes "room-4321".
  ns = s.ns + "-" + std::to_string(::getpid());
  NodeSpec n{.id = s.nodeId,
             .codec = "proto",
             .recording = s.recording,
             .etcd = s.etcd,
             .redis = s.redis,
             .ns = ns};
  if (s.web) {
    // The web client must reach 127.0.0.1 itself.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    // Each side signs with its own private key and checks the other's signatures.
    auto nodeKeys = fakeweb::MakeKeyPair();
    auto webKeys = fakeweb::MakeKeyPair();
    web = std::make_shared<fakeweb::Server>(
        fakeweb::MakeSigner(nodeKeys.publicPem, webKeys.privatePem));
    store.Install(*web);
    if (!web->Start()) return tarn::errors::New("the fake web service did not start");
    n.signer = fakeweb::MakeSigner(webKeys.publicPem, nodeKeys.privatePem);
  }
  if (s.battle) {
    if (tarn::Error err = battle.Start()) return err;
  }
  if (!s.hostFakes.empty()) {
    for (const auto& f : s.hostFakes) {
      host.Add(f);
      hostServices_.push_back(f->Name());
    }
    if (tarn::Error err = host.Start({.etcdAddr = s.etcd, .ns = ns})) return err;
  }
  node = MakeNode(n, &recorder);
  if (!s.peerId.empty()) {
    peer = MakeNode({.id = s.peerId,
                     .codec = "proto",
                     .recording = false,
                     .etcd = s.etcd,
                     .redis = s.redis,
                     .ns = ns});
    for (const auto& f : s.peerFakes) {
      // This shared_ptr points at the gRPC service but shares ownership of the fake f, so the fake
      // lives as long as the provider entry does.
      peer->GetProxy().AddServiceProvider(f->Name(),
                                          std::shared_ptr<::grpc::Service>(f, f->Service()));
    }
    if (s.peerRPC) peerRPC = std::make_unique<rpc_admin::RPCMgr>(&peer->GetProxy());
  }
  // The node's RPC manager is the process-wide one, which Close looks up again; the peer's above
  // is an object of this cluster.
  if (s.rpcMgr) rpc_admin::NewRPCMgr(&node->GetProxy());
  return nullptr;
}

tarn::Error Cluster::Start() {
  for (auto* n : {node.get(), peer.get()}) {
    if (n == nullptr) continue;
    n->Init();
    n->Start();
  }
  if (peerRPC) peerRPC->start();
  // Start returns once the node sees the peer, so a test can call it straight away.
  if (peer && !tarn::testenv::Eventually(
                  [&] { return node->GetProxy().HasNode(peer->GetProxy().GetID()); })) {
    return tarn::errors::New("the peer node was not linked");
  }
  return nullptr;
}

tarn::Error Cluster::HostDown() {
  host.Down();
  for (const std::string& service : hostServices_) {
    auto [c, err] = rpc_admin::ClientConnByUID({}, 1, service);
    if (err) return err;
    // Waits until the channel has noticed the loss, so that a later call does not start on a
    // connection still marked ready. The false asks for the state without triggering a reconnect.
    if (c.conn &&
        !tarn::testenv::Eventually([&] { return c.conn->GetState(false) != GRPC_CHANNEL_READY; })) {
      return tarn::errors::New("the connection to " + service +
                               " still up after the host went down");
    }
  }
  return nullptr;
}

void Cluster::Close() {
  if (closed_) return;
  closed_ = true;
  // The process-wide RPC manager stays after its node: its own refresh ends before the node does.
  if (rpc_admin::RPCMgr* m = rpc_admin::globalRPCMgr();
      m && node && m->proxy() == &node->GetProxy())
    rpc_admin::StopRPCMgr();
  // The nodes close before the fakes below stop, so work they finish while closing can still reach
  // those services.
  for (auto* n : {node.get(), peer.get()}) {
    if (n == nullptr) continue;
    n->Close();
    n->Destroy();
  }
  peerRPC.reset();
  if (web) web->Stop();
  battle.Stop();
  host.Stop();
}

namespace {

class AtExit : public ::testing::Environment {
 public:
  explicit AtExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  void TearDown() override {
    // fn_ is emptied before the call, so a second TearDown, as under --gtest_repeat, does nothing.
    if (fn_) std::exchange(fn_, nullptr)();
  }

 private:
  std::function<void()> fn_;
};

}  // namespace

// GoogleTest takes ownership of the environment and tears environments down after the last test,
// in reverse order of adding: what was registered last closes first.
void CloseAtExit(std::function<void()> fn) {
  ::testing::AddGlobalTestEnvironment(new AtExit(std::move(fn)));
}

void World::Close() {
  if (manager) tarn::IgnoreOnTeardown(manager->Close());
  cluster.Close();
}

bool RequireEtcdAndRedis() {
  const bool present = !tarn::testenv::EtcdAddr().empty() && !tarn::testenv::RedisAddr().empty();
  // The macro sits in a lambda so that a return inside it, as GoogleTest's skip and fatal macros
  // have, leaves the lambda only. The caller still gets the bool and must itself return on false.
  [present] { TARN_REQUIRE_SERVICE(present, "TARN_TEST_ETCD_ADDR and TARN_TEST_REDIS_ADDR"); }();
  return present;
}

}  // namespace battlemgr::fixture
