// User actors: bounded hand-overs, respawns, the registry and the service's close.
#include <gtest/gtest.h>

#include "base/base_admin/test_fixture.h"

namespace base_admin {
namespace {

// ---- user actors ----

class TestActor : public BaseUserActor {
 public:
  TestActor(Actor* a, int64_t uid, ActorRegistry<TestActor>* reg, std::atomic<int>* destroyed)
      : BaseUserActor(a, uid, "[TestActor]"), reg_(reg), destroyed_(destroyed) {}
  void Destroy() override {
    if (destroyed_) destroyed_->fetch_add(1);
  }
  ActorRegistry<TestActor>* reg_;
  std::atomic<int>* destroyed_;
};

class ActorTest : public BaseAdminTest {
 protected:
  // Spawns the user's actor and registers its processor.
  std::shared_ptr<TestActor> Spawn(int64_t uid) {
    SpawnUserActor(
        node_->GetProxy(), "test_user", "[TestActor]",
        [this](Actor& a, const std::vector<std::any>& args) {
          auto p = std::make_shared<TestActor>(&a, std::any_cast<int64_t>(args.at(0)), &reg_,
                                               &destroyed_);
          reg_.Register(p->UID, p);
          return p;
        },
        uid);
    return reg_.Lookup(uid).first;
  }
  ActorRegistry<TestActor> reg_;
  std::atomic<int> destroyed_{0};
};

TEST_F(ActorTest, WaitInsideTheSameActorTimesOutWithTheDeadlockRecord) {
  auto a = Spawn(31);
  ASSERT_NE(a, nullptr);
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](const char* s) {
    std::lock_guard l(mu);
    order.push_back(s);
  };
  bool inner_result = true;
  bool outer = a->InvokeAndWaitWithTimeout(
      [&] {
        inner_result = a->InvokeAndWaitWithTimeout([&] { note("inner"); }, 200ms);
        note("outer");
      },
      // Room for the inner wait and its deadlock record (a stack) on a loaded machine.
      10s);
  EXPECT_TRUE(outer);
  EXPECT_FALSE(inner_result);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return order.size() == 2;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
  auto errs = logs_.Messages("error");
  ASSERT_EQ(Count(errs,
                  "[DeadlockDetect] [TestActor] uid=31 InvokeAndWait timeout (>200ms), "
                  "invoke_count="),
            1);
  for (const auto& e : errs) {
    if (e.find("[DeadlockDetect]") == std::string::npos) continue;
    EXPECT_NE(e.find("possible deadlock!"), std::string::npos);
    EXPECT_NE(e.find("current thread:"), std::string::npos);
    EXPECT_NE(e.find("threads:"), std::string::npos);
    EXPECT_LE(e.size(), kStackDumpSize + 1024);
  }
  EXPECT_TRUE(Eventually([&] { return a->InvokeCount() == 0; }));
}

TEST_F(ActorTest, RespawnKillsTheOldActorAndKilledActorsRefuseAtOnce) {
  auto first = Spawn(32);
  auto second = Spawn(32);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(destroyed_.load(), 1);
  EXPECT_TRUE(second->InvokeAndWaitWithTimeout([] {}, 0ns));  // 0: the default 3 s

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(first->InvokeAndWaitWithTimeout([] {}, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // refused, not waited out
  EXPECT_EQ(Count(logs_.Messages("error"), "InvokeAndWait enqueue timeout (>30s)"), 1);
  first->InvokeAsync([] {});
  EXPECT_EQ(Count(logs_.Messages("error"),
                  "InvokeAsync enqueue timeout (>3s), invoke_count=0, "
                  "possible actor queue blocked!"),
            1);
  EXPECT_EQ(first->InvokeCount(), 0);
}

TEST_F(ActorTest, InvokeWithoutActorRunsOnTheCaller) {
  bool ran = false;
  EXPECT_FALSE(InvokeActorWithTimeout(reg_, "[TestActor]", 404, 1s, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(
      Count(logs_.Messages("warn"), "[TestActor] actor not found uid=404, executing directly"), 1);
  Spawn(33);
  std::thread::id where;
  EXPECT_TRUE(InvokeActorWithTimeout(reg_, "[TestActor]", 33, 1s,
                                     [&] { where = std::this_thread::get_id(); }));
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST_F(ActorTest, RegistryRangeStopsWhenAsked) {
  for (int64_t uid : {41, 42, 43}) reg_.Register(uid, nullptr);
  EXPECT_EQ(reg_.Len(), 3u);
  int visits = 0;
  reg_.Range([&](int64_t, const std::shared_ptr<TestActor>&) {
    ++visits;
    reg_.Unregister(41);  // the lock is not held while fn runs
    return false;
  });
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(reg_.Len(), 2u);
}

// The close ends the actors still running; those that ended before (their users removed) are not
// kept for it, so a node that saw many users holds only about as many entries as live actors.
TEST_F(ActorTest, ActorsThatEndedAreNotKeptForTheClose) {
  NodeProxy& proxy = node_->GetProxy();
  for (int64_t uid = 1000; uid < 1300; ++uid) {
    ASSERT_NE(Spawn(uid), nullptr);
    ASSERT_TRUE(proxy.Kill("test_user", std::to_string(uid)));  // the user's removal
  }
  for (int64_t uid : {61, 62, 63}) Spawn(uid);
  EXPECT_LE(KeptUserActors(proxy), 8u);
  destroyed_ = 0;
  KillUserActors(proxy);
  EXPECT_EQ(destroyed_.load(), 3);  // the live ones end, each once
  EXPECT_EQ(KeptUserActors(proxy), 0u);
  for (int64_t uid : {61, 62, 63}) {
    EXPECT_FALSE(proxy.GetActor("test_user", std::to_string(uid)).second);
  }
}

TEST_F(ActorTest, ServiceCloseReleasesUsersAndActorsSoTheNodeWaitEnds) {
  int64_t wait_before = node_->WaitCount();
  for (int64_t uid : {51, 52}) {
    Online(uid);
    Spawn(uid);
  }
  EXPECT_EQ(node_->WaitCount(), wait_before + 6);  // two bindings and one actor each
  tarn::IgnoreOnTeardown(mgr_->Close());
  EXPECT_TRUE(Eventually([&] { return node_->WaitCount() == wait_before; }));
  EXPECT_EQ(destroyed_.load(), 2);
  EXPECT_TRUE(users_->GetAllUidLiist().empty());
}

}  // namespace
}  // namespace base_admin
