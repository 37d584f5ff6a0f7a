// The health monitor, pass by pass, on a manual clock with a scripted pinger.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/testing/fixture.h"
#include "tarn/cluster/node/testing.h"
#include "tarn/utils/xtime/xtime.h"
#include "testing/fake_battle/fake_battle.h"
#include "testing/support/log.h"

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

  PingResult Ping(const std::string&, int32_t serverId, int32_t ts,
                  std::chrono::nanoseconds d) override {
    ++pings;
    {
      std::lock_guard l(mu);
      got.emplace_back(serverId, ts);
      deadline = d;
    }
    if (on) return {PingResult::kOK, nullptr};
    return {PingResult::kCallError, tarn::errors::New("connection refused")};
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
    mgr_->RemoveErrorRoom = [this](int32_t id) { Record("room", id); };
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
