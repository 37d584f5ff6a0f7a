// The link server's places in all, per host and per peer: who gives way to a proven newcomer.
#include "tarn/internal/transporter/internal/server/shares.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarn/admit/policies.h"

namespace tarn::transporter::server::internal {
namespace {

// The accepted connections' bound with the policy the server gives it (admit::Links); each
// place's holder says whose it is when it is taken back.
constexpr admit::Nanos kWindow = 10'000'000'000;  // how long a place serves after its peer sent

class Accepted {
 public:
  // Each Take comes past the serving window of the one before unless the test sets the clock
  // itself (Hold).
  Accepted(int64_t total, int64_t perHost, int64_t perPeer)
      : bound_(admit::Caps(total, perHost, perPeer), admit::Links::Rules(kWindow),
               [this] { return now_; }) {}

  // The clock stays where the test sets it.
  void Hold() { held_ = true; }
  void Advance(admit::Nanos d) { now_ += d; }
  // The peer of the place sent something now.
  void Serve(int id) { places_.at(id).place.Moved().Note(1, now_); }

  struct Result {
    Full full = Full::None;
    std::vector<int> displaced;
    bool in = false;
  };
  Result Take(int id, const std::string& host, const std::string& peer) {
    auto holder = std::make_unique<Holder>(id, &revoked_);
    admit::Ask ask;
    ask.address = host;
    ask.key = peer;
    ask.holder = holder.get();
    Result r;
    revoked_.clear();
    if (!held_) now_ += kWindow + 1;
    auto taken = bound_.Take(std::move(ask));
    r.full = FullOf(taken.over);
    r.in = static_cast<bool>(taken.place);
    r.displaced = revoked_;
    for (int d : revoked_) places_.erase(d);  // its holder closes: the place goes with it
    if (r.in) places_[id] = {std::move(holder), std::move(taken.place)};
    return r;
  }
  void Give(int id) { places_.erase(id); }
  int64_t Count() const { return bound_.Count(); }
  int64_t OnHost(const std::string& host) const { return bound_.AddressUnits(host); }
  int64_t OfPeer(const std::string& peer) const { return bound_.KeyUnits(peer); }

