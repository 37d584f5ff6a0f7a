// The locator's posted writes as a closing node makes them while users still arrive: 500 users
// bound and unbound (1,000 writes), binds and unbinds in turn, against the same writes grouped
// by kind (all binds, then all unbinds), which is the baseline: the same work on the same server
// and connection. Each round runs both and times them until the last completion; the figures are
// medians over the rounds and alternating_vs_grouped is the throughput in turn as a share of the
// grouped one (grouped time over time in turn). The server is the real one of
// TARN_TEST_REDIS_ADDR (scripts/bench starts it), reached directly or through a relay on
// 127.0.0.1 that puts a round trip of 1 or 3 ms before it (the argument, in ms).
// LOCATE_BENCH_ROUNDS sets the rounds (default 15: a round is short, and a loaded machine spreads
// them).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "tarn/locate/redis/redis.h"
#include "testing/support/delay_relay.h"
#include "testing/support/stats.h"

namespace {

using namespace std::chrono_literals;
namespace redis = tarn::locate::redis;

std::string Addr() {
  const char* v = std::getenv("TARN_TEST_REDIS_ADDR");
  return v ? v : "";
}

constexpr int kUsers = 500;

// Waits for n completions.
class Countdown {
 public:
  explicit Countdown(int n) : left_(n) {}
  void Done(const tarn::Error& err) {
    if (err) failed_.fetch_add(1);
    std::lock_guard l(mu_);
    if (--left_ == 0) cv_.notify_all();
  }
  int Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return left_ == 0; });
    return failed_.load();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
  std::atomic<int> failed_{0};
};

// Seconds until every write of a round is through.
double Round(tarn::locate::Locator& loc, bool inTurn, std::stop_token mayEnd, int* failed) {
  Countdown left(2 * kUsers);
  auto done = [&left](tarn::Error err) { left.Done(err); };
  const auto start = std::chrono::steady_clock::now();
  if (inTurn) {
    for (int64_t uid = 1; uid <= kUsers; ++uid) {
      loc.BindNodeAsync(uid, "battle", "n1", done);
      loc.UnbindNodeAsync(mayEnd, uid, "battle", "n1", done);
    }
  } else {
    for (int64_t uid = 1; uid <= kUsers; ++uid) loc.BindNodeAsync(uid, "battle", "n1", done);
    for (int64_t uid = 1; uid <= kUsers; ++uid)
      loc.UnbindNodeAsync(mayEnd, uid, "battle", "n1", done);
  }
  *failed += left.Wait();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_BindsAndUnbinds(benchmark::State& state) {
  if (Addr().empty()) return state.SkipWithError("TARN_TEST_REDIS_ADDR not set");
  const auto rtt = std::chrono::milliseconds(state.range(0));
  std::unique_ptr<tarn::testenv::DelayRelay> relay;
  std::string addr = Addr();
  if (rtt.count() > 0) {
    relay = std::make_unique<tarn::testenv::DelayRelay>(addr, rtt);
    if (tarn::Error err = relay->Start()) return state.SkipWithError(err.Text().c_str());
    addr = relay->Addr();
  }
  auto loc =
      redis::NewLocator({redis::WithAddrs({addr}),
                         redis::WithPrefix("tarn-locate-bench-" + std::to_string(::getpid()))});
  // Unbinds as a close posts them: by a poster that may give up (it never does here).
  std::stop_source closing;
  int failed = 0;
  Round(*loc, false, closing.get_token(), &failed);  // warm: connections, script cache
  tarn::testenv::Figures f;
  const int rounds = tarn::testenv::Rounds("LOCATE_BENCH_ROUNDS", 15);
  for (auto _ : state) {
    for (int r = 0; r < rounds; ++r) {
      f.Record("grouped", Round(*loc, false, closing.get_token(), &failed));
      f.Record("in_turn", Round(*loc, true, closing.get_token(), &failed));
    }
  }
  if (failed > 0) return state.SkipWithError("writes failed");
  state.counters["grouped_ms"] = f.Median("grouped") * 1e3;
  state.counters["alternating_ms"] = f.Median("in_turn") * 1e3;
  state.counters["alternating_vs_grouped"] = tarn::testenv::Median(f.Ratios("grouped", "in_turn"));
  auto [lo, hi] = tarn::testenv::Range(f.Ratios("grouped", "in_turn"));
  state.counters["ratio_min"] = lo;
  state.counters["ratio_max"] = hi;
  state.SetLabel("rtt " + std::to_string(rtt.count()) + " ms, load " +
                 tarn::testenv::LoadAverage());
}
BENCHMARK(BM_BindsAndUnbinds)->Arg(0)->Arg(1)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
