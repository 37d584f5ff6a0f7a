// The base user registry and the base user: bindings, releases, pushes, loads and items.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/base_admin/test_fixture.h"
#include "testing/support/paths.h"

namespace base_admin {
namespace {

// ---- user registry ----

TEST_F(BaseAdminTest, AddThenRemoveLeavesCountAndBindingsAsTheyWere) {
  int before = users_->GetOnlineCount();
  int64_t wait_before = node_->WaitCount();
  auto u = std::make_shared<TestUser>(11, "battleapi");
  users_->AddUserToMap(11, u);
  EXPECT_EQ(users_->GetOnlineCount(), before + 1);
  EXPECT_EQ(node_->WaitCount(), wait_before + 2);  // under the node's name and the mode name
  EXPECT_EQ(proxy_->Binds(11, "battle:x"), 1);
  EXPECT_EQ(proxy_->Binds(11, "battleapi"), 1);

  users_->AddUserToMap(11, u);  // re-adding: no second count or binding
  EXPECT_EQ(users_->GetOnlineCount(), before + 1);
  EXPECT_EQ(proxy_->BindCalls(), 2);

  // Racing removals unbind once.
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { users_->RemoveUser(11); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(users_->GetOnlineCount(), before);
  users_->WaitReleases();
  EXPECT_EQ(node_->WaitCount(), wait_before);
  EXPECT_EQ(proxy_->Binds(11, "battle:x"), 0);
  EXPECT_EQ(proxy_->Binds(11, "battleapi"), 0);
  EXPECT_EQ(proxy_->UnbindCalls(), 2);

  users_->RemoveUser(12345);  // not held: nothing
  users_->AddUser(13);        // neither counted nor bound, so removing unbinds nothing
  users_->RemoveUser(13);
  users_->WaitReleases();
  EXPECT_EQ(proxy_->UnbindCalls(), 2);
  EXPECT_EQ(users_->GetOnlineCount(), before);
  EXPECT_EQ(users_->GetUserByID(0), nullptr);
  EXPECT_EQ(users_->GetUser(0), nullptr);
}

// A removal takes the user out at once and releases its bindings afterwards, off the caller: the
// locator holds every unbind here, and the removal returns all the same. A record made again for
// the id meanwhile binds only once that release has ended (unbind before bind in the locator), and
// its replies wait for that binding; on the caller (it waits) as without waiting (it queues).
TEST_F(BaseAdminTest, RemovalReleasesOffTheCallerAndANewRecordBindsAfterIt) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "bind without waiting" : "bind on the caller");
    users_->SetBindAsync(async);
    const int64_t uid = async ? 32 : 31;
    users_->AddUserToMap(uid, std::make_shared<TestUser>(uid, "battleapi"));
    proxy_->HoldUnbinds(true);
    auto removed = std::async(std::launch::async, [&] { users_->RemoveUser(uid); });
    ASSERT_EQ(removed.wait_for(10s), std::future_status::ready) << "the removal waited";
    EXPECT_FALSE(users_->IsExist(uid));
    EXPECT_EQ(users_->ReleasesPending(), 1u);

    auto again = std::make_shared<TestUser>(uid, "battleapi");
    auto readded = std::async(std::launch::async, [&] { users_->AddUserToMap(uid, again); });
    std::atomic<bool> replied{false};
    if (async) {
      ASSERT_EQ(readded.wait_for(10s), std::future_status::ready) << "the new record waited";
      EXPECT_TRUE(users_->IsExist(uid));
      again->AfterBinding([&] { replied = true; });
      EXPECT_FALSE(replied.load()) << "a reply went out before the binding";
    }
    proxy_->HoldUnbinds(false);
    readded.wait();
    users_->WaitReleases();
    EXPECT_TRUE(Eventually([&] { return proxy_->Binds(uid, "battleapi") == 1; }));
    EXPECT_EQ(proxy_->Ops(uid), (std::vector<std::string>{
                                    "bind " + std::to_string(uid) + " battle:x",
                                    "bind " + std::to_string(uid) + " battleapi",
                                    "unbind " + std::to_string(uid) + " battle:x",
                                    "unbind " + std::to_string(uid) + " battleapi",
                                    "bind " + std::to_string(uid) + " battle:x",
                                    "bind " + std::to_string(uid) + " battleapi",
                                }));
    EXPECT_EQ(proxy_->Binds(uid, "battle:x"), 1);
    if (async) {
      EXPECT_TRUE(replied.load());
    }
    users_->RemoveUser(uid);
    users_->WaitReleases();
  }
  users_->SetBindAsync(false);
}

