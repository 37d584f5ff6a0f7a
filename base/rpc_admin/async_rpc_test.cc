// Asynchronous RPC between two real nodes ("11" calls, "12" serves battlemgrapi) over the link,
// with the registry on etcd and the locator on Redis.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/rpc_admin/rpc_admin.h"
#include "proto/pb/grpc/battlemgr_api.h"
#include "ss_battle.pb.h"
#include "ss_game.pb.h"
#include "tarn/cluster/node/node.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/registry/etcd/etcd.h"
#include "testing/link_gate/link_gate.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"
#include "testing/support/node.h"
#include "testing/support/services.h"

namespace rpc_admin {
namespace {

namespace node = tarn::cluster::node;
namespace linkgate = tarn::testing::linkgate;
using namespace std::chrono_literals;

using tarn::testenv::Eventually;

// What node 12 serves.
class BattleMgr final : public tarn::pbgrpc::UnimplementedBattleMgrApiServer {
 public:
  ::grpc::Status SSOnUserLogin(::grpc::ServerContext*, const pb::SSOnUserLoginReq* req,
                               pb::SSCommonRes* res) override {
    // Counted on entry, before the sleep, so a test can see that a call has arrived before it is
    // answered.
    ++logins;
    if (req->uid() == 99) std::this_thread::sleep_for(1500ms);  // answers after the deadline
    res->set_code(static_cast<int32_t>(req->uid()));
    res->set_message("hello");
    return ::grpc::Status::OK;
  }
  ::grpc::Status SSBattleUpdateItem(::grpc::ServerContext*, const pb::SSBattleUpdateItemReq*,
                                    pb::SSCommonRes*) override {
    // The quotes and the backslash make the error text break any JSON that is built without
    // escaping.
    return ::grpc::Status(::grpc::StatusCode::INTERNAL, "bad \"item\" at C:\\x");
  }
  // Atomic because the handlers write it while the test thread polls it.
  std::atomic<int> logins{0};
};

// Both callback arguments as text; an empty error stands for success.
struct Answer {
  std::string result;
  std::string error;
};

// Builds a fresh pair of linked nodes for each test, with a manager on each; node 11 only calls
// and node 12 serves impl_.
class AsyncRPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string etcd = tarn::testenv::ServiceAddr("TARN_TEST_ETCD_ADDR");
    const std::string redis = tarn::testenv::ServiceAddr("TARN_TEST_REDIS_ADDR");
    TARN_REQUIRE_SERVICE(!etcd.empty() && !redis.empty(),
                         "TARN_TEST_ETCD_ADDR and TARN_TEST_REDIS_ADDR");
    tarn::testenv::InitNodeRuntime();
    // The process id separates test processes that run at the same time on the same etcd and
    // Redis.
    ns_ = "rpc-admin-" + std::to_string(::getpid());
    registry_ = tarn::registry::etcd::NewRegistry(
        {tarn::registry::etcd::WithAddrs({etcd}), tarn::registry::etcd::WithNamespace(ns_)});
    locator_ = tarn::locate::redis::NewLocator(
        {tarn::locate::redis::WithAddrs({redis}), tarn::locate::redis::WithPrefix(ns_)});
    ASSERT_FALSE(gate_.Start());
    ASSERT_FALSE(gate_.Register(*registry_, "gate-1"));

    n11_ = MakeNode("11");
    n12_ = MakeNode("12");
    RPCMgrOptions fast;
    // Shorter than the 1500 ms that uid 99 takes, so that reply comes about half a second after
    // its call has timed out.
    fast.asyncTimeout = 1s;
    m11_ = std::make_unique<RPCMgr>(&n11_->GetProxy(), fast);
    m12_ = std::make_unique<RPCMgr>(&n12_->GetProxy());
    // The fixture keeps its own reference to impl_, which lets the tests read its login count.
    ASSERT_FALSE(
        m12_->AddRPCServer("BattleMgrApi", &tarn::pbgrpc::BattleMgrApi_ServiceDesc(), impl_));
    for (auto* n : {n11_.get(), n12_.get()}) {
      n->Init();
      n->Start();
    }
    m11_->start();
    m12_->start();
    // The link comes up in the background, and a call made before 11 knows 12 would have no node
    // to go to.
    ASSERT_TRUE(Eventually([&] { return n11_->GetProxy().HasNode("12"); }));
  }

