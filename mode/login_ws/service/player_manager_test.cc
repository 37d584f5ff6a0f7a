// The player manager and the login queue on an injectable clock, with their loops stepped by
// hand.
#include "mode/login_ws/service/player_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace login_ws::service {
namespace {

using namespace std::chrono_literals;

Player Held(const std::string& account, SysTime ready, int64_t uid = 0) {
  Player p;
  p.Account = account;
  p.Uid = uid;
  p.CreateTime = ready;
  p.ReadyTime = ready;
  return p;
}

// A sleeper that advances the clock by what it is asked to wait and lets the loop run one step
// each time the test releases it.
class Stepper {
 public:
  explicit Stepper(tarn::xtime::ManualClock* clock) : clock_(clock) {}
  Sleeper sleeper() {
    return [this](std::chrono::nanoseconds d) {
      std::unique_lock lock(mu_);
      asked_.push_back(d);
      cv_.notify_all();
      cv_.wait(lock, [&] { return permits_ > 0 || stop_; });
      if (stop_) return false;
      --permits_;
      clock_->Advance(d);
      return true;
    };
  }
  // Lets one wait end and waits until the loop asks for the next one.
  void Step() {
    std::unique_lock lock(mu_);
    size_t before = asked_.size();
    ++permits_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return asked_.size() > before; });
  }
  void WaitFirst() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !asked_.empty(); });
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  std::vector<std::chrono::nanoseconds> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  tarn::xtime::ManualClock* clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> asked_;
  int permits_ = 0;
  bool stop_ = false;
};

// What a record is and whether it counts toward the logins that queue fresh ones: only a login
// under way and one that succeeded do.
Player Is(const std::string& account, const std::string& what) {
  Player p = Held(account, SysTime(1000s));
  if (what == "under way") p.UnderWay = true;
  if (what == "logged in") p.Uid = 7;
  if (what == "refused") {
    p.Uid = -1;
    p.ResInfo.code = -10;
  }
  if (what == "no session") {  // a queued login that got a uid but not its session
    p.Uid = 7;
    p.ResInfo.code = -2;
  }
  return p;  // else "waiting": its login ended without an outcome
}

// The records of one account through their moves, and the count (and the records held) after
// each: a replacement or an update counts what the record becomes.
TEST(PlayerManager, OnlyLoginsUnderWayOrSucceededCount) {
  enum Op { kAdd, kAddAndCount, kUpdateDone, kUpdateSettled, kRemove, kWithdraw };
  struct Step {
    std::string what;
    Op op;
    std::string account, record;
    int64_t counted, held;
  } steps[] = {
      {"a fresh login under way counts", kAddAndCount, "a", "under way", 1, 1},
      {"a login that succeeded counts", kAdd, "b", "logged in", 2, 2},
      {"a refused one does not", kAdd, "c", "refused", 2, 3},
      {"nor one without a session", kAdd, "d", "no session", 2, 4},
      {"nor one that ended without an outcome", kAdd, "e", "waiting", 2, 5},
      {"under way, then logged in: counted once", kUpdateDone, "a", "", 2, 5},
      {"replaced by a fresh login of the account", kAddAndCount, "c", "under way", 3, 5},
      {"which ends without an outcome", kUpdateSettled, "c", "", 2, 5},
      {"a logged-in record replaced by a refused one", kAdd, "b", "refused", 1, 5},
      {"removing one that does not count", kRemove, "b", "", 1, 4},
      {"removing one that counts", kRemove, "a", "", 0, 3},
      {"removing nothing", kRemove, "zzz", "", 0, 3},
      {"a fresh one withdrawn", kWithdraw, "f", "under way", 0, 3},
  };
  PlayerManager pm;
  for (const auto& st : steps) {
    switch (st.op) {
      case kAdd:
        pm.AddPlayer(Is(st.account, st.record));
        break;
      case kAddAndCount:
        EXPECT_EQ(pm.AddAndCount(Is(st.account, st.record)), st.counted) << st.what;
        break;
      case kUpdateDone:
        EXPECT_TRUE(pm.Update(st.account, [](Player& p) {
          p.UnderWay = false;
          p.Uid = 9;
        }));
        break;
      case kUpdateSettled:
        EXPECT_TRUE(pm.Update(st.account, [](Player& p) { p.UnderWay = false; }));
        break;
      case kRemove:
        pm.RemovePlayer(st.account);
        break;
      case kWithdraw: {
        std::shared_ptr<const Player> mine;
        pm.AddAndCount(Is(st.account, st.record), &mine);
        pm.Withdraw(st.account, mine);
        break;
      }
    }
    EXPECT_EQ(pm.GetOnlineCount(), st.counted) << st.what;
    EXPECT_EQ(pm.HeldCount(), st.held) << st.what;
  }
}

