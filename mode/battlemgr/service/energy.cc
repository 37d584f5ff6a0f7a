// Energy of a battle: the battle server takes it at the start and settles it at the end, through
// the user-data service. Both run on the calling task.
//
// What a start took is written to the energy ledger in Redis under the player and the room, so
// the settle gives back at most that, once, whichever node it reaches. A call whose outcome is not
// known (past its deadline, cut off) is never made again: the service may have applied it, and its
// messages carry nothing that would let it tell a repeat. Such a call is held in doubt: answered
// as a failure, logged once with the player, room, call and amount, counted, and listed in Redis
// for reconciliation. Only a call that certainly never went out is made again.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/redis/redis.h"
#include "base/rpc_admin/call.h"
#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/goods_ledger.h"
#include "mode/battlemgr/service/goods_rule.h"
#include "mode/battlemgr/service/nil_request.h"
#include "mode/battlemgr/service/peer_call.h"
#include "mode/battlemgr/service/reply_codes.h"
#include "ss_game.grpc.pb.h"
#include "tarn/core/redis/redis.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace battlemgr::service {

namespace log = tarn::log;
using tarn::Error;
using tarn::Sprintf;

namespace {

using UdataStub = pb::UdataApi::StubInterface;
using Clock = std::chrono::steady_clock;

// The energy refund: op_mode 4 (energy), op_type 1 (add), reason 94.
constexpr int32_t kRefundOpMode = 4;
constexpr int32_t kRefundOpType = 1;
constexpr int32_t kRefundReason = 94;

// The user-data service's client for uid, and the connection its calls go out on.
struct Udata {
  std::shared_ptr<UdataStub> stub;
  std::shared_ptr<::grpc::ChannelInterface> conn;
};
Udata udataClient(int64_t uid) {
  auto [c, err] = rpc_admin::ClientConnByUID({}, uid, "udataapi");
  if (err) {
    log::Errorf("Failed to init rpc client: uid=%d rpcType=%s err=%v", uid, "udataapi", err);
    return {};
  }
  return {rpc_admin::ClientAs<UdataStub>(c.client), std::move(c.conn)};
}

// "text: cause", keeping cause in the chain.
Error wrap(std::string text, const Error& cause) { return tarn::errors::NewError(text, cause); }

// One call to the user-data service (see CallPeer).
template <class Res, class Req>
Called<Res> callUdata(const Udata& u, ::grpc::ServerContext* parent, Clock::time_point end,
                      const Req& req,
                      ::grpc::Status (UdataStub::*method)(::grpc::ClientContext*, const Req&, Res*),
                      std::chrono::system_clock::time_point asked) {
  return CallPeer(u.stub, u.conn, "udataapi", parent, end, req, method, asked);
}

DoubtCause causeOf(bool byCaller) { return byCaller ? DoubtCause::kOwn : DoubtCause::kOutage; }

// A call held in doubt (listed already, by the move that made the doubt): the line (one a second,
// the rest counted) and the count, once per doubt.
void heldInDoubt(RefusalLog& lines, Ledger& ledger, const char* method, int64_t uid,
                 const std::string& roomId, const std::string& op, int64_t amount, const Error& why,
                 DoubtCause cause = DoubtCause::kOutage) {
  CountGoodsInDoubt(cause);
  lines.Printf("energy held in doubt", log::kErrorLevel,
               "%s energy held in doubt: uid=%d room_id=%s op=%s amount=%d key=%s err=%v", method,
               uid, roomId, op, amount, ledger.Key(), why);
}

// The calls a claim found held in doubt anew (out under a lapsed lease, or a cost the ledger
// cannot show), held in doubt by it.
void heldByClaim(RefusalLog& lines, Ledger& ledger, const char* method, int64_t uid,
                 const std::string& roomId, const Claim& c) {
  for (const auto& [op, amount] : c.newDoubts) {
    heldInDoubt(lines, ledger, method, uid, roomId, op, amount,
                tarn::errors::New(op == kOpCost && c.doubts.size() == 1 && c.owed.empty()
                                      ? "no record of what the start took, or its claim's lease "
                                        "ran out while its call was out"
                                      : "its claim's lease ran out while the call was out"));
  }
}

// The answer to a call of an entry held in doubt: what it holds in doubt and what it still owes.
std::string doubtMessage(const std::string& roomId, const Claim& c) {
  if (!c.msg.empty()) return c.msg;
  std::string text = Sprintf("room_id=%s energy held in doubt: %s", roomId, DoubtText(c.doubts));
  if (!c.owed.empty()) text += Sprintf(" (owed: %s)", DoubtText(c.owed));
  return text;
}

}  // namespace

