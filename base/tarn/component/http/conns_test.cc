// Which connection goes at the cap, without sockets: connections of the bookkeeping alone, on a
// clock the test sets.
#include "tarn/component/http/conns.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarn::http {
namespace {

using namespace std::chrono_literals;

struct FakeConn final : Conn, std::enable_shared_from_this<FakeConn> {
  std::shared_ptr<Conn> Self() override { return shared_from_this(); }
  void Evict() override {}
  std::string name;
};

enum class State { kSilent, kUnderWay, kLingering, kWorking };

// Connections opened as named, each in its state since a while ago (its last byte then, for one
// under way, and its first; one under way has sent bytes: 1,000 unless said).
struct Open {
  std::string name, ip;
  State state;
  std::chrono::milliseconds since;
  int count = 1;  // connections like it
  int64_t bytes = 1000;
};

class Table {
 public:
  explicit Table(int64_t cap, int64_t perIP = 0) : conns_(cap, perIP, [this] { return now_; }) {}

  void Add(const Open& o) {
    for (int i = 0; i < o.count; ++i) {
      now_ = kNow - std::chrono::duration_cast<std::chrono::nanoseconds>(o.since).count();
      std::shared_ptr<Conn> none;
      ASSERT_EQ(conns_.Admit(o.ip, &none), Conns::Admission::kIn) << o.name;
      auto c = std::make_shared<FakeConn>();
      c->name = o.name;
      conns_.Enter(c.get(), o.ip, -1);  // no socket: nothing ever waits unread
      switch (o.state) {
        case State::kSilent:
          break;
        case State::kUnderWay:
          c->lastByteNs = now_;
          c->requestBytes = o.bytes;
          conns_.UnderWay(c.get());
          break;
        case State::kLingering:
          conns_.Lingering(c.get());
          break;
        case State::kWorking:
          conns_.Working(c.get());
          break;
      }
      made_.push_back(c);
    }
    now_ = kNow;
  }
  // The name of the connection a newcomer from ip closes, "refused", or "" when it had room.
  std::string Newcomer(const std::string& ip) {
    std::shared_ptr<Conn> victim;
    if (conns_.Admit(ip, &victim) != Conns::Admission::kIn) return "refused";
    return victim ? static_cast<FakeConn*>(victim.get())->name : std::string();
  }
  std::string ForDescriptor() {
    std::shared_ptr<Conn> victim = conns_.ShedForDescriptor();
    return victim ? static_cast<FakeConn*>(victim.get())->name : std::string("none");
  }
  Conns& conns() { return conns_; }
  FakeConn& Made(size_t i) { return *made_[i]; }

