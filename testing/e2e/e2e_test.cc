// The whole system end to end: login_web and battle_node run as processes with settings written
// from the samples under etc/, against real redis, etcd and the Kafka mock, with the game's
// outside peers faked on 127.0.0.1 (game services with LoginDB, battle server, battle-store web
// service, test gate). The tests run in order and share the programs; the last one stops them.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "cs_battle_mgr.pb.h"
#include "ss_battle.grpc.pb.h"
#include "testing/e2e/harness.h"
#include "testing/fake_battle/fake_battle.h"
#include "testing/fake_services/game_fakes.h"
#include "testing/fake_web/battle_store.h"
#include "testing/fake_web/fake_web.h"
#include "testing/fake_web/keys.h"
#include "testing/services_env/services_env.h"
#include "testing/tarnctl/battle.h"
#include "testing/tarnctl/login.h"
#include "testing/tarnctl/settings.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Both programs stop within their shutdown bound (shutdownMaxWaitTime of the samples, 10 s),
// with a margin for the sanitizer build.
constexpr auto kStopBound = 15s;

std::string Source(const std::string& rel) { return std::string(TARN_SOURCE_DIR) + "/" + rel; }

struct World {
  std::string ns, dir, keys;
  std::string etcd, redis, kafka;
  std::shared_ptr<fake_services::LoginDB> logindb;
  std::shared_ptr<fake_services::GameApi> gameapi;
  std::shared_ptr<fake_services::GameDB> gamedb;
  fake_services::Host host;
  fake_battle::FakeBattle battle;
  std::unique_ptr<fakeweb::Server> web;
  fakeweb::BattleStore store;
  tarnctl::TestGate gate;
  Process login, node;
  std::string loginAddr, nodeAddr2, nodeId;
  std::string loginId;
  bool up = false;
};

World* w = nullptr;

// Writes the settings of a program into dir/etc/etc.yaml from its sample; links the tables.
::testing::AssertionResult Settings(const std::string& dir, const std::string& sample,
                                    const std::vector<tarnctl::Override>& overrides) {
  ::mkdir(dir.c_str(), 0700);
  ::mkdir((dir + "/etc").c_str(), 0700);
  ::symlink(Source("jsoncfg").c_str(), (dir + "/jsoncfg").c_str());
  auto [text, err] = tarnctl::RenderSettings(Source(sample), overrides);
  if (err) return ::testing::AssertionFailure() << err.Text();
  if (tarn::Error werr = tarnctl::WriteFileAtomic(dir + "/etc/etc.yaml", text)) {
    return ::testing::AssertionFailure() << werr.Text();
  }
  return ::testing::AssertionSuccess();
}

std::string List(const std::string& addr) { return "[\"" + addr + "\"]"; }

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    w = new World;
    w->etcd = tarn::testenv::ServiceAddr("TARN_TEST_ETCD_ADDR");
    w->redis = tarn::testenv::ServiceAddr("TARN_TEST_REDIS_ADDR");
    w->kafka = tarn::testenv::ServiceAddr("TARN_TEST_KAFKA_ADDR");
    if (w->etcd.empty() || w->redis.empty()) return;
    w->ns = "e2e-" + std::to_string(::getpid());
    ::srandom(static_cast<unsigned>(::getpid()));
    w->dir = TempDir("run");
    w->keys = w->dir + "/keys";
    ::mkdir(w->keys.c_str(), 0700);
    for (const char* k : {"client", "server", "session", "node", "web"}) {
      if (!WriteKeyPair(w->keys, k)) return;
    }

    // The game services, LoginDB among them, found by the programs through etcd.
    w->logindb = std::make_shared<fake_services::LoginDB>();
    w->gameapi = std::make_shared<fake_services::GameApi>();
    w->gamedb = std::make_shared<fake_services::GameDB>();
    w->host.Add(w->logindb);
    w->host.Add(std::make_shared<fake_services::ItemApi>());
    w->host.Add(std::make_shared<fake_services::UdataApi>());
    w->host.Add(std::make_shared<fake_services::EquipApi>());
    w->host.Add(std::make_shared<fake_services::CollectionsApi>());
    w->host.Add(w->gameapi);
    w->host.Add(w->gamedb);
    if (w->host.Start({.etcdAddr = w->etcd, .ns = w->ns, .id = "fake-services-" + w->ns})) return;

    // The battle-store web service: checks the node's signature, signs with its own key.
    std::ifstream nodePub(w->keys + "/node_public.pem"), webPriv(w->keys + "/web_private.pem");
    std::stringstream a, b;
    a << nodePub.rdbuf();
    b << webPriv.rdbuf();
    w->web = std::make_unique<fakeweb::Server>(fakeweb::MakeSigner(a.str(), b.str()));
    w->store.Install(*w->web);
    if (!w->web->Start()) return;
    if (w->battle.Start()) return;
    if (w->gate.Start(tarnctl::GateEndpoints{.etcdAddr = w->etcd,
                                             .redisAddr = w->redis,
                                             .ns = w->ns,
                                             .locatePrefix = w->ns + ":locate",
                                             .gateId = "gate-" + w->ns,
                                             .port = FreeLowPort()})) {
      return;
    }
    // login_web tells clients the gate of their environment (s_env 0); the session is what the
    // tests look at, so a concurrent writer of this field does not matter.
    Shell("redis-cli -h 127.0.0.1 -p " + w->redis.substr(w->redis.rfind(':') + 1) +
          " HSET gate_proxy 0 " + w->gate.gate().Addr() + " >/dev/null");

    // login_web.
    const int loginPort = FreePort();
    w->loginAddr = "127.0.0.1:" + std::to_string(loginPort);
    w->loginId = "login-" + w->ns;
    const std::string loginDir = w->dir + "/login_web";
    if (!Settings(loginDir, "etc/login_web/etc.yaml",
                  {{"http.id", "\"" + w->loginId + "\""},
                   {"http.addr", w->loginAddr},
                   {"crypto.rsa.signer.publicKey", w->keys + "/client_public.pem"},
                   {"crypto.rsa.signer.privateKey", w->keys + "/server_private.pem"},
                   {"crypto.rsa.encryptor.publicKey", w->keys + "/session_public.pem"},
                   {"crypto.rsa.encryptor.privateKey", w->keys + "/session_private.pem"},
                   {"redis.default.addrs", List(w->redis)},
                   {"registry.etcd.addrs", List(w->etcd)},
                   {"registry.etcd.namespace", w->ns}})) {
      return;
    }
    if (!w->login.Start({LOGIN_WEB_PROGRAM, "--etc", "etc", "--s_env", "0"}, loginDir,
                        loginDir + "/login_web.log") ||
        !WaitListening(loginPort, 60s)) {
      return;
    }
    w->up = true;
  }

  static void TearDownTestSuite() {
    if (w == nullptr) return;
    w->node.Kill();
    w->login.Kill();
    w->gate.Stop();
    w->battle.Stop();
    if (w->web) w->web->Stop();
    w->host.Stop();
    if (!w->dir.empty() && ::testing::UnitTest::GetInstance()->failed_test_count() == 0) Shell("rm -rf '" + w->dir + "'");
    delete w;
    w = nullptr;
  }

  void SetUp() override {
    TARN_REQUIRE_SERVICE(!w->etcd.empty() && !w->redis.empty(),
                         "TARN_TEST_ETCD_ADDR and TARN_TEST_REDIS_ADDR");
    ASSERT_TRUE(w->up) << "the run did not come up; logs under " << w->dir << "\n"
                       << w->login.Output();
  }

  static std::shared_ptr<tarn::crypto::Signer> Signer() {
    tarnctl::RunDir run;
    run.keys = w->keys;
    auto [s, err] = tarnctl::ClientSigner(run);
    EXPECT_FALSE(err) << err.Text();
    return s;
  }

  static std::string RedisCli(const std::string& args) {
    return Shell("redis-cli -h 127.0.0.1 -p " + w->redis.substr(w->redis.rfind(':') + 1) + " " +
                 args)
        .first;
  }
};

