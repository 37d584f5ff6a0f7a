#include "tarn/registry/etcd/etcd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "tarn/encoding/json/json.h"
#include "tarn/errors/teardown.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"
#include "testing/support/paths.h"
#include "testing/support/relay.h"
#include "testing/support/services.h"
#include "testing/support/shell.h"

namespace tarn::registry::etcd {
namespace {

using namespace std::chrono_literals;
using testenv::Shell;

TEST(LeaseTTL, WholeSecondsOfTheRetryIntervalPlusOne) {
  struct Case {
    std::chrono::nanoseconds interval;
    int64_t want;
  };
  for (auto c : {Case{10s, 11}, Case{2500ms, 3}, Case{500ms, 1}, Case{0s, 1}, Case{59999ms, 60}}) {
    EXPECT_EQ(LeaseTTL(c.interval), c.want) << c.interval.count();
  }
}

TEST(PrefixEnd, NextKeyAfterEveryKeyWithThePrefix) {
  EXPECT_EQ(PrefixEnd("/services/node"), "/services/nodf");
  EXPECT_EQ(PrefixEnd(std::string("a\xff", 2)), "b");
  EXPECT_EQ(PrefixEnd(""), std::string(1, '\0'));
}

using testenv::EtcdAddr;

std::string Ctl(const std::string& args) {
  return Shell("ETCDCTL_API=3 etcdctl --endpoints " + EtcdAddr() + " " + args + " 2>&1");
}

// The lease a key is stored under, in etcdctl's hexadecimal form ("" when the key is missing).
std::string LeaseOf(const std::string& key) {
  std::smatch m;
  std::string out = Ctl("get " + key + " -w fields");
  static const std::regex re("\"Lease\" : ([0-9]+)");
  if (!std::regex_search(out, m, re)) return "";
  char hex[32];
  snprintf(hex, sizeof hex, "%llx", std::stoull(m[1].str()));
  return hex;
}

// Repeats check every 20 ms for up to 15 s; true once it holds.
bool Eventually(const std::function<bool()>& check) {
  return testenv::Eventually(check, 15s, 20ms);
}

std::vector<std::string> IDs(const Instances& list) {
  std::vector<std::string> ids;
  for (const auto& i : list) ids.push_back(i->ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

class EtcdRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARN_REQUIRE_SERVICE(!EtcdAddr().empty(), "TARN_TEST_ETCD_ADDR");
    ns_ = "t" + std::to_string(::getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    reg_ = New();
  }
  void TearDown() override {
    if (reg_) tarn::IgnoreOnTeardown(reg_->Close());
    if (!ns_.empty()) Ctl("del --prefix /" + ns_ + "/");
  }

  std::shared_ptr<EtcdRegistry> New(std::chrono::nanoseconds retry = 10s) {
    return NewRegistry({WithAddrs({EtcdAddr()}), WithNamespace(ns_), WithRetryInterval(retry),
                        WithTimeout(3s), WithDialTimeout(5s), WithRewatchBackoff(20ms, 200ms)});
  }

  static ServiceInstance Ins(std::string name, std::string id, std::string state = "work") {
    ServiceInstance i;
    i.ID = std::move(id);
    i.Name = std::move(name);
    i.Kind = i.Name;
    i.State = std::move(state);
    i.Routes = {Route{2, false, false, false}};
    return i;
  }

  std::string ns_;
  std::shared_ptr<EtcdRegistry> reg_;
  std::stop_token ctx_;
};

TEST_F(EtcdRegistryTest, RegisterWritesTheRecordUnderAnElevenSecondLease) {
  EXPECT_EQ(reg_->Name(), "etcd");
  ASSERT_FALSE(reg_->Register(ctx_, Ins("node", "1")));
  std::string key = "/" + ns_ + "/node/1";
  EXPECT_EQ(Ctl("get --prefix /" + ns_ + "/"),
            key + "\n" +
                R"({"id":"1","name":"node","kind":"node","state":"work","routes":[{"i":2}]})" +
                "\n");
  std::string lease = LeaseOf(key);
  ASSERT_FALSE(lease.empty());
  EXPECT_THAT(Ctl("lease timetolive " + lease), ::testing::HasSubstr("granted with TTL(11s)"));

  // Registering again (a new state) moves the key to a new lease.
  ASSERT_FALSE(reg_->Register(ctx_, Ins("node", "1", "busy")));
  std::string moved = LeaseOf(key);
  EXPECT_NE(moved, lease);
  EXPECT_THAT(Ctl("get " + key + " --print-value-only"), ::testing::HasSubstr(R"("state":"busy")"));
  EXPECT_THAT(Ctl("lease timetolive " + moved), ::testing::HasSubstr("granted with TTL(11s)"));

  auto [list, err] = reg_->Services(ctx_, "node");
  ASSERT_FALSE(err);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->State, "busy");

  ASSERT_FALSE(reg_->Deregister(ctx_, Ins("node", "1")));
  EXPECT_EQ(Ctl("get --prefix /" + ns_ + "/"), "");
  // Never registered: success, nothing touched.
  Ctl("put /" + ns_ + "/node/2 x");
  EXPECT_FALSE(reg_->Deregister(ctx_, Ins("node", "2")));
  EXPECT_EQ(Ctl("get /" + ns_ + "/node/2 --print-value-only"), "x\n");
}

TEST_F(EtcdRegistryTest, ServicesWithoutAWatchReadEtcdInKeyOrder) {
  for (const char* id : {"2", "10", "1"}) {
    Ctl("put /" + ns_ + "/mesh/" + id + " '{\"id\":\"" + id + "\",\"name\":\"mesh\"}'");
  }
  auto [list, err] = reg_->Services(ctx_, "mesh");
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> ids;
  for (const auto& i : list) ids.push_back(i->ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_TRUE(reg_->Services(ctx_, "gate").first.empty());
}

TEST_F(EtcdRegistryTest, ConcurrentFirstRegistrationsKeepOneRecordAlive) {
  auto reg = New(500ms);  // leases of 1 s: a record that is not kept alive vanishes quickly
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      if (reg->Register(ctx_, Ins("node", "1"))) ++failed;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed, 0);
  std::string key = "/" + ns_ + "/node/1";
  std::this_thread::sleep_for(2500ms);  // several lease lifetimes: kept alive
  EXPECT_FALSE(LeaseOf(key).empty());
  ASSERT_FALSE(reg->Deregister(ctx_, Ins("node", "1")));
  std::this_thread::sleep_for(1500ms);  // no stray keep-alive puts it back
  EXPECT_EQ(Ctl("get --prefix /" + ns_ + "/"), "");
  tarn::IgnoreOnTeardown(reg->Close());
}

TEST_F(EtcdRegistryTest, WatchersGetWholeListsAndTheCacheServesServices) {
  auto [w, err] = reg_->Watch(ctx_, "node");
  ASSERT_FALSE(err) << err.Text();
  auto [first, e1] = w->Next();  // at once, even with no instance
  ASSERT_FALSE(e1);
  EXPECT_TRUE(first.empty());

  auto [late, lerr] = reg_->Watch(ctx_, "node");  // not armed: gets nothing until its Next
  ASSERT_FALSE(lerr);

  ASSERT_FALSE(reg_->Register(ctx_, Ins("node", "1")));
  auto [l1, e2] = w->Next();
  ASSERT_FALSE(e2);
  EXPECT_EQ(IDs(l1), std::vector<std::string>{"1"});

  // A name that merely begins with "node" is taken too (no trailing "/").
  ASSERT_FALSE(reg_->Register(ctx_, Ins("nodex", "9")));
  auto [l2, e3] = w->Next();
  EXPECT_EQ(IDs(l2), (std::vector<std::string>{"1", "9"}));

  // A key with more parts is added on put, but its delete leaves the cache unchanged; an
  // undecodable value is skipped.
  Ctl("put /" + ns_ + "/node/a/b '{\"id\":\"deep\"}'");
  EXPECT_EQ(IDs(w->Next().first), (std::vector<std::string>{"1", "9", "deep"}));
  Ctl("del /" + ns_ + "/node/a/b");
  EXPECT_EQ(IDs(w->Next().first), (std::vector<std::string>{"1", "9", "deep"}));
  Ctl("put /" + ns_ + "/node/bad not-json");
  EXPECT_EQ(IDs(w->Next().first), (std::vector<std::string>{"1", "9", "deep"}));

  // Services answers from the cache while the manager lives, so the bad value does no harm.
  auto [cached, cerr] = reg_->Services(ctx_, "node");
  ASSERT_FALSE(cerr);
  EXPECT_EQ(IDs(cached), (std::vector<std::string>{"1", "9", "deep"}));

  auto [lf, lfe] = late->Next();  // its first Next: the current list
  EXPECT_EQ(IDs(lf), (std::vector<std::string>{"1", "9", "deep"}));

  ASSERT_FALSE(reg_->Deregister(ctx_, Ins("node", "1")));
  EXPECT_EQ(IDs(w->Next().first), (std::vector<std::string>{"9", "deep"}));

  EXPECT_FALSE(late->Stop());
  EXPECT_FALSE(w->Stop());
  EXPECT_EQ(w->Next().second, cluster::ErrCanceled());
  // The manager is gone: Services reads etcd again and meets the bad value.
  auto [read, rerr] = reg_->Services(ctx_, "node");
  EXPECT_TRUE(rerr);
  // ... which also fails the first read of a new watch.
  EXPECT_TRUE(reg_->Watch(ctx_, "node").second);
  Ctl("del /" + ns_ + "/node/bad");
  auto [again, aerr] = reg_->Services(ctx_, "node");
  ASSERT_FALSE(aerr);
  EXPECT_EQ(IDs(again), std::vector<std::string>{"9"});  // "deep" lived only in the cache
}

TEST_F(EtcdRegistryTest, RegistrationAndWatchComeBackAfterEtcdRestarts) {
  testenv::LogCapture logs;
  auto reg = New(500ms);
  ASSERT_FALSE(reg->Register(ctx_, Ins("node", "1")));
  auto [w, err] = reg->Watch(ctx_, "node");
  ASSERT_FALSE(err);
  EXPECT_EQ(IDs(w->Next().first), std::vector<std::string>{"1"});

  ASSERT_EQ(std::system(("bash " + testenv::SourceDir() +
                         "/testing/service_ctl restart etcd >/dev/null 2>&1")
                            .c_str()),
            0);
  // The record outlives the restart and stays alive for longer than a lease lives (leases are
  // at least 2 s on etcd): its keep-alive resumed or it was registered again.
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(LeaseOf("/" + ns_ + "/node/1").empty()) << i;
  }

