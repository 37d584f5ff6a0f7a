// SIGTERM to a battle_node App whose services' close outlasts the stop's bound and ends in the
// grace after it: what that close says as it gives up, and the container's line that marks the
// overrun, reach the log before the logger closes. The container closes the process's logger,
// settings and task pool at the end of its serve, so this test has a binary of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "mode/battlemgr/app.h"
#include "mode/battlemgr/testing/fixture.h"
#include "mode/battlemgr/testing/serve.h"
#include "tarn/log/log.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"
#include "testing/support/node.h"
#include "testing/support/paths.h"
#include "testing/support/services.h"

namespace battlemgr {
namespace {

using namespace std::chrono_literals;

// No event bus: the process-wide services then close at once, and the logger right after them.
std::string Settings(const std::string& ns) {
  const std::string redis = "[\"" + tarn::testenv::RedisAddr() + "\"]";
  return "shutdownMaxWaitTime: 2s\n"
         "log:\n  level: warn\n  terminals: [console]\n"
         "cluster:\n  node:\n    id: \"59\"\n    name: battle\n    addr: \"127.0.0.1:0\"\n"
         "    codec: proto\n    addr2: \"127.0.0.1:0\"\n"
         "transport:\n  grpc:\n    server:\n      addr: \"127.0.0.1:0\"\n"
         "redis:\n  default:\n    addrs: " +
         redis + "\nlocate:\n  redis:\n    addrs: " + redis + "\n    prefix: \"" + ns +
         ":locate\"\nregistry:\n  etcd:\n    addrs: [\"" + tarn::testenv::EtcdAddr() +
         "\"]\n    namespace: \"" + ns + "\"\n" + "web_url: \"http://127.0.0.1:1\"\n";
}

// A service whose close gives up half the grace after the stop's bound (a release cut short by
// a Redis that stopped answering), saying so as it ends.
class LateService final : public Service {
 public:
  tarn::Error Close() override {
    if (auto by = tarn::component::StopDeadline()) {
      std::this_thread::sleep_until(*by + kCloseGrace / 2);
    }
    tarn::log::Warnf("late: 7 users left bound after the shutdown bound");
    return nullptr;
  }
  void Init() override {}
  const char* TypeName() const override { return "*battlemgr.LateService"; }
};

TEST(AppOverrun, WhatTheCloseSaysInItsGraceReachesTheLog) {
  if (!fixture::RequireEtcdAndRedis()) return;
  ASSERT_FALSE(fixture::LoadSettings(Settings("app-overrun-" + std::to_string(::getpid()))));
  tarn::testenv::InitNodeRuntime();
  tarn::testenv::LogCapture logs("warn");

  auto app =
      std::make_unique<App>(AppOptions{.tablesDir = tarn::testenv::SourceDir() + "/jsoncfg/"});
  app->services().push_back(std::make_shared<LateService>());
  fixture::ServedApp served(*app);
  ASSERT_TRUE(tarn::testenv::Eventually(
      [&] { return app->node().GetState() == tarn::cluster::State::Work; }, 60s));

  ASSERT_TRUE(served.Term());
  served.Join();
  EXPECT_FALSE(served.InTime()) << "the close ended within the bound";
  // Logged counts only what came before the logger closed: what a log file would hold.
  EXPECT_EQ(logs.Logged("still running at the end of the shutdown bound"), 1u);
  EXPECT_EQ(logs.Logged("late: 7 users left bound after the shutdown bound"), 1u);
  EXPECT_TRUE(app->WaitClosed(std::chrono::steady_clock::now() + 60s));
  app.reset();
}

}  // namespace
}  // namespace battlemgr
