// The process-wide manager: made once, by the first NewRPCMgr; the free functions use it.
#include <gtest/gtest.h>

#include "base/rpc_admin/call.h"
#include "base/rpc_admin/rpc_admin.h"
#include "proto/pb/grpc/battlemgr_api.h"
#include "ss_game.grpc.pb.h"
#include "tarn/cluster/node/node.h"
#include "tarn/encoding/registry.h"

namespace rpc_admin {
namespace {

namespace node = tarn::cluster::node;

std::shared_ptr<node::Node> MakeNode(const std::string& id) {
  node::Options o;
  o.id = id;
  o.codec = tarn::encoding::Invoke("proto");
  return node::Node::Make(o, nullptr);
}

TEST(GlobalRPCMgr, FirstManagerStays) {
  tarn::encoding::Init();
  auto ping = [](::grpc::ClientContext&,
                 pb::ItemApi::StubInterface&) -> std::pair<pb::OpItemRes, Error> { return {}; };
  EXPECT_EQ(globalRPCMgr(), nullptr);
  EXPECT_EQ((CallByUID<pb::ItemApi::StubInterface, pb::OpItemRes>({}, 1, "itemapi", ping).second),
            ErrRPCManagerNotInitialized);
  EXPECT_EQ((CallByService<pb::ItemApi::StubInterface, pb::OpItemRes>({}, "itemapi", ping).second),
            ErrRPCManagerNotInitialized);
  EXPECT_EQ(ClientByUIDRaw({}, 1, "itemapi").second, ErrRPCManagerNotInitialized);
  EXPECT_FALSE(Client(1, "itemapi").has_value());
  EXPECT_EQ(AddRPCServer("battlemgrapi", &tarn::pbgrpc::BattleMgrApi_ServiceDesc(), nullptr),
            ErrRPCManagerNotInitialized);
  EXPECT_EQ(AsyncRPCCall(1, "itemapi", "SSOpUserItem", nullptr, nullptr).Text(), "RPCMgr is nil");

  // The process-wide manager keeps the proxy it was given: its node lives as long.
  static auto* first = new std::shared_ptr<node::Node>(MakeNode("21"));
  auto second = MakeNode("22");
  NewRPCMgr(&(*first)->GetProxy());
  NewRPCMgr(&second->GetProxy());
  ASSERT_NE(globalRPCMgr(), nullptr);
  EXPECT_EQ(globalRPCMgr()->proxy(), &(*first)->GetProxy());
  EXPECT_EQ(globalRPCMgr()->asyncRoute(), 10021);
  // The first node got the route; the second none.
  EXPECT_NE((*first)->router().Find(10021), nullptr);
  EXPECT_EQ(second->router().Find(10022), nullptr);
  EXPECT_FALSE(AddRPCServer("BattleMgrApi", &tarn::pbgrpc::BattleMgrApi_ServiceDesc(),
                            std::make_shared<tarn::pbgrpc::UnimplementedBattleMgrApiServer>()));
}

}  // namespace
}  // namespace rpc_admin