// A start that took the energy and cannot stand gives it back (also a give-back owed before).
void giveBackCost(RefusalLog& lines, ::grpc::ServerContext* ctx, Ledger& ledger, int64_t uid,
                  const std::string& roomId, int32_t cost, pb::SSCommonRes* res,
                  std::chrono::system_clock::time_point asked = {});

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
  static constexpr char kMethod[] = "SSBattleStartCostEnergy";
  const auto asked = std::chrono::system_clock::now();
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
  auto ledgerFailed = [&](const Error& err) {
    fail(wrap(Sprintf("room_id=%s energy ledger failed", roomId), err));
  };
  // Asked again about an entry in doubt: the same answer; the doubt had its line when made.
  auto inDoubt = [&](const Claim& c) {
    res->set_code(kApiOutcomeUnknown);
    res->set_message(doubtMessage(roomId, c));
    log::Debugf("SSBattleStartCostEnergy held in doubt: uid=%d room_id=%s cost_energy=%d: %s", uid,
                roomId, cost, res->message());
  };
  // A failure whose outcome is not known: held in doubt (its one line is the doubt's).
  auto failInDoubt = [&](const Error& err) {
    res->set_code(kApiOutcomeUnknown);
    res->set_message(err.Text());
    log::Debugf("SSBattleStartCostEnergy answered in doubt: uid=%d room_id=%s cost_energy=%d: %v",
                uid, roomId, cost, err);
  };
  if (uid <= 0) return fail(tarn::errors::New(Sprintf("invalid uid: %d", uid)));
  if (cost <= 0) return fail(tarn::errors::New(Sprintf("invalid cost_energy: %d", cost)));
  if (roomId.size() > kMaxRoomIdSize) {
    return fail(tarn::errors::New(Sprintf("invalid room_id: %d bytes", roomId.size())));
  }
  GoodsGrant goods = Goods({.method = kMethod,
                            .callerHost = callerHost,
                            .roomId = roomId,
                            .uids = {uid},
                            .adds = true,
                            .keeps = true},
                           kApiFailed, res);
  if (!goods.allowed) return;

  // The client first: the claim's lease runs from the claim, so the call follows it at once.
  Udata stub = udataClient(uid);
  if (!stub.stub) {
    return fail(wrap(Sprintf("room_id=%s forward udata pre-cost failed", roomId),
                     rpc_admin::ErrRPCClientUnavailable));
  }
  // Nothing is taken that the ledger could not hold: a settle could never give it back.
  Ledger ledger(Manager ? Manager->RedisClient() : nullptr, uid, roomId, goods.server);
  auto [claim, lerr] = ledger.ClaimPreCost(cost);
  if (lerr) return ledgerFailed(lerr);
  switch (claim.result) {
    case ClaimResult::kClaimed:
      break;
    case ClaimResult::kBusy:
      return fail(tarn::errors::New(Sprintf("room_id=%s pre-cost in progress", roomId)));
    case ClaimResult::kTaken:
      // Taken once already (or settled): the first call's answer, and nothing taken again.
      log::Infof("SSBattleStartCostEnergy already recorded: uid=%d room_id=%s state=%s", uid,
                 roomId, claim.state);
      return;
    case ClaimResult::kDoubt:
      heldByClaim(DoubtLines, ledger, kMethod, uid, roomId, claim);
      // A give-back owed and nothing in doubt: the start asked again makes it.
      if (claim.doubts.empty() && claim.owed.count(kOpGiveBack)) {
        return giveBack(ctx, ledger, uid, roomId, claim.owed.at(kOpGiveBack), res);
      }
      return inDoubt(claim);
    default:
      return ledgerFailed(tarn::errors::New("unexpected answer"));
  }

  pb::SSCostEnergyNoRewardReq in;
  in.set_uid(uid);
  in.set_cost(cost);
  auto called = callUdata(stub, ctx, claim.leaseEnd - Ledger::kLeaseMargin, in,
                          &UdataStub::SSCostEnergyNoReward, asked);
  if (called.sent == Sent::kUnknown) {
    const DoubtCause cause = causeOf(called.byCaller);
    auto [h, derr] = ledger.Doubt(kOpCost, cost, cause);
    if (derr) {
      // The claim stays: once its lease runs out, the next claim holds the call in doubt.
      log::Errorf("SSBattleStartCostEnergy ledger not written: uid=%d room_id=%s err=%v", uid,
                  roomId, derr);
    } else if (h == HolderResult::kDone) {
      heldInDoubt(DoubtLines, ledger, kMethod, uid, roomId, kOpCost, cost, called.err, cause);
    }
    return failInDoubt(wrap(
        Sprintf("room_id=%s forward udata pre-cost failed (held in doubt)", roomId), called.err));
  }
  const pb::SSCostEnergyNoRewardRes& reply = called.reply;
  if (called.sent == Sent::kNotSent || reply.code() != 0) {
    // Nothing was taken: the entry holds none, and a start may try again. The node saw it: a
    // record Redis does not answer is kept.
    bool kept = false;
    auto [h, derr] =
        ledger.Seen(ledger::Move::kCostNone,
                    {called.sent == Sent::kNotSent ? std::string("its call never went out")
                                                   : Sprintf("refused: code=%d", reply.code())},
                    SeenCall{kOpCost, false}, &kept);
    if (kept) {
      log::Warnf(
          "SSBattleStartCostEnergy nothing taken, its record kept until Redis takes it: uid=%d "
          "room_id=%s cost_energy=%d",
          uid, roomId, cost);
    } else if (!derr && h == HolderResult::kResolved) {
      // A takeover held it in doubt meanwhile; it is known now that nothing was taken.
      log::Warnf(
          "SSBattleStartCostEnergy held in doubt no more, nothing was taken: uid=%d "
          "room_id=%s cost_energy=%d",
          uid, roomId, cost);
    } else if (derr || h != HolderResult::kDone) {
      log::Errorf("SSBattleStartCostEnergy ledger not released: uid=%d room_id=%s err=%v", uid,
                  roomId, derr ? derr : tarn::errors::New("claim taken over"));
    }
  }
  if (called.sent == Sent::kNotSent) {
    return fail(wrap(Sprintf("room_id=%s forward udata pre-cost failed", roomId), called.err));
  }
  if (reply.code() != 0) {
    // A refusal of the user-data service (too little energy, ...) goes back unchanged.
    res->set_code(reply.code());
    res->set_message(reply.message());
    log::Warnf(
        "SSBattleStartCostEnergy udata failed: uid=%d room_id=%s cost_energy=%d code=%d msg=%s "
        "cur_energy=%d",
        uid, roomId, cost, reply.code(), reply.message(), reply.cur_energy());
    return;
  }
  auto [h, rerr] = ledger.RecordPreCost(cost);
  if (!rerr && h == HolderResult::kDone) {
    log::Infof("SSBattleStartCostEnergy success: uid=%d room_id=%s cost_energy=%d cur_energy=%d",
               uid, roomId, cost, reply.cur_energy());
    return;
  }
  if (!rerr && h == HolderResult::kLapsed) return giveBack(ctx, ledger, uid, roomId, cost, res);
  // Seen taken, its record not answered: kept, and written again until Redis takes it (the same
  // holder's record, which finds what the first did if it ran). The energy is taken and the node
  // knows it: the start stands, and its settle gives back what the battle did not use. A claim
  // that took the entry over meanwhile (holding the cost in doubt) learns it through the ledger's
  // own resolution, as the node saw it: taken.
  if (rerr && !tarn::redis::IsServerError(rerr) &&
      KeepRecord(ledger, ledger::Move::kCostMade, {std::to_string(cost)},
                 SeenCall{kOpCost, true})) {
    log::Warnf(
        "SSBattleStartCostEnergy energy taken, its record kept until Redis takes it: uid=%d "
        "room_id=%s cost_energy=%d err=%v",
        uid, roomId, cost, rerr);
    return;
  }
  // The energy is taken and the entry may or may not say so (Redis may run the record yet): it is
  // not given back on a guess. The start is answered in doubt, and the entry is made to say so
  // (sent after the record, it holds the cost in doubt whatever the record left, or makes the
  // entry again when Redis lost it): a start asked again takes nothing, and it is listed.
  Error why = rerr ? rerr : tarn::errors::New("claim taken over");
  auto [unseen, unseenErr] = ledger.UnseenPreCost(cost);
  if (unseenErr || unseen != HolderResult::kDone) {
    log::Errorf("SSBattleStartCostEnergy ledger not written: uid=%d room_id=%s err=%v", uid, roomId,
                unseenErr ? unseenErr : tarn::errors::New("the entry is another holder's"));
  }
  heldInDoubt(DoubtLines, ledger, kMethod, uid, roomId, kOpCost, cost,
              wrap("energy taken, its record not seen", why));
  failInDoubt(
      wrap(Sprintf("room_id=%s pre-cost taken, its record not seen (held in doubt)", roomId), why));
}

