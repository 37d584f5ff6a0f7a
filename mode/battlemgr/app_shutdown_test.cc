// SIGTERM to a battle_node App that holds 20,000 users, with a shutdown bound shorter than their
// release would take one at a time: the close releases them many at a time and gives up at its
// bound, and the App frees nothing the close still uses (the sanitizer build would report it).
// The container closes the process's logger, settings and task pool at the end of its serve, so
// this test has a binary of its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "mode/battlemgr/app.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "mode/battlemgr/testing/serve.h"
#include "tarn/etc/etc.h"
#include "tarn/utils/xfile/xfile.h"
#include "testing/support/log.h"
#include "testing/support/node.h"
#include "testing/support/paths.h"
#include "testing/support/services.h"

namespace battlemgr {
namespace {

using namespace std::chrono_literals;

constexpr int kUsers = 20000;

std::string Settings(const std::string& ns) {
  const std::string redis = "[\"" + tarn::testenv::RedisAddr() + "\"]";
  const std::string kafka = tarn::testenv::KafkaAddr();
  return "shutdownMaxWaitTime: 2s\n"
         "log:\n  level: error\n  terminals: [console]\n"
         "cluster:\n  node:\n    id: \"57\"\n    name: battle\n    addr: \"127.0.0.1:0\"\n"
         "    codec: proto\n    addr2: \"127.0.0.1:0\"\n"
         "transport:\n  grpc:\n    server:\n      addr: \"127.0.0.1:0\"\n"
         "redis:\n  default:\n    addrs: " +
         redis + "\nlocate:\n  redis:\n    addrs: " + redis + "\n    prefix: \"" + ns +
         ":locate\"\nregistry:\n  etcd:\n    addrs: [\"" + tarn::testenv::EtcdAddr() +
         "\"]\n    namespace: \"" + ns + "\"\n" +
         (kafka.empty() ? std::string()
                        : "eventbus:\n  kafka:\n    addrs: [\"" + kafka + "\"]\n    prefix: \"" +
                              ns + ":eventbus\"\n") +
         "web_url: \"http://127.0.0.1:1\"\n";
}

TEST(AppShutdown, SigtermWithTwentyThousandUsersEndsTheCloseBeforeTheAppGoes) {
  TARN_REQUIRE_SERVICE(!tarn::testenv::EtcdAddr().empty() && !tarn::testenv::RedisAddr().empty(),
                       "TARN_TEST_ETCD_ADDR and TARN_TEST_REDIS_ADDR");
  const std::string ns = "app-shutdown-" + std::to_string(::getpid());
  std::string dir = (std::filesystem::temp_directory_path() / "app-shutdown-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ASSERT_FALSE(tarn::xfile::WriteFile(dir + "/etc.yaml", Settings(ns)));
  tarn::etc::Init(dir);
  tarn::testenv::InitNodeRuntime();
  tarn::testenv::LogCapture logs("warn");

  auto app =
      std::make_unique<App>(AppOptions{.tablesDir = tarn::testenv::SourceDir() + "/jsoncfg/"});
  fixture::ServedApp served(*app);
  std::shared_ptr<service::UserMgr> users;
  ASSERT_TRUE(fixture::HoldUsers(*app, kUsers, users));

  ASSERT_TRUE(served.Term());
  served.Join();
  // The close gives up what it has not done by the bound's deadlines, so it ends by itself: Serve
  // waited for it, or it ends soon after (a loaded machine may take longer than Serve's grace over
  // the give-ups of 20,000 users; how soon a real stop ends is the stop drill's figure). Then no
  // release is still under way (those the bound cut short gave up, their bindings left to
  // expire), and the users it did not reach in time stay in memory, counted in one line.
  // (Serve in time does not say that the close ended: one past the bound is left running.)
  EXPECT_TRUE(app->WaitClosed(std::chrono::steady_clock::now() + 60s))
      << "the close still runs a minute past its bound";
  EXPECT_EQ(users->ReleasesPending(), 0u);
  const size_t kept = users->GetAllUidLiist().size();
  EXPECT_LT(kept, static_cast<size_t>(kUsers));
  if (kept > 0) {
    EXPECT_EQ(logs.Logged("users left bound after the shutdown bound"), 1u);
  }
  users.reset();
  app.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace battlemgr
