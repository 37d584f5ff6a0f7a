// Solo joins of client route 2 through the test gate, with instant fakes behind the node, beside
// the bound of one room start at a time computed from round trips measured in the same run:
//   fresh      2,000 joins of distinct users sent at once by a fresh process of this program (its
//              first burst after start-up): 201 replies/s (goal 15,000/s)
//   burst      the same in this process, warm (it ran a burst before the rounds): 201 replies/s
//              (goal 20,000/s)
//   sustained  a closed loop of solo joins (each 204 sends the next join of a new user): rooms
//              started/s and p50/p99 of join -> 204 (the 1 s delay before a start included)
//   bound      one start = GetUserBattleInfo (equipapi, udataapi, collectionsapi) + SSCreateRoom
//              + one RSA sign (the signed battle-store fetch of the join); bound = 1 / that
//              (goal: sustained at 70% of the bound or better)
// Each burst also reports what the dispatch loop spent per join (CPU time of the loop's thread,
// its allocations and bytes allocated, and its page faults: memory touched for the first time, as
// a growing heap does) up to the last 201, and per room start after it; and the whole process's
// CPU time and context switches per join up to the last 201.
// Node "41" is the battle manager (link server, etcd registry, Redis locator, RPC manager), node
// "87" serves the fake game services, the battle store is the signed fake web service and the
// battle server is the fake battle server. Rounds alternate a fresh process's burst with this
// process's bound, burst and sustained loop; the summary prints medians. Needs
// TARN_TEST_ETCD_ADDR and TARN_TEST_REDIS_ADDR (testing/services.sh).
#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/base_admin/base_admin.h"
#include "base/rpc_admin/call.h"
#include "base/rpc_admin/rpc_admin.h"
#include "cs_battle_mgr.pb.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/router.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "mode/battlemgr/testing/join.h"
#include "mode/battlemgr/testing/null_bus.h"
#include "ss_battle.grpc.pb.h"
#include "ss_battle.pb.h"
#include "ss_game.grpc.pb.h"
#include "tarn/cluster/cluster.h"
#include "tarn/cluster/node/node.h"
#include "tarn/crypto/crypto.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/encoding/registry.h"
#include "tarn/etc/etc.h"
#include "tarn/eventbus/eventbus.h"
#include "tarn/heap.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/log/log.h"
#include "tarn/registry/etcd/etcd.h"
#include "tarn/task/task.h"
#include "tarn/transport/grpc/grpc.h"
#include "tarn/utils/xfile/xfile.h"
#include "testing/fake_battle/fake_battle.h"
#include "testing/fake_services/game_fakes.h"
#include "testing/fake_web/battle_store.h"
#include "testing/fake_web/fake_web.h"
#include "testing/fake_web/keys.h"
#include "testing/link_gate/link_gate.h"
#include "testing/support/stats.h"

