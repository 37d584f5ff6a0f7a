// Removing a user never waits for the locator: the record leaves the registry at once and its two
// node bindings are released afterwards, off the caller. Against a redis-server of the test's own
// that the test stops (SIGSTOP) as a hung Redis would be, so no other test's Redis is held.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "mode/battlemgr/testing/fixture.h"
#include "tarn/core/redis/redis.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/registry/etcd/etcd.h"
#include "testing/support/eventually.h"
#include "testing/support/node.h"
#include "testing/support/services.h"

namespace battlemgr {
namespace {

using namespace std::chrono_literals;
namespace node = tarn::cluster::node;
using tarn::testenv::Eventually;

class UserRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixture::RequireEtcdAndRedis()) return;
    redis_ = std::make_unique<fixture::OwnRedis>();
    ASSERT_TRUE(redis_->ok());
    // The locator's client waits long for a reply: a stopped server never makes it give up
    // while the test looks.
    tarn::redis::Options ro;
    ro.Addrs = {redis_->addr()};
    ro.ReadTimeout = 120s;
    ro.WriteTimeout = 120s;
    auto [client, cerr] = tarn::redis::Client::New(ro);
    ASSERT_FALSE(cerr) << cerr.Text();
    ASSERT_TRUE(Eventually([&] { return !client->String({}, {"PING"}).second; }, 10s));
    const std::string ns = "user-release-" + std::to_string(::getpid());
    fixture::InitProcess();
    node_ = node::Node::Make(
        tarn::testenv::ClusterNodeOptions(
            "63",
            tarn::registry::etcd::NewRegistry(
                {tarn::registry::etcd::WithAddrs({tarn::testenv::EtcdAddr()}),
                 tarn::registry::etcd::WithNamespace(ns)}),
            tarn::locate::redis::NewLocator(
                {tarn::locate::redis::WithClient(client), tarn::locate::redis::WithPrefix(ns)})),
        nullptr);
    battle_ = std::make_unique<fixture::Battle>(
        *node_, fixture::BattleSpec{.globalProxy = true, .users = true});
    node_->Init();
    node_->Start();
  }

  void TearDown() override {
    Continue();
    if (battle_) tarn::IgnoreOnTeardown(battle_->Close());
    if (node_) {
      node_->Close();
      node_->Destroy();
    }
    battle_.reset();
    node_.reset();
    redis_.reset();
  }

  void Stop() { redis_->Stop(); }
  void Continue() {
    if (redis_) redis_->Continue();
  }
  // The node the locator holds for uid under "battleapi" ("" none).
  std::string BoundTo(int64_t uid) {
    auto [nid, err] = node_->GetProxy().LocateNode({}, uid, "battleapi");
    if (tarn::Is(err, tarn::errors::ErrNotFoundUserLocation)) return "";
    return err ? "error: " + err.Text() : nid;
  }
  service::UserMgr& users() { return battle_->users(); }

  std::unique_ptr<fixture::OwnRedis> redis_;
  std::shared_ptr<node::Node> node_;
  std::unique_ptr<fixture::Battle> battle_;
};

// With the locator's Redis hung: a removal, a look-up of a user in memory and the making of a new
// one all return while it is still hung. Once it answers again, the removed user is unbound, and a
// user made again under the removed id meanwhile is bound (its binding came after the release).
TEST_F(UserRelease, RemovalAndLookUpsDoNotWaitForAHungLocator) {
  if (!node_) return;
  for (int64_t uid : {501, 502, 503}) ASSERT_TRUE(users().GetUser(uid));
  ASSERT_TRUE(Eventually([&] { return BoundTo(501) == "63" && BoundTo(503) == "63"; }));

  Stop();
  // Each call runs beside the test: one that waited for Redis would still be waiting when the
  // 10 s are up (the locator's client gives up after 120 s).
  auto within = [](std::function<void()> fn) {
    auto f = std::async(std::launch::async, std::move(fn));
    return f.wait_for(10s) == std::future_status::ready;
  };
  EXPECT_TRUE(within([&] { users().RemoveUser(501); })) << "the removal waited for Redis";
  EXPECT_FALSE(users().IsExist(501));
  EXPECT_TRUE(within([&] { EXPECT_TRUE(users().GetUser(502)); }))
      << "finding a user in memory waited for a removal";
  EXPECT_TRUE(within([&] { EXPECT_TRUE(users().GetUser(504)); })) << "a new user waited";
  EXPECT_TRUE(within([&] { users().RemoveUser(503); }));
  EXPECT_TRUE(within([&] { EXPECT_TRUE(users().GetUser(503)); })) << "the id made again waited";
  Continue();

  EXPECT_TRUE(Eventually([&] { return users().ReleasesPending() == 0; }));
  EXPECT_TRUE(Eventually([&] { return BoundTo(501).empty(); })) << BoundTo(501);
  EXPECT_TRUE(Eventually([&] { return BoundTo(503) == "63" && BoundTo(504) == "63"; }))
      << BoundTo(503) << " " << BoundTo(504);
  EXPECT_EQ(BoundTo(502), "63");
}

// An id removed, made again and removed again while its first release still waits for Redis: the
// second record's binding waits for the first release only, so its own release (which waits for
// that binding) ends, and the record made last is bound.
TEST_F(UserRelease, AnIdRemovedTwiceWhileItsFirstReleaseWaitsEndsBound) {
  if (!node_) return;
  ASSERT_TRUE(users().GetUser(505));
  ASSERT_TRUE(Eventually([&] { return BoundTo(505) == "63"; }));

  Stop();
  users().RemoveUser(505);
  ASSERT_TRUE(users().GetUser(505));  // its binding waits for the first release
  users().RemoveUser(505);            // its release waits for that binding
  ASSERT_TRUE(users().GetUser(505));
  Continue();

  EXPECT_TRUE(Eventually([&] { return users().ReleasesPending() == 0; }, 20s))
      << users().ReleasesPending() << " releases still pending";
  EXPECT_TRUE(Eventually([&] { return BoundTo(505) == "63"; })) << BoundTo(505);
}

}  // namespace
}  // namespace battlemgr
