// The whole system end to end: login_web and battle_node run as processes with settings written
// from the samples under etc/, against real redis, etcd and the Kafka mock, with the game's
// outside peers faked on 127.0.0.1 (game services with LoginDB, battle server, battle-store web
// service, test gate). The tests run in order and share the programs; the last one stops them.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "cs_battle_mgr.pb.h"
#include "ss_battle.grpc.pb.h"
#include "testing/e2e/harness.h"
#include "testing/fake_battle/fake_battle.h"
#include "testing/fake_platform/fake_platform.h"
#include "testing/fake_services/game_fakes.h"
#include "testing/fake_web/battle_store.h"
#include "testing/fake_web/fake_web.h"
#include "testing/fake_web/keys.h"
#include "testing/kafka_mock/mock_process.h"
#include "testing/support/paths.h"
#include "testing/support/services.h"
#include "testing/support/shell.h"
#include "testing/tarnctl/battle.h"
#include "testing/tarnctl/login.h"
#include "testing/tarnctl/reports.h"
#include "testing/tarnctl/settings.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using tarn::testenv::ShellStatus;

// Both programs stop within their shutdown bound (shutdownMaxWaitTime of the samples, 10 s),
// with a margin for the sanitizer build's exit on a machine as busy again as the suite makes it.
constexpr auto kStopBound = 30s;

// A battle server's registration waits for a node still coming up to serve.
constexpr auto kRegisterWait = 60s;

// A fixed-time level of the sample tables (FixTimeSpace 49000): game mode 2 settles with it.
constexpr int32_t kLevel = 49000;

struct World {
  std::string ns, dir, keys;
  std::string etcd, redis, kafka;
  std::shared_ptr<fake_services::LoginDB> logindb;
  std::shared_ptr<fake_services::GameApi> gameapi;
  std::shared_ptr<fake_services::GameDB> gamedb;
  fake_services::Host host;
  fake_battle::FakeBattle battle;
  fakeplatform::Server platform;
  std::unique_ptr<fakeweb::Server> web;
  fakeweb::BattleStore store;
  tarnctl::TestGate gate;
  Process login, node;
  std::string loginAddr, nodeAddr2, nodeId, kafkaPrefix;
  std::string loginId;
  std::string sEnv;
  bool up = false;
  std::string why;  // what kept the run from coming up
};

World* w = nullptr;

// Writes the settings of a program into dir/etc/etc.yaml from its sample; links the tables.
::testing::AssertionResult Settings(const std::string& dir, const std::string& sample,
                                    const std::vector<tarnctl::Override>& overrides) {
  if (tarn::Error err = WriteSettings(dir, sample, overrides)) {
    return ::testing::AssertionFailure() << err.Text();
  }
  return ::testing::AssertionSuccess();
}