// Allocations per thread, counted by this program's malloc (sanitizer builds keep their own and
// count nothing). initial-exec: no allocation to reach the counters from inside malloc.
namespace {
thread_local uint64_t tAllocs __attribute__((tls_model("initial-exec"))) = 0;
thread_local uint64_t tAllocBytes __attribute__((tls_model("initial-exec"))) = 0;
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  ++tAllocs;
  tAllocBytes += n;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  ++tAllocs;
  tAllocBytes += n * size;
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  ++tAllocs;
  tAllocBytes += n;
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t align, size_t n) {
  ++tAllocs;
  tAllocBytes += n;
  return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) {
  void* p = memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

namespace {

using tarn::testenv::Median;
using tarn::testenv::Pct;

namespace node = tarn::cluster::node;
namespace linkgate = tarn::testing::linkgate;
using namespace battlemgr::service;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kGateId[] = "gate-1";
constexpr uint8_t kPushRoute = 8;  // link protocol: push to one target
constexpr uint16_t kRoute = 2;
constexpr uint16_t kEchoRoute = 3;  // answered at once by the bench's own handler
constexpr int kBurst = 2000;
constexpr auto kSustainWarm = 2s;    // the first starts come 1 s after their joins
constexpr auto kSustainWindow = 5s;  // counted after the warm-up

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::map<std::string, std::vector<double>> results;  // per round
void Record(const std::string& k, double v) { results[k].push_back(v); }

// The machine's load average (1, 5 and 15 minutes): the machine is shared.
std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct World {
  std::shared_ptr<fake_services::UdataApi> udata = std::make_shared<fake_services::UdataApi>();
  std::shared_ptr<fake_services::EquipApi> equip = std::make_shared<fake_services::EquipApi>();
  std::shared_ptr<fake_services::CollectionsApi> colls =
      std::make_shared<fake_services::CollectionsApi>();
  std::shared_ptr<fake_services::GameApi> game = std::make_shared<fake_services::GameApi>();
  std::shared_ptr<tarn::registry::Registry> reg;
  std::shared_ptr<tarn::locate::Locator> loc;
  std::shared_ptr<node::Node> bm;
  std::shared_ptr<node::Node> peer;
  std::shared_ptr<fakeweb::Server> web;
  fakeweb::BattleStore store;
  fake_battle::FakeBattle battle;
  linkgate::Gate gate;
  std::unique_ptr<linkgate::Dialer> dialer;
  std::string link;  // the node's link server
  Clock::time_point beat{};
  std::unique_ptr<BattleMgr> mgr;
  std::shared_ptr<UserMgr> users;
  int64_t nextUid = 1000000;
};

std::shared_ptr<node::Node> MakeNode(World& w, const std::string& id, const std::string& etcd,
                                     const std::string& redis, const std::string& ns,
                                     std::shared_ptr<tarn::crypto::Signer> signer) {
  node::Options o;
  o.id = id;
  o.name = "battle";
  o.addr = "127.0.0.1:0";
  o.codec = tarn::encoding::Invoke("proto");
  o.signer = std::move(signer);
  o.registry = tarn::registry::etcd::NewRegistry(
      {tarn::registry::etcd::WithAddrs({etcd}), tarn::registry::etcd::WithNamespace(ns)});
  o.locator = tarn::locate::redis::NewLocator(
      {tarn::locate::redis::WithAddrs({redis}), tarn::locate::redis::WithPrefix(ns)});
  o.transporter = tarn::transport::grpc::NewTransporter(
      {[](tarn::transport::grpc::Options& t) { t.Server.Addr = "127.0.0.1:0"; }});
  (void)w;
  return node::Node::Make(o, nullptr);
}

bool Redial(World& w);

// Made once for the process: the RPC manager is process-wide.
World* MakeWorld() {
  const std::string etcd = Env("TARN_TEST_ETCD_ADDR"), redis = Env("TARN_TEST_REDIS_ADDR");
  if (etcd.empty() || redis.empty()) return nullptr;
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  std::string dir = (std::filesystem::temp_directory_path() / "battlebench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr ||
      tarn::xfile::WriteFile(dir + "/etc.yaml",
                             "transport:\n  grpc:\n    client:\n      timeout: 3s\n"
                             "webclient:\n  timeout: 3s\n  connectTimeout: 1s\n"
                             "battle:\n  createRoomTimeout: 3s\n")) {
    return nullptr;
  }
  tarn::etc::Init(dir);
  // Error level: the per-join info lines would otherwise put console writes on the loop.
  tarn::log::SetLogger(
      tarn::log::NewLogger({tarn::log::WithLevel("error"), tarn::log::WithTerminals({"console"})}));
  tarn::encoding::Init();
  if (!tarn::task::GetPool()) tarn::task::SetPool(tarn::task::NewPool());
  auto* w = new World;
  auto nodeKeys = fakeweb::MakeKeyPair();
  auto webKeys = fakeweb::MakeKeyPair();
  w->web = std::make_shared<fakeweb::Server>(
      fakeweb::MakeSigner(nodeKeys.publicPem, webKeys.privatePem));
  w->store.Install(*w->web);
  if (!w->web->Start()) return nullptr;
  const std::string ns = "battle-bench-" + std::to_string(::getpid());
  w->reg = tarn::registry::etcd::NewRegistry(
      {tarn::registry::etcd::WithAddrs({etcd}), tarn::registry::etcd::WithNamespace(ns)});
  w->loc = tarn::locate::redis::NewLocator(
      {tarn::locate::redis::WithAddrs({redis}), tarn::locate::redis::WithPrefix(ns)});
  if (w->gate.Start() || w->gate.Register(*w->reg, kGateId)) return nullptr;
  w->bm = MakeNode(*w, "41", etcd, redis, ns,
                   fakeweb::MakeSigner(webKeys.publicPem, nodeKeys.privatePem));
  w->peer = MakeNode(*w, "87", etcd, redis, ns, nullptr);
  w->peer->GetProxy().AddServiceProvider("udataapi", w->udata);
  w->peer->GetProxy().AddServiceProvider("equipapi", w->equip);
  w->peer->GetProxy().AddServiceProvider("collectionsapi", w->colls);
  w->peer->GetProxy().AddServiceProvider("gameapi", w->game);
  rpc_admin::NewRPCMgr(&w->bm->GetProxy());
  w->mgr = std::make_unique<BattleMgr>();
  w->mgr->Proxy = &w->bm->GetProxy();
  w->mgr->WebUrl = w->web->URL();
  base_admin::SetGProxy(&w->bm->GetProxy());
  w->users = std::make_shared<UserMgr>(w->mgr.get());
  w->mgr->SetUserMgr(w->users);
  w->mgr->MatchMgr = std::make_shared<MatchRoomMgr>(w->mgr.get(), "41");
  w->mgr->router = std::make_shared<BattleMgrRouter>(w->mgr.get());
  w->mgr->router->Init();
  // The transport baseline: a route that answers at once on the same node, link and gate.
  w->bm->GetProxy().AddRouteHandler(kEchoRoute, [](node::Context& ctx) {
    (void)ctx.Response(tarn::proto::Message(pb::CSMatchRoomReadyRes{}));
  });
  for (auto* n : {w->bm.get(), w->peer.get()}) {
    n->Init();
    n->Start();
  }
  // The service base's event queue and publisher, as BattleMgr::Init makes them.
  w->mgr->base_admin::BaseMgr::Init();
  w->mgr->SetEventBus(
      std::make_shared<battlemgr::fixture::NullBus>());  // Kafka is not measured here
  w->mgr->Start();
  if (w->battle.Start()) return nullptr;
  auto info = std::make_shared<S_BattleInfo>();
  info->MaxRoom = 1 << 30;  // the battle server never fills up here
  info->ServerId = 7;
  info->GrpcAddr = w->battle.Addr();
  info->SvrAddr = "127.0.0.1:7001";
  info->Answered = true;  // as after its first health check
  w->mgr->AddBattleInfo(info);
  // The node's link server, as a gate finds it.
  std::string link;
  auto [list, err] = w->reg->Services({}, "node");
  for (const auto& ins : list) {
    if (ins->ID != "41") continue;
    link = ins->Endpoint.substr(ins->Endpoint.find("://") + 3);
    link = link.substr(0, link.find('?'));
  }
  if (link.empty()) return nullptr;
  w->link = link;
  // Warm-up: the first resolution of each service goes through etcd.
  auto end = Clock::now() + 15s;
  while (!w->users->GetUser(1)->GetUserBattleInfo()) {
    if (Clock::now() > end) return nullptr;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(500ms);  // the gate's record reaches the node's watch
  if (!Redial(*w)) return nullptr;
  return w;
}

// A fresh gate connection for each phase: the node drops a gate connection that stays silent.
bool Redial(World& w) {
  w.dialer.reset();
  auto [d, derr] = linkgate::Dialer::Dial(w.link);
  if (derr || d->Handshake(tarn::cluster::Kind::Gate, kGateId).second) return false;
  w.dialer = std::move(d);
  w.beat = Clock::now();
  return true;
}
// Keeps the gate connection alive during a phase.
void Beat(World& w) {
  if (Clock::now() - w.beat < 1s) return;
  (void)w.dialer->Heartbeat();
  w.beat = Clock::now();
}

void Burst(World& w, const std::string& prefix);

// This process's world, warm: one burst has run in it before the rounds (not recorded).
World* TheWorld() {
  static World* w = [] {
    World* made = MakeWorld();
    if (made == nullptr || !Redial(*made)) return made;
    Burst(*made, "warmup_");
    for (auto it = results.begin(); it != results.end();) {
      it = it->first.rfind("warmup_", 0) == 0 ? results.erase(it) : std::next(it);
    }
    return made;
  }();
  return w;
}

// Users bound to the gate in the locator, as a gate does at login, so pushes to them find it.
std::vector<int64_t> NewUsers(World& w, int n) {
  std::vector<int64_t> out;
  for (int i = 0; i < n; ++i) {
    int64_t uid = w.nextUid++;
    (void)w.loc->BindGate(std::stop_token(), uid, kGateId);
    out.push_back(uid);
  }
  return out;
}

linkgate::Bytes JoinPacket(int64_t uid) {
  std::string body = battlemgr::fixture::JoinRequest(uid).SerializeAsString();
  return linkgate::ClientPacket(kRoute, 101, linkgate::Bytes(body.begin(), body.end()));
}

struct Push {
  int64_t uid = 0;
  uint16_t seq = 0;
  int32_t code = 0;        // of 201
  Clock::time_point at{};  // when the gate received it
};

// Reads the gate's record from where it was last read.
class Reader {
 public:
  explicit Reader(linkgate::Gate& g) : g_(g) {}
  std::vector<Push> Next() {
    std::vector<Push> out;
    auto fresh = g_.Since(seen_);
    seen_ += fresh.size();
    for (const auto& f : fresh) {
      const auto& b = f.bytes;
      if (f.route != kPushRoute || b.size() < 32) continue;
      Push p;
      p.uid = linkgate::I64(b, 15);
      p.at = f.at;
      if (linkgate::U16(b, 28) == kEchoRoute) {
        p.seq = 0;
        out.push_back(p);
        continue;
      }
      if (linkgate::U16(b, 28) != kRoute) continue;
      p.seq = linkgate::U16(b, 30);
      if (p.seq == 201) {
        pb::CSJoinMatcRoomhRes res;
        res.ParseFromArray(b.data() + 32, static_cast<int>(b.size() - 32));
        p.code = res.code();
      }
      out.push_back(p);
    }
    return out;
  }
  void Reset() {
    g_.Clear();
    seen_ = 0;
  }

 private:
  linkgate::Gate& g_;
  size_t seen_ = 0;
};

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// ---- the bound ----

void MeasureBound(World& w) {
  constexpr int kN = 200;
  auto user = w.users->GetUser(7);
  std::vector<double> one, info, create, sign, store, resolve, raw;
  auto [client, cerr0] = rpc_admin::globalRPCMgr()->ClientByUIDRaw({}, 7, "equipapi");
  auto stub = rpc_admin::ClientAs<pb::EquipApi::StubInterface>(client);
  for (int i = 0; i < kN; ++i) {
    // The resolution each peer call makes first (service nodes, then the locator's ask).
    auto t0 = Clock::now();
    (void)rpc_admin::globalRPCMgr()->ClientByUIDRaw({}, 7, "equipapi");
    resolve.push_back(Us(Clock::now() - t0));
    // The bare unary round trip of the same stub, no resolution.
    if (stub) {
      pb::SSGetEquipListReq req;
      req.set_uid(7);
      pb::SSGetEquipListRes r;
      ::grpc::ClientContext cc;
      cc.set_deadline(std::chrono::system_clock::now() + 3s);
      t0 = Clock::now();
      (void)stub->SSGetEquipList(&cc, req, &r);
      raw.push_back(Us(Clock::now() - t0));
    }
    t0 = Clock::now();
    auto [res, err] = rpc_admin::CallByUID<pb::EquipApi::StubInterface, pb::SSGetEquipListRes>(
        {}, 7, "equipapi", [&](::grpc::ClientContext& cc, pb::EquipApi::StubInterface& c) {
          pb::SSGetEquipListReq req;
          req.set_uid(7);
          pb::SSGetEquipListRes r;
          return rpc_admin::Reply(cc, c.SSGetEquipList(&cc, req, &r), r);
        });
    one.push_back(Us(Clock::now() - t0));
    t0 = Clock::now();
    auto got = user->GetUserBattleInfo();
    info.push_back(Us(Clock::now() - t0));
    MatchRoomPtr room = w.mgr->MatchMgr->FindOneMatchRoom(w.nextUid++, 5, 2, "");
    std::string roomId = room ? room->RoomId : "";
    t0 = Clock::now();
    tarn::Error cerr = w.mgr->BattleCreateRoom(roomId, {got});
    create.push_back(Us(Clock::now() - t0));
    if (cerr) std::fprintf(stderr, "create room: %s\n", cerr.Text().c_str());
    w.mgr->MatchMgr->RemoveMatchRoom(roomId);
    std::string payload = R"({"uid":)" + std::to_string(i) + "}";
    t0 = Clock::now();
    (void)w.mgr->Proxy->Signer()->Sign(
        tarn::crypto::ByteSpan(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    sign.push_back(Us(Clock::now() - t0));
    t0 = Clock::now();
    (void)w.mgr->GetBattleStoreData(7);
    store.push_back(Us(Clock::now() - t0));
    (void)err;
    (void)res;
  }
  // What the loop actually spends: a new user (record, actor, bindings) and a room start
  // (NotifyEnterBattle run on the loop for a stored solo room: what it holds the loop for, and
  // the whole start to its outcome applied on the loop).
  std::vector<double> newUser, start, startWhole;
  for (int i = 0; i < kN / 4; ++i) {
    int64_t uid = w.nextUid++;
    auto t0 = Clock::now();
    auto u = w.users->GetUser(uid);
    newUser.push_back(Us(Clock::now() - t0));
    MatchRoomPtr room = w.mgr->MatchMgr->FindOneMatchRoom(uid, 5, 2, "");
    if (!room || !u) continue;
    std::string roomId = room->RoomId;
    {
      auto l = w.mgr->MatchMgr->WriteLock();
      room->TeamMode = 1;
      room->GameMode = 1;
    }
    u->SetRoom(roomId, room->SvrId);
    std::atomic<bool> done{false};
    double took = 0;
    w.mgr->Proxy->Invoke([&] {
      auto s0 = Clock::now();
      w.mgr->router->NotifyEnterBattle(uid, roomId);
      took = Us(Clock::now() - s0);
      done = true;
    });
    while (!done) std::this_thread::sleep_for(100us);
    while (w.mgr->router->WorkInFlight() > 0) std::this_thread::sleep_for(20us);
    std::atomic<bool> flushed{false};
    w.mgr->Proxy->Invoke([&] { flushed = true; });
    while (!flushed) std::this_thread::sleep_for(20us);
    startWhole.push_back(Us(Clock::now() - t0) - newUser.back());
    start.push_back(took);
    w.mgr->MatchMgr->RemoveMatchRoom(roomId);
  }
  // A push to a user (located through the locator, then written to the gate's link).
  std::vector<double> push;
  {
    std::vector<int64_t> bound = NewUsers(w, 1);
    auto u = w.users->GetUser(bound[0]);
    pb::CSNotifyEnterBattleRes enter;
    enter.set_room_id("r");
    tarn::Dyn data = tarn::proto::Message(enter);
    for (int i = 0; i < kN / 4; ++i) {
      auto t0 = Clock::now();
      (void)w.users->SendToUser(bound[0], kRoute, 204, data);
      push.push_back(Us(Clock::now() - t0));
    }
  }
  // One join at a time through the gate: deliver -> 201, while nothing else runs on the loop
  // (each join's start comes 1 s later; they are spaced so that none overlaps a join much).
  std::vector<double> join;
  {
    Reader rd(w.gate);
    rd.Reset();
    for (int64_t uid : NewUsers(w, 20)) {
      auto t0 = Clock::now();
      (void)w.dialer->Deliver(0, uid, uid, JoinPacket(uid));
      bool got = false;
      while (!got && Clock::now() - t0 < 5s) {
        for (const Push& p : rd.Next()) got = got || (p.seq == 201 && p.uid == uid);
        if (!got) std::this_thread::sleep_for(50us);
      }
      join.push_back(Us(Clock::now() - t0));
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(1500ms);  // their starts
  }
  // The battle-server choice every join makes (FindOneMatchRoom -> GetBattleAddr), with the users
  // held at this point of the run.
  std::vector<double> choice;
  for (int i = 0; i < kN / 4; ++i) {
    auto t0 = Clock::now();
    (void)w.mgr->GetBattleAddr(501, "");
    choice.push_back(Us(Clock::now() - t0));
  }
  Record("choice_us", Median(choice));
  Record("users_held", static_cast<double>(w.users->GetAllUidLiist().size()));
  // The same deliver -> push round trip through a route that answers at once.
  std::vector<double> echo;
  {
    Reader rd(w.gate);
    rd.Reset();
    for (int i = 0; i < 50; ++i) {
      auto t0 = Clock::now();
      (void)w.dialer->Deliver(0, 9, 9, linkgate::ClientPacket(kEchoRoute, 1, {}));
      bool got = false;
      while (!got && Clock::now() - t0 < 5s) {
        for (const Push& p : rd.Next()) got = got || p.seq == 0;
        if (!got) std::this_thread::sleep_for(50us);
      }
      echo.push_back(Us(Clock::now() - t0));
    }
  }
  Record("echo_rtt_us", Median(echo));
  Record("push_us", Median(push));
  Record("join_rtt_us", Median(join));
  Record("new_user_us", Median(newUser));
  Record("start_on_loop_us", Median(start));
  Record("start_whole_us", Median(startWhole));
  double perStart = Median(info) + Median(create) + Median(sign);
  Record("rtt_one_us", Median(one));
  Record("resolve_us", Median(resolve));
  Record("raw_rtt_us", Median(raw));
  Record("info_us", Median(info));
  Record("create_us", Median(create));
  Record("sign_us", Median(sign));
  Record("store_fetch_us", Median(store));
  Record("bound_per_s", 1e6 / perStart);
  Record("bound4_per_s", 1e6 / (4 * Median(one) + Median(sign)));
}

// ---- burst ----

// What the dispatch loop's thread has spent so far: CPU time, allocations and the page faults of
// memory it touched first (a heap that grows). Taken on the loop.
struct LoopSample {
  double cpuUs = 0;
  uint64_t allocs = 0;
  uint64_t bytes = 0;
  uint64_t faults = 0;
  // The whole process (every thread, the fakes and the gate included): CPU time and the times a
  // thread gave up its CPU, waiting (a wake-up of another thread follows each) or preempted.
  double procUs = 0;
  uint64_t procSwitches = 0;
};
LoopSample SampleLoop(World& w) {
  std::promise<LoopSample> got;
  auto f = got.get_future();
  w.mgr->Proxy->Invoke([&got] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    rusage ru{}, self{};
    getrusage(RUSAGE_THREAD, &ru);
    getrusage(RUSAGE_SELF, &self);
    auto us = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    got.set_value({static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3,
                   tAllocs, tAllocBytes, static_cast<uint64_t>(ru.ru_minflt),
                   us(self.ru_utime) + us(self.ru_stime),
                   static_cast<uint64_t>(self.ru_nvcsw + self.ru_nivcsw)});
  });
  return f.get();
}

// A burst of new users' solo joins; its figures are recorded under prefix ("burst_" warm,
// "fresh_" in a fresh process).
void Burst(World& w, const std::string& prefix) {
  Reader rd(w.gate);
  rd.Reset();
  std::vector<int64_t> uids = NewUsers(w, kBurst);
  std::vector<linkgate::Bytes> packets;
  for (int64_t uid : uids) packets.push_back(JoinPacket(uid));
  std::unordered_map<int64_t, Clock::time_point> sent;
  int got201 = 0, bad201 = 0, got204 = 0;
  std::vector<double> lat;
  Clock::time_point last201{}, first204{}, last204{}, madeAll{};
  // The loop's own progress: every join makes its user's record on the loop before its 201.
  const int usersBefore = w.users->GetOnlineCount();
  const LoopSample before = SampleLoop(w);
  LoopSample joined{};
  const auto t0 = Clock::now();
  for (size_t i = 0; i < uids.size(); ++i) {
    sent[uids[i]] = Clock::now();
    (void)w.dialer->Deliver(0, uids[i], uids[i], packets[i]);
  }
  const auto sentAll = Clock::now();
  const auto end = Clock::now() + 120s;
  while ((got201 < kBurst || got204 < kBurst) && Clock::now() < end) {
    Beat(w);
    // A short nap: the pushes carry the time the gate received them, so the reading of the
    // record needs no haste (and keeps off the gate's lock while it records).
    std::this_thread::sleep_for(2ms);
    auto now = Clock::now();
    if (madeAll == Clock::time_point{} && w.users->GetOnlineCount() - usersBefore >= kBurst) {
      madeAll = now;
    }
    for (const Push& p : rd.Next()) {
      if (p.seq == 201) {
        ++got201;
        if (p.code != 0) ++bad201;
        last201 = std::max(last201, p.at);
        // The joins are in; their starts come 1 s after them.
        if (got201 == kBurst) joined = SampleLoop(w);
      } else if (p.seq == 204) {
        if (got204 == 0 || p.at < first204) first204 = p.at;
        ++got204;
        last204 = std::max(last204, p.at);
        if (auto it = sent.find(p.uid); it != sent.end()) lat.push_back(Us(p.at - it->second));
      }
    }
  }
  // The starts' outcomes are applied on the loop after the last 204 went out: a moment for them.
  std::this_thread::sleep_for(50ms);
  const LoopSample started = SampleLoop(w);
  if (got201 < kBurst) joined = started;
  auto rec = [&](const std::string& k, double v) { Record(prefix + k, v); };
  double secs201 = std::chrono::duration<double>(last201 - t0).count();
  rec("201_per_s", got201 / std::max(secs201, 1e-9));
  rec("loop_per_s", kBurst / std::max(std::chrono::duration<double>(madeAll - t0).count(), 1e-9));
  rec("send_per_s", kBurst / std::max(std::chrono::duration<double>(sentAll - t0).count(), 1e-9));
  rec("201_bad", bad201);
  rec("201_got", got201);
  rec("204_got", got204);
  double secs204 = std::chrono::duration<double>(last204 - first204).count();
  rec("starts_per_s", got204 / std::max(secs204, 1e-9));
  rec("204_p50_ms", Pct(lat, 50) / 1000);
  rec("204_p99_ms", Pct(lat, 99) / 1000);
  rec("join_loop_us", (joined.cpuUs - before.cpuUs) / kBurst);
  rec("join_allocs", static_cast<double>(joined.allocs - before.allocs) / kBurst);
  rec("join_bytes", static_cast<double>(joined.bytes - before.bytes) / kBurst);
  rec("join_faults", static_cast<double>(joined.faults - before.faults) / kBurst);
  rec("join_proc_us", (joined.procUs - before.procUs) / kBurst);
  rec("join_proc_switches",
      static_cast<double>(joined.procSwitches - before.procSwitches) / kBurst);
  rec("start_loop_us", (started.cpuUs - joined.cpuUs) / kBurst);
  rec("start_allocs", static_cast<double>(started.allocs - joined.allocs) / kBurst);
}

// ---- a fresh process's first burst ----

// Runs this program again with --fresh-burst: it makes its world, sends its first burst and
// prints its figures ("R <key> <value>" lines), which are recorded here.
bool FreshBurst() {
  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string self = "/proc/self/exe", flag = "--fresh-burst";
  char* argv[] = {self.data(), flag.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return false;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Only whole "R <key> <value>" lines count: anything else the child printed is passed by.
  std::istringstream lines(text);
  bool any = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string tag, key;
    double v = 0;
    if (!(words >> tag >> key >> v) || tag != "R") continue;
    Record(key, v);
    any = true;
  }
  return any && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- sustained: a closed loop, in flight enough joins to keep the loop busy ----

void Sustained(World& w, int inFlight) {
  Reader rd(w.gate);
  rd.Reset();
  const double expect = std::chrono::duration<double>(kSustainWarm + kSustainWindow).count();
  std::vector<int64_t> pool = NewUsers(w, inFlight + static_cast<int>(inFlight * expect * 1.5));
  size_t next = 0;
  std::unordered_map<int64_t, Clock::time_point> sent;
  auto send = [&] {
    if (next >= pool.size()) return;
    int64_t uid = pool[next++];
    sent[uid] = Clock::now();
    (void)w.dialer->Deliver(0, uid, uid, JoinPacket(uid));
  };
  const auto t0 = Clock::now();
  for (int i = 0; i < inFlight; ++i) send();
  const auto from = t0 + kSustainWarm, to = from + kSustainWindow;
  int started = 0, failed = 0, outstanding = inFlight;
  std::vector<double> lat;
  while (Clock::now() < to || (outstanding > 0 && Clock::now() < to + 30s)) {
    Beat(w);
    std::this_thread::sleep_for(1ms);
    const auto now = Clock::now();
    for (const Push& p : rd.Next()) {
      if (p.seq == 201 && p.code != 0) ++failed;
      if (p.seq != 204 && !(p.seq == 201 && p.code != 0)) continue;
      --outstanding;
      if (p.seq == 204 && p.at >= from && p.at < to) {
        ++started;
        if (auto it = sent.find(p.uid); it != sent.end()) lat.push_back(Us(p.at - it->second));
      }
      if (now < to) {
        send();
        ++outstanding;
      }
    }
  }
  Record("sustain_starts_per_s", started / std::chrono::duration<double>(kSustainWindow).count());
  Record("sustain_failed", failed);
  Record("sustain_in_flight", inFlight);
  Record("sustain_204_p50_ms", Pct(lat, 50) / 1000);
  Record("sustain_204_p99_ms", Pct(lat, 99) / 1000);
}

// One round: the bound, the burst, then the sustained loop sized from the burst's start rate.
void BM_Round(benchmark::State& state) {
  World* w = TheWorld();
  if (!w) {
    state.SkipWithError("needs TARN_TEST_ETCD_ADDR and TARN_TEST_REDIS_ADDR (and a working setup)");
    return;
  }
  for (auto _ : state) {
    if (!Redial(*w)) {
      state.SkipWithError("gate connection");
      return;
    }
    if (!FreshBurst()) {
      state.SkipWithError("the fresh process's burst");
      return;
    }
    MeasureBound(*w);
    (void)Redial(*w);
    Burst(*w, "burst_");
    (void)Redial(*w);
    // Enough joins in flight to cover the 1 s delay and the queue at the burst's start rate.
    int inFlight =
        std::clamp(static_cast<int>(results["burst_starts_per_s"].back() * 1.5), 64, 4000);
    Sustained(*w, inFlight);
  }
  for (const auto& [k, v] : results) state.counters[k] = v.back();
}
BENCHMARK(BM_Round)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The heap as battle_node keeps it.
  tarn::HeapTrimmer trimmer;
  if (argc == 2 && std::string(argv[1]) == "--fresh-burst") {
    // A fresh process: its world, then its first burst, its figures on stdout.
    World* w = MakeWorld();
    if (w == nullptr || !Redial(*w)) return 1;
    Burst(*w, "fresh_");
    for (const auto& [k, v] : results) std::printf("R %s %.6g\n", k.c_str(), v.back());
    std::fflush(stdout);
    std::_Exit(0);  // the world is not taken down: the process ends
  }
  benchmark::Initialize(&argc, argv);
  const std::string loadBefore = LoadAverage();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (results.empty()) return 0;
  auto m = [](const char* k) { return Median(results[k]); };
  std::printf("\nmedians of %zu rounds (load average %s before, %s after):\n",
              results["bound_per_s"].size(), loadBefore.c_str(), LoadAverage().c_str());
  std::printf(
      "bound: one start at a time = GetUserBattleInfo %.0f us (3 calls) + SSCreateRoom %.0f us + "
      "RSA sign %.0f us => %.0f starts/s (single unary round trip %.0f us; 4 x rtt + sign => "
      "%.0f/s); signed battle-store fetch, whole: %.0f us\n",
      m("info_us"), m("create_us"), m("sign_us"), m("bound_per_s"), m("rtt_one_us"),
      m("bound4_per_s"), m("store_fetch_us"));
  std::printf(
      "  a peer call = resolution %.0f us (service nodes + the locator's ask of the user's node) "
      "+ bare unary round trip of the same stub %.0f us\n",
      m("resolve_us"), m("raw_rtt_us"));
  std::printf(
      "  measured on the node: a room start holds the loop %.0f us, takes %.0f us to its "
      "outcome on the loop; a new user (record, actor, bindings) %.0f us\n",
      m("start_on_loop_us"), m("start_whole_us"), m("new_user_us"));
  std::printf(
      "  one join at a time through the gate, deliver -> 201: %.0f us (=> %.0f joins/s); a push "
      "to a user %.0f us\n",
      m("join_rtt_us"), 1e6 / m("join_rtt_us"), m("push_us"));
  std::printf("  baseline: deliver -> reply through a route that answers at once: %.0f us\n",
              m("echo_rtt_us"));
  std::printf(
      "  the battle-server choice of a join (GetBattleAddr) with %.0f users held: %.0f us\n",
      m("users_held"), m("choice_us"));
  auto burst = [&](const char* title, const std::string& p, double goal) {
    auto k = [&](const char* name) { return m((p + name).c_str()); };
    std::printf(
        "%s burst of %d solo joins: 201 %.0f/s (goal %.0f/s, ratio %.3f; sent at %.0f/s; %0.f of "
        "%d answered, %.0f refused; the loop took in the joins at %.0f/s); starts during the "
        "burst %.0f/s, join->204 p50 %.0f ms p99 %.0f ms (%.0f of %d started)\n",
        title, kBurst, k("201_per_s"), goal, k("201_per_s") / goal, k("send_per_s"), k("201_got"),
        kBurst, k("201_bad"), k("loop_per_s"), k("starts_per_s"), k("204_p50_ms"), k("204_p99_ms"),
        k("204_got"), kBurst);
    std::printf(
        "  the dispatch loop per join: %.1f us CPU, %.1f allocations, %.0f bytes, %.2f page "
        "faults; per room start: %.1f us CPU, %.1f allocations\n",
        k("join_loop_us"), k("join_allocs"), k("join_bytes"), k("join_faults"), k("start_loop_us"),
        k("start_allocs"));
    std::printf(
        "  the whole process up to the last 201, per join: %.1f us CPU, %.2f context switches\n",
        k("join_proc_us"), k("join_proc_switches"));
    std::printf("  201/s by round:");
    for (double v : results[p + "201_per_s"]) std::printf(" %.0f", v);
    std::printf("\n");
  };
  burst("fresh process's first", "fresh_", 15000.0);
  burst("warm", "burst_", 20000.0);
  std::printf(
      "sustained (closed loop, %.0f joins in flight): %.0f rooms started/s, bound %.0f/s, ratio "
      "%.3f (goal 0.70); join->204 p50 %.0f ms p99 %.0f ms (1 s of it is the specified delay "
      "before a start); %.0f failed starts\n",
      m("sustain_in_flight"), m("sustain_starts_per_s"), m("bound_per_s"),
      m("sustain_starts_per_s") / m("bound_per_s"), m("sustain_204_p50_ms"),
      m("sustain_204_p99_ms"), m("sustain_failed"));
  return 0;
}
