// SSRegisterBattle over real gRPC on 127.0.0.1 against real Redis, with the fake battle server as
// the caller.
#include "mode/battlemgr/service/battle_api.h"

#include <grpcpp/channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/redis/redis.h"
#include "mode/battlemgr/service/battle_api_mesh.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "mode/battlemgr/testing/fixture.h"
#include "proto/pb/grpc/battlemgr_api.h"
#include "tarn/errors/teardown.h"
#include "tarn/transport/grpc/grpc.h"
#include "testing/e2e/harness.h"
#include "testing/fake_battle/fake_battle.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"
#include "testing/support/services.h"

namespace battlemgr::service {
namespace {

using fixture::Logged;

TEST(SplitRegisterAddr, HostOfSvrAddrPortOfGrpcAddr) {
  struct Case {
    std::string svr, grpc, host, port;
  } cases[] = {
      {"10.0.0.5:7001", "0.0.0.0:9100", "10.0.0.5", "9100"},
      {"10.0.0.5", "0.0.0.0:9100", "10.0.0.5", "9100"},  // no client port: still a host
      {"10.0.0.5:7001", "a:1:2", "10.0.0.5", "1"},       // the piece between the first two ":"
      {":7001", "0.0.0.0:9100", "", "9100"},
      {"10.0.0.5:7001", "0.0.0.0", "10.0.0.5", ""},  // no ":": no port
      {"10.0.0.5:7001", "0.0.0.0:", "10.0.0.5", ""},
      {"10.0.0.5:7001", "0.0.0.0:0", "10.0.0.5", ""},
      {"10.0.0.5:7001", "0.0.0.0:65535", "10.0.0.5", "65535"},
      {"10.0.0.5:7001", "0.0.0.0:65536", "10.0.0.5", ""},
      {"10.0.0.5:7001", "0.0.0.0:-1", "10.0.0.5", ""},
      {"10.0.0.5:7001", "0.0.0.0:+80", "10.0.0.5", ""},
      {"10.0.0.5:7001", "0.0.0.0:80x", "10.0.0.5", ""},
      {"10.0.0.5:7001", "0.0.0.0:000080", "10.0.0.5", ""},
      {"10.0.0.5:7001", "0.0.0.0:99999999999999999999", "10.0.0.5", ""},
  };
  for (const auto& c : cases) {
    RegisterAddr a = SplitRegisterAddr(c.svr, c.grpc);
    EXPECT_EQ(a.host, c.host) << c.svr << " " << c.grpc;
    EXPECT_EQ(a.port, c.port) << c.svr << " " << c.grpc;
  }
}

TEST(BattleApiSettings, AllowPeersDefaultToLoopbackAndPrivateRanges) {
  BattleApiOptions o = BattleApiOptionsFromSettings();
  EXPECT_EQ(o.Addr, "");
  EXPECT_EQ(o.AllowPeers,
            (std::vector<std::string>{"127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12",
                                      "192.168.0.0/16", "fc00::/7"}));
}

TEST(BattleMgrRpcInit, EmptyAddr2OpensNothing) {
  tarn::testenv::LogCapture logs;
  BattleMgrRpc rpc(nullptr);
  rpc.Init();
  EXPECT_EQ(rpc.Addr(), "");
  EXPECT_TRUE(Logged(logs, "error", "etc.cluster.node.addr2 is empty"));
}

// Every method answers a call without a request with -1 "nil request" and touches nothing (there
// is no manager to touch here); a reply left over from before is overwritten.
template <class Req>
using ApiMethod = ::grpc::Status (BattleMgrRpc::*)(::grpc::ServerContext*, const Req*,
                                                   pb::SSCommonRes*);
struct NilCase {
  const char* name;
  std::function<::grpc::Status(BattleMgrRpc&, pb::SSCommonRes*)> call;
};
template <class Req>
NilCase Nil(const char* name, ApiMethod<Req> m) {
  return {name,
          [m](BattleMgrRpc& rpc, pb::SSCommonRes* res) { return (rpc.*m)(nullptr, nullptr, res); }};
}

TEST(BattleMgrRpcNilRequest, EveryMethodAnswersMinusOne) {
  BattleMgrRpc rpc(nullptr);
  const NilCase cases[] = {
      Nil("SSRegisterBattle", &BattleMgrRpc::SSRegisterBattle),
      Nil("SSSyncRoomInfo", &BattleMgrRpc::SSSyncRoomInfo),
      Nil("SSSyncRoomResultInfo", &BattleMgrRpc::SSSyncRoomResultInfo),
      Nil("SSBattleRemoveRoom", &BattleMgrRpc::SSBattleRemoveRoom),
      Nil("SSSyncRoomGameOverInfo", &BattleMgrRpc::SSSyncRoomGameOverInfo),
      Nil("SSSyncOrcharWarTimeRewardLevel", &BattleMgrRpc::SSSyncOrcharWarTimeRewardLevel),
      Nil("SSSyncBattleStore", &BattleMgrRpc::SSSyncBattleStore),
      Nil("SSBattleStartCostEnergy", &BattleMgrRpc::SSBattleStartCostEnergy),
      Nil("SSBattleSettleEnergy", &BattleMgrRpc::SSBattleSettleEnergy),
      Nil("SSOnUserLogin", &BattleMgrRpc::SSOnUserLogin),
      Nil("SSBattleUpdateItem", &BattleMgrRpc::SSBattleUpdateItem),
  };
  for (const auto& c : cases) {
    pb::SSCommonRes res;
    res.set_code(7);
    ::grpc::Status st = c.call(rpc, &res);
    EXPECT_TRUE(st.ok()) << c.name;
    EXPECT_EQ(res.code(), -1) << c.name;
    EXPECT_EQ(res.message(), "nil request") << c.name;
  }
}

// A registration's host is dialled and handed to clients: an address a server can have, or a DNS
// name of sane length that gRPC would not read as anything else.
TEST(PlainHost, AddressesAndNames) {
  struct Case {
    std::string host;
    bool want;
  } cases[] = {
      {"10.0.0.5", true},
      {"127.0.0.1", true},
      {"8.8.8.8", true},
      {"battle-1.game.local", true},
      {"localhost", true},
      {"0.0.0.0", false},
      {"169.254.169.254", false},  // link-local: a cloud's metadata service
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"unix", false},
      {"UNIX", false},
      {"dns", false},
      {"unix-abstract", false},
      {"bad\nhost", false},
      {"host_name", false},
      {"a..b", false},
      {"-a.b", false},
      {"a-.b", false},
      {"1.2.3", false},  // not an address, and a name's last label is never all digits
      {"", false},
      {std::string(64, 'a') + ".b", false},
      {std::string(63, 'a') + ".b", true},
      {std::string(250, 'a'), false},
      {std::string(254, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainHost(c.host), c.want) << c.host.substr(0, 80);
  std::string longName;
  for (int i = 0; i < 4; ++i) longName += std::string(62, 'a') + ".";
  longName += "b";  // 253 characters
  EXPECT_TRUE(PlainHost(longName));
  EXPECT_FALSE(PlainHost(longName + "c"));
}

class BattleApiRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string addr = tarn::testenv::RedisAddr();
    TARN_REQUIRE_SERVICE(!addr.empty(), "TARN_TEST_REDIS_ADDR");
    tarn::Error err;
    std::tie(rc_, err) = fixture::RedisClient(addr, tarn::testenv::kRedisDbBattleApi);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(rc_->Delete("battle_proxy"));
    w_ = std::make_unique<fixture::LocalBattle>(
        fixture::NodeSpec{.grpc = true},
        fixture::BattleSpec{
            .redis = rc_, .users = true, .matchRooms = true, .liveRooms = true, .api = true});
    mgr_ = &w_->mgr();
    rpc_ = &w_->battle.api();
    ASSERT_FALSE(battle_.Start());
  }

