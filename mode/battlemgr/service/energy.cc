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
#include "mode/battlemgr/service/energy_ledger.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/nil_request.h"
#include "mode/battlemgr/service/peer_call.h"
#include "mode/battlemgr/service/reply_codes.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "ss_game.grpc.pb.h"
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

// What became of one call to the user-data service.
enum class Sent {
  kAnswered,  // the service answered (reply)
  kNotSent,   // it certainly never went out (err): no connection was up for it
  kUnknown,   // it may have been applied (err): past its deadline, cut off, an error status
};
template <class Res>
struct Called {
  Sent sent = Sent::kNotSent;
  Res reply;
  Error err;
};

// One call to the user-data service, ended before `end` (a claim's lease less the time to record
// the answer) as well as by the serving call's deadline and the client setting. It goes out only
// on a connection that is up, waited for until then: a call that never did was never sent. Once
// it went out on one, a failure is of unknown outcome, whatever it says (the connection may have
// dropped as the call was sent).
template <class Res, class Req>
Called<Res> callUdata(const Udata& u, ::grpc::ServerContext* parent, Clock::time_point end,
                      const Req& req,
                      ::grpc::Status (UdataStub::*method)(::grpc::ClientContext*, const Req&,
                                                          Res*)) {
  Called<Res> out;
  const auto left = end - Clock::now();
  if (left <= Clock::duration::zero()) {
    out.err = tarn::errors::New("no time left under the ledger's claim");
    return out;
  }
  auto cc = PeerContext(parent);
  cc->set_deadline(std::min(
      cc->deadline(), std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(left)));
  if (!rpc_admin::WaitSendable(u.conn, cc->deadline())) {
    out.err = tarn::errors::New("udataapi: no connection up by the call's deadline, not sent");
    return out;
  }
  Res res;
  const ::grpc::Status st = ((*u.stub).*method)(cc.get(), req, &res);
  auto [reply, err] = rpc_admin::Reply(*cc, st, res);
  if (!err) return {Sent::kAnswered, std::move(reply), nullptr};
  out.sent = Sent::kUnknown;
  out.err = err;
  return out;
}

// This node's own record of a room it matched: its battle server's host and its players. None
// for a room it did not match (one only a battle server's report made).
std::optional<RoomBinding> matchedHere(BattleMgr* mgr, const std::string& roomId) {
  if (!mgr) return std::nullopt;
  auto record = [&](int32_t svrId, const auto& players) -> std::optional<RoomBinding> {
    RoomBinding b{mgr->ServerHost(svrId), {}};
    for (const auto& [uid, p] : players) b.players.push_back(uid);
    if (b.server.empty()) return std::nullopt;
    return b;
  };
  if (auto match = mgr->MatchMgr ? mgr->MatchMgr->MatchRoomSnapshot(roomId) : std::nullopt) {
    return record(match->SvrId, match->Players);
  }
  if (auto live = mgr->RoomMgr ? mgr->RoomMgr->RoomSnapshot(roomId) : std::nullopt) {
    if (!live->Unmatched) return record(live->SvrId, live->Players);
  }
  return std::nullopt;
}

