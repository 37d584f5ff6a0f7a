// Live rooms: a match room becomes a live room at its battle server's first report and stays
// until its result has been in for 3 s, the battle server drops it, the room check finds it
// finished or stale, or its battle server fails.
//
//   auto room = mgr.RoomMgr->GetRoom(roomId);          // the record (dispatch loop)
//   auto snap = mgr.RoomMgr->RoomSnapshot(roomId);     // a copy, from any task
//   mgr.RoomMgr->GameOverRemoveRoom(roomId);           // the room, its users, its match room
//
// Records are changed on the dispatch loop only, and always under the write lock of roomMutex,
// so a copy made under the read lock on another task is consistent. The health monitor's
// cleanup reaches the loop through RemoveErrorRoomOnLoop.
// Lock order: roomMutex before the user table's lock and before matchMutex; the user table's
// lock is released before matchMutex is taken. No lock is held across a peer call.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mode/battlemgr/service/battle_mgr.h"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf
namespace pb {
class RoomPlayer;
class SSSyncRoomResultInfoReq;
}  // namespace pb
namespace define {
struct Event_BattleResult;
}  // namespace define

namespace battlemgr::service {

// The most players a room holds (a team room's largest size).
inline constexpr int32_t kMaxRoomPlayers = 3;

struct S_RoomInfo {
  std::string RoomId;
  std::string RoomName;
  int32_t Level = 0;
  int32_t Status = 0;    // as last reported; 6 once the result is in
  int64_t FilishTs = 0;  // Unix seconds of the result
  bool IsGamveOver = false;
  int32_t ServerId = 0;
  int32_t SvrId = 0;
  std::string Token;
  int64_t Creator = 0;
  int64_t CreateTime = 0;  // Unix seconds
  std::string Addr;
  int32_t MaxUser = 0;
  // Every player reported so far, by user id (the battle server's record, replaced whole).
  std::map<int64_t, std::shared_ptr<const pb::RoomPlayer>> Players;
  int32_t GameMode = 0;  // 2 fixed-time mainline, 4 orchard war
  int32_t TeamMode = 0;
  int32_t NoReward = 0;
  int64_t OrcharWarStartTick = 0;
  int32_t CheckCount = 0;  // room checks that found it older than an hour
  // Its game-over report was pushed once; IsGamveOver is set once every player is settled.
  bool GameOverPushed = false;
  // How many players its reports may name in all: its match room's size, else the largest.
  int32_t PlayerLimit = kMaxRoomPlayers;
  // Made from the first report of an id this node did not match: bound to the caller whose report
  // made it ("" an in-process or asynchronous call), as a matched room is to its battle server.
  bool Unmatched = false;
  std::string ReportedBy;
  // Whose rooms it counts among (the bounds of one battle server): "svrid <SvrId>" for a matched
  // room, else ReportedBy.
  std::string Holder;
};

// What one holder's rooms take up.
struct HolderLoad {
  int64_t rooms = 0;
  int64_t players = 0;
};

// The player limit of a room made from a match room of that size.
int32_t RoomPlayerLimit(int32_t maxUser);
// Whether the players a report names fit a room that holds these already.
bool PlayersFit(const std::map<int64_t, std::shared_ptr<const pb::RoomPlayer>>& held,
                const google::protobuf::RepeatedPtrField<pb::RoomPlayer>& reported, int32_t limit);
using RoomPtr = std::shared_ptr<S_RoomInfo>;

// The status a room takes when its result arrives.
inline constexpr int32_t kRoomFinished = 6;
// A room older than this is asked to close at every check and removed at the check after the
// third such one.
inline constexpr int64_t kRoomMaxAge = 3600;
inline constexpr int32_t kRoomMaxOldChecks = 3;
// A finished room stays this long for late reports.
inline constexpr int64_t kRoomFinishedKeep = 30;
// A removed room's id is kept this long, so that a late report does not bring the room back;
// at most kRemovedRoomsMax ids are kept, the oldest going first. A room whose result came is
// also noted in Redis ("battle_room_result:<room id>") for kRoomResultKeep: a late report of it
// makes no room again, however many ids went since.
inline constexpr int64_t kRemovedRoomKeep = 600;
inline constexpr size_t kRemovedRoomsMax = 50000;
inline constexpr std::chrono::hours kRoomResultKeep{24};
// The Redis key of that note.
std::string RoomResultKey(const std::string& roomId);
inline constexpr std::chrono::seconds kCheckRoomPeriod{60};
inline constexpr std::chrono::seconds kGameOverRemoveDelay{3};

// The finish count of a result report: one less when the area target was not reached.
int32_t ReportFinishNum(int32_t finishNum, int32_t areaTargetEnd);
// One player's result event of a report (gameMode: the live room's).
define::Event_BattleResult BuildBattleResultEvent(const pb::SSSyncRoomResultInfoReq& req,
                                                  const pb::RoomPlayer& player, int32_t gameMode,
                                                  int32_t finishNum);

// The battle server's side of the room check: asks it to drop a room. Tests put their own.
class RoomRemover {
 public:
  virtual ~RoomRemover() = default;
  // Logs as the room check does; false when the check stopped early for this room (no address,
  // no client, a failed call).
  virtual bool RemoveRoom(int32_t svrId, const std::string& roomId) = 0;
};

class BattleRoomMgr : public std::enable_shared_from_this<BattleRoomMgr> {
 public:
  BattleRoomMgr(BattleMgr* mgr, std::string battleMgrId);
  ~BattleRoomMgr();
  BattleRoomMgr(const BattleRoomMgr&) = delete;
  BattleRoomMgr& operator=(const BattleRoomMgr&) = delete;

