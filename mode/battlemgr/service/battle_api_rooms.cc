// Room reports of the battle servers: a room's state (it becomes a live room), its result (events,
// then the room goes 3 s later) and its removal. All three change the tables on the dispatch loop;
// the players' collections and weapons go to the game services afterwards, on the calling task
// (on a task of the router when the call was made on the loop).
#include <grpcpp/client_context.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/redis/redis.h"
#include "base/rpc_admin/call.h"
#include "base/rpc_admin/rpc_admin.h"
#include "define/define.h"
#include "define/kill_way.h"
#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/events.h"
#include "mode/battlemgr/service/goods_rule.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/nil_request.h"
#include "mode/battlemgr/service/reply_codes.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "ss_game.grpc.pb.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace battlemgr::service {

namespace log = tarn::log;

namespace {

// The user's collection state to the collections service; failures are only logged.
void UpdateUserCollections(
    int64_t uid,
    const google::protobuf::Map<int32_t, pb::SSBattleCollectionsInfo>& unlockCollecList,
    const google::protobuf::Map<int32_t, pb::SSCollectionsInfo>& collecList) {
  // Client logs why when it has none.
  auto stub = rpc_admin::ClientAs<pb::CollectionsApi::StubInterface>(
      rpc_admin::Client(uid, "collectionsapi"));
  if (!stub) return;
  pb::SSUpdateBattleCollectionsReq req;
  req.set_uid(uid);
  *req.mutable_unlock_collec_list() = unlockCollecList;
  *req.mutable_collec_list() = collecList;
  pb::SSCommonRes res;
  auto cc = rpc_admin::NewClientContext();
  ::grpc::Status st = stub->SSUpdatetBattleCollections(cc.get(), req, &res);
  if (!st.ok()) {
    log::Errorf("call RPC failed: %v", rpc_admin::callError(*cc, st));
    return;
  }
  if (res.code() != 0)
    log::Errorf("SSUpdatetBattleCollections failed: %v", tarn::proto::Short(res));
}

// The user's weapons to the user-data service; failures are only logged.
void UpdateUserWeapon(int64_t uid,
                      const google::protobuf::RepeatedPtrField<pb::SSWeaponRes>& weaponInfoList) {
  pb::SSUpdateWeaponInfoReq req;
  req.set_uid(uid);
  auto& byId = *req.mutable_weaponinfo();
  for (const pb::SSWeaponRes& w : weaponInfoList) {
    log::Debugf("weapon_info:%v", tarn::proto::Short(w));
    byId[w.wid()] = w;  // a later weapon of the same wId replaces an earlier one
  }
  if (byId.empty()) {
    std::string list;
    for (const auto& w : weaponInfoList) list += w.ShortDebugString() + " ";
    log::Debugf("weapon_info is nil, uid %d, weaponInfoList=%v", uid, "[" + list + "]");
    return;
  }
  auto stub = rpc_admin::ClientAs<pb::UdataApi::StubInterface>(rpc_admin::Client(uid, "udataapi"));
  if (!stub) return;
  pb::SSCommonRes res;
  auto cc = rpc_admin::NewClientContext();
  ::grpc::Status st = stub->SSUpdateWeaponInfo(cc.get(), req, &res);
  if (!st.ok()) {
    log::Errorf("call RPC failed: %v", rpc_admin::callError(*cc, st));
    return;
  }
  if (res.code() != 0) log::Errorf("SSUpdateWeaponInfo failed: %v", tarn::proto::Short(res));
}

}  // namespace

int32_t ReportFinishNum(int32_t finishNum, int32_t areaTargetEnd) {
  return areaTargetEnd == 0 && finishNum > 0 ? finishNum - 1 : finishNum;
}