// A user bound without waiting keeps itself until its bindings' outcomes are in, and nothing of the
// binding holds it after: once removed and released, the record is gone.
TEST_F(BaseAdminTest, AUserBoundWithoutWaitingIsFreedOnceRemoved) {
  users_->SetBindAsync(true);
  std::weak_ptr<TestUser> weak;
  {
    auto u = std::make_shared<TestUser>(41, "battleapi");
    weak = u;
    users_->AddUserToMap(41, u);
    bool replied = false;
    u->AfterBinding([&] { replied = true; });
    EXPECT_TRUE(replied);
    EXPECT_EQ(proxy_->Binds(41, "battle:x"), 1);
    EXPECT_EQ(proxy_->Binds(41, "battleapi"), 1);
  }
  EXPECT_FALSE(weak.expired()) << "the registry holds it";
  users_->RemoveUser(41);
  users_->WaitReleases();
  EXPECT_EQ(proxy_->Binds(41, "battleapi"), 0);
  EXPECT_TRUE(weak.expired());
  users_->SetBindAsync(false);
}

// The service's close releases its users many at a time and gives up at its deadline: with the
// locator holding every unbind, the releases still waiting end once it has passed.
TEST_F(BaseAdminTest, RemoveAllGivesUpAtItsDeadline) {
  for (int64_t uid = 60; uid < 70; ++uid) Online(uid);
  proxy_->HoldUnbinds(true);
  auto done = std::async(std::launch::async, [&] {
    return users_->RemoveAll(std::chrono::steady_clock::now() + 100ms);
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), 10u);
  EXPECT_TRUE(users_->GetAllUidLiist().empty());
  EXPECT_EQ(users_->ReleasesPending(), 0u);
  EXPECT_EQ(proxy_->UnbindCalls(), 0);
  // Their unbinds failed together: one line and one sum for the 20 bindings, not a line each.
  auto failures = [&](int* lines) {
    int users = 0;
    *lines = 0;
    for (const std::string& m : logs_.Messages("warn")) {
      if (m.find("unbind") == std::string::npos) continue;
      ++*lines;
      int n = 0;
      users += std::sscanf(m.c_str(), "failed unbinds of users' nodes: %d more", &n) == 1 ? n : 1;
    }
    return users;
  };
  int lines = 0;
  EXPECT_TRUE(tarn::testenv::Eventually([&] { return failures(&lines) == 2 * 10; }, 10s));
  EXPECT_LE(lines, 2);
  proxy_->HoldUnbinds(false);
  // The bindings given up on still hold the node's close wait (in a program, until the
  // container's bound): given back here so the test's node closes.
  for (int i = 0; i < 2 * 10; ++i) node_->doneWait(true);
}

TEST_F(BaseAdminTest, SendToUserOfUnknownIdIsNoError) {
  EXPECT_FALSE(users_->SendToUser(404, 2, 201, tarn::Dyn::Text("x")));
  EXPECT_EQ(Count(logs_.Messages("warn"), "user 404 not found,route:2,seq:201,data_type:string"),
            1);
  Online(3);
  EXPECT_FALSE(users_->SendToUser(3, 2, 201, tarn::Dyn::Text("x")));
  auto p = Pushes(*proxy_);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].target, 3);
  EXPECT_EQ(p[0].id, "");
  EXPECT_EQ(p[0].kind, tarn::session::Kind::User);
}

TEST_F(BaseAdminTest, UserPushFailuresAndSlowPushesAreLogged) {
  auto u = Online(3);
  proxy_->pushDelayMs = 250;
  EXPECT_FALSE(u->SendMsg(2, 201, tarn::Dyn::Text("x")));
  EXPECT_EQ(Count(logs_.Messages("warn"),
                  "SendMsg slow: uid=3 route=2 seq=201 push_gid=empty kind=user push_cost="),
            1);
  proxy_->pushDelayMs = 0;
  struct Case {
    Error err;
    const char* level;
  };
  for (const Case& c : std::vector<Case>{{tarn::errors::ErrNotFoundUserLocation, "info"},
                                         {tarn::errors::New("gate down"), "error"}}) {
    logs_.Clear();
    proxy_->FailPush(c.err);
    EXPECT_EQ(u->SendMsg(2, 201, tarn::Dyn::Text("x")).Text(), c.err.Text());
    EXPECT_EQ(Count(logs_.Messages("warn"), "SendMsg failed: uid=3 route=2 seq=201"), 1);
    EXPECT_EQ(Count(logs_.Messages(c.level), "failed to send message to user 3: " + c.err.Text()),
              1);
  }
}

