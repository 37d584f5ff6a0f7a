// Which connection goes at the cap, without sockets: connections of the bookkeeping alone, on a
// clock the test sets, their clients' bytes noted as the test says they came.
#include "tarn/component/http/conns.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tarn::http {
namespace {

using namespace std::chrono_literals;

struct FakeConn final : Conn {
  void Revoked() override { closed = true; }
  std::string name;
  bool closed = false;
  bool seen = false;  // its close was reported
  admit::Place place;
};

enum class State { kSilent, kUnderWay, kLingering, kWorking, kWriting };

// Connections opened as named, each accepted (or, writing, answered) `since` ago and in its state
// since then. One under way sent `burst` bytes at once then, and `rate` bytes a second after; one
// writing had its client take `rate` bytes a second of its answer.
struct Open {
  std::string name, ip;
  State state;
  std::chrono::milliseconds since;
  int count = 1;  // connections like it
  int64_t burst = 1000;
  int64_t rate = 0;
  // Kept alive: accepted this long ago, its last answer out `since` ago (its request under way
  // since, its burst then); 0: this is its first request.
  std::chrono::milliseconds accepted{0};
};

constexpr int64_t kMs = 1'000'000;

class Table {
 public:
  explicit Table(int64_t cap, int64_t perIP = 0) : conns_(cap, perIP, [this] { return now_; }) {}

  void Add(const Open& o) {
    for (int i = 0; i < o.count; ++i) {
      const int64_t from = kNow - o.since.count() * kMs;
      now_ = o.accepted.count() > 0 ? kNow - o.accepted.count() * kMs : from;
      auto c = std::make_unique<FakeConn>();  // no socket: nothing ever waits unread
      c->name = o.name;
      auto in = conns_.Admit(o.ip, c.get());
      ASSERT_EQ(in.verdict, Conns::Admission::kIn) << o.name;
      ASSERT_TRUE(in.evicted.empty()) << o.name;
      c->place = std::move(in.place);
      admit::Place& p = c->place;
      now_ = from;
      if (o.accepted.count() > 0) conns_.Idle(p);  // its last answer is out
      switch (o.state) {
        case State::kSilent:
          break;
        case State::kUnderWay:
          conns_.UnderWay(p);
          p.Moved().Note(o.burst, from);
          break;
        case State::kLingering:
          conns_.Lingering(p);
          break;
        case State::kWorking:
          conns_.Working(p);
          break;
        case State::kWriting:
          conns_.Writing(p);
          break;
      }
      for (int64_t t = from + 100 * kMs; t <= kNow && o.rate > 0; t += 100 * kMs) {
        p.Moved().Note(o.rate / 10, t);
      }
      made_.push_back(std::move(c));
    }
    now_ = kNow;
  }
  // The name of the connection a newcomer from ip closes, "refused", or "" when it had room.
  std::string Newcomer(const std::string& ip) {
    auto c = std::make_unique<FakeConn>();
    auto in = conns_.Admit(ip, c.get());
    if (in.verdict != Conns::Admission::kIn) return "refused";
    c->place = std::move(in.place);
    made_.push_back(std::move(c));
    return Closed(in.evicted.size());
  }
  std::string ForDescriptor() {
    const auto evicted = conns_.ShedForDescriptor();
    return evicted.empty() ? "none" : Closed(evicted.size());
  }
  Conns& conns() { return conns_; }
  FakeConn& Made(size_t i) { return *made_[i]; }

 private:
  // The connection told to close, which must be the one evicted.
  std::string Closed(size_t evicted) {
    std::string name;
    int told = 0;
    for (auto& c : made_) {
      if (c->closed && !std::exchange(c->seen, true)) {
        name = c->name;
        ++told;
      }
    }
    EXPECT_EQ(static_cast<size_t>(told), evicted);
    return name;
  }