  // The watch is reopened and delivers the change.
  EXPECT_TRUE(Eventually([&] { return !reg->Register(ctx_, Ins("node", "2")); }));
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    auto [list, nerr] = w->Next();
    ASSERT_FALSE(nerr);
    seen = IDs(list) == std::vector<std::string>{"1", "2"};
  }
  EXPECT_TRUE(seen);
  // Each loss was told, and the record's return.
  auto has = [&](const std::string& level, const std::string& part) {
    auto lines = logs.Messages(level);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& m) { return m.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("warn", "registry keep-alive of /" + ns_ + "/node/1 lost"));
  EXPECT_TRUE(has("info", "registry record /" + ns_ + "/node/1 is back after"));
  EXPECT_TRUE(has("error", "registry watch of node ended"));
  tarn::IgnoreOnTeardown(w->Stop());
  tarn::IgnoreOnTeardown(reg->Close());
}

// Whether a live holder other than this registry keeps the record under a name and id: one
// another registry keeps alive is held (seen renewed, or kept past its time-to-live), one whose
// holder has gone (its registry closed without deregistering) is waited for until it lapses, one
// this registry made is its own, one put without a lease never lapses.
TEST_F(EtcdRegistryTest, HolderIsWhoeverKeepsTheRecordAlive) {
  struct Case {
    const char* name;
    const char* id;
    std::function<void()> make;
    bool held;
  };
  auto other = New(1s);  // leases of 2 s
  auto gone = New(1s);
  auto mine = New(1s);
  const Case cases[] = {
      {"no record", "1", [] {}, false},
      {"kept alive by another registry", "2",
       [&] { ASSERT_FALSE(other->Register(ctx_, Ins("node", "2"))); }, true},
      {"its holder has gone", "3",
       [&] {
         ASSERT_FALSE(gone->Register(ctx_, Ins("node", "3")));
         ASSERT_FALSE(gone->Close());
       },
       false},
      {"this registry's own", "4", [&] { ASSERT_FALSE(mine->Register(ctx_, Ins("node", "4"))); },
       false},
      {"put without a lease", "5",
       [&] { Ctl("put /" + ns_ + "/node/5 '{\"id\":\"5\",\"name\":\"node\"}'"); }, true},
      {"another name's record", "6", [&] { ASSERT_FALSE(other->Register(ctx_, Ins("mesh", "6"))); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto [holder, err] = mine->Holder(ctx_, "node", c.id);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(holder != nullptr, c.held);
    if (holder) {
      EXPECT_EQ(holder->ID, c.id);
    }
  }
  EXPECT_EQ(LeaseOf("/" + ns_ + "/node/3"), "") << "gone when its holder was found gone";
  // A wait gives up when its caller does.
  std::stop_source quit;
  gone = New(1s);
  ASSERT_FALSE(gone->Register(ctx_, Ins("node", "7")));
  ASSERT_FALSE(gone->Close());
  std::thread giveUp([&] {
    std::this_thread::sleep_for(200ms);
    quit.request_stop();
  });
  auto [holder, err] = mine->Holder(quit.get_token(), "node", "7");
  giveUp.join();
  EXPECT_EQ(err, cluster::ErrCanceled());
  EXPECT_EQ(holder, nullptr);
  tarn::IgnoreOnTeardown(other->Close());
  tarn::IgnoreOnTeardown(mine->Close());
}

// Registries that claim one record at the same instant, as processes started at once under one
// id do: exactly one writes it, every other is told the winner's record and writes nothing.
TEST_F(EtcdRegistryTest, OfConcurrentClaimsOfOneRecordExactlyOneWins) {
  constexpr int kClaimants = 8;
  std::vector<std::shared_ptr<EtcdRegistry>> regs;
  for (int i = 0; i < kClaimants; ++i) regs.push_back(New(1s));
  for (const char* id : {"1", "2", "3", "4", "5"}) {
    SCOPED_TRACE(id);
    std::atomic<int> ready{0};
    std::vector<std::pair<InstancePtr, Error>> got(kClaimants);
    std::vector<std::thread> ts;
    for (int i = 0; i < kClaimants; ++i) {
      ts.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kClaimants) std::this_thread::yield();
        got[i] = regs[i]->Claim(ctx_, Ins("node", id, "claimant" + std::to_string(i)));
      });
    }
    for (auto& t : ts) t.join();
    std::vector<int> winners;
    for (int i = 0; i < kClaimants; ++i) {
      ASSERT_FALSE(got[i].second) << got[i].second.Text();
      if (!got[i].first) winners.push_back(i);
    }
    ASSERT_EQ(winners.size(), 1u);
    const std::string state = "claimant" + std::to_string(winners[0]);
    EXPECT_THAT(Ctl("get /" + ns_ + "/node/" + id + " --print-value-only"),
                ::testing::HasSubstr("\"state\":\"" + state + "\""));
    for (int i = 0; i < kClaimants; ++i) {
      if (got[i].first) {
        EXPECT_EQ(got[i].first->State, state) << i;
      }
    }
  }
  for (auto& r : regs) tarn::IgnoreOnTeardown(r->Close());
}

