// Registration, load-balancer addresses, the retire switch and the statistics job against Redis.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/redis/redis.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "mode/battlemgr/testing/fixture.h"
#include "tarn/cluster/node/loop_wait.h"
#include "tarn/utils/xtime/xtime.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"
#include "testing/support/services.h"

namespace battlemgr::service {
namespace {

using namespace std::chrono_literals;
using tarn::testenv::Eventually;

// Stands in for the user manager. It derives from both bases because BattleMgr reaches the
// per-server user lists by casting its UserMgr to BattleUsers; without the second base the cast
// gives null and no server would show any users.
class FakeUsers : public base_admin::BaseUserMgr, public BattleUsers {
 public:
  SvridMap svrids;
  SvridMap SvridPlaying() override { return svrids; }
  void NotifyBattleError(int32_t) override {}
};

using fixture::Logged;

// 2026-12-14 12:00:00 UTC.
constexpr int64_t kStart = 1797249600;

// Runs the manager against a real Redis with a hand-driven clock, so times written to records and
// Redis fields can be compared exactly. Each test gets a new manager, so SvrId numbering starts
// again at 1.
class BattleListRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string addr = tarn::testenv::RedisAddr();
    TARN_REQUIRE_SERVICE(!addr.empty(), "TARN_TEST_REDIS_ADDR");
    tarn::Error err;
    std::tie(rc_, err) = fixture::RedisClient(addr, tarn::testenv::kRedisDbBattleList);
    ASSERT_FALSE(err) << err.Text();
    // Leftovers of an earlier run would change results: a battle_proxy field replaces the
    // registered SvrAddr, and old statistics fields break the exact map comparisons below.
    ASSERT_FALSE(rc_->Delete("battle_proxy"));
    ASSERT_FALSE(rc_->Delete("battle_playing"));
    ASSERT_FALSE(rc_->Delete(Day()));
    for (int id : {1, 2, 3, 4, 5})
      ASSERT_FALSE(rc_->Delete("retire_conf:battle_" + std::to_string(id)));

    w_ = std::make_unique<fixture::LocalBattle>(
        fixture::NodeSpec{}, fixture::BattleSpec{.clock = &clock_, .redis = rc_});
    mgr_ = &w_->mgr();
    users_ = std::make_shared<FakeUsers>();
    mgr_->SetUserMgr(users_);
  }

  // SetUp may have stopped before w_ was made, hence the null check.
  void TearDown() override {
    if (w_) {
      EXPECT_FALSE(w_->Close());
    }
    w_.reset();
  }

  // Builds the day key the way the statistics job does, in local time, so both agree whatever the
  // time zone of the machine.
  static std::string Day() {
    std::time_t t = kStart;
    std::tm tm{};
    localtime_r(&t, &tm);
    char day[16];
    std::strftime(day, sizeof day, "%Y%m%d", &tm);
    return std::string("playing_") + day;
  }

  // The record handed to the manager (dropped when the server is listed already).
  BattleInfoPtr Register(int32_t serverId, const std::string& svr, const std::string& grpc,
                         int32_t maxRoom = 10) {
    auto info = fixture::NewBattleInfo(
        {.serverId = serverId, .grpcAddr = grpc, .svrAddr = svr, .maxRoom = maxRoom, .name = "b"});
    mgr_->AddBattleInfo(info);
    return info;
  }

  tarn::testenv::LogCapture logs_;
  // Declared before w_, which is given a pointer to it: members are destroyed in reverse order, so
  // the clock outlives its user.
  tarn::xtime::ManualClock clock_{tarn::xtime::SysTime(std::chrono::seconds(kStart))};
  std::shared_ptr<redis::Client> rc_;
  std::unique_ptr<fixture::LocalBattle> w_;
  // Borrowed from w_, so it is valid only until TearDown resets w_.
  BattleMgr* mgr_ = nullptr;
  std::shared_ptr<FakeUsers> users_;
};

