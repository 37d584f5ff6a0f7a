#include "mode/battlemgr/service/battle_api_mesh.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/nil_request.h"
#include "proto/pb/grpc/battlemgr_api.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/core/endpoint/endpoint.h"
#include "tarn/core/net/net.h"
#include "tarn/log/log.h"
#include "tarn/transport/grpc/peers.h"

namespace battlemgr::service {

namespace {

namespace tg = tarn::transport::grpc;

// The hosts of the cluster's registered nodes, read from the registry: kept a while, read again
// sooner (at most once a kMissRetry) when a caller's host is not among them, so a node that just
// joined is known at its first call and a stranger costs at most one registry read a second.
class ClusterHosts {
 public:
  static constexpr std::chrono::seconds kKeep{30};
  static constexpr std::chrono::seconds kMissRetry{1};

  explicit ClusterHosts(BattleMgrRpc* rpc) : rpc_(rpc) {}

  bool Has(const std::string& host) {
    if (host.empty()) return false;
    std::unique_lock l(mu_);
    // A read under way is waited for: its answer is the freshest there is.
    cv_.wait(l, [&] { return !reading_; });
    const auto now = std::chrono::steady_clock::now();
    const bool has = hosts_.count(host) != 0;
    const bool stale = !readOnce_ || now - readAt_ >= kKeep;
    if (!stale && (has || now - readAt_ < kMissRetry)) return has;
    reading_ = true;
    l.unlock();
    std::set<std::string> fresh;
    const bool ok = Read(&fresh);
    l.lock();
    reading_ = false;
    readAt_ = now;
    readOnce_ = true;
    if (ok) hosts_ = std::move(fresh);
    cv_.notify_all();
    return hosts_.count(host) != 0;
  }

 private:
  bool Read(std::set<std::string>* out) {
    tarn::cluster::node::Proxy* proxy = rpc_->Manager ? rpc_->Manager->Proxy : nullptr;
    if (proxy == nullptr) return false;
    auto [list, err] = proxy->FetchNodeList({}, {});
    if (err) {
      tarn::log::Warnf("SSOnUserLogin: the cluster's nodes not read: %v", err);
      return false;
    }
    for (const auto& ins : list) {
      if (!ins) continue;
      auto [ep, perr] = tarn::endpoint::ParseEndpoint(ins->Endpoint);
      if (perr) continue;
      auto [host, port, serr] = tarn::net::SplitHostPort(ep.Address());
      if (serr) continue;
      if (std::string ip = tg::CanonicalIP(host); !ip.empty()) out->insert(std::move(ip));
    }
    return true;
  }