define::Event_BattleResult BuildBattleResultEvent(const pb::SSSyncRoomResultInfoReq& req,
                                                  const pb::RoomPlayer& p, int32_t gameMode,
                                                  int32_t finishNum) {
  define::Event_BattleResult ev;
  ev.Uid = p.uid();
  ev.RoomName = req.room_name();
  ev.RoomId = req.room_id();
  ev.ModuleId = BattleModuleId(gameMode);
  ev.LevelId = req.level_id();
  ev.LevelLv = req.level_lv();
  ev.LevelMode = req.level_mode();
  ev.TeamMode = req.team_mode();
  ev.IsWin = req.is_win();
  ev.PlayingTime = req.playing_time();
  ev.FinishNum = finishNum;
  ev.HpNum = p.hp();
  ev.ReviveCount = p.revive_count();
  ev.CritNum = p.crit_num();
  ev.BattleItems.insert(p.battle_items().begin(), p.battle_items().end());
  ev.BuyItems.insert(p.buy_items().begin(), p.buy_items().end());
  auto weapon = [](const pb::BattleWeapon& w) {
    // The event carries 32-bit weapon ids: the low 32 bits, as a cut does.
    return define::Event_BattleWeapon{
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(w.weapon_id()))),
        w.weapon_lv(), w.weapon_qa()};
  };
  for (const auto& w : p.up_weapon()) ev.UpWeapon.push_back(weapon(w));
  for (const auto& w : p.pick_weapon()) ev.PickWeapon.push_back(weapon(w));
  ev.PartnerId = p.partner_id();
  ev.PartnerSkinId = p.partner_skin_id();
  ev.Ready = p.ready();
  ev.OpenMysteryBoxCount = p.open_mystery_box_count();
  ev.DeadMonster = define::ConvertMonsterKillWayCounts(p.dead_monster());
  ev.DeadMonsterType = define::ConvertMonsterKillWayCounts(p.dead_monstertype());
  for (const auto& [k, v] : p.lexicons_dict()) {
    ev.LexiconsDict[k] = std::map<int32_t, int32_t>(v.values().begin(), v.values().end());
  }
  ev.MaxDamage = p.max_damage();
  ev.TotalDamage = p.total_damage();
  for (const auto& h : p.hands_weaponinfo()) {
    if (ev.Hand1WeaponId == 0) {
      ev.Hand1WeaponId = h.weapon_id();
    } else if (ev.Hand2WeaponId == 0) {
      ev.Hand2WeaponId = h.weapon_id();
    }
  }
  return ev;
}

