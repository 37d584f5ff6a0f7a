// A node that closes with many users bound: the service's close releases their bindings in the
// locator in few round trips, so it ends within the shutdown bound with Redis a few milliseconds
// away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/base_admin/base_admin.h"
#include "tarn/cluster/node/node.h"
#include "tarn/encoding/registry.h"
#include "tarn/locate/redis/redis.h"
#include "testing/support/delay_relay.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"
#include "testing/support/node.h"
#include "testing/support/services.h"
#include "testing/support/shell.h"

namespace base_admin {
namespace {

using namespace std::chrono_literals;
namespace node = tarn::cluster::node;

// Unbound one at a time, or a few at a time, the users would take the round trips of all their
// unbinds; with Redis 5 ms away that is far past the bound. The round trips are counted, not
// timed: the close has three quarters of the 10 s bound, which holds 1,500 round trips of 5 ms.
TEST(BaseAdminRelease, ManyUsersAreReleasedInFewRoundTrips) {
  std::string redis = tarn::testenv::RedisAddr();
  TARN_REQUIRE_SERVICE(!redis.empty(), "TARN_TEST_REDIS_ADDR");
  tarn::testenv::DelayRelay far(redis, 5ms);
  ASSERT_FALSE(far.Start());
  std::string addr = far.Addr();
  tarn::testenv::InitNodeRuntime();
  tarn::testenv::LogCapture logs;  // a line per user: kept out of the output
  std::string prefix = "release-" + std::to_string(::getpid());
  node::Options o;
  o.id = "n-release";
  o.name = "battle:x";
  o.codec = tarn::encoding::Invoke("json");
  o.locator = tarn::locate::redis::NewLocator(
      {tarn::locate::redis::WithAddrs({addr}), tarn::locate::redis::WithPrefix(prefix)});
  auto n = node::Node::Make(o, nullptr);
  n->StartLoopForTest();
  SetGProxy(&n->GetProxy());
  auto users = std::make_shared<BaseUserMgr>(std::make_shared<MgrDBChan>(1000));
  users->Init();
  users->SetBindAsync(true);  // as the battle node's
  // Each user holds two bindings to this node: the node's name and the service's.
  constexpr int64_t kUsers = 10000;
  for (int64_t uid = 1; uid <= kUsers; ++uid) {
    users->AddUserToMap(uid, std::make_shared<BaseUser>(uid, "battleapi"));
  }
  ASSERT_TRUE(tarn::testenv::Eventually([&] { return n->WaitCount() == 2 * kUsers; }, 120s))
      << n->WaitCount();
  constexpr size_t kRoundTripsInBound = 7500 / 5;
  const size_t before = far.Passes();
  // A deadline only so that a fault ends the test: how long the release takes is not the proof.
  size_t left = users->RemoveAll(std::chrono::steady_clock::now() + 120s);
  const size_t trips = far.Passes() - before;
  EXPECT_EQ(left, 0u) << "users left bound";
  EXPECT_EQ(n->WaitCount(), 0);
  EXPECT_LE(trips, kRoundTripsInBound)
      << 2 * kUsers << " unbinds took " << trips << " round trips to Redis";
  std::string keys = tarn::testenv::Shell("redis-cli -u redis://" + redis + " --scan --pattern '" +
                                          prefix + ":locate:user:*' | wc -l");
  EXPECT_EQ(std::stoi(keys), 0) << "bindings left in Redis";
  std::cerr << "released " << kUsers << " users in " << trips << " round trips\n";
  n->Close();
  n->Destroy();
  SetGProxy(nullptr);
}

}  // namespace
}  // namespace base_admin
