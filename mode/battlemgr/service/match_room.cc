// Match rooms from creation until a battle server takes them over.
#include "mode/battlemgr/service/match_room.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "cs_battle_mgr.pb.h"
#include "cs_code.pb.h"
#include "mode/battlemgr/service/router.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "ss_game.pb.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/errors/teardown.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace battlemgr::service {

namespace log = tarn::log;

namespace {

// A readable form of a room for log lines.
std::string RoomText(const S_MatchInfo& r) {
  // Takes no lock itself: both callers hold matchMutex while the fields are read. Players appears
  // as a count, not as ids.
  return tarn::Sprintf(
      "{RoomId:%s RoomName:%s SceneID:%d Level:%d Status:%d ServerId:%d SvrId:%d Creator:%d "
      "CreateTime:%d Addr:%s MaxUser:%d Players:%d GameMode:%d TeamMode:%d}",
      r.RoomId, r.RoomName, r.SceneID, r.Level, r.Status, r.ServerId, r.SvrId, r.Creator,
      r.CreateTime, r.Addr, r.MaxUser, static_cast<int64_t>(r.Players.size()), r.GameMode,
      r.TeamMode);
}

// Appends v in decimal (as %d writes it).
void AppendDecimal(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 places hold every int64
  // to_chars writes no terminating zero, so the returned end pointer is what bounds the text.
  out.append(buf, end);
}

}  // namespace

MatchRoomMgr::MatchRoomMgr(BattleMgr* mgr, std::string id)
    : battleMgr(mgr), battleMgrId(std::move(id)) {}

// The lock covers only the lookup. The caller gets the live room, still shared with the table, and
// the pointer keeps it alive even after the room is erased.
MatchRoomPtr MatchRoomMgr::GetMatchRoom(const std::string& roomId) {
  std::shared_lock l(matchMutex);
  auto it = matchRoomsMap.find(roomId);
  return it == matchRoomsMap.end() ? nullptr : it->second;
}

// Callbacks are swapped out under the lock and run after it is released, so one of them may call
// Settled or OnReady on this object without a deadlock, and each runs once.
void PendingStore::Set(std::string text) {
  std::vector<std::function<void(std::string)>> run;
  {
    std::lock_guard l(mu_);
    if (done_) return;
    done_ = true;
    text_ = std::move(text);
    run.swap(waiting_);
  }
  // text_ is read without mu_ here: done_ is already true and nothing writes text_ after that.
  // Each callback receives its own copy.
  for (auto& fn : run) fn(text_);
}

bool PendingStore::Settled() {
  std::lock_guard l(mu_);
  return done_;
}

// The check of done_ and the queueing share one critical section with Set's swap: a callback is
// either in waiting_ before the swap or sees done_ and runs at once, so none is lost in between.
void PendingStore::OnReady(std::function<void(std::string)> fn) {
  {
    std::lock_guard l(mu_);
    if (!done_) {
      waiting_.push_back(std::move(fn));
      return;
    }
  }
  fn(text_);
}

// The players are copied, but StoreFetch and OrcharWarRes are shared pointers: the copy points to
// the same fetch and the same result as the live room. An unknown id or a null entry gives
// nullopt.
std::optional<S_MatchInfo> MatchRoomMgr::MatchRoomSnapshot(const std::string& roomId) {
  std::shared_lock l(matchMutex);
  auto it = matchRoomsMap.find(roomId);
  if (it == matchRoomsMap.end() || !it->second) return std::nullopt;
  return *it->second;
}

// A room already stored under this id is replaced without a message to its players.
void MatchRoomMgr::AddMatchRoom(const std::string& roomId, MatchRoomPtr room) {
  std::unique_lock l(matchMutex);
  matchRoomsMap[roomId] = std::move(room);
}

// Drops the table entry and nothing else: no user record is cleared and no player is told, unlike
// removeRoomsIf. An unknown id is a no-op that is still logged.
void MatchRoomMgr::RemoveMatchRoom(const std::string& roomId) {
  {
    std::unique_lock l(matchMutex);
    matchRoomsMap.erase(roomId);
  }
  log::Infof("RemoveMatchRoom roomId: %s", roomId);
}