namespace {

// The game-service updates a report leaves for its calling task, in order.
using PeerCalls = std::vector<std::function<void()>>;

// Runs them on the calling task, which is off the dispatch loop; a call made on the loop (an
// asynchronous or in-process call, answered in place) leaves them to a task of the router.
void runPeerCalls(BattleMgrRpc* rpc, std::shared_ptr<PeerCalls> calls) {
  if (calls->empty()) return;
  auto run = [calls] {
    for (const auto& call : *calls) call();
  };
  if (!rpc->PeerWorkOffLoop(run)) run();
}

// A report naming more players than its room holds is refused whole: each one costs the loop
// a user, an actor and peer calls.
void refuseOversized(BattleMgrRpc* rpc, const char* method, const std::string& roomId, int reported,
                     int32_t limit, pb::SSCommonRes& res) {
  rpc->Refusals.Printf(std::string(method) + " oversized", log::kWarnLevel,
                       "%s refused: %d players for a room of %d: room_id=%s", method, reported,
                       limit, roomId);
  res.set_code(kApiRefused);
  res.set_message("too many players");
}

// How many of the reported players the room does not hold yet, each counted once.
int64_t newPlayers(const S_RoomInfo* room, const std::vector<const pb::RoomPlayer*>& reported) {
  std::set<int64_t> fresh;
  for (const pb::RoomPlayer* p : reported) {
    if (!room || !room->Players.count(p->uid())) fresh.insert(p->uid());
  }
  return static_cast<int64_t>(fresh.size());
}

// Whether a battle server may hold that many more rooms and players; a refusal is answered.
bool withinBounds(BattleMgrRpc* rpc, BattleRoomMgr& rooms, const char* method,
                  const std::string& holder, const std::string& roomId, int64_t moreRooms,
                  int64_t morePlayers, pb::SSCommonRes& res) {
  const HolderLoad load = rooms.LoadOf(holder);
  if (moreRooms > 0 && load.rooms + moreRooms > static_cast<int64_t>(rpc->MaxRoomsPerServer)) {
    rpc->Refusals.Printf(std::string(method) + " rooms", log::kWarnLevel,
                         "%s refused: battle server %s holds %d rooms: room_id=%s", method, holder,
                         load.rooms, roomId);
    res.set_code(kApiRefused);
    res.set_message("too many rooms");
    return false;
  }
  if (morePlayers > 0 &&
      load.players + morePlayers > static_cast<int64_t>(rpc->MaxUsersPerServer)) {
    rpc->Refusals.Printf(
        std::string(method) + " players", log::kWarnLevel,
        "%s refused: battle server %s would hold %d players, more than %d: room_id=%s", method,
        holder, load.players + morePlayers, rpc->MaxUsersPerServer, roomId);
    res.set_code(kApiRefused);
    res.set_message("too many players");
    return false;
  }
  return true;
}

// The answer of a report whose players' goods could not be decided: not made, to be asked again.
void undecidedGoods(const std::string& roomId, pb::SSCommonRes& res) {
  res.set_code(kApiRefused);
  res.set_message(tarn::Sprintf("room_id=%s: %s: goods not made, ask again", roomId,
                                Text(GoodsVerdict::kNoRecord)));
}

// The other live or match room of this node that uid is in, "" when none.
std::string otherRoomOf(BattleMgr* mgr, UserMgr& users, int64_t uid, const std::string& roomId) {
  UserInfoPtr user = users.FindUser(uid);
  std::string other = user ? user->GetRoomId() : std::string();
  if (other.empty() || other == roomId) return "";
  if (mgr->RoomMgr->GetRoom(other)) return other;
  if (mgr->MatchMgr && mgr->MatchMgr->GetMatchRoom(other)) return other;
  return "";
}

void syncRoomInfo(BattleMgrRpc* rpc, const pb::SSSyncRoomInfoReq& req, const std::string& caller,
                  bool resultNoted, const GoodsFacts& goods, pb::SSCommonRes& res,
                  PeerCalls& calls) {
  BattleMgr* mgr = rpc->Manager;
  const std::string& roomId = req.room_id();
  log::Infof("SSSyncRoomInfo successful: room_id=%d", roomId);
  log::Debugf("SSSyncRoomInfo successful: req=%v", tarn::proto::Short(req));
  auto rooms = mgr ? mgr->RoomMgr : nullptr;
  auto users = mgr ? mgr->Users() : nullptr;
  if (!rooms || !users) {
    res.set_code(kApiRefused);
    res.set_message("room manager not ready");
    return;
  }
  RoomPtr room = rooms->GetRoom(roomId);
  std::optional<S_MatchInfo> match;
  if ((!room || room->Unmatched) && mgr->MatchMgr) match = mgr->MatchMgr->MatchRoomSnapshot(roomId);
  // The room this node matched, reported by the server it was matched to.
  const bool matchedHere =
      match && (!rpc->CheckCaller || mgr->CallerHoldsServer(caller, match->SvrId));
  if (room && room->Unmatched && matchedHere) {
    // Another server reported a room under the id this one was to get: that room was never
    // played here, and gives way.
    log::Warnf(
        "SSSyncRoomInfo: room_id=%s reported by %s gives way to the room matched on svrid %d",
        roomId, room->ReportedBy, match->SvrId);
    rooms->DropReported(roomId);
    room = nullptr;
  }
  // A room that is over stays over: a late report neither re-opens it nor brings it back.
  if (room && room->Status == kRoomFinished) {
    log::Warnf("SSSyncRoomInfo ignored: room already closed: room_id=%s Room.FilishTs=%d", roomId,
               room->FilishTs);
    return;
  }
  if (!room && !matchedHere && rooms->RecentlyRemoved(roomId)) {
    log::Warnf("SSSyncRoomInfo ignored: room already removed: room_id=%s", roomId);
    return;
  }
  if (room) match.reset();
  if (!room && !match && resultNoted) {
    log::Warnf("SSSyncRoomInfo ignored: room already finished: room_id=%s", roomId);
    return;
  }
  if (room ? !rpc->CallerHoldsLiveRoom(caller, "SSSyncRoomInfo", *room, kApiRefused, res)
           : !rpc->CallerHoldsRoom(caller, "SSSyncRoomInfo", roomId, match ? match->SvrId : 0,
                                   kApiRefused, res)) {
    return;
  }
  const int32_t limit = room    ? room->PlayerLimit
                        : match ? RoomPlayerLimit(match->MaxUser)
                                : kMaxRoomPlayers;
  if (!PlayersFit(room ? room->Players : decltype(room->Players){}, req.players(), limit)) {
    refuseOversized(rpc, "SSSyncRoomInfo", roomId, req.players_size(), limit, res);
    return;
  }
  // A room this node did not match seats no player of another room here: it takes the players
  // who are in none, as its first report did, and moves nobody.
  const bool unmatched = room ? room->Unmatched : !match;
  std::vector<const pb::RoomPlayer*> seated;
  for (const pb::RoomPlayer& p : req.players()) {
    if (unmatched) {
      if (std::string other = otherRoomOf(mgr, *users, p.uid(), roomId); !other.empty()) {
        rpc->Refusals.Printf("SSSyncRoomInfo player", log::kWarnLevel,
                             "SSSyncRoomInfo refused player: uid=%d is in room %s: room_id=%s",
                             p.uid(), other, roomId);
        continue;
      }
    }
    seated.push_back(&p);
  }
  const std::string holder = room    ? room->Holder
                             : match ? tarn::Sprintf("svrid %d", match->SvrId)
                                     : caller;
  if (!withinBounds(rpc, *rooms, "SSSyncRoomInfo", holder, roomId, room ? 0 : 1,
                    newPlayers(room.get(), seated), res)) {
    return;
  }
  if (!room) {
    room = std::make_shared<S_RoomInfo>();
    room->RoomId = roomId;
    room->Token = req.token();
    room->MaxUser = req.max_user();
    room->RoomName = req.room_name();
    room->Creator = req.creator();
    room->CreateTime = base_admin::NowUnix();
    room->PlayerLimit = limit;
    room->Unmatched = !match;
    room->ReportedBy = match ? std::string() : caller;
    room->Holder = holder;
    if (match) {
      room->Level = match->Level;
      room->GameMode = match->GameMode;
      room->TeamMode = match->TeamMode;
      room->NoReward = match->NoReward;
      room->Addr = match->Addr;
      room->ServerId = match->ServerId;
      room->SvrId = match->SvrId;
      if (match->OrcharWarRes) room->OrcharWarStartTick = match->OrcharWarRes->starttick();
      log::Infof(
          "SSSyncRoomInfo: room_id=%d, level=%d, game_mode=%d, team_mode=%d,svrid=%d, addr=%s",
          roomId, room->Level, room->GameMode, room->TeamMode, room->SvrId, room->Addr);
    }
  }
  {
    auto lock = rooms->WriteLock();
    room->Status = req.status();
  }
  if (room->Addr.empty()) {
    rpc->Refusals.Printf("SSSyncRoomInfo no address", log::kErrorLevel,
                         "SSSyncRoomInfo failed: room address is empty: room_id=%d", roomId);
  }
  // Whose collections may change was not decided (the room's record could not be read): the
  // room's state is kept, its players' collections wait for the report's repeat.
  const bool undecided = DecideGoods(goods) == GoodsVerdict::kNoRecord;
  for (const pb::RoomPlayer* p : seated) {
    UserInfoPtr user = users->GetUser(p->uid());
    if (!user) {
      log::Warnf("SSSyncRoomInfo failed: user_id=%d not found", p->uid());
      continue;
    }
    // One who moved on to a newer room stays there.
    users->Move(user, RoomEvent::kReport, roomId, room->SvrId);
    auto player = std::make_shared<const pb::RoomPlayer>(*p);
    rooms->SetPlayer(room, p->uid(), player);
    if (undecided) {
      undecidedGoods(roomId, res);
      continue;
    }
    if (!GoodsFor(goods, p->uid())) continue;
    calls.push_back([player] {
      UpdateUserCollections(player->uid(), player->unlock_collec_list(), player->collec_list());
    });
  }
  log::Debugf("SSSyncRoomInfo successful: res=%v", tarn::proto::Short(res));
  rooms->AddRoom(roomId, room);
  if (mgr->MatchMgr) mgr->MatchMgr->RemoveMatchRoom(roomId);
}

void syncRoomResultInfo(BattleMgrRpc* rpc, const pb::SSSyncRoomResultInfoReq& req,
                        const std::string& caller, const GoodsFacts& goods, pb::SSCommonRes& res,
                        PeerCalls& calls) {
  BattleMgr* mgr = rpc->Manager;
  const std::string& roomId = req.room_id();
  log::Infof("SSSyncRoomResultInfo successful: room_id=%d", roomId);
  log::Debugf("SSSyncRoomResultInfo successful: req=%v", tarn::proto::Short(req));
  auto rooms = mgr ? mgr->RoomMgr : nullptr;
  auto users = mgr ? mgr->Users() : nullptr;
  RoomPtr room = rooms ? rooms->GetRoom(roomId) : nullptr;
  if (!room || !users) {
    rpc->Refusals.Printf("room not found", log::kErrorLevel, "room not found: %d", roomId);
    res.set_code(kApiNotFound);
    res.set_message("房间不存在");
    return;
  }
  if (!rpc->CallerHoldsLiveRoom(caller, "SSSyncRoomResultInfo", *room, kApiRefused, res)) return;
  if (!PlayersFit(room->Players, req.players(), room->PlayerLimit)) {
    refuseOversized(rpc, "SSSyncRoomResultInfo", roomId, req.players_size(), room->PlayerLimit,
                    res);
    return;
  }
  log::Infof("SSSyncRoomResultInfo: room_id=%d, level=%d, game_mode=%d, team_mode=%d", roomId,
             room->Level, room->GameMode, room->TeamMode);
  if (room->Status == kRoomFinished) {
    log::Warnf("SSSyncRoomResultInfo failed: room already closed: room_id=%d Room.FilishTs=%d",
               roomId, room->FilishTs);
    return;
  }
  std::vector<const pb::RoomPlayer*> reported;
  for (const pb::RoomPlayer& p : req.players()) reported.push_back(&p);
  if (!withinBounds(rpc, *rooms, "SSSyncRoomResultInfo", room->Holder, roomId, 0,
                    newPlayers(room.get(), reported), res)) {
    return;
  }
  for (const pb::RoomPlayer* p : reported) {
    rooms->SetPlayer(room, p->uid(), std::make_shared<const pb::RoomPlayer>(*p));
  }
  std::map<int64_t, std::shared_ptr<const pb::RoomPlayer>> players;
  {
    auto lock = rooms->WriteLock();
    players = room->Players;
  }
  log::Debugf("SSSyncRoomResultInfo successful: res=%v", tarn::proto::Short(res));
  const int32_t finishNum = ReportFinishNum(req.finish_num(), req.area_target_end());
  for (const auto& [uid, p] : players) {
    if (!p) continue;
    UserInfoPtr user = users->GetUser(uid);
    if (!user) continue;
    // The player's goods (collections, weapons) and the result event: only a player of a room a
    // node matched, reported by its battle server.
    if (GoodsFor(goods, uid)) {
      calls.push_back([uid, p] {
        UpdateUserCollections(uid, p->unlock_collec_list(), p->collec_list());
        UpdateUserWeapon(uid, p->weaponinfo());
      });
      mgr->BattleResultEvent(uid, BuildBattleResultEvent(req, *p, room->GameMode, finishNum));
    }
    const std::string userRoom = user->GetRoomId();
    if (users->Move(user, RoomEvent::kResult, roomId).held != RoomHeld::kThis) {
      log::Errorf("SSSyncRoomResultInfo error: user.RoomId=%v, req.RoomId=%v,addr:%v", userRoom,
                  roomId, room->Addr);
    }
  }
  {
    auto lock = rooms->WriteLock();
    room->Status = kRoomFinished;
    room->FilishTs = base_admin::NowUnix();
  }
  // Noted beyond this node's memory of removed rooms: a late report never makes the room again,
  // so its result goes out once.
  calls.push_back([rc = mgr->RedisClient(), roomId] {
    if (!rc) return;
    if (Error err = rc->Set(RoomResultKey(roomId), "1", kRoomResultKeep)) {
      log::Warnf("SSSyncRoomResultInfo result not noted: room_id=%s err=%v", roomId, err);
    }
  });
  log::Debugf("SSSyncRoomResultInfo scheduled: room_id=%s", roomId);
  if (mgr->Proxy) {
    std::weak_ptr<BattleRoomMgr> weak = rooms;
    mgr->Proxy->AfterInvoke(kGameOverRemoveDelay, [weak, roomId] {
      if (auto r = weak.lock()) r->GameOverRemoveRoom(roomId);
    });
  }
}

void battleRemoveRoom(BattleMgrRpc* rpc, const pb::SSBattleRemoveRoomReq& req,
                      const std::string& caller, pb::SSCommonRes& res) {
  BattleMgr* mgr = rpc->Manager;
  auto rooms = mgr ? mgr->RoomMgr : nullptr;
  const std::string& roomId = req.room_id();
  if (RoomPtr room = rooms ? rooms->GetRoom(roomId) : nullptr) {
    if (!rpc->CallerHoldsLiveRoom(caller, "SSBattleRemoveRoom", *room, kApiRefused, res)) return;
    log::Infof("SSBattleRemoveRoom: room_id=%s", roomId);
    rooms->GameOverRemoveRoom(roomId);
    log::Infof("SSBattleRemoveRoom successful: room_id=%s", roomId);
    return;
  }
  log::Warnf("SSBattleRemoveRoom room not found: room_id=%s", roomId);
}

// The user ids a report names, each once.
std::vector<int64_t> reportedUids(
    const google::protobuf::RepeatedPtrField<pb::RoomPlayer>& players) {
  std::set<int64_t> uids;
  for (const pb::RoomPlayer& p : players) uids.insert(p.uid());
  return {uids.begin(), uids.end()};
}

// Whether Redis notes a result for a room this node holds nothing of (not live, no match room,
// not among the recently removed): only such a room could be made again by a late report.
bool resultNoted(BattleMgrRpc* rpc, const std::string& roomId) {
  BattleMgr* mgr = rpc->Manager;
  auto rooms = mgr ? mgr->RoomMgr : nullptr;
  if (!rooms || rooms->GetRoom(roomId) || rooms->RecentlyRemoved(roomId)) return false;
  if (mgr->MatchMgr && mgr->MatchMgr->GetMatchRoom(roomId)) return false;
  auto rc = mgr->RedisClient();
  if (!rc) return false;
  auto [noted, err] = rc->Exists(RoomResultKey(roomId));
  if (err) {
    rpc->Refusals.Printf("SSSyncRoomInfo redis", log::kWarnLevel,
                         "SSSyncRoomInfo result note not read: room_id=%s err=%v", roomId, err);
    return false;
  }
  return noted;
}

}  // namespace

