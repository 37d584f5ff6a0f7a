// Encoding and decoding speed of the JSON codec beside RapidJSON and nlohmann-json on the same
// input. RapidJSON parses with full-precision numbers, as ours does (its default mode misreads
// some doubles). Every tarn benchmark also times the peers on its input and reports the ratios
// ("vs_rapidjson" and "vs_nlohmann": the peer's time over ours, above 1 when ours is faster).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tarn/encoding/json/json.h"
#include "testing/support/stats.h"

namespace bench {

using tarn::testenv::Median;

// Nested in Player as the element type of items. The field names become the JSON keys that
// RapidWrite and ToNlohmann spell out by hand, so a change here has to be made in both of them
// too.
struct Item {
  int32_t id = 0;
  std::string name;
  int64_t count = 0;
  // Tagged omitempty below, so a zero weight leaves the key out. Both hand-written peers test for
  // zero to put out the same keys.
  double weight = 0;
  bool bound = false;
};
TARN_RECORD(Item, TARN_FIELD(id), TARN_FIELD(name), TARN_FIELD(count),
            TARN_FIELD(weight, R"(json:"weight,omitempty")"), TARN_FIELD(bound))

struct Player {
  int64_t uid = 0;
  std::string nick;
  std::string avatar;
  int32_t level = 0;
  double score = 0;
  bool online = false;
  std::vector<Item> items;
  // Iterates in key order, so RapidWrite puts these entries out sorted without extra work.
  std::map<std::string, int32_t> stats;
  std::vector<std::string> tags;
};
// tags is omitempty as well, but the sample always holds three tags, so the peers write that key
// without a test.
TARN_RECORD(Player, TARN_FIELD(uid), TARN_FIELD(nick), TARN_FIELD(avatar), TARN_FIELD(level),
            TARN_FIELD(score), TARN_FIELD(online), TARN_FIELD(items), TARN_FIELD(stats),
            TARN_FIELD(tags, R"(json:"tags,omitempty")"))

Player MakePlayer() {
  Player p;
  // This is 2^32 + 1, one of the values that does not fit in 32 bits, so a codec has to carry the
  // full 64-bit integer.
  p.uid = 4294967297;
  // The inner quotes have to be escaped in JSON, so the string cannot be copied through as it
  // stands.
  p.nick = "player \"one\" <guild>";
  p.avatar = "https://cdn.example/avatars/0001.png";
  p.level = 42;
  p.score = 1234.5678;
  p.online = true;
  for (int i = 0; i < 8; ++i) {
    // Item 0 gets weight 0 * 0.25 = 0 and is the one item whose weight key is omitted; item 7 gets
    // id 1007, count 119, weight 1.75 and bound false.
    p.items.push_back(Item{1000 + i, "item_" + std::to_string(i), i * 17, i * 0.25, i % 2 == 0});
  }
  for (const char* k : {"wins", "losses", "kills", "deaths", "assists", "mvp"}) {
    // The value comes from the key's length: "wins" gives 4 * 11 = 44 and "losses" gives 66.
    p.stats[k] = static_cast<int32_t>(std::string(k).size() * 11);
  }
  // The last tag holds non-ASCII bytes, so the string paths see more than plain ASCII.
  p.tags = {"vip", "season-3", "\xe4\xb8\xad\xe6\x96\x87"};
  return p;
}

// RapidJSON's fastest form: SAX calls written by hand for the same record.
template <class W>
void RapidWrite(W& w, const Player& p) {
  // The writer keeps track of nesting, so each StartObject or StartArray needs its matching end,
  // and inside an object each Key must be followed by exactly one value.
  w.StartObject();
  w.Key("uid");
  w.Int64(p.uid);
  w.Key("nick");
  // Passing the length spares the writer a scan for the terminator and keeps embedded zero bytes.
  // SizeType is RapidJSON's own length type, hence the cast from size_t.
  w.String(p.nick.data(), static_cast<rapidjson::SizeType>(p.nick.size()));
  w.Key("avatar");
  w.String(p.avatar.data(), static_cast<rapidjson::SizeType>(p.avatar.size()));
  w.Key("level");
  w.Int(p.level);
  w.Key("score");
  w.Double(p.score);
  w.Key("online");
  w.Bool(p.online);
  w.Key("items");
  w.StartArray();
  for (const Item& it : p.items) {
    w.StartObject();
    w.Key("id");
    w.Int(it.id);
    w.Key("name");
    w.String(it.name.data(), static_cast<rapidjson::SizeType>(it.name.size()));
    w.Key("count");
    w.Int64(it.count);
    // Mirrors omitempty on weight; without this test item 0 would carry an extra key and RapidJSON
    // would write more bytes than the record codec.
    if (it.weight != 0) {
      w.Key("weight");
      w.Double(it.weight);
    }
    w.Key("bound");
    w.Bool(it.bound);
    w.EndObject();
  }
  w.EndArray();
  w.Key("stats");
  w.StartObject();
  for (const auto& [k, v] : p.stats) {
    w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
    w.Int(v);
  }
  w.EndObject();
  w.Key("tags");
  w.StartArray();
  for (const auto& t : p.tags) w.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
  w.EndArray();
  w.EndObject();
}

// Copies the record into a full JSON tree. NlohmannEncodePlayer calls this on each run, so its
// time covers building the tree as well as dumping it.
nlohmann::json ToNlohmann(const Player& p) {
  nlohmann::json j;
  j["uid"] = p.uid;
  j["nick"] = p.nick;
  j["avatar"] = p.avatar;
  j["level"] = p.level;
  j["score"] = p.score;
  j["online"] = p.online;
  // The assignment yields a reference to the stored element, so the loop appends straight into the
  // tree. Starting from an explicit array keeps the value [] rather than null when there are no
  // items.
  auto& items = j["items"] = nlohmann::json::array();
  for (const Item& it : p.items) {
    // A brace list made up only of pairs with a string first is read as an object, not as an array
    // of arrays.
    nlohmann::json o{{"id", it.id}, {"name", it.name}, {"count", it.count}, {"bound", it.bound}};
    if (it.weight != 0) o["weight"] = it.weight;
    // Moving hands the finished object over; a copy would duplicate its whole subtree and add to
    // the measured time.
    items.push_back(std::move(o));
  }
  j["stats"] = p.stats;
  j["tags"] = p.tags;
  return j;
}

// A map-heavy value: 300 keys, each to a small map of mixed values.
tarn::Dyn MakeMapHeavy() {
  tarn::DynMap top;
  for (int i = 0; i < 300; ++i) {
    tarn::DynMap inner;
    inner.Append(tarn::Dyn("id"), tarn::Dyn(int64_t{i}));
    inner.Append(tarn::Dyn("name"), tarn::Dyn("node-" + std::to_string(i)));
    // Most quotients by 7 have no short decimal form, so they print with many digits; multiples of
    // 7 come out whole.
    inner.Append(tarn::Dyn("ratio"), tarn::Dyn(i / 7.0));
    inner.Append(tarn::Dyn("alive"), tarn::Dyn(i % 3 != 0));
    // 7919 shares no factor with 1000, so the 300 keys are all distinct, and they arrive out of
    // order: key_0, key_919, key_838, key_757. That gives a sorted encode real sorting to do.
    top.Append(tarn::Dyn("key_" + std::to_string((i * 7919) % 1000)),
               tarn::Dyn::Map(std::move(inner)));
  }
  return tarn::Dyn::Map(std::move(top));
}

// Seconds per call of f, over enough calls to take about 20 ms.
template <class F>
double TimePerCall(F&& f) {
  using Clock = std::chrono::steady_clock;
  // The count doubles until one batch passes 20 ms, and only that last batch is used; the shorter
  // ones serve as warm-up. A call of 3 us takes about 12 ms at n = 4096, so n = 8192 is tried and
  // its 25 ms is divided by 8192. A call slower than 20 ms is timed once.
  size_t n = 1;
  while (true) {
    auto start = Clock::now();
    for (size_t i = 0; i < n; ++i) f();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (secs > 0.02) return secs / static_cast<double>(n);
    n *= 2;
  }
}

// The peers' time over ours, from the medians of rounds that run the three in turn, so that a
// busy machine slows all sides alike.
template <class Ours, class Rapid, class Nlohmann>
void SetRatios(benchmark::State& state, Ours&& ours, Rapid&& rapid, Nlohmann&& nl) {
  // One sample per round for each side: t for ours, r for RapidJSON, n for nlohmann.
  std::vector<double> t, r, n;
  // An odd number of rounds gives the median a true middle sample, so a few disturbed rounds do
  // not move it. With three sides and at least 20 ms each, one call here takes 0.4 s or more.
  for (int round = 0; round < 7; ++round) {
    t.push_back(TimePerCall(ours));
    r.push_back(TimePerCall(rapid));
    n.push_back(TimePerCall(nl));
  }
  // Peer over ours: 6 us against 3 us reports 2. Callers get here after their state loop has
  // ended, so this extra work stays out of the time the benchmark library reports.
  state.counters["vs_rapidjson"] = Median(r) / Median(t);
  state.counters["vs_nlohmann"] = Median(n) / Median(t);
}

// ---- record ------------------------------------------------------------------------------------

const Player& SamplePlayer() {
  // Built on first use and then shared, so encoders are timed on a ready record, not on making it.
  static const Player p = MakePlayer();
  return p;
}
const std::string& PlayerJson() {
  // This text is the input of every record decoder and the building block of SizedJson. Its length
  // is also the byte count for the record encoders, the peers included, so their throughput
  // figures share one base.
  static const std::string s = tarn::json::Marshal(SamplePlayer()).first;
  return s;
}

// A new buffer and writer on each call, so growing the output from empty is part of the measured
// cost.
void RapidEncodePlayer() {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  RapidWrite(w, SamplePlayer());
  // Handing the result to DoNotOptimize keeps the compiler from dropping the encode as unused
  // work.
  benchmark::DoNotOptimize(sb.GetString());
}
void NlohmannEncodePlayer() { benchmark::DoNotOptimize(ToNlohmann(SamplePlayer()).dump()); }
void RapidDecodePlayer() {
  // A fresh document per call means its allocator starts empty and is freed at the end, both
  // inside the timing.
  rapidjson::Document d;
  d.Parse<rapidjson::kParseFullPrecisionFlag>(PlayerJson().data(), PlayerJson().size());
  benchmark::DoNotOptimize(d.IsObject());
}
void NlohmannDecodePlayer() { benchmark::DoNotOptimize(nlohmann::json::parse(PlayerJson())); }

void BM_Record_Encode_Tarn(benchmark::State& state) {
  // The same lambda feeds the state loop and SetRatios, so the reported time and the ratios
  // measure identical work.
  auto ours = [] { benchmark::DoNotOptimize(tarn::json::Marshal(SamplePlayer())); };
  for (auto _ : state) ours();
  // Read after the loop, when iterations() holds the full count; each iteration counts as one
  // whole document.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PlayerJson().size()));
  state.counters["bytes"] = static_cast<double>(PlayerJson().size());
  SetRatios(state, ours, RapidEncodePlayer, NlohmannEncodePlayer);
}
BENCHMARK(BM_Record_Encode_Tarn);

// The peers are the same as for the unsorted encode: RapidWrite follows its fixed field order,
// while nlohmann's objects are sorted by key.
void BM_Record_EncodeSorted_Tarn(benchmark::State& state) {
  auto ours = [] { benchmark::DoNotOptimize(tarn::json::MarshalSorted(SamplePlayer())); };
  for (auto _ : state) ours();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PlayerJson().size()));
  SetRatios(state, ours, RapidEncodePlayer, NlohmannEncodePlayer);
}
BENCHMARK(BM_Record_EncodeSorted_Tarn);

