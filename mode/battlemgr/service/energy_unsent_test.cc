// Energy calls the user-data service never got: its process is down while its address stays
// registered (the connection is refused there), or it has just come back on that address. Such a
// call is no call: never held in doubt, made again when the battle server asks again. Node "33" is
// the battle manager (process-wide RPC manager, registry on etcd); the user-data fake is served on
// a mesh server of its own, found through etcd as the RPC manager finds a game service.
#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/redis/redis.h"
#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/goods_ledger.h"
#include "mode/battlemgr/service/reply_codes.h"
#include "mode/battlemgr/testing/fixture.h"
#include "ss_battle.pb.h"
#include "ss_game.pb.h"
#include "testing/fake_services/game_fakes.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"
#include "testing/support/services.h"

namespace battlemgr::service {
namespace {

// A call's deadline: what a call waits for the service to take it.
constexpr char kSettings[] = "transport:\n  grpc:\n    client:\n      timeout: 5s\n";

struct World : fixture::World {
  std::shared_ptr<fake_services::UdataApi> udata = std::make_shared<fake_services::UdataApi>();
  std::shared_ptr<redis::Client> redis;
  BattleMgrRpc* rpc = nullptr;
};

tarn::Error MakeWorld(World& w, const std::string& etcd, const std::string& redis) {
  if (tarn::Error err = fixture::LoadSettings(kSettings)) return err;
  fixture::InitProcess();
  if (tarn::Error err = w.cluster.Make({.etcd = etcd,
                                        .redis = redis,
                                        .ns = "battle-energy-unsent",
                                        .nodeId = "33",
                                        .hostFakes = {w.udata}})) {
    return err;
  }
  if (tarn::Error err = w.cluster.Start()) return err;
  auto [rc, rerr] = fixture::RedisClient(redis);
  if (rerr) return rerr;
  w.redis = rc;
  // Players of their own: the energy tests sharing this Redis clear 5000-5999 as they start.
  if (tarn::Error err = fixture::DeleteKeys(*rc, "battle_energy:*:46[0-9][0-9]:*")) return err;
  w.manager = std::make_unique<fixture::Battle>(
      *w.cluster.node, fixture::BattleSpec{.globalProxy = true, .redis = rc, .api = true});
  w.rpc = &w.manager->api();
  return nullptr;
}

class Unsent : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = fixture::SharedWorld<World>(MakeWorld);
    if (w_) {
      ASSERT_FALSE(w_->cluster.host.Up());
    }
  }
  void TearDown() override {
    if (w_) {
      ASSERT_FALSE(w_->cluster.host.Up());
    }
  }

  pb::SSCommonRes PreCost(int64_t uid, int32_t cost, const std::string& room) {
    return fixture::PreCost(*w_->rpc, uid, cost, room);
  }
  pb::SSCommonRes Settle(int64_t uid, int32_t pre, int32_t actual, const std::string& room) {
    return fixture::Settle(*w_->rpc, uid, pre, actual, room);
  }
  std::map<std::string, std::string> Entry(int64_t uid, const std::string& room) {
    auto [entry, err] = w_->redis->HGetAll(Ledger::EntryKey(ledger::Kind::kEnergy, "", uid, room));
    EXPECT_FALSE(err) << err.Text();
    return entry;
  }
  int64_t Applied() {
    auto& u = *w_->udata;
    return u.Applied("SSCostEnergyNoReward") + u.Applied("SSGrantEnergyReward") +
           u.Applied("SSOpUdata");
  }

  tarn::testenv::LogCapture logs_;
  World* w_ = nullptr;
};

