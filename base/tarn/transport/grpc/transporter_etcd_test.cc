// Discovery through a real etcd (TARN_TEST_ETCD_ADDR): mesh instances registered by the etcd
// registry are reached by id and by service name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "tarn/core/endpoint/endpoint.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/registry/etcd/etcd.h"
#include "tarn/transport/grpc/echo_test_service.h"
#include "tarn/transport/grpc/grpc.h"
#include "tarn/transport/grpc/status.h"
#include "testing/support/services.h"

namespace tarn::transport::grpc {
namespace {

using testing::EchoService;
using testing::StringValue;

// Runs echo servers in this process, lists them in etcd and checks whose name comes back when a
// client calls by service name or instance id. Each server starts on its own thread and answers
// with its name before a colon, so a reply shows which instance took the call. The fixture
// registers a server's endpoint under an id, and the transporter reads the same registry as its
// discovery. Servers must be built, and their err checked, before they are registered, because
// registration reads the endpoint from the server.
struct Running {
  explicit Running(std::string name) : echo(std::move(name)) {
    tr = NewTransporter({[](Options& o) { o.Server.Addr = "127.0.0.1:0"; }});
    std::tie(server, err) = tr->NewServer();
    if (!err) err = server->RegisterService(&echo);
    if (!err) thread = std::thread([this] { EXPECT_FALSE(server->Start()); });
  }
  ~Running() {
    if (server) tarn::IgnoreOnTeardown(server->Stop());
    // Joined after Stop, which makes Start return; a thread still joinable when its member is
    // destroyed would end the process.
    if (thread.joinable()) thread.join();
  }
  EchoService echo;
  std::shared_ptr<Transporter> tr;
  std::shared_ptr<Server> server;
  Error err;
  std::thread thread;
};

[[nodiscard]] std::pair<std::string, Error> Say(Client& c, const std::string& text) {
  StringValue req, rsp;
  req.set_value(text);
  Error err = c.Call({}, "test.Echo", "Say", req, &rsp, {std::chrono::seconds(5)});
  return {rsp.value(), err};
}

// Retries while the servers come up or the mesh list has not caught up yet, bounded.
[[nodiscard]] std::pair<std::string, Error> SayEventually(Client& c, const std::string& text) {
  std::pair<std::string, Error> r;
  // At most 100 tries with 50 ms pauses, so about 5 s plus the calls themselves; the last error is
  // returned if none succeeds.
  for (int i = 0; i < 100; ++i) {
    r = Say(c, text);
    if (!r.second) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return r;
}

// Calls until each of names has answered once (bounded). A service-name channel balances with
// gRPC's round robin, which picks among the addresses connected so far: rotation is even only once
// every instance's connection is up.
bool EveryOneAnswers(Client& c, std::set<std::string> names) {
  for (int i = 0; i < 200 && !names.empty(); ++i) {
    auto [reply, err] = Say(c, "warm");
    // "a:warm" is cut at the colon to "a"; erasing a name that already answered changes nothing.
    if (!err) names.erase(reply.substr(0, reply.find(':')));
    if (!names.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return names.empty();
}

class MeshDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string addr = tarn::testenv::ServiceAddr("TARN_TEST_ETCD_ADDR");
    TARN_REQUIRE_SERVICE(!addr.empty(), "TARN_TEST_ETCD_ADDR");
    // Process id and test name keep concurrent runs and the tests of one run out of each other's
    // lists.
    ns_ = "tarn-grpc-test-" + std::to_string(getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    reg_ = registry::etcd::NewRegistry(
        {registry::etcd::WithAddrs({addr}), registry::etcd::WithNamespace(ns_)});
  }
  // GoogleTest calls this even when SetUp ended early, so reg_ may still be null; registered_ is
  // then empty and the loop never touches it.
  void TearDown() override {
    for (const auto& ins : registered_) tarn::IgnoreOnTeardown(reg_->Deregister({}, ins));
    if (reg_) tarn::IgnoreOnTeardown(reg_->Close());
  }
  void Register(const std::string& id, const Running& s, std::vector<std::string> services) {
    registry::ServiceInstance ins;
    ins.ID = id;
    ins.Name = "mesh";
    ins.Kind = "mesh";
    ins.Services = std::move(services);
    ins.Endpoint = s.server->Endpoint()->String();
    // A failed assertion leaves only this helper, not the calling test, and the instance is then
    // not queued for deregistration.
    ASSERT_FALSE(reg_->Register({}, ins));
    registered_.push_back(ins);
  }

  std::string ns_;
  std::shared_ptr<registry::etcd::EtcdRegistry> reg_;
  std::vector<registry::ServiceInstance> registered_;
};

TEST_F(MeshDiscovery, ServiceNameRotatesOverEveryInstanceAndIdsReachOne) {
  Running a("a"), b("b"), c("c");
  ASSERT_FALSE(a.err || b.err || c.err);
  Register("1", a, {"test.Echo"});
  Register("2", b, {"test.Echo", "other"});
  Register("3", c, {"test.Echo"});

  auto tr = NewTransporter();
  tr->SetDefaultDiscovery(reg_);
  auto [byName, err] = tr->NewClient("discovery://test.Echo");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(EveryOneAnswers(*byName, {"a", "b", "c"}));
  std::map<std::string, int> hits;
  // Nine calls over three instances give three each wherever the rotation starts: from b it runs
  // b, c, a three times.
  for (int i = 0; i < 9; ++i) {
    auto [reply, e] = Say(*byName, "x");
    ASSERT_FALSE(e) << e.Text();
    hits[reply.substr(0, reply.find(':'))]++;
  }
  EXPECT_EQ(hits, (std::map<std::string, int>{{"a", 3}, {"b", 3}, {"c", 3}}));

  auto [byID, err2] = tr->NewClient("direct://2");
  ASSERT_FALSE(err2);
  // Id 2 was registered with b's endpoint, so each reply must be "b:id".
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SayEventually(*byID, "id").first, "b:id");

  auto [unknown, err3] = tr->NewClient("direct://9");
  ASSERT_FALSE(err3);
  // Building the client succeeds even for an unknown id; the error appears on the call.
  EXPECT_EQ(Say(*unknown, "x").second, errors::ErrNotFoundServiceAddress);
  auto [noService, err4] = tr->NewClient("discovery://nobody");
  ASSERT_FALSE(err4);
  EXPECT_EQ(Say(*noService, "x").second, errors::ErrNotFoundServiceAddress);
}

TEST_F(MeshDiscovery, ListChangesAreFollowed) {
  Running a("a"), b("b");
  ASSERT_FALSE(a.err || b.err);
  Register("1", a, {"test.Echo"});
  auto tr = NewTransporter();
  tr->SetDefaultDiscovery(reg_);
  auto [c, err] = tr->NewClient("discovery://test.Echo");
  ASSERT_FALSE(err);
  // Proves the client is already using a, so a later "b:x" can only come from the changed entry.
  EXPECT_EQ(SayEventually(*c, "x").first, "a:x");

  // Instance 1 now serves from b's address: the watch moves the clients along.
  registry::ServiceInstance moved = registered_[0];
  // The copy keeps id 1 and its services; b has no entry of its own.
  moved.Endpoint = b.server->Endpoint()->String();
  ASSERT_FALSE(reg_->Register({}, moved));
  std::string reply;
  for (int i = 0; i < 100 && reply != "b:x"; ++i) {
    // The error is dropped: a failed or stale call just leads to another try.
    reply = Say(*c, "x").first;
    if (reply != "b:x") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(reply, "b:x");
}

}  // namespace
}  // namespace tarn::transport::grpc