// Logins under way count each address group to its share; those past it change nothing until
// the address is below its share again.
TEST(PlayerManager, LoginsUnderWayCountEachAddressToItsShare) {
  enum Op { kAdd, kSettle, kSucceed, kRemove };
  struct Step {
    std::string what;
    Op op;
    std::string account, group;
    int64_t counted;
  } steps[] = {
      {"the first of an address", kAdd, "a1", "10.0.0.1", 1},
      {"its second: its share", kAdd, "a2", "10.0.0.1", 2},
      {"past its share", kAdd, "a3", "10.0.0.1", 2},
      {"past its share again", kAdd, "a4", "10.0.0.1", 2},
      {"another address", kAdd, "b1", "10.0.0.2", 3},
      {"one past the share ends: the address is still at it", kSettle, "a1", "", 3},
      {"one ends with success: it counts as such", kSucceed, "a2", "", 4},
      {"the address below its share", kRemove, "a3", "", 3},
      {"replaced by a fresh login of another address", kAdd, "a4", "10.0.0.2", 3},
      {"the other address at its share", kAdd, "b2", "10.0.0.2", 3},
      {"an IPv6 host counts as its /64", kAdd, "c1", "2001:db8::1", 4},
      {"and another host of its /64 with it", kAdd, "c2", "2001:db8::2", 5},
      {"past the /64's share", kAdd, "c3", "2001:db8::3", 5},
  };
  PlayerManager pm;
  pm.SetShare(2);
  for (const auto& st : steps) {
    switch (st.op) {
      case kAdd: {
        Player p = Is(st.account, "under way");
        p.Group = tarn::admit::AddressGroup(st.group);
        pm.AddAndCount(p);
        break;
      }
      case kSettle:
        EXPECT_TRUE(pm.Update(st.account, [](Player& p) { p.UnderWay = false; })) << st.what;
        break;
      case kSucceed:
        EXPECT_TRUE(pm.Update(st.account, [](Player& p) {
          p.UnderWay = false;
          p.Uid = 9;
        })) << st.what;
        break;
      case kRemove:
        pm.RemovePlayer(st.account);
        break;
    }
    EXPECT_EQ(pm.GetOnlineCount(), st.counted) << st.what;
  }
}

// What ends a stored answer: a refusal ends when its client collects it; a registration of the
// account ends any finished login's record; a login under way or waiting keeps its record.
TEST(PlayerManager, AStoredRefusalEndsWhenCollectedAndAnyStoredAnswerAtARegistration) {
  struct Case {
    std::string record;
    bool collected;          // Collect with the login's password answers it
    bool staysAfterCollect;  // and the record is still held after
    bool staysAfterRegister;
  } cases[] = {
      {"logged in", true, true, false},   {"refused", true, false, false},
      {"no session", true, false, false}, {"waiting", false, true, true},
      {"under way", false, true, true},
  };
  for (const auto& c : cases) {
    PlayerManager pm;
    Player p = Is("a", c.record);
    if (p.Uid != 0) p.PwdDigest = PasswordDigest("pw");
    pm.AddPlayer(p);
    EXPECT_FALSE(pm.Collect("a", PasswordDigest("other"))) << c.record;
    EXPECT_TRUE(pm.GetPlayerByAccount("a")) << c.record << ": another password ended it";
    auto got = pm.Collect("a", PasswordDigest("pw"));
    EXPECT_EQ(got.has_value(), c.collected) << c.record;
    if (got) {
      EXPECT_EQ(got->ResInfo.code, p.ResInfo.code) << c.record;
    }
    EXPECT_EQ(pm.GetPlayerByAccount("a").has_value(), c.staysAfterCollect) << c.record;
    pm.AddPlayer(p);
    pm.EndStored("a");
    EXPECT_EQ(pm.GetPlayerByAccount("a").has_value(), c.staysAfterRegister) << c.record;
    EXPECT_EQ(pm.HeldCount(), c.staysAfterRegister ? 1 : 0) << c.record;
    EXPECT_EQ(pm.GetOnlineCount(), c.staysAfterRegister && Counts(p) ? 1 : 0) << c.record;
  }
}