// Whom a claim lets write: a free key and this registry's own record are written (the own one
// moved to a new lease); a record another live registry keeps, or one put without a lease, is
// another's and stays as it is; once another's lapses, the key is free.
TEST_F(EtcdRegistryTest, AClaimWritesOnlyAFreeKeyOrItsOwnRecord) {
  auto other = New(1s);  // leases of 2 s
  auto gone = New(1s);
  auto mine = New(1s);
  auto value = [&](const char* id) {
    return Ctl("get /" + ns_ + "/node/" + id + " --print-value-only");
  };
  struct Case {
    const char* name;
    const char* id;
    std::function<void()> make;
    const char* holder;  // the state of the record the claim meets, "" when it writes
  };
  const Case cases[] = {
      {"free", "1", [] {}, ""},
      {"its own", "2", [&] { ASSERT_FALSE(mine->Claim(ctx_, Ins("node", "2", "before")).second); },
       ""},
      {"its own, put by Register", "3",
       [&] { ASSERT_FALSE(mine->Register(ctx_, Ins("node", "3", "before"))); }, ""},
      {"another's", "4", [&] { ASSERT_FALSE(other->Register(ctx_, Ins("node", "4", "other"))); },
       "other"},
      {"put without a lease", "5",
       [&] {
         Ctl("put /" + ns_ + "/node/5 '{\"id\":\"5\",\"name\":\"node\",\"state\":\"bare\"}'");
       },
       "bare"},
      {"another's that lapsed", "6",
       [&] {
         ASSERT_FALSE(gone->Register(ctx_, Ins("node", "6", "gone")));
         ASSERT_FALSE(gone->Close());
         ASSERT_TRUE(Eventually([&] { return value("6").empty(); }));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string key = "/" + ns_ + "/node/" + c.id;
    const std::string before = LeaseOf(key);
    auto [holder, err] = mine->Claim(ctx_, Ins("node", c.id, "mine"));
    ASSERT_FALSE(err) << err.Text();
    if (*c.holder == '\0') {
      EXPECT_EQ(holder, nullptr);
      EXPECT_THAT(value(c.id), ::testing::HasSubstr(R"("state":"mine")"));
      EXPECT_NE(LeaseOf(key), before);
    } else {
      ASSERT_NE(holder, nullptr);
      EXPECT_EQ(holder->State, c.holder);
      EXPECT_THAT(value(c.id), ::testing::HasSubstr(std::string(R"("state":")") + c.holder));
      EXPECT_EQ(LeaseOf(key), before);
    }
  }
  tarn::IgnoreOnTeardown(other->Close());
  tarn::IgnoreOnTeardown(mine->Close());
}

// A claimed record whose lease is revoked is back soon, as any registered record; but where
// another holder has put its own record meanwhile, neither the keep-alive nor a later
// registration of the claimed identity overwrites it, nor does its deregistration remove it, and
// the loss is said once.
TEST_F(EtcdRegistryTest, AClaimedRecordComesBackButNeverOverAnothers) {
  testenv::LogCapture logs;
  auto mine = New(1s);
  const std::string key = "/" + ns_ + "/node/1";
  ASSERT_FALSE(mine->Claim(ctx_, Ins("node", "1", "mine")).second);
  std::string lease = LeaseOf(key);
  Ctl("lease revoke " + lease);
  ASSERT_TRUE(Eventually([&] {
    std::string now = LeaseOf(key);
    return !now.empty() && now != lease;
  }));

  // Another holder's record replaces it under a lease of its own, then this one's lease goes.
  lease = LeaseOf(key);
  std::smatch m;
  const std::string granted = Ctl("lease grant 60");
  ASSERT_TRUE(std::regex_search(granted, m, std::regex("lease ([0-9a-f]+) granted"))) << granted;
  // etcdctl writes the id with its leading zeros (16 digits), LeaseOf without.
  std::string theirs = m[1].str();
  theirs.erase(0, std::min(theirs.find_first_not_of('0'), theirs.size() - 1));
  Ctl("put " + key + " '{\"id\":\"1\",\"name\":\"node\",\"state\":\"theirs\"}' --lease=" + theirs);
  Ctl("lease revoke " + lease);
  auto held = [&] {
    auto lines = logs.Messages("error");
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("registry record " + key + " is held by another holder now") !=
             std::string::npos;
    });
  };
  ASSERT_TRUE(Eventually([&] { return held() == 1; }));
  std::this_thread::sleep_for(2500ms);  // more than a retry interval: nothing more is tried
  EXPECT_EQ(held(), 1);
  EXPECT_EQ(LeaseOf(key), theirs);
  EXPECT_FALSE(mine->Deregister(ctx_, Ins("node", "1")));
  EXPECT_EQ(LeaseOf(key), theirs);

  auto [holder, err] = mine->Claim(ctx_, Ins("node", "1", "mine"));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->State, "theirs");
  EXPECT_TRUE(mine->Register(ctx_, Ins("node", "1", "mine")));
  EXPECT_EQ(LeaseOf(key), theirs);
  EXPECT_THAT(Ctl("get " + key + " --print-value-only"), ::testing::HasSubstr("theirs"));
  Ctl("lease revoke " + theirs);
  tarn::IgnoreOnTeardown(mine->Close());
}

// A claimed record whose registry is cut from etcd (no byte moves) is told lapsed before its lease
// can have ended, so before any other holder can have claimed it. Once the road is back, it is
// told back when it is the registry's again, or taken, once, when another holder has it.
TEST_F(EtcdRegistryTest, AClaimCutFromEtcdIsToldLapsedBeforeAnotherCanHaveIt) {
  using Kind = ClaimEvent::Kind;
  const std::string key = "/" + ns_ + "/node/1";
  for (bool other : {false, true}) {
    SCOPED_TRACE(other ? "another claims it meanwhile" : "nobody claims it meanwhile");
    testenv::Relay road({.upstream = EtcdAddr()});
    ASSERT_TRUE(road.Start());
    auto mine = NewRegistry({WithAddrs({road.Addr()}), WithNamespace(ns_), WithRetryInterval(1s),
                             WithTimeout(1s), WithDialTimeout(5s)});
    std::mutex mu;
    std::vector<Kind> told;
    InstancePtr holder;
    mine->WatchClaims([&](const ClaimEvent& e) {
      std::lock_guard l(mu);
      EXPECT_EQ(e.name, "node");
      EXPECT_EQ(e.id, "1");
      told.push_back(e.kind);
      if (e.kind == Kind::Taken) holder = e.holder;
    });
    auto toldSoFar = [&] {
      std::lock_guard l(mu);
      return told;
    };
    ASSERT_FALSE(mine->Claim(ctx_, Ins("node", "1", "mine")).second);
    ASSERT_FALSE(LeaseOf(key).empty());
    road.Stall();
    // The key goes once its lease has ended unrenewed; by then the lapse was told.
    ASSERT_TRUE(Eventually([&] { return LeaseOf(key).empty(); }));
    EXPECT_EQ(toldSoFar(), std::vector<Kind>{Kind::Lapsed});
    std::shared_ptr<EtcdRegistry> theirs;
    if (other) {
      theirs = New();
      auto [there, err] = theirs->Claim(ctx_, Ins("node", "1", "theirs"));
      ASSERT_FALSE(err);
      ASSERT_EQ(there, nullptr);
    }
    road.Flow();
    const Kind last = other ? Kind::Taken : Kind::Back;
    EXPECT_TRUE(Eventually([&] {
      auto t = toldSoFar();
      return t.size() == 2 && t.back() == last;
    })) << toldSoFar().size();
    if (other) {
      std::lock_guard l(mu);
      ASSERT_NE(holder, nullptr);
      EXPECT_EQ(holder->State, "theirs");
    } else {
      EXPECT_FALSE(LeaseOf(key).empty());
    }
    EXPECT_EQ(toldSoFar().size(), 2u);
    EXPECT_FALSE(mine->Deregister(ctx_, Ins("node", "1")));
    tarn::IgnoreOnTeardown(mine->Close());
    if (theirs) {
      EXPECT_FALSE(theirs->Deregister(ctx_, Ins("node", "1")));
      tarn::IgnoreOnTeardown(theirs->Close());
    }
    EXPECT_TRUE(Eventually([&] { return LeaseOf(key).empty(); }));
    if (HasFailure()) break;
  }
}

// A claimed record's lease revoked by hand: the key is gone at once, and another holder may claim
// it from then on, whatever time the lease had left. The keep-alive's next answer says the lease
// is gone: that is told as a lapse at once, then the record's return when it is registered again,
// or, where another holder's record replaced it, its taking.
TEST_F(EtcdRegistryTest, ARevokedLeaseIsToldLapsedAtTheKeepAlivesAnswer) {
  using Kind = ClaimEvent::Kind;
  const std::string key = "/" + ns_ + "/node/1";
  for (bool other : {false, true}) {
    SCOPED_TRACE(other ? "another's record replaced it" : "nobody claims it");
    auto mine = New(3s);  // a lease of 4 s, renewed every 1.3 s
    std::mutex mu;
    std::vector<Kind> told;
    mine->WatchClaims([&](const ClaimEvent& e) {
      std::lock_guard l(mu);
      told.push_back(e.kind);
    });
    auto toldSoFar = [&] {
      std::lock_guard l(mu);
      return told;
    };
    ASSERT_FALSE(mine->Claim(ctx_, Ins("node", "1", "mine")).second);
    const std::string lease = LeaseOf(key);
    ASSERT_FALSE(lease.empty());
    std::string theirs;
    if (other) {
      std::smatch m;
      const std::string granted = Ctl("lease grant 60");
      ASSERT_TRUE(std::regex_search(granted, m, std::regex("lease ([0-9a-f]+) granted")))
          << granted;
      theirs = m[1].str();
      theirs.erase(0, std::min(theirs.find_first_not_of('0'), theirs.size() - 1));
      Ctl("put " + key +
          " '{\"id\":\"1\",\"name\":\"node\",\"state\":\"theirs\"}' --lease=" + theirs);
    }
    ASSERT_THAT(Ctl("lease revoke " + lease), ::testing::HasSubstr("revoked"));
    const Kind last = other ? Kind::Taken : Kind::Back;
    EXPECT_TRUE(Eventually([&] { return toldSoFar().size() >= 2; })) << toldSoFar().size();
    EXPECT_EQ(toldSoFar(), (std::vector<Kind>{Kind::Lapsed, last}));
    if (other) {
      EXPECT_EQ(LeaseOf(key), theirs);
      Ctl("lease revoke " + theirs);
    } else {
      const std::string now = LeaseOf(key);
      EXPECT_FALSE(now.empty());
      EXPECT_NE(now, lease);
    }
    EXPECT_FALSE(mine->Deregister(ctx_, Ins("node", "1")));
    tarn::IgnoreOnTeardown(mine->Close());
    if (HasFailure()) break;
  }
}

TEST_F(EtcdRegistryTest, CloseEndsWatchersAndRegistrations) {
  auto [w, err] = reg_->Watch(ctx_, "node");
  ASSERT_FALSE(err);
  ASSERT_FALSE(w->Next().second);
  std::pair<Instances, Error> waited;
  std::thread t([&] { waited = w->Next(); });
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(reg_->Close());
  t.join();
  EXPECT_EQ(waited.second, cluster::ErrCanceled());
  EXPECT_EQ(w->Next().second, cluster::ErrCanceled());
  EXPECT_TRUE(reg_->Register(ctx_, Ins("node", "1")));
  EXPECT_FALSE(w->Stop());
}

TEST(EtcdRegistryConstruction, ErrorsAreKeptAndReturned) {
  auto reg = NewRegistry({WithAddrs({})});
  std::stop_token ctx;
  Error err = reg->Register(ctx, ServiceInstance{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "etcdclient: no available endpoints");
  EXPECT_EQ(reg->Deregister(ctx, ServiceInstance{}), err);
  EXPECT_EQ(reg->Services(ctx, "node").second, err);
  EXPECT_EQ(reg->Watch(ctx, "node").second, err);
  EXPECT_EQ(reg->Close(), err);

  // Nothing listens there: the dial time-out ends the wait.
  auto down = NewRegistry({WithAddrs({"127.0.0.1:1"}), WithDialTimeout(200ms)});
  EXPECT_TRUE(down->Services(ctx, "node").second);
}

}  // namespace
}  // namespace tarn::registry::etcd