void BattleMgrRpc::giveBack(::grpc::ServerContext* ctx, Ledger& ledger, int64_t uid,
                            const std::string& roomId, int32_t cost, pb::SSCommonRes* res) {
  giveBackCost(DoubtLines, ctx, ledger, uid, roomId, cost, res);
}

void giveBackCost(RefusalLog& lines, ::grpc::ServerContext* ctx, Ledger& ledger, int64_t uid,
                  const std::string& roomId, int32_t cost, pb::SSCommonRes* res,
                  std::chrono::system_clock::time_point asked) {
  static constexpr char kMethod[] = "SSBattleStartCostEnergy";
  // Taken, and not known to be given back: held in doubt, whatever became of the give-back.
  auto fail = [&](const std::string& what, const Error& why) {
    res->set_code(kApiOutcomeUnknown);
    res->set_message(Sprintf("room_id=%s %s", roomId, what));
    log::Errorf(
        "SSBattleStartCostEnergy forward failed: uid=%d room_id=%s cost_energy=%d err=%s: %v", uid,
        roomId, cost, res->message(), why);
  };
  const Error lapsed = tarn::errors::New("its claim was taken over while its call was out");
  // The entry says the energy goes back before the call goes: a claim taking it over then holds
  // the give-back in doubt, never the cost.
  Clock::time_point leaseEnd;
  auto [h, gerr] = ledger.GiveBack(&leaseEnd);
  if (gerr || h != HolderResult::kDone) {
    return fail("pre-cost taken, held in doubt", gerr ? gerr : lapsed);
  }
  Udata stub = udataClient(uid);
  pb::SSOpUdataReq back;
  back.set_uid(uid);
  back.set_op_mode(kRefundOpMode);
  back.set_op_type(kRefundOpType);
  back.set_op_value(cost);
  back.set_op_reason(kRefundReason);
  Called<pb::SSOpUdataRes> given;
  if (stub.stub) {
    given =
        callUdata(stub, ctx, leaseEnd - Ledger::kLeaseMargin, back, &UdataStub::SSOpUdata, asked);
  } else {
    given.err = rpc_admin::ErrRPCClientUnavailable;
  }
  if (given.sent == Sent::kAnswered && given.reply.code() == 0) {
    bool kept = false;
    auto [gh, werr] = ledger.Seen(ledger::Move::kGivenBack, {}, SeenCall{kOpGiveBack, true}, &kept);
    if (kept) {
      log::Warnf(
          "SSBattleStartCostEnergy given back, its record kept until Redis takes it: uid=%d "
          "room_id=%s cost_energy=%d",
          uid, roomId, cost);
    } else if (werr || gh != HolderResult::kDone) {
      log::Errorf("SSBattleStartCostEnergy ledger not written: uid=%d room_id=%s err=%v", uid,
                  roomId, werr ? werr : tarn::errors::New("claim taken over"));
    }
    log::Warnf(
        "SSBattleStartCostEnergy energy taken and given back: uid=%d room_id=%s "
        "cost_energy=%d",
        uid, roomId, cost);
    fail("energy ledger not written, energy given back", lapsed);
    // Known: taken and given back, nothing in doubt.
    res->set_code(kApiFailed);
    return;
  }
  if (given.sent == Sent::kUnknown) {
    const DoubtCause cause = causeOf(given.byCaller);
    auto [dh, derr] = ledger.Doubt(kOpGiveBack, cost, cause);
    if (!derr && dh == HolderResult::kDone) {
      heldInDoubt(lines, ledger, kMethod, uid, roomId, kOpGiveBack, cost, given.err, cause);
    }
    return fail("pre-cost taken, its give-back held in doubt", given.err);
  }
  // Refused, or it never went out: taken and not given back, listed as owed.
  Error why = given.err
                  ? given.err
                  : tarn::errors::New(Sprintf("give-back refused: code=%d", given.reply.code()));
  bool kept = false;
  auto [oh, oerr] =
      ledger.Seen(ledger::Move::kOweGiveBack, {}, SeenCall{kOpGiveBack, false}, &kept);
  if (!oerr && oh == HolderResult::kDone) {
    CountGoodsInDoubt();
    lines.Printf("energy held in doubt", log::kErrorLevel,
                 "%s energy held in doubt: uid=%d room_id=%s op=%s amount=%d key=%s owed, "
                 "err=%v",
                 kMethod, uid, roomId, kOpGiveBack, cost, ledger.Key(), why);
  }
  fail("pre-cost taken, its give-back owed (held in doubt)", why);
}

