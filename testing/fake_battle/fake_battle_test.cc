// The fake battle server over real gRPC on 127.0.0.1.
#include "testing/fake_battle/fake_battle.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/rpc_admin/rpc_admin.h"
#include "ss_game.pb.h"
#include "tarn/errors/teardown.h"
#include "tarn/transport/grpc/grpc.h"
#include "testing/support/eventually.h"

namespace fake_battle {
namespace {

// A battle manager's BattleMgrApi that records registrations.
class Mgr final : public pb::BattleMgrApi::Service {
 public:
  // Guards got: the handler appends on a gRPC thread while the test reads on its own.
  std::mutex mu;
  std::vector<pb::SSRegisterBattleReq> got;
  ::grpc::Status SSRegisterBattle(::grpc::ServerContext*, const pb::SSRegisterBattleReq* req,
                                  pb::SSCommonRes* res) override {
    std::lock_guard l(mu);
    got.push_back(*req);
    res->set_code(req->grpc_addr().find(':') == std::string::npos ? -1 : 0);
    return ::grpc::Status::OK;
  }
};

class FakeBattleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An Error tests true when something failed, so ASSERT_FALSE means success. A fatal failure in
    // SetUp keeps the test body from running.
    ASSERT_FALSE(battle_.Start());
    auto maker = [t = transporter_](const std::string& target) { return t->NewClient(target); };
    auto [any, err] = rpc_admin::GetDirectRPCClient(maker, "battleapi", battle_.Addr());
    ASSERT_FALSE(err);
    // This form of any_cast throws on a type mismatch, which fails the test.
    stub_ = std::any_cast<std::shared_ptr<pb::BattleApi::StubInterface>>(any);
  }

  ::grpc::Status Ping(int32_t serverId,
                      std::chrono::milliseconds deadline = std::chrono::seconds(2)) {
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + deadline);
    pb::SSPingReq req;
    req.set_server_id(serverId);
    req.set_ts(1234);
    pb::SSPingRes res;
    return stub_->SSPing(&cc, req, &res);
  }

  // Members are destroyed in reverse order: the stub and the client transporter go before the
  // server they talk to.
  FakeBattle battle_;
  std::shared_ptr<tarn::transport::Transporter> transporter_ =
      tarn::transport::grpc::NewTransporter();
  std::shared_ptr<pb::BattleApi::StubInterface> stub_;
};

