// A player logged in while still recorded in a live room: the room's battle server is asked to
// drop the room. Runs in the user's actor; the room itself stays until the battle server reports
// its removal or the room check takes it. Only the game's own nodes send it: it ends a battle.
#include <optional>
#include <string>

#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/nil_request.h"
#include "mode/battlemgr/service/reply_codes.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "mode/battlemgr/service/router.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "ss_battle.pb.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/log/log.h"

namespace battlemgr::service {

namespace log = tarn::log;

::grpc::Status BattleMgrRpc::SSOnUserLogin(::grpc::ServerContext* ctx,
                                           const pb::SSOnUserLoginReq* req, pb::SSCommonRes* res) {
  if (NilRequest(req, res)) return ::grpc::Status::OK;
  // The plain server is the battle servers': none of them may end a player's battle this way.
  UserLoginFrom(Served(ctx) ? LoginCaller::kOther : LoginCaller::kInProcess, CallerHost(ctx), *req,
                res);
  return ::grpc::Status::OK;
}

void BattleMgrRpc::UserLoginFrom(LoginCaller caller, const std::string& callerHost,
                                 const pb::SSOnUserLoginReq& req, pb::SSCommonRes* res) {
  res->set_code(kApiOK);
  if (caller == LoginCaller::kOther) {
    Refusals.Printf("SSOnUserLogin caller", log::kWarnLevel,
                    "BattleMgrApi SSOnUserLogin refused: caller %s is no node of the game: uid=%d",
                    callerHost, req.uid());
    res->set_code(kApiRefused);
    res->set_message("only the game's nodes send SSOnUserLogin");
    return;
  }
  log::Debugf("SSOnUserLogin successful: req=%v", tarn::proto::Short(req));

  auto failed = [](const pb::SSOnUserLoginReq& r, pb::SSCommonRes& out) {
    out.set_code(kApiRefused);
    log::Debugf("SSOnUserLogin failed: req=%v", tarn::proto::Short(r));
  };
  auto users = Manager != nullptr ? Manager->Users() : nullptr;
  auto user = users ? users->FindUser(req.uid()) : nullptr;
  if (!user || user->GetRoomId().empty()) {
    failed(req, *res);
    return;
  }
  BattleMgr* mgr = Manager;
  RunInUserActor<pb::SSOnUserLoginReq>(
      req.uid(), req, res,
      [mgr, users, failed](const pb::SSOnUserLoginReq& r, pb::SSCommonRes& out) {
        auto u = users->FindUser(r.uid());
        const std::string roomId = u ? u->GetRoomId() : std::string();
        if (roomId.empty()) {
          failed(r, out);
          return;
        }
        // A copy: the record's fields change on the dispatch loop, not here.
        std::optional<S_RoomInfo> room;
        if (mgr->RoomMgr) room = mgr->RoomMgr->RoomSnapshot(roomId);
        if (!room) {
          out.set_code(kApiRefused);
          log::Debugf("SSOnUserLogin failed: room not found: user_id=%d, room_id=%s", r.uid(),
                      roomId);
          return;
        }
        log::Infof("SSOnUserLogin: user_id=%d, room_id=%s, Room.Status=%d", r.uid(), roomId,
                   room->Status);
        if (Error err = mgr->NotifyBattleRemoveRoom(room->RoomId)) {
          log::Errorf("NotifyBattleRemoveRoom failed: room_id=%s, err=%v", room->RoomId, err);
        }
      });
}

}  // namespace battlemgr::service