void BM_Record_Encode_RapidJSON(benchmark::State& state) {
  for (auto _ : state) RapidEncodePlayer();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PlayerJson().size()));
}
BENCHMARK(BM_Record_Encode_RapidJSON);

void BM_Record_Encode_Nlohmann(benchmark::State& state) {
  for (auto _ : state) NlohmannEncodePlayer();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PlayerJson().size()));
}
BENCHMARK(BM_Record_Encode_Nlohmann);

void BM_Record_Decode_Tarn(benchmark::State& state) {
  auto ours = [] {
    // A new record each time, so decoding never reuses strings or vectors from an earlier call,
    // and freeing them is timed too.
    Player p;
    benchmark::DoNotOptimize(tarn::json::Unmarshal(PlayerJson(), &p));
  };
  for (auto _ : state) ours();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PlayerJson().size()));
  SetRatios(state, ours, RapidDecodePlayer, NlohmannDecodePlayer);
}
BENCHMARK(BM_Record_Decode_Tarn);

// Decodes the same text into a generic value instead of a Player, which is closer to what the two
// peers do, since both of them build a tree.
void BM_Record_DecodeDyn_Tarn(benchmark::State& state) {
  auto ours = [] {
    tarn::Dyn d;
    benchmark::DoNotOptimize(tarn::json::Unmarshal(PlayerJson(), &d));
  };
  for (auto _ : state) ours();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PlayerJson().size()));
  SetRatios(state, ours, RapidDecodePlayer, NlohmannDecodePlayer);
}
BENCHMARK(BM_Record_DecodeDyn_Tarn);