  static constexpr int64_t kNow = 1'000'000'000'000;
  int64_t now_ = kNow;
  Conns conns_;
  std::vector<std::unique_ptr<FakeConn>> made_;
};

TEST(Conns, WhichConnectionANewcomerClosesAtTheCap) {
  const auto kOld = 1300ms, kYoung = 50ms, kInGrace = 500ms, kLong = 5000ms;
  struct Case {
    std::string name;
    std::vector<Open> open;  // fills the cap
    std::string newcomer;    // its address
    std::string closed;      // the name closed, or "refused"
  } cases[] = {
      {"an answered one closing goes first",
       {{"silent", "10.0.0.3", State::kSilent, kOld},
        {"closing", "10.0.0.2", State::kLingering, 0ms}},
       "10.0.0.9",
       "closing"},
      {"then the oldest silent, of any address",
       {{"moving", "10.0.0.4", State::kUnderWay, kInGrace},
        {"silent", "10.0.0.9", State::kSilent, kOld},
        {"newer", "10.0.0.3", State::kSilent, kOld - 10ms}},
       "10.0.0.9",
       "silent"},
      {"one just taken counts as a request",
       {{"young", "10.0.0.3", State::kSilent, kYoung}},
       "10.0.0.9",
       "refused"},
      {"a request keeping its pace, alone on its address, never goes",
       {{"moving", "10.0.0.3", State::kUnderWay, kLong, 1, 300, 400}},
       "10.0.0.9",
       "refused"},
      {"nor one within its grace, however little it sent",
       {{"young", "10.0.0.3", State::kUnderWay, 800ms, 1, 10}},
       "10.0.0.9",
       "refused"},
      {"a header and 2 KB at once, then nothing: behind once a window has passed",
       {{"front", "10.0.0.3", State::kUnderWay, kLong, 1, 2400}},
       "10.0.0.9",
       "front"},
      {"but not within the window of its burst",
       {{"front", "10.0.0.3", State::kUnderWay, 1500ms, 1, 2400}},
       "10.0.0.9",
       "refused"},
      {"a header, then 70 bytes a second",
       {{"trickle", "10.0.0.3", State::kUnderWay, kLong, 1, 300, 70}},
       "10.0.0.9",
       "trickle"},
      {"a TLS handshake that stopped after 5 bytes",
       {{"handshake", "10.0.0.3", State::kUnderWay, 3000ms, 1, 5}},
       "10.0.0.9",
       "handshake"},
      {"the slowest behind first",
       {{"slow", "10.0.0.3", State::kUnderWay, kLong, 1, 300, 100},
        {"slower", "10.0.0.4", State::kUnderWay, kLong, 1, 300, 20}},
       "10.0.0.9",
       "slower"},
      {"of those that moved nothing, the one still longest",
       {{"newer", "10.0.0.3", State::kUnderWay, 4000ms, 1, 100},
        {"older", "10.0.0.4", State::kUnderWay, kLong, 1, 100}},
       "10.0.0.9",
       "older"},
      {"nor does one behind of the newcomer's own address go",
       {{"own", "10.0.0.9", State::kUnderWay, kLong, 12, 100}},
       "10.0.0.9",
       "refused"},
      {"a silent one before one behind",
       {{"behind", "10.0.0.3", State::kUnderWay, 3000ms, 1, 10},
        {"silent", "10.0.0.5", State::kSilent, kOld}},
       "10.0.0.9",
       "silent"},
      {"an answer its client has not read for a while goes as a silent one does",
       {{"moving", "10.0.0.4", State::kUnderWay, kInGrace},
        {"unread", "10.0.0.3", State::kWriting, 1500ms}},
       "10.0.0.9",
       "unread"},
      {"one its client reads stays",
       {{"reading", "10.0.0.3", State::kWriting, 3000ms, 1, 0, 1000}},
       "10.0.0.9",
       "refused"},
      {"as does one unread within its grace",
       {{"unread", "10.0.0.3", State::kWriting, kInGrace}},
       "10.0.0.9",
       "refused"},
      {"an address of 8 keeping pace is no clear margin over a fresh one",
       {{"crowd", "10.0.0.2", State::kUnderWay, kInGrace, 8}},
       "10.0.0.9",
       "refused"},
      {"an address of 9 is",
       {{"crowd", "10.0.0.2", State::kUnderWay, kInGrace, 9}},
       "10.0.0.9",
       "crowd"},
      // Its 600 bytes came 1.5 s ago: within the window it keeps its pace, but it is stalled.
      {"a stalled one before those making progress",
       {{"crowd", "10.0.0.2", State::kUnderWay, kInGrace, 9},
        {"stalled", "10.0.0.2", State::kUnderWay, 1500ms, 1, 600}},
       "10.0.0.9",
       "stalled"},
      {"from the address holding the most",
       {{"most", "10.0.0.2", State::kUnderWay, kInGrace, 12},
        {"stalled", "10.0.0.3", State::kUnderWay, 1500ms, 10, 600}},
       "10.0.0.9",
       "most"},
      {"just taken ones of a crowd go as its requests",
       {{"young", "10.0.0.2", State::kSilent, kYoung, 9}},
       "10.0.0.9",
       "young"},
      {"an address of 10 needs 22 against it (twice its 11 with the newcomer): 21 is not",
       {{"own", "10.0.0.9", State::kWorking, 0ms, 10},
        {"crowd", "10.0.0.2", State::kUnderWay, kInGrace, 21}},
       "10.0.0.9",
       "refused"},
      {"22 is",
       {{"own", "10.0.0.9", State::kWorking, 0ms, 10},
        {"crowd", "10.0.0.2", State::kUnderWay, kInGrace, 22}},
       "10.0.0.9",
       "crowd"},
      {"whole requests never go",
       {{"working", "10.0.0.2", State::kWorking, kLong, 20}},
       "10.0.0.9",
       "refused"},
      // A busy server reads a new client's first bytes late: a connection is not judged silent
      // within its grace, any more than behind its pace.
      {"one taken 300 ms ago, its request not read yet, stays while one behind goes",
       {{"probe", "10.0.0.4", State::kSilent, 300ms},
        {"header", "10.0.0.3", State::kUnderWay, kLong, 1, 120}},
       "10.0.0.9",
       "header"},
      {"a kept-alive connection silent a while since its answer goes",
       {{"idle", "10.0.0.3", State::kSilent, 300ms, 1, 0, 0, 10000ms},
        {"header", "10.0.0.4", State::kUnderWay, kLong, 1, 120}},
       "10.0.0.9",
       "idle"},
      // A kept-alive connection's grace was its first request's: the time from its last answer
      // on counts against the next, however early its first byte came.
      {"a kept-alive request, a byte right after its answer and nothing since",
       {{"cycle", "10.0.0.3", State::kUnderWay, 500ms, 1, 1, 0, 10000ms}},
       "10.0.0.9",
       "cycle"},
      {"a kept-alive request coming at 300 bytes a second from its answer on",
       {{"steady", "10.0.0.3", State::kUnderWay, 800ms, 1, 30, 300, 10000ms}},
       "10.0.0.9",
       "refused"},
      // Judged against the time it has had past its grace, not the whole window.
      {"300 bytes a second 1.5 s into its first request, beside two of 260 a long while",
       {{"steady", "10.0.0.3", State::kUnderWay, 1500ms, 1, 30, 300},
        {"slow-a", "10.0.0.4", State::kUnderWay, kLong, 1, 26, 260},
        {"slow-b", "10.0.0.5", State::kUnderWay, kLong, 1, 26, 260}},
       "10.0.0.9",
       "refused"},
      {"a header of 120 bytes and nothing since, past its grace",
       {{"header", "10.0.0.3", State::kUnderWay, 1700ms, 1, 120}},
       "10.0.0.9",
       "header"},
      {"an IPv6 host is its /64: its own requests behind stay",
       {{"own", "2001:db8:1:2::5", State::kUnderWay, kLong, 1, 100}},
       "2001:db8:1:2::9",
       "refused"},
      {"another /64 is another address",
       {{"other", "2001:db8:1:3::5", State::kUnderWay, kLong, 1, 100}},
       "2001:db8:1:2::9",
       "other"},
  };
  for (const auto& c : cases) {
    int64_t cap = 0;
    for (const auto& o : c.open) cap += o.count;
    Table t(cap);
    for (const auto& o : c.open) t.Add(o);
    EXPECT_EQ(t.Newcomer(c.newcomer), c.closed) << c.name;
  }
}

// Out of descriptors, the address of the connection waiting is not known yet: only one closing,
// silent a while, not reading its answer or behind its pace goes.
TEST(Conns, ForADescriptorOnlyAClosingSilentUnreadOrBehindOneGoes) {
  struct Case {
    std::string name;
    std::vector<Open> open;
    std::string closed;
  } cases[] = {
      {"closing", {{"closing", "10.0.0.2", State::kLingering, 0ms}}, "closing"},
      {"silent", {{"silent", "10.0.0.2", State::kSilent, 1300ms}}, "silent"},
      {"silent within its grace", {{"silent", "10.0.0.2", State::kSilent, 300ms}}, "none"},
      {"just taken", {{"young", "10.0.0.2", State::kSilent, 50ms}}, "none"},
      {"a crowd's requests keeping pace",
       {{"crowd", "10.0.0.2", State::kUnderWay, 500ms, 50}},
       "none"},
      {"one behind", {{"behind", "10.0.0.2", State::kUnderWay, 5000ms, 1, 10}}, "behind"},
      {"an answer unread", {{"unread", "10.0.0.2", State::kWriting, 1500ms}}, "unread"},
  };
  for (const auto& c : cases) {
    Table t(100);
    for (const auto& o : c.open) t.Add(o);
    EXPECT_EQ(t.ForDescriptor(), c.closed) << c.name;
  }
}

// A connection that left (closed) frees its place at once, and is never chosen after.
TEST(Conns, OneThatLeftHoldsNoPlace) {
  Table t(2);
  t.Add({"first", "10.0.0.2", State::kSilent, 300ms});
  t.Add({"second", "10.0.0.3", State::kUnderWay, 100ms});
  t.Made(0).place.Release();
  EXPECT_EQ(t.Newcomer("10.0.0.9"), "");  // room, nobody closed
  EXPECT_EQ(t.Newcomer("10.0.0.9"), "refused");
}

// An address holds at most its share (an IPv6 one: its /64); one at its share is refused before
// anybody is closed.
TEST(Conns, AnAddressAtItsShareIsRefused) {
  struct Case {
    std::string held, newcomer;
    bool refused;
  } cases[] = {
      {"10.0.0.2", "10.0.0.2", true},        {"10.0.0.2", "10.0.0.3", false},
      {"2001:db8::1", "2001:db8::2", true},  {"2001:db8::1", "2001:db8:0:1::1", false},
      {"::ffff:10.0.0.2", "10.0.0.2", true},
  };
  for (const auto& c : cases) {
    Table t(10, 2);
    t.Add({"silent", c.held, State::kSilent, 300ms, 2});
    EXPECT_EQ(t.Newcomer(c.newcomer), c.refused ? "refused" : "") << c.held << " " << c.newcomer;
  }
}

}  // namespace
}  // namespace tarn::http
