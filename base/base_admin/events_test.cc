// The session events of the service base and their fan-out to every manager.
#include <gtest/gtest.h>

#include "base/base_admin/test_fixture.h"

namespace base_admin {
namespace {

// ---- session events ----

TEST_F(BaseAdminTest, DisconnectMatrix) {
  struct Case {
    const char* name;
    std::string cached_gid;
    int64_t cached_cid;
    std::string gid;
    int64_t cid;
    bool accepted;
  };
  // Each row pairs a cached session with an event. In the last row both gates are empty and thus
  // equal, yet the event is refused because an empty event gate never matches.
  std::vector<Case> cases{
      {"same gate and connection", "g1", 5, "g1", 5, true},
      {"cached connection 0", "g1", 0, "g1", 9, true},
      {"other connection", "g1", 5, "g1", 6, false},
      {"other gate", "g1", 5, "g2", 5, false},
      {"empty event gate", "", 0, "", 0, false},
  };
  int64_t uid = 100;
  int hooks = 0;
  // Registered once, since the manager keeps its hooks; the counter is reset for each row instead.
  mgr_->AddDisconnectHook([&](NodeContext&) { ++hooks; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows use users 101 to 105, so no row sees the session of an earlier one.
    ++uid;
    // Removes any leftover key, so that a missing offline_time later proves the handler wrote
    // nothing.
    ASSERT_FALSE(rc_->Delete("uid_" + std::to_string(uid)));
    auto u = Online(uid, c.cached_gid, c.cached_cid);
    clock_.Advance(1s);
    hooks = 0;
    EventCtx ctx(node_->GetProxy(), uid, c.gid, c.cid);
    bool run = mgr_->EventDisconnectHandler(&ctx);
    // The same pairing of handler and hooks as in DispatchDisconnect.
    if (run) mgr_->runDisconnectHooks(ctx);
    EXPECT_EQ(run, c.accepted);
    EXPECT_EQ(hooks, c.accepted ? 1 : 0);
    EXPECT_EQ(u->IsOnline(), !c.accepted);
    auto [ot, err] = rc_->HGet("uid_" + std::to_string(uid), "offline_time");
    if (c.accepted) {
      EXPECT_EQ(u->GetOfflineTime(), NowUnix());
      EXPECT_EQ(ot, std::to_string(NowUnix()));
      EXPECT_EQ(u->GetUserGID(), "");
      EXPECT_EQ(u->GetUserCID(), 0);
    } else {
      // A refused event leaves Redis untouched as well as the cached gate.
      EXPECT_TRUE(tarn::Is(err, tarn::redis::ErrNil()));
      EXPECT_EQ(u->GetUserGID(), c.cached_gid);
    }
    EXPECT_TRUE(users_->IsExist(uid));  // stays registered and bound
    tarn::IgnoreOnTeardown(rc_->Delete("uid_" + std::to_string(uid)));
  }
}

// User 50 is never added to the manager, so the result comes from comparing the event's gate with
// the located one.
TEST_F(BaseAdminTest, DisconnectOfUnheldUserFollowsTheLocator) {
  struct Case {
    const char* name;
    std::optional<std::string> located;  // none: not located
    bool fail;
    std::string gid;
    bool hooks;
  };
  // A failed lookup still lets the hooks run. In the last row the located g2 plays no part,
  // because an empty event gate returns before the lookup.
  for (const Case& c : std::vector<Case>{{"not located", std::nullopt, false, "g1", true},
                                         {"moved to another gate", "g2", false, "g1", false},
                                         {"still on this gate", "g1", false, "g1", true},
                                         {"locator fails", std::nullopt, true, "g1", true},
                                         {"event without gate", "g2", false, "", true}}) {
    SCOPED_TRACE(c.name);
    // Clears the gate set by the previous row, which would otherwise answer for the rows that
    // locate nothing.
    proxy_->ClearGates();
    if (c.located) proxy_->SetGate(50, *c.located);
    if (c.fail) proxy_->FailGate(50);
    EventCtx ctx(node_->GetProxy(), 50, c.gid, 1);
    EXPECT_EQ(mgr_->EventDisconnectHandler(&ctx), c.hooks);
    // Handling the event must not add the user to the manager.
    EXPECT_FALSE(users_->IsExist(50));
  }
  // User 0 and a null context are refused before the locator is asked, even though this event
  // names a gate.
  EventCtx none(node_->GetProxy(), 0, "g1", 1);
  EXPECT_FALSE(mgr_->EventDisconnectHandler(&none));
  EXPECT_FALSE(mgr_->EventDisconnectHandler(nullptr));
}

TEST_F(BaseAdminTest, ConnectAndReconnectRefreshHeldUsersOnly) {
  EventCtx zero(node_->GetProxy(), 0, "g1", 1);
  mgr_->EventConnectHandler(&zero);
  EventCtx stranger(node_->GetProxy(), 77, "g1", 1);
  mgr_->EventConnectHandler(&stranger);
  // User 0 stops at the first check and user 77 at IsExist, both ahead of BindGate.
  EXPECT_EQ(zero.binds + stranger.binds, 0);
  EXPECT_FALSE(users_->IsExist(77));

  auto u = std::make_shared<TestUser>(8, "battleapi");
  users_->AddUserToMap(8, u);
  EventCtx conn(node_->GetProxy(), 8, "g3", 12);
  mgr_->EventConnectHandler(&conn);
  EXPECT_EQ(conn.binds, 1);
  EXPECT_TRUE(u->IsOnline());
  EXPECT_EQ(u->GetUserGID(), "g3");
  EXPECT_EQ(u->GetUserCID(), 12);
  EXPECT_EQ(u->GetOfflineTime(), 0);

  EventCtx re(node_->GetProxy(), 8, "g4", 13);
  // A nonzero time, so the 0 expected below can only come from the reconnect handler.
  u->SetOfflineTime(9);
  mgr_->EventReconnectHandler(&re);
  // A reconnect moves the session from g3 and 12 to g4 and 13 without binding the gate again.
  EXPECT_EQ(re.binds, 0);
  EXPECT_EQ(u->GetUserGID(), "g4");
  EXPECT_EQ(u->GetUserCID(), 13);
  EXPECT_EQ(u->GetOfflineTime(), 0);
}

TEST_F(BaseAdminTest, DispatcherReachesEachManagerOnceAndRunsHooksInOrder) {
  TestMgr other;
  other.Proxy = &node_->GetProxy();
  other.ModeName = "second";
  other.SetRedisClient(rc_);
  other.Init();
  defaultBaseEventDispatcher().RegisterMgr(&other);  // twice: still once
  auto users2 = std::make_shared<BaseUserMgr>();
  other.SetUserMgr(users2);

  std::vector<std::string> order;
  mgr_->AddDisconnectHook([&](NodeContext&) { order.push_back("a1"); });
  mgr_->AddDisconnectHook([&](NodeContext&) { order.push_back("a2"); });
  other.AddDisconnectHook([&](NodeContext&) { order.push_back("b1"); });

  // Both managers hold a user 5 of their own with the same session, so a single event has to clear
  // two separate objects.
  auto u1 = Online(5, "g1", 1);
  auto u2 = std::make_shared<TestUser>(5, "second");
  users2->AddUserToMap(5, u2);
  u2->SetUserGID("g1");
  u2->SetUserCID(1);
  u2->SetOnline(true);

  EventCtx ctx(node_->GetProxy(), 5, "g1", 1);
  defaultBaseEventDispatcher().DispatchDisconnect(ctx);
  // Managers are reached in registration order, and within each one the hooks run in the order
  // they were added. A second b1 would mean the repeated registration had counted.
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_FALSE(u1->IsOnline());
  EXPECT_FALSE(u2->IsOnline());
  // The dispatcher is process-wide and keeps raw pointers, while this manager lives on the stack,
  // so it is closed before it goes out of scope.
  tarn::IgnoreOnTeardown(other.Close());
}

}  // namespace
}  // namespace base_admin
