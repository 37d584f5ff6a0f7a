// The battle manager's users: S_UserInfo (the base user plus the room it is in), the registry
// UserMgr that creates a user and its actor on the first look-up, and the user actor
// "battlemgr_user" (route 10) with its process-wide registry.
//
//   auto users = std::make_shared<UserMgr>(&mgr, dbQueue);
//   mgr.SetUserMgr(users);
//   auto u = users->GetUser(uid);        // found or made (and its actor spawned)
//   users->Move(u, RoomEvent::kJoin, roomId, svrId);   // his room by player_rooms.h, under MU
//
// Nothing of a user is stored: a user lives only while the process lives.
//
// Lock order: the registry's creation lock, then the base table lock, then a user's MU, then
// the Svrid index's lock (taken last, nothing is taken under it). The actor is spawned and
// killed with none of them held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/base_admin/base_admin.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/player_rooms.h"

namespace pb {
class SSRoomUserInfoRes;
class SSOrcharWarRes;
}  // namespace pb

namespace battlemgr::service {

inline constexpr char kUserActorKind[] = "battlemgr_user";
inline constexpr char kUserActorTag[] = "[BattlemgrUserActor]";
// The user actor's route; route 2 is never handed to it (see router.h).
inline constexpr int32_t kUserActorRoute = 10;
// The mode name of the second node binding of every user.
inline constexpr char kUserModeName[] = "battleapi";

class UserMgr;
class BattleMgrRouter;

class S_UserInfo : public base_admin::BaseUser {
 public:
  S_UserInfo(int64_t uid, service::UserMgr* owner, BattleMgr* mgr);

  // The room the user is in ("" none) and its battle server's SvrId (0 none). The node moves
  // him by the events of his rooms (UserMgr::Move); the setters put him somewhere outright.
  std::string GetRoomId() const;
  int32_t GetSvrid() const;
  void SetRoomId(const std::string& roomId);
  void SetSvrid(int32_t svrid);
  void SetRoom(const std::string& roomId, int32_t svrid);
  void ClearRoom();
  // Both, read together.
  std::pair<std::string, int32_t> Room() const;
  // Where he is against roomId.
  RoomHeld Held(const std::string& roomId) const;

  // Items through the item service (items.h): adds are not waited for, removals are.
  Error AddItems(const std::map<int32_t, int32_t>& items, int32_t reason) override;
  Error SubItems(const std::map<int32_t, int32_t>& items, int32_t reason) override;

  // Nothing of a battle-manager user is stored.
  void ToDB() override {}
  void SyncToDB() {}

  // The player's battle data from equipapi, udataapi and collectionsapi; none when a call fails.
  std::shared_ptr<pb::SSRoomUserInfoRes> GetUserBattleInfo();
  // The orchard-war state from gameapi; none when the call fails or answers for another user.
  std::shared_ptr<pb::SSOrcharWarRes> GetOrcharWarInfo();

  service::UserMgr* const Owner;
  BattleMgr* const Manager;

 private:
  friend class service::UserMgr;
  // Under MU; a Svrid change moves the user in the owner's index while it is indexed.
  void setSvridLocked(int32_t svrid);
  RoomHeld heldLocked(const std::string& roomId) const;
  // The table's row for e of roomId against where he is, applied under MU (svrid goes with a room
  // he moves into).
  RoomStep move(RoomEvent e, const std::string& roomId, int32_t svrid);

  std::string room_id_;   // under MU
  int32_t svrid_ = 0;     // under MU
  bool indexed_ = false;  // under MU: counted in Owner's Svrid index (only while in its table)
};
using UserInfoPtr = std::shared_ptr<S_UserInfo>;

class BattlemgrUserActor : public base_admin::BaseUserActor,
                           public std::enable_shared_from_this<BattlemgrUserActor> {
 public:
  BattlemgrUserActor(base_admin::Actor* actor, int64_t uid, UserInfoPtr user,
                     std::shared_ptr<BattleMgrRouter> router, BattleMgr* mgr);

  // Registers the actor and its route-10 handler.
  void Init() override;
  // Leaves the registry (only when the registry still names this actor).
  void Destroy() override;
  // The route-2 switch, inside the actor.
  void CSReqHandle(base_admin::NodeContext& ctx);

  const UserInfoPtr User;
  const std::shared_ptr<BattleMgrRouter> Router;
  BattleMgr* const Manager;
};

// The process-wide registry of the battle manager's user actors, by user id.
base_admin::ActorRegistry<BattlemgrUserActor>& battlemgrActorRegistry();

// (Re)spawns uid's actor on the node and binds it to the user.
void spawnBattlemgrUserActor(base_admin::NodeProxy& proxy, BattleMgr* mgr, int64_t uid);

// The outcome of handing work to a user's actor.
enum class ActorRun {
  kDone,     // ran to its end within the wait
  kBusy,     // never started within the wait, and never will ("actor busy")
  kTimeout,  // started but did not end within the wait; it goes on in the actor
  kNoActor,  // the user has no actor
};

class UserMgr : public base_admin::BaseUserMgr, public BattleUsers {
 public:
  explicit UserMgr(BattleMgr* mgr, std::shared_ptr<base_admin::MgrDBChan> dbQueue = nullptr);

