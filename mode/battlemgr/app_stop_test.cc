// SIGTERM to a battle_node App while every dependency is away: Redis paused with users bound, etcd
// not answering, the Kafka broker gone with battle events waiting for it. Every phase of the stop
// (re-registration, the users' releases, the events' flush, deregistration) counts inside
// shutdownMaxWaitTime, and what the stop drops is logged before the logger closes. The container
// closes the process's logger, settings and task pool at the end of its serve, so this test has a
// binary of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "mode/battlemgr/app.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "mode/battlemgr/testing/fixture.h"
#include "mode/battlemgr/testing/serve.h"
#include "tarn/etc/etc.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/registry/etcd/etcd.h"
#include "tarn/utils/xfile/xfile.h"
#include "testing/e2e/harness.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"
#include "testing/support/node.h"
#include "testing/support/paths.h"
#include "testing/support/registry.h"
#include "testing/support/services.h"

namespace battlemgr {
namespace {

using namespace std::chrono_literals;
using tarn::testenv::Eventually;
namespace registry = tarn::registry;

constexpr int kUsers = 500;
constexpr int kEvents = 5;
constexpr auto kBound = 4s;

std::string Settings(const std::string& redis, int deadKafkaPort) {
  return "shutdownMaxWaitTime: " + std::to_string(kBound.count()) +
         "s\n"
         "log:\n  level: info\n  terminals: [console]\n"
         "cluster:\n  node:\n    id: \"58\"\n    name: battle\n    addr2: \"127.0.0.1:0\"\n"
         "redis:\n  default:\n    addrs: [\"" +
         redis +
         "\"]\n"
         // Nothing listens there: the events wait for a broker, longer than the stop's bound.
         "eventbus:\n  kafka:\n    addrs: [\"127.0.0.1:" +
         std::to_string(deadKafkaPort) +
         "\"]\n    closeTimeout: 30000\n    deliveryTimeout: 120000\n"
         "web_url: \"http://127.0.0.1:1\"\n";
}

TEST(AppStop, WithEveryDependencyAwayTheStopKeepsItsBoundAndLogsWhatItDrops) {
  if (!fixture::RequireEtcdAndRedis()) return;
  fixture::OwnRedis redis;
  ASSERT_TRUE(redis.ok());
  const std::string ns = "app-stop-" + std::to_string(::getpid());
  std::string dir = (std::filesystem::temp_directory_path() / "app-stop-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ASSERT_FALSE(tarn::xfile::WriteFile(dir + "/etc.yaml", Settings(redis.addr(), e2e::FreePort())));
  tarn::etc::Init(dir);
  tarn::testenv::InitNodeRuntime();
  tarn::testenv::LogCapture logs("info");

  auto etcd = std::make_shared<tarn::testenv::PausableRegistry>(registry::etcd::NewRegistry(
      {registry::etcd::WithAddrs({tarn::testenv::EtcdAddr()}), registry::etcd::WithNamespace(ns)}));
  auto locator = tarn::locate::redis::NewLocator(
      {tarn::locate::redis::WithAddrs({redis.addr()}), tarn::locate::redis::WithPrefix(ns)});
  auto app =
      std::make_unique<App>(tarn::cluster::node::Node::Make(
                                tarn::testenv::ClusterNodeOptions("58", etcd, locator), nullptr),
                            AppOptions{.tablesDir = tarn::testenv::SourceDir() + "/jsoncfg/"});
  fixture::ServedApp served(*app);
  std::shared_ptr<service::UserMgr> users;
  ASSERT_TRUE(fixture::HoldUsers(*app, kUsers, users));
  for (int i = 0; i < kEvents; ++i) {
    app->manager().PublishEvent("battle_event", tarn::Dyn::Text("event " + std::to_string(i)));
  }

  redis.Stop();
  etcd->Pause(true);
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(served.Term());
  // On a loaded machine too a stop ends by its bound; without one it waited out the broker's
  // 30 s close and etcd's 3 s calls.
  ASSERT_TRUE(Eventually([&] { return served.Served(); }, 120s));
  served.Join();
  const auto took = std::chrono::steady_clock::now() - begun;
  // Whether the close itself ended inside the bound or was left to end soon after it (the
  // program then ends without waiting for it) is the machine's load; the bound is not.
  EXPECT_TRUE(served.InTime() || app->WaitClosed(std::chrono::steady_clock::now() + 60s))
      << "the close still runs a minute past its bound";
  EXPECT_LT(took, kBound + 2s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // What the stop dropped was logged while the logger still ran: the events the broker never
  // took, each with its failure, and the users whose bindings stay.
  EXPECT_EQ(logs.Logged("events not delivered within"), 1u);
  EXPECT_EQ(logs.Logged("Failed to publish kafka event: topic=battle_event"),
            static_cast<size_t>(kEvents));
  EXPECT_EQ(logs.Logged("users left bound after the shutdown bound"), 1u);

  etcd->Pause(false);
  redis.Continue();
  users.reset();
  app.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace battlemgr
