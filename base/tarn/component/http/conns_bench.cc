// The cost of admitting a connection at the cap with N requests under way, the newcomer closing
// one of them for its place, beside the baseline of an admission below the cap with the same N
// held: the choice of whom to close is what the first pays more. Both on the bookkeeping alone
// (no sockets), on a clock that stands still.
//   AtCap/N/crowd   every request keeps its pace: one of the address holding the most goes
//   AtCap/N/behind  every request is behind its pace: the one behind longest goes
//   BelowCap/N      the same N held, the cap twice as high: the newcomer takes a free place and
//                   gives it back
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tarn/component/http/conns.h"

namespace {

using tarn::http::Conn;
using tarn::http::Conns;

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kNow = 1'000'000 * kSec;
// Requests from one address of those holding them.
constexpr int kPerAddress = 100;

struct Held final : Conn {
  void Revoked() override { *last = this; }
  Held** last = nullptr;
  size_t at = 0;  // its index in the table
  tarn::admit::Place place;
};

std::string Address(int i) {
  return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

// n requests under way, kPerAddress from each address, accepted `age` ago with `burst` bytes then.
struct Table {
  Table(int64_t cap, int n, int64_t age, int64_t burst) : conns(cap, 0, [this] { return now; }) {
    for (int i = 0; i < n; ++i) {
      now = kNow - age;
      auto h = std::make_unique<Held>();
      h->last = &revoked;
      auto in = conns.Admit(Address(i / kPerAddress), h.get());
      h->place = std::move(in.place);
      conns.UnderWay(h->place);
      h->place.Moved().Note(burst, now);
      h->at = held.size();
      held.push_back(std::move(h));
    }
    now = kNow;
  }
  int64_t now = kNow;
  Conns conns;
  std::vector<std::unique_ptr<Held>> held;
  Held* revoked = nullptr;
};

void AtCap(benchmark::State& state, bool behind) {
  const int n = static_cast<int>(state.range(0));
  // Keeping pace: within its grace, its header come. Behind: a burst long ago, nothing since.
  Table t(n, n, behind ? 10 * kSec : kSec / 2, 1000);
  int fresh = 0;
  for (auto _ : state) {
    t.revoked = nullptr;
    auto h = std::make_unique<Held>();
    h->last = &t.revoked;
    auto in = t.conns.Admit(
        "10.9." + std::to_string(fresh / 250) + "." + std::to_string(fresh % 250 + 1), h.get());
    ++fresh;
    if (!in.place || t.revoked == nullptr) {
      state.SkipWithError("the newcomer closed nobody");
      break;
    }
    // The newcomer takes the place of the one it closed, in the same state.
    h->place = std::move(in.place);
    t.conns.UnderWay(h->place);
    h->place.Moved().Note(1000, behind ? t.now - 10 * kSec : t.now);
    h->at = t.revoked->at;
    t.held[h->at] = std::move(h);
  }
  state.SetItemsProcessed(state.iterations());
}

void BelowCap(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Table t(2 * n, n, kSec / 2, 1000);
  int fresh = 0;
  for (auto _ : state) {
    Held h;
    auto in = t.conns.Admit("10.9.0." + std::to_string(fresh++ % 250 + 1), &h);
    if (!in.place) {
      state.SkipWithError("refused below the cap");
      break;
    }
    t.conns.UnderWay(in.place);
    in.place.Release();
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Each admission at the cap changes the table (the one closed is replaced by a request of a fresh
// address, within its grace): half of N admissions keep the table close to what it was.
int main(int argc, char** argv) {
  for (int n : {1000, 10000}) {
    benchmark::RegisterBenchmark("AtCap/crowd", AtCap, false)->Arg(n)->Iterations(n / 2);
    benchmark::RegisterBenchmark("AtCap/behind", AtCap, true)->Arg(n)->Iterations(n / 2);
    benchmark::RegisterBenchmark("BelowCap", BelowCap)->Arg(n)->Iterations(n / 2);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
