// Unary calls per second over loopback: through our client and mesh server, and through a bare
// gRPC stub and server (no framework) in the same run; the ratio closes the output.
#include <benchmark/benchmark.h>
#include <grpcpp/impl/client_unary_call.h>

#include <iostream>
#include <map>
#include <thread>

#include "tarn/core/endpoint/endpoint.h"
#include "tarn/transport/grpc/echo_test_service.h"
#include "tarn/transport/grpc/grpc.h"

namespace tarn::transport::grpc {
namespace {

using testing::EchoService;
using testing::StringValue;

void Framework(benchmark::State& state) {
  EchoService echo("f");
  auto tr = NewTransporter({[](Options& o) { o.Server.Addr = "127.0.0.1:0"; }});
  auto [server, err] = tr->NewServer();
  if (err || server->RegisterService(&echo)) {
    state.SkipWithError("server");
    return;
  }
  std::thread serving([&] { server->Start(); });
  auto [client, cerr] = tr->NewClient("direct://" + server->Endpoint()->Address());
  StringValue req, rsp;
  req.set_value("ping");
  for (int i = 0; i < 200 && client->Call({}, "test.Echo", "Say", req, &rsp); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (auto _ : state) {
    if (client->Call({}, "test.Echo", "Say", req, &rsp)) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
  server->Stop();
  serving.join();
}

void Bare(benchmark::State& state) {
  EchoService echo("b");
  ::grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&echo);
  auto server = b.BuildAndStart();
  auto ch = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                  ::grpc::InsecureChannelCredentials());
  // What a generated stub does: a method registered with the channel once.
  ::grpc::internal::RpcMethod method("/test.Echo/Say", ::grpc::internal::RpcMethod::NORMAL_RPC, ch);
  StringValue req, rsp;
  req.set_value("ping");
  for (auto _ : state) {
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto st = ::grpc::internal::BlockingUnaryCall<StringValue, StringValue>(ch.get(), method, &ctx,
                                                                            req, &rsp);
    if (!st.ok()) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
  server->Shutdown();
}

BENCHMARK(Bare)->UseRealTime()->MinTime(2.0);
BENCHMARK(Framework)->UseRealTime()->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // One figure per benchmark: the single run, or the mean of repetitions.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace
}  // namespace tarn::transport::grpc

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarn::transport::grpc::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double bare = 0, ours = 0;
  for (const auto& [name, rate] : rep.rates) {
    if (name.rfind("Bare", 0) == 0) bare = rate;
    if (name.rfind("Framework", 0) == 0) ours = rate;
  }
  if (bare > 0 && ours > 0) {
    std::cout << "framework/bare unary calls per second: " << ours << " / " << bare << " = "
              << ours / bare * 100 << "%" << std::endl;
  }
  return 0;
}
