#include "tarn/locate/redis/redis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tarn/core/redis/testing.h"
#include "tarn/encoding/json/json.h"
#include "tarn/errors/teardown.h"
#include "tarn/locate/redis/batch.h"
#include "tarn/locate/redis/reclaim.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"
#include "testing/support/paths.h"
#include "testing/support/relay.h"
#include "testing/support/services.h"
#include "testing/support/shell.h"

namespace tarn::locate::redis {
namespace {

using testenv::Shell;

using namespace std::chrono_literals;
namespace rt = tarn::redis::testing;

// Calls w->Next() while `poke` runs every 20 ms on another thread, so that an event published
// after the watcher is armed (or after a resubscription) is sure to arrive. Gives up after 15 s.
[[nodiscard]] std::pair<std::vector<Event>, Error> NextWhile(Watcher& w,
                                                             const std::function<void()>& poke) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    for (int i = 0; i < 750 && !done; ++i) {
      poke();
      std::this_thread::sleep_for(20ms);
    }
    if (!done) tarn::IgnoreOnTeardown(w.Stop());
  });
  auto r = w.Next();
  done = true;
  t.join();
  return r;
}

// 48 h, allowing for the seconds a slow run takes.
MATCHER(IsTwoDays, "") { return arg <= 172800 && arg > 172800 - 30; }

// The same tests against the single server and against the three-master cluster.
class LocatorTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const char* v = std::getenv(GetParam());
    std::stringstream in(v ? v : "");
    for (std::string a; std::getline(in, a, ',');) {
      if (!a.empty()) addrs_.push_back(a);
    }
    TARN_REQUIRE_SERVICE(!addrs_.empty(), GetParam());
    cluster_ = addrs_.size() > 1;
    prefix_ = "tarn-test-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : prefix_) {
      if (c == '/') c = '-';
    }
    loc_ =
        NewLocator({WithAddrs(addrs_), WithPrefix(prefix_), WithResubscribeBackoff(10ms, 100ms)});
  }

  // redis-cli against the first address, following the cluster's redirects.
  std::string Cli(const std::string& args, const std::string& addr = "") {
    const std::string& a = addr.empty() ? addrs_[0] : addr;
    size_t colon = a.rfind(':');
    return Shell("redis-cli " + std::string(cluster_ ? "-c " : "") + "-h " + a.substr(0, colon) +
                 " -p " + a.substr(colon + 1) + " " + args + " 2>&1");
  }
  // The key's remaining time-to-live in seconds, as redis-cli reports it.
  int64_t Ttl(const std::string& key) { return std::stoll(Cli("TTL " + key)); }
  // PUBSUB NUMSUB's answer, counted over every node of a cluster.
  std::string NumSub(const std::string& channel) {
    int64_t n = 0;
    for (const auto& a : addrs_) {
      std::string out = Cli("PUBSUB NUMSUB " + channel, a);
      size_t nl = out.find('\n');
      if (nl != std::string::npos) n += std::atoll(out.c_str() + nl + 1);
    }
    return channel + "\n" + std::to_string(n) + "\n";
  }

  // A client of the test's own, and a subscriber of the node events through it.
  void SubscribeNodeEvents() {
    tarn::redis::Options ro;
    ro.Addrs = addrs_;
    client_ = tarn::redis::Client::New(ro).first;
    sub_ = client_->NewPubSub();
    ASSERT_FALSE(sub_->Subscribe(ctx_, {prefix_ + ":locate:cluster:node:event"}));
    ASSERT_EQ(sub_->Receive(ctx_, 5s).first.Kind, "subscribe");
  }
  // Reads n node events, then (unless more may follow) checks that no more come; per user, "+"
  // (bind) or "-" (unbind) and the event's field `what`, in the order received. A receive that
  // times out ends the subscription, so the check is the last read.
  void ReadNodeEvents(int n, std::string Event::*what,
                      std::map<int64_t, std::vector<std::string>>& seen, bool last = true) {
    for (int i = 0; i < n; ++i) {
      auto [m, err] = sub_->Receive(ctx_, 5s);
      ASSERT_FALSE(err) << i << ": " << err.Text();
      Event e;
      ASSERT_FALSE(json::Unmarshal(m.Payload, &e)) << m.Payload;
      seen[e.UID].push_back((e.Type == EventType::BindNode ? "+" : "-") + e.*what);
    }
    if (last) {
      EXPECT_EQ(sub_->Receive(ctx_, 100ms).second, tarn::redis::ErrTimeout());  // nothing more
    }
  }

  std::vector<std::string> addrs_;
  bool cluster_ = false;
  std::string prefix_;
  std::shared_ptr<Locator> loc_;
  std::stop_token ctx_;
  std::shared_ptr<tarn::redis::Client> client_;
  std::shared_ptr<tarn::redis::PubSub> sub_;
};

INSTANTIATE_TEST_SUITE_P(Redis, LocatorTest,
                         ::testing::Values("TARN_TEST_REDIS_ADDR", "TARN_TEST_REDIS_CLUSTER_ADDRS"),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "Single" : "Cluster");
                         });

TEST_P(LocatorTest, KeysExpiryAndLookupsWithTheDefaultPrefix) {
  auto loc = NewLocator({WithAddrs(addrs_)});
  EXPECT_EQ(loc->Name(), "redis");
  Cli("DEL tarn:locate:locate:user:42:gate");
  Cli("DEL tarn:locate:locate:user:42:node");

  auto [none, nerr] = loc->LocateGate(ctx_, 42);
  EXPECT_FALSE(nerr);
  EXPECT_EQ(none, "");
  auto [nonode, nnerr] = loc->LocateNode(ctx_, 42, "battle");
  EXPECT_FALSE(nnerr);
  EXPECT_EQ(nonode, "");

  ASSERT_FALSE(loc->BindGate(ctx_, 42, "gate-1"));
  ASSERT_FALSE(loc->BindNode(ctx_, 42, "battle", "node-7"));
  ASSERT_FALSE(loc->BindNode(ctx_, 42, "chat", "node-9"));
  EXPECT_EQ(Cli("GET tarn:locate:locate:user:42:gate"), "gate-1\n");
  EXPECT_EQ(Cli("HGETALL tarn:locate:locate:user:42:node"), "battle\nnode-7\nchat\nnode-9\n");
  EXPECT_THAT(Ttl("tarn:locate:locate:user:42:gate"), IsTwoDays());
  EXPECT_THAT(Ttl("tarn:locate:locate:user:42:node"), IsTwoDays());

  // A second bind renews the expiry.
  Cli("EXPIRE tarn:locate:locate:user:42:gate 100");
  ASSERT_FALSE(loc->BindGate(ctx_, 42, "gate-1"));
  EXPECT_THAT(Ttl("tarn:locate:locate:user:42:gate"), IsTwoDays());

  // Concurrent lookups all see the binding.
  std::vector<std::thread> ts;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      if (loc->LocateGate(ctx_, 42).first == "gate-1" &&
          loc->LocateNode(ctx_, 42, "chat").first == "node-9") {
        ++right;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(right, 8);
  Cli("DEL tarn:locate:locate:user:42:gate");
  Cli("DEL tarn:locate:locate:user:42:node");
}

TEST_P(LocatorTest, EventsOnTheWireAsAnOutsideSubscriberSeesThem) {
  std::string channel = prefix_ + ":locate:cluster:gate:event";
  std::string out = "/tmp/tarn-locate-sub-" + std::to_string(::getpid());
  std::string addr = addrs_[0];
  std::string host = addr.substr(0, addr.rfind(':')), port = addr.substr(addr.rfind(':') + 1);
  Shell("(timeout 10 redis-cli -h " + host + " -p " + port + " SUBSCRIBE " + channel + " > " + out +
        " 2>&1 &)");
  for (int i = 0; i < 500 && NumSub(channel) != channel + "\n1\n"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(loc_->BindGate(ctx_, 7, "g1"));
  const std::string want = R"({"uid":7,"type":1,"insID":"g1","insKind":"gate","insName":""})";
  std::string got;
  for (int i = 0; i < 500 && got.find(want) == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    got = Shell("cat " + out);
  }
  EXPECT_NE(got.find(want), std::string::npos) << got;
  ::unlink(out.c_str());
}

TEST_P(LocatorTest, StaleUnbindsChangeNothingAndPublishNothing) {
  tarn::redis::Options ro;
  ro.Addrs = addrs_;
  auto client = tarn::redis::Client::New(ro).first;
  auto sub = client->NewPubSub();
  ASSERT_FALSE(sub->Subscribe(
      ctx_, {prefix_ + ":locate:cluster:gate:event", prefix_ + ":locate:cluster:node:event"}));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(sub->Receive(ctx_, 5s).first.Kind, "subscribe");

  ASSERT_FALSE(loc_->BindGate(ctx_, 5, "g-new"));
  ASSERT_FALSE(loc_->BindNode(ctx_, 5, "battle", "n-new"));
  EXPECT_FALSE(loc_->UnbindGate(ctx_, 5, "g-old"));
  EXPECT_FALSE(loc_->UnbindNode(ctx_, 5, "battle", "n-old"));
  EXPECT_FALSE(loc_->UnbindNode(ctx_, 5, "chat", "n-new"));  // no such field
  EXPECT_FALSE(loc_->UnbindGate(ctx_, 6, "g-new"));          // no such key
  EXPECT_EQ(loc_->LocateGate(ctx_, 5).first, "g-new");
  EXPECT_EQ(loc_->LocateNode(ctx_, 5, "battle").first, "n-new");
  EXPECT_FALSE(loc_->UnbindNode(ctx_, 5, "battle", "n-new"));
  EXPECT_FALSE(loc_->UnbindGate(ctx_, 5, "g-new"));
  EXPECT_EQ(loc_->LocateGate(ctx_, 5).first, "");
  EXPECT_EQ(loc_->LocateNode(ctx_, 5, "battle").first, "");

  // Exactly the two binds and the two matching unbinds were published, in order.
  std::vector<Event> seen;
  for (int i = 0; i < 4; ++i) {
    auto [m, err] = sub->Receive(ctx_, 5s);
    ASSERT_FALSE(err) << err.Text();
    Event e;
    ASSERT_FALSE(json::Unmarshal(m.Payload, &e)) << m.Payload;
    seen.push_back(e);
  }
  struct Want {
    EventType type;
    const char* id;
    const char* kind;
    const char* name;
  };
  const Want want[] = {{EventType::BindGate, "g-new", "gate", ""},
                       {EventType::BindNode, "n-new", "node", "battle"},
                       {EventType::UnbindNode, "n-new", "node", "battle"},
                       {EventType::UnbindGate, "g-new", "gate", ""}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].UID, 5) << i;
    EXPECT_EQ(seen[i].Type, want[i].type) << i;
    EXPECT_EQ(seen[i].InsID, want[i].id) << i;
    EXPECT_EQ(seen[i].InsKind, want[i].kind) << i;
    EXPECT_EQ(seen[i].InsName, want[i].name) << i;
  }
  EXPECT_EQ(sub->Receive(ctx_, 100ms).second, tarn::redis::ErrTimeout());
}

