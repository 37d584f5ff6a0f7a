// Multicast of one message to 1,000 users spread over two test gates (real link protocol on
// 127.0.0.1, locations in a real Redis), until both gates have read every push. Beside it, the
// baseline from the same run: the same 1,000 push frames sent straight through the gate clients
// with a message packed beforehand, which is what the linker adds its work to.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarn/encoding/registry.h"
#include "tarn/internal/link/endpoints.h"
#include "tarn/internal/link/gate_linker.h"
#include "tarn/internal/link/pack.h"
#include "tarn/locate/redis/redis.h"
#include "testing/link_gate/link_gate.h"

namespace tarn::link {
namespace {

namespace lg = tarn::testing::linkgate;
constexpr int kUsers = 1000;

// The json codec, counting how often it marshals.
struct CountingCodec final : encoding::Codec {
  const encoding::Codec* inner = nullptr;
  mutable std::atomic<int64_t> marshals{0};
  [[nodiscard]] std::pair<std::string, Error> Marshal(const Dyn& v) const override {
    marshals++;
    return inner->Marshal(v);
  }
  std::string Name() const override { return "counting"; }
  Error Unmarshal(std::string_view data, encoding::Target t) const override {
    return inner->Unmarshal(data, t);
  }
};

struct World {
  lg::Gate a, b;
  CountingCodec codec;
  std::shared_ptr<Options> opts;
  std::unique_ptr<GateLinker> linker;
  std::vector<int64_t> users;
  std::string error;

  World() {
    const char* addr = std::getenv("TARN_TEST_REDIS_ADDR");
    if (!addr) {
      error = "TARN_TEST_REDIS_ADDR not set (run through scripts/bench)";
      return;
    }
    encoding::Init();
    codec.inner = encoding::Invoke("json");
    if (a.Start() || b.Start()) {
      error = "test gates did not start";
      return;
    }
    opts = std::make_shared<Options>();
    opts->InsID = "bench-node";
    opts->Codec = &codec;
    opts->Locator = locate::redis::NewLocator(
        {locate::redis::WithAddrs({addr}), locate::redis::WithPrefix("linker-bench")});
    linker = std::make_unique<GateLinker>(std::stop_token(), opts, NewGateBuilder(*opts));
    registry::Instances gates;
    for (auto [id, g] : {std::pair{"gate-a", &a}, std::pair{"gate-b", &b}}) {
      auto ins = std::make_shared<registry::ServiceInstance>();
      ins->ID = id;
      ins->State = "work";
      ins->Endpoint = "drpc://" + g->Addr() + "?is_secure=false";
      gates.push_back(ins);
    }
    linker->Dispatcher().ReplaceServices(gates);
    for (int i = 1; i <= kUsers; ++i) {
      users.push_back(i);
      if (Error err = opts->Locator->BindGate(std::stop_token(), i, i % 2 ? "gate-a" : "gate-b")) {
        error = err.Text();
        return;
      }
    }
  }

  // Waits until the gates have read n pushes in all, then forgets them.
  bool Drain(size_t n) {
    size_t half = n / 2;
    bool ok = a.WaitFor(8, half, std::chrono::seconds(10)) &&
              b.WaitFor(8, n - half, std::chrono::seconds(10));
    a.Clear();
    b.Clear();
    return ok;
  }
};

World& TheWorld() {
  static World* w = new World();  // lives for the whole run
  return *w;
}

cluster::MessagePtr Message() {
  auto m = std::make_shared<cluster::Message>();
  m->Seq = 1;
  m->Route = 9;
  m->Data = Dyn(std::string(64, 'x'));  // marshalled by the codec
  return m;
}

void BM_MulticastByUser(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto msg = Message();
  cluster::MulticastArgs args{
      .GID = "", .Kind = session::Kind::User, .Targets = w.users, .Message = msg};
  if (Error err = w.linker->Multicast(std::stop_token(), args); err || !w.Drain(kUsers)) {
    return state.SkipWithError("warm-up multicast failed");
  }
  int64_t before = w.codec.marshals.load();
  for (auto _ : state) {
    if (Error err = w.linker->Multicast(std::stop_token(), args)) {
      return state.SkipWithError(err.Text().c_str());
    }
    if (!w.Drain(kUsers)) return state.SkipWithError("gates did not read every push");
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
  state.counters["marshals_per_multicast"] = static_cast<double>(w.codec.marshals.load() - before) /
                                             static_cast<double>(state.iterations());
}
BENCHMARK(BM_MulticastByUser)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: the same pushes through the gate clients, each user's gate known beforehand, the
// message packed once outside the loop.
void BM_Baseline(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto builder = transporter::gate::NewBuilder(
      {.InsID = "bench-base", .InsKind = cluster::Kind::Node, .Link = {}});
  auto [ca, ea] = builder->Build(w.a.Addr());
  auto [cb, eb] = builder->Build(w.b.Addr());
  if (ea || eb) return state.SkipWithError("gate clients did not connect");
  auto [frame, perr] = PackFrame(*w.opts, *Message(), true);
  if (perr) return state.SkipWithError(perr.Text().c_str());
  for (auto _ : state) {
    for (int64_t uid : w.users) {
      auto& c = uid % 2 ? ca : cb;
      if (Error err = c->Push(std::stop_token(), session::Kind::User, uid, CopyFrame(*frame))) {
        return state.SkipWithError(err.Text().c_str());
      }
    }
    if (!w.Drain(kUsers)) return state.SkipWithError("gates did not read every push");
  }
  state.SetItemsProcessed(state.iterations() * kUsers);
}
BENCHMARK(BM_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond);

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace
}  // namespace tarn::link

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarn::link::Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  auto m = rep.rates.find("BM_MulticastByUser/real_time");
  auto b = rep.rates.find("BM_Baseline/real_time");
  if (m != rep.rates.end() && b != rep.rates.end()) {
    std::printf(
        "\nmulticast to %d users over 2 gates: %.0f messages/s; baseline (bare gate "
        "clients, same run) %.0f messages/s; ratio %.2f\n",
        tarn::link::kUsers, m->second, b->second, m->second / b->second);
  }
  return 0;
}