 private:
  struct Holder final : admit::Holder {
    Holder(int id, std::vector<int>* out) : id(id), out(out) {}
    void Revoked() override { out->push_back(id); }
    int id;
    std::vector<int>* out;
  };
  struct Held {
    std::unique_ptr<Holder> holder;
    admit::Place place;
    Held() = default;
    Held(std::unique_ptr<Holder> h, admit::Place p) : holder(std::move(h)), place(std::move(p)) {}
    Held(Held&&) = default;
    Held& operator=(Held&& o) noexcept {
      place = std::move(o.place);  // the place goes before its holder
      holder = std::move(o.holder);
      return *this;
    }
    ~Held() { place.Release(); }
  };
  std::vector<int> revoked_;
  admit::Nanos now_ = 1;
  bool held_ = false;
  admit::Bound bound_;
  std::map<int, Held> places_;
};

struct Step {
  const char* what;
  bool give;  // Give(id) rather than Take
  int id;
  const char* host;
  const char* peer;
  Full full;      // the cap the Take met
  int displaced;  // whose place it took, 0: none
  int64_t count;  // counted afterwards
};

TEST(LinkShares, AProvenNewcomerTakesThePlaceHeldBeyondAFairShare) {
  Accepted s(6, 4, 2);
  const char* h1 = "10.0.0.1";
  const char* h2 = "10.0.0.2";
  const char* h3 = "10.0.0.3";
  const std::vector<Step> steps = {
      {"first of a peer", false, 1, h1, "a", Full::None, 0, 1},
      {"second of the peer", false, 2, h1, "a", Full::None, 0, 2},
      {"past the peer's share: its oldest goes", false, 3, h1, "a", Full::Peer, 1, 2},
      {"another peer of the host", false, 4, h1, "b", Full::None, 0, 3},
      {"the host full", false, 5, h1, "b", Full::None, 0, 4},
      // a and b hold two each; b got its latest more lately: the one that keeps dialling goes.
      {"a third peer, host full: the most recent of the largest", false, 6, h1, "c", Full::Host, 4,
       4},
      {"a third peer again: the largest, a", false, 7, h1, "c", Full::Host, 2, 4},
      {"the newcomer's peer at its share: its own oldest", false, 8, h1, "c", Full::Peer, 6, 4},
      {"a smaller peer of the full host: the largest's oldest", false, 9, h1, "a", Full::Host, 7,
       4},
      {"another host", false, 10, h2, "x", Full::None, 0, 5},
      {"the server full", false, 11, h2, "y", Full::None, 0, 6},
      {"a third host: from the largest host's largest peer", false, 12, h3, "z", Full::Total, 3, 6},
      {"a place given back", true, 11, "", "", Full::None, 0, 5},
      {"a free place", false, 13, h3, "z", Full::None, 0, 6},
      // h1 holds 3 (a, b, c one each), h3 two, h2 one: h1 gives way, by its most recent peer.
      {"the server full again", false, 14, h2, "x", Full::Total, 9, 6},
      {"a displaced holder given back: no change", true, 7, "", "", Full::None, 0, 6},
      // Its own host holds as many as any: the server's cap is met within it.
      {"own host among the largest", false, 15, h1, "a", Full::Total, 8, 6},
  };
  for (const Step& st : steps) {
    if (st.give) {
      s.Give(st.id);
    } else {
      Accepted::Result r = s.Take(st.id, st.host, st.peer);
      EXPECT_TRUE(r.in) << st.what;
      EXPECT_EQ(r.full, st.full) << st.what;
      EXPECT_EQ(r.displaced, st.displaced ? std::vector<int>{st.displaced} : std::vector<int>{})
          << st.what;
    }
    EXPECT_EQ(s.Count(), st.count) << st.what;
  }
  EXPECT_EQ(s.OnHost(h1), 2);  // a: 15; b: 5
  EXPECT_EQ(s.OfPeer("a"), 1);
  EXPECT_EQ(s.OfPeer("b"), 1);
  EXPECT_EQ(s.OfPeer("c"), 0);
  EXPECT_EQ(s.OnHost(h2), 2);
  EXPECT_EQ(s.OnHost(h3), 2);
}

// At its peer's share a newcomer takes only a place that stopped serving (its peer sent nothing
// for the window since it was taken or last sent), the longest silent first; with none such it
// is refused. A host's or the server's cap still takes from whoever holds the most.
TEST(LinkShares, AtItsPeersShareANewcomerTakesOnlyAPlaceThatStoppedServing) {
  Accepted s(100, 4, 3);
  s.Hold();
  const char* h1 = "10.0.0.1";
  struct Move {
    const char* what;
    admit::Nanos advance;    // the clock moves first
    std::vector<int> serve;  // these places' peers send
    int id;                  // then this one dials (0: none)
    const char* host;
    const char* peer;
    bool in;
    std::vector<int> displaced;
  } moves[] = {
      {"first", 0, {}, 1, h1, "a", true, {}},
      {"second", 0, {}, 2, h1, "a", true, {}},
      {"third: the share", 0, {}, 3, h1, "a", true, {}},
      {"past the share, all just taken: refused", 1, {}, 4, h1, "a", false, {}},
      {"still within the window", kWindow - 1, {}, 5, h1, "a", false, {}},
      {"past it; 1 served meanwhile: the oldest silent goes", 1, {1}, 6, h1, "a", true, {2}},
      {"the next silent", 0, {}, 7, h1, "a", true, {3}},
      {"all serving or new: refused", 0, {}, 8, h1, "a", false, {}},
      {"1 and 7 silent since the same moment: the older goes",
       kWindow + 1,
       {6},
       9,
       h1,
       "a",
       true,
       {1}},
      {"another peer of the host fills it", 0, {}, 10, h1, "b", true, {}},
      {"the host full: the largest peer's silent one", kWindow + 1, {6}, 11, h1, "c", true, {7}},
      {"the host full, the largest serving: its oldest still goes",
       0,
       {6, 9},
       12,
       h1,
       "c",
       true,
       {6}},
  };
  for (const Move& m : moves) {
    s.Advance(m.advance);
    for (int id : m.serve) s.Serve(id);
    Accepted::Result r = s.Take(m.id, m.host, m.peer);
    EXPECT_EQ(r.in, m.in) << m.what;
    EXPECT_EQ(r.displaced, m.displaced) << m.what;
  }
}

// At its peer's share, with none silent, a newcomer from another address than the one holding
// the most of the peer's places takes that one's oldest while it holds more than the newcomer's
// address would: a process that claimed a gate's id from elsewhere first (the host check off)
// shares the gate's places with it, and never cuts a serving one for its own newcomers.
TEST(LinkShares, AtItsPeersShareTheAddressesClaimingItShareItsPlaces) {
  Accepted s(100, 100, 4);
  s.Hold();
  const char* gate = "10.0.0.1";
  const char* other = "10.0.0.2";
  struct Move {
    const char* what;
    int id;
    const char* host;
    bool in;
    std::vector<int> displaced;
  } moves[] = {
      {"another address first", 1, other, true, {}},
      {"", 2, other, true, {}},
      {"", 3, other, true, {}},
      {"it fills the share", 4, other, true, {}},
      {"the gate: the other address holds the most", 5, gate, true, {1}},
      {"again: 3 against its 2", 6, gate, true, {2}},
      {"even: refused", 7, gate, false, {}},
      {"the other address again: even, its own serve", 8, other, false, {}},
  };
  for (const Move& m : moves) {
    Accepted::Result r = s.Take(m.id, m.host, "gate-1");
    EXPECT_EQ(r.in, m.in) << m.id << " " << m.what;
    EXPECT_EQ(r.displaced, m.displaced) << m.id << " " << m.what;
  }
}

// Random moves of several peers from several addresses (gates, squatters, restarts: places
// taken, serving, falling silent, given back) against a model of what the places are: at its
// peer's share a newcomer takes a place only if one fell silent (the longest silent), or, with
// none silent, the oldest of an address holding more than two beyond the newcomer's; a place that
// serves is never taken for a newcomer of its own address; else it is refused.
TEST(LinkShares, RandomMovesAtAPeersShareKeepItsServingPlaces) {
  constexpr int64_t kPerPeer = 4;
  const char* hosts[] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  const char* peers[] = {"gate", "other"};
  struct Model {
    std::string host, peer;
    admit::Nanos taken = 0, sent = 0;
    admit::Nanos last() const { return std::max(taken, sent); }
  };
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    auto roll = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    Accepted s(1000, 1000, kPerPeer);
    s.Hold();
    admit::Nanos now = 1;
    std::map<int, Model> model;  // by id, the oldest first
    int next = 1;
    for (int step = 0; step < 400; ++step) {
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      const int move = roll(10);
      if (move < 3 && !model.empty()) {  // a peer sends
        auto it = std::next(model.begin(), roll(static_cast<int>(model.size())));
        s.Serve(it->first);
        it->second.sent = now;
        continue;
      }
      if (move < 5) {  // time passes: up to a bit more than the window
        const admit::Nanos d = roll(2) ? kWindow / 4 : kWindow + 1;
        s.Advance(d);
        now += d;
        continue;
      }
      if (move < 6 && !model.empty()) {  // a connection closes
        auto it = std::next(model.begin(), roll(static_cast<int>(model.size())));
        s.Give(it->first);
        model.erase(it);
        continue;
      }
      const std::string host = hosts[roll(3)], peer = peers[roll(2)];
      std::vector<int> mine, silent;
      std::map<std::string, std::vector<int>> byHost;
      for (const auto& [id, m] : model) {
        if (m.peer != peer) continue;
        mine.push_back(id);
        byHost[m.host].push_back(id);
        if (now - m.last() > kWindow) silent.push_back(id);
      }
      const int id = next++;
      Accepted::Result r = s.Take(id, host, peer);
      for (int d : r.displaced) {
        ASSERT_TRUE(model.count(d)) << where;
        EXPECT_EQ(model[d].peer, peer) << where << ": another peer's place taken";
        EXPECT_FALSE(model[d].host == host && now - model[d].last() <= kWindow)
            << where << ": a serving place taken for a newcomer of its own address";
      }
      const int64_t own = static_cast<int64_t>(byHost[host].size());
      if (static_cast<int64_t>(mine.size()) < kPerPeer) {
        EXPECT_TRUE(r.in && r.displaced.empty()) << where << ": refused with room";
      } else if (!silent.empty()) {
        ASSERT_TRUE(r.in) << where << ": refused while a place was silent";
        ASSERT_EQ(r.displaced.size(), 1u) << where;
        const int d = r.displaced[0];
        // The longest silent; of those silent as long, the oldest.
        int want = silent[0];
        for (int c : silent) {
          if (model[c].last() < model[want].last()) want = c;
        }
        EXPECT_EQ(d, want) << where;
      } else {
        size_t most = 0;
        for (const auto& [h, ids] : byHost) {
          if (h != host) most = std::max(most, ids.size());
        }
        if (static_cast<int64_t>(most) > own + 1) {
          ASSERT_TRUE(r.in) << where << ": refused while an address held more than its share";
          ASSERT_EQ(r.displaced.size(), 1u) << where;
          const auto& of = byHost[model[r.displaced[0]].host];
          EXPECT_NE(model[r.displaced[0]].host, host) << where;
          EXPECT_EQ(of.size(), most) << where << ": not of the address holding the most";
          EXPECT_EQ(r.displaced[0], of.front()) << where << ": not that address's oldest";
        } else {
          EXPECT_FALSE(r.in) << where << ": taken while every place served";
          EXPECT_TRUE(r.displaced.empty()) << where;
        }
      }
      for (int d : r.displaced) model.erase(d);
      if (r.in) model[id] = Model{host, peer, now, 0};
      for (const char* p : peers) ASSERT_LE(s.OfPeer(p), kPerPeer) << where;
      ASSERT_EQ(s.Count(), static_cast<int64_t>(model.size())) << where;
    }
  }
}

// The proven dials of a key (a peer from a host) within a window: cap of them, counted from the
// first of the window; keys apart. A key it cannot keep (more keys than it holds within a window)
// is let through, never refused, until the old ones' windows end.
TEST(LinkDials, AKeysDialsAreCappedWithinAWindowAndAForgottenOneIsLetThrough) {
  struct Try {
    const char* key;
    admit::Nanos at;
    bool allowed;
  };
  struct Case {
    const char* name;
    size_t maxKeys;
    std::vector<Try> tries;
  } cases[] = {
      {"a key capped, another apart, the window from its first dial",
       16,
       {{"a", 0, true},
        {"a", 1, true},
        {"a", 2, true},
        {"a", 3, false},
        {"b", 3, true},
        {"a", 9, false},
        {"a", 10, true},
        {"a", 11, true},
        {"a", 12, true},
        {"a", 13, false},
        {"b", 13, true}}},
      {"a key it cannot keep is let through until the old windows end",
       2,
       {{"a", 0, true},
        {"b", 0, true},
        {"c", 1, true},
        {"c", 1, true},
        {"c", 1, true},
        {"c", 1, true},
        {"a", 2, true},
        {"a", 2, true},
        {"a", 2, false},
        {"c", 10, true},
        {"c", 10, true},
        {"c", 10, true},
        {"c", 10, false}}},
  };
  for (const Case& c : cases) {
    Dials dials(3, 10, c.maxKeys);
    for (size_t i = 0; i < c.tries.size(); ++i) {
      const Try& t = c.tries[i];
      EXPECT_EQ(dials.Allow(t.key, t.at), t.allowed) << c.name << ": try " << i;
    }
  }
}

// Dials of one key from many threads at once: exactly the cap of them let through.
TEST(LinkDials, DialsAtOnceFromManyThreadsLetThroughTheCap) {
  Dials dials(50, admit::Nanos{1} << 40, 16);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) allowed += dials.Allow("gate@10.0.0.1", 1 + i) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 50);
}