void MatchRoomMgr::RemoveErrorMatchRoom(int32_t svrId) {
  removeRoomsIf([svrId](const S_MatchInfo& r) { return r.SvrId == svrId; });
}

std::map<std::string, MatchRoomPtr> MatchRoomMgr::GetAllMatchRoom() {
  std::shared_lock l(matchMutex);
  return matchRoomsMap;
}

void MatchRoomMgr::SetBattleMgrId(const std::string& id) {
  std::unique_lock l(matchMutex);
  battleMgrId = id;
}

std::string MatchRoomMgr::GetBattleMgrId() {
  std::shared_lock l(matchMutex);
  return battleMgrId;
}

// The clock moves in whole seconds, so the same server, manager id and uid give the same id twice
// within a second. Server 3, manager "n1" and uid 42 at 1700000000 give "3_n1_42_1700000000".
std::string MatchRoomMgr::CreateMatchRoomId(int32_t serverId, int64_t uid) {
  // "<serverId>_<battleMgrId>_<uid>_<unix seconds>", built in one buffer: a join makes one.
  std::string id;
  id.reserve(64);
  AppendDecimal(id, serverId);
  id += '_';
  {
    // Takes matchMutex because SetBattleMgrId may change the id, so a caller must not already hold
    // that lock.
    std::shared_lock l(matchMutex);
    id += battleMgrId;
  }
  id += '_';
  AppendDecimal(id, uid);
  id += '_';
  AppendDecimal(id, base_admin::NowUnix());
  return id;
}

MatchRoomPtr MatchRoomMgr::FindOneMatchRoom(int64_t uid, int32_t sceneId, int32_t level,
                                            const std::string& askedAddr) {
  auto [addr, svrId, serverId] = battleMgr->GetBattleAddr(501, askedAddr);
  if (addr.empty() || svrId == 0) {
    log::Errorf("battleMgr.GetBattleAddr error: serverId=%d, ip=%s", serverId, askedAddr);
    return nullptr;
  }
  // "host:port": exactly one colon.
  const size_t colon = addr.find(':');
  // "host:7001" has its colon at 4 and splits into "host" and "7001". No colon, or a second one as
  // in a bare IPv6 address, is refused.
  if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos) {
    log::Errorf("battleMgr.GetBattleAddr error: addr=%s", addr);
    return nullptr;
  }
  const std::string inner = addr.substr(0, colon);
  // A view into addr, which must stay unchanged until the port is appended to the room's address
  // below.
  const std::string_view port = std::string_view(addr).substr(colon + 1);
  std::string outer = battleMgr->GetOuterAddrIp(inner);
  log::Infof("battleMgr.FindOneMatchRoom: inner_addr_ip=%s, outer_addr_ip=%s,addr=%s", inner, outer,
             addr);
  // Made before the write lock is taken: CreateMatchRoomId locks matchMutex itself, and a
  // shared_mutex cannot be locked twice by one thread.
  std::string roomId = CreateMatchRoomId(serverId, uid);
  std::unique_lock l(matchMutex);
  // A repeated request within the same second gets the first room back, with the scene and level
  // it was made with; the new arguments are not applied.
  if (auto it = matchRoomsMap.find(roomId); it != matchRoomsMap.end() && it->second) {
    return it->second;
  }
  auto room = std::make_shared<S_MatchInfo>();
  room->RoomId = roomId;
  room->Status = 1;
  room->SceneID = sceneId;
  room->Level = level;
  room->Creator = uid;
  room->CreateTime = base_admin::NowUnix();
  room->ServerId = serverId;
  room->SvrId = svrId;
  room->MaxUser = 1;
  room->Addr = std::move(outer);
  room->Addr += ':';
  room->Addr += port;
  room->RoomName = "MatchRoom_";
  AppendDecimal(room->RoomName, uid);
  room->Players[uid] = RoomPlayer{uid, 100, 1};
  // TeamMode is still 0 here, so the team methods below pass over this room until a caller sets it
  // to 2.
  matchRoomsMap[roomId] = room;
  return room;
}

