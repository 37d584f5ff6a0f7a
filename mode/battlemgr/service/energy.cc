// Energy of a battle: the battle server takes it at the start and settles it at the end, through
// the user-data service. Both run on the calling task.
#include <memory>
#include <string>

#include "base/rpc_admin/call.h"
#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/nil_request.h"
#include "mode/battlemgr/service/peer_call.h"
#include "mode/battlemgr/service/reply_codes.h"
#include "ss_game.grpc.pb.h"
#include "tarn/errors/errors.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace battlemgr::service {

namespace log = tarn::log;
using tarn::Error;
using tarn::Sprintf;

namespace {

using UdataStub = pb::UdataApi::StubInterface;

// The energy refund: op_mode 4 (energy), op_type 1 (add), reason 94.
constexpr int32_t kRefundOpMode = 4;
constexpr int32_t kRefundOpType = 1;
constexpr int32_t kRefundReason = 94;

std::shared_ptr<UdataStub> udataClient(int64_t uid) {
  return rpc_admin::ClientAs<UdataStub>(rpc_admin::Client(uid, "udataapi"));
}

// One call to the user-data service for uid: (reply, null) or (empty, the call's error). No client
// counts as a call error; the deadline comes from PeerContext, and a time-out is a call error.
template <class Res, class Req>
std::pair<Res, Error> callUdata(::grpc::ServerContext* parent, int64_t uid, const Req& req,
                                ::grpc::Status (UdataStub::*method)(::grpc::ClientContext*,
                                                                    const Req&, Res*)) {
  auto stub = udataClient(uid);
  if (!stub) return {Res{}, rpc_admin::ErrRPCClientUnavailable};
  auto cc = PeerContext(parent);
  Res res;
  ::grpc::Status st = ((*stub).*method)(cc.get(), req, &res);
  return rpc_admin::Reply(*cc, st, res);
}

// "text: cause", keeping cause in the chain.
Error wrap(std::string text, const Error& cause) { return tarn::errors::NewError(text, cause); }

}  // namespace

::grpc::Status BattleMgrRpc::SSBattleStartCostEnergy(::grpc::ServerContext* ctx,
                                                     const pb::SSBattleStartCostEnergyReq* req,
                                                     pb::SSCommonRes* res) {
  if (NilRequest(req, res)) return ::grpc::Status::OK;
  const int64_t uid = req->uid();
  const std::string& roomId = req->room_id();
  const int32_t cost = req->cost_energy();
  log::Infof("SSBattleStartCostEnergy request: uid=%d room_id=%s cost_energy=%d", uid, roomId,
             cost);

  auto fail = [&](const Error& err) {
    res->set_code(kApiFailed);
    res->set_message(err.Text());
    log::Errorf("SSBattleStartCostEnergy forward failed: uid=%d room_id=%s cost_energy=%d err=%v",
                uid, roomId, cost, err);
    return ::grpc::Status::OK;
  };
  if (uid <= 0) return fail(tarn::errors::New(Sprintf("invalid uid: %d", uid)));
  if (cost <= 0) return fail(tarn::errors::New(Sprintf("invalid cost_energy: %d", cost)));

  pb::SSCostEnergyNoRewardReq in;
  in.set_uid(uid);
  in.set_cost(cost);
  auto [reply, err] = callUdata(ctx, uid, in, &UdataStub::SSCostEnergyNoReward);
  if (err) return fail(wrap(Sprintf("room_id=%s forward udata pre-cost failed", roomId), err));

  if (reply.code() == 0) {
    log::Infof("SSBattleStartCostEnergy success: uid=%d room_id=%s cost_energy=%d cur_energy=%d",
               uid, roomId, cost, reply.cur_energy());
    return ::grpc::Status::OK;
  }
  // A refusal of the user-data service (too little energy, ...) goes back unchanged.
  res->set_code(reply.code());
  res->set_message(reply.message());
  log::Warnf(
      "SSBattleStartCostEnergy udata failed: uid=%d room_id=%s cost_energy=%d code=%d msg=%s "
      "cur_energy=%d",
      uid, roomId, cost, reply.code(), reply.message(), reply.cur_energy());
  return ::grpc::Status::OK;
}