::grpc::Status BattleMgrRpc::SSBattleSettleEnergy(::grpc::ServerContext* ctx,
                                                  const pb::SSBattleSettleEnergyReq* req,
                                                  pb::SSCommonRes* res) {
  if (NilRequest(req, res)) return ::grpc::Status::OK;
  SettleEnergyFrom(ctx, CallerHost(ctx), *req, res);
  return ::grpc::Status::OK;
}

namespace {

// A settle of a battle's energy, one step a method: the checks, the rule and the claim, each call
// the entry still owes (the grant, always attempted; the refund of what the battle did not use),
// the answer, and the finish that keeps it. A step that cannot go on has answered already.
class EnergySettle {
 public:
  EnergySettle(BattleMgrRpc& rpc, ::grpc::ServerContext* ctx,
               const pb::SSBattleSettleEnergyReq& req, pb::SSCommonRes* res)
      : rpc_(rpc),
        ctx_(ctx),
        uid_(req.uid()),
        roomId_(req.room_id()),
        pre_(req.pre_cost_energy()),
        actual_(req.actual_cost_energy()),
        res_(res),
        asked_(std::chrono::system_clock::now()) {}

  void Run(const std::string& callerHost) {
    res_->set_code(kApiOK);
    log::Infof(
        "SSBattleSettleEnergy request: uid=%d room_id=%s pre_cost_energy=%d "
        "actual_cost_energy=%d",
        uid_, roomId_, pre_, actual_);
    if (!checked() || !claimed(callerHost)) return;
    if (!grant() || !refund()) return;
    answer();
    finish();
  }

