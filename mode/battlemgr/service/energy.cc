// Energy of a battle: the battle server takes it at the start and settles it at the end, through
// the user-data service. Both run on the calling task.
//
// What a start took is written to a ledger in Redis under the player and the room, so the settle
// gives back at most that, once, whichever node it reaches and even after this one restarted: a
// repeated call answers what the first one did without calling the user-data service again.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/redis/redis.h"
#include "base/rpc_admin/call.h"
#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/nil_request.h"
#include "mode/battlemgr/service/peer_call.h"
#include "mode/battlemgr/service/reply_codes.h"
#include "mode/battlemgr/service/room_mgr.h"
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
[[nodiscard]] std::pair<Res, Error> callUdata(
    ::grpc::ServerContext* parent, int64_t uid, const Req& req,
    ::grpc::Status (UdataStub::*method)(::grpc::ClientContext*, const Req&, Res*)) {
  auto stub = udataClient(uid);
  if (!stub) return {Res{}, rpc_admin::ErrRPCClientUnavailable};
  auto cc = PeerContext(parent);
  Res res;
  ::grpc::Status st = ((*stub).*method)(cc.get(), req, &res);
  return rpc_admin::Reply(*cc, st, res);
}

// "text: cause", keeping cause in the chain.
Error wrap(std::string text, const Error& cause) { return tarn::errors::NewError(text, cause); }

// ---- the ledger ----
//
// One hash per (uid, room id): "state" is "precost" while a start's call is out, "pre" once it
// took the energy, "settle" while a settle's calls are out and "done" after; "pre" holds what the
// start took (0 for a settle that found no start), "code" and "msg" the settle's answer.

// Claims the start: "" when this call may take the energy, else the state found.
constexpr char kClaimPreCost[] = R"(
local s = redis.call('HGET', KEYS[1], 'state')
if s then return s end
redis.call('HSET', KEYS[1], 'state', 'precost', 'pre', ARGV[1])
redis.call('EXPIRE', KEYS[1], ARGV[2])
return ''
)";

// Claims the settle: {state, pre} when this call settles ("pre": a start was recorded, "none":
// none was), {"done", code, msg} when one already did, {state} while another call is out.
constexpr char kClaimSettle[] = R"(
local s = redis.call('HGET', KEYS[1], 'state')
if not s then
  redis.call('HSET', KEYS[1], 'state', 'settle', 'pre', '0')
  redis.call('EXPIRE', KEYS[1], ARGV[1])
  return {'none', '0'}
end
if s == 'pre' then
  redis.call('HSET', KEYS[1], 'state', 'settle')
  redis.call('EXPIRE', KEYS[1], ARGV[1])
  return {'pre', redis.call('HGET', KEYS[1], 'pre')}
end
if s == 'done' then
  return {'done', redis.call('HGET', KEYS[1], 'code'), redis.call('HGET', KEYS[1], 'msg')}
end
return {s}
)";

// Sets fields (ARGV[2]...) and the lifetime (ARGV[1]) together.
constexpr char kSet[] = R"(
redis.call('HSET', KEYS[1], unpack(ARGV, 2))
redis.call('EXPIRE', KEYS[1], ARGV[1])
return 1
)";

class Ledger {
 public:
  Ledger(std::shared_ptr<redis::Client> rc, int64_t uid, const std::string& roomId)
      : rc_(std::move(rc)), key_(Sprintf("battle_energy:%d:%s", uid, roomId)) {}

  // "" when the start is this call's to make, else the state it found.
  [[nodiscard]] std::pair<std::string, Error> ClaimPreCost(int32_t cost) {
    if (!rc_) return {"", tarn::errors::New("no redis client")};
    auto [r, err] = rc_->Eval(kClaimPreCost, {key_}, cost, ttl());
    if (err) return {"", err};
    return {r.str, nullptr};
  }
  // The start took the energy.
  Error RecordPreCost() { return set({"state", "pre"}); }
  // The start took nothing: a later one may try again.
  Error DropPreCost() { return rc_ ? rc_->Delete(key_) : nullptr; }

