// Item changes of a player during a battle: SSBattleUpdateItem runs in the user's actor; additions
// go to the item service without waiting, removals are waited for.
#include "mode/battlemgr/service/items.h"

#include <map>
#include <optional>
#include <string>

#include "base/rpc_admin/call.h"
#include "base/rpc_admin/rpc_admin.h"
#include "cfg_data/cfg_data.h"
#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/nil_request.h"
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
  rpc_admin::AsyncRPCCallNoWait(uid, "itemapi", "SSOpUserItem", &req);
  log::Debugf("AsyncRPCCallNoWait ok ");
  return nullptr;
}

Error BattleSubItems(int64_t uid, const std::map<int32_t, int32_t>& items, int32_t reason) {
  pb::OpItemReq req = opList(uid, items, reason, kOpSub);
  if (req.oplist_size() == 0) return nullptr;
  log::Debugf("sub items: uid=%d, itemlist=%v", uid, tarn::Dyn(items));
  log::Debugf("sub items: uid=%d, oplist=%v", uid, tarn::proto::Short(req));

  auto stub = rpc_admin::ClientAs<pb::ItemApi::StubInterface>(rpc_admin::Client(uid, "itemapi"));
  if (!stub) {
    log::Errorf("Op Item error: uid=%d, err=%v", uid, rpc_admin::ErrRPCClientUnavailable);
    return rpc_admin::ErrRPCClientUnavailable;
  }
  // The manager's call deadline: a silent item service fails the removal instead of holding the
  // user's actor.
  auto cc = rpc_admin::NewClientContext();
  pb::OpItemRes res;
  auto [reply, err] = rpc_admin::Reply(*cc, stub->SSOpUserItem(cc.get(), req, &res), res);
  if (err) {
    log::Errorf("Op Item error: uid=%d, err=%v", uid, err);
    return err;
  }
  if (reply.code() != 0) {
    log::Errorf("Op Item error: uid=%d, code=%d", uid, reply.code());
    return tarn::errors::New("op item failed");
  }
  return nullptr;
}

::grpc::Status BattleMgrRpc::SSBattleUpdateItem(::grpc::ServerContext* ctx,
                                                const pb::SSBattleUpdateItemReq* req,
                                                pb::SSCommonRes* res) {
  if (NilRequest(req, res)) return ::grpc::Status::OK;
  log::Debugf("SSBattleUpdateItem successful: req=%v", tarn::proto::Short(*req));

  auto users = Manager != nullptr ? Manager->Users() : nullptr;
  auto rooms = Manager != nullptr ? Manager->RoomMgr : nullptr;
  auto failed = [](const pb::SSBattleUpdateItemReq& r, pb::SSCommonRes& out) {
    out.set_code(kApiRefused);
    log::Debugf("SSBattleUpdateItem failed: req=%v", tarn::proto::Short(r));
  };
  // Users are looked up, never made: a user this node does not hold gets -1.
  if (!users || !users->FindUser(req->uid())) {
    failed(*req, *res);
    return ::grpc::Status::OK;
  }
  const auto room = rooms ? rooms->RoomSnapshot(req->room_id()) : std::nullopt;
  if (room ? !CallerHoldsLiveRoom(CallerHost(ctx), "SSBattleUpdateItem", *room, kApiRefused, *res)
           : !CallerHoldsRoom(CallerHost(ctx), "SSBattleUpdateItem", req->room_id(), 0, kApiRefused,
                              *res)) {
    return ::grpc::Status::OK;
  }
  RunInUserActor<pb::SSBattleUpdateItemReq>(
      req->uid(), *req, res,
      [users, rooms, failed](const pb::SSBattleUpdateItemReq& r, pb::SSCommonRes& out) {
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
          // Nobody waits for the item service's answer: the reply stays 0.
          tarn::IgnoreCannotFail(user->AddItems(items, r.reason()));
        } else if (user->SubItems(items, r.reason())) {
          failed(r, out);
        }
      });
  return ::grpc::Status::OK;
}

}  // namespace battlemgr::service
