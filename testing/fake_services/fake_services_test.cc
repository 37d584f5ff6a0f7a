// The fake LoginDB reached the way login_web reaches it: through etcd discovery.
#include "testing/fake_services/fake_services.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "tarn/errors/teardown.h"
#include "tarn/transport/grpc/grpc.h"
#include "testing/support/services.h"

namespace fake_services {
namespace {

class FakeLoginDB : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string etcd = tarn::testenv::ServiceAddr("TARN_TEST_ETCD_ADDR");
    TARN_REQUIRE_SERVICE(!etcd.empty(), "TARN_TEST_ETCD_ADDR");
    ns_ = "fake-" + std::to_string(getpid());
    host_.Add(db_);
    ASSERT_FALSE(host_.Start({etcd, ns_}));
    reg_ = tarn::registry::etcd::NewRegistry(
        {tarn::registry::etcd::WithAddrs({etcd}), tarn::registry::etcd::WithNamespace(ns_)});
    tr_ = tarn::transport::grpc::NewTransporter();
    tr_->SetDefaultDiscovery(reg_);
    auto [client, err] = tr_->NewClient("discovery://logindb");
    ASSERT_FALSE(err);
    stub_ = pb::LoginDB::NewStub(client->Conn());
  }
  void TearDown() override {
    host_.Stop();
    if (reg_) tarn::IgnoreOnTeardown(reg_->Close());
  }
  // Retries while discovery catches up, bounded.
  ::grpc::Status Login(const std::string& account, const std::string& password,
                       pb::SSLoginResDB* res, int deadlineMs = 2000) {
    ::grpc::Status st;
    for (int i = 0; i < 50; ++i) {
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(deadlineMs));
      pb::SSLoginReqDB req;
      req.set_account(account);
      req.set_password(password);
      req.set_device_id("127.0.0.1");
      res->Clear();
      st = stub_->SSLogin_ws(&ctx, req, res);
      if (st.error_code() != ::grpc::StatusCode::UNAVAILABLE || db_->knobs.down) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return st;
  }
  std::string ns_;
  std::shared_ptr<LoginDB> db_ = std::make_shared<LoginDB>();
  Host host_;
  std::shared_ptr<tarn::registry::etcd::EtcdRegistry> reg_;
  std::shared_ptr<tarn::transport::Transporter> tr_;
  std::unique_ptr<pb::LoginDB::Stub> stub_;
};

TEST_F(FakeLoginDB, AccountsKnobsAndCounts) {
  db_->AddAccount("alice", "pw", 1001);
  pb::SSLoginResDB res;
  ASSERT_TRUE(Login("alice", "pw", &res).ok());
  EXPECT_EQ(res.code(), 0);
  EXPECT_EQ(res.player().uid(), 1001);
  EXPECT_EQ(res.token(), db_->TokenOf(1001));
  ASSERT_TRUE(Login("alice", "bad", &res).ok());
  EXPECT_EQ(res.code(), -10);

  db_->knobs.code = -4;
  ASSERT_TRUE(Login("alice", "pw", &res).ok());
  EXPECT_EQ(res.code(), -4);
  db_->knobs.code = 0;
  db_->knobs.noPlayer = true;
  ASSERT_TRUE(Login("alice", "pw", &res).ok());
  EXPECT_EQ(res.code(), 0);
  EXPECT_FALSE(res.has_player());
  db_->knobs.noPlayer = false;
  db_->knobs.down = true;
  EXPECT_EQ(Login("alice", "pw", &res).error_code(), ::grpc::StatusCode::UNAVAILABLE);
  db_->knobs.down = false;
  EXPECT_EQ(db_->Calls("SSLogin_ws"), 5);
  db_->knobs.latencyMs = 300;
  EXPECT_EQ(Login("alice", "pw", &res, 100).error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);
  db_->knobs.latencyMs = 0;

  // The call cut at 100 ms reaches the fake only when its deadline had not passed on the way.
  EXPECT_THAT(db_->Calls("SSLogin_ws"), ::testing::AnyOf(5, 6));
  auto got = db_->Logins();
  ASSERT_THAT(got.size(), ::testing::AnyOf(5u, 6u));
  EXPECT_EQ(got[0].device_id(), "127.0.0.1");
}

// A long load switches the record off: calls are still answered and counted, nothing is kept, and
// what was kept before stays.
TEST_F(FakeLoginDB, RecordSwitchedOff) {
  db_->AddAccount("alice", "pw", 1001);
  pb::SSLoginResDB res;
  ASSERT_TRUE(Login("alice", "pw", &res).ok());
  db_->recordCalls = false;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Login("alice", "pw", &res).ok());
    EXPECT_EQ(res.player().uid(), 1001);
  }
  EXPECT_EQ(db_->Calls("SSLogin_ws"), 4);
  EXPECT_EQ(db_->Logins().size(), 1u);
  db_->recordCalls = true;
  ASSERT_TRUE(Login("alice", "pw", &res).ok());
  EXPECT_EQ(db_->Logins().size(), 2u);
}

// The store as a run sees it: the preset demo account holds uid 10001 and accounts registered
// later never share a uid with it or with one another; an unknown account is refused unless
// creating on login is switched on, and one created so keeps the password it was created with.
TEST(LoginDBAccounts, UidsNeverRepeatAndUnknownAccountsAreRefused) {
  LoginDB db;
  auto login = [&](const std::string& account, const std::string& password) {
    pb::SSLoginReqDB req;
    req.set_account(account);
    req.set_password(password);
    pb::SSLoginResDB res;
    EXPECT_TRUE(db.SSLogin_ws(nullptr, &req, &res).ok());
    return res;
  };
  auto registered = [&](const std::string& account) {
    pb::SSRegisterReqDB req;
    req.set_account(account);
    req.set_password("pw");
    pb::SSRegisterResDB res;
    EXPECT_TRUE(db.SSRegister(nullptr, &req, &res).ok());
    EXPECT_EQ(res.code(), 0) << account;
    return login(account, "pw").player().uid();
  };

  EXPECT_EQ(db.AddAccount("demo", "demo", 10001), 10001);
  const int64_t alice = registered("alice");
  EXPECT_EQ(db.AddAccount("preset", "x", alice + 1), alice + 1);
  const int64_t bob = registered("bob");
  std::set<int64_t> uids = {10001, alice, alice + 1, bob, db.AddAccount("any", "x")};
  EXPECT_EQ(uids.size(), 5u) << "a uid was handed out twice";

  struct Case {
    bool autoCreate;
    std::string account, password;
    int32_t want;
  } cases[] = {
      {false, "nobody", "pw", -10},
      {false, "nobody", "", -10},  // and refusing made no account
      {true, "carol", "first", 0},
      {true, "carol", "second", -10},  // created with "first"
      {true, "carol", "first", 0},
      {false, "carol", "first", 0},  // still there once creating is off
  };
  int64_t carol = 0;
  for (const Case& c : cases) {
    db.autoCreate = c.autoCreate;
    pb::SSLoginResDB res = login(c.account, c.password);
    EXPECT_EQ(res.code(), c.want) << c.account << "/" << c.password;
    if (c.want != 0) continue;
    if (carol == 0) carol = res.player().uid();
    EXPECT_EQ(res.player().uid(), carol);
    EXPECT_EQ(uids.count(carol), 0u);
  }
}

}  // namespace
}  // namespace fake_services
