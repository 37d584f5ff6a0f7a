// Lines per second to a log file on 1, 2, 4 and 8 threads, ours beside spdlog writing comparable
// lines to a file in the same run. spdlog runs twice: as it comes (lines wait in its stdio
// buffer) and flushing every line. Rounds run the three sides in turn, so a machine busy with
// other work slows them alike; each figure is the median of its rounds.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarn/errors/teardown.h"
#include "tarn/log/file/file.h"
#include "tarn/log/log.h"
#include "testing/support/stats.h"

namespace {

using tarn::testenv::Median;

namespace fs = std::filesystem;

constexpr int kRounds = 7;
constexpr int64_t kLinesPerRound = 400000;

fs::path BenchDir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/tarn_log_bench_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

// One side of the comparison: opens its logger, logs line i, hands every line to the system,
// and closes. A logger lives through all rounds of a thread count, as it does in a process.
struct Side {
  std::function<void()> open;
  std::function<void(int64_t)> log;
  std::function<void()> sync;
  std::function<void()> close;
};

Side Tarn() {
  struct State {
    std::shared_ptr<tarn::log::file::Syncer> file;
    std::shared_ptr<tarn::log::Logger> logger;
  };
  auto st = std::make_shared<State>();
  return Side{[st] {
                st->file = tarn::log::file::NewSyncer(
                    {tarn::log::file::WithPath((BenchDir() / "tarn.log").string()),
                     tarn::log::file::WithMaxSize(int64_t{1} << 40)});
                st->logger = tarn::log::NewLogger(
                    {tarn::log::WithSyncers({st->file}), tarn::log::WithTerminals({"file"})});
              },
              [st](int64_t i) { st->logger->Infof("user %d joined room %s", i, "r-1024"); },
              [st] { (void)st->file->Sync(); },
              [st] {
                tarn::IgnoreOnTeardown(st->logger->Close());
                st->logger.reset();
                st->file.reset();
              }};
}

Side Spdlog(bool flush_each) {
  auto logger = std::make_shared<std::shared_ptr<spdlog::logger>>();
  const std::string name = flush_each ? "spd_flush_each" : "spd";
  return Side{
      [logger, flush_each, name] {
        *logger = spdlog::basic_logger_mt(name, (BenchDir() / (name + ".log")).string(), true);
        // The same pieces as our text line: label, time with microseconds, caller,
        // thread, message.
        (*logger)->set_pattern("%L[%Y/%m/%d %H:%M:%S.%f] %s:%# go:%t %v");
        if (flush_each) (*logger)->flush_on(spdlog::level::info);
      },
      [logger](int64_t i) { SPDLOG_LOGGER_INFO((*logger), "user {} joined room {}", i, "r-1024"); },
      [logger] { (*logger)->flush(); },
      [logger, name] {
        (*logger)->flush();
        spdlog::drop(name);
        logger->reset();
      }};
}

// Lines per second of one round: `threads` writers share kLinesPerRound lines; the time runs from
// the common start to the end of the sync, which hands every line to the system.
double Round(const Side& side, int threads) {
  const int64_t each = kLinesPerRound / threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int64_t i = 0; i < each; ++i) side.log(i);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  go.store(true);
  for (auto& w : writers) w.join();
  side.sync();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(each * threads) / secs;
}

struct Result {
  int threads;
  double tarn, spd, spd_flush;  // median lines per second
  double vs_spd, vs_spd_flush;  // median of the rounds' ratios
};
std::vector<Result>& Results() {
  static std::vector<Result> r;
  return r;
}

void BM_FileLines(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const Side sides[] = {Tarn(), Spdlog(false), Spdlog(true)};
  std::vector<double> rates[3];
  for (const Side& side : sides) side.open();
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      for (int s = 0; s < 3; ++s) rates[s].push_back(Round(sides[s], threads));
    }
  }
  for (const Side& side : sides) side.close();
  fs::remove_all(BenchDir());
  fs::create_directories(BenchDir());
  std::vector<double> vs_spd, vs_spd_flush;
  for (size_t r = 0; r < rates[0].size(); ++r) {
    vs_spd.push_back(rates[0][r] / rates[1][r]);
    vs_spd_flush.push_back(rates[0][r] / rates[2][r]);
  }
  Result res{threads,          Median(rates[0]), Median(rates[1]),
             Median(rates[2]), Median(vs_spd),   Median(vs_spd_flush)};
  Results().push_back(res);
  state.counters["tarn_lines/s"] = res.tarn;
  state.counters["spdlog_lines/s"] = res.spd;
  state.counters["vs_spdlog"] = res.vs_spd;
  state.counters["vs_spdlog_flush_each"] = res.vs_spd_flush;
}
BENCHMARK(BM_FileLines)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "\nmedians of %d alternating rounds (ratios: median of each round's ratio), %lld "
      "lines a round\n",
      kRounds, static_cast<long long>(kLinesPerRound));
  std::printf("%8s %14s %14s %18s %10s %16s\n", "threads", "tarn lines/s", "spdlog lines/s",
              "spdlog flush each", "tarn/spd", "tarn/spd flush");
  for (const Result& r : Results()) {
    std::printf("%8d %14.0f %14.0f %18.0f %10.2f %16.2f\n", r.threads, r.tarn, r.spd, r.spd_flush,
                r.vs_spd, r.vs_spd_flush);
  }
  fs::remove_all(BenchDir());
  return 0;
}
