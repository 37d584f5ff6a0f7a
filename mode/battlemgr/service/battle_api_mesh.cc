#include "mode/battlemgr/service/battle_api_mesh.h"

#include <grpcpp/grpcpp.h>

#include "mode/battlemgr/service/battle_api.h"
#include "proto/pb/grpc/battlemgr_api.h"
#include "tarn/log/log.h"
#include "tarn/transport/grpc/peers.h"

namespace battlemgr::service {

namespace {

namespace tg = tarn::transport::grpc;

class MeshProvider final : public tarn::pbgrpc::UnimplementedBattleMgrApiServer {
 public:
  MeshProvider(BattleMgrRpc* rpc, tg::PeerFilter filter) : rpc_(rpc), filter_(std::move(filter)) {}

  // A served call has a peer; the RPC manager's in-process and asynchronous calls have none.
  ::grpc::Status Check(::grpc::ServerContext* ctx, const char* method) const {
    if (ctx == nullptr) return ::grpc::Status::OK;
    std::string peer = ctx->peer();
    if (peer.empty() || filter_.Allowed(peer)) return ::grpc::Status::OK;
    tarn::log::Warnf("grpc call %s refused: caller %s is not in allowPeers",
                     std::string("/pb.BattleMgrApi/") + method, peer);
    return ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, "caller not allowed");
  }

#define TARN_BATTLEMGR_FORWARD(Method, Req)                                                   \
  ::grpc::Status Method(::grpc::ServerContext* ctx, const pb::Req* req, pb::SSCommonRes* res) \
      override {                                                                              \
    if (::grpc::Status st = Check(ctx, #Method); !st.ok()) return st;                         \
    return rpc_->Method(ctx, req, res);                                                       \
  }
  TARN_BATTLEMGR_FORWARD(SSRegisterBattle, SSRegisterBattleReq)
  TARN_BATTLEMGR_FORWARD(SSSyncBattleStore, SSSyncBattleStoreReq)
  TARN_BATTLEMGR_FORWARD(SSSyncRoomInfo, SSSyncRoomInfoReq)
  TARN_BATTLEMGR_FORWARD(SSSyncRoomResultInfo, SSSyncRoomResultInfoReq)
  TARN_BATTLEMGR_FORWARD(SSSyncRoomGameOverInfo, SSSyncRoomGameOverInfoReq)
  TARN_BATTLEMGR_FORWARD(SSSyncOrcharWarTimeRewardLevel, SSBattleOrcharWarTimeRewardLevelReq)
  TARN_BATTLEMGR_FORWARD(SSBattleStartCostEnergy, SSBattleStartCostEnergyReq)
  TARN_BATTLEMGR_FORWARD(SSBattleSettleEnergy, SSBattleSettleEnergyReq)
  TARN_BATTLEMGR_FORWARD(SSBattleRemoveRoom, SSBattleRemoveRoomReq)
  TARN_BATTLEMGR_FORWARD(SSOnUserLogin, SSOnUserLoginReq)
  TARN_BATTLEMGR_FORWARD(SSBattleUpdateItem, SSBattleUpdateItemReq)
#undef TARN_BATTLEMGR_FORWARD

 private:
  BattleMgrRpc* const rpc_;
  const tg::PeerFilter filter_;
};

}  // namespace

std::pair<std::shared_ptr<tarn::pbgrpc::BattleMgrApiServer>, tarn::Error> NewMeshProvider(
    BattleMgrRpc* rpc, const std::vector<std::string>& allowPeers) {
  auto [filter, err] = tg::PeerFilter::Make(allowPeers);
  if (err) return {nullptr, err};
  return {std::make_shared<MeshProvider>(rpc, std::move(filter)), nullptr};
}

}  // namespace battlemgr::service