// Writes of many callers go out in shared batches (scripts in one pipeline, then their events
// in another); each caller's calls must still take effect and be announced in its own order, on
// the cluster too, where the users' keys lie on every node.
TEST_P(LocatorTest, ConcurrentCallersKeepEachUsersOrderOfWritesAndEvents) {
  ASSERT_NO_FATAL_FAILURE(SubscribeNodeEvents());

  constexpr int kThreads = 16, kUsers = 8;  // users per thread, served in turns
  struct Step {
    bool bind;
    const char* nid;
  };
  // Each user: bind n1, drop it, a stale unbind of n1 (no event), bind n2.
  const Step steps[] = {{true, "n1"}, {false, "n1"}, {false, "n1"}, {true, "n2"}};
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (const Step& st : steps) {
        for (int u = 0; u < kUsers; ++u) {
          int64_t uid = 1000 + t * kUsers + u;
          Error err = st.bind ? loc_->BindNode(ctx_, uid, "battle", st.nid)
                              : loc_->UnbindNode(ctx_, uid, "battle", st.nid);
          if (err) ++failed;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed, 0);

  std::map<int64_t, std::vector<std::string>> seen;  // per user: "+n1", "-n1", ...
  ASSERT_NO_FATAL_FAILURE(ReadNodeEvents(kThreads * kUsers * 3, &Event::InsID, seen));
  const std::vector<std::string> want{"+n1", "-n1", "+n2"};
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kUsers));
  for (const auto& [uid, events] : seen) {
    EXPECT_EQ(events, want) << uid;
    EXPECT_EQ(loc_->LocateNode(ctx_, uid, "battle").first, "n2") << uid;
    auto [ttl, terr] =
        client_->Int(ctx_, {"TTL", prefix_ + ":locate:user:" + std::to_string(uid) + ":node"});
    EXPECT_THAT(ttl, IsTwoDays()) << uid;
  }
}

// Posted binds of many users complete once each, after their events; a waiting caller's unbind
// made from a completion follows that user's binding, on the wire too.
TEST_P(LocatorTest, PostedBindsCompleteOnceAfterTheirEventsInOrderWithWaitingCallers) {
  ASSERT_NO_FATAL_FAILURE(SubscribeNodeEvents());

  constexpr int kUsers = 300;  // more than one batch of writes
  std::mutex mu;
  std::map<std::pair<int64_t, std::string>, int> completions;
  std::atomic<int> failed{0}, done{0};
  for (int64_t uid = 5000; uid < 5000 + kUsers; ++uid) {
    for (const char* name : {"battle", "mode"}) {
      loc_->BindNodeAsync(uid, name, "n1", [&, uid, name = std::string(name)](Error err) {
        if (err) ++failed;
        // Users of the first tenth leave their mode node at once, waiting for it.
        if (!err && name == "mode" && uid < 5000 + kUsers / 10 &&
            loc_->UnbindNode(ctx_, uid, "mode", "n1")) {
          ++failed;
        }
        {
          std::lock_guard l(mu);
          ++completions[{uid, name}];
        }
        ++done;  // last: the test may end at once
      });
    }
  }
  ASSERT_TRUE(testenv::Eventually([&] { return done == 2 * kUsers; }, 15s));
  EXPECT_EQ(failed, 0);
  for (const auto& [key, n] : completions) EXPECT_EQ(n, 1) << key.first << " " << key.second;

  std::map<int64_t, std::vector<std::string>> seen;  // per user: "+battle", "-mode", ...
  ASSERT_NO_FATAL_FAILURE(ReadNodeEvents(2 * kUsers + kUsers / 10, &Event::InsName, seen));
  ASSERT_EQ(seen.size(), static_cast<size_t>(kUsers));
  for (const auto& [uid, got] : seen) {
    const bool left = uid < 5000 + kUsers / 10;
    // The two bindings of a user are independent; a leave follows its binding.
    std::vector<std::string> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    const std::vector<std::string> want =
        left ? std::vector<std::string>{"+battle", "+mode", "-mode"}
             : std::vector<std::string>{"+battle", "+mode"};
    EXPECT_EQ(sorted, want) << uid;
    if (left) {
      EXPECT_EQ(got.back(), "-mode") << uid;
    }
    EXPECT_EQ(loc_->LocateNode(ctx_, uid, "battle").first, "n1") << uid;
    EXPECT_EQ(loc_->LocateNode(ctx_, uid, "mode").first, left ? "" : "n1") << uid;
  }
  auto [ttl, terr] = client_->Int(ctx_, {"TTL", prefix_ + ":locate:user:5299:node"});
  EXPECT_THAT(ttl, IsTwoDays());
}

// A locator that goes while posted binds are still queued runs each completion once.
TEST_P(LocatorTest, PostedBindsOfALocatorThatGoesStillCompleteOnce) {
  constexpr int kBinds = 2000;
  auto done = std::make_shared<std::atomic<int>>(0);
  {
    auto loc = NewLocator({WithAddrs(addrs_), WithPrefix(prefix_)});
    for (int64_t uid = 1; uid <= kBinds; ++uid) {
      loc->BindNodeAsync(uid, "battle", "n1", [done](Error) { ++*done; });
    }
  }
  EXPECT_TRUE(testenv::Eventually([&] { return *done == kBinds; }, 15s)) << *done;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*done, kBinds);
}

// A caller whose token has ended gets its error back and writes nothing.
TEST_P(LocatorTest, ACancelledWriteChangesNothing) {
  testenv::LogCapture logs;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(loc_->BindNode(stop.get_token(), 31, "battle", "n1"));
  EXPECT_TRUE(loc_->BindGate(stop.get_token(), 31, "g1"));
  EXPECT_EQ(loc_->LocateNode(ctx_, 31, "battle").first, "");
  EXPECT_EQ(loc_->LocateGate(ctx_, 31).first, "");
  // A cancelled unbind is not taken over by the retries either.
  ASSERT_FALSE(loc_->BindNode(ctx_, 32, "battle", "n1"));
  EXPECT_TRUE(loc_->UnbindNode(stop.get_token(), 32, "battle", "n1"));
  EXPECT_EQ(loc_->LocateNode(ctx_, 32, "battle").first, "n1");
  EXPECT_THAT(logs.Messages("warn"), ::testing::IsEmpty());
}

