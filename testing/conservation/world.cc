/*
 * Brings up a small battle cluster, breaks parts of it on request and takes it down again. Up goes
 * in order of need: Redis and its relay, the game services, the web service, the battle servers
 * and the gate, and last the node processes, whose settings name the addresses gained before. Up,
 * Ready and the thread of RestartLater share startNode, so a node started again passes the same
 * registration and waits as at first. A restart leaves its error in the node, where Ready picks it
 * up after joining the thread. Relays keep their addresses while what stands behind them moves.
 */
#include "testing/conservation/world.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/registry/etcd/etcd.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "testing/fake_services/item_rpc.h"
#include "testing/fake_web/keys.h"
#include "testing/support/eventually.h"
#include "testing/support/listening.h"
#include "testing/support/node.h"
#include "testing/support/paths.h"

namespace conservation {

using namespace std::chrono_literals;

namespace {

std::string List(const std::string& addr) { return "[\"" + addr + "\"]"; }

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

tarn::Error Failed(const std::string& what, const tarn::Error& why) {
  return tarn::errors::New(what + ": " + why.Text());
}

}  // namespace

// The error of Down is dropped here, so a caller that wants to know how the nodes ended calls Down
// itself. The node list is empty after that, and this second call goes over no node again.
World::~World() { tarn::IgnoreOnTeardown(Down()); }

tarn::Error World::Up(const std::string& dir, const std::string& etcd, const std::string& kafka) {
  dir_ = dir;
  etcd_ = etcd;
  // Without the suite's Kafka the nodes' events wait for a broker that never comes: harmless.
  kafka_ = kafka.empty() ? "127.0.0.1:1" : kafka;
  // The process id keeps runs that share one etcd apart: registrations, locator keys and the event
  // prefix all start from this name.
  ns_ = "conservation-" + std::to_string(::getpid());
  keys_ = dir_ + "/keys";
  ::mkdir(keys_.c_str(), 0700);
  for (const char* k : {"node", "web"}) {
    if (!e2e::WriteKeyPair(keys_, k)) return tarn::errors::New("key pair " + std::string(k));
  }

  redis_ = std::make_unique<RedisServer>(dir_ + "/redis");
  if (tarn::Error err = redis_->Start()) return Failed("redis", err);
  // Redis takes a new port at each start, while the relay's address holds. The gate and the
  // locator are given the relay's, and RestartRedis only has to point it at the new port.
  gateRedis_ = std::make_unique<tarn::testenv::Relay>(
      tarn::testenv::Relay::Options{.upstream = redis_->Addr()});
  if (!gateRedis_->Start()) return tarn::errors::New("no port for the Redis relay");

  // The user-data service alone behind its relay: its faults touch no other service.
  udata_ = std::make_shared<fake_services::UdataApi>();
  udata_->defaultEnergy = kStartEnergy;
  udataHost_.Add(udata_);
  // The relay starts with no upstream because each side needs the other's address: the service
  // advertises the relay's when it starts, and its own is known only after that. SetUpstream then
  // closes the circle.
  udataRelay_ = std::make_unique<tarn::testenv::Relay>(tarn::testenv::Relay::Options{});
  if (!udataRelay_->Start()) return tarn::errors::New("no port for the user-data relay");
  if (tarn::Error err = udataHost_.Start(
          {.etcdAddr = etcd_, .ns = ns_, .id = "udata-" + ns_, .advertise = udataRelay_->Addr()})) {
    return Failed("user-data service", err);
  }
  udataRelay_->SetUpstream(udataHost_.Addr());
  peerHost_.Add(std::make_shared<fake_services::EquipApi>());
  colls_ = std::make_shared<fake_services::CollectionsApi>();
  peerHost_.Add(colls_);
  game_ = std::make_shared<fake_services::GameApi>();
  items_ = std::make_shared<fake_services::ItemApi>();
  peerHost_.Add(game_);
  peerHost_.Add(std::make_shared<fake_services::GameDB>());
  if (tarn::Error err = peerHost_.Start({.etcdAddr = etcd_, .ns = ns_, .id = "peers-" + ns_})) {
    return Failed("game services", err);
  }
  if (tarn::Error err = startItemNode()) return Failed("the item service's node", err);

  // The web service checks with the node's public key and signs with its own private one. The
  // nodes get the other half of each pair in startNode, so the two places must change together.
  web_ = std::make_unique<fakeweb::Server>(fakeweb::MakeSigner(
      ReadFile(keys_ + "/node_public.pem"), ReadFile(keys_ + "/web_private.pem")));
  store_.Install(*web_);
  if (!web_->Start()) return tarn::errors::New("the battle-store web service did not start");
  if (tarn::Error err = battle_.Start()) return Failed("battle server", err);
  // The rogue never answers a health check, so no node chooses it for a room.
  rogue_.knobs.ping = false;
  if (tarn::Error err = rogue_.Start()) return Failed("rogue battle server", err);
  if (tarn::Error err = gate_.Start(tarnctl::GateEndpoints{.etcdAddr = etcd_,
                                                           .redisAddr = gateRedis_->Addr(),
                                                           .ns = ns_,
                                                           .locatePrefix = ns_ + ":locate",
                                                           .gateId = "gate-" + ns_})) {
    return Failed("test gate", err);
  }
  // The prefix is the same as the gate's and the nodes' own, so a binding written by BindToGate is
  // found by them.
  locator_ = tarn::locate::redis::NewLocator({tarn::locate::redis::WithAddrs({gateRedis_->Addr()}),
                                              tarn::locate::redis::WithPrefix(ns_ + ":locate")});

  for (const char* id : {"1", "2"}) {
    auto n = std::make_unique<NodeProc>();
    n->id = id;
    n->dir = dir_ + "/battle_node_" + id;
    // Held for the run: the node has it back when it starts again.
    n->port = PortClaim::Take();
    if (n->port.Port() == 0) return tarn::errors::New("no port for node " + n->id);
    n->addr2 = "127.0.0.1:" + std::to_string(n->port.Port());
    n->meshPort = PortClaim::Take();
    if (n->meshPort.Port() == 0) return tarn::errors::New("no mesh port for node " + n->id);
    n->mesh = "127.0.0.1:" + std::to_string(n->meshPort.Port());
    n->redisRoad = std::make_unique<tarn::testenv::Relay>(
        tarn::testenv::Relay::Options{.upstream = redis_->Addr()});
    if (!n->redisRoad->Start()) return tarn::errors::New("no port for a Redis relay");
    auto relay = std::make_unique<tarn::testenv::Relay>(
        tarn::testenv::Relay::Options{.upstream = n->addr2, .sourceHost = "127.0.0.2"});
    if (!relay->Start()) return tarn::errors::New("no port for a rogue relay");
    rogueRelays_.push_back(std::move(relay));
    auto mesh = std::make_unique<tarn::testenv::Relay>(
        tarn::testenv::Relay::Options{.upstream = n->mesh, .sourceHost = "127.0.0.2"});
    if (!mesh->Start()) return tarn::errors::New("no port for a rogue relay");
    rogueMeshRelays_.push_back(std::move(mesh));
    // Each turn adds one entry to nodes_, rogueRelays_ and rogueMeshRelays_. RegisterRogue,
    // RogueAddr and RogueMeshAddr rely on the same index meaning the same node in all three.
    nodes_.push_back(std::move(n));
  }
  for (auto& n : nodes_) {
    if (tarn::Error err = startNode(*n)) return err;
  }
  return RegisterRogue();
}

tarn::Error World::startItemNode() {
  namespace reg = tarn::registry::etcd;
  namespace loc = tarn::locate::redis;
  tarn::testenv::InitNodeRuntime();
  // In etcd under the run's namespace, where the battle nodes look for "itemapi"; its locator goes
  // by the gate's road to Redis, which follows Redis when it restarts.
  tarn::cluster::node::Options o = tarn::testenv::ClusterNodeOptions(
      kItemNodeId, reg::NewRegistry({reg::WithAddrs({etcd_}), reg::WithNamespace(ns_)}),
      loc::NewLocator({loc::WithAddrs({gateRedis_->Addr()}), loc::WithPrefix(ns_ + ":locate")}));
  // Not a battle node: the gate never sends a join to it (its one route is its asynchronous
  // calls').
  o.name = "item";
  itemNode_ = tarn::cluster::node::Node::Make(o, nullptr);
  // The service and the asynchronous handlers are added before Init and Start, so the node does
  // not come up without them.
  itemNode_->GetProxy().AddServiceProvider(
      items_->Name(), std::shared_ptr<::grpc::Service>(items_, items_->Service()));
  itemRPC_ = std::make_unique<rpc_admin::RPCMgr>(&itemNode_->GetProxy());
  fake_services::ServeItemsByAsyncRPC(*itemRPC_, items_);
  itemNode_->Init();
  itemNode_->Start();
  // Start hands back no error here, so the node's state is what tells whether it came up.
  if (itemNode_->GetState() != tarn::cluster::State::Work) {
    return tarn::errors::New("it did not start");
  }
  return nullptr;
}

// Returns once the node listens, has the battle server registered, shows in etcd and has ended its
// start, in that order. Only then does live turn true. On an error it stays false, as the callers
// left it, so no call is sent to a node that is half up.
tarn::Error World::startNode(NodeProc& n) {
  // The cluster address may change at each start, so its port is left to the system. addr2 and the
  // mesh address are the claimed ports, since the rogue's relays keep pointing at them over a
  // restart.
  const std::vector<tarnctl::Override> o = {
      {"cluster.node.id", "\"" + n.id + "\""},
      {"cluster.node.addr", "127.0.0.1:0"},
      {"cluster.node.addr2", n.addr2},
      {"transport.grpc.server.addr", n.mesh},
      {"transport.grpc.client.timeout", std::to_string(kNodeCallTimeout.count()) + "s"},
      {"crypto.rsa.signer.publicKey", keys_ + "/web_public.pem"},
      {"crypto.rsa.signer.privateKey", keys_ + "/node_private.pem"},
      {"crypto.rsa.signer.padding", "PSS"},
      {"redis.default.addrs", List(n.redisRoad->Addr())},
      // A command Redis does not answer is sent again twice, each waited for this long: a node
      // whose road stalls past a claim's lease still writes its answer once the road flows.
      {"redis.default.readTimeout", "2s"},
      {"locate.redis.addrs", List(n.redisRoad->Addr())},
      {"locate.redis.prefix", ns_ + ":locate"},
      {"registry.etcd.addrs", List(etcd_)},
      {"registry.etcd.namespace", ns_},
      // A killed node leaves etcd within two seconds, so joins go to the other one.
      {"registry.etcd.retryInterval", "1s"},
      {"eventbus.kafka.addrs", List(kafka_)},
      {"eventbus.kafka.prefix", ns_ + ":eventbus"},
      {"web_url", web_->URL()},
      {"shutdownMaxWaitTime", "5s"},
  };
  if (tarn::Error err = e2e::WriteSettings(n.dir, "etc/battle_node/etc.yaml", o)) {
    return Failed("settings of node " + n.id, err);
  }
  // Starts count from 1, so the first log is battle_node.1.log. A log for each start keeps the
  // wait below from finding the box of an earlier one, and Down reads them all by this count.
  const std::string log = n.dir + "/battle_node." + std::to_string(++n.starts) + ".log";
  if (!n.proc.Start({tarn::testenv::BuildPath(BATTLE_NODE_PROGRAM), "--etc", "etc", "--s_env", "0"},
                    n.dir, log) ||
      !tarn::testenv::WaitListening(n.addr2, 120s)) {
    return tarn::errors::New("battle node " + n.id + " did not come up (" + log + ")");
  }
  if (tarn::Error err = registerBattle(n)) return err;
  if (!tarn::testenv::Eventually([&] { return gate_.Nodes().count(n.id) == 1; }, 60s, 50ms)) {
    return tarn::errors::New("battle node " + n.id + " is not in etcd");
  }
  // Its start has ended once it shows its box (after its watches are up): a fault of the run
  // meets a node that serves, not one still starting, whose start ends it at a failed watch.
  const std::string box = "| ID: " + n.id + " ";
  if (!tarn::testenv::Eventually(
          [&] {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            return text.str().find(box) != std::string::npos;
          },
          120s, 100ms)) {
    return tarn::errors::New("battle node " + n.id + " did not end its start (" + log + ")");
  }
  n.paused = false;
  n.killed = false;
  n.live = true;
  return nullptr;
}

// The call can fail on its way or be answered with a code other than 0. Both count as failure, and
// the text gives the call's error if there is one, else the code.
tarn::Error World::registerBattle(NodeProc& n) {
  fake_battle::Registration reg;
  reg.serverId = kServerId;
  reg.svrAddr = "127.0.0.1:7001";
  auto [code, err] = battle_.Register(n.addr2, reg, 30s);
  if (err || code != 0) {
    return tarn::errors::New("battle server registration with node " + n.id + ": " +
                             (err ? err.Text() : std::to_string(code)));
  }
  return nullptr;
}

// Nodes that are not live are skipped without an error. startNode registers only the true battle
// server, so a node started again has the rogue only after another call of this.
tarn::Error World::RegisterRogue() {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i]->live) continue;
    fake_battle::Registration reg;
    reg.serverId = kRogueServerId;
    reg.svrAddr = "127.0.0.1:7066";
    auto [code, err] = rogue_.Register(rogueRelays_[i]->Addr(), reg, 30s);
    if (err || code != 0) {
      const auto& r = *rogueRelays_[i];
      return tarn::errors::New(tarn::Sprintf(
          "rogue registration with node %s: %s (its relay took %d connections, reached the node "
          "for %d: %s)",
          nodes_[i]->id, err ? err.Text() : std::to_string(code), r.Accepted(),
          r.Accepted() - r.Unreached(), r.LastUnreached()));
    }
  }
  return nullptr;
}