::grpc::Status BattleMgrRpc::SSSyncRoomInfo(::grpc::ServerContext* ctx,
                                            const pb::SSSyncRoomInfoReq* req,
                                            pb::SSCommonRes* res) {
  if (NilRequest(req, res)) return ::grpc::Status::OK;
  SyncRoomInfoFrom(CallerHost(ctx), *req, res, ctx);
  return ::grpc::Status::OK;
}

void BattleMgrRpc::SyncRoomInfoFrom(const std::string& callerHost, const pb::SSSyncRoomInfoReq& req,
                                    pb::SSCommonRes* res, ::grpc::ServerContext* ctx) {
  res->set_code(kApiOK);
  // The id is kept in memory and in Redis.
  if (req.room_id().size() > kMaxRoomIdSize) {
    Refusals.Printf("SSSyncRoomInfo room id", log::kWarnLevel,
                    "SSSyncRoomInfo refused: room_id of %d bytes", req.room_id().size());
    res->set_code(kApiRefused);
    res->set_message("invalid room_id");
    return;
  }
  // Redis is asked here, not on the loop (in place when the call was made on it).
  const bool noted = resultNoted(this, req.room_id());
  GoodsGrant goods = Goods({.method = "SSSyncRoomInfo",
                            .callerHost = callerHost,
                            .roomId = req.room_id(),
                            .uids = reportedUids(req.players())},
                           kApiRefused, nullptr);
  auto calls = std::make_shared<PeerCalls>();
  RunOnLoop(ctx, res, [this, &req, calls, callerHost, noted, &goods](pb::SSCommonRes& r) {
    syncRoomInfo(this, req, callerHost, noted, goods.facts, r, *calls);
  });
  runPeerCalls(this, calls);
}

