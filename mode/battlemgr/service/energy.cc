// Energy of a battle: the battle server takes it at the start and settles it at the end, through
// the user-data service. Both run on the calling task.
//
// What a start took is written to a ledger in Redis under the player and the room, so the settle
// gives back at most that, once, whichever node it reaches and even after this one restarted or
// died half-way: a repeated call answers what the first one did without calling the user-data
// service again for anything the service already answered.
#include <algorithm>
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
#include "tarn/utils/xuuid/xuuid.h"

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
// One hash per (uid, room id), kept 24 h from its last change. Its states, each transition one
// script run atomically by Redis:
//
//   (none)  -- a start claims ------------------------> precost  its call is out
//   precost -- the service took the energy -----------> pre      "pre": what it took
//   precost -- the service refused, or the call failed -> (none)  a start may try again
//   (none), pre -- a settle claims -------------------> settle   "give" and "actual" fixed once
//   settle  -- the service answered a call -----------> settle   "grant", "refund": its answer
//   settle  -- every call answered -------------------> done     "code", "msg": the answer for good
//   settle  -- a call failed (down, deadline) --------> pre      the answers kept, the rest owed
//
// A claim (precost, settle) holds a lease of its own, a little longer than the calls' deadline
// and renewed before each call a settle makes, and a token: the holder of the token alone moves the
// entry on. A claim whose lease ran out (its node died mid-call) is taken over by the next start or
// settle, which makes only the calls no answer was kept for. A start cut off that way counts as
// having taken nothing: the service drops a call whose caller is gone. The lease runs on Redis's
// clock, the same for every node. "server" is the caller that made the start (or the first
// settle): no other settles or takes the entry over.

// Now in milliseconds on Redis's clock.
#define TARN_LEDGER_NOW            \
  "local t = redis.call('TIME')\n" \
  "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)\n"

// ARGV: cost, ttl, lease, token, server. {""[, "over"]} when the start is this call's to make
// ("over": a start cut off was taken over), {"stranger", server}, else {the state found}.
constexpr char kClaimPreCost[] = TARN_LEDGER_NOW R"(
local e = redis.call('HMGET', KEYS[1], 'state', 'lease', 'server')
local over = ''
if e[1] then
  if e[1] ~= 'precost' or tonumber(e[2] or '0') > now then return {e[1]} end
  if e[3] and e[3] ~= '' and ARGV[5] ~= '' and e[3] ~= ARGV[5] then return {'stranger', e[3]} end
  over = 'over'
  redis.call('DEL', KEYS[1])
end
redis.call('HSET', KEYS[1], 'state', 'precost', 'pre', ARGV[1], 'server', ARGV[5],
           'token', ARGV[4], 'lease', now + tonumber(ARGV[3]))
redis.call('EXPIRE', KEYS[1], ARGV[2])
return {'', over}
)";

// ARGV: ttl, lease, token, server, pre asked, actual asked. {"claim", found, pre, give, actual,
// grant, refund} when this call settles (found: "none", "pre", or the claim taken over, "settle"
// or "precost"), {"done", code, msg}, {"stranger", server}, else {the claim in flight}.
constexpr char kClaimSettle[] = TARN_LEDGER_NOW R"(
local f = redis.call('HMGET', KEYS[1], 'state', 'lease', 'server', 'pre', 'give', 'actual',
                     'grant', 'refund', 'code', 'msg')
local s = f[1]
if s == 'done' then return {'done', f[9] or '0', f[10] or ''} end
if (s == 'settle' or s == 'precost') and tonumber(f[2] or '0') > now then return {s} end
if f[3] and f[3] ~= '' and ARGV[4] ~= '' and f[3] ~= ARGV[4] then return {'stranger', f[3]} end
local pre = 0
if s == 'pre' or s == 'settle' then pre = tonumber(f[4] or '0') end
local give, actual = f[5], f[6]
if not give then
  give = math.min(tonumber(ARGV[5]), pre)
  actual = math.min(tonumber(ARGV[6]), give)
end
redis.call('HSET', KEYS[1], 'state', 'settle', 'pre', pre, 'give', give, 'actual', actual,
           'token', ARGV[3], 'lease', now + tonumber(ARGV[2]))