// The node is matched by its address in memory, not by its id. One that is not of this world gives
// an empty string.
std::string World::RogueAddr(const NodeProc& n) const {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].get() == &n) return rogueRelays_[i]->Addr();
  }
  return "";
}

std::string World::RogueMeshAddr(const NodeProc& n) const {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].get() == &n) return rogueMeshRelays_[i]->Addr();
  }
  return "";
}

tarn::Error World::BindToGate(int64_t uid) {
  return locator_->BindGate(std::stop_token(), uid, gate_.id());
}

NodeProc* World::NodeById(const std::string& id) {
  for (auto& n : nodes_) {
    if (n->id == id) return n.get();
  }
  return nullptr;
}

// live is cleared twice: first so that no new call picks the node, then again because Resume sets
// it from the process, which still runs at that point.
void World::Kill(NodeProc& n) {
  n.live = false;
  if (n.paused) Resume(n);
  n.live = false;
  n.killed = true;
  n.proc.Kill();
}

// live goes false before the signal, so callers on other threads turn away from the node before it
// stops answering.
void World::Pause(NodeProc& n) {
  n.live = false;
  n.paused = true;
  // A node already reaped has no id: kill(-1) would stop every process of the machine.
  if (n.proc.pid() > 0) ::kill(n.proc.pid(), SIGSTOP);
}