// Whether a captured info line says that the reclaim of nid has ended (its sum).
bool Reclaimed(const testenv::LogCapture& logs, const std::string& nid, const std::string& sum) {
  for (const auto& m : logs.Messages("info")) {
    if (m.rfind("reclaim of node " + nid + " ", 0) == 0 && m.find(sum) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// An earlier run of node n1 left its users bound (its unbinds given up at a stop). This run
// binds some of them again; the reclaim of n1 removes what it does not hold, under the names it
// was given, where the binding still names n1, and announces each removal. Another node's
// binding, another service's binding to the same id and keys that only look like node keys stay.
TEST_P(LocatorTest, ReclaimRemovesWhatAnEarlierRunLeftAndNothingElse) {
  testenv::LogCapture logs;
  constexpr int kUsers = 300, kBack = 20;  // users of the earlier run; of them, back here
  // Subscribed before anything is bound: a Redis Cluster hands a publish on to the other nodes
  // later, so a subscriber that came after the binds could still get some of their events.
  ASSERT_NO_FATAL_FAILURE(SubscribeNodeEvents());
  {
    auto earlier = NewLocator({WithAddrs(addrs_), WithPrefix(prefix_)});
    for (int64_t uid = 1; uid <= kUsers; ++uid) {
      for (const char* name : {"battle", "battleapi"}) {
        ASSERT_FALSE(earlier->BindNode(ctx_, uid, name, "n1"));
      }
    }
  }  // gone without unbinding
  ASSERT_FALSE(loc_->BindNode(ctx_, 1001, "battle", "n2"));
  ASSERT_FALSE(loc_->BindNode(ctx_, 1002, "chat", "n1"));
  const std::string key = prefix_ + ":locate:user:";
  Cli("SET " + key + "1003:node n1");
  Cli("HSET " + key + "x:node battle n1");
  Cli("HSET " + key + "0042:node battle n1");
  for (int64_t uid = 1; uid <= kBack; ++uid) {
    ASSERT_FALSE(loc_->BindNode(ctx_, uid, "battle", "n1"));
  }
  std::map<int64_t, std::vector<std::string>> binds;
  ASSERT_NO_FATAL_FAILURE(ReadNodeEvents(2 * kUsers + 2 + kBack, &Event::InsName, binds, false));

  loc_->Reclaim("n1", {"battle", "battleapi"});
  constexpr int kRemoved = 2 * (kUsers - kBack) + kBack;
  ASSERT_TRUE(testenv::Eventually(
      [&] { return Reclaimed(logs, "n1", std::to_string(kRemoved) + " bindings"); }));
  for (int64_t uid = 1; uid <= kUsers; ++uid) {
    EXPECT_EQ(loc_->LocateNode(ctx_, uid, "battle").first, uid <= kBack ? "n1" : "") << uid;
    EXPECT_EQ(loc_->LocateNode(ctx_, uid, "battleapi").first, "") << uid;
  }
  EXPECT_EQ(loc_->LocateNode(ctx_, 1001, "battle").first, "n2");
  EXPECT_EQ(loc_->LocateNode(ctx_, 1002, "chat").first, "n1");
  EXPECT_EQ(Cli("GET " + key + "1003:node"), "n1\n");
  EXPECT_EQ(Cli("HGET " + key + "x:node battle"), "n1\n");
  EXPECT_EQ(Cli("HGET " + key + "0042:node battle"), "n1\n");
  std::map<int64_t, std::vector<std::string>> seen;
  ASSERT_NO_FATAL_FAILURE(ReadNodeEvents(kRemoved, &Event::InsName, seen));
  EXPECT_EQ(seen[1], std::vector<std::string>{"-battleapi"});
  EXPECT_EQ(seen[kUsers].size(), 2u);
}

// Users come back to the node while its reclaim runs: whatever the order in which the two meet,
// no binding this run makes or has made is removed, and what it does not hold goes. A user bound
// again and left again meanwhile is gone too.
TEST_P(LocatorTest, ReclaimNeverRemovesABindingThisRunMakes) {
  testenv::LogCapture logs;
  constexpr int kUsers = 2000;
  {
    auto earlier = NewLocator({WithAddrs(addrs_), WithPrefix(prefix_)});
    std::atomic<int> done{0};
    for (int64_t uid = 1; uid <= kUsers; ++uid) {
      earlier->BindNodeAsync(uid, "battle", "n1", [&](Error err) {
        EXPECT_FALSE(err);
        ++done;
      });
    }
    ASSERT_TRUE(testenv::Eventually([&] { return done.load() == kUsers; }));
  }
  std::atomic<int> done{0};
  std::thread back([&] {
    // Every third user comes back; every ninth leaves again.
    for (int64_t uid = 3; uid <= kUsers; uid += 3) {
      loc_->BindNodeAsync(uid, "battle", "n1", [&, uid](Error err) {
        EXPECT_FALSE(err) << uid;
        if (uid % 9 == 0) {
          EXPECT_FALSE(loc_->UnbindNode(ctx_, uid, "battle", "n1")) << uid;
        }
        ++done;
      });
    }
  });
  loc_->Reclaim("n1", {"battle"});
  back.join();
  ASSERT_TRUE(testenv::Eventually([&] { return done.load() == kUsers / 3; }));
  ASSERT_TRUE(testenv::Eventually([&] { return Reclaimed(logs, "n1", "bindings"); }));
  for (int64_t uid = 1; uid <= kUsers; ++uid) {
    const bool held = uid % 3 == 0 && uid % 9 != 0;
    EXPECT_EQ(loc_->LocateNode(ctx_, uid, "battle").first, held ? "n1" : "") << uid;
  }
}

TEST_P(LocatorTest, WatchersShareASubscriptionSkipBadPayloadsAndEndOnStop) {
  testenv::LogCapture logs;
  std::vector<std::string> a{"node", "gate"}, b{"gate", "node"};
  auto [w1, e1] = loc_->Watch(ctx_, a);
  ASSERT_FALSE(e1) << e1.Text();
  auto [w2, e2] = loc_->Watch(ctx_, b);
  ASSERT_FALSE(e2);
  EXPECT_EQ(a, (std::vector<std::string>{"gate", "node"}));
  std::string gateCh = prefix_ + ":locate:cluster:gate:event";
  EXPECT_EQ(NumSub(gateCh), gateCh + "\n1\n");

  auto [events, err] = NextWhile(*w1, [&] {
    Cli("PUBLISH " + gateCh + " not-json");
    EXPECT_FALSE(loc_->BindNode(ctx_, 11, "battle", "n1"));
  });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].UID, 11);
  EXPECT_EQ(events[0].Type, EventType::BindNode);
  EXPECT_EQ(events[0].InsName, "battle");
  auto errors = logs.Messages("error");
  EXPECT_NE(std::find(errors.begin(), errors.end(), "invalid payload, not-json"), errors.end());

  EXPECT_FALSE(w2->Stop());
  EXPECT_EQ(w2->Next().second, cluster::ErrCanceled());
  EXPECT_EQ(NumSub(gateCh), gateCh + "\n1\n");  // w1 still watches
  EXPECT_FALSE(w1->Stop());
  // Lists the poke queued before the stop may still come out first (the wait picks either).
  Error stopped;
  for (int i = 0; i < 16 && !stopped; ++i) stopped = w1->Next().second;
  EXPECT_EQ(stopped, cluster::ErrCanceled());
  for (int i = 0; i < 200 && NumSub(gateCh) != gateCh + "\n0\n"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(NumSub(gateCh), gateCh + "\n0\n");

  // A new watch of the same kinds after the last stop gets a fresh subscription.
  auto [w3, e3] = loc_->Watch(ctx_, b);
  ASSERT_FALSE(e3);
  auto [again, aerr] = NextWhile(*w3, [&] { EXPECT_FALSE(loc_->BindGate(ctx_, 12, "g2")); });
  ASSERT_FALSE(aerr);
  EXPECT_EQ(again.at(0).InsID, "g2");
  tarn::IgnoreOnTeardown(w3->Stop());
}

TEST_P(LocatorTest, WatcherFollowsEventsAgainAfterRedisRestarts) {
  if (cluster_) GTEST_SKIP() << "restarts the single server only";
  std::vector<std::string> kinds{"gate"};
  auto [w, err] = loc_->Watch(ctx_, kinds);
  ASSERT_FALSE(err);
  auto [first, e1] = NextWhile(*w, [&] { EXPECT_FALSE(loc_->BindGate(ctx_, 21, "g1")); });
  ASSERT_FALSE(e1);
  ASSERT_TRUE(rt::Restart());
  auto bind22 = [&] { EXPECT_FALSE(loc_->BindGate(ctx_, 22, "g2")); };
  auto [events, e2] = NextWhile(*w, bind22);
  // Events queued before the restart may come first, and a bind made before the subscription is
  // back is heard by nobody: the bind is made again until the watcher gets to it.
  for (int i = 0; i < 100 && !e2 && events.at(0).UID != 22; ++i) {
    std::tie(events, e2) = NextWhile(*w, bind22);
  }
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(events.at(0).UID, 22);
  tarn::IgnoreOnTeardown(w->Stop());
}

using OwnRedis = rt::OwnServer;

// A watch is open once Redis confirmed its subscription: a Redis that takes the connection and
// never answers (stopped, hung) fails it within the read time-out, as one that refuses does, so
// a node's start goes on waiting for it, unregistered. Once Redis answers, the watch opens and
// hears what is published.
TEST(LocatorWatch, ARedisThatTakesTheConnectionButNeverAnswersFailsTheWatch) {
  OwnRedis r;
  ASSERT_TRUE(r.Start());
  tarn::redis::Options ro;
  ro.Addrs = {r.Addr()};
  ro.ReadTimeout = 500ms;
  auto [client, cerr] = tarn::redis::Client::New(ro);
  ASSERT_FALSE(cerr);
  auto loc = NewLocator({WithClient(client), WithPrefix("p")});
  std::stop_token none;
  std::vector<std::string> kinds{"gate"};
  ASSERT_TRUE(r.Pause());
  auto [stalled, serr] = loc->Watch(none, kinds);
  ASSERT_TRUE(r.Resume());
  EXPECT_TRUE(serr) << "a watch no server confirmed counted as open";
  EXPECT_EQ(stalled, nullptr);
  auto [w, err] = loc->Watch(none, kinds);
  ASSERT_FALSE(err) << err.Text();
  auto [events, nerr] = NextWhile(*w, [&] { EXPECT_FALSE(loc->BindGate(none, 31, "g1")); });
  ASSERT_FALSE(nerr) << nerr.Text();
  EXPECT_EQ(events.at(0).UID, 31);
  tarn::IgnoreOnTeardown(w->Stop());
}

// Unbinds that fail while Redis is away are made again once it is back; one whose binding meanwhile
// went to another node removes nothing.
TEST(LocatorUnbind, FailedUnbindsAreRetriedWhenRedisIsBack) {
  OwnRedis r;
  ASSERT_TRUE(r.Start());
  testenv::LogCapture logs;
  auto loc = NewLocator({WithAddrs({r.Addr()}), WithPrefix("p")});
  std::stop_token ctx;
  ASSERT_FALSE(loc->BindNode(ctx, 1, "battle", "n1"));
  ASSERT_FALSE(loc->BindNode(ctx, 2, "battle", "n1"));
  r.Cli("HSET p:locate:user:2:node battle n2");  // user 2 went to node n2
  r.Stop();
  EXPECT_TRUE(loc->UnbindNode(ctx, 1, "battle", "n1"));
  EXPECT_TRUE(loc->UnbindNode(ctx, 2, "battle", "n1"));
  ASSERT_TRUE(r.Start());
  // The data came back (user 1's binding with it, which a retry may have removed already on a
  // busy machine).
  ASSERT_EQ(r.Cli("HGET p:locate:user:2:node battle"), "n2\n");
  EXPECT_TRUE(testenv::Eventually([&] { return r.Cli("HGET p:locate:user:1:node battle") == "\n"; },
                                  20s, 100ms))
      << "user 1 is still bound to the node it left";
  EXPECT_EQ(r.Cli("HGET p:locate:user:2:node battle"), "n2\n");
}

// The retries are bounded, and what they give up is logged. A bind of the same user and name
// drops a retry still waiting, so it can never remove the newer binding.
TEST(LocatorUnbind, RetriesEndAndTheirEndIsLogged) {
  OwnRedis r;
  ASSERT_TRUE(r.Start());
  testenv::LogCapture logs;
  auto has = [&](const std::string& level, const std::string& part) {
    auto lines = logs.Messages(level);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  std::stop_token ctx;
  {
    auto loc = NewLocator({WithAddrs({r.Addr()}), WithPrefix("p"), WithUnbindRetry(2, 10ms, 20ms)});
    ASSERT_FALSE(loc->BindNode(ctx, 1, "battle", "n1"));
    r.Stop();
    EXPECT_TRUE(loc->UnbindNode(ctx, 1, "battle", "n1"));
    EXPECT_TRUE(testenv::Eventually([&] {
      return has("error", "failed to unbind user 1 from node n1 (battle) after 3 attempts: ");
    }));
  }
  ASSERT_TRUE(r.Start());
  {
    auto loc = NewLocator({WithAddrs({r.Addr()}), WithPrefix("p"), WithUnbindRetry(5, 1h, 1h)});
    ASSERT_FALSE(loc->BindNode(ctx, 3, "battle", "n1"));
    r.Stop();
    EXPECT_TRUE(loc->UnbindNode(ctx, 3, "battle", "n1"));
    EXPECT_TRUE(loc->UnbindNode(ctx, 4, "battle", "n1"));
    ASSERT_TRUE(r.Start());
    ASSERT_FALSE(loc->BindNode(ctx, 3, "battle", "n1"));  // the user came back
    EXPECT_TRUE(has("info", "unbind of user 3 from node n1 (battle) dropped"));
  }
  // Closing gives up what still waits: user 4 only.
  EXPECT_TRUE(has("error", "failed to unbind user 4 from node n1 (battle) after 1 attempts: "));
  EXPECT_FALSE(has("error", "failed to unbind user 3 from node n1 (battle) after"));
  EXPECT_EQ(r.Cli("HGET p:locate:user:3:node battle"), "n1\n");
}

// A node that starts while Redis is away reclaims what its earlier run left once Redis is back;
// one that gives up an unbind while it runs (Redis away longer than its retries) removes that
// binding once Redis is back, and keeps the ones it still holds.
TEST(LocatorUnbind, ReclaimsWaitForRedis) {
  OwnRedis r;
  ASSERT_TRUE(r.Start());
  testenv::LogCapture logs;
  std::stop_token ctx;
  {
    auto earlier = NewLocator({WithAddrs({r.Addr()}), WithPrefix("p")});
    ASSERT_FALSE(earlier->BindNode(ctx, 1, "battle", "n1"));
  }
  r.Stop();
  auto loc = NewLocator({WithAddrs({r.Addr()}), WithPrefix("p"), WithUnbindRetry(1, 10ms, 40ms)});
  loc->Reclaim("n1", {"battle"});
  EXPECT_TRUE(testenv::Eventually([&] { return !logs.Messages("warn").empty(); }));
  ASSERT_TRUE(r.Start());
  EXPECT_TRUE(testenv::Eventually([&] {
    return r.Cli("HGET p:locate:user:1:node battle") == "\n";
  })) << "user 1 is still bound to the node's earlier run";

  ASSERT_FALSE(loc->BindNode(ctx, 2, "battle", "n1"));
  ASSERT_FALSE(loc->BindNode(ctx, 3, "battle", "n1"));
  r.Stop();
  EXPECT_TRUE(loc->UnbindNode(ctx, 2, "battle", "n1"));
  EXPECT_TRUE(testenv::Eventually([&] {
    auto lines = logs.Messages("error");
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("failed to unbind user 2 from node n1 (battle) after 2 attempts") !=
             std::string::npos;
    });
  }));
  ASSERT_TRUE(r.Start());
  EXPECT_TRUE(testenv::Eventually([&] {
    return r.Cli("HGET p:locate:user:2:node battle") == "\n";
  })) << "user 2 is still bound to the node it left";
  EXPECT_EQ(r.Cli("HGET p:locate:user:3:node battle"), "n1\n");  // the data came back
}

// A locator on r that watches the node events, as a node's does, and checks the store every
// `check`; no watcher when the watch failed.
std::pair<std::shared_ptr<Locator>, std::shared_ptr<Watcher>> Watching(
    OwnRedis& r, std::chrono::nanoseconds check) {
  auto loc = NewLocator({WithAddrs({r.Addr()}), WithPrefix("p"),
                         WithResubscribeBackoff(10ms, 100ms), WithStoreCheck(check)});
  std::vector<std::string> kinds{"node"};
  return {loc, loc->Watch({}, kinds).first};
}

// Redis restarted while the node holds users: once the location subscription is back, the
// bindings this process holds are written back where the store lost them (all of them when it
// came back without its data, none when it kept them), each announced; a user bound to another
// node in the store meanwhile keeps that binding, and a user unbound before stays unbound.
TEST(LocatorRestore, HeldBindingsAreWrittenBackWhenRedisReturns) {
  struct Case {
    const char* name;
    bool keepsData;
  };
  for (const Case c : {Case{"without its data", false}, Case{"with its data", true}}) {
    SCOPED_TRACE(c.name);
    OwnRedis r;
    ASSERT_TRUE(r.Start());
    testenv::LogCapture logs;
    std::stop_token ctx;
    // The subscription's return alone: no check of the store after the first.
    auto [loc, w] = Watching(r, 1h);
    ASSERT_TRUE(w);
    // More users than one batch of writes takes.
    constexpr int64_t kUsers = internal::kMaxBatch + 100;
    for (int64_t uid = 1; uid <= kUsers; ++uid) {
      ASSERT_FALSE(loc->BindNode(ctx, uid, "battle", "n1"));
    }
    ASSERT_FALSE(loc->BindNode(ctx, kUsers + 1, "battle", "n1"));
    ASSERT_FALSE(loc->UnbindNode(ctx, kUsers + 1, "battle", "n1"));
    // Armed now (an armed watcher whose queue is full holds its subscription's reading).
    ASSERT_FALSE(
        NextWhile(*w, [&] { EXPECT_FALSE(loc->BindNode(ctx, kUsers, "battle", "n1")); }).second);
    // What the store holds when it comes back: nothing, or what it had; and user 1 on node n2.
    if (!c.keepsData) r.Cli("FLUSHALL");
    r.Cli("HSET p:locate:user:1:node battle n2");
    r.Stop();
    ASSERT_TRUE(r.Start());

    const int64_t want = c.keepsData ? 0 : kUsers - 1;
    EXPECT_TRUE(testenv::Eventually([&] {
      return logs.Logged("location bindings written back after the store was away: " +
                         std::to_string(want) + " of the " + std::to_string(kUsers) +
                         " held here") >= 1;
    })) << "not written back";
    EXPECT_EQ(logs.Logged("location subscription back: node after "), 1u);
    EXPECT_THAT(std::atoll(r.Cli("TTL p:locate:user:2:node").c_str()), IsTwoDays());
    tarn::redis::Options ro;
    ro.Addrs = {r.Addr()};
    auto [client, cerr] = tarn::redis::Client::New(ro);
    ASSERT_FALSE(cerr);
    std::vector<tarn::redis::Argv> reads;
    for (int64_t uid = 1; uid <= kUsers + 1; ++uid) {
      reads.push_back({"HGET", "p:locate:user:" + std::to_string(uid) + ":node", "battle"});
    }
    auto [got, rerr] = client->Pipeline(ctx, reads);
    ASSERT_FALSE(rerr);
    ASSERT_EQ(got.size(), reads.size());
    EXPECT_EQ(got[0].str, "n2");
    for (int64_t uid = 2; uid <= kUsers; ++uid) EXPECT_EQ(got[uid - 1].str, "n1") << uid;
    EXPECT_TRUE(got[kUsers].IsNil());
    // Each binding written back is announced, as a bind is, to the watchers of every node.
    std::set<int64_t> announced;
    while (static_cast<int64_t>(announced.size()) < want) {
      auto [events, err] = NextWhile(*w, [] {});
      ASSERT_FALSE(err) << announced.size() << " announced";
      for (const Event& e : events) {
        // The bind and unbind of the last user, made before the outage, may still be queued
        // behind the arming on a busy machine.
        if (e.UID == kUsers + 1) continue;
        EXPECT_EQ(e.Type, EventType::BindNode);
        EXPECT_EQ(e.InsID, "n1");
        EXPECT_NE(e.UID, 1);
        announced.insert(e.UID);
      }
    }
    tarn::IgnoreOnTeardown(w->Stop());
  }
}

// Users join while Redis is away, and it comes back without its data. A bind the store could not
// take is kept, and its caller is not told it failed: it is written once the store answers, beside
// the bindings made before, which are written back. A bind its caller gave up (told it failed) is
// never written, nor one unbound since; a user bound again elsewhere gets the later binding.
TEST(LocatorRestore, BindsMadeWhileRedisIsAwayAreWrittenWhenItReturns) {
  OwnRedis r;
  ASSERT_TRUE(r.Start());
  testenv::LogCapture logs;
  std::stop_token ctx;
  auto [loc, w] = Watching(r, 50ms);
  ASSERT_TRUE(w);
  ASSERT_FALSE(loc->BindNode(ctx, 1, "battle", "n1"));
  r.Cli("FLUSHALL");
  r.Stop();

  enum class How { Wait, Post, WaitThenUnbind, GivenUp, PostThenElsewhere };
  struct Case {
    const char* name;
    int64_t uid;
    How how;
    bool told_failed;
    const char* want;  // in the store once it is back
  };
  const Case cases[] = {
      {"a join waiting for its bind", 2, How::Wait, false, "n1"},
      {"a join posting its bind", 3, How::Post, false, "n1"},
      {"a join that left again", 4, How::WaitThenUnbind, false, ""},
      {"a bind its caller gave up", 5, How::GivenUp, true, ""},
      {"a user bound to another node since", 6, How::PostThenElsewhere, false, "n2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err;
    if (c.how == How::Post || c.how == How::PostThenElsewhere) {
      std::promise<Error> answer;
      loc->BindNodeAsync(c.uid, "battle", "n1", [&](Error e) { answer.set_value(e); });
      err = answer.get_future().get();
    } else {
      std::stop_source giveUp;
      if (c.how == How::GivenUp) giveUp.request_stop();
      err = loc->BindNode(giveUp.get_token(), c.uid, "battle", "n1");
    }
    EXPECT_EQ(static_cast<bool>(err), c.told_failed) << err.Text();
    if (c.how == How::WaitThenUnbind) {
      EXPECT_TRUE(loc->UnbindNode(ctx, c.uid, "battle", "n1"));  // failed, made again later
    }
    if (c.how == How::PostThenElsewhere) {
      EXPECT_FALSE(loc->BindNode(ctx, c.uid, "battle", "n2"));
    }
  }
  ASSERT_TRUE(r.Start());
  auto bound = [&](int64_t uid) {
    return r.Cli("HGET p:locate:user:" + std::to_string(uid) + ":node battle");
  };
  EXPECT_TRUE(testenv::Eventually([&] {
    return bound(1) == "n1\n" &&
           std::all_of(std::begin(cases), std::end(cases), [&](const Case& c) {
             return *c.want == '\0' || bound(c.uid) == std::string(c.want) + "\n";
           });
  })) << "user 1: "
      << bound(1);
  for (const Case& c : cases) {
    EXPECT_EQ(bound(c.uid), std::string(c.want) + "\n") << c.name;
  }
  EXPECT_THAT(std::atoll(r.Cli("TTL p:locate:user:2:node").c_str()), IsTwoDays());
  tarn::IgnoreOnTeardown(w->Stop());
}

// One master of a Redis Cluster restarts without its data while the others keep theirs; the
// location subscription, on another master, never breaks. The bindings the node holds whose keys
// lay on that master are written back; the others are left as they are.
TEST(LocatorRestore, AMasterBackWithoutItsDataGetsItsShareWrittenBack) {
  std::vector<std::string> addrs;
  {
    const char* v = std::getenv("TARN_TEST_REDIS_CLUSTER_ADDRS");
    std::stringstream in(v ? v : "");
    for (std::string a; std::getline(in, a, ',');) {
      if (!a.empty()) addrs.push_back(a);
    }
  }
  TARN_REQUIRE_SERVICE(addrs.size() > 1, "TARN_TEST_REDIS_CLUSTER_ADDRS");
  auto cli = [](const std::string& addr, const std::string& args) {
    size_t colon = addr.rfind(':');
    return Shell("redis-cli -h " + addr.substr(0, colon) + " -p " + addr.substr(colon + 1) + " " +
                 args + " 2>&1");
  };
  testenv::LogCapture logs;
  std::stop_token ctx;
  const std::string prefix = "tarn-test-" + std::to_string(::getpid()) + "-shard";
  auto loc = NewLocator({WithAddrs(addrs), WithPrefix(prefix), WithResubscribeBackoff(10ms, 100ms),
                         WithStoreCheck(50ms)});
  std::vector<std::string> kinds{"node"};
  auto [w, werr] = loc->Watch(ctx, kinds);
  ASSERT_FALSE(werr);
  constexpr int64_t kUsers = 300;
  for (int64_t uid = 1; uid <= kUsers; ++uid) ASSERT_FALSE(loc->BindNode(ctx, uid, "battle", "n1"));

  // A master that does not carry the subscription, and the users whose keys lie on it.
  const std::string channel = prefix + ":locate:cluster:node:event";
  std::string lost;
  for (const auto& a : addrs) {
    if (cli(a, "PUBSUB NUMSUB " + channel) == channel + "\n0\n") lost = a;
  }
  ASSERT_FALSE(lost.empty());
  std::set<int64_t> there;
  std::stringstream keys(cli(lost, "--scan --pattern '" + prefix + ":locate:user:*:node'"));
  for (std::string k; std::getline(keys, k);) {
    there.insert(std::atoll(k.c_str() + prefix.size() + std::strlen(":locate:user:")));
  }
  ASSERT_FALSE(there.empty());
  ASSERT_LT(there.size(), static_cast<size_t>(kUsers));
  // A user elsewhere, bound to another node behind this locator's back: left as it is.
  int64_t other = 1;
  while (there.count(other)) ++other;
  ASSERT_EQ(cli(addrs[0],
                "-c HSET " + prefix + ":locate:user:" + std::to_string(other) + ":node battle n2"),
            "0\n");

  ASSERT_EQ(std::system(("bash " + testenv::SourceDir() +
                         "/testing/service_ctl restart-master redis-cluster " +
                         lost.substr(lost.rfind(':') + 1) + " >/dev/null 2>&1")
                            .c_str()),
            0);
  auto located = [&](int64_t uid) { return loc->LocateNode(ctx, uid, "battle").first; };
  EXPECT_TRUE(testenv::Eventually([&] {
    return std::all_of(there.begin(), there.end(),
                       [&](int64_t uid) { return located(uid) == "n1"; });
  })) << "the bindings of the master that lost its data are not written back";
  for (int64_t uid = 1; uid <= kUsers; ++uid) {
    EXPECT_EQ(located(uid), uid == other ? "n2" : "n1") << uid;
  }
  // Written back from that master's share alone.
  const std::string share = std::to_string(there.size());
  EXPECT_GE(logs.Logged(share + " of the " + share + " held there"), 1u);
  EXPECT_EQ(logs.Logged("location subscription lost"), 0u);
  tarn::IgnoreOnTeardown(w->Stop());
  for (int64_t uid = 1; uid <= kUsers; ++uid) {
    IgnoreOnTeardown(loc->UnbindNode(ctx, uid, "battle", "n1"));
  }
}

// Unbinds that fail together (Redis away at a stop) say so in a line and a sum, not a line each;
// the sum counts every one of them.
TEST(LocatorUnbind, FailuresOfABurstAreSummedUp) {
  OwnRedis r;
  ASSERT_TRUE(r.Start());
  testenv::LogCapture logs("warn");
  std::stop_token ctx;
  constexpr int kUsers = 50;
  {
    auto loc = NewLocator({WithAddrs({r.Addr()}), WithPrefix("p"), WithUnbindRetry(5, 1h, 1h)});
    for (int uid = 1; uid <= kUsers; ++uid) ASSERT_FALSE(loc->BindNode(ctx, uid, "battle", "n1"));
    r.Stop();
    // As a node's close sends them: all at once.
    std::atomic<int> failed{0}, left{kUsers};
    for (int uid = 1; uid <= kUsers; ++uid) {
      loc->UnbindNodeAsync(ctx, uid, "battle", "n1", [&](Error err) {
        if (err) ++failed;
        --left;
      });
    }
    ASSERT_TRUE(testenv::Eventually([&] { return left.load() == 0; }, 20s));
    EXPECT_EQ(failed.load(), kUsers);
  }                                         // closed: what still waits is given up
  std::map<std::string, int> lines, users;  // by level
  for (const auto& rec : logs.Records()) {
    if (rec.message.find("unbind") == std::string::npos) continue;
    ++lines[rec.level];
    // A sum: "<kind>: <n> more in the last second; the last: ...".
    int n = 0;
    const size_t colon = rec.message.find(": ");
    const bool sum = rec.message.find(" more in the last ") != std::string::npos &&
                     colon != std::string::npos &&
                     std::sscanf(rec.message.c_str() + colon + 2, "%d more", &n) == 1;
    users[rec.level] += sum ? n : 1;
  }
  EXPECT_LE(lines["warn"], 2) << "retries";
  EXPECT_LE(lines["error"], 2) << "given up";
  // Each user counted once as retried and once as given up: in a line of its own or in a sum.
  EXPECT_EQ(users["warn"], kUsers);
  EXPECT_EQ(users["error"], kUsers);
}

// What waits for a failed unbind (the node's close) hears when its attempts end, however they
// end, and at once when no attempt of it is left.
TEST(LocatorUnbind, WaitersHearWhenTheAttemptsEnd) {
  OwnRedis r;
  ASSERT_TRUE(r.Start());
  testenv::LogCapture logs;
  std::stop_token ctx;
  auto after = [](Locator& loc, int64_t uid, const char* nid) {
    auto ended = std::make_shared<std::atomic<int>>(0);
    loc.AfterUnbindNode(uid, "battle", nid, [ended] { ended->fetch_add(1); });
    return ended;
  };
  auto quick =
      NewLocator({WithAddrs({r.Addr()}), WithPrefix("p"), WithUnbindRetry(50, 10ms, 20ms)});
  auto slow = NewLocator({WithAddrs({r.Addr()}), WithPrefix("p"), WithUnbindRetry(50, 1h, 1h)});
  auto once = NewLocator({WithAddrs({r.Addr()}), WithPrefix("p"), WithUnbindRetry(1, 10ms, 10ms)});
  for (int64_t uid : {1, 2, 3, 4, 5}) ASSERT_FALSE(quick->BindNode(ctx, uid, "battle", "n1"));
  // Nothing made again: at once.
  EXPECT_EQ(after(*quick, 1, "n1")->load(), 1);
  r.Stop();
  EXPECT_TRUE(quick->UnbindNode(ctx, 1, "battle", "n1"));
  EXPECT_TRUE(slow->UnbindNode(ctx, 2, "battle", "n1"));
  EXPECT_TRUE(slow->UnbindNode(ctx, 3, "battle", "n1"));
  EXPECT_TRUE(once->UnbindNode(ctx, 4, "battle", "n1"));
  auto done = after(*quick, 1, "n1");
  auto otherID = after(*quick, 1, "n2");  // not the unbind made again
  auto dropped = after(*slow, 2, "n1");
  auto closed = after(*slow, 3, "n1");
  auto givenUp = after(*once, 4, "n1");
  EXPECT_EQ(otherID->load(), 1);
  EXPECT_TRUE(testenv::Eventually([&] { return givenUp->load() == 1; }));
  EXPECT_EQ(done->load() + dropped->load() + closed->load(), 0);
  ASSERT_TRUE(r.Start());
  EXPECT_TRUE(testenv::Eventually([&] { return done->load() == 1; }));  // made, once Redis is back
  ASSERT_FALSE(slow->BindNode(ctx, 2, "battle", "n1"));                 // the user came back
  EXPECT_EQ(dropped->load(), 1);
  EXPECT_EQ(closed->load(), 0);
  slow.reset();
  EXPECT_EQ(closed->load(), 1);
  for (const auto& c : {done, otherID, dropped, closed, givenUp}) EXPECT_EQ(c->load(), 1);
}

// Posted unbinds whose poster gives up (a close out of time, Redis paused) end at once with
// ErrCanceled, wherever they are: queued behind batches that wait for Redis, given up before they
// were posted, or in flight (a batch of theirs alone is cut; one beside writes nobody gives up
// goes on). Unbinds nobody gave up still wait for Redis.
TEST(LocatorUnbind, GivenUpUnbindsDoNotWaitForRedis) {
  struct Case {
    const char* name;
    int kept;        // posted first, never given up
    bool stopFirst;  // the given-up ones are posted after their poster gave up
    bool inFlight;   // ... and have been sent before it gives up
  };
  const int kBatch = static_cast<int>(internal::kMaxBatch);
  const Case cases[] = {
      {"queued behind a batch in flight and another", 2 * kBatch + 10, false, false},
      {"posted after the poster gave up", kBatch + 10, true, false},
      {"a whole batch in flight", 0, false, true},
      {"sent right after unbinds nobody gives up", 10, false, true},
  };
  OwnRedis r;
  ASSERT_TRUE(r.Start());
  testenv::LogCapture logs;
  tarn::redis::Options ro;
  ro.Addrs = {r.Addr()};
  ro.ReadTimeout = 60s;  // a batch in flight outlasts the test
  auto [client, cerr] = tarn::redis::Client::New(ro);
  ASSERT_FALSE(cerr);
  std::stop_token none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source closing;
    std::atomic<int> kept{0}, given{0}, canceled{0};
    constexpr int kGiven = 100;
    {
      auto loc = NewLocator({WithClient(client), WithPrefix("p"), WithUnbindRetry(0, 1h, 1h)});
      ASSERT_FALSE(loc->BindNode(none, 1, "battle", "n1"));
      ASSERT_TRUE(r.Pause());
      for (int i = 0; i < c.kept; ++i) {
        loc->UnbindNodeAsync(none, 1000 + i, "battle", "n1", [&](Error) { ++kept; });
      }
      if (c.stopFirst) closing.request_stop();
      for (int i = 0; i < kGiven; ++i) {
        loc->UnbindNodeAsync(closing.get_token(), 5000 + i, "battle", "n1", [&](Error err) {
          if (err == tarn::redis::ErrCanceled()) ++canceled;
          ++given;
        });
      }
      if (c.inFlight) std::this_thread::sleep_for(300ms);  // the batcher's thread sends them
      closing.request_stop();
      EXPECT_TRUE(testenv::Eventually([&] { return given.load() == kGiven; }, 10s)) << given.load();
      if (!c.inFlight) {
        EXPECT_EQ(canceled.load(), kGiven);
      }
      EXPECT_EQ(kept.load(), 0);  // still waiting for Redis
      ASSERT_TRUE(r.Resume());
    }
    EXPECT_TRUE(testenv::Eventually([&] { return kept.load() == c.kept; }, 20s)) << kept.load();
  }
}

// A node id whose registry record lapsed while the locator's road to Redis was cut: an unbind under
// it is being retried and a reclaim of it is due. Meanwhile another process takes the id and binds
// its own users under it (one of them a user this locator unbinds). While the id lapsed nothing
// is written under it, whoever asks: the retry and the reclaim wait, a posted bind waits, a bind
// whose caller waits fails at once; writes under other ids go. Once the id is the locator's own
// again what waited goes, in order; once another holds it, what waited and everything after is
// dropped without touching the store, and nothing under it is retried, reclaimed or written back.
TEST(LocatorStanding, WritesUnderALapsedIdWaitAndUnderATakenIdAreDropped) {
  for (IdStanding end : {IdStanding::Own, IdStanding::Taken}) {
    const bool taken = end == IdStanding::Taken;
    SCOPED_TRACE(taken ? "taken" : "own again");
    OwnRedis r;
    ASSERT_TRUE(r.Start());
    testenv::Relay road({.upstream = r.Addr()});
    ASSERT_TRUE(road.Start());
    testenv::LogCapture logs;
    std::stop_token ctx;
    auto bound = [&](int uid) {
      std::string v = r.Cli("HGET p:locate:user:" + std::to_string(uid) + ":node battle");
      return v.substr(0, v.find('\n'));
    };
    auto loc = NewLocator(
        {WithAddrs({road.Addr()}), WithPrefix("p"), WithUnbindRetry(1000000, 10ms, 40ms)});
    auto other = NewLocator({WithAddrs({r.Addr()}), WithPrefix("p")});
    ASSERT_FALSE(loc->BindNode(ctx, 1, "battle", "n1"));
    ASSERT_FALSE(loc->BindNode(ctx, 2, "battle", "n1"));
    road.Refuse();
    ASSERT_TRUE(loc->UnbindNode(ctx, 1, "battle", "n1"));  // retried until Redis answers
    loc->Reclaim("n1", {"battle"});                        // due once Redis answers
    loc->Stand("n1", IdStanding::Lapsed);
    Error lapsed = loc->BindNode(ctx, 5, "battle", "n1");
    ASSERT_TRUE(lapsed);
    EXPECT_THAT(lapsed.Text(), ::testing::HasSubstr("lapsed"));
    std::promise<Error> posted;
    loc->BindNodeAsync(6, "battle", "n1", [&](Error err) { posted.set_value(err); });
    ASSERT_FALSE(other->BindNode(ctx, 1, "battle", "n1"));
    ASSERT_FALSE(other->BindNode(ctx, 3, "battle", "n1"));
    ASSERT_TRUE(road.Accept());
    ASSERT_FALSE(loc->BindNode(ctx, 9, "battle", "n2"));  // another id's writes go
    EXPECT_EQ(bound(9), "n2");
    // The retry and the reclaim would have run many times over by now.
    EXPECT_FALSE(testenv::Eventually(
        [&] { return bound(1) != "n1" || bound(3) != "n1" || bound(6) != ""; }, 2s));
    EXPECT_EQ(bound(2), "n1");
    auto future = posted.get_future();
    EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);

    loc->Stand("n1", end);
    std::promise<void> retried;
    loc->AfterUnbindNode(1, "battle", "n1", [&] { retried.set_value(); });
    ASSERT_EQ(retried.get_future().wait_for(20s), std::future_status::ready);
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    Error bind6 = future.get();
    if (!taken) {
      // What waited went, in order: the retry removed the binding (the other's, left), the reclaim
      // what this locator does not hold, and the posted bind was written.
      EXPECT_FALSE(bind6);
      EXPECT_TRUE(testenv::Eventually([&] { return bound(1).empty() && bound(3).empty(); }))
          << bound(1) << " " << bound(3);
      EXPECT_EQ(bound(2), "n1");
      EXPECT_EQ(bound(6), "n1");
    } else {
      ASSERT_TRUE(bind6);
      EXPECT_THAT(bind6.Text(), ::testing::HasSubstr("another process holds the node id"));
      Error again = loc->BindNode(ctx, 7, "battle", "n1");
      ASSERT_TRUE(again);
      EXPECT_EQ(again.Text(), bind6.Text());
      EXPECT_TRUE(loc->UnbindNode(ctx, 2, "battle", "n1"));
      // Nor is anything under it written back: user 2's binding, gone from the store now, stays
      // gone after the store is said back.
      r.Cli("HDEL p:locate:user:2:node battle");
      loc->StoreBack();
      EXPECT_TRUE(testenv::Eventually([&] {
        auto lines = logs.Messages("info");
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
          return l.starts_with("location bindings written back after the store was away: 0 of");
        });
      }));
      for (int uid : {1, 3}) EXPECT_EQ(bound(uid), "n1") << uid;
      for (int uid : {2, 5, 6, 7}) EXPECT_EQ(bound(uid), "") << uid;
    }
    if (HasFailure()) break;
  }
}