  const std::string Name = "RoomMgr";

  // The record, or none (read lock). Its fields change on the dispatch loop only.
  RoomPtr GetRoom(const std::string& roomId);
  // A copy of the record made under the read lock: for tasks other than the dispatch loop.
  std::optional<S_RoomInfo> RoomSnapshot(const std::string& roomId);
  void AddRoom(const std::string& roomId, RoomPtr room);
  // Removes the room and the users still in it, and the match room of the same id. Returns 0.
  int GameOverRemoveRoom(const std::string& roomId);
  // Removes every room of that battle server and their users; with a reporter, also the rooms
  // this node did not match that it reported (their players told 262 first, as the server's own
  // players were). Returns svrId. Dispatch loop.
  int32_t RemoveErrorRoom(int32_t svrId, const std::string& reporter = "");
  // RemoveErrorRoom on the dispatch loop, waited for (the health monitor's cleanup task).
  int32_t RemoveErrorRoomOnLoop(int32_t svrId, const std::string& reporter = "");
  // Removes a room only a report made (one this node did not match), freeing the users it seated,
  // and does not remember it as removed: its id is a room this node matched (dispatch loop).
  void DropReported(const std::string& roomId);
  // The periodic check (dispatch loop): arms the next run kCheckRoomPeriod later, then checks
  // once; the battle servers of old rooms are asked to drop them on a task of the route-2
  // router's, the rooms collected then go on the loop.
  void CheckRoom();
  // One pass of the check, without arming the next, all on the calling task.
  void checkRoomOnce();
  // Stops the armed check.
  void StopCheckRoom();
  // A copy of the table.
  std::map<std::string, RoomPtr> GetAllRoom();
  void RemoveRoom(const std::string& roomId);
  // "<serverId>_<battleMgrId>_<uid>_<now>".
  std::string CreateRoomId(int32_t serverId, int64_t uid);
  // The number before the first "_": 0 when it is not one, clamped to 32 bits.
  static int32_t GetServerId(const std::string& roomId);
  void SetBattleMgrId(const std::string& id);
  std::string GetBattleMgrId();

  // Changes of a record's fields made outside this class (dispatch loop only).
  std::unique_lock<std::shared_mutex> WriteLock() { return std::unique_lock(roomMutex); }

  // Whether a live room of that id was removed in the last kRemovedRoomKeep seconds.
  bool RecentlyRemoved(const std::string& roomId);

  // Whether uid is a player of the live room roomId, whose result has not come yet.
  bool LivePlayer(const std::string& roomId, int64_t uid);
  // Sets a player of room (a new one counts for its holder once the room is stored). Dispatch
  // loop.
  void SetPlayer(const RoomPtr& room, int64_t uid, std::shared_ptr<const pb::RoomPlayer> player);
  // What the stored rooms of a holder take up.
  HolderLoad LoadOf(const std::string& holder);

  // Tests put their own; empty means SSRemoveRoom on the battle server through the node.
  std::shared_ptr<RoomRemover> Remover;

 private:
  // What one pass of the room check found of a room: old (asked to close), to collect, finished.
  struct CheckFound {
    std::string id;
    int32_t svrId = 0;
    bool old = false;
    bool collectOld = false;
    bool finished = false;
    int64_t filishTs = 0;
    std::string addr;
    std::string players;
  };
  // The steps of a pass: the rooms found (their old-check counts raised), the battle servers
  // asked (answers the rooms to collect), the collected rooms and old match rooms removed.
  std::vector<CheckFound> findChecked(int64_t now);
  // askRemovals stops before the next server when stopped() holds.
  std::vector<std::string> askRemovals(const std::vector<CheckFound>& found,
                                       const std::function<bool()>& stopped = {});
  void removeChecked(const std::vector<std::string>& collected, int64_t now);
  // GameOverRemoveRoom with roomMutex held for writing.
  void gameOverRemoveRoomLocked(const std::string& roomId);
  // Takes a stored room out of the map and its holder's load (roomMutex held for writing).
  std::map<std::string, RoomPtr>::iterator eraseLocked(std::map<std::string, RoomPtr>::iterator it);
  void countLocked(const S_RoomInfo& room, int64_t sign);
  // What a room leaves behind when it goes, roomMutex held for writing: its id among the
  // recently removed.
  void forgetRoomLocked(const std::string& roomId);
  std::shared_ptr<RoomRemover> remover();
  // One info line of the users, actors, match rooms and live rooms held ("held: ...").
  void logHeld();

  std::map<std::string, RoomPtr> roomsMap;
  std::shared_mutex roomMutex;
  BattleMgr* const battleMgr;
  std::string battleMgrId;  // under roomMutex
  // The load of each holder's stored rooms, under roomMutex.
  std::unordered_map<std::string, HolderLoad> holders_;
  // Recently removed ids, under roomMutex: oldest first, and when each went.
  std::deque<std::pair<int64_t, std::string>> removedOrder_;
  std::unordered_map<std::string, int64_t> removedAt_;

  std::mutex checkMu_;
  tarn::cluster::node::Timer checkTimer_;
  bool checkStopped_ = false;
};

}  // namespace battlemgr::service