std::string List(const std::string& addr) { return "[\"" + addr + "\"]"; }

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    w = new World;
    w->why = Bring();
    w->up = w->why.empty();
  }

  // Brings the run up; what failed, or empty.
  static std::string Bring() {
    w->etcd = tarn::testenv::EtcdAddr();
    w->redis = tarn::testenv::RedisAddr();
    w->kafka = tarn::testenv::KafkaAddr();
    if (w->etcd.empty() || w->redis.empty()) return "no etcd or redis";
    w->ns = "e2e-" + std::to_string(::getpid());
    ::srandom(static_cast<unsigned>(::getpid()));
    w->dir = TempDir("run");
    w->keys = w->dir + "/keys";
    ::mkdir(w->keys.c_str(), 0700);
    for (const char* k : {"client", "server", "session", "node", "web"}) {
      if (!WriteKeyPair(w->keys, k)) return "key pair " + std::string(k);
    }

    // The game services, LoginDB among them, found by the programs through etcd.
    w->logindb = std::make_shared<fake_services::LoginDB>(fake_services::LoginDB::kCreateOnLogin);
    w->gameapi = std::make_shared<fake_services::GameApi>();
    w->gamedb = std::make_shared<fake_services::GameDB>();
    w->host.Add(w->logindb);
    w->host.Add(std::make_shared<fake_services::ItemApi>());
    w->host.Add(std::make_shared<fake_services::UdataApi>());
    w->host.Add(std::make_shared<fake_services::EquipApi>());
    w->host.Add(std::make_shared<fake_services::CollectionsApi>());
    w->host.Add(w->gameapi);
    w->host.Add(w->gamedb);
    if (tarn::Error err =
            w->host.Start({.etcdAddr = w->etcd, .ns = w->ns, .id = "fake-services-" + w->ns})) {
      return "fake services: " + err.Text();
    }

    // The battle-store web service: checks the node's signature, signs with its own key.
    std::ifstream nodePub(w->keys + "/node_public.pem"), webPriv(w->keys + "/web_private.pem");
    std::stringstream a, b;
    a << nodePub.rdbuf();
    b << webPriv.rdbuf();
    w->web = std::make_unique<fakeweb::Server>(fakeweb::MakeSigner(a.str(), b.str()));
    w->store.Install(*w->web);
    if (!w->web->Start()) return "fake web service did not start";
    if (tarn::Error err = w->battle.Start()) return "fake battle server: " + err.Text();
    if (!w->platform.Start()) return "fake account platform did not start";
    if (tarn::Error err = w->gate.Start(tarnctl::GateEndpoints{.etcdAddr = w->etcd,
                                                               .redisAddr = w->redis,
                                                               .ns = w->ns,
                                                               .locatePrefix = w->ns + ":locate",
                                                               .gateId = "gate-" + w->ns,
                                                               .port = FreeLowPort()})) {
      return "test gate: " + err.Text();
    }
    // login_web tells clients the gate of their environment: a number of this run's own (only
    // 1 and 2 mean more than the gate_proxy field), so no other test writes the same field.
    w->sEnv = std::to_string(1000 + ::getpid() % 1000000);
    ShellStatus("redis-cli -h 127.0.0.1 -p " + w->redis.substr(w->redis.rfind(':') + 1) +
                " HSET gate_proxy " + w->sEnv + " " + w->gate.gate().Addr() + " >/dev/null");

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
                   {"registry.etcd.namespace", w->ns},
                   {"sdk.lunvik.loginValidateURL", w->platform.URL()}})) {
      return "login_web settings";
    }
    if (!w->login.Start(
            {tarn::testenv::BuildPath(LOGIN_WEB_PROGRAM), "--etc", "etc", "--s_env", w->sEnv},
            loginDir, loginDir + "/login_web.log") ||
        !WaitListening(loginPort, 60s)) {
      return "login_web did not listen:\n" + w->login.Output();
    }
    // The mock creates only the topics it is told of.
    const std::string topics = tarn::testenv::KafkaTopicsFile();
    const std::string prefix = "e2e" + std::to_string(::getpid()) + ".eventbus.";
    if (!topics.empty()) {
      std::ofstream(topics, std::ios::app) << prefix << "battle_enter_event\n"
                                           << prefix << "battle_event\n";
      Eventually([&] {
        std::ifstream done(topics + ".done");
        std::string all((std::istreambuf_iterator<char>(done)), {});
        return all.find(prefix + "battle_event") != std::string::npos;
      });
    }
    if (auto up = StartNode(w->node, "1", &w->nodeAddr2); !up) {
      return std::string(up.message()) + ":\n" + w->node.Output();
    }
    w->nodeId = "1";
    fake_battle::Registration reg;
    reg.serverId = 1;
    reg.svrAddr = "127.0.0.1:7001";
    auto [code, rerr] = w->battle.Register(w->nodeAddr2, reg, kRegisterWait);
    if (rerr || code != 0) {
      return "battle server registration: " + (rerr ? rerr.Text() : std::to_string(code));
    }
    return "";
  }

  // Battle events across a broker hang, an outage and a node stop, counted at both ends.
  void BattleEventsDrill(bool stopDown);

  // A battle node with its own settings folder; addr2 gets its BattleMgrApi address. wrap comes
  // before the program on its command line (prlimit and its arguments, say).
  static ::testing::AssertionResult StartNode(Process& p, const std::string& id, std::string* addr2,
                                              const std::vector<tarnctl::Override>& extra = {},
                                              const std::vector<std::string>& wrap = {}) {
    const std::string dir = w->dir + "/battle_node_" + id;
    // A port found free may be taken by another test's server before the node binds it.
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Below the ephemeral range, which other tests' servers draw from when they bind port 0.
      *addr2 = "127.0.0.1:" + std::to_string(FreeLowPort());
      w->kafkaPrefix = "e2e" + std::to_string(::getpid()) + ":eventbus";
      std::vector<tarnctl::Override> o = {
          {"cluster.node.id", "\"" + id + "\""},
          {"cluster.node.addr", "127.0.0.1:0"},
          {"cluster.node.addr2", *addr2},
          {"transport.grpc.server.addr", "127.0.0.1:0"},
          {"crypto.rsa.signer.publicKey", w->keys + "/web_public.pem"},
          {"crypto.rsa.signer.privateKey", w->keys + "/node_private.pem"},
          {"crypto.rsa.signer.padding", "PSS"},
          {"redis.default.addrs", List(w->redis)},
          {"locate.redis.addrs", List(w->redis)},
          {"locate.redis.prefix", w->ns + ":locate"},
          {"registry.etcd.addrs", List(w->etcd)},
          {"registry.etcd.namespace", w->ns},
          {"eventbus.kafka.addrs", List(w->kafka)},
          {"eventbus.kafka.prefix", w->kafkaPrefix},
          {"web_url", w->web->URL()},
      };
      o.insert(o.end(), extra.begin(), extra.end());
      if (auto written = Settings(dir, "etc/battle_node/etc.yaml", o); !written) return written;
      const int port = std::atoi(addr2->c_str() + addr2->rfind(':') + 1);
      std::vector<std::string> argv = wrap;
      argv.push_back(tarn::testenv::BuildPath(BATTLE_NODE_PROGRAM));
      for (const char* a : {"--etc", "etc", "--s_env", "0"}) argv.push_back(a);
      if (!p.Start(argv, dir, dir + "/battle_node.log")) {
        return ::testing::AssertionFailure()
               << "battle node " << id << " not started: " << std::strerror(errno);
      }
      if (!WaitListening(port, 60s)) {
        return ::testing::AssertionFailure()
               << "battle node " << id << " not listening on " << *addr2 << " in 60 s";
      }
      if (Eventually([&] { return ListensOn(p.pid(), port); }, 10s)) {
        return ::testing::AssertionSuccess();
      }
      // Another program took the port first: the node goes, and starts again on another.
      p.Kill();
    }
    return ::testing::AssertionFailure() << "battle node " << id << ": its port taken 3 times";
  }

  static void TearDownTestSuite() {
    if (w == nullptr) return;
    w->node.Kill();
    w->login.Kill();
    w->gate.Stop();
    if (!w->sEnv.empty()) {
      ShellStatus("redis-cli -h 127.0.0.1 -p " + w->redis.substr(w->redis.rfind(':') + 1) +
                  " HDEL gate_proxy " + w->sEnv + " >/dev/null");
    }
    w->battle.Stop();
    w->platform.Stop();
    if (w->web) w->web->Stop();
    w->host.Stop();
    if (!w->dir.empty() && ::testing::UnitTest::GetInstance()->failed_test_count() == 0)
      ShellStatus("rm -rf '" + w->dir + "'");
    delete w;
    w = nullptr;
  }

  void SetUp() override {
    TARN_REQUIRE_SERVICE(!w->etcd.empty() && !w->redis.empty(),
                         "TARN_TEST_ETCD_ADDR and TARN_TEST_REDIS_ADDR");
    ASSERT_TRUE(w->up) << "the run did not come up (logs under " << w->dir << "): " << w->why;
  }

  static std::shared_ptr<tarn::crypto::Signer> Signer() {
    tarnctl::RunDir run;
    run.keys = w->keys;
    auto [s, err] = tarnctl::ClientSigner(run);
    EXPECT_FALSE(err) << err.Text();
    return s;
  }

  static std::string RedisCli(const std::string& args) {
    return ShellStatus("redis-cli -h 127.0.0.1 -p " + w->redis.substr(w->redis.rfind(':') + 1) +
                       " " + args)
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
  EXPECT_EQ(login.gate, w->gate.gate().Addr()) << login.data;
  EXPECT_EQ(w->logindb->TokenOf(login.uid), login.token);
  // The session, read back by redis-cli.
  std::string token = RedisCli("HGET uid_" + std::to_string(login.uid) + " token");
  EXPECT_EQ(token, login.token + "\n");

  // An external login: the account platform validates the token, then LoginDB logs in.
  auto [ext, eerr] =
      tarnctl::ExternalLogin(w->loginAddr, signer, "morla", "tok-e2e", "u-1001", "o-1001");
  ASSERT_FALSE(eerr) << eerr.Text();
  EXPECT_EQ(ext.code, 0) << ext.data;
  EXPECT_GT(ext.uid, 0);
  ASSERT_EQ(w->platform.Requests().size(), 1u);
  EXPECT_EQ(w->platform.Requests()[0].token, "tok-e2e");
  EXPECT_EQ(w->logindb->ExternalLogins().size(), 1u);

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
  ShellStatus("rm -rf '" + other + "'");
}

