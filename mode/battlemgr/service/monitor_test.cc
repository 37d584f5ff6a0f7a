// The health monitor, pass by pass, on a manual clock with a scripted pinger.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>

#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/testing/fixture.h"
#include "tarn/cluster/node/testing.h"
#include "tarn/utils/xtime/xtime.h"
#include "testing/fake_battle/fake_battle.h"
#include "testing/support/log.h"
#include "testing/support/settings.h"

namespace battlemgr::service {
namespace {

namespace node = tarn::cluster::node;
using namespace std::chrono_literals;

class ScriptedPinger : public BattlePinger {
 public:
  std::atomic<bool> on{true};
  std::atomic<int> pings{0};
  std::mutex mu;
  std::vector<std::pair<int32_t, int32_t>> got;  // (server_id, ts)
  std::chrono::nanoseconds deadline{};
  std::set<int32_t> down;      // server ids that fail while on
  std::set<int32_t> throwing;  // server ids whose ping throws
  std::set<pid_t> threads;     // the threads that pinged

  PingResult Ping(const std::string&, int32_t serverId, int32_t ts,
                  std::chrono::nanoseconds d) override {
    ++pings;
    bool fails = false;
    {
      std::lock_guard l(mu);
      got.emplace_back(serverId, ts);
      deadline = d;
      threads.insert(::gettid());
      if (throwing.count(serverId)) throw std::runtime_error("pinger broke");
      fails = down.count(serverId) > 0;
    }
    if (on && !fails) return {PingResult::kOK, nullptr};
    return {PingResult::kCallError, tarn::errors::New("connection refused")};
  }
  size_t Threads() {
    std::lock_guard l(mu);
    return threads.size();
  }
  void Down(std::set<int32_t> ids) {
    std::lock_guard l(mu);
    down = std::move(ids);
  }
};

class Users : public base_admin::BaseUserMgr, public BattleUsers {
 public:
  std::mutex mu;
  std::vector<int32_t> notified;
  std::atomic<bool> onLoop{false};
  node::Node* node = nullptr;
  SvridMap SvridPlaying() override { return {}; }
  void NotifyBattleError(int32_t svrid) override {
    std::lock_guard l(mu);
    notified.push_back(svrid);
  }
  std::vector<int32_t> Notified() {
    std::lock_guard l(mu);
    return notified;
  }
};

constexpr int64_t kStart = 1797249600;

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = std::make_unique<fixture::LocalBattle>(fixture::NodeSpec{.grpc = true},
                                                fixture::BattleSpec{.clock = &clock_});
    mgr_ = &w_->mgr();
    mgr_->Pinger = pinger_;
    mgr_->SetUserMgr(users_);
    mgr_->RemoveErrorMatchRoom = [this](int32_t id) { Record("match", id); };
    mgr_->RemoveErrorRoom = [this](int32_t id, const std::string&) { Record("room", id); };
  }

  void TearDown() override {
    EXPECT_FALSE(w_->Close());
    w_.reset();
  }

  void Record(const std::string& what, int32_t id) {
    std::lock_guard l(mu_);
    removed_.push_back(what + std::to_string(id));
  }
  std::vector<std::string> Removed() {
    std::lock_guard l(mu_);
    return removed_;
  }

  BattleInfoPtr Register(const std::string& grpc = "127.0.0.1:9100", int32_t status = 0,
                         const std::string& svr = "127.0.0.1:7001") {
    fixture::AddBattle(*mgr_, {.grpcAddr = grpc, .svrAddr = svr, .maxRoom = 0, .status = status});
    return mgr_->BattleList().back();
  }

  // One pass, 3 s after the previous one.
  void Pass() {
    clock_.Advance(3s);
    mgr_->monitorAllBattles();
  }

  int Count(const std::string& level, const std::string& part) {
    int n = 0;
    for (const auto& l : logs_.Messages(level)) n += l.find(part) != std::string::npos;
    return n;
  }

  tarn::testenv::LogCapture logs_;
  tarn::xtime::ManualClock clock_{tarn::xtime::SysTime(std::chrono::seconds(kStart))};
  std::unique_ptr<fixture::LocalBattle> w_;
  BattleMgr* mgr_ = nullptr;
  std::shared_ptr<ScriptedPinger> pinger_ = std::make_shared<ScriptedPinger>();
  std::shared_ptr<Users> users_ = std::make_shared<Users>();
  std::mutex mu_;
  std::vector<std::string> removed_;
};