TEST_F(BattleListRedis, RegisterAgainKeepsRecordAndResetsHealth) {
  auto first = Register(1, "127.0.0.1:7001", "127.0.0.1:9100");
  EXPECT_EQ(first->SvrId, 1);
  EXPECT_EQ(first->LastRegisterTime, kStart);
  // There is no battle_proxy field for this server, so the lookup reports an error and the
  // registered address is kept.
  EXPECT_TRUE(Logged(logs_, "info", "GetBattleLB serverId=1 获取哈希字段失败: "));
  // Puts the record in the state of a server that was given up, which the next registration has to
  // undo.
  first->Status = 1;
  first->FailCount = 6;

  clock_.Advance(30s);
  auto again = Register(1, "127.0.0.1:7001", "127.0.0.1:9200", 50);
  ASSERT_EQ(mgr_->BattleList().size(), 1u);
  // A SvrId is handed out only when a record is listed. The 0 shows that this object was not
  // stored and that its values were copied into the first one.
  EXPECT_EQ(again->SvrId, 0);  // dropped
  EXPECT_EQ(first->Status.load(), 0);
  EXPECT_EQ(first->FailCount.load(), 0);
  EXPECT_EQ(first->GrpcAddr, "127.0.0.1:9200");
  EXPECT_EQ(first->MaxRoom, 50);
  EXPECT_EQ(first->LastRegisterTime, kStart + 30);
  EXPECT_TRUE(Logged(logs_, "info",
                     "AddBattleInfo: ServerId 1 SvrAddr 127.0.0.1:7001 SvrId 1 already exists, "
                     "update GrpcAddr 127.0.0.1:9200 MaxRoom 50"));
}

// A full list makes room for a new registration by dropping an unavailable record, the one
// unavailable longest first; while every record is available a new one is refused.
TEST_F(BattleListRedis, UnavailableServersGiveTheirSlotToANewOne) {
  // Returns the admission error, so a true result below means the registration was refused. The
  // list is bounded to 4 servers.
  auto admit = [&](int32_t serverId) {
    return mgr_->AdmitBattleInfo(
        fixture::NewBattleInfo({.serverId = serverId,
                                .grpcAddr = "127.0.0.1:9100",
                                .svrAddr = "10.0.0." + std::to_string(serverId) + ":7001"}),
        4);
  };
  for (int32_t id : {101, 102, 103, 104}) ASSERT_FALSE(admit(id));
  EXPECT_TRUE(admit(105));
  auto list = mgr_->BattleList();
  ASSERT_EQ(list.size(), 4u);
  mgr_->markBattleUnavailable(list[2]);  // 103, then 101 ten seconds later
  clock_.Advance(10s);
  mgr_->markBattleUnavailable(list[0]);
  // 103 has been unavailable since kStart and 101 since kStart + 10, so 105 takes the slot of 103
  // and 106 that of 101. After that all four records are available again and 107 is refused.
  EXPECT_FALSE(admit(105));
  EXPECT_FALSE(admit(106));
  EXPECT_TRUE(admit(107));
  std::vector<int32_t> ids;
  for (const auto& b : mgr_->BattleList()) ids.push_back(b->ServerId);
  // Dropping keeps the order of the others and a new record goes to the end: 102, 104, 105, 106.
  EXPECT_EQ(ids, (std::vector<int32_t>{102, 104, 105, 106}));
  EXPECT_TRUE(Logged(logs_, "info",
                     "Battle process dropped for a new registration: ServerId=103, SvrId=3"));
  EXPECT_TRUE(Logged(logs_, "info",
                     "Battle process dropped for a new registration: ServerId=101, SvrId=1"));
}