void World::Resume(NodeProc& n) {
  if (!n.paused) return;
  if (n.proc.pid() > 0) ::kill(n.proc.pid(), SIGCONT);
  n.paused = false;
  n.live = n.proc.Running();
}

// A stopped process handles SIGTERM only once it continues, so a paused node is resumed first. As
// in Kill, Resume turns live on again and it has to be cleared after.
void World::Terminate(NodeProc& n) {
  n.live = false;
  if (n.paused) Resume(n);
  n.live = false;
  n.killed = true;
  ::kill(n.proc.pid(), SIGTERM);
}

// A second call before Ready has joined the thread does nothing: assigning over a joinable
// std::thread would end the program. The thread holds a reference to the node, so the node must
// outlive it, and Down joins before it clears the list.
void World::RestartLater(NodeProc& n) {
  if (n.restart.joinable()) return;
  n.live = false;
  n.restart = std::thread([this, &n] {
    if (n.proc.Running()) {
      // A node that was told to terminate has 30 seconds to end with status 0. Otherwise it is not
      // started here and the error waits in restartErr.
      auto [status, inTime] = n.proc.Wait(30s);
      if (!inTime || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        n.restartErr = tarn::errors::New("battle node " + n.id + " did not stop cleanly (" +
                                         n.proc.log() + ")");
        return;
      }
    }
    n.restartErr = startNode(n);
  });
}