TEST(PlayerManager, StoredRepliesNeedTheSamePassword) {
  PlayerManager pm;
  Player p = Held("a", SysTime(1s), 42);
  p.ResInfo.token = "t";
  p.PwdDigest = PasswordDigest("secret");
  pm.AddPlayer(p);
  pm.AddPlayer(Held("waiting", SysTime(1s)));
  Player noDigest = Held("ext", SysTime(1s), 9);
  pm.AddPlayer(noDigest);
  ASSERT_TRUE(pm.StoredFor("a", "secret"));
  EXPECT_EQ(pm.StoredFor("a", "secret")->ResInfo.token, "t");
  EXPECT_FALSE(pm.StoredFor("a", "Secret"));
  EXPECT_FALSE(pm.StoredFor("waiting", ""));
  EXPECT_FALSE(pm.StoredFor("ext", ""));
  EXPECT_FALSE(pm.StoredFor("nobody", "secret"));
  // The digest is keyed: it is not the plain SHA-256 of the password and never the password.
  auto d = PasswordDigest("secret");
  EXPECT_EQ(d.size(), 32u);
  EXPECT_EQ(std::string(d.begin(), d.end()).find("secret"), std::string::npos);
}

TEST(PlayerManager, SweeperFirstRunsAfterAMinuteAndRemovesRecordsPastThirtyMinutes) {
  tarn::xtime::ManualClock clock(SysTime(100000s));
  Stepper stepper(&clock);
  PlayerManager pm(&clock, stepper.sleeper());
  pm.AddPlayer(Held("old", clock.Now()));
  pm.AddPlayer(Held("fresh", clock.Now() + 60s));
  pm.Start();
  stepper.WaitFirst();
  EXPECT_EQ(stepper.asked().front(), 60s);
  // 29 steps: 29 minutes, nobody is past 30 minutes.
  for (int i = 0; i < 29; ++i) stepper.Step();
  EXPECT_EQ(pm.HeldCount(), 2);
  stepper.Step();  // 30 min: not more than 30 yet
  EXPECT_EQ(pm.HeldCount(), 2);
  stepper.Step();  // 31 min: "old" goes
  EXPECT_FALSE(pm.GetPlayerByAccount("old"));
  EXPECT_TRUE(pm.GetPlayerByAccount("fresh"));
  stepper.Step();
  EXPECT_EQ(pm.HeldCount(), 0);
  stepper.Stop();
  pm.Stop();
}

TEST(PlayerManager, SweepRemovesOnlyRecordsStillOld) {
  tarn::xtime::ManualClock clock(SysTime(100000s));
  PlayerManager pm(&clock);
  pm.AddPlayer(Held("a", clock.Now() - 31min));
  pm.AddPlayer(Held("b", clock.Now() - 31min));
  // "a" was made ready again (a finished login) before the pass.
  pm.Update("a", [&](Player& p) { p.ReadyTime = clock.Now(); });
  pm.Sweep();
  EXPECT_TRUE(pm.GetPlayerByAccount("a"));
  EXPECT_FALSE(pm.GetPlayerByAccount("b"));
}