const char* kUnavailable =
    "Battle process marked as UNAVAILABLE: ServerId=7, SvrId=1, GrpcAddr=127.0.0.1:9100, "
    "FailCount=4, LastStatus=0";
const char* kAvailable =
    "Battle process marked as AVAILABLE: ServerId=7, SvrId=1, GrpcAddr=127.0.0.1:9100, "
    "LastStatus=1";

TEST_F(Monitor, SilentServerIsMarkedAtFourthPassThenLeftAlone) {
  auto b = Register();
  clock_.Advance(15s);  // past the grace
  pinger_->on = false;
  for (int pass = 1; pass <= 3; ++pass) {
    Pass();
    EXPECT_EQ(b->FailCount.load(), pass);
    EXPECT_EQ(b->Status.load(), 0);
    EXPECT_TRUE(mgr_->IsBattleAvailable(1));
  }
  Pass();
  EXPECT_EQ(b->Status.load(), 1);
  EXPECT_FALSE(mgr_->IsBattleAvailable(1));
  EXPECT_EQ(Count("info", kUnavailable), 1);
  EXPECT_EQ(b->LastHealthCheck, kStart + 15 + 12);

  // The cleanup runs on the dispatch loop: users told, then match rooms, then live rooms, then
  // the line that says it finished (awaited: it comes after the rooms are gone).
  ASSERT_TRUE(node::testing::Eventually([&] {
    return Count("info",
                 "Battle unavailable cleanup finished: ServerId=7, SvrId=1, "
                 "GrpcAddr=127.0.0.1:9100") == 1;
  }));
  EXPECT_EQ(users_->Notified(), std::vector<int32_t>{1});
  EXPECT_EQ(Removed(), (std::vector<std::string>{"match1", "room1"}));

  Pass();
  Pass();
  EXPECT_EQ(pinger_->pings.load(), 6);
  EXPECT_EQ(b->FailCount.load(), 6);
  Pass();  // above 5: no longer pinged
  Pass();
  EXPECT_EQ(pinger_->pings.load(), 6);
  EXPECT_EQ(Count("warn", "Battle health check failed: 127.0.0.1:9100, error: connection refused"),
            6);
  EXPECT_EQ(Count("info", kUnavailable), 1);
  EXPECT_EQ(users_->Notified().size(), 1u);

  // Registering again starts over with a fresh grace.
  pinger_->on = true;
  Register();
  EXPECT_EQ(b->Status.load(), 0);
  Pass();
  EXPECT_EQ(pinger_->pings.load(), 7);
}

TEST_F(Monitor, ServerAnsweringAgainIsAvailable) {
  for (int comeBack : {5, 6}) {
    SCOPED_TRACE(comeBack);
    TearDown();
    SetUp();
    auto b = Register();
    clock_.Advance(15s);
    pinger_->on = false;
    for (int pass = 1; pass < comeBack; ++pass) Pass();
    ASSERT_EQ(b->Status.load(), 1);
    pinger_->on = true;
    Pass();
    EXPECT_EQ(b->Status.load(), 0);
    EXPECT_EQ(b->FailCount.load(), 0);
    EXPECT_TRUE(mgr_->IsBattleAvailable(1));
    EXPECT_EQ(Count("info", kAvailable), comeBack - 4);  // the log capture spans both rounds
  }
}

TEST_F(Monitor, GraceCountsNothingAndWarnsNothing) {
  auto b = Register();
  pinger_->on = false;
  clock_.Advance(10s);
  mgr_->monitorAllBattles();  // 10 s after registering
  EXPECT_EQ(b->FailCount.load(), 0);
  EXPECT_EQ(b->LastHealthCheck, kStart + 10);
  EXPECT_EQ(logs_.Messages("warn").size(), 0u);
  EXPECT_EQ(Count("debug",
                  "Battle health check waiting for registered address to become ready: "
                  "127.0.0.1:9100"),
            1);
  {
    std::lock_guard l(pinger_->mu);
    ASSERT_EQ(pinger_->got.size(), 1u);
    EXPECT_EQ(pinger_->got[0], (std::pair<int32_t, int32_t>{7, int32_t(kStart + 10)}));
    EXPECT_EQ(pinger_->deadline, 2s);
  }
  clock_.Advance(5s);  // 15 s: outside the grace
  mgr_->monitorAllBattles();
  EXPECT_EQ(b->FailCount.load(), 1);
}