  const std::string Name = "UserMgr";

  // A new record, not in the table.
  base_admin::UserPtr InitUser(int64_t uid) override;
  // Makes the record, stores it, spawns the actor.
  base_admin::UserPtr AddUser(int64_t uid) override;
  // Found or made; none for uid 0.
  base_admin::UserPtr GetUserByID(int64_t uid) override;
  void Init() override;
  // Removes the user and ends its actor (without waiting for a running body). Its node bindings
  // are released afterwards, off the caller (BaseUserMgr::RemoveUser).
  void RemoveUser(int64_t uid) override;

  // The look-up the battle manager uses: found or made; none for uid 0.
  UserInfoPtr GetUser(int64_t uid);
  // What event e of room roomId does to u, by the table of player_rooms.h (svrid: the room's
  // battle server, for a room he moves into); a record that leaves the node is removed. Nothing
  // for no user.
  RoomStep Move(const UserInfoPtr& u, RoomEvent e, const std::string& roomId, int32_t svrid = 0);
  // Found only: removal and broadcast paths never make users.
  UserInfoPtr FindUser(int64_t uid);

  // Pushes to a user in memory through the gate its session came by while the record holds one,
  // so no locator look-up is needed (the locator may be away); else, or when that gate cannot take
  // it, by the locator. then (may be empty) gets the outcome on any thread: at once, or once the
  // locator's look-up has ended (it gives up while the locator stays away). Failures are logged.
  void PushToUser(int64_t uid, int32_t route, int32_t seq, const tarn::Dyn& data,
                  std::function<void(Error)> then = {});

  // Pushes 262 {room_id, -17} to every user whose Svrid is svrid.
  void NotifyBattleError(int32_t svrid) override;
  // These read the Svrid index, kept as users change rooms and come and go, so a battle-server
  // choice costs per server, not per user held.
  SvridMap SvridPlaying() override;
  std::vector<int64_t> SvridUsers(int32_t svrid) override;
  int64_t SvridLoad(int32_t svrid) override;
  bool CheckUserIsSvridPlaying(int32_t svrid, int32_t maxRoom);

  // Runs fn in uid's actor and waits at most timeout. Work that has not started when the wait
  // ends is dropped (kBusy): the caller answers for it and it never runs later.
  ActorRun InvokeUserActor(int64_t uid, std::chrono::nanoseconds timeout, std::function<void()> fn);

  BattleMgr* battleMgr() const { return battleMgr_; }

 private:
  friend class S_UserInfo;  // moves itself in the index when its Svrid changes
  // Find-or-create; created tells whether this call made the record.
  UserInfoPtr findOrCreate(int64_t uid, bool* created);
  // Under createMu_: puts u in the table (and the index) in place of any record of that id.
  void addToTable(int64_t uid, const UserInfoPtr& u);
  // The index, under svridMu_ (taken under a user's MU).
  void indexAdd(int32_t svrid, int64_t uid);
  void indexRemove(int32_t svrid, int64_t uid);
  void index(const UserInfoPtr& u);
  void unindex(const UserInfoPtr& u);

  BattleMgr* const battleMgr_;
  // Serialises find-or-create so two callers for a new id get one record and one actor; removal
  // takes it too, so the table and the index change together. Nothing under it waits for the
  // locator: a removal takes the record out under it and releases the bindings afterwards.
  std::mutex createMu_;
  // User ids of the table's records by their Svrid (0 included); empty sets are dropped. Hashed:
  // every join moves its user, and a tree of thousands of ids costs a miss per level; the rare
  // readers sort what they copy out.
  std::mutex svridMu_;
  std::map<int32_t, std::unordered_set<int64_t>> svridUsers_;
};

}  // namespace battlemgr::service