// A number the server reports under "INFO <section>" (-1 when it does not).
int64_t Info(OwnRedis& r, const std::string& section, const std::string& field) {
  std::string info = r.Cli("INFO " + section);
  size_t at = info.find(field + ":");
  return at == std::string::npos ? -1 : std::atoll(info.c_str() + at + field.size() + 1);
}

// A node binds the users that arrive while its close releases others: binds and unbinds posted
// in turn (the unbinds by a poster that may give up) share round trips as writes of one kind do,
// and each user's bind and unbind still apply and are announced in order. The server counts the
// reads it made from its clients: a round trip per write would be one read or more each.
TEST(LocatorBatch, BindsAndUnbindsInTurnShareRoundTrips) {
  OwnRedis r;
  ASSERT_TRUE(r.Start());
  ASSERT_GE(Info(r, "stats", "total_reads_processed"), 0) << "a Redis that counts its reads";
  auto loc = NewLocator({WithAddrs({r.Addr()}), WithPrefix("p")});
  tarn::redis::Options ro;
  ro.Addrs = {r.Addr()};
  auto client = tarn::redis::Client::New(ro).first;
  auto sub = client->NewPubSub();
  std::stop_token none;
  ASSERT_FALSE(sub->Subscribe(none, {"p:locate:cluster:node:event"}));
  ASSERT_EQ(sub->Receive(none, 5s).first.Kind, "subscribe");

  constexpr int kUsers = 500;
  std::stop_source closing;  // never stopped
  std::atomic<int> done{0}, failed{0};
  auto count = [&](Error err) {
    if (err) ++failed;
    ++done;
  };
  const int64_t before = Info(r, "stats", "total_reads_processed");
  for (int64_t uid = 1; uid <= kUsers; ++uid) {
    loc->BindNodeAsync(uid, "battle", "n1", count);
    loc->UnbindNodeAsync(closing.get_token(), uid, "battle", "n1", count);
  }
  ASSERT_TRUE(testenv::Eventually([&] { return done.load() == 2 * kUsers; }, 30s)) << done.load();
  const int64_t reads = Info(r, "stats", "total_reads_processed") - before;
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LT(reads, kUsers / 4) << "reads for " << 2 * kUsers << " writes and their events";

  // Each user was bound, then unbound: nothing is left, and the events say so in that order.
  EXPECT_EQ(r.Cli("EVAL \"return #redis.call('KEYS', ARGV[1])\" 0 p:locate:user:*"), "0\n");
  std::map<int64_t, std::string> seen;
  for (int i = 0; i < 2 * kUsers; ++i) {
    auto [m, err] = sub->Receive(none, 5s);
    ASSERT_FALSE(err) << i << ": " << err.Text();
    Event e;
    ASSERT_FALSE(json::Unmarshal(m.Payload, &e)) << m.Payload;
    seen[e.UID] += e.Type == EventType::BindNode ? "+" : "-";
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kUsers));
  for (const auto& [uid, got] : seen) EXPECT_EQ(got, "+-") << uid;
}