if not f[3] then redis.call('HSET', KEYS[1], 'server', ARGV[4]) end
redis.call('EXPIRE', KEYS[1], ARGV[1])
return {'claim', s or 'none', tostring(pre), tostring(give), tostring(actual), f[7] or '',
        f[8] or ''}
)";

// The holder's moves. ARGV: token, ttl, then the move's own; 0 when the token is not the entry's
// (the claim was taken over).
#define TARN_LEDGER_HOLDER                                                 \
  "if redis.call('HGET', KEYS[1], 'token') ~= ARGV[1] then return 0 end\n" \
  "redis.call('EXPIRE', KEYS[1], ARGV[2])\n"

// The start took the energy.
constexpr char kRecordPreCost[] = TARN_LEDGER_HOLDER R"(
redis.call('HSET', KEYS[1], 'state', 'pre')
redis.call('HDEL', KEYS[1], 'token', 'lease')
return 1
)";
// The start took nothing.
constexpr char kDropPreCost[] = TARN_LEDGER_HOLDER R"(
redis.call('DEL', KEYS[1])
return 1
)";
// ARGV[3..5]: lease, field, the service's answer. Kept, and the lease renewed.
constexpr char kRecordAnswer[] = TARN_LEDGER_NOW TARN_LEDGER_HOLDER R"(
redis.call('HSET', KEYS[1], ARGV[4], ARGV[5], 'lease', now + tonumber(ARGV[3]))
return 1
)";
// ARGV[3]: lease. The lease renewed before a call when no answer renewed it.
constexpr char kRenew[] = TARN_LEDGER_NOW TARN_LEDGER_HOLDER R"(
redis.call('HSET', KEYS[1], 'lease', now + tonumber(ARGV[3]))
return 1
)";
// ARGV[3..4]: code, msg. The settle's answer for good.
constexpr char kFinishSettle[] = TARN_LEDGER_HOLDER R"(
redis.call('HSET', KEYS[1], 'state', 'done', 'code', ARGV[3], 'msg', ARGV[4])
redis.call('HDEL', KEYS[1], 'token', 'lease')
return 1
)";
// A call failed: the answers kept stay, the next settle makes the rest.
constexpr char kReleaseSettle[] = TARN_LEDGER_HOLDER R"(
redis.call('HSET', KEYS[1], 'state', 'pre')
redis.call('HDEL', KEYS[1], 'token', 'lease')
return 1
)";

#undef TARN_LEDGER_NOW
#undef TARN_LEDGER_HOLDER

// A claim's lease beyond the calls' deadline: the time between the claim and the call, and
// between the answer and its record.
constexpr std::chrono::seconds kLeaseMargin{1};

// What the user-data service answered a call: its code, the energy it reported, its message.
struct Answer {
  int32_t code = 0;
  int32_t energy = 0;
  std::string msg;

  std::string Encode() const { return Sprintf("%d|%d|%s", code, energy, msg); }
  static std::optional<Answer> Decode(const std::string& s) {
    if (s.empty()) return std::nullopt;
    Answer a;
    const size_t bar1 = s.find('|');
    const size_t bar2 = bar1 == std::string::npos ? bar1 : s.find('|', bar1 + 1);
    a.code = static_cast<int32_t>(std::strtol(s.c_str(), nullptr, 10));
    if (bar1 != std::string::npos) {
      a.energy = static_cast<int32_t>(std::strtol(s.c_str() + bar1 + 1, nullptr, 10));
    }
    if (bar2 != std::string::npos) a.msg = s.substr(bar2 + 1);
    return a;
  }
};

class Ledger {
 public:
  // server: the caller this entry is bound to ("" binds it to none).
  Ledger(std::shared_ptr<redis::Client> rc, int64_t uid, const std::string& roomId,
         std::string server)
      : rc_(std::move(rc)),
        key_(Sprintf("battle_energy:%d:%s", uid, roomId)),
        server_(std::move(server)),
        token_(tarn::xuuid::UUID()) {}