// kcat's reading of a topic from its start (the Kafka mock's protocol, read by an outside tool).
std::string Topic(const std::string& name) {
  std::string topic = w->kafkaPrefix + "." + name;
  for (auto& c : topic) c = c == ':' ? '.' : c;
  return ShellStatus("timeout 20 kcat -C -b " + w->kafka + " -t " + topic +
                     " -o beginning -e -q 2>&1")
      .first;
}

TEST_F(EndToEnd, SoloJoinStartsTheRoomAndTheGameOverIsSettled) {
  auto signer = Signer();
  auto [login, lerr] = tarnctl::Login(w->loginAddr, signer, "e2e-bob", "secret");
  ASSERT_FALSE(lerr) << lerr.Text();
  ASSERT_EQ(login.code, 0) << login.data;
  const int64_t uid = login.uid;

  // Route 2 seq 101 through the gate: reply 201, then 204 once the battle server made the room.
  tarnctl::JoinOptions jo;
  jo.gameMode = 2;
  jo.lv = kLevel;
  std::vector<tarnctl::Push> got;
  tarn::Error jerr = w->gate.JoinSolo(uid, jo, [&](const tarnctl::Push& p) { got.push_back(p); });
  ASSERT_FALSE(jerr) << jerr.Text() << "\n" << w->node.Output();
  ASSERT_EQ(got.size(), 2u);
  pb::CSJoinMatcRoomhRes joined;
  ASSERT_TRUE(joined.ParseFromString(got[0].body));
  EXPECT_EQ(joined.code(), 0);
  pb::CSNotifyEnterBattleRes enter;
  ASSERT_TRUE(enter.ParseFromString(got[1].body));
  EXPECT_EQ(enter.room_id(), joined.room_id());
  EXPECT_EQ(enter.addr(), "127.0.0.1:7001");
  EXPECT_EQ(tarnctl::NodeOfRoom(enter.room_id()), w->nodeId);
  // The battle server was asked to create it, with the player's battle data.
  auto creates = w->battle.Creates();
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].room_id(), joined.room_id());
  EXPECT_EQ(creates[0].level_lv(), kLevel);
  ASSERT_EQ(creates[0].userlist_size(), 1);
  EXPECT_EQ(creates[0].userlist(0).uid(), uid);

  // The battle server reports the room, the game over and the result.
  tarnctl::RoomReport r;
  r.addr = w->nodeAddr2;
  r.roomId = joined.room_id();
  r.roomName = "MatchRoom_" + std::to_string(uid);
  r.creator = uid;
  r.players = {uid};
  r.levelLv = kLevel;
  r.levelMode = 2;
  int32_t code = -1;
  ASSERT_FALSE(tarnctl::ReportRoomInfo(r, 2, &code));
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(tarnctl::ReportGameOver(r, true, &code));
  EXPECT_EQ(code, 0);
  // Settled with the game service, pushed to the player, stored with the game storage.
  auto settles = w->gameapi->Requests<pb::SSSettleMainlineBattleReq>("SSSettleMainlineBattle");
  ASSERT_EQ(settles.size(), 1u);
  EXPECT_EQ(settles[0].uid(), uid);
  EXPECT_EQ(settles[0].room_id(), joined.room_id());
  auto [over, oerr] = w->gate.WaitPush(uid, 261, 60s);
  ASSERT_FALSE(oerr) << oerr.Text();
  pb::CSBattleGameOverInfoRes report;
  ASSERT_TRUE(report.ParseFromString(over.body));
  EXPECT_EQ(report.room_id(), joined.room_id());
  EXPECT_TRUE(report.players().contains(uid));
  EXPECT_TRUE(Eventually([&] { return w->gamedb->Calls("SSUpsertLatestBattleReport") >= 1; }));
  ASSERT_FALSE(tarnctl::ReportResult(r, true, &code));
  EXPECT_EQ(code, 0);
  // A second game over for the same room settles nothing more.
  ASSERT_FALSE(tarnctl::ReportGameOver(r, true, &code));
  EXPECT_EQ(w->gameapi->Calls("SSSettleMainlineBattle"), 1);

  // The entry and result events, read back from Kafka by kcat.
  std::string entered, results;
  EXPECT_TRUE(Eventually(
      [&] {
        entered = Topic("battle_enter_event");
        return entered.find(joined.room_id()) != std::string::npos;
      },
      60s))
      << entered;
  EXPECT_TRUE(Eventually(
      [&] {
        results = Topic("battle_event");
        return results.find(joined.room_id()) != std::string::npos;
      },
      60s))
      << results;
}