// A batch in flight that holds writes nobody gives up beside writes whose poster gives up (a
// close out of time): those end at once (ErrCanceled: their outcome is not known), the others
// wait for their answers, and each completion runs once. Blocking list pops hold the batches in
// flight for as long as the test wants.
TEST(LocatorBatch, GivenUpWritesOfABatchInFlightEndAtOnce) {
  OwnRedis r;
  ASSERT_TRUE(r.Start());
  tarn::redis::Options ro;
  ro.Addrs = {r.Addr()};
  ro.ReadTimeout = 60s;  // a batch in flight outlasts the test
  auto [client, cerr] = tarn::redis::Client::New(ro);
  ASSERT_FALSE(cerr);
  internal::Batcher batch(*client, std::stop_token(), [](internal::Write&) {});
  std::stop_source closing;
  std::atomic<int> kept{0}, given{0}, canceled{0}, blockers{0};
  auto post = [&](tarn::redis::Argv argv, bool mayEnd, std::function<void(Error)> then) {
    auto w = std::make_unique<internal::Write>();
    w->argv = std::move(argv);
    w->then = std::move(then);
    if (mayEnd) w->ctx = closing.get_token();
    batch.Post(std::move(w));
  };
  auto blocked = [&] { return Info(r, "clients", "blocked_clients"); };
  post({"BLPOP", "first", "0"}, false, [&](Error) { ++blockers; });
  ASSERT_TRUE(testenv::Eventually([&] { return blocked() == 1; }));
  constexpr int kEach = 5;
  for (int i = 0; i < kEach; ++i) {
    post({"RPUSH", "kept", "x"}, false, [&](Error) { ++kept; });
    post({"RPUSH", "given", "x"}, true, [&](Error err) {
      if (err == tarn::redis::ErrCanceled()) ++canceled;
      ++given;
    });
  }
  post({"BLPOP", "second", "0"}, false, [&](Error) { ++blockers; });
  r.Cli("RPUSH first go");
  // The writes went out together: all of them ran, and the batch waits on its last pop.
  ASSERT_TRUE(testenv::Eventually([&] {
    return r.Cli("LLEN kept") == "5\n" && r.Cli("LLEN given") == "5\n" && blocked() == 1;
  }));
  EXPECT_EQ(kept.load() + given.load(), 0) << "the batch is still in flight";
  closing.request_stop();
  EXPECT_TRUE(testenv::Eventually([&] { return given.load() == kEach; }, 10s)) << given.load();
  EXPECT_EQ(canceled.load(), kEach);
  EXPECT_EQ(kept.load(), 0) << "writes nobody gave up wait for their answers";
  r.Cli("RPUSH second go");
  EXPECT_TRUE(testenv::Eventually([&] { return kept.load() == kEach && blockers.load() == 2; }));
  EXPECT_EQ(given.load(), kEach);

  // A poster that gives up just as its write's batch is taken, beside a write that waits: the
  // write is answered at once wherever the batch has it (left out of the round trip, or in it).
  constexpr int kTurns = 60;
  post({"BLPOP", "turn0", "0"}, false, [&](Error) { ++blockers; });
  ASSERT_TRUE(testenv::Eventually([&] { return blocked() == 1; }));
  for (int i = 1; i <= kTurns; ++i) {
    std::stop_source quit;
    std::atomic<bool> answered{false};
    auto w = std::make_unique<internal::Write>();
    w->argv = {"RPUSH", "given", "x"};
    w->ctx = quit.get_token();
    w->then = [&](Error) { answered = true; };
    batch.Post(std::move(w));
    post({"BLPOP", "turn" + std::to_string(i), "0"}, false, [&](Error) { ++blockers; });
    std::thread giveUp([&] { quit.request_stop(); });
    ASSERT_FALSE(client->Do({}, {"RPUSH", "turn" + std::to_string(i - 1), "go"}).second);
    giveUp.join();
    EXPECT_TRUE(testenv::Eventually([&] { return answered.load(); }, 10s)) << "turn " << i;
    // The turn before has ended; this turn's neighbour waits, in flight (the next turn's writes
    // go in a batch of their own).
    EXPECT_TRUE(testenv::Eventually([&] { return blockers.load() == 2 + i && blocked() == 1; }))
        << "turn " << i << ": " << blockers.load() - 2 << " turns ended";
  }
  ASSERT_FALSE(client->Do({}, {"RPUSH", "turn" + std::to_string(kTurns), "go"}).second);
  EXPECT_TRUE(testenv::Eventually([&] { return blockers.load() == 3 + kTurns; }));
}