// Joining comes before reading restartErr, which the thread writes without a lock. The first error
// is kept while the other nodes are still seen to. If a restart failed and the process is gone, it
// is started once more below, yet the first error is returned even when that start succeeds.
tarn::Error World::Ready() {
  tarn::Error first;
  for (auto& n : nodes_) {
    if (n->paused) Resume(*n);
    if (n->restart.joinable()) n->restart.join();
    if (n->restartErr && !first) first = n->restartErr;
    n->restartErr = nullptr;
    if (!n->proc.Running()) {
      // killed marks an end the run asked for, and startNode clears it on success. A node found
      // ended without it is an error, though it is started again all the same.
      if (!n->killed && !first) {
        first =
            tarn::errors::New("battle node " + n->id + " ended by itself (" + n->proc.log() + ")");
      }
      n->live = false;
      if (tarn::Error err = startNode(*n); err && !first) first = err;
    }
  }
  if (first) return first;
  // A node that was away from etcd (paused past its lease) is back in it.
  for (auto& n : nodes_) {
    if (!tarn::testenv::Eventually([&] { return gate_.Nodes().count(n->id) == 1; }, 60s, 50ms)) {
      return tarn::errors::New("battle node " + n->id + " is not in etcd");
    }
  }
  return nullptr;
}