  struct Start {
    std::string state;   // "": this call takes the energy; "stranger"; else the state found
    bool over = false;   // a start cut off mid-call was taken over
    std::string server;  // "stranger": the caller the entry is bound to
  };
  [[nodiscard]] std::pair<Start, Error> ClaimPreCost(int32_t cost) {
    auto [r, err] = eval(kClaimPreCost, {std::to_string(cost), ttl(), lease(), token_, server_});
    if (err) return {{}, err};
    Start s;
    s.state = at(r, 0);
    s.over = at(r, 1) == "over";
    if (s.state == "stranger") s.server = at(r, 1);
    return {s, nullptr};
  }
  Error RecordPreCost() { return holder(kRecordPreCost, {}); }
  Error DropPreCost() { return holder(kDropPreCost, {}); }

  struct Settle {
    std::string state;   // "claim" (this call settles), "done", "stranger", or a claim in flight
    std::string found;   // "claim": "none", "pre", or the claim taken over
    int64_t pre = 0;     // recorded by the start
    int32_t give = 0;    // the pre-cost this settle goes by, and the cost it grants
    int32_t actual = 0;  //   (both fixed by the first claim)
    std::optional<Answer> grant, refund;  // the answers kept
    int32_t code = 0;                     // "done": the answer given
    std::string msg;
    std::string server;  // "stranger": the caller the entry is bound to
  };
  [[nodiscard]] std::pair<Settle, Error> ClaimSettle(int32_t pre, int32_t actual) {
    auto [r, err] = eval(kClaimSettle, {ttl(), lease(), token_, server_, std::to_string(pre),
                                        std::to_string(actual)});
    if (err) return {{}, err};
    Settle s;
    s.state = at(r, 0);
    auto num = [&](size_t i) { return std::strtoll(at(r, i).c_str(), nullptr, 10); };
    if (s.state == "claim") {
      s.found = at(r, 1);
      s.pre = num(2);
      s.give = static_cast<int32_t>(num(3));
      s.actual = static_cast<int32_t>(num(4));
      s.grant = Answer::Decode(at(r, 5));
      s.refund = Answer::Decode(at(r, 6));
    } else if (s.state == "done") {
      s.code = static_cast<int32_t>(num(1));
      s.msg = at(r, 2);
    } else if (s.state == "stranger") {
      s.server = at(r, 1);
    }
    return {s, nullptr};
  }
  // field: "grant" or "refund".
  Error RecordAnswer(const char* field, const Answer& a) {
    return holder(kRecordAnswer, {lease(), field, a.Encode()});
  }
  Error Renew() { return holder(kRenew, {lease()}); }
  Error FinishSettle(int32_t code, const std::string& msg) {
    return holder(kFinishSettle, {std::to_string(code), msg});
  }
  Error ReleaseSettle() { return holder(kReleaseSettle, {}); }

 private:
  static std::string ttl() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(kEnergyLedgerTTL).count());
  }
  // The calls' deadline and the margin, in milliseconds.
  static std::string lease() {
    rpc_admin::RPCMgr* m = rpc_admin::globalRPCMgr();
    const std::chrono::nanoseconds calls =
        m ? m->defaultCallTimeout() : std::chrono::nanoseconds(std::chrono::seconds(5));
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(calls + kLeaseMargin).count());
  }
  static std::string at(const redis::Reply& r, size_t i) {
    return i < r.elements.size() ? r.elements[i].str : std::string();
  }
  [[nodiscard]] std::pair<redis::Reply, Error> eval(const char* script,
                                                    std::vector<std::string> args) {
    if (!rc_) return {{}, tarn::errors::New("no redis client")};
    return rc_->EvalArgs(script, {key_}, args);
  }
  Error holder(const char* script, std::vector<std::string> args) {
    args.insert(args.begin(), {token_, ttl()});
    auto [r, err] = eval(script, std::move(args));
    if (err) return err;
    if (r.integer != 1) return tarn::errors::New("claim taken over");
    return nullptr;
  }

  std::shared_ptr<redis::Client> rc_;
  std::string key_;
  std::string server_;
  std::string token_;
};

// The room an energy call names, as this node knows it.
struct EnergyRoom {
  bool known = false;   // a live room or a match room here
  int32_t svrId = 0;    // its battle server (0: not known)
  bool player = false;  // uid is one of its players
  std::optional<S_RoomInfo> live;
};