TEST_F(BattleListRedis, LoadBalancerAddress) {
  // Two servers behind one load-balancer entry with the same ServerId are one record.
  ASSERT_FALSE(rc_->HSet("battle_proxy", "2", "10.1.1.1:80"));
  auto a = Register(2, "127.0.0.1:7001", "127.0.0.1:9100");
  // The load-balancer address replaces 7002 before the list is searched, so ServerId and SvrAddr
  // both match the first record, which only takes over the new gRPC address.
  auto b = Register(2, "127.0.0.1:7002", "127.0.0.1:9101");
  EXPECT_EQ(a->SvrAddr, "10.1.1.1:80");
  ASSERT_EQ(mgr_->BattleList().size(), 1u);
  // The argument is the SvrId, 1, not the ServerId, 2.
  EXPECT_EQ(mgr_->GetBattleGrpcAddr(1), "127.0.0.1:9101");
  EXPECT_TRUE(Logged(logs_, "info",
                     "battleMgr.GetBattleLB: serverId=2, svr_addr=127.0.0.1:7001, "
                     "lb_ip=10.1.1.1, lb_port=80"));

  // A malformed entry keeps the registered address.
  ASSERT_FALSE(rc_->HSet("battle_proxy", "3", "a:b:c"));
  auto c = Register(3, "127.0.0.1:7003", "127.0.0.1:9103");
  EXPECT_EQ(c->SvrAddr, "127.0.0.1:7003");
  // The second registration of server 2 used up no number, so this one is 2 and not 3.
  EXPECT_EQ(c->SvrId, 2);
  EXPECT_TRUE(Logged(logs_, "info", "lb_info format error: a:b:c"));
}

TEST_F(BattleListRedis, RetireSwitch) {
  struct Case {
    const char* value;  // nullptr: no key
    bool retired;
  } cases[] = {{"1", true}, {"1 ", false}, {"true", false}, {"0", false}, {nullptr, false}};
  // Only the exact text "1" retires a server. A missing key counts as a failed read, which is
  // logged and leaves the server in service.
  for (const auto& c : cases) {
    if (c.value) {
      ASSERT_FALSE(rc_->Set("retire_conf:battle_4", std::string_view(c.value)));
    } else {
      ASSERT_FALSE(rc_->Delete("retire_conf:battle_4"));
    }
    EXPECT_EQ(mgr_->IsRetire(4), c.retired) << (c.value ? c.value : "(none)");
  }
  EXPECT_TRUE(Logged(logs_, "info", "获取哈希字段失败 str_key:retire_conf:battle_4 ,err: "));
}

TEST_F(BattleListRedis, StatisticsJob) {
  // No server yet: only the day's total, 0.
  mgr_->GetLeastPlayerBattleInfo();
  auto [day, err] = rc_->HGetAll(Day());
  ASSERT_FALSE(err);
  // The field is the node id and the time of the run, so each run at a new time adds a field.
  EXPECT_EQ(day, (std::map<std::string, std::string>{{"bm1_" + std::to_string(kStart), "0"}}));
  auto [exists, eerr] = rc_->Exists("battle_playing");
  EXPECT_FALSE(exists);

  auto a = Register(4, "127.0.0.1:7001", "127.0.0.1:9100");
  auto b = Register(5, "127.0.0.1:7002", "127.0.0.1:9101");
  b->Status = 1;  // unavailable servers are counted as well
  // User 14 sits under Svrid 0, which no listed server has, so the job leaves it out: the total is
  // 2 + 1 = 3, not 4.
  users_->svrids = {{a->SvrId, {11, 12}}, {b->SvrId, {13}}, {0, {14}}};
  ASSERT_FALSE(rc_->Set("retire_conf:battle_5", std::string_view("1")));
  // An unavailable server is not chosen even when asked for.
  EXPECT_EQ(std::get<1>(mgr_->GetBattleAddr(501, "127.0.0.1:7002")), a->SvrId);
  b->Status = 0;
  // The switch takes effect only when the job has run.
  EXPECT_EQ(std::get<1>(mgr_->GetBattleAddr(501, "127.0.0.1:7002")), b->SvrId);

  clock_.Advance(180s);
  mgr_->GetLeastPlayerBattleInfo();
  EXPECT_FALSE(a->IsRetired);
  EXPECT_TRUE(b->IsRetired);
  EXPECT_EQ(std::get<1>(mgr_->GetBattleAddr(501, "127.0.0.1:7002")), a->SvrId);

  auto [playing, perr] = rc_->HGetAll("battle_playing");
  ASSERT_FALSE(perr);
  EXPECT_EQ(playing, (std::map<std::string, std::string>{{"bm1_4", "2"}, {"bm1_5", "1"}}));
  auto [ttl, terr] = rc_->Do({"TTL", "battle_playing"});
  ASSERT_FALSE(terr);
  EXPECT_EQ(ttl.integer, -1);  // never expires

  auto [day2, derr] = rc_->HGetAll(Day());
  ASSERT_FALSE(derr);
  EXPECT_EQ(day2.at("bm1_" + std::to_string(kStart + 180)), "3");
  auto [dttl, dterr] = rc_->Do({"TTL", Day()});
  ASSERT_FALSE(dterr);
  // Redis counts the 180 days in real time, not by the manual clock; the 60 s allow for the time
  // between the write and this check.
  EXPECT_GT(dttl.integer, 180 * 86400 - 60);
  EXPECT_LE(dttl.integer, 180 * 86400);
}