  // The nodes stop first: their route handlers call into the managers.
  void TearDown() override {
    for (auto* n : {n11_.get(), n12_.get()}) {
      // SetUp can end before the nodes are made, and TearDown still runs then.
      if (!n) continue;
      n->Close();
      n->Destroy();
    }
    m11_.reset();
    m12_.reset();
    gate_.Stop();
  }

  // On the test's registry and locator: the gate is registered in the same one.
  std::shared_ptr<node::Node> MakeNode(const std::string& id) {
    return node::Node::Make(tarn::testenv::ClusterNodeOptions(id, registry_, locator_), nullptr);
  }

  // Calls node 12 from node 11 and waits for the callback.
  Answer Call(int64_t uid, std::string_view func, const google::protobuf::Message* args) {
    // The callback shares ownership of the promise, because it may still run after this method has
    // given up at 10 seconds and returned.
    auto done = std::make_shared<std::promise<Answer>>();
    Error err =
        m11_->AsyncRPCCall(uid, "battlemgrapi", func, args, [done](const std::string& r, Error e) {
          done->set_value({r, e.Text()});
        });
    EXPECT_FALSE(err) << err.Text();
    // Taking the future after the call is fine even if the callback has already run, since the
    // promise keeps the value.
    auto f = done->get_future();
    if (f.wait_for(10s) != std::future_status::ready) return {"", "no callback"};
    return f.get();
  }

  // Counts the messages that contain the text, not its occurrences: a message holding it twice
  // adds one.
  size_t Count(const std::string& level, const std::string& text) {
    size_t n = 0;
    for (const auto& m : logs_.Messages(level)) n += m.find(text) != std::string::npos;
    return n;
  }

  // Declared first and so destroyed last, which keeps the capture in place while the nodes and
  // managers go away.
  tarn::testenv::LogCapture logs_;
  std::string ns_;
  std::shared_ptr<tarn::registry::Registry> registry_;
  std::shared_ptr<tarn::locate::Locator> locator_;
  linkgate::Gate gate_;
  std::shared_ptr<node::Node> n11_, n12_;
  std::unique_ptr<RPCMgr> m11_, m12_;
  std::shared_ptr<BattleMgr> impl_ = std::make_shared<BattleMgr>();
};

