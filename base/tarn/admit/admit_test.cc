#include "tarn/admit/admit.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tarn/admit/policies.h"

namespace tarn::admit {
namespace {

constexpr Nanos kMs = 1'000'000;
constexpr Nanos kSec = 1'000 * kMs;

TEST(AddressGroup, IPv6CountsByItsSlash64) {
  struct Case {
    std::string ip, group;
  } cases[] = {
      {"10.0.0.7", "10.0.0.7"},
      {"::ffff:10.0.0.7", "10.0.0.7"},  // a mapped address is the IPv4 one
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:0db8:0001:0002:0000:0000:0000:0009", "2001:db8:1:2::/64"},  // however it is written
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},                          // the next /64 is another
      {"::1", "::/64"},
      {"fe80::1%eth0", "fe80::/64%eth0"},  // a link-local address keeps its zone
      {"fe80::1%eth1", "fe80::/64%eth1"},
      {"", ""},
      {"not an address", "not an address"},
      {"10.0.0.7%eth0", "10.0.0.7%eth0"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressGroup(c.ip), c.group) << c.ip;
}

// A holder's pace over its phase, judged at the end of a pattern of bytes noted at times. The
// grace is its first phase's; a later phase (after an answer) is judged from its start.
TEST(Pace, JudgesWhatAHolderDidRecentlyNotItsAverage) {
  const Pace pace{1 * kSec, 2 * kSec, 256};
  struct Note {
    Nanos at;
    int64_t bytes;
  };
  auto steady = [](int64_t perSecond, Nanos until) {
    std::vector<Note> out;
    for (Nanos t = 0; t <= until; t += 100 * kMs) out.push_back({t, perSecond / 10});
    return out;
  };
  constexpr Nanos kFirst = 0;          // the phase is the holder's first
  constexpr Nanos kLater = 30 * kSec;  // its first began this long before this one
  struct Case {
    std::string name;
    std::vector<Note> notes;  // times from the phase's start
    Nanos judgedAt;
    bool behind;
    Nanos born = kFirst;
  } cases[] = {
      {"nothing, within the grace", {}, 900 * kMs, false},
      {"nothing, past the grace", {}, 1100 * kMs, true},
      {"a header and 2 KB at once, then nothing: fine for a window",
       {{10 * kMs, 2400}},
       1900 * kMs,
       false},
      {"then behind, however large the burst", {{10 * kMs, 2400}}, 2200 * kMs, true},
      {"a burst long ago does not carry a trickle",
       {{10 * kMs, 100000}, {4 * kSec, 100}},
       5 * kSec,
       true},
      {"70 bytes a second for 10 s", steady(70, 10 * kSec), 10 * kSec, true},
      {"300 bytes a second for 10 s", steady(300, 10 * kSec), 10 * kSec, false},
      {"260 bytes a second for 10 s", steady(260, 10 * kSec), 10 * kSec, false},
      {"230 bytes a second for 10 s", steady(230, 10 * kSec), 10 * kSec, true},
      {"a pause of 1.5 s within a steady stream",
       [&] {
         auto n = steady(1000, 2 * kSec);
         n.push_back({3500 * kMs, 1000});
         return n;
       }(),
       3500 * kMs, false},
      // Judged against the time past its grace, not the whole window.
      {"300 bytes a second, 1.2 s into its first phase", steady(300, 1200 * kMs), 1200 * kMs,
       false},
      {"300 bytes a second, 1.5 s into its first phase", steady(300, 1500 * kMs), 1500 * kMs,
       false},
      {"300 bytes a second, 1.8 s into its first phase", steady(300, 1800 * kMs), 1800 * kMs,
       false},
      {"a header of 120 bytes, 1.4 s into its first phase", {{10 * kMs, 120}}, 1400 * kMs, false},
      {"and 1.5 s into it", {{10 * kMs, 120}}, 1500 * kMs, true},
      // A later phase has no grace of its own.
      {"a later phase: one byte at its start, nothing for half a second",
       {{10 * kMs, 1}},
       500 * kMs,
       true,
       kLater},
      {"a later phase at 300 bytes a second from its start", steady(300, 500 * kMs), 500 * kMs,
       false, kLater},
      {"a later phase within its first slice", {{10 * kMs, 1}}, 90 * kMs, false, kLater},
      {"a later phase whose first bytes came 3 s after its start",
       {{3 * kSec, 300}},
       3 * kSec,
       true,
       kLater},
      {"a later phase whose request came whole a moment after its start",
       {{50 * kMs, 600}},
       1000 * kMs,
       false,
       kLater},
  };
  for (const auto& c : cases) {
    const Nanos start = 1000 * kSec;
    Progress p;
    p.Begin(start - c.born);
    p.Restart(start);
    for (const auto& n : c.notes) p.Note(n.bytes, start + n.at);
    EXPECT_EQ(pace.Behind(p, start + c.judgedAt), c.behind) << c.name;
  }
}

// When a holder falls behind if nothing more moves: behind from there on, not a moment before;
// bytes that come put it off, never earlier.
TEST(Pace, DueIsTheFirstMomentBehind) {
  const Pace pace{1 * kSec, 2 * kSec, 256};
  struct Case {
    std::string name;
    Nanos born;  // before the phase
    std::vector<std::pair<Nanos, int64_t>> notes;
    Nanos from;
  } cases[] = {
      {"nothing, a first phase", 0, {}, 0},
      {"a header, a first phase", 0, {{10 * kMs, 120}}, 0},
      {"a burst", 0, {{10 * kMs, 5000}}, 300 * kMs},
      {"a later phase, one byte", 10 * kSec, {{10 * kMs, 1}}, 0},
      {"a steady stream",
       0,
       {{0, 30}, {100 * kMs, 30}, {200 * kMs, 30}, {300 * kMs, 30}},
       300 * kMs},
      {"behind already", 0, {}, 5 * kSec},
  };
  for (const auto& c : cases) {
    const Nanos start = 1000 * kSec;
    Progress p;
    p.Begin(start - c.born);
    p.Restart(start);
    for (const auto& [at, n] : c.notes) p.Note(n, start + at);
    const Nanos from = start + c.from;
    const Nanos due = pace.DueFrom(p, from);
    ASSERT_GE(due, from) << c.name;
    EXPECT_TRUE(pace.Behind(p, due)) << c.name;
    EXPECT_TRUE(pace.Behind(p, due + 3 * kSec)) << c.name;
    if (due > from) {
      EXPECT_FALSE(pace.Behind(p, due - 2 * kMs)) << c.name;
    }
    for (Nanos t = from; t < due - 2 * kMs; t += 50 * kMs) {
      EXPECT_FALSE(pace.Behind(p, t)) << c.name << " at " << (t - start) / kMs << " ms";
    }
    p.Note(1000, due);
    EXPECT_GT(pace.DueFrom(p, due), due) << c.name << ": bytes put it off";
  }
}

TEST(Progress, ARestartForgetsTheLastPhase) {
  Progress p;
  p.Restart(0);
  p.Note(5000, 50 * kMs);
  p.Note(10, 120 * kMs);
  EXPECT_EQ(p.Recent(150 * kMs, kSec), 5010);
  EXPECT_EQ(p.Total(), 5010);
  EXPECT_EQ(p.Last(), 120 * kMs);
  p.Restart(150 * kMs);  // within the slice of the last bytes
  EXPECT_EQ(p.Recent(160 * kMs, kSec), 0);
  EXPECT_EQ(p.Total(), 0);
  EXPECT_EQ(p.Since(), 150 * kMs);
  p.Note(7, 170 * kMs);
  EXPECT_EQ(p.Recent(170 * kMs, kSec), 7);
  // History older than the window, or than what is kept, is not counted.
  EXPECT_EQ(p.Recent(170 * kMs + 4 * kSec, 10 * kSec), 0);
}

Ask At(std::string address, int64_t units = 1, Holder* holder = nullptr, std::string key = "",
       int pool = 0) {
  Ask a;
  a.address = std::move(address);
  a.units = units;
  a.holder = holder;
  a.key = std::move(key);
  a.pool = pool;
  return a;
}

// A holder that records what the bound told it.
struct Recorder : Holder {
  void Revoked() override { ++revoked; }
  int revoked = 0;
};

// The states a place goes through and the moves between them, step by step on one bound: each
// step names the place it moves, what it asks, the verdict and the bound's counts after it. The
// bound's policy takes back the oldest place that yields (in state 1), within a group's or a
// key's share as much as in all; a place in state 0 never goes.
TEST(Bound, PlacesThroughTheirStatesAndMoves) {
  enum Op { kTake, kGrow, kShrink, kRelease, kMoveInto, kYield, kShed };
  struct Step {
    std::string what;
    Op op;
    std::string place;  // the place the step is about
    std::string address;
    std::string key;
    int64_t units;
    int pool;
    Verdict verdict;
    int64_t total, count, ofGroup, reserve;  // after; ofGroup: units of 10.0.0.1's group
    std::vector<std::string> revoked;        // places told they were taken back
  };
  // total 10 units, 6 a group, 4 a key; pool 1 (a reserve) holds 3 at most.
  const Caps caps(10, 6, 4, {kNoCap, 3});
  Policy yielding;
  yielding.tiers = {{"yields", States({1})}};
  yielding.yieldsInGroup = yielding.yieldsInKey = true;
  const Step steps[] = {
      {"a place of 2", kTake, "a", "10.0.0.1", "", 2, 0, Verdict::kIn, 2, 1, 2, 0, {}},
      {"its group is its address", kTake, "b", "10.0.0.1", "", 3, 0, Verdict::kIn, 5, 2, 5, 0, {}},
      {"a group holds its share at most, none of it yields",
       kTake,
       "x",
       "10.0.0.1",
       "",
       2,
       0,
       Verdict::kGroup,
       5,
       2,
       5,
       0,
       {}},
      {"the cap of a key", kTake, "k", "10.0.0.2", "peer", 5, 0, Verdict::kKey, 5, 2, 5, 0, {}},
      {"a reserve of its own", kTake, "r", "10.0.0.3", "", 3, 1, Verdict::kIn, 8, 3, 5, 3, {}},
      {"a full reserve", kTake, "x", "10.0.0.4", "", 1, 1, Verdict::kPool, 8, 3, 5, 3, {}},
      {"growing within the caps", kGrow, "a", "", "", 1, -1, Verdict::kIn, 9, 3, 6, 3, {}},
      {"growing past the group's", kGrow, "b", "", "", 1, -1, Verdict::kGroup, 9, 3, 6, 3, {}},
      {"shrinking gives back", kShrink, "b", "", "", 2, -1, Verdict::kIn, 7, 3, 4, 3, {}},
      {"a place moves to another pool with what it holds",
       kGrow,
       "r",
       "",
       "",
       0,
       0,
       Verdict::kIn,
       7,
       3,
       4,
       0,
       {}},
      {"at the total, refused while none yields",
       kTake,
       "x",
       "10.0.0.5",
       "",
       4,
       0,
       Verdict::kTotal,
       7,
       3,
       4,
       0,
       {}},
      {"one yields", kYield, "a", "", "", 0, 0, Verdict::kIn, 7, 3, 4, 0, {}},
      {"then room is made by taking it back",
       kTake,
       "c",
       "10.0.0.5",
       "",
       4,
       0,
       Verdict::kIn,
       8,
       3,
       1,
       0,
       {"a"}},
      {"a place taken back cannot grow", kGrow, "a", "", "", 1, -1, Verdict::kGone, 8, 3, 1, 0, {}},
      {"its release changes nothing more",
       kRelease,
       "a",
       "",
       "",
       0,
       -1,
       Verdict::kIn,
       8,
       3,
       1,
       0,
       {}},
      {"another yields", kYield, "b", "", "", 0, 0, Verdict::kIn, 8, 3, 1, 0, {}},
      {"a grow making room takes back others, never itself",
       kGrow,
       "r",
       "",
       "",
       3,
       -1,
       Verdict::kIn,
       10,
       2,
       0,
       0,
       {"b"}},
      {"a release gives back", kRelease, "r", "", "", 0, -1, Verdict::kIn, 4, 1, 0, 0, {}},
      {"a place moved into another gives back what that held",
       kMoveInto,
       "c",
       "",
       "",
       0,
       -1,
       Verdict::kIn,
       0,
       0,
       0,
       0,
       {}},
      {"places of a key", kTake, "p1", "10.0.0.6", "peer", 2, 0, Verdict::kIn, 2, 1, 0, 0, {}},
      {"another of the key", kTake, "p2", "10.0.0.7", "peer", 2, 0, Verdict::kIn, 4, 2, 0, 0, {}},
      {"one of another key", kTake, "q", "10.0.0.9", "other", 1, 0, Verdict::kIn, 5, 3, 0, 0, {}},
      {"it yields", kYield, "q", "", "", 0, 0, Verdict::kIn, 5, 3, 0, 0, {}},
      {"at its key's cap another key's place makes no room",
       kTake,
       "x",
       "10.0.0.8",
       "peer",
       2,
       0,
       Verdict::kKey,
       5,
       3,
       0,
       0,
       {}},
      {"the key's own yield", kYield, "p2", "", "", 0, 0, Verdict::kIn, 5, 3, 0, 0, {}},
      {"", kYield, "p1", "", "", 0, 0, Verdict::kIn, 5, 3, 0, 0, {}},
      {"at its key's cap the key's first to yield makes room",
       kTake,
       "p3",
       "10.0.0.8",
       "peer",
       2,
       0,
       Verdict::kIn,
       5,
       3,
       0,
       0,
       {"p2"}},
      {"shed takes back the oldest that yields",
       kShed,
       "",
       "",
       "",
       0,
       0,
       Verdict::kIn,
       4,
       2,
       0,
       0,
       {"q"}},
  };
  Nanos now = 5 * kSec;
  Bound bound(caps, yielding, [&] { return now; });
  std::map<std::string, Place> places;
  std::map<std::string, Recorder> holders;
  for (const auto& s : steps) {
    now += kMs;
    std::map<std::string, int> before;
    for (auto& [name, h] : holders) before[name] = h.revoked;
    Verdict got = Verdict::kIn;
    switch (s.op) {
      case kTake: {
        auto taken = bound.Take(At(s.address, s.units, &holders[s.place], s.key, s.pool));
        got = taken.refused;
        EXPECT_EQ(static_cast<bool>(taken.place), got == Verdict::kIn) << s.what;
        if (taken.place) places[s.place] = std::move(taken.place);
        break;
      }
      case kGrow:
        got = places[s.place].Grow(s.units, s.pool);
        break;
      case kShrink:
        places[s.place].Shrink(s.units);
        break;
      case kRelease:
        places[s.place].Release();
        EXPECT_FALSE(places[s.place]) << s.what;
        break;
      case kMoveInto:
        places[s.place] = Place();
        break;
      case kYield:
        places[s.place].SetState(1);
        break;
      case kShed:
        bound.Shed();
        break;
    }
    EXPECT_EQ(got, s.verdict) << s.what;
    EXPECT_EQ(bound.Units(), s.total) << s.what;
    EXPECT_EQ(bound.Count(), s.count) << s.what;
    EXPECT_EQ(bound.AddressUnits("10.0.0.1"), s.ofGroup) << s.what;
    EXPECT_EQ(bound.PoolUnits(1), s.reserve) << s.what;
    std::vector<std::string> told;
    for (auto& [name, h] : holders) {
      if (h.revoked != before[name]) told.push_back(name);
    }
    EXPECT_EQ(told, s.revoked) << s.what;
    for (const auto& name : s.revoked) {
      EXPECT_TRUE(places[name].Revoked()) << s.what;
      EXPECT_FALSE(places[name]) << s.what;
    }
  }
}

// Places that cannot free enough where the ask is over leave everything as it was; taken back,
// they are as few as make room.
TEST(Bound, RoomIsMadeOnlyWhereTheAskIsOverAndByAsFewAsMakeIt) {
  Policy yielding;
  yielding.tiers = {{"yields", States({1})}};
  yielding.yieldsInGroup = true;
  Bound bound(Caps(4, 3), yielding);
  Recorder h1, h2;
  auto a = bound.Take(At("10.0.0.1", 2, &h1));
  auto b = bound.Take(At("10.0.0.2", 2, &h2));
  ASSERT_TRUE(a.place && b.place);
  // Room at the total needs 2; the other group's place frees it, but the ask is over its own
  // group's share too (3), and only its own group's places free that.
  b.place.SetState(1);
  auto c = bound.Take(At("10.0.0.1", 2));
  EXPECT_EQ(c.refused, Verdict::kGroup);
  EXPECT_EQ(h1.revoked + h2.revoked, 0);
  EXPECT_EQ(bound.Units(), 4);
  // Its own place frees both: it alone goes, though the other came into the state first.
  a.place.SetState(1);
  auto d = bound.Take(At("10.0.0.1", 2));
  EXPECT_TRUE(d.place);
  ASSERT_EQ(d.evicted.size(), 1u);
  EXPECT_EQ(d.evicted[0].address, "10.0.0.1");
  EXPECT_EQ(h1.revoked, 1);
  EXPECT_EQ(h2.revoked, 0);
}

// IPv6 holders of one /64 share their group's cap; another /64 is another group.
TEST(Bound, AnIPv6HostsSlash64SharesOneCap) {
  Bound bound(Caps(kNoCap, 2), Calls::Rules());
  std::vector<Place> held;
  for (const char* ip : {"2001:db8::1", "2001:db8::2:3"}) {
    auto t = bound.Take(At(ip));
    ASSERT_TRUE(t.place) << ip;
    held.push_back(std::move(t.place));
  }
  EXPECT_EQ(bound.Take(At("2001:db8::ffff")).refused, Verdict::kGroup);
  EXPECT_TRUE(bound.Take(At("2001:db8:0:1::1")).place);
  EXPECT_EQ(bound.AddressUnits("2001:db8::77"), 2);
  EXPECT_EQ(held[0].Group(), "2001:db8::/64");
  EXPECT_EQ(held[1].Address(), "2001:db8::2:3");
}

// Places outlive their bound: giving one back afterwards is safe.
TEST(Bound, APlaceMayOutliveItsBound) {
  Place p;
  {
    Bound bound(Caps(1), Calls::Rules());
    p = bound.Take(At("10.0.0.1")).place;
    EXPECT_EQ(bound.Units(), 1);
  }
  EXPECT_TRUE(p);
  p.SetState(3);
  EXPECT_EQ(p.State(), 3);
  p.Release();
  EXPECT_FALSE(p);
}

// A place given back keeps what its holder reads until the holder goes: a read of its socket that
// completes after the connection's close still notes its bytes somewhere alive.
TEST(Bound, APlaceGivenBackKeepsItsProgressUntilItGoes) {
  Bound bound(Caps(1), Calls::Rules());
  Place p = bound.Take(At("10.0.0.1")).place;
  Progress* moved = &p.Moved();
  p.Release();
  EXPECT_EQ(bound.Count(), 0);
  EXPECT_FALSE(p);
  EXPECT_FALSE(p.Revoked());
  moved->Note(100, SteadyNow());  // a late completion
  EXPECT_EQ(moved->Total(), 100);
  EXPECT_TRUE(bound.Take(At("10.0.0.2")).place) << "its unit was given back";
}

}  // namespace
}  // namespace tarn::admit
