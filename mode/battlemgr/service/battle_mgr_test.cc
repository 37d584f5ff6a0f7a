// Init and Close of the battle manager on a node whose link operations are recorded: Init builds
// every part in order; Close leaves nothing that would hold the closing node (users' bindings,
// their actors, the two armed jobs).
#include "mode/battlemgr/service/battle_mgr.h"

#include <gtest/gtest.h>

#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "mode/battlemgr/service/router.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "mode/battlemgr/testing/fixture.h"
#include "tarn/cluster/node/testing.h"
#include "tarn/encoding/registry.h"
#include "tarn/etc/etc.h"
#include "tarn/task/task.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"

namespace battlemgr::service {
namespace {

namespace node = tarn::cluster::node;
using namespace std::chrono_literals;

std::vector<std::string> Matching(const std::vector<std::string>& lines,
                                  const std::vector<std::string>& wanted) {
  std::vector<std::string> got;
  for (const auto& l : lines) {
    for (const auto& w : wanted) {
      if (l.rfind(w, 0) == 0) got.push_back(w);
    }
  }
  return got;
}

TEST(BattleMgrInit, BuildsThePartsInOrderAndCloseReleasesTheNode) {
  static bool once = [] {
    tarn::encoding::Init();
    tarn::task::SetPool(tarn::task::NewPool());
    return true;
  }();
  (void)once;
  tarn::testenv::LogCapture logs;
  auto store = tarn::etc::Configurator();
  ASSERT_FALSE(store->Set("etc.web_url", tarn::Dyn::Text("http://127.0.0.1:1")));
  // No BattleMgrApi: the error line only.
  ASSERT_FALSE(store->Set("etc.cluster.node.addr2", tarn::Dyn()));
  ASSERT_FALSE(
      store->Set("etc.redis.default.addrs", tarn::Dyn::List({tarn::Dyn::Text("127.0.0.1:1")})));
  ASSERT_FALSE(store->Set("etc.redis.default.dialTimeout", tarn::Dyn::Text("200ms")));

  node::Options o;
  o.id = "31";
  o.name = "battle";
  o.codec = tarn::encoding::Invoke("proto");
  auto n = node::testing::NewRecordingNode(o);
  BattleMgr mgr;
  mgr.Proxy = &n->GetProxy();
  mgr.Init();
  n->StartLoopForTest();

  EXPECT_EQ(Matching(logs.Messages("info"),
                     {"BaseMgr initialized", "BattleMgr initialized", "battleMgr.InitAddrMap",
                      "BattleMgrRouter Init", "BattleMgr WebUrl=http://127.0.0.1:1",
                      "BattleMgr Init with polling monitor"}),
            (std::vector<std::string>{"BaseMgr initialized", "BattleMgr initialized",
                                      "battleMgr.InitAddrMap", "BattleMgrRouter Init",
                                      "BattleMgr WebUrl=http://127.0.0.1:1",
                                      "BattleMgr Init with polling monitor"}));
  EXPECT_EQ(Matching(logs.Messages("error"), {"etc.cluster.node.addr2 is empty"}).size(), 1u);
  ASSERT_TRUE(mgr.RoomMgr && mgr.MatchMgr && mgr.router && mgr.rpc && mgr.Users());
  EXPECT_EQ(mgr.RoomMgr->GetBattleMgrId(), "31");
  EXPECT_EQ(mgr.MatchMgr->GetBattleMgrId(), "31");
  EXPECT_EQ(mgr.Users()->GetDBChan()->Capacity(), 1000u);
  EXPECT_TRUE(mgr.EventBus());
  EXPECT_EQ(mgr.rpc->Addr(), "");

  // Two users: each bound under two names and with a counted actor.
  const int64_t armed = n->WaitCount();
  ASSERT_TRUE(mgr.Users()->GetUser(501));
  ASSERT_TRUE(mgr.Users()->GetUser(502));
  EXPECT_GT(n->WaitCount(), armed);

  EXPECT_FALSE(mgr.Close());
  EXPECT_EQ(n->WaitCount(), 0) << "the close would wait for this many";
  EXPECT_TRUE(mgr.Users()->GetAllUidLiist().empty());
  EXPECT_FALSE(n->GetProxy().GetActor(kUserActorKind, "501").second);
  n->Close();
  n->Destroy();
  EXPECT_FALSE(store->Set("etc.redis.default.addrs", tarn::Dyn()));
  EXPECT_FALSE(store->Set("etc.redis.default.dialTimeout", tarn::Dyn()));
}

// A node started while its Redis is paused goes on without it, and tries again until it
// answers: once Redis is back the manager has its client (energy, retire and stop-server checks
// read it), with no restart.
TEST(BattleMgrInit, ARedisAwayAtStartIsTriedAgainUntilItAnswers) {
  if (!fixture::RequireEtcdAndRedis()) return;
  fixture::InitProcess();
  tarn::testenv::LogCapture logs;
  fixture::OwnRedis redis;
  ASSERT_TRUE(redis.ok());
  redis.Stop();
  auto store = tarn::etc::Configurator();
  ASSERT_FALSE(
      store->Set("etc.redis.default.addrs", tarn::Dyn::List({tarn::Dyn::Text(redis.addr())})));
  ASSERT_FALSE(store->Set("etc.redis.default.dialTimeout", tarn::Dyn::Text("200ms")));

  fixture::Node n(fixture::NodeSpec{.id = "32"});
  base_admin::BaseMgr mgr;
  mgr.Proxy = &n.proxy();
  mgr.ModeName = "battleapi";
  mgr.Init();
  EXPECT_FALSE(mgr.RedisClient());
  EXPECT_EQ(Matching(logs.Messages("error"), {"failed to connect to redis"}).size(), 1u);

  redis.Continue();
  ASSERT_TRUE(tarn::testenv::Eventually([&] { return mgr.RedisClient() != nullptr; }, 60s));
  auto rc = mgr.RedisClient();
  ASSERT_FALSE(rc->Set("battle-mgr-redis-start", "1"));
  EXPECT_EQ(rc->Get("battle-mgr-redis-start").first, "1");
  mgr.StopTasks();
  n.Close();
  EXPECT_FALSE(store->Set("etc.redis.default.addrs", tarn::Dyn()));
  EXPECT_FALSE(store->Set("etc.redis.default.dialTimeout", tarn::Dyn()));
}

}  // namespace
}  // namespace battlemgr::service