void BM_Record_Decode_RapidJSON(benchmark::State& state) {
  for (auto _ : state) RapidDecodePlayer();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PlayerJson().size()));
}
BENCHMARK(BM_Record_Decode_RapidJSON);

void BM_Record_Decode_Nlohmann(benchmark::State& state) {
  for (auto _ : state) NlohmannDecodePlayer();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PlayerJson().size()));
}
BENCHMARK(BM_Record_Decode_Nlohmann);

// ---- map-heavy value ---------------------------------------------------------------------------

const tarn::Dyn& MapHeavy() {
  static const tarn::Dyn d = MakeMapHeavy();
  return d;
}
const std::string& MapHeavyJson() {
  static const std::string s = tarn::json::Marshal(MapHeavy()).first;
  return s;
}
const rapidjson::Document& MapHeavyRapid() {
  // A Document can be moved but not copied, so the lambda parses into a local and returns it; the
  // static then owns the tree for the rest of the run.
  static rapidjson::Document d = [] {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseFullPrecisionFlag>(MapHeavyJson().data(), MapHeavyJson().size());
    return doc;
  }();
  return d;
}
const nlohmann::json& MapHeavyNlohmann() {
  // Parsed once up front, so NlohmannEncodeMaps times the dump alone, unlike the record case where
  // the tree is rebuilt on each call.
  static const nlohmann::json j = nlohmann::json::parse(MapHeavyJson());
  return j;
}