TEST_F(BaseAdminTest, ManagerSendMsgAnswersTheConnection) {
  EventCtx none(node_->GetProxy(), 0, "g1", 4);
  EXPECT_EQ(mgr_->SendMsg(none, 2, 201, tarn::Dyn::Text("x")).Text(), "user 0 not found");
  EXPECT_TRUE(Pushes(*proxy_).empty());
  EventCtx ctx(node_->GetProxy(), 9, "g1", 4);
  EXPECT_FALSE(mgr_->SendMsg(ctx, 2, 201, tarn::Dyn::Text("x")));
  auto p = Pushes(*proxy_);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].id, "g1");
  EXPECT_EQ(p[0].kind, tarn::session::Kind::Conn);
  EXPECT_EQ(p[0].target, 4);
}

TEST_F(BaseAdminTest, ConcurrentLoadsRunTheLoaderOnce) {
  std::atomic<int> runs{0};
  std::latch go(8);
  std::vector<std::future<UserPtr>> got;
  for (int i = 0; i < 8; ++i) {
    got.push_back(std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return users_->LoadUserWithFunc(
          21,
          [&]() -> std::pair<UserPtr, Error> {
            runs.fetch_add(1);
            // The load ends only once the seven others wait for it: a caller that came after
            // its end would load again (one loader at a time is all that is promised).
            EXPECT_TRUE(Eventually([&] {
              return Count(logs_.Messages("info"), "User 21 is being loaded by another task") == 7;
            }));
            auto u = std::make_shared<TestUser>(21, "battleapi");
            users_->AddUserToMap(21, u);
            return {u, nullptr};
          },
          "battle");
    }));
  }
  UserPtr first = got[0].get();
  ASSERT_NE(first, nullptr);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].get(), first);
  EXPECT_EQ(runs.load(), 1);

  // A failing loader wakes its waiters with none.
  std::promise<void> entered, release;
  auto failing = std::async(std::launch::async, [&] {
    return users_->LoadUserWithFunc(
        22,
        [&]() -> std::pair<UserPtr, Error> {
          entered.set_value();
          release.get_future().wait();
          return {nullptr, tarn::errors::New("db down")};
        },
        "battle");
  });
  entered.get_future().wait();
  auto waiter = std::async(std::launch::async, [&] {
    return users_->LoadUserWithFunc(
        22,
        []() -> std::pair<UserPtr, Error> {
          return {nullptr, nullptr};
        },
        "battle");
  });
  EXPECT_TRUE(
      Eventually([&] { return Count(logs_.Messages("info"), "User 22 is being loaded") == 1; }));
  release.set_value();
  EXPECT_EQ(failing.get(), nullptr);
  EXPECT_EQ(waiter.get(), nullptr);
  EXPECT_EQ(Count(logs_.Messages("error"), "[battle] Failed to load user 22: db down"), 1);
  EXPECT_EQ(Count(logs_.Messages("info"), "[battle] User 22 loaded failed"), 1);
}

TEST(BaseUserItems, EveryIdIsCheckedBeforeAnyCall) {
  tarn::testenv::LogCapture logs;
  cfg_data::LoadItemrCfg(tarn::testenv::SourceDir() + "/jsoncfg/Item.json");
  ASSERT_TRUE(cfg_data::GetItemCfg(10000));
  BaseUser u(7);
  EXPECT_FALSE(u.AddItems({}, 3));  // nothing to change: no call
  EXPECT_EQ(u.SubItems({{10000, 1}, {999, 2}}, 3).Text(), "item not found");
  EXPECT_EQ(Count(logs.Messages("info"), "item 999 not found uid 7 reason 3"), 1);
  EXPECT_EQ(Count(logs.Messages("debug"), "sub items"), 0);  // stopped before the call
  // Known ids reach the item service's client (none without an RPC manager).
  EXPECT_TRUE(
      tarn::Is(u.AddItems({{10000, 1}, {10100, 2}}, 3), rpc_admin::ErrRPCClientUnavailable));
  EXPECT_EQ(Count(logs.Messages("debug"), "add items: uid=7, itemlist="), 1);
}

}  // namespace
}  // namespace base_admin