// The map is new but its rooms are the live ones, so later changes to a room show through it.
std::map<std::string, MatchRoomPtr> MatchRoomMgr::GetAllTeamMatchRoomList() {
  std::map<std::string, MatchRoomPtr> out;
  std::shared_lock l(matchMutex);
  for (const auto& [id, room] : matchRoomsMap) {
    if (!room || room->TeamMode != 2) continue;
    log::Infof("GetAllTeamMatchRoomList: roomId=%s, roomInfo=%v", id, RoomText(*room));
    out[id] = room;
  }
  return out;
}

// A missing room or one that is not a team room is left alone, and the result is nullptr just as
// after an add. Adding a player who is already in resets the entry to hp 100 and ready 1.
Error MatchRoomMgr::AddUserToTeamMatchRoom(int64_t uid, const std::string& roomId) {
  std::unique_lock l(matchMutex);
  auto it = matchRoomsMap.find(roomId);
  if (it == matchRoomsMap.end() || !it->second || it->second->TeamMode != 2) return nullptr;
  auto& players = it->second->Players;
  players[uid] = RoomPlayer{uid, 100, 1};
  // Drops an entry keyed 0, so uid 0 never stays in the room after an add; without such an entry
  // nothing happens.
  players.erase(0);
  return nullptr;
}

Error MatchRoomMgr::DeleteTeamMatchRoom(int64_t uid, const std::string& roomId) {
  (void)uid;
  // The user table is fetched before matchMutex is taken. The moves below then run under that
  // lock, which keeps the order of matchMutex before the users' locks.
  auto users = battleMgr ? battleMgr->Users() : nullptr;
  std::unique_lock l(matchMutex);
  auto it = matchRoomsMap.find(roomId);
  if (it == matchRoomsMap.end() || !it->second || it->second->TeamMode != 2) return nullptr;
  for (const auto& [pid, p] : it->second->Players) {
    // The room's players are cleared of both its id and its server.
    if (users) users->Move(users->FindUser(pid), RoomEvent::kFreed, roomId);
  }
  // The text is built before the erase, which invalidates the iterator and may free the room, so
  // that the log line can be written after the unlock.
  std::string text = RoomText(*it->second);
  matchRoomsMap.erase(it);
  l.unlock();
  log::Infof("DeleteTeamMatchRoom: roomId=%s, roomInfo=%v", roomId, text);
  return nullptr;
}

// The message and the target list are both built under the read lock, and the sends follow after
// it is released. With players 1, 2 and 3 and uid 2, the room info lists all three but only 1 and
// 3 are sent it.
Error MatchRoomMgr::BraodCastUpdateTeamMatchRoomInfo(int32_t op, int64_t uid,
                                                     const std::string& roomId) {
  auto users = battleMgr ? battleMgr->Users() : nullptr;
  std::shared_lock l(matchMutex);
  auto it = matchRoomsMap.find(roomId);
  if (it == matchRoomsMap.end() || !it->second) {
    // A join refused for the client's fault ends here: one line, no stack.
    log::Printf(log::kErrorLevel, "room not found: %s", roomId);
    return nullptr;
  }
  const S_MatchInfo& r = *it->second;
  pb::CSUpdateTeamMatchRoomRes msg;
  msg.set_op(op);
  auto* info = msg.mutable_room_info();
  info->set_room_name(r.RoomName);
  info->set_room_id(r.RoomId);
  info->set_status(r.Status);
  info->set_creator(r.Creator);
  info->set_max_user(r.MaxUser);
  for (const auto& [pid, p] : r.Players) {
    auto* ru = info->add_users();
    ru->set_uid(p.uid);
    ru->set_ready(p.ready);
  }
  std::vector<int64_t> targets;
  for (const auto& [pid, p] : r.Players) {
    if (pid != uid) targets.push_back(pid);
  }
  l.unlock();
  tarn::Dyn data = tarn::proto::Message(msg);
  for (int64_t pid : targets) {
    // The players are pushed to, never made: a player gone from memory gets nothing.
    UserInfoPtr u = users ? users->FindUser(pid) : nullptr;
    if (u) tarn::IgnoreLogged(u->SendMsg(kBattleRoute, pb::CS_UPDATE_TEAM_MATCH_ROOM_RES, data));
  }
  return nullptr;
}