void RapidEncodeMaps() {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  // Accept walks the ready tree and sends each value to the writer, so this measures a tree
  // encode, not hand-written calls as in RapidWrite.
  MapHeavyRapid().Accept(w);
  benchmark::DoNotOptimize(sb.GetString());
}
// nlohmann keeps its objects sorted, so its dump is the sorted form.
void NlohmannEncodeMaps() { benchmark::DoNotOptimize(MapHeavyNlohmann().dump()); }
void RapidDecodeMaps() {
  rapidjson::Document d;
  d.Parse<rapidjson::kParseFullPrecisionFlag>(MapHeavyJson().data(), MapHeavyJson().size());
  benchmark::DoNotOptimize(d.IsObject());
}
void NlohmannDecodeMaps() { benchmark::DoNotOptimize(nlohmann::json::parse(MapHeavyJson())); }

void BM_Maps_Encode_Tarn(benchmark::State& state) {
  auto ours = [] { benchmark::DoNotOptimize(tarn::json::Marshal(MapHeavy())); };
  for (auto _ : state) ours();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MapHeavyJson().size()));
  state.counters["bytes"] = static_cast<double>(MapHeavyJson().size());
  SetRatios(state, ours, RapidEncodeMaps, NlohmannEncodeMaps);
}
BENCHMARK(BM_Maps_Encode_Tarn);

// The top-level keys were appended out of order, so the gap to BM_Maps_Encode_Tarn shows what
// sorting costs. RapidJSON writes in document order and does no sorting here.
void BM_Maps_EncodeSorted_Tarn(benchmark::State& state) {
  auto ours = [] { benchmark::DoNotOptimize(tarn::json::MarshalSorted(MapHeavy())); };
  for (auto _ : state) ours();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MapHeavyJson().size()));
  SetRatios(state, ours, RapidEncodeMaps, NlohmannEncodeMaps);
}
BENCHMARK(BM_Maps_EncodeSorted_Tarn);

void BM_Maps_Encode_RapidJSON(benchmark::State& state) {
  for (auto _ : state) RapidEncodeMaps();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MapHeavyJson().size()));
}
BENCHMARK(BM_Maps_Encode_RapidJSON);

void BM_Maps_Encode_Nlohmann(benchmark::State& state) {
  for (auto _ : state) NlohmannEncodeMaps();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MapHeavyJson().size()));
}
BENCHMARK(BM_Maps_Encode_Nlohmann);

void BM_Maps_Decode_Tarn(benchmark::State& state) {
  auto ours = [] {
    tarn::Dyn d;
    benchmark::DoNotOptimize(tarn::json::Unmarshal(MapHeavyJson(), &d));
  };
  for (auto _ : state) ours();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MapHeavyJson().size()));
  SetRatios(state, ours, RapidDecodeMaps, NlohmannDecodeMaps);
}
BENCHMARK(BM_Maps_Decode_Tarn);