  struct Settle {
    std::string state;  // "pre" or "none" (this call settles), "done", or a call in flight
    int64_t pre = 0;    // recorded by the start
    int32_t code = 0;   // "done": the answer given
    std::string msg;
  };
  [[nodiscard]] std::pair<Settle, Error> ClaimSettle() {
    if (!rc_) return {{}, tarn::errors::New("no redis client")};
    auto [r, err] = rc_->Eval(kClaimSettle, {key_}, ttl());
    if (err) return {{}, err};
    Settle s;
    auto at = [&](size_t i) { return i < r.elements.size() ? r.elements[i].str : std::string(); };
    s.state = at(0);
    if (s.state == "pre" || s.state == "none") s.pre = std::strtoll(at(1).c_str(), nullptr, 10);
    if (s.state == "done") {
      s.code = static_cast<int32_t>(std::strtol(at(1).c_str(), nullptr, 10));
      s.msg = at(2);
    }
    return {s, nullptr};
  }
  Error RecordSettle(int32_t code, const std::string& msg) {
    return set({"state", "done", "code", std::to_string(code), "msg", msg});
  }

 private:
  static int64_t ttl() {
    return std::chrono::duration_cast<std::chrono::seconds>(kEnergyLedgerTTL).count();
  }
  Error set(std::vector<std::string> fields) {
    if (!rc_) return tarn::errors::New("no redis client");
    fields.insert(fields.begin(), std::to_string(ttl()));
    return rc_->EvalArgs(kSet, {key_}, fields).second;
  }

  std::shared_ptr<redis::Client> rc_;
  std::string key_;
};

// The room an energy call names, as this node knows it.
struct EnergyRoom {
  bool known = false;   // a live room or a match room here
  int32_t svrId = 0;    // its battle server (0: not known)
  bool player = false;  // uid is one of its players
};

EnergyRoom energyRoom(BattleMgr* mgr, const std::string& roomId, int64_t uid) {
  EnergyRoom r;
  if (!mgr) return r;
  if (auto room = mgr->RoomMgr ? mgr->RoomMgr->RoomSnapshot(roomId) : std::nullopt) {
    r.known = true;
    r.svrId = room->SvrId;
    r.player = room->Players.count(uid) != 0;
  }
  // Players of a team room are in its match room before the first report names them.
  if (auto match = mgr->MatchMgr ? mgr->MatchMgr->MatchRoomSnapshot(roomId) : std::nullopt) {
    if (!r.known) r.svrId = match->SvrId;
    r.known = true;
    r.player = r.player || match->Players.count(uid) != 0;
  }
  return r;
}

}  // namespace

