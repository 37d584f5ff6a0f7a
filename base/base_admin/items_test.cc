// Item changes of a base user through the process-wide RPC manager, as in production: the node
// finds the item service in etcd (the fake services' "mesh" instance) and calls it over gRPC.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/base_admin/base_admin.h"
#include "base/rpc_admin/rpc_admin.h"
#include "cfg_data/cfg_data.h"
#include "ss_game.pb.h"
#include "tarn/cluster/node/node.h"
#include "tarn/transport/grpc/status.h"
#include "testing/fake_services/game_fakes.h"
#include "testing/support/log.h"
#include "testing/support/node.h"
#include "testing/support/paths.h"
#include "testing/support/services.h"

namespace base_admin {
namespace {

namespace node = tarn::cluster::node;

// The process-wide manager outlives every test, so the fake, the node and the manager are made
// once for the whole binary and never torn down.
struct World {
  std::shared_ptr<fake_services::ItemApi> items = std::make_shared<fake_services::ItemApi>();
  fake_services::Host host;
  std::shared_ptr<node::Node> node;
};

World* MakeWorld(const std::string& etcd, const std::string& redis) {
  tarn::testenv::InitNodeRuntime();
  cfg_data::LoadItemrCfg(tarn::testenv::SourceDir() + "/jsoncfg/Item.json");
  auto* w = new World;
  const std::string ns = "base-items-" + std::to_string(::getpid());
  w->host.Add(w->items);
  if (tarn::Error err = w->host.Start({.etcdAddr = etcd, .ns = ns})) {
    ADD_FAILURE() << err.Text();
    return nullptr;
  }
  w->node = node::Node::Make(tarn::testenv::ClusterNodeOptions("31", etcd, redis, ns), nullptr);
  rpc_admin::NewRPCMgr(&w->node->GetProxy());
  w->node->Init();
  w->node->Start();
  return w;
}

class ItemsRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string etcd = tarn::testenv::ServiceAddr("TARN_TEST_ETCD_ADDR");
    const std::string redis = tarn::testenv::ServiceAddr("TARN_TEST_REDIS_ADDR");
    TARN_REQUIRE_SERVICE(!etcd.empty() && !redis.empty(),
                         "TARN_TEST_ETCD_ADDR and TARN_TEST_REDIS_ADDR");
    static World* world = MakeWorld(etcd, redis);
    ASSERT_NE(world, nullptr);
    w_ = world;
    fake().SetCode("SSOpUserItem", 0);
    fake().SetDown("SSOpUserItem", false);
  }
  fake_services::ItemApi& fake() { return *w_->items; }

  tarn::testenv::LogCapture logs_;
  World* w_ = nullptr;
};

TEST_F(ItemsRoundTrip, AddReachesTheServiceAndFillsTheBag) {
  BaseUser u(7001);
  const int64_t before = fake().Calls("SSOpUserItem");
  ASSERT_FALSE(u.AddItems({{10000, 3}, {10100, 2}}, 5));
  EXPECT_EQ(fake().ItemCount(7001, 10000), 3);
  EXPECT_EQ(fake().ItemCount(7001, 10100), 2);
  EXPECT_EQ(fake().Calls("SSOpUserItem"), before + 1);  // one request for the whole change

  auto got = fake().Requests<pb::OpItemReq>("SSOpUserItem");
  ASSERT_FALSE(got.empty());
  const pb::OpItemReq& req = got.back();
  EXPECT_EQ(req.uid(), 7001);
  ASSERT_EQ(req.oplist_size(), 2);
  for (const pb::OpItem& op : req.oplist()) {
    EXPECT_EQ(op.op(), 1);
    EXPECT_EQ(op.reason(), 5);
    EXPECT_EQ(op.id(), std::to_string(op.item_id()));
  }
  EXPECT_EQ(req.oplist(0).item_id(), 10000);
  EXPECT_EQ(req.oplist(0).item_num(), 3);
}

TEST_F(ItemsRoundTrip, RemoveIsDoneWhenTheCallReturns) {
  BaseUser u(7002);
  fake().SetItem(7002, 10000, 5);
  ASSERT_FALSE(u.SubItems({{10000, 2}}, 9));
  // No wait: the bag has changed by the time SubItems returns.
  EXPECT_EQ(fake().ItemCount(7002, 10000), 3);
  EXPECT_EQ(fake().Requests<pb::OpItemReq>("SSOpUserItem").back().oplist(0).op(), 2);
  ASSERT_FALSE(u.SubItems({{10000, 3}}, 9));
  EXPECT_EQ(fake().ItemCount(7002, 10000), 0);
}

// Every way the service refuses or fails: the bag is left as it was and the user gets an error.
TEST_F(ItemsRoundTrip, RefusalsAndFailuresSurfaceAsErrors) {
  struct Case {
    const char* name;
    std::function<void(fake_services::ItemApi&)> knob;
    std::map<int32_t, int32_t> sub;
    std::string wantText;  // exact, or empty to check the status instead
    std::string wantLog;
  };
  const Case cases[] = {
      {"not enough",
       [](auto&) {},
       {{10000, 2}},
       "op item failed",
       "Op Item error: uid=7003, code=1"},
      {"forced code",
       [](auto& f) { f.SetCode("SSOpUserItem", 7); },
       {{10000, 1}},
       "op item failed",
       "Op Item error: uid=7003, code=7"},
      {"down",
       [](auto& f) { f.SetDown("SSOpUserItem", true); },
       {{10000, 1}},
       "",
       "Op Item error: uid=7003, err=rpc error: code = Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake().SetItem(7003, 10000, 1);
    c.knob(fake());
    BaseUser u(7003);
    const int64_t before = fake().Calls("SSOpUserItem");
    tarn::Error err = u.SubItems(c.sub, 4);
    ASSERT_TRUE(err);
    if (!c.wantText.empty()) {
      EXPECT_EQ(err.Text(), c.wantText);
    } else {
      EXPECT_EQ(tarn::transport::grpc::StatusCode(err), 14);  // UNAVAILABLE
    }
    EXPECT_EQ(fake().Calls("SSOpUserItem"), before + 1);  // it did reach the service
    EXPECT_EQ(fake().ItemCount(7003, 10000), 1);
    size_t lines = 0;
    for (const auto& m : logs_.Messages("error")) lines += m.find(c.wantLog) != std::string::npos;
    EXPECT_EQ(lines, 1u);
    fake().SetCode("SSOpUserItem", 0);
    fake().SetDown("SSOpUserItem", false);
  }
  // The same client serves again once the service is back.
  BaseUser u(7003);
  EXPECT_FALSE(u.AddItems({{10000, 1}}, 4));
  EXPECT_EQ(fake().ItemCount(7003, 10000), 2);
}

}  // namespace
}  // namespace base_admin