// A call held in doubt: the line (one a second, the rest counted), the count, and the entry
// listed for reconciliation.
void heldInDoubt(RefusalLog& lines, Ledger& ledger, const char* method, int64_t uid,
                 const std::string& roomId, const std::string& op, int64_t amount,
                 const Error& why) {
  CountEnergyInDoubt();
  lines.Printf("energy held in doubt", log::kErrorLevel,
               "%s energy held in doubt: uid=%d room_id=%s op=%s amount=%d key=%s err=%v", method,
               uid, roomId, op, amount, ledger.Key(), why);
  if (Error err = ledger.IndexDoubt()) {
    lines.Printf("energy in doubt not indexed", log::kErrorLevel,
                 "%s energy in doubt not indexed: key=%s err=%v", method, ledger.Key(), err);
  }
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

// Energy changes only for a player of a room the cluster matched, and only at the call of the
// battle server it was matched to: both from the cluster's record of the room in Redis (written by
// the node that matched it), whichever node the call reaches, and whatever reports of the room
// this node took. A room no node matched takes no energy. A battle server with too many entries
// held in doubt is refused until they are reconciled.
bool BattleMgrRpc::energyCallAllowed(const std::string& callerHost, const char* method, int64_t uid,
                                     const std::string& roomId, pb::SSCommonRes& res,
                                     std::string* owner) {
  owner->clear();
  // In-process and asynchronous calls come from the game's own nodes.
  if (callerHost.empty() || !Manager) return true;
  auto rc = Manager->RedisClient();
  if (!rc) return true;  // nothing to read: the ledger refuses the call
  auto refuse = [&](const char* kind, const std::string& message, tarn::log::Fmt format,
                    const auto&... args) {
    Refusals.Printf(std::string(method) + " " + kind, log::kWarnLevel, format, args...);
    res.set_code(kApiFailed);
    res.set_message(message);
    return false;
  };
  auto [read, err] = ReadRoomBinding(*rc, roomId, callerHost);
  if (!err && !read.binding) {
    std::optional<RoomBinding> mine = matchedHere(Manager, roomId);
    if (!mine) {
      return refuse("unmatched", Sprintf("room_id=%s was matched by no battle node", roomId),
                    "%s refused: room_id=%s was matched by no battle node: caller %s uid=%d",
                    method, roomId, callerHost, uid);
    }
    std::tie(read.binding, err) = BindRoomServer(*rc, roomId, *mine);
  }
  if (err) {
    log::Errorf("%s room record failed: uid=%d room_id=%s err=%v", method, uid, roomId, err);
    res.set_code(kApiFailed);
    res.set_message(Sprintf("room_id=%s energy ledger failed: %s", roomId, err.Text()));
    return false;
  }
  const RoomBinding& room = *read.binding;
  if (CheckCaller && room.server != callerHost) {
    return refuse("binding", "caller is not the room's battle server",
                  "%s refused: caller %s is not the battle server of room_id=%s (bound to %q): "
                  "uid=%d",
                  method, callerHost, roomId, room.server, uid);
  }
  if (!room.Has(uid)) {
    return refuse("player", Sprintf("uid %d is no player of room_id=%s", uid, roomId),
                  "%s refused: uid=%d is no player of room_id=%s", method, uid, roomId);
  }
  if (MaxEnergyDoubts > 0 && read.doubts > MaxEnergyDoubts) {
    return refuse(
        "doubts",
        Sprintf("battle server %s has %d energy calls held in doubt", callerHost, read.doubts),
        "%s refused: caller %s has %d energy calls held in doubt (most %d): uid=%d "
        "room_id=%s",
        method, callerHost, read.doubts, MaxEnergyDoubts, uid, roomId);
  }
  if (CheckCaller) *owner = room.server;
  return true;
}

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
  // Asked again about an entry in doubt: the same answer, and no new error line.
  auto inDoubt = [&](const Claim& c) {
    res->set_code(kApiFailed);
    res->set_message(doubtMessage(roomId, c));
    Refusals.Printf(std::string(kMethod) + " in doubt", log::kInfoLevel,
                    "SSBattleStartCostEnergy held in doubt: uid=%d room_id=%s cost_energy=%d: %s",
                    uid, roomId, cost, res->message());
  };
  if (uid <= 0) return fail(tarn::errors::New(Sprintf("invalid uid: %d", uid)));
  if (cost <= 0) return fail(tarn::errors::New(Sprintf("invalid cost_energy: %d", cost)));
  if (roomId.size() > kMaxRoomIdSize) {
    return fail(tarn::errors::New(Sprintf("invalid room_id: %d bytes", roomId.size())));
  }
  std::string owner;
  if (!energyCallAllowed(callerHost, kMethod, uid, roomId, *res, &owner)) return;

  // The client first: the claim's lease runs from the claim, so the call follows it at once.
  Udata stub = udataClient(uid);
  if (!stub.stub) {
    return fail(wrap(Sprintf("room_id=%s forward udata pre-cost failed", roomId),
                     rpc_admin::ErrRPCClientUnavailable));
  }
  // Nothing is taken that the ledger could not hold: a settle could never give it back.
  Ledger ledger(Manager ? Manager->RedisClient() : nullptr, uid, roomId, owner);
  auto [claim, lerr] = ledger.ClaimPreCost(cost);
  if (lerr) return ledgerFailed(lerr);
  switch (claim.result) {
    case ClaimResult::kClaimed:
      break;
    case ClaimResult::kStranger:
      return refuseStranger(Refusals, kMethod, callerHost, uid, roomId, *res);
    case ClaimResult::kBusy:
      return fail(tarn::errors::New(Sprintf("room_id=%s pre-cost in progress", roomId)));
    case ClaimResult::kTaken:
      // Taken once already (or settled): the first call's answer, and nothing taken again.
      log::Infof("SSBattleStartCostEnergy already recorded: uid=%d room_id=%s state=%s", uid,
                 roomId, claim.state);
      return;
    case ClaimResult::kDoubt:
      heldByClaim(DoubtLines, ledger, kMethod, uid, roomId, claim);
      return inDoubt(claim);
    default:
      return ledgerFailed(tarn::errors::New("unexpected answer"));
  }

  pb::SSCostEnergyNoRewardReq in;
  in.set_uid(uid);
  in.set_cost(cost);
  auto called = callUdata(stub, ctx, claim.leaseEnd - Ledger::kLeaseMargin, in,
                          &UdataStub::SSCostEnergyNoReward);
  if (called.sent == Sent::kUnknown) {
    auto [h, derr] = ledger.Doubt(kOpCost, cost);
    if (derr) {
      // The claim stays: once its lease runs out, the next claim holds the call in doubt.
      log::Errorf("SSBattleStartCostEnergy ledger not written: uid=%d room_id=%s err=%v", uid,
                  roomId, derr);
    } else if (h == HolderResult::kDone) {
      heldInDoubt(DoubtLines, ledger, kMethod, uid, roomId, kOpCost, cost, called.err);
    }
    return fail(wrap(Sprintf("room_id=%s forward udata pre-cost failed (held in doubt)", roomId),
                     called.err));
  }
  const pb::SSCostEnergyNoRewardRes& reply = called.reply;
  if (called.sent == Sent::kNotSent || reply.code() != 0) {
    // Nothing was taken: the entry holds none, and a start may try again.
    auto [h, derr] = ledger.DropPreCost(called.sent == Sent::kNotSent
                                            ? "its call never went out"
                                            : Sprintf("refused: code=%d", reply.code()));
    if (!derr && h == HolderResult::kResolved) {
      // A takeover held it in doubt meanwhile; it is known now that nothing was taken.
      tarn::IgnoreLogged(ledger.UnindexDoubt());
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
  auto [h, rerr] = ledger.RecordPreCost();
  if (!rerr && h == HolderResult::kDone) {
    log::Infof("SSBattleStartCostEnergy success: uid=%d room_id=%s cost_energy=%d cur_energy=%d",
               uid, roomId, cost, reply.cur_energy());
    return;
  }
  if (!rerr && h == HolderResult::kLapsed) return giveBack(ctx, ledger, uid, roomId, cost, res);
  // The energy is taken and the entry may or may not say so (Redis may run the record yet): it is
  // not given back on a guess. The start is in doubt: a start asked again finds what the entry
  // holds then, and a takeover holds the cost in doubt if the record never ran.
  Error why = rerr ? rerr : tarn::errors::New("claim taken over");
  // An entry gone (Redis lost it) is made again, in doubt: else a start asked again would find
  // none and take the energy again.
  auto [lost, lostErr] = ledger.LostPreCost(cost);
  if (!lostErr && lost == HolderResult::kDone) why = wrap("its entry was lost", why);
  heldInDoubt(DoubtLines, ledger, kMethod, uid, roomId, kOpCost, cost,
              wrap("energy taken, its record not seen", why));
  fail(
      wrap(Sprintf("room_id=%s pre-cost taken, its record not seen (held in doubt)", roomId), why));
}

void BattleMgrRpc::giveBack(::grpc::ServerContext* ctx, Ledger& ledger, int64_t uid,
                            const std::string& roomId, int32_t cost, pb::SSCommonRes* res) {
  static constexpr char kMethod[] = "SSBattleStartCostEnergy";
  auto fail = [&](const std::string& what, const Error& why) {
    res->set_code(kApiFailed);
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
    given = callUdata(stub, ctx, leaseEnd - Ledger::kLeaseMargin, back, &UdataStub::SSOpUdata);
  } else {
    given.err = rpc_admin::ErrRPCClientUnavailable;
  }
  if (given.sent == Sent::kAnswered && given.reply.code() == 0) {
    auto [gh, werr] = ledger.GivenBack();
    if (werr || gh != HolderResult::kDone) {
      log::Errorf("SSBattleStartCostEnergy ledger not written: uid=%d room_id=%s err=%v", uid,
                  roomId, werr ? werr : tarn::errors::New("claim taken over"));
    } else {
      tarn::IgnoreLogged(ledger.UnindexDoubt());
    }
    log::Warnf(
        "SSBattleStartCostEnergy energy taken and given back: uid=%d room_id=%s "
        "cost_energy=%d",
        uid, roomId, cost);
    return fail("energy ledger not written, energy given back", lapsed);
  }
  if (given.sent == Sent::kUnknown) {
    auto [dh, derr] = ledger.Doubt(kOpGiveBack, cost);
    if (!derr && dh == HolderResult::kDone) {
      heldInDoubt(DoubtLines, ledger, kMethod, uid, roomId, kOpGiveBack, cost, given.err);
    }
    return fail("pre-cost taken, its give-back held in doubt", given.err);
  }
  // Refused, or it never went out: taken and not given back, listed as owed.
  Error why = given.err
                  ? given.err
                  : tarn::errors::New(Sprintf("give-back refused: code=%d", given.reply.code()));
  auto [oh, oerr] = ledger.OweGiveBack();
  if (!oerr && oh == HolderResult::kDone) {
    CountEnergyInDoubt();
    DoubtLines.Printf("energy held in doubt", log::kErrorLevel,
                      "%s energy held in doubt: uid=%d room_id=%s op=%s amount=%d key=%s owed, "
                      "err=%v",
                      kMethod, uid, roomId, kOpGiveBack, cost, ledger.Key(), why);
    tarn::IgnoreLogged(ledger.IndexDoubt());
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

void BattleMgrRpc::SettleEnergyFrom(::grpc::ServerContext* ctx, const std::string& callerHost,
                                    const pb::SSBattleSettleEnergyReq& req, pb::SSCommonRes* res) {
  static constexpr char kMethod[] = "SSBattleSettleEnergy";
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
  auto ledgerFailed = [&](const Error& err) {
    fail(wrap(Sprintf("room_id=%s energy ledger failed", roomId), err));
  };
  // Asked again about an entry in doubt: the same answer, and no new error line.
  auto inDoubt = [&](const Claim& c) {
    res->set_code(kApiFailed);
    res->set_message(doubtMessage(roomId, c));
    Refusals.Printf(std::string(kMethod) + " in doubt", log::kInfoLevel,
                    "SSBattleSettleEnergy held in doubt: uid=%d room_id=%s pre_cost_energy=%d "
                    "actual_cost_energy=%d: %s",
                    uid, roomId, pre, actual, res->message());
  };
  if (uid < 1) return fail(tarn::errors::New(Sprintf("invalid uid: %d", uid)));
  if (pre < 0) return fail(tarn::errors::New(Sprintf("invalid pre_cost_energy: %d", pre)));
  if (actual < 0) {
    return fail(tarn::errors::New(Sprintf("invalid actual_cost_energy: %d", actual)));
  }
  if (roomId.size() > kMaxRoomIdSize) {
    return fail(tarn::errors::New(Sprintf("invalid room_id: %d bytes", roomId.size())));
  }
  std::string owner;
  if (!energyCallAllowed(callerHost, kMethod, uid, roomId, *res, &owner)) return;

  Udata stub = udataClient(uid);
  if (!stub.stub) {
    // Neither call could go out; the refund's failure outranks the grant's.
    const char* what = pre > actual ? "forward udata failed" : "forward udata reward failed";
    return fail(wrap(Sprintf("room_id=%s %s", roomId, what), rpc_admin::ErrRPCClientUnavailable));
  }
  Ledger ledger(Manager ? Manager->RedisClient() : nullptr, uid, roomId, owner);
  auto [claim, lerr] = ledger.ClaimSettle(pre, actual);
  if (lerr) return ledgerFailed(lerr);
  switch (claim.result) {
    case ClaimResult::kClaimed:
      break;
    case ClaimResult::kDone:
      log::Infof("SSBattleSettleEnergy already settled: uid=%d room_id=%s code=%d", uid, roomId,
                 claim.code);
      res->set_code(claim.code);
      res->set_message(claim.msg);
      return;
    case ClaimResult::kStranger:
      return refuseStranger(Refusals, kMethod, callerHost, uid, roomId, *res);
    case ClaimResult::kBusy:
      return fail(tarn::errors::New(Sprintf("room_id=%s energy settle in progress", roomId)));
    case ClaimResult::kDoubt:
      heldByClaim(DoubtLines, ledger, kMethod, uid, roomId, claim);
      return inDoubt(claim);
    default:
      return ledgerFailed(tarn::errors::New("unexpected answer"));
  }
  heldByClaim(DoubtLines, ledger, kMethod, uid, roomId, claim);
  // What the start really took bounds what this settle gives back.
  if (claim.found == "none" || claim.found == "void") {
    log::Warnf("SSBattleSettleEnergy no pre-cost recorded: uid=%d room_id=%s pre_cost_energy=%d",
               uid, roomId, pre);
  } else if (claim.found == "settle") {
    log::Warnf("SSBattleSettleEnergy takes over a settle cut off: uid=%d room_id=%s", uid, roomId);
  }
  if (claim.found != "none" && claim.found != "void" && pre > claim.pre) {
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
  std::map<std::string, int64_t> doubts = claim.doubts;

  // One call under the claim: begun in the ledger (its lease renewed), made, its outcome kept.
  // *answer is set when the service answered, *err when it did not. False when the ledger could
  // not follow: the settle is answered failed then.
  auto step = [&](const char* op, int64_t amount,
                  const std::function<Called<EnergyAnswer>(Clock::time_point end)>& call,
                  std::optional<EnergyAnswer>* answer, Error* err) {
    Clock::time_point leaseEnd;
    auto [h, berr] = ledger.BeginCall(op, amount, &leaseEnd);
    if (berr || h != HolderResult::kDone) {
      ledgerFailed(berr ? berr : tarn::errors::New("claim taken over"));
      return false;
    }
    Called<EnergyAnswer> c = call(leaseEnd - Ledger::kLeaseMargin);
    Error kerr;
    if (c.sent == Sent::kAnswered) {
      *answer = c.reply;
      std::tie(h, kerr) = ledger.RecordAnswer(op, c.reply);
    } else if (c.sent == Sent::kNotSent) {
      *err = c.err;
      std::tie(h, kerr) = ledger.NotSent();
    } else {
      *err = wrap("outcome unknown, held in doubt", c.err);
      doubts[op] = amount;
      std::tie(h, kerr) = ledger.Doubt(op, amount);
      if (!kerr && h == HolderResult::kDone) {
        heldInDoubt(DoubtLines, ledger, kMethod, uid, roomId, op, amount, c.err);
      }
    }
    if (kerr || h != HolderResult::kDone) {
      ledgerFailed(kerr ? kerr : tarn::errors::New("claim taken over"));
      return false;
    }
    return true;
  };

  // The grant is always attempted; its failure is reported only after the refund.
  std::optional<EnergyAnswer> grant = claim.grant;
  Error grantErr;
  if (!grant && !doubts.count(kOpGrant)) {
    pb::SSGrantEnergyRewardReq in;
    in.set_uid(uid);
    in.set_actual_cost(granted);
    auto call = [&](Clock::time_point end) {
      auto c = callUdata(stub, ctx, end, in, &UdataStub::SSGrantEnergyReward);
      return Called<EnergyAnswer>{
          c.sent, {c.reply.code(), c.reply.cur_energy(), c.reply.message()}, c.err};
    };
    if (!step(kOpGrant, granted, call, &grant, &grantErr)) return;
  }
  std::optional<EnergyAnswer> refunded = claim.refund;
  Error refundErr;
  if (refund > 0 && !refunded && !doubts.count(kOpRefund)) {
    pb::SSOpUdataReq in;
    in.set_uid(uid);
    in.set_op_mode(kRefundOpMode);
    in.set_op_type(kRefundOpType);
    in.set_op_value(refund);
    in.set_op_reason(kRefundReason);
    auto call = [&](Clock::time_point end) {
      auto c = callUdata(stub, ctx, end, in, &UdataStub::SSOpUdata);
      return Called<EnergyAnswer>{c.sent, {c.reply.code(), c.reply.op_value(), ""}, c.err};
    };
    if (!step(kOpRefund, refund, call, &refunded, &refundErr)) return;
  }

  // A failed refund outranks a failed grant; a call held in doubt by an earlier claim fails the
  // settle all the same.
  Error answerErr;
  if (refundErr) {
    answerErr = wrap(Sprintf("room_id=%s forward udata failed", roomId), refundErr);
  } else if (refunded && refunded->code != 0) {
    answerErr = tarn::errors::New(Sprintf("room_id=%s udata refund failed: code=%d cur_energy=%d",
                                          roomId, refunded->code, refunded->energy));
  } else if (grantErr) {
    answerErr = wrap(Sprintf("room_id=%s forward udata reward failed", roomId), grantErr);
  } else if (grant && grant->code != 0) {
    answerErr = tarn::errors::New(Sprintf("room_id=%s udata reward failed: code=%d message=%s",
                                          roomId, grant->code, grant->msg));
  } else if (!doubts.empty()) {
    answerErr = tarn::errors::New(
        Sprintf("room_id=%s energy held in doubt: %s", roomId, DoubtText(doubts)));
  }
  if (answerErr) {
    fail(answerErr);
  } else {
    log::Infof(
        "SSBattleSettleEnergy success: uid=%d room_id=%s actual_cost_energy=%d refund_energy=%d "
        "cur_energy=%d",
        uid, roomId, granted, refund, refund > 0 ? refunded->energy : grant->energy);
  }
  // What the service answered and what is held in doubt are final; a call that never went out is
  // owed to the next settle, and listed as owed beside a call in doubt.
  auto [h, werr] = ledger.FinishSettle(res->code(), res->message());
  if (werr || h != HolderResult::kDone) {
    // Every call this settle made is kept already; a later settle finishes the entry.
    log::Errorf("SSBattleSettleEnergy ledger not finished: uid=%d room_id=%s err=%v", uid, roomId,
                werr ? werr : tarn::errors::New("claim taken over"));
  }
}

}  // namespace battlemgr::service