 private:
  static constexpr char kMethod[] = "SSBattleSettleEnergy";

  void fail(const Error& err) {
    res_->set_code(kApiFailed);
    res_->set_message(err.Text());
    log::Errorf(
        "SSBattleSettleEnergy forward failed: uid=%d room_id=%s pre_cost_energy=%d "
        "actual_cost_energy=%d err=%v",
        uid_, roomId_, pre_, actual_, err);
  }
  void ledgerFailed(const Error& err) {
    fail(wrap(Sprintf("room_id=%s energy ledger failed", roomId_), err));
  }
  // Asked again about an entry in doubt: the same answer; the doubt had its line when made.
  void inDoubt(const Claim& c) {
    res_->set_code(kApiOutcomeUnknown);
    res_->set_message(doubtMessage(roomId_, c));
    log::Debugf(
        "SSBattleSettleEnergy held in doubt: uid=%d room_id=%s pre_cost_energy=%d "
        "actual_cost_energy=%d: %s",
        uid_, roomId_, pre_, actual_, res_->message());
  }

  bool checked() {
    Error err;
    if (uid_ < 1) {
      err = tarn::errors::New(Sprintf("invalid uid: %d", uid_));
    } else if (pre_ < 0) {
      err = tarn::errors::New(Sprintf("invalid pre_cost_energy: %d", pre_));
    } else if (actual_ < 0) {
      err = tarn::errors::New(Sprintf("invalid actual_cost_energy: %d", actual_));
    } else if (roomId_.size() > kMaxRoomIdSize) {
      err = tarn::errors::New(Sprintf("invalid room_id: %d bytes", roomId_.size()));
    }
    if (err) fail(err);
    return !err;
  }