// A team room: the creator's seq 101 (team mode 2, three players), two joins by seq 107, then
// the room starts for all three on the battle server.
TEST_F(EndToEnd, TeamRoomOfThreeStartsForEveryone) {
  const std::vector<int64_t> uids = {40001, 40002, 40003};
  std::map<int64_t, std::string> enteredRoom;
  tarn::Error err = w->gate.JoinTeam(uids, {}, [&](const tarnctl::Push& p) {
    pb::CSNotifyEnterBattleRes enter;
    if (p.seq == 204 && enter.ParseFromString(p.body)) enteredRoom[p.uid] = enter.room_id();
  });
  ASSERT_FALSE(err) << err.Text() << "\n" << w->node.Output();
  ASSERT_EQ(enteredRoom.size(), 3u);
  const std::string room = enteredRoom[40001];
  EXPECT_EQ(enteredRoom[40002], room);
  EXPECT_EQ(enteredRoom[40003], room);
  auto creates = w->battle.Creates();
  ASSERT_FALSE(creates.empty());
  EXPECT_EQ(creates.back().room_id(), room);
  EXPECT_EQ(creates.back().max_user(), 3);
  EXPECT_EQ(creates.back().team_mode(), 2);
  EXPECT_EQ(creates.back().userlist_size(), 3);
}

// Three battle nodes: a user's requests go to the node that holds the user; a node killed with
// SIGKILL leaves etcd when its lease runs out, and its users are then served by the others.
TEST_F(EndToEnd, SeveralNodesShareTheUsersAndOutliveAKilledOne) {
  Process second, third;
  std::string addr2b, addr2c;
  ASSERT_TRUE(StartNode(second, "2", &addr2b)) << second.Output();
  // A short lease (retry interval + 1 s) so the killed node's records go quickly.
  ASSERT_TRUE(StartNode(third, "3", &addr2c, {{"registry.etcd.retryInterval", "1s"}}))
      << third.Output();
  fake_battle::Registration reg;
  reg.serverId = 1;
  reg.svrAddr = "127.0.0.1:7001";
  for (const auto& a : {addr2b, addr2c}) {
    auto [code, err] = w->battle.Register(a, reg, kRegisterWait);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(code, 0);
  }
  ASSERT_TRUE(Eventually([] { return w->gate.Nodes().size() == 3; }, 60s));

  tarnctl::JoinOptions jo;
  jo.gameMode = 2;
  jo.lv = kLevel;
  auto joinOn = [&](int64_t uid) -> std::string {
    std::string node;
    tarn::Error err = w->gate.JoinSolo(uid, jo, [&](const tarnctl::Push& p) {
      pb::CSNotifyEnterBattleRes enter;
      if (p.seq == 204 && enter.ParseFromString(p.body))
        node = tarnctl::NodeOfRoom(enter.room_id());
    });
    EXPECT_FALSE(err) << uid << ": " << err.Text();
    return node;
  };
  // Each user's room is made by the node its requests went to, again on a second join; between
  // them the users cover every node.
  std::map<std::string, int64_t> userOf;
  for (int64_t uid = 30001; uid <= 30006; ++uid) {
    const std::string held = w->gate.NodeFor(uid);
    ASSERT_EQ(joinOn(uid), held) << uid;
    if (uid <= 30003) {
      ASSERT_EQ(joinOn(uid), held) << uid;
    }
    userOf[held] = uid;
  }
  ASSERT_EQ(userOf.size(), 3u);

  const int64_t orphan = userOf["3"];
  third.Kill();
  EXPECT_TRUE(Eventually([&] { return w->gate.Nodes().count("3") == 0; }, 60s));
  auto [keys, rc] = ShellStatus("ETCDCTL_API=3 timeout 10 etcdctl --endpoints " + w->etcd +
                                " get --prefix /" + w->ns + "/node/ --keys-only");
  EXPECT_EQ(keys.find("/node/3"), std::string::npos) << keys;
  const std::string now = joinOn(orphan);
  EXPECT_TRUE(now == "1" || now == "2") << now;

  auto [status, inTime] = second.Stop(kStopBound);
  EXPECT_TRUE(inTime && WIFEXITED(status) && WEXITSTATUS(status) == 0) << second.Output();
}