// Run by its timer on the dispatch loop, the statistics job asks Redis on a task: with Redis hung,
// the loop goes on with other work, and the retire switch it read is applied once Redis answers.
TEST(BattleListHungRedis, TheJobOnTheLoopAsksRedisOffIt) {
  // A private server, since the test hangs it and would stall others sharing it.
  fixture::OwnRedis redis;
  ASSERT_TRUE(redis.ok());
  auto [rc, err] = redis.Client();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(rc->Set("retire_conf:battle_6", std::string_view("1")));
  // The router is what carries the Redis work off the loop; without one the job would ask Redis in
  // place.
  fixture::LocalBattle w(fixture::NodeSpec{.id = "bm-stats"},
                         fixture::BattleSpec{.redis = rc, .router = true});
  BattleMgr& mgr = w.mgr();
  BattleInfoPtr b = fixture::AddBattle(mgr, {.serverId = 6});
  ASSERT_TRUE(b);
  // The job sets IsRetired on the dispatch loop, so the test reads it there too instead of racing
  // with it.
  auto onLoop = [&](std::function<void()> fn) {
    ASSERT_TRUE(tarn::cluster::node::InvokeOnLoopAndWait(&w.proxy(), std::move(fn)));
  };

  redis.Stop();
  w.proxy().Invoke([&] { mgr.GetLeastPlayerBattleInfo(); });
  // Posted after the job: it runs once the job has left the loop (the client waits 120 s).
  std::atomic<int> retiredMeanwhile{-1};
  // -1 means not run yet. The job cannot have applied the switch while Redis hangs, so the value
  // read is 0.
  w.proxy().Invoke([&] { retiredMeanwhile = b->IsRetired; });
  EXPECT_TRUE(Eventually([&] { return retiredMeanwhile.load() >= 0; }))
      << "the loop waited for Redis";
  EXPECT_EQ(retiredMeanwhile.load(), 0);
  redis.Continue();

  bool retired = false;
  EXPECT_TRUE(Eventually([&] {
    onLoop([&] { retired = b->IsRetired; });
    return retired;
  }));
  // The count is written before the switch is applied, so once the flag is seen this field is
  // there.
  auto [playing, perr] = rc->HGetAll("battle_playing");
  ASSERT_FALSE(perr);
  EXPECT_EQ(playing, (std::map<std::string, std::string>{{"bm-stats_6", "0"}}));
  EXPECT_FALSE(w.Close());
}

}  // namespace
}  // namespace battlemgr::service
