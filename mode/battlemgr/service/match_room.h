// Match rooms: the rooms players create (seq 101) and join (seq 107) until a battle server takes
// them over (its first room report), their start fails, their battle server fails, a player
// deletes a team room (seq 108) or they grow older than an hour.
//
//   auto room = mgr.MatchMgr->FindOneMatchRoom(uid, sceneId, lv, askedAddr);   // dispatch loop
//   auto snap = mgr.MatchMgr->MatchRoomSnapshot(roomId);                        // any task
//
// Rooms are changed under the write lock of matchMutex, on the dispatch loop (and by a room start's
// task, for the battle store it waited for); other tasks read a room through MatchRoomSnapshot (a
// copy made under the read lock) or under ReadLock().
// Lock order: matchMutex before the user table's lock and before a user's MU.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "mode/battlemgr/service/battle_mgr.h"

namespace pb {
class SSOrcharWarRes;
}  // namespace pb

namespace battlemgr::service {

// One player of a match room (the fields of the battle protocol's RoomPlayer a match room uses).
struct RoomPlayer {
  int64_t uid = 0;
  int32_t hp = 100;
  int32_t ready = 1;
};

// The battle store of a solo room, fetched off the dispatch loop from the join on; the room's start
// goes on once it is there. The first Set wins (a fetch that ends after its deadline is ignored).
class PendingStore {
 public:
  void Set(std::string text);
  // Whether Set already ran.
  bool Settled();
  // Runs fn with the text once it is set: at once when it is, else on the thread that sets it.
  void OnReady(std::function<void(std::string)> fn);

 private:
  std::mutex mu_;
  bool done_ = false;
  std::string text_;
  std::vector<std::function<void(std::string)>> waiting_;
};

struct S_MatchInfo {
  std::string RoomId;
  std::string RoomName;  // "MatchRoom_<creator>"
  int32_t SceneID = 0;
  int32_t Level = 0;
  int32_t Status = 0;  // 1 waiting for its start; 3 created on the battle server
  int32_t ServerId = 0;
  int32_t SvrId = 0;
  int64_t Creator = 0;
  int64_t CreateTime = 0;  // Unix seconds
  std::string Addr;        // outer host ":" port
  int32_t MaxUser = 1;
  std::map<int64_t, RoomPlayer> Players;
  int32_t UseGMNote = 0;
  int32_t GameMode = 0;  // 4: orchard war
  std::shared_ptr<const pb::SSOrcharWarRes> OrcharWarRes;
  int32_t TeamMode = 0;  // 1 solo, 2 team
  int32_t NoReward = 0;
  std::string BattleStore;
  // The fetch of BattleStore while it runs (solo rooms).
  std::shared_ptr<PendingStore> StoreFetch;
  // Set once the room's start was armed: a room is started once.
  bool StartArmed = false;
};
using MatchRoomPtr = std::shared_ptr<S_MatchInfo>;

// A match room older than this is dropped by RemoveExpiredMatchRooms.
inline constexpr int64_t kMatchRoomMaxAge = 3600;

class MatchRoomMgr {
 public:
  MatchRoomMgr(BattleMgr* mgr, std::string battleMgrId);

  const std::string Name = "MatchRoomMgr";

  MatchRoomPtr GetMatchRoom(const std::string& roomId);
  // A copy of the room made under the read lock (for tasks other than the dispatch loop).
  std::optional<S_MatchInfo> MatchRoomSnapshot(const std::string& roomId);
  void AddMatchRoom(const std::string& roomId, MatchRoomPtr room);
  void RemoveMatchRoom(const std::string& roomId);
  // Every room of that battle server (the health monitor's cleanup); their players who still
  // point at them are cleared of RoomId and Svrid, and every player is told the room is undone.
  void RemoveErrorMatchRoom(int32_t svrId);
  // Tells each player, who was told of the room, that it is undone: 201 {room_id, -1}, as a failed
  // start does. Whatever the player's record says now (gone on to another room, or gone from
  // memory: then through the locator). Every path that drops a room its players were told of and
  // that no player asked for goes through it.
  void TellUndone(const std::string& roomId, const std::vector<int64_t>& players);
  // A copy of the table.
  std::map<std::string, MatchRoomPtr> GetAllMatchRoom();
  void SetBattleMgrId(const std::string& id);
  std::string GetBattleMgrId();

  // "<ServerId>_<battleMgrId>_<uid>_<now>".
  std::string CreateMatchRoomId(int32_t serverId, int64_t uid);
  // The room of this creator on the chosen battle server in this second, else a new one; none
  // when no battle server can take it.
  MatchRoomPtr FindOneMatchRoom(int64_t uid, int32_t sceneId, int32_t level,
                                const std::string& askedAddr);
  // The team rooms (a new map).
  std::map<std::string, MatchRoomPtr> GetAllTeamMatchRoomList();
  Error AddUserToTeamMatchRoom(int64_t uid, const std::string& roomId);
  // Clears the players' RoomId and Svrid, then drops the team room.
  Error DeleteTeamMatchRoom(int64_t uid, const std::string& roomId);
  // Pushes 260 {op, room} to every player but uid.
  Error BraodCastUpdateTeamMatchRoomInfo(int32_t op, int64_t uid, const std::string& roomId);

  // Drops the rooms created more than maxAge seconds before now, clears the RoomId and Svrid of
  // their players who still point at them and tells every player. Returns how many rooms went.
  int RemoveExpiredMatchRooms(int64_t now, int64_t maxAge = kMatchRoomMaxAge);

  // For changes of a room's fields made outside this class (dispatch loop only).
  std::unique_lock<std::shared_mutex> WriteLock() { return std::unique_lock(matchMutex); }
  std::shared_lock<std::shared_mutex> ReadLock() { return std::shared_lock(matchMutex); }

 private:
  // Drops the rooms drop picks, clears their players who still point at them and tells every
  // player; the rooms gone.
  std::vector<MatchRoomPtr> removeRoomsIf(const std::function<bool(const S_MatchInfo&)>& drop);

  std::map<std::string, MatchRoomPtr> matchRoomsMap;
  std::shared_mutex matchMutex;
  BattleMgr* const battleMgr;
  std::string battleMgrId;  // under matchMutex
};

}  // namespace battlemgr::service