TEST(QueueManager, PositionsRemovalsAndInfo) {
  QueueManager q;
  LoginReq req{1, "x", "pw"};
  EXPECT_EQ(q.AddToQueue("A", nullptr, req, "1.1.1.1"), 1);
  EXPECT_EQ(q.AddToQueue("B", nullptr, req, "1.1.1.1"), 2);
  EXPECT_EQ(q.AddToQueue("C", nullptr, req, "1.1.1.1"), 3);
  QueueItem probe;
  probe.Account = "C";
  EXPECT_EQ(q.OpQueue("position", probe), 3);
  EXPECT_EQ(q.Take()->Account, "A");
  EXPECT_EQ(q.OpQueue("position", probe), 2);
  q.AddToQueue("A", nullptr, req, "1.1.1.1");
  q.RemoveFromQueue("B");
  auto [place, length, err] = q.GetQueueInfo("C");
  EXPECT_EQ(place, 1);
  EXPECT_EQ(length, 2);
  EXPECT_FALSE(err);
  probe.Account = "nobody";
  EXPECT_EQ(q.OpQueue("position", probe), 0);
  EXPECT_EQ(q.OpQueue("remove", probe), 0);
  EXPECT_EQ(q.OpQueue("other", probe), 0);
  auto [p2, l2, e2] = q.GetQueueInfo("nobody");
  EXPECT_EQ(p2, 0);
  EXPECT_EQ(l2, 2);
  EXPECT_EQ(e2.Text(), "player not in queue");
}

TEST(QueueManager, EnqueueGivesAQueuedAccountItsPlaceAndRefusesPastTheCap) {
  QueueManager q(&tarn::xtime::SystemClock(), {}, 2);
  auto item = [](const std::string& account) {
    return QueueItem{account, "1.1.1.1", nullptr, "pw", 1, SysTime(1s)};
  };
  struct Step {
    std::string account;
    int64_t place, length;
    bool added;
  } steps[] = {
      {"A", 1, 1, true},  {"A", 1, 1, false}, {"B", 2, 2, true}, {"C", 0, 2, false},  // full
      {"B", 2, 2, false},  // still its place when full
  };
  for (const auto& st : steps) {
    Enqueued e = q.Enqueue(item(st.account));
    EXPECT_EQ(e.place, st.place) << st.account;
    EXPECT_EQ(e.length, st.length) << st.account;
    EXPECT_EQ(e.added, st.added) << st.account;
  }
  // "add" keeps the cap too; a taken login makes room.
  EXPECT_EQ(q.AddToQueue("D", nullptr, LoginReq{1, "D", "pw"}, "ip"), 0);
  EXPECT_EQ(q.Take()->Account, "A");
  EXPECT_EQ(q.Enqueue(item("C")).place, 2);
  q.SetLimit(0);  // not a count: the default
  for (int i = 0; i < 10; ++i) EXPECT_GT(q.Enqueue(item("x" + std::to_string(i))).place, 0);
}

TEST(PlayerManager, WithdrawRemovesOnlyTheRecordItAdded) {
  PlayerManager pm;
  std::shared_ptr<const Player> mine;
  EXPECT_EQ(pm.AddAndCount(Is("a", "under way"), &mine), 1);
  pm.Withdraw("a", mine);
  EXPECT_EQ(pm.GetOnlineCount(), 0);
  EXPECT_EQ(pm.AddAndCount(Is("a", "under way"), &mine), 1);
  pm.AddPlayer(Held("a", SysTime(2s), 5));  // replaced since
  pm.Withdraw("a", mine);
  EXPECT_EQ(pm.GetPlayerByAccount("a")->Uid, 5);
  EXPECT_EQ(pm.GetOnlineCount(), 1);
}

// One address (an IPv6 /64) holds at most its share of the queue; others are queued meanwhile,
// and a login that leaves the queue makes room for its address.
TEST(QueueManager, OneAddressHoldsAtMostItsShareOfTheQueue) {
  QueueManager q(&tarn::xtime::SystemClock(), {}, 10);
  q.SetLimit(10, 2);
  auto item = [](const std::string& account, const std::string& from) {
    return QueueItem{account, from, nullptr, "pw", 1, SysTime(1s)};
  };
  struct Step {
    std::string account, from;
    int64_t place;
    bool addressFull;
  } steps[] = {
      {"A", "1.1.1.1", 1, false},     {"B", "1.1.1.1", 2, false},
      {"C", "1.1.1.1", 0, true},      {"D", "1.1.1.2", 3, false},
      {"E", "2001:db8::1", 4, false}, {"F", "2001:db8::2:3", 5, false},
      {"G", "2001:db8::9", 0, true},  {"H", "2001:db8:0:1::9", 6, false},
      {"A", "1.1.1.1", 1, false},  // queued already: its place
  };
  for (const auto& st : steps) {
    Enqueued e = q.Enqueue(item(st.account, st.from));
    EXPECT_EQ(e.place, st.place) << st.account;
    EXPECT_EQ(e.addressFull, st.addressFull) << st.account;
  }
  EXPECT_EQ(q.Take()->Account, "A");
  EXPECT_EQ(q.Enqueue(item("C", "1.1.1.1")).place, 6);
  q.RemoveFromQueue("B");
  EXPECT_EQ(q.AddToQueue("I", nullptr, LoginReq{1, "I", "pw"}, "1.1.1.1"), 6);
}