  // The rule (a settle gives back: never refused for what the caller left in doubt), the
  // user-data client and the claim; what the claim found bounds what is given back.
  bool claimed(const std::string& callerHost) {
    GoodsGrant goods = rpc_.Goods({.method = kMethod,
                                   .callerHost = callerHost,
                                   .roomId = roomId_,
                                   .uids = {uid_},
                                   .keeps = true},
                                  kApiFailed, res_);
    if (!goods.allowed) return false;
    stub_ = udataClient(uid_);
    if (!stub_.stub) {
      // Neither call could go out; the refund's failure outranks the grant's.
      const char* what = pre_ > actual_ ? "forward udata failed" : "forward udata reward failed";
      fail(wrap(Sprintf("room_id=%s %s", roomId_, what), rpc_admin::ErrRPCClientUnavailable));
      return false;
    }
    ledger_ = std::make_unique<Ledger>(rpc_.Manager ? rpc_.Manager->RedisClient() : nullptr, uid_,
                                       roomId_, goods.server);
    auto [claim, lerr] = ledger_->ClaimSettle(pre_, actual_);
    if (lerr) {
      ledgerFailed(lerr);
      return false;
    }
    switch (claim.result) {
      case ClaimResult::kClaimed:
        break;
      case ClaimResult::kDone:
        log::Infof("SSBattleSettleEnergy already settled: uid=%d room_id=%s code=%d", uid_, roomId_,
                   claim.code);
        res_->set_code(claim.code);
        res_->set_message(claim.msg);
        return false;
      case ClaimResult::kBusy:
        fail(tarn::errors::New(Sprintf("room_id=%s energy settle in progress", roomId_)));
        return false;
      case ClaimResult::kDoubt:
        heldByClaim(rpc_.DoubtLines, *ledger_, kMethod, uid_, roomId_, claim);
        // A give-back owed and nothing in doubt: made now; the settle asked again then goes by it.
        if (claim.doubts.empty() && claim.owed.count(kOpGiveBack)) {
          giveBackCost(rpc_.DoubtLines, ctx_, *ledger_, uid_, roomId_,
                       static_cast<int32_t>(claim.owed.at(kOpGiveBack)), res_, asked_);
        } else {
          inDoubt(claim);
        }
        return false;
      default:
        ledgerFailed(tarn::errors::New("unexpected answer"));
        return false;
    }
    heldByClaim(rpc_.DoubtLines, *ledger_, kMethod, uid_, roomId_, claim);
    if (claim.found == "none" || claim.found == "void") {
      log::Warnf("SSBattleSettleEnergy no pre-cost recorded: uid=%d room_id=%s pre_cost_energy=%d",
                 uid_, roomId_, pre_);
    } else if (claim.found == "settle") {
      log::Warnf("SSBattleSettleEnergy takes over a settle cut off: uid=%d room_id=%s", uid_,
                 roomId_);
    }
    if (claim.found != "none" && claim.found != "void" && pre_ > claim.pre) {
      log::Warnf(
          "battle settle pre-cost above the recorded one, clamp to it: uid=%d room_id=%s pre=%d "
          "recorded=%d",
          uid_, roomId_, pre_, claim.pre);
    }
    if (const int64_t bound = std::min<int64_t>(pre_, claim.pre); actual_ > bound) {
      log::Warnf(
          "battle settle actual cost greater than pre-cost, clamp to pre-cost: uid=%d "
          "room_id=%s pre=%d actual=%d",
          uid_, roomId_, bound, actual_);
    }
    // The first claim fixed what is granted and given back: a retry goes by the same.
    granted_ = claim.actual;
    refund_ = claim.give - claim.actual;  // give >= actual >= 0
    doubts_ = claim.doubts;
    grant_ = claim.grant;
    refunded_ = claim.refund;
    return true;
  }