EnergyRoom energyRoom(BattleMgr* mgr, const std::string& roomId, int64_t uid) {
  EnergyRoom r;
  if (!mgr) return r;
  if (auto room = mgr->RoomMgr ? mgr->RoomMgr->RoomSnapshot(roomId) : std::nullopt) {
    r.known = true;
    r.svrId = room->SvrId;
    r.player = room->Players.count(uid) != 0;
    r.live = std::move(room);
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
bool BattleMgrRpc::energyCallAllowed(const std::string& callerHost, const char* method, int64_t uid,
                                     const std::string& roomId, pb::SSCommonRes& res) {
  EnergyRoom room = energyRoom(Manager, roomId, uid);
  if (room.live ? !CallerHoldsLiveRoom(callerHost, method, *room.live, kApiFailed, res)
                : !CallerHoldsRoom(callerHost, method, roomId, room.svrId, kApiFailed, res)) {
    return false;
  }
  if (room.known && !room.player) {
    log::Warnf("%s refused: uid=%d is no player of room_id=%s", method, uid, roomId);
    res.set_code(kApiFailed);
    res.set_message(Sprintf("uid %d is no player of room_id=%s", uid, roomId));
    return false;
  }
  return true;
}

namespace {

// A caller other than the one the ledger entry is bound to: refused, one line.
void refuseStranger(RefusalLog& refusals, const char* method, const std::string& callerHost,
                    int64_t uid, const std::string& roomId, pb::SSCommonRes& res) {
  refusals.Printf(std::string(method) + " stranger", log::kWarnLevel,
                  "%s refused: caller %s is not the battle server that took the energy: uid=%d "
                  "room_id=%s",
                  method, callerHost, uid, roomId);
  res.set_code(kApiFailed);
  res.set_message("caller is not the room's battle server");
}

}  // namespace

::grpc::Status BattleMgrRpc::SSBattleStartCostEnergy(::grpc::ServerContext* ctx,
                                                     const pb::SSBattleStartCostEnergyReq* req,
                                                     pb::SSCommonRes* res) {
  if (NilRequest(req, res)) return ::grpc::Status::OK;
  StartCostEnergyFrom(ctx, CallerHost(ctx), *req, res);
  return ::grpc::Status::OK;
}

void BattleMgrRpc::StartCostEnergyFrom(::grpc::ServerContext* ctx, const std::string& callerHost,
                                       const pb::SSBattleStartCostEnergyReq& req,
                                       pb::SSCommonRes* res) {
  res->set_code(kApiOK);
  const int64_t uid = req.uid();
  const std::string& roomId = req.room_id();
  const int32_t cost = req.cost_energy();
  log::Infof("SSBattleStartCostEnergy request: uid=%d room_id=%s cost_energy=%d", uid, roomId,
             cost);

  auto fail = [&](const Error& err) {
    res->set_code(kApiFailed);
    res->set_message(err.Text());
    log::Errorf("SSBattleStartCostEnergy forward failed: uid=%d room_id=%s cost_energy=%d err=%v",
                uid, roomId, cost, err);
  };
  if (uid <= 0) return fail(tarn::errors::New(Sprintf("invalid uid: %d", uid)));
  if (cost <= 0) return fail(tarn::errors::New(Sprintf("invalid cost_energy: %d", cost)));
  if (roomId.size() > kMaxRoomIdSize) {
    return fail(tarn::errors::New(Sprintf("invalid room_id: %d bytes", roomId.size())));
  }
  if (!energyCallAllowed(callerHost, "SSBattleStartCostEnergy", uid, roomId, *res)) return;

  // Nothing is taken that the ledger could not hold: a settle could never give it back.
  Ledger ledger(Manager ? Manager->RedisClient() : nullptr, uid, roomId,
                CheckCaller ? callerHost : std::string());
  auto [claim, lerr] = ledger.ClaimPreCost(cost);
  if (lerr) return fail(wrap(Sprintf("room_id=%s energy ledger failed", roomId), lerr));
  if (claim.state == "stranger") {
    return refuseStranger(Refusals, "SSBattleStartCostEnergy", callerHost, uid, roomId, *res);
  }
  if (claim.state == "precost") {
    return fail(tarn::errors::New(Sprintf("room_id=%s pre-cost in progress", roomId)));
  }
  if (!claim.state.empty()) {
    // Taken once already (or settled): the first call's answer, and nothing taken again.
    log::Infof("SSBattleStartCostEnergy already recorded: uid=%d room_id=%s state=%s", uid, roomId,
               claim.state);
    return;
  }
  if (claim.over) {
    log::Warnf("SSBattleStartCostEnergy takes over a start cut off mid-call: uid=%d room_id=%s",
               uid, roomId);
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
      // The energy is taken: settles answer "in progress" until the claim runs out, then count
      // it as not taken.
      log::Errorf("SSBattleStartCostEnergy ledger not written: uid=%d room_id=%s err=%v", uid,
                  roomId, rerr);
    }
    log::Infof("SSBattleStartCostEnergy success: uid=%d room_id=%s cost_energy=%d cur_energy=%d",
               uid, roomId, cost, reply.cur_energy());
    return;
  }
  // A refusal of the user-data service (too little energy, ...) goes back unchanged.
  res->set_code(reply.code());
  res->set_message(reply.message());
  log::Warnf(
      "SSBattleStartCostEnergy udata failed: uid=%d room_id=%s cost_energy=%d code=%d msg=%s "
      "cur_energy=%d",
      uid, roomId, cost, reply.code(), reply.message(), reply.cur_energy());
}

::grpc::Status BattleMgrRpc::SSBattleSettleEnergy(::grpc::ServerContext* ctx,
                                                  const pb::SSBattleSettleEnergyReq* req,
                                                  pb::SSCommonRes* res) {
  if (NilRequest(req, res)) return ::grpc::Status::OK;
  SettleEnergyFrom(ctx, CallerHost(ctx), *req, res);
  return ::grpc::Status::OK;
}

void BattleMgrRpc::SettleEnergyFrom(::grpc::ServerContext* ctx, const std::string& callerHost,
                                    const pb::SSBattleSettleEnergyReq& req, pb::SSCommonRes* res) {
  res->set_code(kApiOK);
  const int64_t uid = req.uid();
  const std::string& roomId = req.room_id();
  const int32_t pre = req.pre_cost_energy();
  const int32_t actual = req.actual_cost_energy();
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
  };
  if (uid < 1) return fail(tarn::errors::New(Sprintf("invalid uid: %d", uid)));
  if (pre < 0) return fail(tarn::errors::New(Sprintf("invalid pre_cost_energy: %d", pre)));
  if (actual < 0) {
    return fail(tarn::errors::New(Sprintf("invalid actual_cost_energy: %d", actual)));
  }
  if (roomId.size() > kMaxRoomIdSize) {
    return fail(tarn::errors::New(Sprintf("invalid room_id: %d bytes", roomId.size())));
  }
  if (!energyCallAllowed(callerHost, "SSBattleSettleEnergy", uid, roomId, *res)) return;

  Ledger ledger(Manager ? Manager->RedisClient() : nullptr, uid, roomId,
                CheckCaller ? callerHost : std::string());
  auto [claim, lerr] = ledger.ClaimSettle(pre, actual);
  if (lerr) return fail(wrap(Sprintf("room_id=%s energy ledger failed", roomId), lerr));
  if (claim.state == "done") {
    log::Infof("SSBattleSettleEnergy already settled: uid=%d room_id=%s code=%d", uid, roomId,
               claim.code);
    res->set_code(claim.code);
    res->set_message(claim.msg);
    return;
  }
  if (claim.state == "stranger") {
    return refuseStranger(Refusals, "SSBattleSettleEnergy", callerHost, uid, roomId, *res);
  }
  if (claim.state != "claim") {
    return fail(tarn::errors::New(Sprintf("room_id=%s energy settle in progress", roomId)));
  }
  // What the start really took bounds what this settle gives back.
  if (claim.found == "none") {
    log::Warnf("SSBattleSettleEnergy no pre-cost recorded: uid=%d room_id=%s pre_cost_energy=%d",
               uid, roomId, pre);
  } else if (claim.found == "precost") {
    log::Warnf(
        "SSBattleSettleEnergy the start was cut off mid-call, nothing taken: uid=%d "
        "room_id=%s",
        uid, roomId);
  } else if (claim.found == "settle") {
    log::Warnf("SSBattleSettleEnergy takes over a settle cut off mid-call: uid=%d room_id=%s", uid,
               roomId);
  }
  if (claim.found != "none" && pre > claim.pre) {
    log::Warnf(
        "battle settle pre-cost above the recorded one, clamp to it: uid=%d room_id=%s pre=%d "
        "recorded=%d",
        uid, roomId, pre, claim.pre);
  }
  if (const int64_t bound = std::min<int64_t>(pre, claim.pre); actual > bound) {
    log::Warnf(
        "battle settle actual cost greater than pre-cost, clamp to pre-cost: uid=%d room_id=%s "
        "pre=%d actual=%d",
        uid, roomId, bound, actual);
  }
  // The first claim fixed what is granted and given back: a retry goes by the same.
  const int32_t granted = claim.actual;
  const int32_t refund = claim.give - claim.actual;  // give >= actual >= 0
  // An answer of the service is kept before anything else is called.
  auto keep = [&](const char* field, const Answer& a) {
    Error kerr = ledger.RecordAnswer(field, a);
    if (kerr) fail(wrap(Sprintf("room_id=%s energy ledger failed", roomId), kerr));
    return !kerr;
  };

  // The grant is always attempted; its failure is reported only after the refund.
  std::optional<Answer> grant = claim.grant;
  Error grantErr;
  if (!grant) {
    pb::SSGrantEnergyRewardReq in;
    in.set_uid(uid);
    in.set_actual_cost(granted);
    auto [reply, err] = callUdata(ctx, uid, in, &UdataStub::SSGrantEnergyReward);
    if (err) {
      grantErr = wrap(Sprintf("room_id=%s forward udata reward failed", roomId), err);
    } else {
      grant = Answer{reply.code(), reply.cur_energy(), reply.message()};
      if (!keep("grant", *grant)) return;
    }
  }
  std::optional<Answer> refunded = claim.refund;
  Error refundErr;
  if (refund > 0 && !refunded) {
    // A failed grant kept nothing, so the lease was not renewed: the refund gets a whole one.
    if (grantErr) {
      if (Error kerr = ledger.Renew()) {
        return fail(wrap(Sprintf("room_id=%s energy ledger failed", roomId), kerr));
      }
    }
    pb::SSOpUdataReq in;
    in.set_uid(uid);
    in.set_op_mode(kRefundOpMode);
    in.set_op_type(kRefundOpType);
    in.set_op_value(refund);
    in.set_op_reason(kRefundReason);
    auto [reply, err] = callUdata(ctx, uid, in, &UdataStub::SSOpUdata);
    if (err) {
      refundErr = wrap(Sprintf("room_id=%s forward udata failed", roomId), err);
    } else {
      refunded = Answer{reply.code(), reply.op_value(), ""};
      if (!keep("refund", *refunded)) return;
    }
  }

  // A failed refund outranks a failed grant.
  Error answerErr = refundErr;
  if (!answerErr && refunded && refunded->code != 0) {
    answerErr = tarn::errors::New(Sprintf("room_id=%s udata refund failed: code=%d cur_energy=%d",
                                          roomId, refunded->code, refunded->energy));
  }
  if (!answerErr) answerErr = grantErr;
  if (!answerErr && grant->code != 0) {
    answerErr = tarn::errors::New(Sprintf("room_id=%s udata reward failed: code=%d message=%s",
                                          roomId, grant->code, grant->msg));
  }
  if (answerErr) {
    fail(answerErr);
  } else {
    log::Infof(
        "SSBattleSettleEnergy success: uid=%d room_id=%s actual_cost_energy=%d refund_energy=%d "
        "cur_energy=%d",
        uid, roomId, granted, refund, refund > 0 ? refunded->energy : grant->energy);
  }
  // Only what the service answered is final; a call that failed is owed to the next settle.
  Error werr = grantErr || refundErr ? ledger.ReleaseSettle()
                                     : ledger.FinishSettle(res->code(), res->message());
  if (werr) {
    log::Errorf("SSBattleSettleEnergy ledger not written: uid=%d room_id=%s err=%v", uid, roomId,
                werr);
  }
}

}  // namespace battlemgr::service
