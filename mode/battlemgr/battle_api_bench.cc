// BattleMgrApi unary calls/s from 16 callers through the plain server (the project's transport
// with its allow-list and failure guard) against a bare gRPC server of the same method in the same
// run: both serve a BattleMgrRpc of the same manager, so the method's own work is equal. Rounds
// alternate, medians of each side are compared; the ratio (plain over bare) closes the line.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "tarn/errors/teardown.h"
#include "tarn/log/log.h"
#include "testing/support/stats.h"

namespace {

using tarn::testenv::Median;

using namespace std::chrono_literals;
using battlemgr::service::BattleMgr;
using battlemgr::service::BattleMgrRpc;

constexpr int kCallers = 16;
constexpr int kCallsPerCaller = 400;
constexpr int kRounds = 5;

// kCallers threads, each with kCallsPerCaller SSRegisterBattle calls on one shared channel.
double Rate(const std::shared_ptr<::grpc::Channel>& ch, std::atomic<int64_t>& failures) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::jthread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      auto stub = pb::BattleMgrApi::NewStub(ch);
      pb::SSRegisterBattleReq req;
      req.set_server_id(100 + c);
      req.set_max_room(100);
      req.set_svr_addr("127.0.0.1:" + std::to_string(7000 + c));
      req.set_grpc_addr("0.0.0.0:9100");
      for (int i = 0; i < kCallsPerCaller; ++i) {
        ::grpc::ClientContext cc;
        cc.set_deadline(std::chrono::system_clock::now() + 5s);
        pb::SSCommonRes res;
        if (!stub->SSRegisterBattle(&cc, req, &res).ok() || res.code() != 0) failures.fetch_add(1);
      }
    });
  }
  callers.clear();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return kCallers * kCallsPerCaller / secs;
}

void BM_BattleMgrApiPlainVsBareGrpc(benchmark::State& state) {
  // The method logs every registration at info level; the measure is of the serving, not of
  // the console.
  tarn::log::SetLogger(tarn::log::NewLogger({tarn::log::WithLevel("error")}));
  BattleMgr mgr;  // no Redis: the load-balancer lookup fails at once on both sides

  BattleMgrRpc plain(&mgr);
  battlemgr::service::BattleApiOptions o;
  o.Addr = "127.0.0.1:0";
  o.AllowPeers = {"127.0.0.0/8"};
  if (tarn::Error err = plain.Serve(o)) return state.SkipWithError(err.Text().c_str());

  BattleMgrRpc bareImpl(&mgr);
  ::grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&bareImpl);
  auto bare = b.BuildAndStart();
  if (!bare || port == 0) return state.SkipWithError("bare server did not start");

  auto plainCh = ::grpc::CreateChannel(plain.Addr(), ::grpc::InsecureChannelCredentials());
  auto bareCh = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                      ::grpc::InsecureChannelCredentials());
  std::atomic<int64_t> failures{0};
  Rate(plainCh, failures);  // warm both: connections, records
  Rate(bareCh, failures);
  failures = 0;

  std::vector<double> p, q;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      p.push_back(Rate(plainCh, failures));
      q.push_back(Rate(bareCh, failures));
    }
  }
  state.counters["plain_rps"] = Median(p);
  state.counters["bare_grpc_rps"] = Median(q);
  state.counters["ratio"] = Median(p) / Median(q);
  state.counters["failures"] = static_cast<double>(failures.load());
  bare->Shutdown();
  tarn::IgnoreOnTeardown(plain.Close());
  tarn::IgnoreOnTeardown(mgr.Close());
}

BENCHMARK(BM_BattleMgrApiPlainVsBareGrpc)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