TEST_F(FakeBattleTest, PingKnobAndRecord) {
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(battle_.Addr().rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(Ping(7).ok());
  battle_.knobs.ping = false;
  EXPECT_EQ(Ping(8).error_code(), ::grpc::StatusCode::UNAVAILABLE);
  battle_.knobs.ping = true;
  EXPECT_TRUE(Ping(9).ok());
  auto pings = battle_.Pings();
  // The refused ping is recorded too, which puts server id 8 at index 1.
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_EQ(pings[1].server_id(), 8);
  EXPECT_EQ(pings[1].ts(), 1234);
  EXPECT_EQ(battle_.Calls("SSPing"), 3);

  // The client gives up after 50 ms of the 500. The handler sees that at its next slice, so
  // teardown need not sit through the rest.
  battle_.knobs.latencyMs = 500;
  EXPECT_EQ(Ping(10, std::chrono::milliseconds(50)).error_code(),
            ::grpc::StatusCode::DEADLINE_EXCEEDED);
}

TEST_F(FakeBattleTest, CreateRoomCode) {
  // The code travels inside the reply, so the gRPC status is OK even for -5.
  for (int32_t code : {0, -5}) {
    battle_.knobs.createCode = code;
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    pb::SSCreateRoomReq req;
    req.set_room_id("r1");
    pb::SSCreateRoomRes res;
    ::grpc::Status st = stub_->SSCreateRoom(&cc, req, &res);
    ASSERT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    EXPECT_EQ(res.code(), code);
    EXPECT_EQ(res.room_id(), "r1");
  }
  // Both creations are kept, although they share the id "r1" and the second was answered with -5.
  EXPECT_EQ(battle_.Creates().size(), 2u);
}

// A held method keeps its calls until Release; a call whose caller gives up meanwhile frees its
// handler, is answered CANCELLED and is neither counted nor recorded. Other methods go on.
TEST_F(FakeBattleTest, HeldCallsWaitForReleaseOrTheirCaller) {
  auto remove = [&](const std::string& id, std::chrono::milliseconds deadline) {
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + deadline);
    pb::SSRemoveRoomReq req;
    req.set_room_id(id);
    pb::SSCommonRes res;
    return stub_->SSRemoveRoom(&cc, req, &res).error_code();
  };
  battle_.Hold("SSRemoveRoom");
  // Given up: the deadline ends the held call, the fake lets go of it.
  EXPECT_EQ(remove("gone", std::chrono::milliseconds(200)), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  // The client's deadline fires on its own side, so the handler may stay in the hold a moment
  // longer; hence the polling.
  ASSERT_TRUE(tarn::testenv::Eventually([&] { return battle_.Holding("SSRemoveRoom") == 0; }));
  EXPECT_EQ(battle_.Calls("SSRemoveRoom"), 0);
  EXPECT_TRUE(battle_.Removes().empty());

  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (const char* id : {"a", "b"}) {
    // id is captured by value because the loop variable changes while the threads run. The
    // comparison adds 1 for each successful call, and the long deadline keeps the calls alive
    // while held.
    callers.emplace_back([&, id] { ok += remove(id, std::chrono::seconds(60)) == ::grpc::OK; });
  }
  // Both calls must be in the hold before Release, or the peak checked below could be less than 2.
  ASSERT_TRUE(tarn::testenv::Eventually([&] { return battle_.Holding("SSRemoveRoom") == 2; }));
  EXPECT_TRUE(Ping(7).ok());  // not held
  EXPECT_EQ(battle_.Calls("SSRemoveRoom"), 0);
  battle_.Release("SSRemoveRoom");
  for (auto& c : callers) c.join();
  EXPECT_EQ(ok.load(), 2);
  // Two, not three: the call for "gone" was never counted.
  EXPECT_EQ(battle_.Calls("SSRemoveRoom"), 2);
  EXPECT_EQ(battle_.Removes().size(), 2u);
  // The peak outlasts the release, while Holding falls back to 0.
  EXPECT_EQ(battle_.HeldAtOnce("SSRemoveRoom"), 2);
  EXPECT_EQ(battle_.Holding("SSRemoveRoom"), 0);
  // Released: later calls go straight through.
  EXPECT_EQ(remove("c", std::chrono::seconds(60)), ::grpc::OK);
}

TEST_F(FakeBattleTest, RegistersWithManager) {
  namespace tg = tarn::transport::grpc;
  auto t = tg::NewTransporter({[](tg::Options& o) { o.Server.Addr = "127.0.0.1:0"; }});
  auto [server, err] = t->NewServer();
  ASSERT_FALSE(err);
  // Declared before joiner, so it is destroyed after it: the server has stopped by the time its
  // service goes away.
  Mgr mgr;
  ASSERT_FALSE(server->RegisterService(&mgr));
  std::thread serving([s = server] { EXPECT_FALSE(s->Start()); });
  // Stops and joins the server once, also when an assertion leaves the test early.
  auto stopServer = [&] {
    // Makes a second call harmless, as the test calls this itself and joiner calls it again on
    // leaving.
    if (!serving.joinable()) return;
    tarn::IgnoreOnTeardown(server->Stop());
    serving.join();
  };
  struct Joiner {
    std::function<void()> fn;
    ~Joiner() { fn(); }
  } joiner{stopServer};

  Registration reg;
  reg.serverId = 7;
  // Start serves on its own thread: the registration waits until it does.
  auto [code, rerr] = battle_.Register(server->Addr(), reg);
  EXPECT_FALSE(rerr);
  EXPECT_EQ(code, 0);
  // Without a colon the manager refuses it. The reply still arrives, so the error stays null and
  // only the code tells.
  reg.grpcAddr = "9100";
  auto [bad, berr] = battle_.Register(server->Addr(), reg);
  EXPECT_FALSE(berr);
  EXPECT_EQ(bad, -1);
  {
    std::lock_guard l(mgr.mu);
    ASSERT_EQ(mgr.got.size(), 2u);
    EXPECT_EQ(mgr.got[0].server_id(), 7);
    // The first registration left grpcAddr empty, so Register filled in the fake's own address.
    EXPECT_EQ(mgr.got[0].grpc_addr(), battle_.Addr());
    EXPECT_EQ(mgr.got[0].svr_addr(), "127.0.0.1:7001");
    EXPECT_EQ(mgr.got[0].max_room(), 100);
  }
  stopServer();

  // Nobody listening: an error within the deadline, not a code.
  auto [c2, gone] = battle_.Register(server->Addr(), {}, std::chrono::milliseconds(300));
  // A wait-for-ready call keeps trying when the connection is refused, so it ends in an error at
  // the 300 ms deadline.
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace fake_battle