// The restore's moves, with a store of the test's own: what each cause asks to be written, and
// when failed work comes back. The pause after a failure is long, so only a check that finds the
// store answering (or its subscription back) brings it back.
TEST(LocatorReclaims, EachCauseRestoresItsScopeAndFailedWorkWaitsForTheStore) {
  using internal::Reclaims;
  using internal::SlotRange;
  struct Store {
    std::mutex mu;
    bool up = true;
    std::vector<SlotRange> lost;  // what the next check finds
    std::vector<std::string> restores;
    int checks = 0;
  } store;
  // "all" held, or the kept alone; and the slots whose bindings are written back.
  auto describe = [](const Reclaims::Scope& s) {
    std::string out = s.all ? "all" : "kept";
    for (const auto& [a, b] : s.slots) out += " " + std::to_string(a) + "-" + std::to_string(b);
    return out;
  };
  testenv::LogCapture logs;
  Reclaims rc(
      1h, 1h,
      [](std::stop_token, const std::string&, const std::vector<std::string>&) {
        return std::pair<size_t, Error>{0, nullptr};
      },
      [&](std::stop_token, const Reclaims::Scope& scope) {
        std::lock_guard l(store.mu);
        store.restores.push_back(describe(scope));
        Reclaims::Restored r;
        if (!store.up) r.err = NewTextError("dial tcp: connection refused");
        return r;
      },
      [&](std::stop_token) -> std::pair<std::vector<SlotRange>, Error> {
        std::lock_guard l(store.mu);
        ++store.checks;
        if (!store.up) return {{}, NewTextError("dial tcp: connection refused")};
        return {std::exchange(store.lost, {}), nullptr};
      },
      5ms);
  auto checks = [&] {
    std::lock_guard l(store.mu);
    return store.checks;
  };
  // The restores made since the last look.
  auto made = [&] {
    std::lock_guard l(store.mu);
    return std::exchange(store.restores, {});
  };
  using V = std::vector<std::string>;
  struct Move {
    const char* name;
    std::function<void()> act;
    V want;  // the restores it brings, in order
  };
  const Error away = NewTextError("dial tcp: connection refused");
  const Move moves[] = {
      {"something held: checks begin, nothing lost", [&] { rc.Held(); }, {}},
      {"the store away: a kept bind is tried, and fails",
       [&] {
         {
           std::lock_guard l(store.mu);
           store.up = false;
         }
         rc.Kept(away);
       },
       {"kept"}},
      {"more kept while it is away: no try before the store answers", [&] { rc.Kept(away); }, {}},
      {"the store answers a check: the kept go at once",
       [&] {
         std::lock_guard l(store.mu);
         store.up = true;
       },
       {"kept"}},
      {"a check finds a shard without its data: its slots",
       [&] {
         std::lock_guard l(store.mu);
         store.lost = {{0, 5460}};
       },
       {"kept 0-5460"}},
      {"the subscription back: everything held", [&] { rc.StoreBack(); }, {"all"}},
      {"another shard found without its data",
       [&] {
         std::lock_guard l(store.mu);
         store.lost = {{5461, 10922}};
       },
       {"kept 5461-10922"}},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.name);
    m.act();
    if (!m.want.empty()) {
      EXPECT_TRUE(testenv::Eventually([&] {
        std::lock_guard l(store.mu);
        return store.restores.size() >= m.want.size();
      }));
    }
    // Some checks later nothing more has come.
    const int at = checks();
    ASSERT_TRUE(testenv::Eventually([&] { return checks() >= at + 3; }));
    EXPECT_EQ(made(), m.want);
  }
  // A failed restore keeps its scope for the next try, merged with what came meanwhile.
  {
    std::lock_guard l(store.mu);
    store.up = false;
  }
  rc.StoreBack();
  ASSERT_TRUE(testenv::Eventually([&] { return made() == V{"all"}; }));
  {
    std::lock_guard l(store.mu);
    store.lost = {{10923, 16383}};  // found once the store answers again
    store.up = true;
  }
  ASSERT_TRUE(testenv::Eventually([&] {
    std::lock_guard l(store.mu);
    return !store.restores.empty();
  }));
  EXPECT_EQ(made(), V{"all 10923-16383"});
  EXPECT_GE(logs.Logged("trying again in 1h"), 2u);
  rc.Close();
}