  // One call under the claim: begun in the ledger (its lease renewed), made, its outcome kept (a
  // refusal made nothing: owed to the next settle). *answer is set when the service answered,
  // *err when it did not. False when the ledger could not follow (answered failed then).
  bool call(const char* op, int64_t amount,
            const std::function<Called<EnergyAnswer>(Clock::time_point end)>& make,
            std::optional<EnergyAnswer>* answer, Error* err) {
    Clock::time_point leaseEnd;
    auto [h, berr] = ledger_->BeginCall(op, amount, &leaseEnd);
    if (berr || h != HolderResult::kDone) {
      ledgerFailed(berr ? berr : tarn::errors::New("claim taken over"));
      return false;
    }
    Called<EnergyAnswer> c = make(leaseEnd - Ledger::kLeaseMargin);
    Error kerr;
    bool kept = false;
    if (c.sent == Sent::kAnswered) {
      *answer = c.reply;
      std::tie(h, kerr) =
          c.reply.code == 0 ? ledger_->Seen(ledger::Move::kAnswer, {op, c.reply.Encode()},
                                            SeenCall{op, true}, &kept)
                            : ledger_->Seen(ledger::Move::kNotSent, {}, SeenCall{op, false}, &kept);
    } else if (c.sent == Sent::kNotSent) {
      *err = c.err;
      std::tie(h, kerr) = ledger_->Seen(ledger::Move::kNotSent, {}, SeenCall{op, false}, &kept);
    } else {
      *err = wrap("outcome unknown, held in doubt", c.err);
      doubts_[op] = amount;
      const DoubtCause cause = causeOf(c.byCaller);
      std::tie(h, kerr) = ledger_->Doubt(op, amount, cause);
      if (!kerr && h == HolderResult::kDone) {
        heldInDoubt(rpc_.DoubtLines, *ledger_, kMethod, uid_, roomId_, op, amount, c.err, cause);
      }
    }
    if (kerr || h != HolderResult::kDone) {
      ledgerFailed(kerr ? kerr : tarn::errors::New("claim taken over"));
      return false;
    }
    if (kept) {
      // What the service did is known and kept until Redis takes it; the settle goes no further
      // before then (its next move would not find it): asked again, it makes what is left.
      log::Warnf(
          "SSBattleSettleEnergy %s %s, its record kept until Redis takes it: uid=%d room_id=%s "
          "amount=%d",
          op, c.sent == Sent::kAnswered && c.reply.code == 0 ? "made" : "not made", uid_, roomId_,
          amount);
      fail(tarn::errors::New(
          Sprintf("room_id=%s energy ledger not reached after the %s: its record kept, ask again",
                  roomId_, op)));
      return false;
    }
    return true;
  }

  // The grant is always attempted; its failure is reported only after the refund's.
  bool grant() {
    if (grant_ || doubts_.count(kOpGrant)) return true;
    pb::SSGrantEnergyRewardReq in;
    in.set_uid(uid_);
    in.set_actual_cost(granted_);
    return call(
        kOpGrant, granted_,
        [&](Clock::time_point end) {
          auto c = callUdata(stub_, ctx_, end, in, &UdataStub::SSGrantEnergyReward, asked_);
          return Called<EnergyAnswer>{
              c.sent, {c.reply.code(), c.reply.cur_energy(), c.reply.message()}, c.err, c.byCaller};
        },
        &grant_, &grantErr_);
  }