// A node that ends without unbinding its users (killed, or stopped while Redis was away) leaves
// their bindings naming it. A player of it who comes back meanwhile is served at once by a node
// that is up, which binds him anew. When the node starts again, what it left goes, under its own
// name and under the service's; bindings made since, by it or by another node, and another
// service's binding that names the same id stay.
TEST_F(EndToEnd, ANodesLeftBindingsGoWhenItStartsAgainAndItsPlayersAreServedMeanwhile) {
  Process fourth;
  std::string addr2;
  // A short lease (retry interval + 1 s), so the killed node leaves etcd quickly.
  const std::vector<tarnctl::Override> lease = {{"registry.etcd.retryInterval", "1s"}};
  ASSERT_TRUE(StartNode(fourth, "4", &addr2, lease)) << fourth.Output();
  ASSERT_TRUE(Eventually([] { return w->gate.Nodes().count("4") == 1; }, 60s));
  auto bound = [](int64_t uid, const std::string& name) {
    std::string v =
        RedisCli("HGET " + w->ns + ":locate:locate:user:" + std::to_string(uid) + ":node " + name);
    return v.substr(0, v.find('\n'));
  };
  constexpr int64_t kFirst = 41001, kUsers = 20;  // users no other test has
  for (int64_t uid = kFirst; uid < kFirst + kUsers; ++uid) {
    tarn::Error err = w->gate.Deliver(uid, 105, "", "4");  // the battle list
    ASSERT_FALSE(err) << uid << ": " << err.Text();
  }
  for (int64_t uid = kFirst; uid < kFirst + kUsers; ++uid) {
    ASSERT_TRUE(Eventually([&] {
      return bound(uid, "battle") == "4" && bound(uid, "battleapi") == "4";
    })) << uid;
  }
  RedisCli("HSET " + w->ns + ":locate:locate:user:" + std::to_string(kFirst + 1) + ":node chat 4");
  fourth.Kill();
  ASSERT_TRUE(Eventually([] { return w->gate.Nodes().count("4") == 0; }, 60s));
  EXPECT_EQ(bound(kFirst, "battle"), "4");

  // Served at once by the node that is up, and bound there.
  tarnctl::JoinOptions jo;
  jo.gameMode = 2;
  jo.lv = kLevel;
  std::string room;
  // The gate's connection to that node may have been closed while it idled through the earlier
  // tests (a slow machine makes them long): the join then finds it closed, and the gate dials
  // again for the next. A join the node refuses or drops fails both times.
  tarn::Error jerr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    jerr = w->gate.JoinSolo(kFirst, jo, [&](const tarnctl::Push& p) {
      pb::CSNotifyEnterBattleRes enter;
      if (p.seq == 204 && enter.ParseFromString(p.body)) room = enter.room_id();
    });
    if (!jerr || jerr.Text().find("connection closed") == std::string::npos) break;
  }
  ASSERT_FALSE(jerr) << jerr.Text();
  EXPECT_EQ(tarnctl::NodeOfRoom(room), w->nodeId);
  EXPECT_TRUE(Eventually([&] { return bound(kFirst, "battle") == w->nodeId; }));
  EXPECT_EQ(bound(kFirst, "battleapi"), w->nodeId);

  // The node starts again; a player of it comes back at once.
  ASSERT_TRUE(StartNode(fourth, "4", &addr2, lease)) << fourth.Output();
  ASSERT_TRUE(Eventually([] { return w->gate.Nodes().count("4") == 1; }, 60s));
  // The gate's connection to the node's first run is gone: the first try may fail.
  EXPECT_TRUE(Eventually([] { return !w->gate.Deliver(kFirst + 1, 105, "", "4"); }));
  EXPECT_TRUE(Eventually(
      [&] { return bound(kFirst + 1, "battle") == "4" && bound(kFirst + 1, "battleapi") == "4"; }));
  // The node says when it has been through what the first run left.
  EXPECT_TRUE(Eventually(
      [&] { return fourth.Output().find("reclaim of node 4 ") != std::string::npos; }, 30s))
      << fourth.Output();
  for (int64_t uid = kFirst + 2; uid < kFirst + kUsers; ++uid) {
    EXPECT_EQ(bound(uid, "battle"), "") << uid;
    EXPECT_EQ(bound(uid, "battleapi"), "") << uid;
  }
  EXPECT_EQ(bound(kFirst, "battle"), w->nodeId);
  EXPECT_EQ(bound(kFirst, "battleapi"), w->nodeId);
  EXPECT_EQ(bound(kFirst + 1, "battle"), "4");
  EXPECT_EQ(bound(kFirst + 1, "battleapi"), "4");
  EXPECT_EQ(bound(kFirst + 1, "chat"), "4");
  auto [status, inTime] = fourth.Stop(kStopBound);
  EXPECT_TRUE(inTime && WIFEXITED(status) && WEXITSTATUS(status) == 0) << fourth.Output();
}