// Where the host check is off a peer may come from several hosts: at its share and its host's
// cap at once, one place of its own and one of the host's go.
TEST(LinkShares, APeerOnTwoHostsAtItsShareAndItsHostsCap) {
  Accepted s(100, 2, 2);
  EXPECT_TRUE(s.Take(1, "10.0.0.1", "a").in);
  EXPECT_TRUE(s.Take(2, "10.0.0.2", "b").in);
  EXPECT_TRUE(s.Take(3, "10.0.0.2", "a").in);
  Accepted::Result r = s.Take(4, "10.0.0.2", "a");
  EXPECT_TRUE(r.in);
  EXPECT_EQ(r.full, Full::Peer);
  EXPECT_EQ(r.displaced, (std::vector<int>{3}));  // its own on the host frees both caps
  // From a third host the peer's oldest is elsewhere; the host is not full: that one goes.
  r = s.Take(5, "10.0.0.3", "a");
  EXPECT_EQ(r.displaced, (std::vector<int>{1}));
  EXPECT_EQ(s.OfPeer("a"), 2);
}

// Many peers of one host that each claim their share leave every peer of the host a place: the
// shares even out instead of the first comers keeping the host.
TEST(LinkShares, PeersOfAFullHostEndUpWithEvenShares) {
  Accepted s(4096, 512, 16);
  int next = 1;
  for (int p = 0; p < 34; ++p) {
    for (int i = 0; i < 16; ++i)
      EXPECT_TRUE(s.Take(next++, "10.0.0.9", "squat-" + std::to_string(p)).in);
  }
  EXPECT_EQ(s.OnHost("10.0.0.9"), 512);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(s.Take(next++, "10.0.0.9", "gate").in);
  EXPECT_EQ(s.OfPeer("gate"), 4);
  int64_t least = 16, most = 0;
  for (int p = 0; p < 34; ++p) {
    int64_t n = s.OfPeer("squat-" + std::to_string(p));
    least = std::min(least, n);
    most = std::max(most, n);
  }
  EXPECT_EQ(s.OnHost("10.0.0.9"), 512);
  EXPECT_LE(most - least, 1);
}

}  // namespace
}  // namespace tarn::transporter::server::internal