  BattleMgrRpc* const rpc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> hosts_;                     // under mu_
  std::chrono::steady_clock::time_point readAt_{};  // under mu_
  bool readOnce_ = false;                           // under mu_
  bool reading_ = false;                            // under mu_: one read at a time
};

// A call a server took from a peer while the node's id is in doubt (its registry record lapsed:
// another process may hold the id and serve its players) is refused, UNAVAILABLE with why: nothing
// of it was done, and its caller tries again. In-process calls have no peer and go on; the
// asynchronous ones are refused where the node takes them.
::grpc::Status InDoubt(BattleMgrRpc* rpc, ::grpc::ServerContext* ctx, const char* method) {
  tarn::cluster::node::Proxy* proxy = rpc->Manager ? rpc->Manager->Proxy : nullptr;
  if (proxy == nullptr || !BattleMgrRpc::Served(ctx)) return ::grpc::Status::OK;
  tarn::Error why = proxy->IdInDoubt();
  if (!why) return ::grpc::Status::OK;
  rpc->Refusals.Printf("calls refused while the node's id is in doubt", tarn::log::kWarnLevel,
                       "BattleMgrApi %s refused: %v", method, why);
  return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, why.Text());
}

// The plain server's service: every method of BattleMgrRpc, behind the doubt check.
class PlainProvider final : public pb::BattleMgrApi::Service {
 public:
  explicit PlainProvider(BattleMgrRpc* rpc) : rpc_(rpc) {}

#define TARN_BATTLEMGR_PLAIN(Method, Req)                                                     \
  ::grpc::Status Method(::grpc::ServerContext* ctx, const pb::Req* req, pb::SSCommonRes* res) \
      override {                                                                              \
    if (::grpc::Status st = InDoubt(rpc_, ctx, #Method); !st.ok()) return st;                 \
    return rpc_->Method(ctx, req, res);                                                       \
  }
  TARN_BATTLEMGR_PLAIN(SSRegisterBattle, SSRegisterBattleReq)
  TARN_BATTLEMGR_PLAIN(SSSyncBattleStore, SSSyncBattleStoreReq)
  TARN_BATTLEMGR_PLAIN(SSSyncRoomInfo, SSSyncRoomInfoReq)
  TARN_BATTLEMGR_PLAIN(SSSyncRoomResultInfo, SSSyncRoomResultInfoReq)
  TARN_BATTLEMGR_PLAIN(SSSyncRoomGameOverInfo, SSSyncRoomGameOverInfoReq)
  TARN_BATTLEMGR_PLAIN(SSSyncOrcharWarTimeRewardLevel, SSBattleOrcharWarTimeRewardLevelReq)
  TARN_BATTLEMGR_PLAIN(SSBattleStartCostEnergy, SSBattleStartCostEnergyReq)
  TARN_BATTLEMGR_PLAIN(SSBattleSettleEnergy, SSBattleSettleEnergyReq)
  TARN_BATTLEMGR_PLAIN(SSBattleRemoveRoom, SSBattleRemoveRoomReq)
  TARN_BATTLEMGR_PLAIN(SSBattleUpdateItem, SSBattleUpdateItemReq)
  TARN_BATTLEMGR_PLAIN(SSOnUserLogin, SSOnUserLoginReq)
#undef TARN_BATTLEMGR_PLAIN

 private:
  BattleMgrRpc* const rpc_;
};

class MeshProvider final : public tarn::pbgrpc::UnimplementedBattleMgrApiServer {
 public:
  MeshProvider(BattleMgrRpc* rpc, tg::PeerFilter filter)
      : rpc_(rpc), filter_(std::move(filter)), nodes_(rpc) {}

  // A served call has a peer; the RPC manager's in-process and asynchronous calls have none.
  ::grpc::Status Check(::grpc::ServerContext* ctx, const char* method) const {
    if (ctx == nullptr) return ::grpc::Status::OK;
    std::string peer = ctx->peer();
    if (peer.empty()) return ::grpc::Status::OK;
    if (!filter_.Allowed(peer)) {
      tarn::log::Warnf("grpc call %s refused: caller %s is not in allowPeers",
                       std::string("/pb.BattleMgrApi/") + method, peer);
      return ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, "caller not allowed");
    }
    return InDoubt(rpc_, ctx, method);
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
  TARN_BATTLEMGR_FORWARD(SSBattleUpdateItem, SSBattleUpdateItemReq)
#undef TARN_BATTLEMGR_FORWARD

  // Ends a player's battle: the game's own nodes only (a caller from one of their hosts).
  ::grpc::Status SSOnUserLogin(::grpc::ServerContext* ctx, const pb::SSOnUserLoginReq* req,
                               pb::SSCommonRes* res) override {
    if (::grpc::Status st = Check(ctx, "SSOnUserLogin"); !st.ok()) return st;
    if (NilRequest(req, res)) return ::grpc::Status::OK;
    using Caller = BattleMgrRpc::LoginCaller;
    const std::string host = BattleMgrRpc::CallerHost(ctx);
    const Caller caller = !BattleMgrRpc::Served(ctx) ? Caller::kInProcess
                          : nodes_.Has(host)         ? Caller::kClusterNode
                                                     : Caller::kOther;
    rpc_->UserLoginFrom(caller, host, *req, res);
    return ::grpc::Status::OK;
  }

 private:
  BattleMgrRpc* const rpc_;
  const tg::PeerFilter filter_;
  ClusterHosts nodes_;
};

}  // namespace

std::unique_ptr<::grpc::Service> NewPlainProvider(BattleMgrRpc* rpc) {
  return std::make_unique<PlainProvider>(rpc);
}

std::pair<std::shared_ptr<tarn::pbgrpc::BattleMgrApiServer>, tarn::Error> NewMeshProvider(
    BattleMgrRpc* rpc, const std::vector<std::string>& allowPeers) {
  auto [filter, err] = tg::PeerFilter::Make(allowPeers);
  if (err) return {nullptr, err};
  return {std::make_shared<MeshProvider>(rpc, std::move(filter)), nullptr};
}

}  // namespace battlemgr::service