// ---- fault drills --------------------------------------------------------------------------
// Short here; scripts/drill runs them with the figures of the field (the parameters below come
// from the environment) and prints what they measured.

int DrillParam(const char* name, int byDefault) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : byDefault;
}

// A line for scripts/drill to collect.
void Figure(const std::string& text) { std::cout << "drill: " << text << std::endl; }

// How many lines of text hold part.
int Lines(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Connections to 127.0.0.1:port that never send a byte, held until released. They connect
// without waiting: once the listener's queue is full the kernel drops further handshakes, and
// those connections stay pending.
class Flood {
 public:
  Flood(int port, int n) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fds_.push_back(fd);
    }
  }
  ~Flood() { Release(); }
  size_t Size() const { return fds_.size(); }
  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// SSRegisterBattle over a connection of its own, as a battle server that starts makes it (a
// connection made earlier could carry it past a listener that no longer accepts).
bool RegisterAnew(const std::string& addr2, const fake_battle::Registration& r,
                  std::chrono::milliseconds timeout) {
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = pb::BattleMgrApi::NewStub(
      ::grpc::CreateCustomChannel(addr2, ::grpc::InsecureChannelCredentials(), args));
  pb::SSRegisterBattleReq req;
  req.set_server_id(r.serverId);
  req.set_grpc_addr(w->battle.Addr());
  req.set_svr_addr(r.svrAddr);
  ::grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + timeout);
  pb::SSCommonRes res;
  return stub->SSRegisterBattle(&cc, req, &res).ok() && res.code() == 0;
}

// One battle node capped at TARN_DRILL_NOFILE (256) open files; TARN_DRILL_FLOOD (400)
// connections to its link server that never handshake, held TARN_DRILL_HOLD_S (15) s, while a
// battle server tries to register. The node says it ran out of descriptors, and once the flood
// ends a registration succeeds within seconds.
TEST_F(EndToEnd, DrillOutOfDescriptorsRegistrationsComeBack) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer checks the first virtual call of each pair of types through a
  // pipe; a node out of descriptors cannot open one, and the check ends it as if its objects were
  // broken. scripts/drill runs this drill on the release build.
  GTEST_SKIP() << "a sanitizer build cannot run out of descriptors: bash scripts/drill fd";
#endif
  const int nofile = DrillParam("TARN_DRILL_NOFILE", 256);
  const int flood = DrillParam("TARN_DRILL_FLOOD", 400);
  const int hold = DrillParam("TARN_DRILL_HOLD_S", 15);
  const std::string cap = "--nofile=" + std::to_string(nofile) + ":" + std::to_string(nofile);
  const int linkPort = FreePort();
  Process node;
  std::string addr2;
  // A namespace of its own: no gate or node of the other tests links to it.
  ASSERT_TRUE(StartNode(node, "7", &addr2,
                        {{"cluster.node.addr", "127.0.0.1:" + std::to_string(linkPort)},
                         {"registry.etcd.namespace", w->ns + "-fd"}},
                        {"/usr/bin/prlimit", cap}))
      << node.Output();
  EXPECT_EQ(Lines(node.Output(), "open files: soft limit " + std::to_string(nofile) +
                                     ", hard limit " + std::to_string(nofile)),
            1);
  fake_battle::Registration reg;
  reg.serverId = 9;
  reg.svrAddr = "127.0.0.1:7009";
  ASSERT_TRUE(RegisterAnew(addr2, reg, 60s));

  // The link server listens once the node runs, a little after BattleMgrApi; the node is up once
  // its links to the cluster are (it prints its box then). A start that runs out of descriptors
  // ends the program: the flood is for a node that runs.
  ASSERT_TRUE(WaitListening(linkPort, 30s)) << node.Output();
  ASSERT_TRUE(Eventually(
      [&] {
        return node.Output().find("| Link: 127.0.0.1:" + std::to_string(linkPort)) !=
               std::string::npos;
      },
      30s))
      << node.Output();
  auto start = std::chrono::steady_clock::now();
  {
    Flood f(linkPort, flood);
    Figure("fd: " + std::to_string(f.Size()) + " connections held " + std::to_string(hold) +
           " s against a node capped at " + std::to_string(nofile) + " open files");
    // Registrations during the flood meet a node out of descriptors.
    int during = 0, failed = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(hold)) {
      ++during;
      if (!RegisterAnew(addr2, reg, 2s)) ++failed;
      std::this_thread::sleep_for(500ms);
    }
    Figure("fd: " + std::to_string(failed) + " of " + std::to_string(during) +
           " registrations failed during the flood");
  }
  auto released = std::chrono::steady_clock::now();
  bool back = false;
  while (!back && std::chrono::steady_clock::now() - released < 20s) {
    back = RegisterAnew(addr2, reg, 2s);
    if (!back) std::this_thread::sleep_for(200ms);
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - released);
  Figure("fd: registration " + std::string(back ? "succeeded" : "still failing") + " " +
         std::to_string(took.count()) + " ms after the flood ended");
  const std::string out = node.Output();
  const int grpcFailed = Lines(out, "accept failed: Too many open files");
  Figure("fd: grpc accept failures logged " + std::to_string(grpcFailed) + ", recoveries " +
         std::to_string(Lines(out, "accepting again after")) + ", link accept errors " +
         std::to_string(Lines(out, "tcp accept connect error")));
  EXPECT_TRUE(back) << "BattleMgrApi takes no registration after the flood\n" << out;
  EXPECT_LT(took, 10s);
  auto [status, inTime] = node.Stop(kStopBound);
  EXPECT_TRUE(inTime && WIFEXITED(status) && WEXITSTATUS(status) == 0) << node.Output();
}

