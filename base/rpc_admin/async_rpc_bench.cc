// Asynchronous RPC calls/s between two real nodes over the link ("11" calls SSOnUserLogin on
// "12", which serves battlemgrapi), against a bare Deliver round trip of the same request
// between the same nodes in the same run; the ratio (async over bare) closes each line. Needs
// etcd and Redis (testing/services.sh); without them the benchmark is skipped.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/rpc_admin/rpc_admin.h"
#include "proto/pb/grpc/battlemgr_api.h"
#include "ss_battle.pb.h"
#include "ss_game.pb.h"
#include "tarn/cluster/cluster.h"
#include "tarn/cluster/node/context.h"
#include "tarn/cluster/node/node.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/encoding/registry.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/registry/etcd/etcd.h"
#include "tarn/task/task.h"
#include "tarn/transport/grpc/grpc.h"
#include "testing/link_gate/link_gate.h"
#include "testing/support/stats.h"

namespace {

using tarn::testenv::Median;

namespace node = tarn::cluster::node;
using namespace std::chrono_literals;

// Answers at once and echoes the uid as the code, so the async figure is the cost of the path
// rather than of any service work.
class BattleMgr final : public tarn::pbgrpc::UnimplementedBattleMgrApiServer {
 public:
  ::grpc::Status SSOnUserLogin(::grpc::ServerContext*, const pb::SSOnUserLoginReq* req,
                               pb::SSCommonRes* res) override {
    res->set_code(static_cast<int32_t>(req->uid()));
    return ::grpc::Status::OK;
  }
};

// Completions counted against a bound of calls in flight.
class Window {
 public:
  // The limit has to be at least 1, since with 0 the first Acquire would wait forever.
  explicit Window(int limit) : limit_(limit) {}
  // Blocks the calling loop until a slot is free. With a limit of 1 the second call waits for the
  // first answer, so the round trips run strictly one after another.
  void Acquire() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return inFlight_ < limit_; });
    ++inFlight_;
  }
  // Gives back one slot and counts one completion, failed calls included. Each Acquire needs
  // exactly one Release, or WaitDone falls short of its count.
  void Release() {
    std::lock_guard l(mu_);
    --inFlight_;
    ++done_;
    // Acquire and WaitDone wait on the same condition variable for different conditions, so waking
    // a single waiter could pick the wrong one.
    cv_.notify_all();
  }
  // False when n completions since the last Reset have not come within 30 seconds.
  bool WaitDone(int64_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [&] { return done_ >= n; });
  }
  // Call this with nothing in flight: a Release arriving afterwards would take inFlight_ to -1 and
  // count toward the next round.
  void Reset() {
    std::lock_guard l(mu_);
    done_ = 0;
    inFlight_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int limit_;
  int inFlight_ = 0;
  int64_t done_ = 0;
};

constexpr int32_t kPingRoute = 20001;
constexpr int32_t kPongRoute = 20002;

std::shared_ptr<node::Node> MakeNode(const std::string& id,
                                     std::shared_ptr<tarn::registry::Registry> reg,
                                     std::shared_ptr<tarn::locate::Locator> loc) {
  node::Options o;
  o.id = id;
  o.name = "battle";
  // Port 0 lets the system pick a free port, so both nodes can live in one process.
  o.addr = "127.0.0.1:0";
  o.codec = tarn::encoding::Invoke("proto");
  o.locator = std::move(loc);
  o.registry = std::move(reg);
  o.transporter = tarn::transport::grpc::NewTransporter(
      {[](tarn::transport::grpc::Options& t) { t.Server.Addr = "127.0.0.1:0"; }});
  return node::Node::Make(o, nullptr);
}