TEST_F(Monitor, EdgeRecords) {
  auto empty = Register("");  // never pinged, never marked
  auto down = Register("127.0.0.1:9101", 1, "127.0.0.1:7002");
  clock_.Advance(15s);
  pinger_->on = false;
  for (int i = 0; i < 8; ++i) Pass();
  EXPECT_EQ(empty->FailCount.load(), 0);
  EXPECT_EQ(empty->Status.load(), 0);
  // Registered unavailable: never marked again, pinged until its failures pass 5.
  EXPECT_EQ(down->Status.load(), 1);
  EXPECT_EQ(down->FailCount.load(), 6);
  EXPECT_EQ(pinger_->pings.load(), 6);
  EXPECT_EQ(Count("info", "marked as UNAVAILABLE"), 0);
  EXPECT_FALSE(mgr_->IsBattleAvailable(99));
}

TEST_F(Monitor, StartAndStop) {
  mgr_->StartBattleMonitor();
  mgr_->StopBattleMonitor();
  mgr_->StopBattleMonitor();  // nothing more
  EXPECT_EQ(Count("info", "Stopping battle process monitor..."), 1);
  ASSERT_TRUE(node::testing::Eventually(
      [&] { return Count("info", "Battle process monitor stopped") == 1; }));
  EXPECT_EQ(Count("info", "Battle process monitor started, healthCheckInterval: 3"), 1);
  // A later start makes a new signal; Close stops it and cancels the records that have a
  // monitor cancel function, passing over those without one.
  mgr_->StartBattleMonitor();
  int cancelled = 0;
  auto with = Register();
  with->monitorCancel = [&] { ++cancelled; };
  Register("127.0.0.1:9101", 0, "127.0.0.1:7002");
  EXPECT_FALSE(mgr_->Close());
  EXPECT_EQ(cancelled, 1);
  EXPECT_FALSE(with->monitorCancel);
  EXPECT_EQ(Count("info", "Stopping battle process monitor..."), 2);
}

// However many passes over however many servers, the pings come from the same few threads (a pass
// used to start a thread per server every 3 s).
TEST_F(Monitor, PingsComeFromAFixedPool) {
  constexpr int kServers = 40, kPasses = 10;
  for (int i = 0; i < kServers; ++i) {
    fixture::AddBattle(*mgr_, {.serverId = 100 + i,
                               .grpcAddr = "127.0.0.1:" + std::to_string(9200 + i),
                               .svrAddr = "127.0.0.1:" + std::to_string(7200 + i)});
  }
  ASSERT_EQ(mgr_->BattleList().size(), size_t(kServers));
  clock_.Advance(15s);
  for (int pass = 0; pass < kPasses; ++pass) Pass();
  EXPECT_EQ(pinger_->pings.load(), kServers * kPasses);
  EXPECT_GE(pinger_->Threads(), 1u);
  EXPECT_LE(pinger_->Threads(), size_t(kMonitorWorkers));
  for (const auto& b : mgr_->BattleList()) EXPECT_EQ(b->FailCount.load(), 0);
}

// A ping that throws is a failed check of its server, logged as one; the pass, the other servers
// and the process go on.
TEST_F(Monitor, ThrowingPingIsAFailedCheck) {
  auto bad = fixture::AddBattle(
      *mgr_, {.serverId = 8, .grpcAddr = "127.0.0.1:9101", .svrAddr = "127.0.0.1:7002"});
  auto good = Register();
  {
    std::lock_guard l(pinger_->mu);
    pinger_->throwing = {8};
  }
  clock_.Advance(15s);
  for (int pass = 1; pass <= 4; ++pass) Pass();
  EXPECT_EQ(bad->Status.load(), 1);
  EXPECT_EQ(bad->FailCount.load(), 4);
  EXPECT_EQ(good->Status.load(), 0);
  EXPECT_EQ(good->FailCount.load(), 0);
  EXPECT_EQ(pinger_->pings.load(), 8);
  EXPECT_EQ(Count("warn", "Battle health check failed: 127.0.0.1:9101, error: pinger broke"), 4);
  EXPECT_EQ(Count("info", "Battle process marked as UNAVAILABLE: ServerId=8, SvrId=1"), 1);
}