::grpc::Status BattleMgrRpc::SSSyncRoomResultInfo(::grpc::ServerContext* ctx,
                                                  const pb::SSSyncRoomResultInfoReq* req,
                                                  pb::SSCommonRes* res) {
  if (NilRequest(req, res)) return ::grpc::Status::OK;
  SyncRoomResultInfoFrom(CallerHost(ctx), *req, res, ctx);
  return ::grpc::Status::OK;
}

void BattleMgrRpc::SyncRoomResultInfoFrom(const std::string& callerHost,
                                          const pb::SSSyncRoomResultInfoReq& req,
                                          pb::SSCommonRes* res, ::grpc::ServerContext* ctx) {
  res->set_code(kApiOK);
  GoodsGrant goods = Goods({.method = "SSSyncRoomResultInfo",
                            .callerHost = callerHost,
                            .roomId = req.room_id(),
                            .uids = reportedUids(req.players())},
                           kApiRefused, nullptr);
  // A result closes the room and carries its players' goods: one whose goods could not be
  // decided changes nothing, so its repeat makes them.
  if (DecideGoods(goods.facts) == GoodsVerdict::kNoRecord) {
    undecidedGoods(req.room_id(), *res);
    return;
  }
  auto calls = std::make_shared<PeerCalls>();
  RunOnLoop(ctx, res, [this, &req, calls, callerHost, &goods](pb::SSCommonRes& r) {
    syncRoomResultInfo(this, req, callerHost, goods.facts, r, *calls);
  });
  runPeerCalls(this, calls);
}

::grpc::Status BattleMgrRpc::SSBattleRemoveRoom(::grpc::ServerContext* ctx,
                                                const pb::SSBattleRemoveRoomReq* req,
                                                pb::SSCommonRes* res) {
  if (NilRequest(req, res)) return ::grpc::Status::OK;
  RunOnLoop(ctx, res, [this, req, caller = CallerHost(ctx)](pb::SSCommonRes& r) {
    battleRemoveRoom(this, *req, caller, r);
  });
  return ::grpc::Status::OK;
}

}  // namespace battlemgr::service