TEST_F(EndToEnd, RegisterThenLoginKeepsTheSessionInRedis) {
  auto signer = Signer();
  ASSERT_TRUE(signer);
  auto [reg, rerr] = tarnctl::Register(w->loginAddr, signer, "e2e-alice", "alice", "secret");
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(reg.code, 0) << reg.data;
  ASSERT_EQ(w->logindb->Registers().size(), 1u);
  EXPECT_EQ(w->logindb->Registers()[0].account(), "e2e-alice");

  auto [login, lerr] = tarnctl::Login(w->loginAddr, signer, "e2e-alice", "secret");
  ASSERT_FALSE(lerr) << lerr.Text();
  ASSERT_EQ(login.code, 0) << login.data;
  EXPECT_GT(login.uid, 0);
  EXPECT_FALSE(login.token.empty());
  EXPECT_FALSE(login.gate.empty()) << login.data;
  EXPECT_EQ(w->logindb->TokenOf(login.uid), login.token);
  // The session, read back by redis-cli.
  std::string token = RedisCli("HGET uid_" + std::to_string(login.uid) + " token");
  EXPECT_EQ(token, login.token + "\n");

  // A request signed with another key is refused, and nothing reaches LoginDB.
  const std::string other = TempDir("otherkey");
  ASSERT_TRUE(WriteKeyPair(other, "client"));
  tarnctl::RunDir run;
  run.keys = other;
  ::symlink((w->keys + "/server_public.pem").c_str(), (other + "/server_public.pem").c_str());
  auto [forged, ferr] = tarnctl::ClientSigner(run);
  ASSERT_FALSE(ferr);
  const auto logins = w->logindb->Logins().size();
  auto [bad, berr] = tarnctl::Login(w->loginAddr, forged, "e2e-alice", "secret");
  EXPECT_NE(bad.code, 0) << bad.data;
  EXPECT_EQ(w->logindb->Logins().size(), logins);
  Shell("rm -rf '" + other + "'");
}

TEST_F(EndToEnd, ProgramsStopOnSigtermAndLeaveEtcd) {
  auto [status, inTime] = w->login.Stop(kStopBound);
  EXPECT_TRUE(inTime) << "login_web did not stop within " << kStopBound.count() << " s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                             << w->login.Output();
  // Nothing of login_web stays in etcd (the fakes and the gate are still registered).
  auto [keys, rc] = Shell("ETCDCTL_API=3 timeout 10 etcdctl --endpoints " + w->etcd +
                          " get --prefix /" + w->ns + "/ --keys-only");
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(keys.find(w->loginId), std::string::npos) << keys;
  EXPECT_NE(keys.find("/gate/"), std::string::npos) << keys;  // the listing does work
}

}  // namespace
}  // namespace e2e