// Battle events across a broker hang of TARN_DRILL_HANG_S (5) s, a broker that goes away for
// TARN_DRILL_DOWN_S (5) s and comes back at the same address, and a node stop (with the broker
// away at the stop when TARN_DRILL_STOP_DOWN is 1): what the node logged as sent against what
// kcat reads from the broker. They are equal, or every missing event has its line in the log.
TEST_F(EndToEnd, DrillBattleEventsAcrossABrokerHangAndANodeStop) {
  BattleEventsDrill(DrillParam("TARN_DRILL_STOP_DOWN", 0) == 1);
}

// The same with the broker away when the node stops: what the stop cannot deliver is logged.
TEST_F(EndToEnd, DrillBattleEventsWithTheBrokerAwayAtTheStop) { BattleEventsDrill(true); }

void EndToEnd::BattleEventsDrill(bool stopDown) {
  const int hang = DrillParam("TARN_DRILL_HANG_S", 5);
  const int down = DrillParam("TARN_DRILL_DOWN_S", 5);
  tarn::testenv::MockProcess kafka(tarn::testenv::BuildPath(TARN_KAFKA_MOCK_PROGRAM));
  ASSERT_TRUE(kafka.Start());
  const std::string prefix = "drill" + std::to_string(::getpid());
  const std::string topic = prefix + ".eventbus.battle_enter_event";
  ASSERT_TRUE(kafka.Topic(topic));
  ASSERT_TRUE(kafka.Topic(prefix + ".eventbus.battle_event"));
  Process node;
  std::string addr2;
  ASSERT_TRUE(StartNode(node, "8", &addr2,
                        {{"eventbus.kafka.addrs", List(kafka.Addr())},
                         {"eventbus.kafka.prefix", prefix + ":eventbus"}}))
      << node.Output();
  fake_battle::Registration reg;
  reg.serverId = 1;
  reg.svrAddr = "127.0.0.1:7001";
  auto [code, rerr] = w->battle.Register(addr2, reg, kRegisterWait);
  ASSERT_FALSE(rerr) << rerr.Text();
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(Eventually([] { return w->gate.Nodes().count("8") == 1; }, 60s));

  // Joins of users the gate sends to this node, one after another for `secs` seconds.
  tarnctl::JoinOptions jo;
  jo.gameMode = 2;
  jo.lv = kLevel;
  int64_t next = 60000;
  int joins = 0, failedJoins = 0;
  auto joinFor = [&](std::chrono::seconds secs) {
    auto end = std::chrono::steady_clock::now() + secs;
    do {
      while (w->gate.NodeFor(++next) != "8") {
      }
      ++joins;
      if (w->gate.JoinSolo(next, jo, [](const tarnctl::Push&) {})) ++failedJoins;
    } while (std::chrono::steady_clock::now() < end);
  };
  joinFor(2s);
  kafka.Hang();
  joinFor(std::chrono::seconds(hang));
  kafka.Resume();
  joinFor(2s);
  ASSERT_TRUE(kafka.Down());
  joinFor(std::chrono::seconds(down));
  auto sent = [&] { return Lines(node.Output(), "BattleEnterEvent: Topic battle_enter_event"); };
  auto received = [&] {
    return Lines(ShellStatus("timeout 20 kcat -C -b " + kafka.Addr() + " -t " + topic +
                             " -o beginning -e -q -f 'x\\n' 2>&1")
                     .first,
                 "x\n");
  };
  if (!stopDown) {
    ASSERT_TRUE(kafka.Up());
    joinFor(2s);
    // The backlog reaches the broker that came back (it reconnects within its back-off).
    EXPECT_TRUE(Eventually([&] { return received() == sent(); }, 60s, 500ms));
  }
  auto [status, inTime] = node.Stop(kStopBound);
  EXPECT_TRUE(inTime && WIFEXITED(status) && WEXITSTATUS(status) == 0) << node.Output();
  if (stopDown) {
    ASSERT_TRUE(kafka.Up());
  }

  const std::string out = node.Output();
  const int failed = Lines(out, "Failed to publish kafka event: topic=battle_enter_event");
  const int dropped = Lines(out, "dropping event: Topic=battle_enter_event");
  const int got = received(), all = sent();
  Figure("kafka: " + std::to_string(joins) + " joins (" + std::to_string(failedJoins) +
         " failed), broker hung " + std::to_string(hang) + " s, away " + std::to_string(down) +
         " s" + (stopDown ? " and away at the node stop" : "") + ": sent " + std::to_string(all) +
         ", received " + std::to_string(got) + ", logged as failed " + std::to_string(failed) +
         ", logged as dropped " + std::to_string(dropped));
  EXPECT_GT(all, 0);
  EXPECT_EQ(got + failed + dropped, all) << out;
  if (!stopDown) {
    EXPECT_EQ(got, all);
  }
}