void BM_Maps_Decode_RapidJSON(benchmark::State& state) {
  for (auto _ : state) RapidDecodeMaps();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MapHeavyJson().size()));
}
BENCHMARK(BM_Maps_Decode_RapidJSON);

void BM_Maps_Decode_Nlohmann(benchmark::State& state) {
  for (auto _ : state) NlohmannDecodeMaps();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MapHeavyJson().size()));
}
BENCHMARK(BM_Maps_Decode_Nlohmann);

// ---- floats -------------------------------------------------------------------------------------

// Doubles of the kinds a game writes: prices and ratios with few decimals, full-precision
// quotients, and very large and very small values that take the exponent form.
const std::vector<double>& Floats() {
  static const std::vector<double> v = [] {
    std::vector<double> out;
    // Four values per step make 1000 in all, with the kinds interleaved so that no long run of one
    // kind comes up.
    for (int i = 1; i <= 250; ++i) {
      out.push_back(i * 0.25 + 0.99);
      out.push_back(i / 7.0);
      // From 1.2345e22 up to about 3.09e24, all whole numbers far beyond the range of a 64-bit
      // integer.
      out.push_back(i * 1.2345e22);
      out.push_back(i * 3.3e-9);
    }
    return out;
  }();
  return v;
}
const std::string& FloatsJson() {
  static const std::string s = tarn::json::Marshal(Floats()).first;
  return s;
}

void RapidEncodeFloats() {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartArray();
  // Writer refuses NaN and infinity by default; all of these values are finite, so each one is
  // written.
  for (double d : Floats()) w.Double(d);
  w.EndArray();
  benchmark::DoNotOptimize(sb.GetString());
}
// The conversion copies the vector into a JSON array on each call, so that copy is timed along
// with the dump.
void NlohmannEncodeFloats() { benchmark::DoNotOptimize(nlohmann::json(Floats()).dump()); }

void BM_Floats_Encode_Tarn(benchmark::State& state) {
  auto ours = [] { benchmark::DoNotOptimize(tarn::json::Marshal(Floats())); };
  for (auto _ : state) ours();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * FloatsJson().size()));
  state.counters["bytes"] = static_cast<double>(FloatsJson().size());
  SetRatios(state, ours, RapidEncodeFloats, NlohmannEncodeFloats);
}
BENCHMARK(BM_Floats_Encode_Tarn);

// ---- documents by size --------------------------------------------------------------------------

// A list of records repeated up to about n bytes: decoding into a Dyn against RapidJSON's DOM as
// the document grows (allocation and page faults weigh more with size).
const std::string& SizedJson(int64_t n) {
  // Keeps one document per size. Map nodes stay in place when others are added, so a returned
  // reference remains valid as further sizes are built.
  static std::map<int64_t, std::string> docs;
  std::string& doc = docs[n];
  // Empty means not built yet, since a finished document holds at least its brackets.
  if (doc.empty()) {
    doc = "[";
    // Whole records are added until the size reaches n, so the result runs over by at most about
    // one record. With 1000-byte records and n = 4096 it passes 4004, stops at 5005 and ends at
    // 5006 with the bracket.
    while (static_cast<int64_t>(doc.size()) < n) {
      // Only the opening bracket is there on the first pass, so no comma comes before the first
      // record.
      if (doc.size() > 1) doc.push_back(',');
      doc += PlayerJson();
    }
    doc.push_back(']');
  }
  return doc;
}

void BM_Sized_DecodeDyn_Tarn(benchmark::State& state) {
  // Fetched before the state loop, so building the document is not timed; the lambdas below hold
  // it by reference.
  const std::string& doc = SizedJson(state.range(0));
  auto ours = [&] {
    tarn::Dyn d;
    benchmark::DoNotOptimize(tarn::json::Unmarshal(doc, &d));
  };
  auto rapid = [&] {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseFullPrecisionFlag>(doc.data(), doc.size());
    benchmark::DoNotOptimize(d.IsArray());
  };
  auto nl = [&] { benchmark::DoNotOptimize(nlohmann::json::parse(doc)); };
  for (auto _ : state) ours();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  SetRatios(state, ours, rapid, nl);
}
// Sizes of 4 KiB, 256 KiB and 16 MiB, each registered as its own run and read back through
// state.range(0).
BENCHMARK(BM_Sized_DecodeDyn_Tarn)->Arg(4 << 10)->Arg(256 << 10)->Arg(16 << 20);

}  // namespace bench

BENCHMARK_MAIN();
