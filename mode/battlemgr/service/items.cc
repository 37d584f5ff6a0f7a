// Item changes of a player during a battle: SSBattleUpdateItem runs in the user's actor; additions
// go to the item service without waiting, removals are waited for.
#include "mode/battlemgr/service/items.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/rpc_admin/call.h"
#include "base/rpc_admin/rpc_admin.h"
#include "cfg_data/cfg_data.h"
#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/goods_ledger.h"
#include "mode/battlemgr/service/goods_rule.h"
#include "mode/battlemgr/service/nil_request.h"
#include "mode/battlemgr/service/peer_call.h"
#include "mode/battlemgr/service/reply_codes.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "ss_battle.pb.h"
#include "ss_game.grpc.pb.h"
#include "tarn/core/dyn/dyn.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/log.h"

namespace battlemgr::service {

namespace log = tarn::log;

namespace {

constexpr int32_t kOpAdd = 1;
constexpr int32_t kOpSub = 2;

// The operation list of the items the item table knows; the others are logged and skipped.
pb::OpItemReq opList(int64_t uid, const std::map<int32_t, int32_t>& items, int32_t reason,
                     int32_t op) {
  pb::OpItemReq req;
  req.set_uid(uid);
  for (const auto& [id, num] : items) {
    if (!cfg_data::GetItemCfg(id)) {
      log::Infof("item %d not found uid %d reason %d", id, uid, reason);
      continue;
    }
    pb::OpItem* it = req.add_oplist();
    it->set_id(std::to_string(id));
    it->set_item_id(id);
    it->set_item_num(num);
    it->set_op(op);
    it->set_reason(reason);
  }
  return req;
}

struct itemSettings {
  int64_t maxItemCount = kDefaultMaxItemCount;
};
TARN_RECORD(itemSettings, TARN_FIELD(maxItemCount, R"(etc:"maxItemCount,positive")"))

}  // namespace

int64_t MaxItemCount() {
  itemSettings s;
  tarn::etc::ReadInto("etc.battle", &s);
  return s.maxItemCount;
}

Error BattleAddItems(int64_t uid, const std::map<int32_t, int32_t>& items, int32_t reason) {
  pb::OpItemReq req = opList(uid, items, reason, kOpAdd);
  if (req.oplist_size() == 0) return nullptr;
  log::Debugf("add items: uid=%d, itemlist=%v", uid, tarn::Dyn(items));
  log::Debugf("add items: uid=%d, oplist=%v", uid, tarn::proto::Short(req));
  if (Error err = rpc_admin::AsyncRPCCall(uid, "itemapi", "SSOpUserItem", &req, nullptr)) {
    log::Errorf("add items: uid=%d, not sent: %v", uid, err);
    return err;
  }
  log::Debugf("AsyncRPCCallNoWait ok ");
  return nullptr;
}

::grpc::Status BattleMgrRpc::SSBattleUpdateItem(::grpc::ServerContext* ctx,
                                                const pb::SSBattleUpdateItemReq* req,
                                                pb::SSCommonRes* res) {
  if (NilRequest(req, res)) return ::grpc::Status::OK;
  UpdateItemFrom(ctx, CallerHost(ctx), *req, res);
  return ::grpc::Status::OK;
}

namespace {

using ItemStub = pb::ItemApi::StubInterface;
using Clock = std::chrono::steady_clock;

// How far a removal's call stays from the end of the hand-over's wait: the time to record its
// outcome, so the battle server hears it (a third of a shorter wait).
constexpr auto kRecordMargin = std::chrono::seconds(1);
Clock::duration recordMargin(std::chrono::nanoseconds wait) {
  return std::min<Clock::duration>(kRecordMargin, wait / 3);
}

// Where a change's body is, for the hand-over that may stop waiting for it: a change that never
// went out never goes once the wait ended; one that went out is answered with its outcome unknown
// (a removal's entry then holds it in doubt); one whose answer was settled is answered so.
enum Phase : int { kBefore, kSending, kEnded, kAbandoned };
struct RemovalState {
  std::atomic<int> phase{kBefore};
  pb::SSCommonRes answer;  // the body's, written before kEnded
};

// "<item>x<count>,..." of a removal's operation list, as its entry keeps it, and the count in all.
std::string itemsText(const pb::OpItemReq& req) {
  std::string s;
  for (const pb::OpItem& op : req.oplist()) {
    if (!s.empty()) s += ',';
    s += std::to_string(op.item_id()) + "x" + std::to_string(op.item_num());
  }
  return s;
}
int64_t itemsCount(const pb::OpItemReq& req) {
  int64_t n = 0;
  for (const pb::OpItem& op : req.oplist()) n += op.item_num();
  return n;
}

// A removal under the item ledger: claimed (one out at a time for the player in the room), sent
// by `end`, its outcome recorded. Answers the battle server through out.
struct Removal {
  std::shared_ptr<redis::Client> rc;
  std::string server;  // the room's battle server: the entry's
  RefusalLog* doubtLines = nullptr;
  std::shared_ptr<RemovalState> state;
  Clock::time_point end;        // the hand-over's wait, less the time to record
  Clock::time_point callerEnd;  // the battle server's deadline (max: none)