// Either program with a setting that is there but cannot be read, or with a settings file that
// does not decode, ends its start with status 1 and says which key and value, or which file.
TEST_F(EndToEnd, ProgramsRefuseSettingsTheyCannotRead) {
  struct Case {
    const char* program;  // "battle_node" or "login_web"
    std::vector<tarnctl::Override> bad;
    std::string said;
  };
  const Case cases[] = {
      {"battle_node", {{"shutdownMaxWaitTime", "soon"}}, "etc.shutdownMaxWaitTime = \"soon\""},
      {"battle_node", {{"battle.maxServers", "many"}}, "etc.battle.maxServers = \"many\""},
      {"battle_node", {}, "etc/etc.yaml"},  // the file itself does not decode
      {"login_web", {{"http.bodyLimit", "lots"}}, "etc.http.bodyLimit = \"lots\""},
      {"login_web", {{"http.needEncrypt", "maybe"}}, "etc.http.needEncrypt = \"maybe\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const bool node = std::string(c.program) == "battle_node";
    const std::string dir = w->dir + "/unreadable_" + std::to_string(n++);
    std::vector<tarnctl::Override> o = {
        {"redis.default.addrs", List(w->redis)},
        {"locate.redis.addrs", List(w->redis)},
        {"locate.redis.prefix", w->ns + ":unreadable"},
        {"registry.etcd.addrs", List(w->etcd)},
        {"registry.etcd.namespace", w->ns + "-unreadable"},
        {"eventbus.kafka.addrs", List(w->kafka)},
        // Where each would listen, were it to start.
        {"cluster.node.addr", "127.0.0.1:0"},
        {"cluster.node.addr2", "127.0.0.1:" + std::to_string(FreePort())},
        {"transport.grpc.server.addr", "127.0.0.1:0"},
        {"http.addr", "127.0.0.1:" + std::to_string(FreeLowPort())},
    };
    o.insert(o.end(), c.bad.begin(), c.bad.end());
    ASSERT_TRUE(Settings(dir, node ? "etc/battle_node/etc.yaml" : "etc/login_web/etc.yaml", o));
    if (c.bad.empty()) {
      std::ofstream(dir + "/etc/etc.yaml", std::ios::app) << "cluster: [\n";
    }
    Process p;
    ASSERT_TRUE(p.Start(
        {tarn::testenv::BuildPath(node ? BATTLE_NODE_PROGRAM : LOGIN_WEB_PROGRAM), "--etc", "etc"},
        dir, dir + "/" + c.program + ".log"));
    auto [status, ended] = p.Wait(60s);
    EXPECT_TRUE(ended) << c.said << ": still running after 60 s\n" << p.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.said << ": status " << status;
    EXPECT_NE(p.Output().find(c.said), std::string::npos) << p.Output();
  }
}

TEST_F(EndToEnd, ProgramsStopOnSigtermAndLeaveEtcd) {
  auto [nodeStatus, nodeInTime] = w->node.Stop(kStopBound);
  EXPECT_TRUE(nodeInTime) << "battle_node did not stop within " << kStopBound.count() << " s";
  EXPECT_TRUE(WIFEXITED(nodeStatus) && WEXITSTATUS(nodeStatus) == 0)
      << "status " << nodeStatus << "\n"
      << w->node.Output();
  auto [status, inTime] = w->login.Stop(kStopBound);
  EXPECT_TRUE(inTime) << "login_web did not stop within " << kStopBound.count() << " s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                             << w->login.Output();
  // Nothing of login_web stays in etcd (the fakes and the gate are still registered).
  auto [keys, rc] = ShellStatus("ETCDCTL_API=3 timeout 10 etcdctl --endpoints " + w->etcd +
                                " get --prefix /" + w->ns + "/ --keys-only");
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(keys.find(w->loginId), std::string::npos) << keys;
  // Neither the node's record nor its mesh record ("battlemgrapi-<id>" among its services).
  EXPECT_EQ(keys.find("/node/" + w->nodeId), std::string::npos) << keys;
  auto [values, vrc] = ShellStatus("ETCDCTL_API=3 timeout 10 etcdctl --endpoints " + w->etcd +
                                   " get --prefix /" + w->ns + "/ --print-value-only");
  EXPECT_EQ(values.find("battlemgrapi-" + w->nodeId), std::string::npos) << values;
  EXPECT_NE(keys.find("/gate/"), std::string::npos) << keys;  // the listing does work
}

}  // namespace
}  // namespace e2e