TEST(QueueManager, WorkerTakesOneLoginEveryHalfSecondAndWipesThePassword) {
  tarn::xtime::ManualClock clock(SysTime(5000s));
  Stepper stepper(&clock);
  QueueManager q(&clock, stepper.sleeper());
  std::vector<std::pair<std::string, tarn::xtime::SysTime>> ran;
  std::vector<std::string> passwords;
  for (int i = 0; i < 10; ++i) {
    q.AddToQueue("p" + std::to_string(i), nullptr, LoginReq{1, "p", "pw" + std::to_string(i)},
                 "ip");
  }
  q.Start([&](QueueItem& item) {
    ran.emplace_back(item.Account, clock.Now());
    passwords.push_back(item.Password);
  });
  stepper.WaitFirst();
  for (int i = 0; i < 11; ++i) stepper.Step();
  stepper.Stop();
  q.Stop();
  ASSERT_EQ(ran.size(), 10u);
  for (size_t i = 0; i < ran.size(); ++i) {
    EXPECT_EQ(ran[i].first, "p" + std::to_string(i));
    EXPECT_EQ(ran[i].second, SysTime(5000s) + (i + 1) * 500ms);  // ten logins in five seconds
    EXPECT_EQ(passwords[i], "pw" + std::to_string(i));
  }
  for (auto d : stepper.asked()) EXPECT_EQ(d, 500ms);
}

// A client polls while the worker runs its queued login: it is told it is first, and no second
// login of the account is queued behind the one that is about to store its outcome.
TEST(QueueManager, APollWhileTheWorkerRunsTheLoginDoesNotQueueItAgain) {
  tarn::xtime::ManualClock clock(SysTime(5000s));
  Stepper stepper(&clock);
  QueueManager q(&clock, stepper.sleeper());
  auto item = [](const std::string& account) {
    return QueueItem{account, "ip", nullptr, "pw", 1, SysTime(1s)};
  };
  q.Enqueue(item("a"));
  q.Enqueue(item("b"));
  std::vector<std::string> ran;
  Enqueued polled;
  q.Start([&](QueueItem& taken) {
    ran.push_back(taken.Account);
    if (taken.Account == "a") polled = q.Enqueue(item("a"));
  });
  stepper.WaitFirst();
  stepper.Step();  // runs a
  EXPECT_FALSE(polled.added);
  EXPECT_EQ(polled.place, 1);
  EXPECT_EQ(polled.length, 1);  // b alone
  stepper.Step();               // runs b; nothing of a is left
  stepper.Step();
  stepper.Stop();
  q.Stop();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  // Once its outcome is in, a new login of the account queues again.
  EXPECT_TRUE(q.Enqueue(item("a")).added);
}

TEST(QueueManager, AThrowingLoginDoesNotStopTheWorker) {
  QueueManager q;
  std::atomic<int> calls = 0;
  q.AddToQueue("a", nullptr, LoginReq{1, "a", "p"}, "ip");
  q.AddToQueue("b", nullptr, LoginReq{1, "b", "p"}, "ip");
  q.Start([&](QueueItem& item) {
    ++calls;
    if (item.Account == "a") throw std::runtime_error("boom");
  });
  for (int i = 0; i < 40 && calls < 2; ++i) std::this_thread::sleep_for(100ms);
  q.Stop();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace login_ws::service