  void Run(int64_t uid, const std::string& roomId, const pb::OpItemReq& req, pb::SSCommonRes& out) {
    static constexpr char kMethod[] = "SSBattleUpdateItem";
    if (state->phase.load() == kAbandoned) return;  // its answer went already
    Ledger ledger(rc, uid, roomId, server, ledger::Kind::kItems);
    auto failed = [&](int32_t code, const std::string& message) {
      out.set_code(code);
      out.set_message(message);
    };
    auto [claim, lerr] = ledger.ClaimRemove(itemsCount(req), itemsText(req));
    if (lerr) {
      log::Errorf("%s item ledger failed: uid=%d room_id=%s err=%v", kMethod, uid, roomId, lerr);
      return failed(kApiFailed, "item ledger failed: " + lerr.Text());
    }
    for (const auto& [op, amount] : claim.newDoubts) {
      CountGoodsInDoubt();
      doubtLines->Printf("items held in doubt", log::kErrorLevel,
                         "%s items held in doubt: uid=%d room_id=%s %s=%d key=%s err=%v", kMethod,
                         uid, roomId, op, amount, ledger.Key(),
                         "its claim's lease ran out while the removal was out");
    }
    switch (claim.result) {
      case ClaimResult::kClaimed:
        break;
      case ClaimResult::kBusy:
        return failed(kApiRefused, "an item removal of the player is in progress");
      case ClaimResult::kDoubt:
        log::Debugf("%s held in doubt: uid=%d room_id=%s", kMethod, uid, roomId);
        return failed(kApiOutcomeUnknown,
                      tarn::Sprintf("room_id=%s an item removal's outcome is not known (held in "
                                    "doubt): nothing more is removed until it is reconciled",
                                    roomId));
      default:
        return failed(kApiFailed, "item ledger failed: unexpected answer");
    }
    auto moved = [&](std::pair<HolderResult, Error> m) {
      if (m.second || (m.first != HolderResult::kDone && m.first != HolderResult::kResolved)) {
        log::Errorf("%s item ledger not written: uid=%d room_id=%s err=%v", kMethod, uid, roomId,
                    m.second ? m.second : tarn::errors::New("claim taken over"));
      }
      return m.first;
    };
    int expected = kBefore;
    if (!state->phase.compare_exchange_strong(expected, kSending)) {
      bool kept = false;
      moved(ledger.Seen(ledger::Move::kRemoveNone,
                        {"the battle server's wait ended before it went out"}, std::nullopt,
                        &kept));
      return;
    }
    auto [c, cerr] = rpc_admin::ClientConnByUID({}, uid, "itemapi");
    Called<pb::OpItemRes> called;
    const Clock::time_point own = std::min(end, claim.leaseEnd - Ledger::kLeaseMargin);
    const Clock::time_point until = std::min(own, callerEnd);
    const Clock::time_point sent = Clock::now();
    if (cerr) {
      log::Errorf("Op Item error: uid=%d, err=%v", uid, cerr);
      called.err = cerr;
    } else {
      called = CallPeer(rpc_admin::ClientAs<ItemStub>(c.client), c.conn, "itemapi", nullptr, until,
                        req, &ItemStub::SSOpUserItem);
    }
    const bool made = called.sent == Sent::kAnswered && called.reply.code() == 0;
    // The answer is settled before the record: once the battle server may hear it, the entry is
    // released only by a record that agrees with it (a removal answered in doubt stays claimed
    // until its entry holds it in doubt, so no other claim comes between).
    if (called.sent == Sent::kUnknown) {
      failed(kApiOutcomeUnknown,
             tarn::Sprintf("room_id=%s item removal held in doubt: %s", roomId, called.err.Text()));
    } else if (called.sent == Sent::kAnswered && !made) {
      log::Errorf("Op Item error: uid=%d, code=%d", uid, called.reply.code());
      failed(kApiRefused, "op item failed");
    } else if (!made) {
      log::Errorf("Op Item error: uid=%d, err=%v", uid, called.err);
      failed(kApiRefused, called.err.Text());
    }
    state->answer = out;
    expected = kSending;
    const bool heard = state->phase.compare_exchange_strong(expected, kEnded);
    if (called.sent == Sent::kUnknown || (made && !heard)) {
      // Told the battle server nothing it could rely on: held in doubt, so that a removal asked
      // again is never made twice. Its own doing only when it cancelled or gave a deadline
      // clearly shorter than the node's.
      const bool byCaller = called.sent == Sent::kUnknown && Clock::now() >= callerEnd &&
                            ClearlyShorter<Clock>(callerEnd, own, own - sent);
      const DoubtCause cause = byCaller ? DoubtCause::kOwn : DoubtCause::kOutage;
      const Error why =
          called.err ? called.err : tarn::errors::New("made after the battle server's wait ended");
      const HolderResult h = made ? moved(ledger.UnseenRemove(itemsCount(req), itemsText(req)))
                                  : moved(ledger.RemoveDoubt(cause));
      if (h == HolderResult::kDone) {
        CountGoodsInDoubt(cause);
        doubtLines->Printf("items held in doubt", log::kErrorLevel,
                           "%s items held in doubt: uid=%d room_id=%s items=%s key=%s err=%v",
                           kMethod, uid, roomId, itemsText(req), ledger.Key(), why);
      }
      return;
    }
    if (made) {
      auto [h, rerr] = ledger.Removed(itemsCount(req), itemsText(req));
      // Made and seen: a record Redis did not answer is kept and written again until it does.
      if (rerr && KeepRecord(ledger, ledger::Move::kRemoved,
                             {std::to_string(itemsCount(req)), itemsText(req)})) {
        log::Warnf(
            "%s items removed, their record kept until Redis takes it: uid=%d room_id=%s "
            "items=%s err=%v",
            kMethod, uid, roomId, itemsText(req), rerr);
        return;
      }
      moved({h, rerr});
      return;
    }
    // Nothing made, and the node saw it: a record Redis does not answer is kept (the rows of a
    // claim taken over meanwhile resolve it).
    bool kept = false;
    moved(ledger.Seen(
        ledger::Move::kRemoveNone,
        {called.sent == Sent::kAnswered ? tarn::Sprintf("refused: code=%d", called.reply.code())
                                        : std::string("its call never went out")},
        std::nullopt, &kept));
    if (kept) {
      log::Warnf("%s nothing removed, its record kept until Redis takes it: uid=%d room_id=%s",
                 kMethod, uid, roomId);
    }
  }
};

// The lines of removals made outside a battle server's call (SubItems of a user).
RefusalLog& subLines() {
  static RefusalLog lines(1);
  return lines;
}

}  // namespace

Error RemoveItemsInRoom(BattleMgr* mgr, int64_t uid, const std::string& roomId,
                        const std::map<int32_t, int32_t>& items, int32_t reason) {
  pb::OpItemReq op = opList(uid, items, reason, kOpSub);
  if (op.oplist_size() == 0) return nullptr;
  auto rc = mgr ? mgr->RedisClient() : nullptr;
  if (!rc) return tarn::errors::New("no redis client");
  if (roomId.empty()) return tarn::errors::New("no room: items are removed only in a room");
  // The room's battle server names the entry; a room no node matched changes nobody's goods.
  auto [read, err] = ReadRoomBinding(*rc, roomId, "");
  if (err) return tarn::errors::NewError("room record failed", err);
  if (!read.binding || !read.binding->Has(uid)) {
    return tarn::errors::New(
        tarn::Sprintf("uid %d is no player of a matched room %s", uid, roomId));
  }
  log::Debugf("sub items: uid=%d, itemlist=%v", uid, tarn::Dyn(items));
  log::Debugf("sub items: uid=%d, oplist=%v", uid, tarn::proto::Short(op));
  Removal removal;
  removal.rc = rc;
  removal.server = read.binding->server;
  removal.doubtLines = &subLines();
  removal.state = std::make_shared<RemovalState>();
  removal.end = Clock::time_point::max();
  removal.callerEnd = Clock::time_point::max();
  pb::SSCommonRes out;
  removal.Run(uid, roomId, op, out);
  if (out.code() == kApiOK) return nullptr;
  return tarn::errors::New(out.message().empty() ? tarn::Sprintf("code %d", out.code())
                                                 : out.message());
}

void BattleMgrRpc::UpdateItemFrom(::grpc::ServerContext* ctx, const std::string& callerHost,
                                  const pb::SSBattleUpdateItemReq& req, pb::SSCommonRes* res) {
  static constexpr char kMethod[] = "SSBattleUpdateItem";
  res->set_code(kApiOK);
  log::Debugf("SSBattleUpdateItem successful: req=%v", tarn::proto::Short(req));

  auto users = Manager != nullptr ? Manager->Users() : nullptr;
  auto rooms = Manager != nullptr ? Manager->RoomMgr : nullptr;
  auto failed = [](const pb::SSBattleUpdateItemReq& r, pb::SSCommonRes& out) {
    out.set_code(kApiRefused);
    log::Debugf("SSBattleUpdateItem failed: req=%v", tarn::proto::Short(r));
  };
  // Users are looked up, never made: a user this node does not hold gets -1.
  if (!users || !users->FindUser(req.uid()) || req.room_id().size() > kMaxRoomIdSize) {
    failed(req, *res);
    return;
  }
  const auto room = rooms ? rooms->RoomSnapshot(req.room_id()) : std::nullopt;
  if (room ? !CallerHoldsLiveRoom(callerHost, kMethod, *room, kApiRefused, *res)
           : !CallerHoldsRoom(callerHost, kMethod, req.room_id(), 0, kApiRefused, *res)) {
    return;
  }
  // A removal adds a change on its own: bounded by what the caller's calls left in doubt.
  GoodsGrant goods = Goods({.method = kMethod,
                            .callerHost = callerHost,
                            .roomId = req.room_id(),
                            .uids = {req.uid()},
                            .adds = req.op_type() == kOpSub,
                            .keeps = req.op_type() == kOpSub},
                           kApiRefused, res);
  if (!goods.allowed) return;

  Removal removal;
  removal.rc = Manager->RedisClient();
  removal.server = goods.server;
  removal.doubtLines = &DoubtLines;
  removal.state = std::make_shared<RemovalState>();
  const Clock::time_point now = Clock::now();
  removal.end =
      now + std::chrono::duration_cast<Clock::duration>(ActorWait) - recordMargin(ActorWait);
  removal.callerEnd = Clock::time_point::max();
  if (ctx != nullptr && ctx->deadline() != std::chrono::system_clock::time_point::max()) {
    removal.callerEnd = now + std::chrono::duration_cast<Clock::duration>(
                                  ctx->deadline() - std::chrono::system_clock::now());
  }
  auto state = removal.state;
  RunInUserActor<pb::SSBattleUpdateItemReq>(
      req.uid(), req, res,
      [users, rooms, failed, removal](const pb::SSBattleUpdateItemReq& r, pb::SSCommonRes& out) {
        auto user = users->FindUser(r.uid());
        // The change is for the live room the player is in, named by the request.
        if (!user || user->GetRoomId().empty() || user->GetRoomId() != r.room_id() || !rooms) {
          failed(r, out);
          return;
        }
        if (r.op_type() != kOpAdd && r.op_type() != kOpSub) {
          log::Warnf("SSBattleUpdateItem unknown op type: req=%v", tarn::proto::Short(r));
          return;
        }
        const int64_t maxCount = MaxItemCount();
        for (const auto& [id, num] : r.items()) {
          if (num < 1 || num > maxCount) {
            log::Warnf(
                "SSBattleUpdateItem refused: count out of range: uid=%d room_id=%s item=%d "
                "count=%d max=%d",
                r.uid(), r.room_id(), id, num, maxCount);
            failed(r, out);
            return;
          }
        }
        // Each request is applied as it comes: a second use of an item in one battle is a
        // second change (the request carries nothing that could tell it from a repeat).
        if (!rooms->LivePlayer(r.room_id(), r.uid())) {
          failed(r, out);
          return;
        }
        std::map<int32_t, int32_t> items(r.items().begin(), r.items().end());
        if (r.op_type() == kOpAdd) {
          // Nobody waits for the item service's answer; one never sent is not answered 0, and
          // none goes once the wait ended.
          int phase = kBefore;
          if (!removal.state->phase.compare_exchange_strong(phase, kSending)) {
            out.set_code(kApiRefused);
            out.set_message("the battle server's wait ended before the addition went out");
            return;
          }
          if (Error err = user->AddItems(items, r.reason())) {
            out.set_code(kApiFailed);
            out.set_message("item addition not sent: " + err.Text());
          }
          removal.state->answer = out;
          phase = kSending;
          removal.state->phase.compare_exchange_strong(phase, kEnded);
          return;
        }
        pb::OpItemReq op = opList(r.uid(), items, r.reason(), kOpSub);
        if (op.oplist_size() == 0) return;
        log::Debugf("sub items: uid=%d, itemlist=%v", r.uid(), tarn::Dyn(items));
        log::Debugf("sub items: uid=%d, oplist=%v", r.uid(), tarn::proto::Short(op));
        Removal mine = removal;
        mine.Run(r.uid(), r.room_id(), op, out);
        if (out.code() != kApiOK)
          log::Debugf("SSBattleUpdateItem failed: req=%v", tarn::proto::Short(r));
      });
  if (res->code() == kApiRefused && res->message() == "actor timeout") {
    // The wait ended with the body under way: a removal that never went out never goes; one that
    // went out is told as what it is, an outcome not known (its body holds it in doubt); one that
    // ended meanwhile is answered as it ended.
    int phase = kBefore;
    while (phase != kEnded && !state->phase.compare_exchange_weak(phase, kAbandoned)) {
    }
    if (phase == kEnded) {
      *res = state->answer;
    } else if (phase != kBefore) {
      res->set_code(kApiOutcomeUnknown);
      res->set_message(tarn::Sprintf("room_id=%s item %s's outcome not known when the wait ended",
                                     req.room_id(),
                                     req.op_type() == kOpAdd ? "addition" : "removal"));
    }
  }
}

}  // namespace battlemgr::service