// Energy changes only for a player of a room the caller holds (any room of a registered server
// when this node does not know the room, as after a restart).
bool BattleMgrRpc::energyCallAllowed(::grpc::ServerContext* ctx, const char* method, int64_t uid,
                                     const std::string& roomId, pb::SSCommonRes& res) {
  EnergyRoom room = energyRoom(Manager, roomId, uid);
  if (!CallerHoldsRoom(CallerHost(ctx), method, roomId, room.svrId, kApiFailed, res)) return false;
  if (room.known && !room.player) {
    log::Warnf("%s refused: uid=%d is no player of room_id=%s", method, uid, roomId);
    res.set_code(kApiFailed);
    res.set_message(Sprintf("uid %d is no player of room_id=%s", uid, roomId));
    return false;
  }
  return true;
}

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
  if (roomId.size() > kMaxRoomIdSize) {
    return fail(tarn::errors::New(Sprintf("invalid room_id: %d bytes", roomId.size())));
  }

  if (!energyCallAllowed(ctx, "SSBattleStartCostEnergy", uid, roomId, *res)) {
    return ::grpc::Status::OK;
  }

  // Nothing is taken that the ledger could not hold: a settle could never give it back.
  Ledger ledger(Manager ? Manager->RedisClient() : nullptr, uid, roomId);
  auto [found, lerr] = ledger.ClaimPreCost(cost);
  if (lerr) return fail(wrap(Sprintf("room_id=%s energy ledger failed", roomId), lerr));
  if (found == "precost") {
    return fail(tarn::errors::New(Sprintf("room_id=%s pre-cost in progress", roomId)));
  }
  if (!found.empty()) {
    // Taken once already (or settled): the first call's answer, and nothing taken again.
    log::Infof("SSBattleStartCostEnergy already recorded: uid=%d room_id=%s state=%s", uid, roomId,
               found);
    return ::grpc::Status::OK;
  }

  pb::SSCostEnergyNoRewardReq in;
  in.set_uid(uid);
  in.set_cost(cost);
  auto [reply, err] = callUdata(ctx, uid, in, &UdataStub::SSCostEnergyNoReward);
  if (err || reply.code() != 0) {
    if (Error derr = ledger.DropPreCost()) {
      log::Errorf("SSBattleStartCostEnergy ledger not released: uid=%d room_id=%s err=%v", uid,
                  roomId, derr);
    }
  }
  if (err) return fail(wrap(Sprintf("room_id=%s forward udata pre-cost failed", roomId), err));

  if (reply.code() == 0) {
    if (Error rerr = ledger.RecordPreCost()) {
      // The energy is taken: settles answer "in progress" until the entry expires, never pay.
      log::Errorf("SSBattleStartCostEnergy ledger not written: uid=%d room_id=%s err=%v", uid,
                  roomId, rerr);
    }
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
  int32_t pre = req->pre_cost_energy();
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
  if (roomId.size() > kMaxRoomIdSize) {
    return fail(tarn::errors::New(Sprintf("invalid room_id: %d bytes", roomId.size())));
  }

  if (!energyCallAllowed(ctx, "SSBattleSettleEnergy", uid, roomId, *res)) {
    return ::grpc::Status::OK;
  }

  Ledger ledger(Manager ? Manager->RedisClient() : nullptr, uid, roomId);
  auto [claim, lerr] = ledger.ClaimSettle();
  if (lerr) return fail(wrap(Sprintf("room_id=%s energy ledger failed", roomId), lerr));
  if (claim.state == "done") {
    log::Infof("SSBattleSettleEnergy already settled: uid=%d room_id=%s code=%d", uid, roomId,
               claim.code);
    res->set_code(claim.code);
    res->set_message(claim.msg);
    return ::grpc::Status::OK;
  }
  if (claim.state != "pre" && claim.state != "none") {
    return fail(tarn::errors::New(Sprintf("room_id=%s energy settle in progress", roomId)));
  }
  // What the start really took bounds what this settle gives back.
  if (claim.state == "none") {
    log::Warnf("SSBattleSettleEnergy no pre-cost recorded: uid=%d room_id=%s pre_cost_energy=%d",
               uid, roomId, pre);
  }
  if (pre > claim.pre) {
    if (claim.state == "pre") {
      log::Warnf(
          "battle settle pre-cost above the recorded one, clamp to it: uid=%d room_id=%s pre=%d "
          "recorded=%d",
          uid, roomId, pre, claim.pre);
    }
    pre = static_cast<int32_t>(claim.pre);
  }
  // The answer, kept for a repeated settle.
  auto answer = [&](const Error& err) {
    ::grpc::Status st = ::grpc::Status::OK;
    if (err) st = fail(err);
    if (Error rerr = ledger.RecordSettle(res->code(), res->message())) {
      log::Errorf("SSBattleSettleEnergy ledger not written: uid=%d room_id=%s err=%v", uid, roomId,
                  rerr);
    }
    return st;
  };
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
    if (err) return answer(wrap(Sprintf("room_id=%s forward udata failed", roomId), err));
    if (reply.code() != 0) {
      return answer(
          tarn::errors::New(Sprintf("room_id=%s udata refund failed: code=%d cur_energy=%d", roomId,
                                    reply.code(), reply.op_value())));
    }
    curEnergy = reply.op_value();
  }
  if (grantErr) return answer(grantErr);

  log::Infof(
      "SSBattleSettleEnergy success: uid=%d room_id=%s actual_cost_energy=%d refund_energy=%d "
      "cur_energy=%d",
      uid, roomId, actual, refund, curEnergy);
  return answer(nullptr);
}

}  // namespace battlemgr::service