TEST_F(AsyncRPCTest, CallsAndRepliesBetweenNodes) {
  // Node 12 takes async calls on route 10012, and the registry entry must announce that route as
  // internal.
  EXPECT_EQ(m12_->asyncRoute(), 10012);
  auto [list, err] = registry_->Services({}, "node");
  ASSERT_FALSE(err);
  bool announced = false;
  for (const auto& ins : list) {
    for (const auto& r : ins->Routes) announced |= ins->ID == "12" && r.ID == 10012 && r.Internal;
  }
  EXPECT_TRUE(announced);

  pb::SSOnUserLoginReq req;
  req.set_uid(77);
  Answer a = Call(77, "SSOnUserLogin", &req);
  // The reply travels as JSON, and its code is the uid that the service echoed.
  EXPECT_EQ(a.result, R"({"code":77,"message":"hello"})");
  EXPECT_EQ(a.error, "");
  // An answered call must leave no pending entry behind once its callback has run.
  EXPECT_EQ(m11_->pendingAsyncCalls(), 0u);

  // A failure's text travels as {"error": text}, valid JSON whatever the text holds.
  pb::SSBattleUpdateItemReq item;
  item.set_uid(77);
  Answer f = Call(77, "SSBattleUpdateItem", &item);
  const std::string want = "rpc error: code = Internal desc = bad \"item\" at C:\\x";
  EXPECT_EQ(f.error, want);
  // Parsing without exceptions yields a discarded value on bad JSON, so the assertion can print
  // the text that failed.
  auto doc = nlohmann::json::parse(f.result, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << f.result;
  EXPECT_EQ(doc, nlohmann::json({{"error", want}}));

  // Only the service's own unary methods can be called by name.
  Answer m = Call(77, "testEmbeddedByValue", &req);
  EXPECT_EQ(m.error, "method not found: testEmbeddedByValue");
  EXPECT_EQ(nlohmann::json::parse(m.result), nlohmann::json({{"error", m.error}}));
}

TEST_F(AsyncRPCTest, WithoutCallbackNothingComesBack) {
  pb::SSOnUserLoginReq req;
  req.set_uid(5);
  // Taken before the calls, so the comparison at the end sees only the lines that this test adds.
  size_t replies = Count("debug", "SSReqHandle seq: 600");
  m11_->AsyncRPCCallNoWait(5, "battlemgrapi", "SSOnUserLogin", &req);
  // With no callback to wait for, the service's own counter is the sign that the call arrived.
  ASSERT_TRUE(Eventually([&] { return impl_->logins == 1; }));
  // Not even a failure is answered.
  m11_->AsyncRPCCallNoWait(5, "battlemgrapi", "NoSuchMethod", &req);
  ASSERT_TRUE(Eventually([&] { return Count("error", "method not found: NoSuchMethod") == 1; }));
  // The absence of a reply cannot be polled for, so a wrong one is given time to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Count("debug", "SSReqHandle seq: 600"), replies);
  EXPECT_EQ(m11_->pendingAsyncCalls(), 0u);
}

// The call times out at 1 s and the service answers at 1.5 s; by then the call is no longer
// pending, so the reply may only log a warning and must not run the callback again.
TEST_F(AsyncRPCTest, LateReplyOnlyLogs) {
  pb::SSOnUserLoginReq req;
  req.set_uid(99);
  std::atomic<int> calls{0};
  auto done = std::make_shared<std::promise<std::string>>();
  ASSERT_FALSE(m11_->AsyncRPCCall(99, "battlemgrapi", "SSOnUserLogin", &req,
                                  [&calls, done](const std::string& r, Error e) {
                                    // Only the first run sets the promise, as a second set_value
                                    // would throw and hide the count that is checked below.
                                    if (calls++ == 0) done->set_value(r + "|" + e.Text());
                                  }));
  auto f = done->get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // The result is empty on a time-out, so the joined text starts with the separator.
  EXPECT_EQ(f.get(), "|async rpc timeout");
  // The callback runs on the task pool; the warning follows on the time-out task.
  EXPECT_TRUE(Eventually([&] { return Count("warn", "async rpc timeout: seq=") == 1; }));
  ASSERT_TRUE(
      Eventually([&] { return Count("warn", "async rpc callback not found or timeout") == 1; }));
  // Checked after the late reply has been logged, when a second callback would have had its
  // chance.
  EXPECT_EQ(calls, 1);
}

// Plays the gate by dialling node 12 directly and sending a well-formed async request to its
// route. The service must not run, because such requests count only when they come from another
// node.
TEST_F(AsyncRPCTest, GateRelayedMessagesAreIgnored) {
  auto [list, err] = registry_->Services({}, "node");
  ASSERT_FALSE(err);
  std::string addr;
  for (const auto& ins : list) {
    if (ins->ID == "12") addr = ins->Endpoint.substr(std::string("drpc://").size());
  }
  addr = addr.substr(0, addr.find('?'));
  auto [d, derr] = linkgate::Dialer::Dial(addr);
  ASSERT_FALSE(derr);
  auto [code, herr] = d->Handshake(tarn::cluster::Kind::Gate, "gate-1");
  ASSERT_FALSE(herr);
  ASSERT_EQ(code, 0);

  pb::SSAsyncRpcCallReq req;
  req.set_rpc_type("battlemgrapi");
  req.set_rpc_seq(1);
  req.set_uid(5);
  req.set_callback("async");
  req.set_call_func("SSOnUserLogin");
  // The arguments are valid JSON for a method that exists, so a bad request cannot be the reason
  // why the login count stays at 0.
  req.set_args(R"({"uid":5})");
  std::string body = req.SerializeAsString();
  ASSERT_FALSE(
      d->Deliver(1, 11, 5, linkgate::ClientPacket(10012, 500, {body.begin(), body.end()})));
  // Waits for something to come back from node 12 before checking; what it holds is not looked at.
  auto [r, rerr] = d->Read();
  ASSERT_FALSE(rerr);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(impl_->logins, 0);
}

}  // namespace
}  // namespace rpc_admin