 private:
  static constexpr int64_t kNow = 1'000'000'000'000;
  int64_t now_ = kNow;
  Conns conns_;
  std::vector<std::shared_ptr<FakeConn>> made_;
};

TEST(Conns, WhichConnectionANewcomerClosesAtTheCap) {
  const auto kOld = 300ms, kYoung = 50ms, kStalled = 1500ms, kMoving = 100ms;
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
       {{"moving", "10.0.0.4", State::kUnderWay, kMoving},
        {"silent", "10.0.0.9", State::kSilent, kOld},
        {"newer", "10.0.0.3", State::kSilent, kOld - 10ms}},
       "10.0.0.9",
       "silent"},
      {"one just taken counts as a request",
       {{"young", "10.0.0.3", State::kSilent, kYoung}},
       "10.0.0.9",
       "refused"},
      {"a request alone on its address never goes, stalled or not",
       {{"stalled", "10.0.0.3", State::kUnderWay, kStalled},
        {"moving", "10.0.0.4", State::kUnderWay, kMoving}},
       "10.0.0.9",
       "refused"},
      {"nor a request of the newcomer's own address",
       {{"own", "10.0.0.9", State::kUnderWay, kStalled, 12}},
       "10.0.0.9",
       "refused"},
      {"an address of 8 is no clear margin over a fresh one",
       {{"crowd", "10.0.0.2", State::kUnderWay, kMoving, 8}},
       "10.0.0.9",
       "refused"},
      {"an address of 9 is",
       {{"crowd", "10.0.0.2", State::kUnderWay, kMoving, 9}},
       "10.0.0.9",
       "crowd"},
      {"a stalled one before those making progress",
       {{"crowd", "10.0.0.2", State::kUnderWay, kMoving, 9},
        {"stalled", "10.0.0.2", State::kUnderWay, kStalled}},
       "10.0.0.9",
       "stalled"},
      {"from the address holding the most",
       {{"most", "10.0.0.2", State::kUnderWay, kMoving, 12},
        {"stalled", "10.0.0.3", State::kUnderWay, kStalled, 10}},
       "10.0.0.9",
       "most"},
      {"just taken ones of a crowd go as its requests",
       {{"young", "10.0.0.2", State::kSilent, kYoung, 9}},
       "10.0.0.9",
       "young"},
      {"an address of 10 needs 22 against it (twice its 11 with the newcomer): 21 is not",
       {{"own", "10.0.0.9", State::kWorking, 0ms, 10},
        {"crowd", "10.0.0.2", State::kUnderWay, kMoving, 21}},
       "10.0.0.9",
       "refused"},
      {"22 is",
       {{"own", "10.0.0.9", State::kWorking, 0ms, 10},
        {"crowd", "10.0.0.2", State::kUnderWay, kMoving, 22}},
       "10.0.0.9",
       "crowd"},
      {"whole requests never go",
       {{"working", "10.0.0.2", State::kWorking, kStalled, 20}},
       "10.0.0.9",
       "refused"},
      // 2.5 s at 159 bytes is under 64 a second: crawling.
      {"a request crawling goes, alone on its address",
       {{"moving", "10.0.0.4", State::kUnderWay, kMoving},
        {"crawling", "10.0.0.3", State::kUnderWay, 2500ms, 1, 159}},
       "10.0.0.9",
       "crawling"},
      {"161 bytes in 2.5 s is no crawl",
       {{"slow", "10.0.0.3", State::kUnderWay, 2500ms, 1, 161}},
       "10.0.0.9",
       "refused"},
      {"under a second, judged as a second: 63 bytes crawl",
       {{"crawling", "10.0.0.3", State::kUnderWay, 300ms, 1, 63}},
       "10.0.0.9",
       "crawling"},
      {"64 do not", {{"slow", "10.0.0.3", State::kUnderWay, 300ms, 1, 64}}, "10.0.0.9", "refused"},
      {"judged only once under way a while",
       {{"young", "10.0.0.3", State::kUnderWay, 150ms, 1, 1}},
       "10.0.0.9",
       "refused"},
      {"the slowest crawl first",
       {{"slow", "10.0.0.3", State::kUnderWay, 2500ms, 1, 30},
        {"slower", "10.0.0.4", State::kUnderWay, 3000ms, 1, 30}},
       "10.0.0.9",
       "slower"},
      {"a silent one before a crawl",
       {{"crawling", "10.0.0.3", State::kUnderWay, 3000ms, 1, 10},
        {"silent", "10.0.0.5", State::kSilent, kOld}},
       "10.0.0.9",
       "silent"},
      {"a TLS handshake under way has no bytes of a request to judge",
       {{"handshake", "10.0.0.3", State::kUnderWay, 5000ms, 1, 0}},
       "10.0.0.9",
       "refused"},
      {"nor does a crawl of the newcomer's own address go",
       {{"own", "10.0.0.9", State::kUnderWay, 5000ms, 1, 1}},
       "10.0.0.9",
       "refused"},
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
// silent a while or crawling goes.
TEST(Conns, ForADescriptorOnlyAClosingSilentOrCrawlingOneGoes) {
  struct Case {
    std::string name;
    std::vector<Open> open;
    std::string closed;
  } cases[] = {
      {"closing", {{"closing", "10.0.0.2", State::kLingering, 0ms}}, "closing"},
      {"silent", {{"silent", "10.0.0.2", State::kSilent, 300ms}}, "silent"},
      {"just taken", {{"young", "10.0.0.2", State::kSilent, 50ms}}, "none"},
      {"a crowd's requests", {{"crowd", "10.0.0.2", State::kUnderWay, 1500ms, 50}}, "none"},
      {"a crawl", {{"crawling", "10.0.0.2", State::kUnderWay, 5000ms, 1, 10}}, "crawling"},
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
  t.conns().Leave(&t.Made(0));
  EXPECT_EQ(t.Newcomer("10.0.0.9"), "");  // room, nobody closed
  EXPECT_EQ(t.Newcomer("10.0.0.9"), "refused");
}

// An address holds at most its share; one at its share is refused before anybody is closed.
TEST(Conns, AnAddressAtItsShareIsRefused) {
  Table t(10, 2);
  t.Add({"silent", "10.0.0.2", State::kSilent, 300ms, 2});
  EXPECT_EQ(t.Newcomer("10.0.0.2"), "refused");
  EXPECT_EQ(t.Newcomer("10.0.0.3"), "");
}

}  // namespace
}  // namespace tarn::http