// The comparison is strict: with maxAge 3600, a room created at 1000 is kept at 4600 and dropped
// at 4601.
int MatchRoomMgr::RemoveExpiredMatchRooms(int64_t now, int64_t maxAge) {
  std::vector<MatchRoomPtr> gone =
      removeRoomsIf([&](const S_MatchInfo& r) { return now - r.CreateTime > maxAge; });
  for (const auto& room : gone) {
    log::Infof("RemoveExpiredMatchRooms roomId: %s, createTime: %d", room->RoomId,
               room->CreateTime);
  }
  return static_cast<int>(gone.size());
}

// Works in three steps: erase the picked rooms, free their players' records, then tell the
// players. The first two run under the write lock, so drop must not call a method that takes
// matchMutex.
std::vector<MatchRoomPtr> MatchRoomMgr::removeRoomsIf(
    const std::function<bool(const S_MatchInfo&)>& drop) {
  auto users = battleMgr ? battleMgr->Users() : nullptr;
  std::vector<MatchRoomPtr> gone;
  std::unique_lock l(matchMutex);
  for (auto it = matchRoomsMap.begin(); it != matchRoomsMap.end();) {
    if (it->second && drop(*it->second)) {
      gone.push_back(it->second);
      it = matchRoomsMap.erase(it);
    } else {
      ++it;
    }
  }
  // A player whose room went is in no room: it may create or join another.
  std::vector<std::pair<std::string, std::vector<int64_t>>> told;
  // The ids are copied while the lock is held, so the telling below needs no access to the rooms'
  // player maps.
  for (const auto& room : gone) {
    auto& [roomId, players] = told.emplace_back(room->RoomId, std::vector<int64_t>{});
    for (const auto& [pid, p] : room->Players) {
      players.push_back(pid);
      if (users) users->Move(users->FindUser(pid), RoomEvent::kFreed, room->RoomId);
    }
  }
  // Released before the pushes, so that sending to many players does not hold up other users of
  // the table.
  l.unlock();
  for (const auto& [roomId, players] : told) TellUndone(roomId, players);
  return gone;
}

// Takes no matchMutex. A player found in memory is pushed to directly; for the others the push
// goes through the proxy, addressed by uid, and without a proxy they are skipped.
void MatchRoomMgr::TellUndone(const std::string& roomId, const std::vector<int64_t>& players) {
  auto users = battleMgr ? battleMgr->Users() : nullptr;
  tarn::cluster::node::Proxy* proxy = battleMgr ? battleMgr->Proxy : nullptr;
  pb::CSJoinMatcRoomhRes undone;
  undone.set_room_id(roomId);
  undone.set_code(pb::REQ_ARGS_ERROR);
  const tarn::Dyn data = tarn::proto::Message(undone);
  for (int64_t pid : players) {
    if (users && users->FindUser(pid)) {
      users->PushToUser(pid, kBattleRoute, pb::CS_JOIN_MATCH_ROOM_RES, data);
      continue;
    }
    if (!proxy) continue;
    tarn::cluster::PushArgs args;
    args.Kind = tarn::session::Kind::User;
    args.Target = pid;
    args.Message = std::make_shared<tarn::cluster::Message>(
        tarn::cluster::Message{pb::CS_JOIN_MATCH_ROOM_RES, kBattleRoute, data});
    // The callback may run after this method has returned, so it holds its own copies of pid and
    // roomId. A failed push is logged and not repeated.
    proxy->PushAsync(args, [pid, roomId](Error err) {
      if (err) log::Warnf("room undone, not told: room_id=%s uid=%d err=%v", roomId, pid, err);
    });
  }
}

}  // namespace battlemgr::service