TEST(LocatorConstruction, ErrorsAreKeptAndReturned) {
  struct Case {
    const char* name;
    std::initializer_list<Option> opts;
    const char* want;  // part of the error text
  };
  const Case cases[] = {
      {"cert only", {WithCertFile("c.pem")}, "etc.locate.redis.keyFile"},
      {"cert and key", {WithCertFile("c.pem"), WithKeyFile("k.pem")}, "etc.locate.redis.caFile"},
      {"ca only", {WithCaFile("ca.pem")}, "etc.locate.redis.certFile"},
      {"unreadable files",
       {WithCertFile("/nonexistent/c.pem"), WithKeyFile("/nonexistent/k.pem"),
        WithCaFile("/nonexistent/ca.pem")},
       "/nonexistent/c.pem"},
  };
  std::stop_token ctx;
  for (const auto& c : cases) {
    auto loc = NewLocator(c.opts);
    Error err = loc->BindGate(ctx, 1, "g");
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << c.name << ": " << err.Text();
    EXPECT_EQ(loc->LocateGate(ctx, 1).second, err) << c.name;
    EXPECT_EQ(loc->UnbindNode(ctx, 1, "n", "x"), err) << c.name;
    std::vector<std::string> kinds{"gate"};
    EXPECT_EQ(loc->Watch(ctx, kinds).second, err) << c.name;
  }
}

}  // namespace
}  // namespace tarn::locate::redis