  void TearDown() override {
    if (w_) {
      EXPECT_FALSE(w_->Close());
    }
    w_.reset();
    battle_.Stop();
    if (rc_) tarn::IgnoreOnTeardown(rc_->Delete("battle_proxy"));
  }

  void Serve(std::vector<std::string> allow = tarn::transport::grpc::ServerOptions{}.AllowPeers) {
    BattleApiOptions o;
    o.Addr = "127.0.0.1:0";
    o.AllowPeers = std::move(allow);
    ASSERT_FALSE(rpc_->Serve(o));
    ASSERT_NE(rpc_->Addr(), "");
  }

  static fake_battle::Registration Reg(int32_t serverId, std::string svr, std::string grpc) {
    fake_battle::Registration r;
    r.serverId = serverId;
    r.svrAddr = std::move(svr);
    r.grpcAddr = std::move(grpc);
    r.maxRoom = 20;
    return r;
  }

  tarn::testenv::LogCapture logs_;
  std::shared_ptr<redis::Client> rc_;
  std::unique_ptr<fixture::LocalBattle> w_;
  BattleMgr* mgr_ = nullptr;
  BattleMgrRpc* rpc_ = nullptr;
  fake_battle::FakeBattle battle_;
};

TEST_F(BattleApiRedis, RegisterUsesClientHostWithGrpcPortAndKeepsIdOnRepeat) {
  Serve();
  auto [code, err] = battle_.Register(rpc_->Addr(), Reg(7, "127.0.0.1:7001", "0.0.0.0:9100"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(code, 0);
  auto list = mgr_->BattleList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->GrpcAddr, "127.0.0.1:9100");
  EXPECT_EQ(list[0]->SvrAddr, "127.0.0.1:7001");
  EXPECT_EQ(list[0]->ServerId, 7);
  EXPECT_EQ(list[0]->MaxRoom, 20);
  EXPECT_EQ(list[0]->BattleName, "fake_battle");
  int32_t id = list[0]->SvrId;
  EXPECT_GT(id, 0);
  EXPECT_TRUE(Logged(logs_, "info", "SSRegisterBattle successful: server_id=7"));

  std::tie(code, err) = battle_.Register(rpc_->Addr(), Reg(7, "127.0.0.1:7001", "0.0.0.0:9200"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(code, 0);
  list = mgr_->BattleList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->SvrId, id);
  EXPECT_EQ(list[0]->GrpcAddr, "127.0.0.1:9200");
}

TEST_F(BattleApiRedis, LoadBalancerAddressFromRedisReplacesClientAddress) {
  Serve();
  ASSERT_FALSE(rc_->HSet("battle_proxy", "8", std::string("1.2.3.4:80")));
  auto [code, err] = battle_.Register(rpc_->Addr(), Reg(8, "127.0.0.1:7001", "0.0.0.0:9100"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(code, 0);
  auto list = mgr_->BattleList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->SvrAddr, "1.2.3.4:80");
  EXPECT_EQ(list[0]->GrpcAddr, "127.0.0.1:9100");  // still dialled at the server's own host
}

TEST_F(BattleApiRedis, MalformedAddressesAnswerMinusOneAndRegisterNothing) {
  Serve();
  struct Case {
    std::string svr, grpc, line;
  } cases[] = {
      {":7001", "0.0.0.0:9100", "SSRegisterBattle failed: svr_ip is empty"},
      {"", "0.0.0.0:9100", "SSRegisterBattle failed: svr_ip is empty"},
      {"127.0.0.1:7001", "0.0.0.0", "SSRegisterBattle failed: grpc port is invalid"},
      {"127.0.0.1:7001", "0.0.0.0:0", "SSRegisterBattle failed: grpc port is invalid"},
      {"127.0.0.1:7001", "0.0.0.0:70000", "SSRegisterBattle failed: grpc port is invalid"},
  };
  for (const auto& c : cases) {
    logs_.Clear();
    auto [code, err] = battle_.Register(rpc_->Addr(), Reg(9, c.svr, c.grpc));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(code, -1) << c.svr << " " << c.grpc;
    EXPECT_TRUE(Logged(logs_, "error", c.line)) << c.svr << " " << c.grpc;
  }
  EXPECT_TRUE(mgr_->BattleList().empty());
}

// Addresses that are no plain host and port are refused before anything is listed or dialled.
TEST_F(BattleApiRedis, RegisteredAddressesArePlainHostsAndPorts) {
  Serve();
  const std::string refused[] = {
      "169.254.169.254:80",
      "unix:/tmp/x",
      "unix",
      std::string(100 * 1024, 'h') + ":7001",
      "bad\nhost:7001",
      "0.0.0.0:7001",
      "10.0.0.5:7001:9",
      "10.0.0.5:0",
  };
  for (const auto& svr : refused) {
    auto [code, err] = battle_.Register(rpc_->Addr(), Reg(9, svr, "0.0.0.0:9100"));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(code, -1) << svr.substr(0, 40);
  }
  EXPECT_TRUE(mgr_->BattleList().empty());
  EXPECT_TRUE(Logged(
      logs_, "error",
      "SSRegisterBattle failed: svr_addr is not a host and port: svr_addr=\"bad\\nhost:7001\""));
  for (const char* svr : {"10.0.0.5", "battle-1.local:7001"}) {
    auto [code, err] = battle_.Register(rpc_->Addr(), Reg(9, svr, "0.0.0.0:9100"));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(code, 0) << svr;
  }
  EXPECT_EQ(mgr_->BattleList().size(), 2u);
}

// A node keeps a bounded number of battle servers: past it a new one is refused (a known one
// may still register again).
TEST_F(BattleApiRedis, TheNumberOfServersIsBounded) {
  Serve();
  for (size_t i = 1; i <= kDefaultMaxServers; ++i) {
    auto [code, err] =
        battle_.Register(rpc_->Addr(), Reg(static_cast<int32_t>(i), "127.0.0.1:7001", "0.0.0.0:1"));
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(code, 0) << i;
  }
  auto [code, err] = battle_.Register(rpc_->Addr(), Reg(1000, "127.0.0.1:7001", "0.0.0.0:1"));
  ASSERT_FALSE(err);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(mgr_->BattleList().size(), kDefaultMaxServers);
  EXPECT_TRUE(Logged(logs_, "warn", "SSRegisterBattle refused: server_id=1000 caller=127.0.0.1"));
  std::tie(code, err) = battle_.Register(rpc_->Addr(), Reg(5, "127.0.0.1:7001", "0.0.0.0:2"));
  EXPECT_EQ(code, 0);
}

// A registration is chosen for rooms only once its address has answered a health check: one
// whose address nothing answers at takes no player, and is not listed to clients; one that
// answers is chosen as soon as the check it gets at once has passed.
TEST_F(BattleApiRedis, ARegistrationIsChosenOnlyOnceItAnswers) {
  Serve();
  mgr_->StartBattleMonitor();            // whose check a registration gets
  const int deadPort = e2e::FreePort();  // nothing listens there
  auto [code, err] = battle_.Register(
      rpc_->Addr(), Reg(7, "127.0.0.1:7001", "0.0.0.0:" + std::to_string(deadPort)));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(code, 0);
  ASSERT_EQ(mgr_->BattleList().size(), 1u);
  const std::string port = battle_.Addr().substr(battle_.Addr().rfind(':') + 1);
  std::tie(code, err) = battle_.Register(rpc_->Addr(), Reg(8, "127.0.0.1:7002", "0.0.0.0:" + port));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(code, 0);
  // The live one is chosen once its check has passed; the dead one never is.
  ASSERT_TRUE(
      tarn::testenv::Eventually([&] { return std::get<2>(mgr_->GetBattleAddr(501, "")) == 8; }));
  EXPECT_GE(battle_.Calls("SSPing"), 1);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(std::get<2>(mgr_->GetBattleAddr(501, "127.0.0.1:7001")), 8);
  }
  EXPECT_EQ(mgr_->GetAllBattleAddr(), std::vector<std::string>{"127.0.0.1:7002"});

  // Moved to an address nothing answers at: not chosen until it answers there.
  std::tie(code, err) = battle_.Register(
      rpc_->Addr(), Reg(8, "127.0.0.1:7002", "0.0.0.0:" + std::to_string(deadPort)));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(std::get<2>(mgr_->GetBattleAddr(501, "")), 0);
  std::tie(code, err) = battle_.Register(rpc_->Addr(), Reg(8, "127.0.0.1:7002", "0.0.0.0:" + port));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(
      tarn::testenv::Eventually([&] { return std::get<2>(mgr_->GetBattleAddr(501, "")) == 8; }));
}

// A registration is checked when it arrives, whatever has started: the plain server takes calls
// before the monitor's first pass (and before the monitor itself starts, while the node comes
// up), and a live server must be chosen from its registration's answer on, not from a pass 3 s
// later. Once the monitor has stopped (the node closing), registrations are no longer checked.
TEST_F(BattleApiRedis, ARegistrationIsCheckedWhateverHasStarted) {
  Serve();
  const std::string port = battle_.Addr().substr(battle_.Addr().rfind(':') + 1);
  auto [code, err] = battle_.Register(rpc_->Addr(), Reg(8, "127.0.0.1:7002", "0.0.0.0:" + port));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(code, 0);
  // The check is made before the registration is answered: no wait for a pass.
  EXPECT_EQ(battle_.Calls("SSPing"), 1);
  EXPECT_EQ(std::get<2>(mgr_->GetBattleAddr(501, "")), 8);
  EXPECT_EQ(mgr_->GetAllBattleAddr(), std::vector<std::string>{"127.0.0.1:7002"});

  // With the monitor running the same holds for a new address (its passes kept out of the count).
  mgr_->healthCheckInterval = 3600;
  mgr_->StartBattleMonitor();
  std::tie(code, err) = battle_.Register(rpc_->Addr(), Reg(9, "127.0.0.1:7003", "0.0.0.0:" + port));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(battle_.Calls("SSPing"), 2);
  EXPECT_EQ(mgr_->GetAllBattleAddr(),
            (std::vector<std::string>{"127.0.0.1:7002", "127.0.0.1:7003"}));

  // Stopped: a registration is listed, and waits for a pass that no longer comes.
  mgr_->StopBattleMonitor();
  std::tie(code, err) =
      battle_.Register(rpc_->Addr(), Reg(10, "127.0.0.1:7004", "0.0.0.0:" + port));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(mgr_->BattleList().size(), 3u);
  EXPECT_EQ(battle_.Calls("SSPing"), 2);
}

// A refused registration writes one line, without a stack, and asks Redis nothing; refusals that
// repeat within a second are summed up in one line instead of one each.
TEST_F(BattleApiRedis, ARefusedRegistrationIsOneLine) {
  tarn::testenv::LogCapture logs("debug", "error");
  Serve();
  auto held = fixture::AddBattle(
      *mgr_, {.serverId = 7, .grpcAddr = "10.9.9.9:9100", .svrAddr = "10.9.9.9:7001"});
  ASSERT_TRUE(held);
  rpc_->MaxServers = 1;
  struct Case {
    const char* name;
    fake_battle::Registration reg;
    std::string line;
  } cases[] = {
      {"no host", Reg(9, ":7001", "0.0.0.0:9100"), "SSRegisterBattle failed: svr_ip is empty"},
      {"id held", Reg(7, "127.0.0.1:7001", "0.0.0.0:9100"),
       "SSRegisterBattle refused: server_id=7 caller=127.0.0.1: server id 7 is held"},
      {"full", Reg(8, "127.0.0.1:7001", "0.0.0.0:9100"),
       "SSRegisterBattle refused: server_id=8 caller=127.0.0.1: too many battle servers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    auto [code, err] = battle_.Register(rpc_->Addr(), c.reg);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(code, -1);
    const auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u) << records.back().message;
    EXPECT_EQ(records[0].message.rfind(c.line, 0), 0u) << records[0].message;
    EXPECT_EQ(records[0].frames, 0u);
  }
  // A caller that keeps at it: a few lines, then one that sums up the rest of the second.
  logs.Clear();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(battle_.Register(rpc_->Addr(), Reg(8, "127.0.0.1:7001", "0.0.0.0:9100")).first, -1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(battle_.Register(rpc_->Addr(), Reg(8, "127.0.0.1:7001", "0.0.0.0:9100")).first, -1);
  const auto records = logs.Records();
  EXPECT_LT(records.size(), 15u);
  int64_t told = 0, summed = 0;
  for (const auto& r : records) {
    if (r.message.rfind("SSRegisterBattle refused: server_id=8", 0) == 0) ++told;
    if (auto at = r.message.find(" more in the last second"); at != std::string::npos) {
      summed += std::atoll(r.message.c_str() + r.message.rfind(' ', at - 1) + 1);
    }
  }
  EXPECT_EQ(told + summed, 51) << "every refusal told or counted";
}

// A server id an available server holds is not taken over from another address; once that
// server is unavailable it may be.
TEST_F(BattleApiRedis, AnAvailableServerIdStaysWithItsAddress) {
  Serve();
  auto held = fixture::AddBattle(
      *mgr_, {.serverId = 7, .grpcAddr = "10.9.9.9:9100", .svrAddr = "10.9.9.9:7001"});
  ASSERT_TRUE(held);
  auto [code, err] = battle_.Register(rpc_->Addr(), Reg(7, "127.0.0.1:7001", "0.0.0.0:9100"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(code, -1);
  EXPECT_EQ(mgr_->BattleList().size(), 1u);
  EXPECT_TRUE(
      Logged(logs_, "warn",
             "SSRegisterBattle refused: server_id=7 caller=127.0.0.1: server id 7 is held by "
             "an available server registered from 10.9.9.9"));
  held->Status = 1;
  std::tie(code, err) = battle_.Register(rpc_->Addr(), Reg(7, "127.0.0.1:7001", "0.0.0.0:9100"));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(mgr_->BattleList().size(), 2u);
}

// Room reports, settlements, removals and the energy, item and store calls of a room come from
// the battle server that holds it (the address it registered from); the others are refused with
// the method's failure code and a warning. A setting turns the check off.
TEST_F(BattleApiRedis, CallsAreBoundToTheRoomsBattleServer) {
  Serve();
  auto theirs = fixture::AddBattle(
      *mgr_, {.serverId = 2, .grpcAddr = "10.9.9.9:9100", .svrAddr = "10.9.9.9:7001"});
  ASSERT_TRUE(theirs);
  auto stub = pb::BattleMgrApi::NewStub(
      ::grpc::CreateChannel(rpc_->Addr(), ::grpc::InsecureChannelCredentials()));
  auto code = [](const std::function<::grpc::Status(::grpc::ClientContext&, pb::SSCommonRes&)>& m) {
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    pb::SSCommonRes res;
    ::grpc::Status st = m(cc, res);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return res.code();
  };
  pb::SSSyncBattleStoreReq store;
  store.set_uid(4002);
  EXPECT_EQ(code([&](auto& cc, auto& res) { return stub->SSSyncBattleStore(&cc, store, &res); }),
            -1);
  EXPECT_TRUE(Logged(logs_, "warn", "BattleMgrApi SSSyncBattleStore refused: caller 127.0.0.1"));

  auto ours = fixture::AddBattle(
      *mgr_, {.serverId = 1, .grpcAddr = "127.0.0.1:9100", .svrAddr = "127.0.0.1:7001"});
  ASSERT_TRUE(ours);
  for (auto [id, svrId, uid] :
       {std::tuple{"r-ours", ours->SvrId, 4001}, std::tuple{"r-theirs", theirs->SvrId, 4002}}) {
    auto room = std::make_shared<S_RoomInfo>();
    room->RoomId = id;
    room->SvrId = svrId;
    room->Status = 2;
    room->GameMode = 4;
    room->OrcharWarStartTick = 5;
    auto p = std::make_shared<pb::RoomPlayer>();
    p->set_uid(uid);
    room->Players[uid] = p;
    mgr_->RoomMgr->AddRoom(id, room);
    mgr_->Users()->GetUser(uid)->SetRoom(id, svrId);
  }

  pb::SSSyncRoomInfoReq info;
  info.set_room_id("r-theirs");
  info.set_status(3);
  info.add_players()->set_uid(4002);
  pb::SSSyncRoomResultInfoReq result;
  result.set_room_id("r-theirs");
  result.add_players()->set_uid(4002);
  pb::SSSyncRoomGameOverInfoReq over;
  over.set_room_id("r-theirs");
  pb::SSBattleOrcharWarTimeRewardLevelReq reward;
  reward.set_uid(4002);
  reward.set_room_id("r-theirs");
  pb::SSBattleStartCostEnergyReq pre;
  pre.set_uid(4002);
  pre.set_room_id("r-theirs");
  pre.set_cost_energy(5);
  pb::SSBattleSettleEnergyReq settle;
  settle.set_uid(4002);
  settle.set_room_id("r-theirs");
  settle.set_pre_cost_energy(5);
  pb::SSBattleUpdateItemReq item;
  item.set_uid(4002);
  item.set_room_id("r-theirs");
  (*item.mutable_items())[10000] = 1;
  item.set_op_type(1);
  pb::SSBattleRemoveRoomReq remove;
  remove.set_room_id("r-theirs");
  struct Case {
    const char* method;
    std::function<::grpc::Status(::grpc::ClientContext&, pb::SSCommonRes&)> call;
    int32_t want;
  } cases[] = {
      {"SSSyncRoomInfo", [&](auto& cc, auto& r) { return stub->SSSyncRoomInfo(&cc, info, &r); },
       -1},
      {"SSSyncRoomResultInfo",
       [&](auto& cc, auto& r) { return stub->SSSyncRoomResultInfo(&cc, result, &r); }, -1},
      {"SSSyncRoomGameOverInfo",
       [&](auto& cc, auto& r) { return stub->SSSyncRoomGameOverInfo(&cc, over, &r); }, -1},
      {"SSSyncOrcharWarTimeRewardLevel",
       [&](auto& cc, auto& r) { return stub->SSSyncOrcharWarTimeRewardLevel(&cc, reward, &r); },
       -1},
      {"SSBattleStartCostEnergy",
       [&](auto& cc, auto& r) { return stub->SSBattleStartCostEnergy(&cc, pre, &r); }, -2},
      {"SSBattleSettleEnergy",
       [&](auto& cc, auto& r) { return stub->SSBattleSettleEnergy(&cc, settle, &r); }, -2},
      {"SSBattleUpdateItem",
       [&](auto& cc, auto& r) { return stub->SSBattleUpdateItem(&cc, item, &r); }, -1},
      {"SSBattleRemoveRoom",
       [&](auto& cc, auto& r) { return stub->SSBattleRemoveRoom(&cc, remove, &r); }, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code(c.call), c.want) << c.method;
    // The energy calls and the reward go by the goods rule first: the cluster's record of the
    // room, which this node (that matched it) writes from its own when none is there.
    const bool energy = c.want == -2 || std::string(c.method) == "SSSyncOrcharWarTimeRewardLevel";
    EXPECT_TRUE(Logged(logs_, "warn",
                       energy ? std::string(c.method) +
                                    " refused: the caller is not the room's battle server: "
                                    "caller 127.0.0.1 room_id=r-theirs (bound to \"10.9.9.9\""
                              : std::string("BattleMgrApi ") + c.method +
                                    " refused: caller 127.0.0.1 is not the battle server of room "
                                    "\"r-theirs\" (svrid " +
                                    std::to_string(theirs->SvrId) + ")"))
        << c.method;
  }
  auto room = mgr_->RoomMgr->RoomSnapshot("r-theirs");
  ASSERT_TRUE(room);
  EXPECT_EQ(room->Status, 2);

  // The server of the room is answered as before.
  remove.set_room_id("r-ours");
  EXPECT_EQ(code([&](auto& cc, auto& r) { return stub->SSBattleRemoveRoom(&cc, remove, &r); }), 0);
  EXPECT_FALSE(mgr_->RoomMgr->GetRoom("r-ours"));

  // Off (set at start in production): changed on the dispatch loop, which reads it for the
  // removal, between two of its turns rather than under it from this thread.
  pb::SSCommonRes set;
  rpc_->RunOnLoop(nullptr, &set, [&](pb::SSCommonRes&) { rpc_->CheckCaller = false; });
  remove.set_room_id("r-theirs");
  EXPECT_EQ(code([&](auto& cc, auto& r) { return stub->SSBattleRemoveRoom(&cc, remove, &r); }), 0);
  EXPECT_FALSE(mgr_->RoomMgr->GetRoom("r-theirs"));
}

TEST_F(BattleApiRedis, CallerOutsideAllowListIsRefused) {
  Serve({"10.0.0.0/8", "::1/128"});
  auto [code, err] = battle_.Register(rpc_->Addr(), Reg(7, "127.0.0.1:7001", "0.0.0.0:9100"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("code 7"), std::string::npos) << err.Text();  // PERMISSION_DENIED
  EXPECT_TRUE(Logged(logs_, "warn", "is not in allowPeers"));
  EXPECT_TRUE(mgr_->BattleList().empty());
}

// A gRPC server of its own on 127.0.0.1 serving a mesh provider, and a client of it.
class MeshServer {
 public:
  explicit MeshServer(const std::shared_ptr<tarn::pbgrpc::BattleMgrApiServer>& provider)
      : service_(tarn::pbgrpc::NewBattleMgrApiService(provider.get())) {
    ::grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(service_.get());
    server_ = b.BuildAndStart();
    stub_ = pb::BattleMgrApi::NewStub(::grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                                            ::grpc::InsecureChannelCredentials()));
  }
  ~MeshServer() {
    if (server_) server_->Shutdown();
  }
  bool up() const { return server_ && port_ > 0; }
  // A battle server's registration (server id, at 127.0.0.1:700<id>), as the call ended.
  ::grpc::StatusCode Register(int32_t serverId) {
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    pb::SSRegisterBattleReq req;
    req.set_server_id(serverId);
    req.set_svr_addr("127.0.0.1:700" + std::to_string(serverId));
    req.set_grpc_addr("0.0.0.0:9100");
    pb::SSCommonRes res;
    return stub_->SSRegisterBattle(&cc, req, &res).error_code();
  }

 private:
  std::unique_ptr<::grpc::Service> service_;
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
  std::unique_ptr<pb::BattleMgrApi::Stub> stub_;
};

// A battle server's registration as an in-process call makes it (a server context without a call:
// no peer), at 127.0.0.2:7001.
::grpc::Status InProcessRegister(tarn::pbgrpc::BattleMgrApiServer& provider, int32_t serverId,
                                 pb::SSCommonRes* res) {
  ::grpc::ServerContext local;
  pb::SSRegisterBattleReq req;
  req.set_server_id(serverId);
  req.set_svr_addr("127.0.0.2:7001");
  req.set_grpc_addr("0.0.0.0:9100");
  return provider.SSRegisterBattle(&local, &req, res);
}

// The provider the mesh server serves: the same methods behind etc.battle.allowPeers; the RPC
// manager's in-process calls carry no peer and pass.
TEST_F(BattleApiRedis, MeshProviderChecksCallersAndForwards) {
  tarn::testenv::LogCapture logs;
  struct Case {
    std::vector<std::string> allow;
    ::grpc::StatusCode want;
  } cases[] = {
      {{"10.0.0.0/8", "::1/128"}, ::grpc::StatusCode::PERMISSION_DENIED},
      {{"127.0.0.0/8"}, ::grpc::StatusCode::OK},
  };
  for (const auto& k : cases) {
    auto [provider, perr] = NewMeshProvider(rpc_, k.allow);
    ASSERT_FALSE(perr) << perr.Text();
    MeshServer mesh(provider);
    ASSERT_TRUE(mesh.up());
    EXPECT_EQ(mesh.Register(8), k.want);
    EXPECT_EQ(mgr_->BattleList().size(), k.want == ::grpc::StatusCode::OK ? 1u : 0u);
  }
  EXPECT_TRUE(Logged(
      logs, "warn", "grpc call /pb.BattleMgrApi/SSRegisterBattle refused: caller ipv4:127.0.0.1:"));

  // An in-process call: a server context without a call has no peer.
  auto [provider, perr] = NewMeshProvider(rpc_, {"10.0.0.0/8"});
  ASSERT_FALSE(perr);
  pb::SSCommonRes res;
  EXPECT_TRUE(InProcessRegister(*provider, 9, &res).ok());
  EXPECT_EQ(res.code(), 0);
  EXPECT_EQ(mgr_->BattleList().size(), 2u);

  EXPECT_TRUE(NewMeshProvider(rpc_, {"not a range"}).second);
}

// While the node's id is in doubt (its registry record lapsed: another process may hold the id and
// serve its players), neither server serves a battle server's call: it is refused UNAVAILABLE,
// nothing of it done, and made again once the record is the node's own again. The node's own
// in-process calls go on.
TEST_F(BattleApiRedis, CallsAreRefusedWhileTheNodesIdIsInDoubt) {
  using Kind = tarn::registry::ClaimEvent::Kind;
  Serve();
  auto [provider, perr] = NewMeshProvider(rpc_, {"127.0.0.0/8"});
  ASSERT_FALSE(perr) << perr.Text();
  MeshServer mesh(provider);
  ASSERT_TRUE(mesh.up());
  auto claim = [&](Kind kind) {
    w_->node.node().onClaim({.kind = kind, .name = "node", .id = "bm1", .holder = nullptr});
  };

  claim(Kind::Lapsed);
  auto [code, err] = battle_.Register(rpc_->Addr(), Reg(7, "127.0.0.1:7001", "0.0.0.0:9100"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("code 14"), std::string::npos) << err.Text();  // UNAVAILABLE
  EXPECT_EQ(mesh.Register(8), ::grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(mgr_->BattleList().empty());
  EXPECT_TRUE(Logged(logs_, "warn", "BattleMgrApi SSRegisterBattle refused: the node's id is in"));
  // An in-process call has no peer.
  pb::SSCommonRes res;
  EXPECT_TRUE(InProcessRegister(*provider, 9, &res).ok());
  EXPECT_EQ(res.code(), 0);
  EXPECT_EQ(mgr_->BattleList().size(), 1u);

  claim(Kind::Back);
  auto [again, aerr] = battle_.Register(rpc_->Addr(), Reg(7, "127.0.0.1:7001", "0.0.0.0:9100"));
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(again, 0);
  EXPECT_EQ(mesh.Register(8), ::grpc::StatusCode::OK);
  EXPECT_EQ(mgr_->BattleList().size(), 3u);
}

// addr2 with TLS: a battle server that trusts the CA registers; a plain-text caller gets nothing.
TEST_F(BattleApiRedis, Addr2WithTlsServesOnlyTlsCallers) {
  std::string dir = ::testing::TempDir() + "battle-tls-" + std::to_string(::getpid());
  std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  std::string script =
      "(mkdir -p " + dir + " && cd " + dir + " && echo subjectAltName=DNS:battle.test > san.ext" +
      " && openssl req -x509" + key + "-keyout ca.key -out ca.crt -days 1 -subj /CN=t-ca" +
      " && openssl req" + key + "-keyout s.key -out s.csr -subj /CN=battle.test" +
      " && openssl x509 -req -in s.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out s.crt" +
      " -days 1 -extfile san.ext) >/dev/null 2>&1";
  ASSERT_EQ(std::system(script.c_str()), 0) << "openssl could not make the certificates";
  BattleApiOptions o;
  o.Addr = "127.0.0.1:0";
  o.AllowPeers = {"127.0.0.0/8"};
  o.CertFile = dir + "/s.crt";
  o.KeyFile = dir + "/s.key";
  ASSERT_FALSE(rpc_->Serve(o));

  auto call = [&](std::shared_ptr<::grpc::ChannelCredentials> creds, pb::SSCommonRes* res) {
    ::grpc::ChannelArguments args;
    args.SetSslTargetNameOverride("battle.test");
    auto stub = pb::BattleMgrApi::NewStub(::grpc::CreateCustomChannel(rpc_->Addr(), creds, args));
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(3));
    pb::SSRegisterBattleReq req;
    req.set_server_id(5);
    req.set_svr_addr("127.0.0.1:7001");
    req.set_grpc_addr("0.0.0.0:9100");
    return stub->SSRegisterBattle(&cc, req, res);
  };
  std::ifstream caFile(dir + "/ca.crt");
  ::grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs.assign(std::istreambuf_iterator<char>(caFile), {});
  pb::SSCommonRes res;
  ::grpc::Status st = call(::grpc::SslCredentials(ssl), &res);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(res.code(), 0);
  EXPECT_EQ(mgr_->BattleList().size(), 1u);
  EXPECT_FALSE(call(::grpc::InsecureChannelCredentials(), &res).ok());
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace battlemgr::service