tarn::Error World::RestartRedis(bool keep) {
  // The count rises before the data goes, so whoever finds the data missing can already read the
  // new epoch.
  if (!keep) ++epoch_;
  tarn::Error err = redis_->Restart(keep);
  // The roads are turned even when the restart failed, and its error is returned after.
  ForEachRedisRoad([&](tarn::testenv::Relay& r) {
    r.SetUpstream(redis_->Addr());
    // Connections to the Redis that went are of no use.
    r.Cut();
  });
  return err;
}

void World::ForEachRedisRoad(const std::function<void(tarn::testenv::Relay&)>& f) {
  if (gateRedis_) f(*gateRedis_);
  for (auto& n : nodes_) {
    if (n->redisRoad) f(*n->redisRoad);
  }
}

// Goes on past a node that ended badly and gathers every complaint into one error. The nodes stop
// first, while Redis, the game services and the gate still run, so that their clean stop does not
// meet missing peers.
tarn::Error World::Down() {
  std::string bad;
  for (auto& n : nodes_) {
    // The thread may be starting this very process, so it has to end before the process is stopped
    // and the node destroyed. A paused node is then resumed so that it can act on the request to
    // stop.
    if (n->restart.joinable()) n->restart.join();
    if (n->paused) Resume(*n);
    if (n->proc.Running()) {
      auto [status, inTime] = n->proc.Stop(30s);
      if (!inTime || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        bad += " node " + n->id + " did not stop cleanly (" + n->proc.log() + ");";
      }
    }
    // Every start's output, the killed ones' too: a sanitizer's report ends the process.
    for (int i = 1; i <= n->starts; ++i) {
      const std::string log = n->dir + "/battle_node." + std::to_string(i) + ".log";
      const std::string text = ReadFile(log);
      for (const char* sign : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
        if (text.find(sign) != std::string::npos)
          bad += std::string(" ") + sign + " in " + log + ";";
      }
    }
  }
  nodes_.clear();
  gate_.Stop();
  // The locator reaches Redis by the gate's relay, so it is released before the relay, and the
  // relay before Redis.
  locator_.reset();
  battle_.Stop();
  rogue_.Stop();
  // web_ and itemNode_ are still null when Up failed before making them, and Down has to work then
  // too.
  if (web_) web_->Stop();
  udataHost_.Stop();
  peerHost_.Stop();
  if (itemNode_) {
    itemNode_->Close();
    itemNode_->Destroy();
    itemNode_.reset();
  }
  itemRPC_.reset();
  rogueRelays_.clear();
  rogueMeshRelays_.clear();
  udataRelay_.reset();
  gateRedis_.reset();
  redis_.reset();
  // Each complaint starts with a space to part it from the one before, and the first of these is
  // cut off.
  return bad.empty() ? nullptr : tarn::errors::New(bad.substr(1));
}

}  // namespace conservation
