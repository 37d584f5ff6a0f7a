// CallByUID through the RPC manager (resolution, cached client, deadline) against a bare
// generated stub on the same channel, both calling an ItemApi on loopback in the same run;
// the ratio (manager calls/s over bare calls/s) closes each line.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/rpc_admin/call.h"
#include "base/rpc_admin/rpc_admin.h"
#include "ss_game.grpc.pb.h"
#include "tarn/cluster/node/node.h"
#include "tarn/encoding/registry.h"
#include "tarn/errors/errors.h"
#include "tarn/transport/grpc/grpc.h"
#include "testing/support/proxy.h"
#include "testing/support/stats.h"

namespace {

using tarn::testenv::Median;

namespace node = tarn::cluster::node;
using ItemStub = pb::ItemApi::StubInterface;

// Sends back the request's uid and does no other work, so the figures mostly show the client side
// and the loopback trip. Both measured paths end in this same method.
class ItemApi final : public pb::ItemApi::Service {
 public:
  ::grpc::Status SSOpUserItem(::grpc::ServerContext*, const pb::OpItemReq* req,
                              pb::OpItemRes* res) override {
    res->set_uid(req->uid());
    return ::grpc::Status::OK;
  }
};

// Runs callers threads that each make per calls and returns calls per second over all of them. The
// clock starts before the first thread is created and stops after the last join, so thread
// start-up counts too. For example, 8 callers with 500 calls each make 4000 calls; if that takes
// 0.5 s the result is 8000.
template <class F>
double Throughput(int callers, int per, F call) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < callers; ++i) {
    ts.emplace_back([&] {
      for (int n = 0; n < per; ++n) call();
    });
  }
  for (auto& t : ts) t.join();
  return callers * per /
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CallByUIDVsBareStub(benchmark::State& state) {
  tarn::encoding::Init();
  ItemApi service;
  int port = 0;
  ::grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  if (!server || port == 0) return state.SkipWithError("no loopback server");

  // One mesh node "11" serving itemapi at the loopback server; no user binding.
  tarn::testenv::FakeProxy* proxy = nullptr;
  node::Options o;
  o.id = "12";
  o.codec = tarn::encoding::Invoke("proto");
  // The factory fills in proxy while the node is made, so proxy can't be used before this line.
  // The node must stay alive as long as the manager, which holds the bare pointer.
  auto n = node::Node::Make(o, tarn::testenv::FakeProxy::Factory(&proxy));
  proxy->Mesh("11", {"itemapi-11"});
  proxy->SetMeshClients([transporter = tarn::transport::grpc::NewTransporter(),
                         addr = "127.0.0.1:" + std::to_string(port)](const std::string&) {
    return transporter->NewClient("direct://" + addr);
  });
  auto mgr = std::make_unique<rpc_admin::RPCMgr>(proxy);

  // The bare stub on the very channel the manager's client uses.
  auto channel = proxy->NewMeshClient("").first->Conn();
  auto stub = pb::ItemApi::NewStub(channel);
  const auto timeout = mgr->defaultCallTimeout();

  pb::OpItemReq req;
  req.set_uid(7);
  rpc_admin::Invoke<ItemStub, pb::OpItemRes> invoke = [&](::grpc::ClientContext& cc, ItemStub& c) {
    pb::OpItemRes res;
    return rpc_admin::Reply(cc, c.SSOpUserItem(&cc, req, &res), res);
  };
  auto ours = [&] {
    auto r = rpc_admin::CallByUID<ItemStub, pb::OpItemRes>(mgr.get(), {}, 7, "itemapi", invoke);
    benchmark::DoNotOptimize(r);
  };
  auto bare = [&] {
    ::grpc::ClientContext cc;
    // The bare call gets the manager's default time-out as its deadline, so both sides pay for
    // setting one.
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
    pb::OpItemRes res;
    benchmark::DoNotOptimize(stub->SSOpUserItem(&cc, req, &res));
  };
  const int callers = static_cast<int>(state.range(0));
  const int per = callers == 1 ? 2000 : 500;
  ours();  // resolution and client creation out of the measure
  std::vector<double> m, s;
  for (auto _ : state) {
    // Manager and bare rounds alternate, so a slow spell of the machine touches both. The outer
    // loop runs once, which leaves five samples a side, and the median drops a stray one.
    for (int r = 0; r < 5; ++r) {
      m.push_back(Throughput(callers, per, ours));
      s.push_back(Throughput(callers, per, bare));
    }
  }
  state.counters["manager_rps"] = Median(m);
  state.counters["bare_rps"] = Median(s);
  state.counters["ratio"] = Median(m) / Median(s);
  // The manager goes while the node that owns its proxy still lives.
  mgr.reset();
  server->Shutdown(std::chrono::system_clock::now());
}

// Real time is needed because the work happens in other threads than the benchmark's own.
BENCHMARK(BM_CallByUIDVsBareStub)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
