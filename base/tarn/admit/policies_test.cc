// The one admission policy as a table of holders and moments: for each bound's policy, places
// held in their states with the bytes they moved, and at one moment a newcomer: who gives way, or
// whether it is refused.
#include "tarn/admit/policies.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarn::admit {
namespace {

// Checks who loses a place when a full bound is asked for one more, with no real waiting: the
// clock is a plain variable. For each row Judge builds a fresh Bound from the row's caps and its
// kind's policy, fills it with Recorder holders, gives them their states and bytes, sets the clock
// to kMoment and asks for the newcomer. What the Recorders were told and what Take returned become
// one string, which the test compares with the row's. Durations in the rows count backwards from
// kMoment, so a larger number is an earlier time. A second, separate test checks Calls::Share by
// itself.
constexpr Nanos kMs = 1'000'000;
constexpr Nanos kSec = 1'000 * kMs;
// Far above the longest age in the rows (20 s), so that kMoment less an age stays a positive time.
constexpr Nanos kMoment = 1'000'000 * kSec;
using C = Connections;

// Bytes noted, each so long before the moment.
struct Bytes {
  // Counted from the moment, not from the start of the holder's phase: in a phase that began 500
  // ms before, {490 ms, 1} is one byte 10 ms into it.
  Nanos before;
  int64_t n;
};
// rate bytes a second from `from` before the moment until `to` before it, a tenth each 100 ms.
std::vector<Bytes> Steady(int64_t rate, Nanos from, Nanos to = 0) {
  // Both ends are included, so there is one note more than the tenths of a second in the span:
  // Steady(300, 1500 ms) gives 16 notes of 30 bytes, 480 in all. The division drops the remainder,
  // so a rate should be a multiple of 10, and one below 10 would note zero bytes.
  std::vector<Bytes> out;
  for (Nanos t = from; t >= to; t -= 100 * kMs) out.push_back({t, rate / 10});
  return out;
}
// Appends without sorting, so the earlier bytes belong in the first argument. Plus({{kLong, 300}},
// Steady(400, kLong)) is a 300-byte header and, at that same instant, the first 40 bytes of the
// steady flow.
std::vector<Bytes> Plus(std::vector<Bytes> a, const std::vector<Bytes>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The rows fill this by position, so a new field belongs at the end with a default; put anywhere
// else it would shift the values of the rows after it without a compile error wherever the types
// still fit.
struct Held {
  std::string name, address;
  int state;
  Nanos age;         // taken so long before the moment, silent (state 0 for other policies)
  // Zero is a real value here, a phase that starts at the moment itself, which is why "none" is
  // -1. The "kept" row has age 10 s and phase 300 ms: an old connection, silent again for only 300
  // ms.
  Nanos phase = -1;  // in its state, a new phase of its progress, since so long before (-1: age)
  std::vector<Bytes> bytes = {};  // noted in the phase (in its first phase: since it was taken)
  // All of them share one name, and Judge writes a name once however many of its places go; the
  // count of evicted places is what shows that more than one went.
  int count = 1;                  // places like it
  int64_t units = 1;
  // Each pool has a cap of its own. In the reserve row pool 0 is empty, yet 500 more in kReserve
  // are refused, because 1000 of its 1000 are held there.
  int pool = 0;
  // Handed to the policy through Recorder::Waiting. "woken" has been silent for 1400 ms, longer
  // than "silent" with 1300 ms, and stays only because 300 bytes wait here.
  int64_t waiting = 0;  // bytes its holder has not read yet
  // The peer's name in the link rows, where places with the same key count together against the
  // third cap; the other kinds leave it empty.
  std::string key = {};
};

// It has no age or state: it asks at kMoment, in the same starting state in which the held places
// were taken.
struct Newcomer {
  std::string address;
  int64_t units = 1;
  int pool = 0;
  std::string key = {};
};

enum class Kind { kConnections, kBodies, kCalls, kHandshakes, kLinks };
// The link rows stand clearly on either side of it: 20 s without a byte is past the window, a byte
// 1 s ago is within it. Changing it means checking those figures again.
constexpr Nanos kServing = 10 * kSec;  // the links' window

struct Row {
  std::string name;
  Kind kind;
  // In order: the whole bound, one address, one key, then the pools. {100, 3, 10} lets a host hold
  // 3 and a peer 10 out of 100; {kNoCap, 5000, kNoCap, {10000, 1000}} limits an address to 5000
  // units and the two pools to 10000 and 1000.
  Caps caps;
  std::vector<Held> held;
  Newcomer newcomer;
  // Several names stand in the order the places were taken, oldest first, not in the order they
  // were evicted. The match is exact, so the longer texts Judge returns for a broken set-up or a
  // mismatch fail the row and say why.
  std::string goes;  // the names taken back ("a,b"), "refused", or "" when there was room
};

// Being revoked only sets a flag; the place stays in the Recorder until the row is over, so Judge
// can look at every holder after the newcomer was answered.
struct Recorder final : Holder {
  void Revoked() override { revoked = true; }
  int64_t Waiting() const override { return waiting; }
  std::string name;
  bool revoked = false;
  int64_t waiting = 0;
  // Declared last and so destroyed first, while the fields that Revoked and Waiting use still
  // exist.
  Place place;
};

// There is no default case, so a compiler that warns about unhandled enum values points here when
// a Kind is added; the return at the end only serves a value outside the enum.
Policy PolicyOf(Kind k) {
  switch (k) {
    case Kind::kConnections:
      return Connections::Rules();
    case Kind::kBodies:
      return Bodies::Rules();
    case Kind::kCalls:
      return Calls::Rules();
    case Kind::kHandshakes:
      return Handshakes::Rules();
    case Kind::kLinks:
      return Links::Rules(kServing);
  }
  return {};
}

// Holds the row's places on its own clock, then asks for the newcomer's at the moment.
std::string Judge(const Row& r) {
  // Declared before the bound because the bound's clock reads it by reference and it must outlive
  // the bound. Each step below sets it before calling the bound, which is the only way time passes
  // here.
  Nanos now = 0;
  Bound bound(r.caps, PolicyOf(r.kind), [&] { return now; });
  // Declared after the bound, so the holders and their places are destroyed first, while the bound
  // still exists. They are held by pointer because each Ask carries a Recorder's address, which
  // must not change when the vector grows.
  std::vector<std::unique_ptr<Recorder>> holders;
  // Taken in the order of their ages, the oldest first, as a bound meets them.
  std::vector<const Held*> order;
  for (const Held& h : r.held) order.push_back(&h);
  // Stable, so that holders of equal age keep the order of the row and the result is the same on
  // every run.
  std::stable_sort(order.begin(), order.end(),
                   [](const Held* a, const Held* b) { return a->age > b->age; });
  for (const Held* h : order) {
    for (int i = 0; i < h->count; ++i) {
      auto x = std::make_unique<Recorder>();
      x->name = h->name;
      x->waiting = h->waiting;
      now = kMoment - h->age;
      Ask ask;
      ask.address = h->address;
      ask.units = h->units;
      ask.pool = h->pool;
      ask.key = h->key;
      // Each connection is taken silent, whatever state its row names; the second pass moves it
      // on. The state has to be a connection state here, while the other kinds start at 0.
      ask.state = r.kind == Kind::kConnections ? C::kSilent : 0;
      ask.holder = x.get();
      auto taken = bound.Take(ask);
      // Filling the bound must neither be refused nor push anybody out, or the row would no longer
      // describe the situation it is meant to judge. A row holding more than its caps allow ends
      // here with a text that matches no expected result.
      if (!taken.place || !taken.evicted.empty()) return "holder " + h->name + " was not taken";
      x->place = std::move(taken.place);
      holders.push_back(std::move(x));
    }
  }
  // Their states and bytes, in time order.
  size_t k = 0;
  // Walks the same order with the same counts as the filling loop, so k always points at the
  // holder made for this h. Changing one loop without the other would give states and bytes to the
  // wrong holders.
  for (const Held* h : order) {
    for (int i = 0; i < h->count; ++i, ++k) {
      Place& p = holders[k]->place;
      const Nanos phase = h->phase >= 0 ? h->phase : h->age;
      now = kMoment - phase;
      // A phase of its own calls Enter even when the state stays the same: "kept" was taken silent
      // and enters kSilent again 300 ms before the moment. Without one, SetState only changes the
      // state, and the holder remains in the phase that began when it was taken.
      if (h->phase >= 0) {
        p.Enter(h->state);
      } else if (h->state != p.State()) {
        p.SetState(h->state);
      }
      // The time is passed along, so the clock need not be moved for each note.
      for (const Bytes& b : h->bytes) p.Moved().Note(b.n, kMoment - b.before);
    }
  }
  // Without this the newcomer would be judged at the time the last holder's phase began, and the
  // ages in the row would be wrong.
  now = kMoment;
  Recorder newcomer;
  Ask ask;
  ask.address = r.newcomer.address;
  ask.units = r.newcomer.units;
  ask.pool = r.newcomer.pool;
  ask.key = r.newcomer.key;
  ask.state = r.kind == Kind::kConnections ? C::kSilent : 0;
  ask.holder = &newcomer;
  auto taken = bound.Take(ask);
  std::string goes;
  for (auto& h : holders) {
    if (!h->revoked) continue;
    // Twelve places called "most" still give one "most"; the check of the evicted count below
    // tells one eviction from two.
    if (goes.find(h->name) == std::string::npos) goes += (goes.empty() ? "" : ",") + h->name;
  }
  // A refusal must leave everybody in place. If somebody was revoked all the same, the text names
  // them and the row fails.
  if (!taken.place) return goes.empty() ? "refused" : "refused, yet " + goes + " went";
  // The number of names is the commas plus one, or 0 for an empty text: "a,b" stands for 2. Two
  // evicted places of the same name give one name against 2 and are reported, as is an evicted
  // place whose holder was never told.
  if (taken.evicted.size() !=
      static_cast<size_t>(std::count(goes.begin(), goes.end(), ',') + (goes.empty() ? 0 : 1))) {
    return "evicted " + std::to_string(taken.evicted.size()) + ", told: " + goes;
  }
  return goes;
}

TEST(Policies, WhoGivesWayAtACap) {
  // 500 ms is within a new request's grace and 5 s well past it; the rows that test near the limit
  // spell out their own times, such as 800 ms and 1700 ms.
  const Nanos kInGrace = 500 * kMs, kLong = 5 * kSec;
  const Caps full1(1), full2(2), full3(3);
  // Several rows come in pairs on either side of a limit, so changing a number in the policies
  // should turn one of a pair. A crowd of 8 stays and one of 9 gives way; against an address
  // holding 10, 21 stay and 22 give way. In those crowd rows the cap equals what is held (10 + 22
  // = 32), so the newcomer finds no room. For pace, 260 bytes a second over 5 s is kept up, and
  // 200 is behind.
  const Row rows[] = {
      // ---- connections: lingering, silent, unread, behind, crowd; never a whole request.
      {"an answered one closing goes first",
       Kind::kConnections,
       full2,
       {{"silent", "10.0.0.3", C::kSilent, 300 * kMs}, {"closing", "10.0.0.2", C::kLingering, 0}},
       {"10.0.0.9"},
       "closing"},
      {"then the oldest silent, of any address",
       Kind::kConnections,
       full3,
       {{"moving", "10.0.0.4", C::kUnderWay, kInGrace, -1, {{kInGrace, 500}}},
        {"silent", "10.0.0.9", C::kSilent, 1300 * kMs},
        {"newer", "10.0.0.3", C::kSilent, 1290 * kMs}},
       {"10.0.0.9"},
       "silent"},
      {"one just taken counts as a request",
       Kind::kConnections,
       full1,
       {{"young", "10.0.0.3", C::kSilent, 50 * kMs}},
       {"10.0.0.9"},
       "refused"},
      {"a silent one whose bytes wait unread is under way: the next silent goes",
       Kind::kConnections,
       full2,
       {{"woken", "10.0.0.3", C::kSilent, 1400 * kMs, -1, {}, 1, 1, 0, 300},
        {"silent", "10.0.0.4", C::kSilent, 1300 * kMs}},
       {"10.0.0.9"},
       "silent"},
      {"silent within its connection's grace, its request perhaps not read yet, it stays",
       Kind::kConnections,
       full2,
       {{"probe", "10.0.0.4", C::kSilent, 300 * kMs},
        {"header", "10.0.0.3", C::kUnderWay, kLong, -1, {{kLong, 120}}}},
       {"10.0.0.9"},
       "header"},
      {"a kept-alive answer out: silent a while, it goes",
       Kind::kConnections,
       full1,
       {{"kept", "10.0.0.3", C::kSilent, 10 * kSec, 300 * kMs}},
       {"10.0.0.9"},
       "kept"},
      {"a request keeping its pace, alone on its address, never goes",
       Kind::kConnections,
       full1,
       {{"moving", "10.0.0.3", C::kUnderWay, kLong, -1, Plus({{kLong, 300}}, Steady(400, kLong))}},
       {"10.0.0.9"},
       "refused"},
      {"nor one within its grace, however little it sent",
       Kind::kConnections,
       full1,
       {{"young", "10.0.0.3", C::kUnderWay, 800 * kMs, -1, {{800 * kMs, 10}}}},
       {"10.0.0.9"},
       "refused"},
      {"a header and 2 KB at once, then nothing: behind once a window has passed",
       Kind::kConnections,
       full1,
       {{"front", "10.0.0.3", C::kUnderWay, kLong, -1, {{kLong, 2400}}}},
       {"10.0.0.9"},
       "front"},
      {"but not within the window of its burst",
       Kind::kConnections,
       full1,
       {{"front", "10.0.0.3", C::kUnderWay, 1500 * kMs, -1, {{1500 * kMs, 2400}}}},
       {"10.0.0.9"},
       "refused"},
      {"a header alone, its body never sent: behind once its grace has passed",
       Kind::kConnections,
       full1,
       {{"header", "10.0.0.3", C::kUnderWay, 1700 * kMs, -1, {{1700 * kMs, 120}}}},
       {"10.0.0.9"},
       "header"},
      {"a steady 300 bytes a second early in its phase keeps its pace",
       Kind::kConnections,
       full3,
       {{"steady", "10.0.0.3", C::kUnderWay, 1500 * kMs, -1, Steady(300, 1500 * kMs)},
        {"slow-a", "10.0.0.4", C::kUnderWay, kLong, -1, Steady(260, kLong)},
        {"slow-b", "10.0.0.5", C::kUnderWay, kLong, -1, Steady(260, kLong)}},
       {"10.0.0.9"},
       "refused"},
      {"a client keeping 300 bytes a second stays while a slower one is behind",
       Kind::kConnections,
       full2,
       {{"steady", "10.0.0.3", C::kUnderWay, 1800 * kMs, -1, Steady(300, 1800 * kMs)},
        {"slower", "10.0.0.4", C::kUnderWay, kLong, -1, Steady(200, kLong)}},
       {"10.0.0.9"},
       "slower"},
      {"a kept-alive request's grace was its first: one byte after the answer, nothing since",
       Kind::kConnections,
       full1,
       {{"cycle", "10.0.0.3", C::kUnderWay, 10 * kSec, 500 * kMs, {{490 * kMs, 1}}}},
       {"10.0.0.9"},
       "cycle"},
      {"the time before its next request's first byte counts against it",
       Kind::kConnections,
       full1,
       {{"idle", "10.0.0.3", C::kUnderWay, 10 * kSec, 3 * kSec, {{100 * kMs, 300}}}},
       {"10.0.0.9"},
       "idle"},
      {"a later request coming at the pace from its answer on keeps it",
       Kind::kConnections,
       full1,
       {{"steady", "10.0.0.3", C::kUnderWay, 10 * kSec, 800 * kMs, Steady(300, 800 * kMs)}},
       {"10.0.0.9"},
       "refused"},
      {"a later phase is not judged within its first slice",
       Kind::kConnections,
       full1,
       {{"pieces", "10.0.0.3", C::kUnderWay, 10 * kSec, 50 * kMs, {{40 * kMs, 1}}}},
       {"10.0.0.9"},
       "refused"},
      {"a TLS handshake that stopped after 5 bytes",
       Kind::kConnections,
       full1,
       {{"handshake", "10.0.0.3", C::kUnderWay, 3 * kSec, -1, {{3 * kSec, 5}}}},
       {"10.0.0.9"},
       "handshake"},
      {"the slowest behind first",
       Kind::kConnections,
       full2,
       {{"slow", "10.0.0.3", C::kUnderWay, kLong, -1, Plus({{kLong, 300}}, Steady(100, kLong))},
        {"slower", "10.0.0.4", C::kUnderWay, kLong, -1, Plus({{kLong, 300}}, Steady(20, kLong))}},
       {"10.0.0.9"},
       "slower"},
      {"nor does one behind of the newcomer's own address go",
       Kind::kConnections,
       {12},
       {{"own", "10.0.0.9", C::kUnderWay, kLong, -1, {{kLong, 100}}, 12}},
       {"10.0.0.9"},
       "refused"},
      {"a silent one before one behind",
       Kind::kConnections,
       full2,
       {{"behind", "10.0.0.3", C::kUnderWay, 3 * kSec, -1, {{3 * kSec, 10}}},
        {"silent", "10.0.0.5", C::kSilent, 1300 * kMs}},
       {"10.0.0.9"},
       "silent"},
      {"an answer its client has not read for a while goes",
       Kind::kConnections,
       full2,
       {{"moving", "10.0.0.4", C::kUnderWay, kInGrace, -1, {{kInGrace, 500}}},
        {"unread", "10.0.0.3", C::kWriting, 10 * kSec, 1500 * kMs}},
       {"10.0.0.9"},
       "unread"},
      {"one its client reads stays",
       Kind::kConnections,
       full1,
       {{"reading", "10.0.0.3", C::kWriting, 10 * kSec, 3 * kSec, Steady(1000, 3 * kSec)}},
       {"10.0.0.9"},
       "refused"},
      {"an address of 8 keeping pace is no clear margin over a fresh one",
       Kind::kConnections,
       {8},
       {{"crowd", "10.0.0.2", C::kUnderWay, kInGrace, -1, {{kInGrace, 500}}, 8}},
       {"10.0.0.9"},
       "refused"},
      {"an address of 9 is",
       Kind::kConnections,
       {9},
       {{"crowd", "10.0.0.2", C::kUnderWay, kInGrace, -1, {{kInGrace, 500}}, 9}},
       {"10.0.0.9"},
       "crowd"},
      {"of a crowd, the one whose last bytes came longest ago",
       Kind::kConnections,
       {10},
       {{"crowd", "10.0.0.2", C::kUnderWay, kInGrace, -1, Steady(600, kInGrace), 9},
        {"stalled", "10.0.0.2", C::kUnderWay, 1500 * kMs, -1, {{1500 * kMs, 600}}}},
       {"10.0.0.9"},
       "stalled"},
      {"from the address holding the most",
       Kind::kConnections,
       {22},
       {{"most", "10.0.0.2", C::kUnderWay, kInGrace, -1, Steady(600, kInGrace), 12},
        {"stalled", "10.0.0.3", C::kUnderWay, 1500 * kMs, -1, {{1500 * kMs, 600}}, 10}},
       {"10.0.0.9"},
       "most"},
      {"an address of 10 needs 22 against it: 21 is not",
       Kind::kConnections,
       {31},
       {{"own", "10.0.0.9", C::kWorking, 0, -1, {}, 10},
        {"crowd", "10.0.0.2", C::kUnderWay, kInGrace, -1, {{kInGrace, 500}}, 21}},
       {"10.0.0.9"},
       "refused"},
      {"22 is",
       Kind::kConnections,
       {32},
       {{"own", "10.0.0.9", C::kWorking, 0, -1, {}, 10},
        {"crowd", "10.0.0.2", C::kUnderWay, kInGrace, -1, {{kInGrace, 500}}, 22}},
       {"10.0.0.9"},
       "crowd"},
      {"whole requests never go",
       Kind::kConnections,
       {20},
       {{"working", "10.0.0.2", C::kWorking, kLong, -1, {}, 20}},
       {"10.0.0.9"},
       "refused"},
      {"an address at its share is refused before anybody goes",
       Kind::kConnections,
       {10, 2},
       {{"closing", "10.0.0.2", C::kLingering, kLong, -1, {}, 2}},
       {"10.0.0.2"},
       "refused"},
      {"an IPv6 host is its /64: its own requests behind stay",
       Kind::kConnections,
       full1,
       {{"own", "2001:db8:1:2::5", C::kUnderWay, kLong, -1, {{kLong, 100}}}},
       {"2001:db8:1:2::9"},
       "refused"},
      {"another /64 is another address",
       Kind::kConnections,
       full1,
       {{"other", "2001:db8:1:3::5", C::kUnderWay, kLong, -1, {{kLong, 100}}}},
       {"2001:db8:1:2::9"},
       "other"},

      // ---- bodies: stalled ones, the largest first, the asker's address first when it is over
      // its share; whole ones and the reserve never.
      {"stalled bodies make room, the largest first, as few as needed",
       Kind::kBodies,
       {kNoCap, kNoCap, kNoCap, {10000, 1000}},
       {{"small", "10.0.0.2", Bodies::kComing, 3 * kSec, -1, {}, 1, 3000},
        {"large", "10.0.0.3", Bodies::kComing, 3 * kSec, -1, {}, 1, 6000},
        {"moving", "10.0.0.4", Bodies::kComing, 3 * kSec, -1, {{10 * kMs, 100}}, 1, 1000}},
       {"10.0.0.9", 2000},
       "large"},
      {"a body that moved within the stall stays",
       Kind::kBodies,
       {kNoCap, kNoCap, kNoCap, {10000, 1000}},
       {{"moving", "10.0.0.4", Bodies::kComing, 3 * kSec, -1, {{500 * kMs, 100}}, 1, 10000}},
       {"10.0.0.9", 2000},
       "refused"},
      {"a whole body stays",
       Kind::kBodies,
       {kNoCap, kNoCap, kNoCap, {10000, 1000}},
       {{"whole", "10.0.0.4", Bodies::kSettled, 3 * kSec, -1, {}, 1, 10000}},
       {"10.0.0.9", 2000},
       "refused"},
      {"over its address's share, its own stalled bodies go first",
       Kind::kBodies,
       {kNoCap, 5000, kNoCap, {10000, 1000}},
       {{"other", "10.0.0.2", Bodies::kComing, 3 * kSec, -1, {}, 1, 4500},
        {"own", "10.0.0.9", Bodies::kComing, 3 * kSec, -1, {}, 1, 2000},
        {"own-moving", "10.0.0.9", Bodies::kComing, 3 * kSec, -1, {{10 * kMs, 9}}, 1, 2500}},
       {"10.0.0.9", 1000},
       "own"},
      {"a full reserve makes no room",
       Kind::kBodies,
       {kNoCap, kNoCap, kNoCap, {10000, 1000}},
       {{"small", "10.0.0.2", Bodies::kComing, 3 * kSec, -1, {}, 1, 1000, Bodies::kReserve}},
       {"10.0.0.9", 500, Bodies::kReserve},
       "refused"},

      // ---- calls, handed-over waits, queued logins: nobody goes; an address holds its share.
      {"a call in flight is never taken back",
       Kind::kCalls,
       {4, 2},
       {{"a", "10.0.0.2", 0, kLong, -1, {}, 2}, {"b", "10.0.0.3", 0, kLong, -1, {}, 2}},
       {"10.0.0.9"},
       "refused"},
      {"an address at its share is refused",
       Kind::kCalls,
       {8, 2},
       {{"a", "10.0.0.2", 0, kLong, -1, {}, 2}},
       {"10.0.0.2"},
       "refused"},
      {"another address has room",
       Kind::kCalls,
       {8, 2},
       {{"a", "10.0.0.2", 0, kLong, -1, {}, 2}},
       {"10.0.0.3"},
       ""},

      // ---- connections waiting for their handshake: the oldest goes.
      {"the oldest waiting goes",
       Kind::kHandshakes,
       full2,
       {{"old", "10.0.0.2", 0, 2 * kSec}, {"young", "10.0.0.3", 0, kSec}},
       {"10.0.0.9"},
       "old"},
      {"a host at its share is refused",
       Kind::kHandshakes,
       {4, 2},
       {{"old", "10.0.0.2", 0, 2 * kSec, -1, {}, 2}},
       {"10.0.0.2"},
       "refused"},

      // ---- proven link connections: at a peer's share only one that stopped serving, or one of
      // an address holding more of the peer's; at a host's or the server's cap the largest
      // holder's.
      {"a peer at its share: its connection silent past the window goes",
       Kind::kLinks,
       {100, 100, 2},
       {{"silent", "10.0.0.1", 0, 20 * kSec, -1, {}, 1, 1, 0, 0, "gate"},
        {"serving", "10.0.0.1", 0, 20 * kSec, -1, {{kSec, 1}}, 1, 1, 0, 0, "gate"}},
       {"10.0.0.1", 1, 0, "gate"},
       "silent"},
      {"a peer at its share, all serving: refused",
       Kind::kLinks,
       {100, 100, 2},
       {{"serving", "10.0.0.1", 0, 20 * kSec, -1, {{kSec, 1}}, 2, 1, 0, 0, "gate"}},
       {"10.0.0.1", 1, 0, "gate"},
       "refused"},
      {"another address holding more of the peer's than the newcomer's would gives way",
       Kind::kLinks,
       {100, 100, 4},
       {{"claimed", "10.0.0.2", 0, 20 * kSec, -1, {{kSec, 1}}, 3, 1, 0, 0, "gate"},
        {"own", "10.0.0.1", 0, 10 * kSec, -1, {{kSec, 1}}, 1, 1, 0, 0, "gate"}},
       {"10.0.0.1", 1, 0, "gate"},
       "claimed"},
      {"a host at its cap: the oldest of its peer holding the most",
       Kind::kLinks,
       {100, 3, 10},
       {{"a", "10.0.0.1", 0, 20 * kSec, -1, {{kSec, 1}}, 2, 1, 0, 0, "a"},
        {"b", "10.0.0.1", 0, 10 * kSec, -1, {{kSec, 1}}, 1, 1, 0, 0, "b"}},
       {"10.0.0.1", 1, 0, "c"},
       "a"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the others; the row's name is
  // printed because the compared strings alone would not tell which it was.
  for (const Row& r : rows) EXPECT_EQ(Judge(r), r.goes) << r.name;
}

// What one address group may hold of each bound's total.
TEST(Policies, AnAddressGroupsShare) {
  // The cases fit a quarter of the total with a floor of 1: 256 gives 64 and 4 gives 1, while 3, 1
  // and 0 would round down to 0 and still give 1, so that a small bound does not shut every
  // address out.
  struct Case {
    int64_t total, share;
  } cases[] = {{256, 64}, {4, 1}, {3, 1}, {1, 1}, {0, 1}};
  for (const auto& c : cases) EXPECT_EQ(Calls::Share(c.total), c.share) << c.total;
}

}  // namespace
}  // namespace tarn::admit
