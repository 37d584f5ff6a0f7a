// Speed of the JSON form of a message beside the protobuf runtime's own JSON printer and its
// binary encoder on the same record, a game-over push of three players. The counters give the
// peer's time over ours (above 1 when ours is faster).
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <string>

#include "cs_battle_mgr.pb.h"
#include "proto/pb/pbjson.h"
#include "proto/pb/pbtext.h"

namespace {

// Built on the first call and never freed, so the benchmarks share one record, and later calls
// cost only a check of the static.
const pb::CSBattleGameOverInfoRes& Sample() {
  static const auto* m = [] {
    auto* r = new pb::CSBattleGameOverInfoRes();
    r->set_room_name("MatchRoom_4294967297");
    r->set_room_id("7_3_4294967297_1700000000");
    r->set_level_id(1203);
    r->set_cost_sec(95);
    for (int d : {3, 6, 9}) r->add_boss_room_depth(d);
    // 4294967297 is 2^32 + 1, so the map keys and uids need all of an int64.
    for (int64_t uid = 4294967297; uid < 4294967300; ++uid) {
      auto& p = (*r->mutable_players())[uid];
      p.set_uid(uid);
      // The <, > and & in each name make the writer take its escaping path.
      p.set_name("player <" + std::to_string(uid) + "> & co");
      p.set_max_damage(uid * 3);
      for (int w = 0; w < 3; ++w) {
        auto* wr = p.add_weaponinfo();
        wr->set_wid("w-" + std::to_string(w));
        wr->set_weapon_id(100 + w);
        for (int l = 0; l < 4; ++l) wr->add_lexicons(l * 7);
      }
      // The keys run 3, 6, up to 36, and as text 12 sorts before 3, so the writer's key order
      // differs from numeric order.
      for (int k = 1; k <= 12; ++k) (*p.mutable_battle_items())[k * 3] = k;
      for (int k = 1; k <= 4; ++k) (*p.mutable_reward_items())[k * 1000] = k;
      p.set_is_first_pass(true);
    }
    return r;
  }();
  return *m;
}

// Doubles the number of calls until one batch takes over 0.05 s, then divides. If f takes 1 ms,
// batches of 1 to 32 are too short, and 64 calls take 64 ms and give 1 ms each.
template <class F>
double TimePerCall(F&& f) {
  using Clock = std::chrono::steady_clock;
  size_t n = 1;
  while (true) {
    auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) f();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (secs > 0.05) return secs / static_cast<double>(n);
    n *= 2;
  }
}

void Ours() { benchmark::DoNotOptimize(tarn::pbjson::Marshal(Sample())); }

void ProtobufJson() {
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  // Keeps the schema names as keys; the default would turn room_name into roomName and the two
  // outputs would differ in their keys.
  options.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(Sample(), &out, options);
  benchmark::DoNotOptimize(out);
}

void Binary() { benchmark::DoNotOptimize(Sample().SerializeAsString()); }

void BM_PbJsonMarshal(benchmark::State& state) {
  for (auto _ : state) Ours();
  // Throughput counts bytes of our JSON text, measured by one more Marshal outside the timed loop.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(tarn::pbjson::Marshal(Sample()).first.size()));
  const double ours = TimePerCall(Ours);
  state.counters["vs_protobuf_json"] = TimePerCall(ProtobufJson) / ours;
  state.counters["vs_binary"] = TimePerCall(Binary) / ours;
}
BENCHMARK(BM_PbJsonMarshal);

void BM_PbJsonUnmarshal(benchmark::State& state) {
  const std::string text = tarn::pbjson::Marshal(Sample()).first;
  pb::CSBattleGameOverInfoRes m;
  // The same m is reused; Unmarshal clears it each time, so rounds do not pile up, and memory it
  // kept can serve again.
  for (auto _ : state) benchmark::DoNotOptimize(tarn::pbjson::Unmarshal(text, &m));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  const std::string bytes = Sample().SerializeAsString();
  const double ours = TimePerCall([&] { (void)tarn::pbjson::Unmarshal(text, &m); });
  // ParseFromString also clears m first, so both sides refill the same object.
  state.counters["vs_binary"] = TimePerCall([&] { (void)m.ParseFromString(bytes); }) / ours;
}
BENCHMARK(BM_PbJsonUnmarshal);

void BM_PbTextFormat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tarn::pbtext::Format(Sample()));
  // Timed apart from the loop above, with the same helper as the peer, so that the ratio compares
  // like with like.
  const double ours = TimePerCall([] { (void)tarn::pbtext::Format(Sample()); });
  state.counters["vs_short_debug_string"] =
      TimePerCall([] { (void)Sample().ShortDebugString(); }) / ours;
}
BENCHMARK(BM_PbTextFormat);

}  // namespace

BENCHMARK_MAIN();