// A server left alone (unavailable and no longer pinged) is dropped from the list once its last
// check lies etc.battle.dropUnavailableAfter back (1h when unset or not positive); one that
// registered again meanwhile is kept, and a server dropped registers anew under a new number.
TEST_F(Monitor, LongUnavailableServersAreDropped) {
  struct Case {
    const char* yaml;
    std::chrono::seconds after;
  };
  for (const Case& c : {Case{"", 3600s}, Case{"battle:\n  dropUnavailableAfter: 10m\n", 600s},
                        Case{"battle:\n  dropUnavailableAfter: 0s\n", 3600s}}) {
    SCOPED_TRACE(c.yaml);
    TearDown();
    SetUp();
    tarn::testenv::TempSettings etc("etc.yaml", c.yaml);
    const std::string line = "Battle process dropped after " + std::to_string(c.after.count() + 2) +
                             " s unavailable: ServerId=7, SvrId=1, GrpcAddr=127.0.0.1:9100";
    const int lines = Count("info", line);  // the log capture spans the rounds
    auto dead = Register();                 // ServerId 7, SvrId 1
    auto back = fixture::AddBattle(
        *mgr_, {.serverId = 8, .grpcAddr = "127.0.0.1:9101", .svrAddr = "127.0.0.1:7002"});
    auto live = fixture::AddBattle(
        *mgr_, {.serverId = 9, .grpcAddr = "127.0.0.1:9102", .svrAddr = "127.0.0.1:7003"});
    clock_.Advance(15s);
    pinger_->Down({7, 8});
    for (int pass = 0; pass < 6; ++pass) Pass();  // marked at the 4th, last pinged at the 6th
    ASSERT_EQ(dead->FailCount.load(), 6);
    ASSERT_EQ(back->FailCount.load(), 6);
    int pings = pinger_->pings.load();

    clock_.Advance(c.after - 4s - 10s);
    fixture::AddBattle(  // server 8 comes back
        *mgr_, {.serverId = 8, .grpcAddr = "127.0.0.1:9101", .svrAddr = "127.0.0.1:7002"});
    pinger_->Down({7});
    clock_.Advance(10s);
    Pass();  // 1 s short of the time
    EXPECT_EQ(mgr_->BattleList().size(), 3u);
    Pass();
    auto list = mgr_->BattleList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], back);
    EXPECT_EQ(list[1], live);
    EXPECT_EQ(back->Status.load(), 0);
    EXPECT_FALSE(mgr_->IsBattleAvailable(1));
    EXPECT_EQ(pinger_->pings.load(), pings + 4);  // 8 and 9, twice; never 7
    EXPECT_EQ(Count("info", line), lines + 1);
    Pass();
    EXPECT_EQ(mgr_->BattleList().size(), 2u);
    EXPECT_EQ(Count("info", line), lines + 1);

    pinger_->Down({});
    auto again = fixture::AddBattle(*mgr_, {});
    EXPECT_NE(again, dead);
    EXPECT_EQ(again->SvrId, 4);
    Pass();
    EXPECT_TRUE(mgr_->IsBattleAvailable(4));
  }
}

// The node's own pinger against a fake battle server over gRPC.
TEST_F(Monitor, RealPingsThroughTheNode) {
  fake_battle::FakeBattle battle;
  ASSERT_FALSE(battle.Start());
  mgr_->Pinger = nullptr;  // the node's
  auto b = Register(battle.Addr());
  clock_.Advance(15s);
  Pass();
  EXPECT_EQ(b->FailCount.load(), 0);
  auto pings = battle.Pings();
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].server_id(), 7);
  EXPECT_EQ(pings[0].ts(), int32_t(kStart + 18));

  battle.knobs.ping = false;
  for (int pass = 1; pass <= 4; ++pass) Pass();
  EXPECT_EQ(b->Status.load(), 1);
  EXPECT_EQ(Count("info", "Battle process marked as UNAVAILABLE: ServerId=7, SvrId=1, GrpcAddr=" +
                              battle.Addr() + ", FailCount=4, LastStatus=0"),
            1);
  battle.knobs.ping = true;
  Pass();
  EXPECT_EQ(b->Status.load(), 0);
  EXPECT_EQ(battle.Calls("SSPing"), 6);
}

}  // namespace
}  // namespace battlemgr::service