void BM_AsyncRPCVsBareDeliver(benchmark::State& state) {
  const char* etcd = std::getenv("TARN_TEST_ETCD_ADDR");
  const char* redis = std::getenv("TARN_TEST_REDIS_ADDR");
  if (!etcd || !*etcd || !redis || !*redis) {
    return state.SkipWithError("TARN_TEST_ETCD_ADDR and TARN_TEST_REDIS_ADDR not set");
  }
  tarn::encoding::Init();
  // The pool is process-wide and this function runs once per Arg, so a pool set by an earlier run
  // is kept.
  if (!tarn::task::GetPool()) tarn::task::SetPool(tarn::task::NewPool());
  // The process id keeps runs that share the same etcd and Redis from finding each other's nodes.
  const std::string ns = "rpc-bench-" + std::to_string(::getpid());
  std::shared_ptr<tarn::registry::Registry> reg = tarn::registry::etcd::NewRegistry(
      {tarn::registry::etcd::WithAddrs({etcd}), tarn::registry::etcd::WithNamespace(ns)});
  std::shared_ptr<tarn::locate::Locator> loc = tarn::locate::redis::NewLocator(
      {tarn::locate::redis::WithAddrs({redis}), tarn::locate::redis::WithPrefix(ns)});
  // The nodes find each other through the registry as they do beside a gate.
  tarn::testing::linkgate::Gate gate;
  if (gate.Start() || gate.Register(*reg, "gate-1")) return state.SkipWithError("no link gate");
  auto n11 = MakeNode("11", reg, loc);
  auto n12 = MakeNode("12", reg, loc);
  auto m11 = std::make_unique<rpc_admin::RPCMgr>(&n11->GetProxy());
  auto m12 = std::make_unique<rpc_admin::RPCMgr>(&n12->GetProxy());
  if (m12->AddRPCServer("BattleMgrApi", &tarn::pbgrpc::BattleMgrApi_ServiceDesc(),
                        std::make_shared<BattleMgr>())) {
    return state.SkipWithError("AddRPCServer failed");
  }

  const int window = static_cast<int>(state.range(0));
  Window w(window);
  // The bare path: 12 sends the request straight back, 11 counts it.
  node::RouteOptions ro;
  ro.Internal = true;
  node::Proxy* p12 = &n12->GetProxy();
  p12->AddRouteHandler(
      kPingRoute,
      [p12](node::Context& ctx) {
        pb::SSOnUserLoginReq in;
        // A request that does not parse gets no pong, so its slot in the window stays taken.
        if (ctx.Parse(&in)) return;
        auto msg = std::make_shared<tarn::cluster::Message>();
        msg->Route = kPongRoute;
        // The request is decoded and encoded again, so the bare path also pays for serialisation
        // on node 12. ctx.NID() names the sender, which brings the pong back to 11.
        msg->Data = tarn::proto::Message(in);
        // A lost pong shows as a round that never ends.
        (void)p12->Deliver({}, tarn::cluster::DeliverArgs{ctx.NID(), ctx.UID(), msg});
      },
      ro);
  n11->GetProxy().AddRouteHandler(
      kPongRoute, [&w](node::Context&) { w.Release(); }, ro);

  for (auto* n : {n11.get(), n12.get()}) {
    n->Init();
    n->Start();
  }
  m11->start();
  m12->start();
  // The nodes learn of each other in the background, so this polls for up to 10 seconds; the check
  // after the loop tells a link from a time-out.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!n11->GetProxy().HasNode("12") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  if (!n11->GetProxy().HasNode("12")) return state.SkipWithError("node 12 not linked");

  pb::SSOnUserLoginReq req;
  req.set_uid(77);
  // Encoded once, outside the measure: bareCall sends these same bytes each time, while asyncCall
  // hands over the message itself.
  const auto data = tarn::proto::Message(req);
  std::atomic<int64_t> failures{0};
  auto asyncCall = [&] {
    w.Acquire();
    tarn::Error err = m11->AsyncRPCCall(77, "battlemgrapi", "SSOnUserLogin", &req,
                                        [&](const std::string&, tarn::Error e) {
                                          if (e) failures.fetch_add(1);
                                          w.Release();
                                        });
    // The slot is normally released by the callback. When the call is refused at once it is
    // released here, so the round still reaches its count.
    if (err) {
      failures.fetch_add(1);
      w.Release();
    }
  };
  auto bareCall = [&] {
    w.Acquire();
    auto msg = std::make_shared<tarn::cluster::Message>();
    msg->Route = kPingRoute;
    msg->Data = data;
    // Success here only means the message was sent; the slot comes back when the pong handler on
    // 11 runs.
    if (n11->GetProxy().Deliver({}, tarn::cluster::DeliverArgs{"12", 77, msg})) {
      failures.fetch_add(1);
      w.Release();
    }
  };
  const int64_t calls = 5000;
  // Times a full round, including the wait for the last answers: 5000 calls in 0.5 s give 10000
  // per second. A round that times out adds one failure and still yields a rate.
  auto rate = [&](auto& call) {
    w.Reset();
    auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < calls; ++i) call();
    if (!w.WaitDone(calls)) failures.fetch_add(1);
    return calls / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Warm both paths (connections, client) out of the measure.
  w.Reset();
  asyncCall();
  bareCall();
  w.WaitDone(2);

  std::vector<double> a, b;
  for (auto _ : state) {
    // The two paths alternate, so a change in machine load touches both, and the median of three
    // rounds drops an outlier: 9000, 10000 and 4000 give 9000.
    for (int r = 0; r < 3; ++r) {
      a.push_back(rate(asyncCall));
      b.push_back(rate(bareCall));
    }
  }
  state.counters["async_rps"] = Median(a);
  state.counters["bare_deliver_rps"] = Median(b);
  // A ratio of medians, not a median of ratios: 8000 async against 20000 bare gives 0.4.
  state.counters["ratio"] = Median(a) / Median(b);
  state.counters["failures"] = static_cast<double>(failures.load());

  // The nodes go down before the managers, because their route handlers call into them.
  for (auto* n : {n11.get(), n12.get()}) {
    n->Close();
    n->Destroy();
  }
  m11.reset();
  m12.reset();
}

// One iteration already makes 3 rounds of 5000 calls on each path, 30000 in all. Real time is used
// because much of the work runs on other threads, which this thread's CPU time would miss.
BENCHMARK(BM_AsyncRPCVsBareDeliver)
    ->Arg(1)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
