// Lines per second to a log file, ours beside spdlog writing comparable lines to a file in the
// same run. spdlog runs twice: as it comes (lines wait in its stdio buffer) and flushing every
// line, which is what our file output does for a writer that finds the file free.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "tarn/log/file/file.h"
#include "tarn/log/log.h"

namespace {

namespace fs = std::filesystem;

fs::path BenchDir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/tarn_log_bench_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

std::shared_ptr<tarn::log::Logger> g_tarn;
std::shared_ptr<spdlog::logger> g_spd;

void TarnSetup(const benchmark::State&) {
  auto file =
      tarn::log::file::NewSyncer({tarn::log::file::WithPath((BenchDir() / "tarn.log").string()),
                                  tarn::log::file::WithMaxSize(int64_t{1} << 40)});
  g_tarn =
      tarn::log::NewLogger({tarn::log::WithSyncers({file}), tarn::log::WithTerminals({"file"})});
}

void TarnTeardown(const benchmark::State&) {
  g_tarn->Close();
  g_tarn.reset();
  fs::remove_all(BenchDir());
  fs::create_directories(BenchDir());
}

void SpdSetup(bool flush_each) {
  g_spd = spdlog::basic_logger_mt("bench", (BenchDir() / "spd.log").string(), true);
  // The same pieces as our text line: label, time with microseconds, caller, thread, message.
  g_spd->set_pattern("%L[%Y/%m/%d %H:%M:%S.%f] %s:%# go:%t %v");
  if (flush_each) g_spd->flush_on(spdlog::level::info);
}

void SpdTeardown(const benchmark::State&) {
  g_spd->flush();
  spdlog::drop("bench");
  g_spd.reset();
  fs::remove_all(BenchDir());
  fs::create_directories(BenchDir());
}

void BM_Tarn(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    g_tarn->Infof("user %d joined room %s", ++i, "r-1024");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Spdlog(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    SPDLOG_LOGGER_INFO(g_spd, "user {} joined room {}", ++i, "r-1024");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Tarn)
    ->Name("tarn/file")
    ->Setup(TarnSetup)
    ->Teardown(TarnTeardown)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_Spdlog)
    ->Name("spdlog/file")
    ->Setup([](const benchmark::State&) { SpdSetup(false); })
    ->Teardown(SpdTeardown)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_Spdlog)
    ->Name("spdlog/file_flush_each")
    ->Setup([](const benchmark::State&) { SpdSetup(true); })
    ->Teardown(SpdTeardown)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// Prints the usual table, then lines/s, ns/line and our ratio to each spdlog mode.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-40s %14s %10s\n", "benchmark", "lines/s", "ns/line");
    for (const auto& [name, rate] : rates_) {
      std::printf("%-40s %14.0f %10.1f\n", name.c_str(), rate, 1e9 / rate);
    }
    for (const char* threads : {"threads:1", "threads:8"}) {
      double ours = Find("tarn/file", threads);
      for (const char* peer : {"spdlog/file", "spdlog/file_flush_each"}) {
        double theirs = Find(peer, threads);
        if (ours > 0 && theirs > 0) {
          std::printf("ratio tarn / %-24s %s: %.2f\n", peer, threads, ours / theirs);
        }
      }
    }
  }

 private:
  double Find(const std::string& prefix, const std::string& threads) const {
    for (const auto& [name, rate] : rates_) {
      if (name.rfind(prefix + "/", 0) == 0 && name.find(threads) != std::string::npos &&
          name.find("flush_each") == (prefix.find("flush_each") == std::string::npos
                                          ? std::string::npos
                                          : name.find("flush_each"))) {
        return rate;
      }
    }
    return 0;
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(BenchDir());
  return 0;
}