  bool refund() {
    if (refund_ <= 0 || refunded_ || doubts_.count(kOpRefund)) return true;
    pb::SSOpUdataReq in;
    in.set_uid(uid_);
    in.set_op_mode(kRefundOpMode);
    in.set_op_type(kRefundOpType);
    in.set_op_value(refund_);
    in.set_op_reason(kRefundReason);
    return call(
        kOpRefund, refund_,
        [&](Clock::time_point end) {
          auto c = callUdata(stub_, ctx_, end, in, &UdataStub::SSOpUdata, asked_);
          return Called<EnergyAnswer>{
              c.sent, {c.reply.code(), c.reply.op_value(), ""}, c.err, c.byCaller};
        },
        &refunded_, &refundErr_);
  }

  // A failed refund outranks a failed grant; a call held in doubt by an earlier claim fails the
  // settle all the same, as not known.
  void answer() {
    Error err;
    if (refundErr_) {
      err = wrap(Sprintf("room_id=%s forward udata failed", roomId_), refundErr_);
    } else if (refunded_ && refunded_->code != 0) {
      err = tarn::errors::New(Sprintf("room_id=%s udata refund failed: code=%d cur_energy=%d",
                                      roomId_, refunded_->code, refunded_->energy));
    } else if (grantErr_) {
      err = wrap(Sprintf("room_id=%s forward udata reward failed", roomId_), grantErr_);
    } else if (grant_ && grant_->code != 0) {
      err = tarn::errors::New(Sprintf("room_id=%s udata reward failed: code=%d message=%s", roomId_,
                                      grant_->code, grant_->msg));
    } else if (!doubts_.empty()) {
      err = tarn::errors::New(
          Sprintf("room_id=%s energy held in doubt: %s", roomId_, DoubtText(doubts_)));
    }
    if (err && !doubts_.empty()) {
      // Its outcome is not known (the doubt had its one line).
      res_->set_code(kApiOutcomeUnknown);
      res_->set_message(err.Text());
      log::Debugf("SSBattleSettleEnergy answered in doubt: uid=%d room_id=%s err=%v", uid_, roomId_,
                  err);
    } else if (err) {
      fail(err);
    } else {
      log::Infof(
          "SSBattleSettleEnergy success: uid=%d room_id=%s actual_cost_energy=%d "
          "refund_energy=%d cur_energy=%d",
          uid_, roomId_, granted_, refund_, refund_ > 0 ? refunded_->energy : grant_->energy);
    }
  }

  // What the service made and what is held in doubt are final; a call refused or never sent is
  // owed to the next settle, and listed as owed.
  void finish() {
    bool kept = false;
    auto [h, err] =
        ledger_->Seen(ledger::Move::kFinish, {std::to_string(res_->code()), res_->message()},
                      std::nullopt, &kept);
    if (kept) {
      log::Warnf(
          "SSBattleSettleEnergy finished, its record kept until Redis takes it: uid=%d room_id=%s",
          uid_, roomId_);
    } else if (err || h != HolderResult::kDone) {
      // Every call this settle made is kept already; a later settle finishes the entry.
      log::Errorf("SSBattleSettleEnergy ledger not finished: uid=%d room_id=%s err=%v", uid_,
                  roomId_, err ? err : tarn::errors::New("claim taken over"));
    }
  }

  BattleMgrRpc& rpc_;
  ::grpc::ServerContext* ctx_;
  const int64_t uid_;
  const std::string roomId_;
  const int32_t pre_, actual_;
  pb::SSCommonRes* res_;
  // When the battle server's call came: the node's own deadline for it counts from then.
  const std::chrono::system_clock::time_point asked_;
  Udata stub_;
  std::unique_ptr<Ledger> ledger_;
  int32_t granted_ = 0, refund_ = 0;
  std::map<std::string, int64_t> doubts_;
  std::optional<EnergyAnswer> grant_, refunded_;
  Error grantErr_, refundErr_;
};

}  // namespace

void BattleMgrRpc::SettleEnergyFrom(::grpc::ServerContext* ctx, const std::string& callerHost,
                                    const pb::SSBattleSettleEnergyReq& req, pb::SSCommonRes* res) {
  EnergySettle(*this, ctx, req, res).Run(callerHost);
}

}  // namespace battlemgr::service