// The service is down at the start, or at the settle, or it has just come back (its connection
// still waiting to be made again): nothing is applied, nothing is held in doubt, and the battle
// server asking again once it is back ends the battle exact: 100 - 10 + 6.
TEST_F(Unsent, CallsThatNeverReachedTheServiceAreMadeAgain) {
  enum class Down { kAtStart, kAtSettle, kRestartedBeforeSettle };
  struct Case {
    const char* name;
    Down down;
  };
  const Case cases[] = {
      {"down at the start", Down::kAtStart},
      {"down at the settle", Down::kAtSettle},
      {"restarted just before the settle", Down::kRestartedBeforeSettle},
  };
  auto& host = w_->cluster.host;
  int64_t uid = 4600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++uid;
    const std::string room = "unsent-" + std::to_string(uid);
    w_->udata->SetEnergy(uid, 100);
    const int64_t doubts = GoodsInDoubt();
    if (c.down == Down::kAtStart) {
      ASSERT_FALSE(w_->cluster.HostDown());
      const int64_t applied = Applied();
      EXPECT_EQ(PreCost(uid, 10, room).code(), -2);
      EXPECT_EQ(Applied(), applied);
      EXPECT_NE(Entry(uid, room)["state"], "doubt");
      ASSERT_FALSE(host.Up());
    }
    ASSERT_EQ(PreCost(uid, 10, room).code(), 0);
    EXPECT_EQ(w_->udata->Energy(uid), 90);
    if (c.down == Down::kAtSettle) {
      ASSERT_FALSE(w_->cluster.HostDown());
      const int64_t applied = Applied();
      EXPECT_EQ(Settle(uid, 10, 4, room).code(), -2);
      EXPECT_EQ(Applied(), applied);
      EXPECT_NE(Entry(uid, room)["state"], "doubt");
      ASSERT_FALSE(host.Up());
    }
    if (c.down == Down::kRestartedBeforeSettle) {
      ASSERT_FALSE(w_->cluster.HostDown());
      // Refused once while down: the connection waits before it is tried again.
      EXPECT_EQ(PreCost(uid, 10, room + "-down").code(), -2);
      ASSERT_FALSE(host.Up());
    }
    EXPECT_EQ(Settle(uid, 10, 4, room).code(), 0);
    EXPECT_EQ(w_->udata->Energy(uid), 96);
    EXPECT_EQ(Entry(uid, room)["state"], "done");
    EXPECT_EQ(GoodsInDoubt(), doubts);
  }
  EXPECT_EQ(fixture::Count(logs_, "energy held in doubt"), 0);
}

// A grant cut in flight (its outcome unknown: held in doubt), then the refund refused at the
// connection (never sent: still owed). The entry in doubt lists the refund as owed, and the
// battle server settling again makes it once the service is back: the grant stays in doubt.
TEST_F(Unsent, ACallOwedBehindOneInDoubtIsListedAndMade) {
  const int64_t uid = 4610;
  const std::string room = "owed-" + std::to_string(uid);
  w_->udata->SetEnergy(uid, 100);
  ASSERT_EQ(PreCost(uid, 10, room).code(), 0);
  auto& host = w_->cluster.host;
  const int64_t refunds = w_->udata->Applied("SSOpUdata");
  w_->udata->Hold("SSGrantEnergyReward");
  pb::SSCommonRes first;
  std::thread settle([&] { first = Settle(uid, 10, 4, room); });
  const bool held =
      tarn::testenv::Eventually([&] { return w_->udata->Holding("SSGrantEnergyReward") == 1; });
  host.Down();  // the grant's connection is cut; the refund finds none
  settle.join();
  w_->udata->Release("SSGrantEnergyReward");
  ASSERT_TRUE(held);
  EXPECT_EQ(first.code(), kApiOutcomeUnknown);
  EXPECT_EQ(w_->udata->Applied("SSOpUdata"), refunds) << "the refund went out";
  auto entry = Entry(uid, room);
  EXPECT_EQ(entry["state"], "doubt");
  EXPECT_EQ(entry["doubt_grant"], "4");
  EXPECT_EQ(entry["owed_refund"], "6");

  ASSERT_FALSE(host.Up());
  pb::SSCommonRes again = Settle(uid, 10, 4, room);
  EXPECT_EQ(again.code(), kApiOutcomeUnknown) << again.message();
  EXPECT_EQ(w_->udata->Energy(uid), 96);
  EXPECT_EQ(w_->udata->Applied("SSOpUdata"), refunds + 1);
  entry = Entry(uid, room);
  EXPECT_EQ(entry["state"], "doubt");
  EXPECT_EQ(entry["doubt_grant"], "4");
  EXPECT_EQ(entry.count("owed_refund"), 0u);
  // Nothing is owed any more: a later settle calls nothing.
  const int64_t calls = w_->udata->Calls("SSOpUdata") + w_->udata->Calls("SSGrantEnergyReward");
  EXPECT_EQ(Settle(uid, 10, 4, room).code(), kApiOutcomeUnknown);
  EXPECT_EQ(w_->udata->Calls("SSOpUdata") + w_->udata->Calls("SSGrantEnergyReward"), calls);
  EXPECT_EQ(w_->udata->Energy(uid), 96);
}

}  // namespace
}  // namespace battlemgr::service
