// The RPC manager's clients against the registry's mesh list on real etcd: a client the manager
// keeps follows a game service that moved to another address, without a failed call first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/rpc_admin/call.h"
#include "base/rpc_admin/rpc_admin.h"
#include "ss_game.grpc.pb.h"
#include "tarn/cluster/node/node.h"
#include "tarn/encoding/registry.h"
#include "tarn/errors/teardown.h"
#include "tarn/registry/etcd/etcd.h"
#include "tarn/transport/grpc/grpc.h"
#include "testing/fake_services/fake_services.h"
#include "testing/fake_services/game_fakes.h"
#include "testing/support/eventually.h"
#include "testing/support/node.h"
#include "testing/support/proxy.h"
#include "testing/support/services.h"

namespace rpc_admin {
namespace {

namespace node = tarn::cluster::node;
using namespace std::chrono_literals;
using tarn::testenv::Eventually;
using UdataStub = pb::UdataApi::StubInterface;

// The game services as one mesh instance "87": started, stopped, started again elsewhere.
struct Services {
  std::shared_ptr<fake_services::UdataApi> udata = std::make_shared<fake_services::UdataApi>();
  fake_services::Host host;
};

class ClientsFollowTheMesh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tarn::testenv::InitNodeRuntime(); }

  void SetUp() override {
    etcd_ = tarn::testenv::EtcdAddr();
    TARN_REQUIRE_SERVICE(!etcd_.empty(), "TARN_TEST_ETCD_ADDR");
    ns_ = "rpc-mesh-" + std::to_string(::getpid());
    reg_ = tarn::registry::etcd::NewRegistry(
        {tarn::registry::etcd::WithAddrs({etcd_}), tarn::registry::etcd::WithNamespace(ns_)});
    transporter_ = tarn::transport::grpc::NewTransporter();
    transporter_->SetDefaultDiscovery(reg_);
    node::Options o;
    o.id = "12";
    o.name = "battle";
    o.codec = tarn::encoding::Invoke("proto");
    node_ = node::Node::Make(o, tarn::testenv::FakeProxy::Factory(&proxy_));
    proxy_->Mesh("87", {"udataapi-87"});
    proxy_->SetMeshClients(
        [tr = transporter_](const std::string& target) { return tr->NewClient(target); });
    mgr_ = std::make_unique<RPCMgr>(proxy_);
  }

  void TearDown() override {
    mgr_.reset();
    node_.reset();
    if (reg_) tarn::IgnoreOnTeardown(reg_->Close());
  }

  tarn::Error Start(Services& s) {
    s.host.Add(s.udata);
    return s.host.Start({.etcdAddr = etcd_, .ns = ns_, .id = "87"});
  }

  // One SSGetUdataInfo through the client the manager hands out for uid.
  tarn::Error CallThroughClient(int64_t uid) {
    auto stub = ClientAs<UdataStub>(mgr_->Client(uid, "udataapi"));
    if (!stub) return tarn::errors::New("no client");
    auto cc = NewClientContext(2s);
    pb::SSGetUdataInfoReq req;
    req.set_uid(uid);
    pb::SSGetUdataInfoRes res;
    ::grpc::Status st = stub->SSGetUdataInfo(cc.get(), req, &res);
    return st.ok() ? tarn::Error() : callError(*cc, st);
  }

  // Whether the transport's own client of the instance reaches services now (the mesh list has
  // caught up with the registry).
  bool TransportReaches(Services& s) {
    const int64_t before = s.udata->Calls("SSGetUdataInfo");
    auto [client, err] = transporter_->NewClient("direct://87");
    if (err) return false;
    pb::SSGetUdataInfoReq req;
    pb::SSGetUdataInfoRes res;
    return !client->Call({}, "pb.UdataApi", "SSGetUdataInfo", req, &res, {1s}) &&
           s.udata->Calls("SSGetUdataInfo") > before;
  }

  std::string etcd_, ns_;
  std::shared_ptr<tarn::registry::etcd::EtcdRegistry> reg_;
  std::shared_ptr<tarn::transport::Transporter> transporter_;
  std::shared_ptr<node::Node> node_;
  tarn::testenv::FakeProxy* proxy_ = nullptr;
  std::unique_ptr<RPCMgr> mgr_;
};

// The services restart on a new port under the same instance: once the mesh list names the new
// address, the next call through the manager's client goes there, though no call has failed
// through the manager meanwhile.
TEST_F(ClientsFollowTheMesh, AKeptClientReachesAServiceThatMoved) {
  Services first, second;
  ASSERT_FALSE(Start(first));
  ASSERT_TRUE(Eventually([&] { return !CallThroughClient(7); }, 10s));
  const int64_t built = mgr_->clientsBuilt();

  first.host.Stop();
  ASSERT_FALSE(Start(second));
  ASSERT_NE(second.host.Addr(), first.host.Addr());
  ASSERT_TRUE(Eventually([&] { return TransportReaches(second); }, 10s));

  const int64_t before = second.udata->Calls("SSGetUdataInfo");
  tarn::Error err = CallThroughClient(7);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(second.udata->Calls("SSGetUdataInfo"), before + 1);
  // Followed, not built again from scratch: one new stub on the moved connection.
  EXPECT_EQ(mgr_->clientsBuilt(), built + 1);
}

}  // namespace
}  // namespace rpc_admin