::grpc::Status BattleMgrRpc::SSBattleSettleEnergy(::grpc::ServerContext* ctx,
                                                  const pb::SSBattleSettleEnergyReq* req,
                                                  pb::SSCommonRes* res) {
  if (NilRequest(req, res)) return ::grpc::Status::OK;
  const int64_t uid = req->uid();
  const std::string& roomId = req->room_id();
  const int32_t pre = req->pre_cost_energy();
  int32_t actual = req->actual_cost_energy();
  log::Infof(
      "SSBattleSettleEnergy request: uid=%d room_id=%s pre_cost_energy=%d actual_cost_energy=%d",
      uid, roomId, pre, actual);

  auto fail = [&](const Error& err) {
    res->set_code(kApiFailed);
    res->set_message(err.Text());
    log::Errorf(
        "SSBattleSettleEnergy forward failed: uid=%d room_id=%s pre_cost_energy=%d "
        "actual_cost_energy=%d err=%v",
        uid, roomId, pre, actual, err);
    return ::grpc::Status::OK;
  };
  if (uid < 1) return fail(tarn::errors::New(Sprintf("invalid uid: %d", uid)));
  if (pre < 0) return fail(tarn::errors::New(Sprintf("invalid pre_cost_energy: %d", pre)));
  if (actual < 0) {
    return fail(tarn::errors::New(Sprintf("invalid actual_cost_energy: %d", actual)));
  }
  if (actual > pre) {
    log::Warnf(
        "battle settle actual cost greater than pre-cost, clamp to pre-cost: uid=%d room_id=%s "
        "pre=%d actual=%d",
        uid, roomId, pre, actual);
    actual = pre;
  }

  // The grant is always attempted; its failure is reported only after the refund.
  Error grantErr;
  int32_t curEnergy = 0;
  {
    pb::SSGrantEnergyRewardReq in;
    in.set_uid(uid);
    in.set_actual_cost(actual);
    auto [reply, err] = callUdata(ctx, uid, in, &UdataStub::SSGrantEnergyReward);
    if (err) {
      grantErr = wrap(Sprintf("room_id=%s forward udata reward failed", roomId), err);
    } else {
      curEnergy = reply.cur_energy();
      if (reply.code() != 0) {
        grantErr = tarn::errors::New(Sprintf("room_id=%s udata reward failed: code=%d message=%s",
                                             roomId, reply.code(), reply.message()));
      }
    }
  }

  // pre >= actual >= 0 here, so the refund neither overflows nor goes negative.
  const int32_t refund = pre - actual;
  if (refund > 0) {
    pb::SSOpUdataReq in;
    in.set_uid(uid);
    in.set_op_mode(kRefundOpMode);
    in.set_op_type(kRefundOpType);
    in.set_op_value(refund);
    in.set_op_reason(kRefundReason);
    auto [reply, err] = callUdata(ctx, uid, in, &UdataStub::SSOpUdata);
    // A failed refund outranks a failed grant.
    if (err) return fail(wrap(Sprintf("room_id=%s forward udata failed", roomId), err));
    if (reply.code() != 0) {
      return fail(tarn::errors::New(Sprintf("room_id=%s udata refund failed: code=%d cur_energy=%d",
                                            roomId, reply.code(), reply.op_value())));
    }
    curEnergy = reply.op_value();
  }
  if (grantErr) return fail(grantErr);

  log::Infof(
      "SSBattleSettleEnergy success: uid=%d room_id=%s actual_cost_energy=%d refund_energy=%d "
      "cur_energy=%d",
      uid, roomId, actual, refund, curEnergy);
  return ::grpc::Status::OK;
}

}  // namespace battlemgr::service
