// Unary calls per second over loopback: through our client and mesh server, and through a bare
// gRPC stub and server (no framework) in the same run. Rounds run the two sides in turn, so a
// machine busy with other work slows them alike; each figure is the median of its rounds, and
// the ratio closes the output.
#include <benchmark/benchmark.h>
#include <grpcpp/impl/client_unary_call.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "tarn/core/endpoint/endpoint.h"
#include "tarn/errors/teardown.h"
#include "tarn/transport/grpc/echo_test_service.h"
#include "tarn/transport/grpc/grpc.h"
#include "testing/support/stats.h"

namespace tarn::transport::grpc {
namespace {

using tarn::testenv::Median;

using testing::EchoService;
using testing::StringValue;

constexpr int kRounds = 7;

// Calls per second of f over about 200 ms.
double CallsPerSecond(const std::function<bool()>& f, bool* failed) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  int64_t n = 0;
  double secs = 0;
  do {
    for (int i = 0; i < 50; ++i) *failed |= !f();
    n += 50;
    secs = std::chrono::duration<double>(Clock::now() - start).count();
  } while (secs < 0.2);
  return static_cast<double>(n) / secs;
}

double g_ours = 0, g_bare = 0;

void BM_UnaryCalls(benchmark::State& state) {
  // Ours: the framework's server and client.
  EchoService echo("f");
  auto tr = NewTransporter({[](Options& o) { o.Server.Addr = "127.0.0.1:0"; }});
  auto [server, err] = tr->NewServer();
  if (err || server->RegisterService(&echo)) {
    state.SkipWithError("server");
    return;
  }
  std::thread serving([&] {
    if (server->Start()) std::abort();
  });
  auto [client, cerr] = tr->NewClient("direct://" + server->Endpoint()->Address());
  StringValue req, rsp;
  req.set_value("ping");
  for (int i = 0; i < 200 && client->Call({}, "test.Echo", "Say", req, &rsp); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto ours = [&] { return !client->Call({}, "test.Echo", "Say", req, &rsp); };

  // Bare: a gRPC server and what a generated stub does, a method registered with the channel once.
  EchoService bare_echo("b");
  ::grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&bare_echo);
  auto bare_server = b.BuildAndStart();
  auto ch = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                  ::grpc::InsecureChannelCredentials());
  ::grpc::internal::RpcMethod method("/test.Echo/Say", ::grpc::internal::RpcMethod::NORMAL_RPC, ch);
  StringValue bare_rsp;
  auto bare = [&] {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return ::grpc::internal::BlockingUnaryCall<StringValue, StringValue>(ch.get(), method, &ctx,
                                                                         req, &bare_rsp)
        .ok();
  };

  bool failed = false;
  std::vector<double> our_rates, bare_rates;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      our_rates.push_back(CallsPerSecond(ours, &failed));
      bare_rates.push_back(CallsPerSecond(bare, &failed));
    }
  }
  if (failed) state.SkipWithError("call failed");
  g_ours = Median(our_rates);
  g_bare = Median(bare_rates);
  state.counters["ours_calls/s"] = g_ours;
  state.counters["bare_calls/s"] = g_bare;
  state.counters["vs_bare"] = g_ours / g_bare;

  bare_server->Shutdown();
  tarn::IgnoreOnTeardown(server->Stop());
  serving.join();
}
BENCHMARK(BM_UnaryCalls)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn::transport::grpc

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using tarn::transport::grpc::g_bare;
  using tarn::transport::grpc::g_ours;
  if (g_bare > 0 && g_ours > 0) {
    std::printf(
        "medians of %d alternating rounds: framework/bare unary calls per second: %.0f / "
        "%.0f = %.0f%%\n",
        tarn::transport::grpc::kRounds, g_ours, g_bare, g_ours / g_bare * 100);
  }
  return 0;
}
