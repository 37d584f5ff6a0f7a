// The battle manager: the battle servers that register with this node, the choice of one for a
// new match room, their load statistics in Redis and the health monitor that retires silent ones.
//
//   BattleMgr mgr;
//   mgr.Proxy = &node->GetProxy();
//   mgr.SetRedisClient(rc);            // Init of the base opens one otherwise
//   mgr.InitAddrMap();
//   mgr.AddBattleInfo(info);            // from SSRegisterBattle, on a gRPC task
//   auto [addr, svrId, serverId] = mgr.GetBattleAddr(501, asked);   // on the dispatch loop
//
// Lock order: battleListMutex before a record's mu, and both before the user registry's lock.
// Status and FailCount are atomics: the monitor writes them under the record's lock only while the
// look-ups read Status under the list lock only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/base_admin/base_admin.h"
#include "tarn/errors/error.h"
#include "tarn/errors/errors.h"

namespace tarn::task {
class DefaultPool;
}  // namespace tarn::task

namespace define {
struct Event_BattleEnter;
struct Event_BattleResult;
struct Event_BattleMonster;
}  // namespace define

namespace pb {
class SSRoomUserInfoRes;
}  // namespace pb

namespace battlemgr::service {

using tarn::Error;

class BattleMgrRouter;  // route 2 (router.h)
class BattleMgrRpc;     // BattleMgrApi (battle_api.h)
class BattleRoomMgr;    // live rooms (room_mgr.h)
class MatchRoomMgr;     // match rooms (match_room.h)
class UserMgr;          // users (user_mgr.h), kept in the base's user slot

// One registered battle-server address.
struct S_BattleInfo {
  std::string BattleName;
  int32_t MaxRoom = 0;
  int32_t ServerId = 0;
  int32_t SvrId = 0;
  std::atomic<int32_t> Status{0};  // 0 available, 1 unavailable
  bool IsRetired = false;          // dispatch loop only
  std::string GrpcAddr;
  std::string SvrAddr;
  // The address the registration came from ("" for one without: in-process or asynchronous);
  // the reports about this server's rooms must come from it too.
  std::string CallerHost;
  int64_t LastRegisterTime = 0;
  // The node's count of registrations when it last registered (list lock): of the records of one
  // ServerId, the one registered last is the server's current registration.
  int64_t RegisterSeq = 0;
  int64_t LastHealthCheck = 0;
  std::atomic<int32_t> FailCount{0};
  // Whether GrpcAddr answered a health check: only then is the server chosen for rooms and listed
  // to clients. A registration leaves a new record as the caller made it (false from
  // SSRegisterBattle) and clears it when the address changes or the server was unavailable.
  std::atomic<bool> Answered{false};
  // When the monitor marked it unavailable (or it registered so): the longest unavailable gives
  // its slot to a new registration first.
  int64_t UnavailableSince = 0;
  std::function<void()> monitorCancel;
  mutable std::shared_mutex mu;
};
using BattleInfoPtr = std::shared_ptr<S_BattleInfo>;

// User ids per Svrid.
using SvridMap = std::map<int32_t, std::vector<int64_t>>;

// What the battle manager needs of its user registry; the registry in the base's user slot
// implements it.
class BattleUsers {
 public:
  virtual ~BattleUsers() = default;
  virtual SvridMap SvridPlaying() = 0;
  // The users of one battle server and their number; by default picked out of SvridPlaying.
  virtual std::vector<int64_t> SvridUsers(int32_t svrid);
  virtual int64_t SvridLoad(int32_t svrid);
  // Tells every user in memory on that battle server that the battle failed.
  virtual void NotifyBattleError(int32_t svrid) = 0;
};

// Whether count users make a server of that room capacity full: a capacity of 5 or less counts
// as 10, and the server is full past 30 % of it (64-bit, so no capacity overflows).
bool SvridFull(int64_t count, int32_t maxRoom);
// The registry form: counts the users of svrid in the map and logs as the registry does.
bool CheckUserIsSvridPlaying(const SvridMap& users, int32_t svrid, int32_t maxRoom);

// The outcome of one ping.
struct PingResult {
  enum Kind { kOK, kClientError, kNoClient, kCallError, kEmpty };
  Kind kind = kOK;
  Error err;
};

// Pings a battle server's BattleApi.
class BattlePinger {
 public:
  virtual ~BattlePinger() = default;
  virtual PingResult Ping(const std::string& grpcAddr, int32_t serverId, int32_t ts,
                          std::chrono::nanoseconds deadline) = 0;
};

// The pinger of the node: a direct "battleapi" client over the node's mesh client maker.
std::shared_ptr<BattlePinger> NewProxyPinger(tarn::cluster::node::Proxy* proxy);

inline constexpr std::chrono::seconds kPingDeadline{2};
// The threads that ping, shared by every pass: a pass over N hung servers takes
// ceil(N / kMonitorWorkers) ping deadlines.
inline constexpr int kMonitorWorkers = 16;
// How long a server left alone by the monitor (unavailable, no longer pinged) stays listed after
// its last check, when etc.battle.dropUnavailableAfter is unset or not positive.
inline constexpr std::chrono::hours kDefaultDropUnavailableAfter{1};
// etc.battle.dropUnavailableAfter in whole seconds, read at every pass.
std::chrono::seconds DropUnavailableAfter();
inline constexpr int64_t kHealthGrace = 15;      // seconds after a registration
inline constexpr int32_t kLeastLoadLimit = 300;  // a lighter server is chosen without the full rule
inline constexpr std::chrono::seconds kStatsPeriod{180};
inline constexpr std::chrono::hours kPlayingExpire{24 * 180};
inline constexpr std::chrono::seconds kFirstJobDelay{60};  // statistics and room check
inline constexpr size_t kUserDBQueueSize = 1000;

class BattleMgr : public base_admin::BaseMgr {
 public:
  BattleMgr();
  ~BattleMgr() override;

  // Builds and arms the parts in order (before the node starts): the service base, the address
  // map, the room managers, the user registry, route 2, BattleMgrApi, the monitor, the event bus
  // and the two periodic jobs (first run 60 s later).
  void Init() override;
  // Cancels the records' monitors, stops the health monitor, the pending statistics run and room
  // check (pending work would hold the closing node until its wait ends), stops the plain
  // BattleMgrApi server and releases every user and user actor.
  Error Close() override;

  // ---- battle-server list ----
  void AddBattleInfo(BattleInfoPtr info);
  // AddBattleInfo with the registration's checks, made under the list lock: a server id that an
  // available server holds, registered from another caller, is refused, and so is a new record
  // past maxServers unless an unavailable one gives it its slot (the longest unavailable first).
  // *listed (when given) gets the record that holds the registration.
  Error AdmitBattleInfo(BattleInfoPtr info, size_t maxServers, BattleInfoPtr* listed = nullptr);
  // The monitor's check of a registration's address, made at once on the calling task, whether
  // or not the monitor has started (never on the dispatch loop, never more than kMonitorWorkers
  // at a time, never once the monitor was stopped: else the monitor's next pass makes it). An
  // answer lets the server be chosen.
  void CheckRegistration(const BattleInfoPtr& info);
  // Whether a call from callerHost may act for the rooms of battle server svrId (0: a room whose
  // server is not known, which any registered server may report): the host its ServerId's current
  // registration came from. A call without an address (in-process or asynchronous) may.
  bool CallerHoldsServer(const std::string& callerHost, int32_t svrId);
  // The host the calls of the battle server serverId come from as it registered with this node
  // last ("" when it did not register here).
  std::string CurrentServerHost(int32_t serverId);
  std::string GetBattleLB(int32_t serverId, const std::string& svrAddr);
  void InitAddrMap();
  std::string GetOuterAddrIp(const std::string& innerIp) const;
  std::tuple<std::string, int32_t, int32_t> GetBattleAddr(int32_t id, const std::string& ip);
  bool IsRetire(int32_t serverId);
  // The statistics job, re-armed every kStatsPeriod: each server's retire switch is read from
  // Redis and its user count written there. Run on the dispatch loop, it asks Redis on a task of
  // the router and applies the switches on the loop afterwards; elsewhere, in place.
  void GetLeastPlayerBattleInfo();
  // The client-facing address of every available server whose address answered, in list order.
  std::vector<std::string> GetAllBattleAddr();
  std::string GetBattleGrpcAddr(int32_t svrId);
  // The host battle server svrId's calls come from ("" when it is not listed).
  std::string ServerHost(int32_t svrId);
  BattleInfoPtr GetBattleInfo(int32_t serverId);
  // A copy of the list, in registration order.
  std::vector<BattleInfoPtr> BattleList();

  std::map<std::string, std::string> AddrMap;

  // ---- the parts Init builds (empty before it) ----
  std::shared_ptr<BattleMgrRouter> router;
  std::shared_ptr<BattleMgrRpc> rpc;
  std::shared_ptr<BattleRoomMgr> RoomMgr;
  std::shared_ptr<MatchRoomMgr> MatchMgr;
  std::string WebUrl;
  // The user registry in the base's slot, as the battle manager's own type (null before Init).
  std::shared_ptr<service::UserMgr> Users() const;  // qualified: the base has UserMgr()

  // ---- room start (room_start.cc) ----
  std::string GetBattleStoreData(int64_t uid);
  Error BattleCreateRoom(const std::string& roomId,
                         const std::vector<std::shared_ptr<pb::SSRoomUserInfoRes>>& users);
  Error SendToBattleUserInfo(const std::string& roomId, int64_t uid,
                             const pb::SSRoomUserInfoRes& info);
  Error NotifyBattleRemoveRoom(const std::string& roomId);
  std::string GetRoomToken(int64_t uid);

  // ---- battle events (events.h) ----
  // Queue a copy of the record for the event bus; never block. The user id is not used.
  void BattleEnterEvent(int64_t uid, const define::Event_BattleEnter& ev);
  void BattleResultEvent(int64_t uid, const define::Event_BattleResult& ev);
  // Looks the user up first (creating it as every lookup does); user id 0 publishes nothing.
  void BattleMonsterEvent(int64_t uid, const define::Event_BattleMonster& ev);
  // The Kafka event bus from etc.eventbus.kafka.* as this manager's bus (what Init does).
  void InitEvent();

  // ---- health monitor ----
  void StartBattleMonitor();
  void StopBattleMonitor();
  bool IsBattleAvailable(int32_t svrid);
  // One pass over every record, checked on the monitor's pool; returns when each check has ended.
  // Records left alone for DropUnavailableAfter() are dropped first. Nothing a check throws
  // leaves it.
  void monitorAllBattles();
  void monitorBattleHealth(const BattleInfoPtr& info);
  bool checkBattleHealth(const BattleInfoPtr& info, bool logFailure);
  void markBattleAvailable(const BattleInfoPtr& info);
  void markBattleUnavailable(const BattleInfoPtr& info);
  // reporter: the host whose reports of rooms this node did not match go with the server ("" none).
  void cleanupUnavailableBattleRooms(int32_t serverId, int32_t svrId, const std::string& grpcAddr,
                                     const std::string& reporter = "");
  // The host whose reports went with info when it fails: the host it registered from, unless
  // another available server registered from there too (then nothing tells whose a room is: "").
  std::string UnmatchedReporter(const BattleInfoPtr& info);

  int64_t healthCheckInterval = 3;
  // Tests put their own pinger here; empty means the node's.
  std::shared_ptr<BattlePinger> Pinger;
  // The room managers' share of a cleanup (match rooms, then live rooms), set when they exist.
  // CleanRoomsOnFailure sets them to MatchMgr's and RoomMgr's (Init does).
  void CleanRoomsOnFailure();
  std::function<void(int32_t svrId)> RemoveErrorMatchRoom;
  std::function<void(int32_t svrId, const std::string& reporter)> RemoveErrorRoom;

 protected:
  // The user registry as the battle manager sees it (none: no users).
  std::shared_ptr<BattleUsers> battleUsers() const;
  // GetUser of the user registry for an event: false only when there is no user.
  bool lookupEventUser(int64_t uid);

 private:
  SvridMap svridPlaying() const;
  // AddBattleInfo; with maxServers > 0 the checks of AdmitBattleInfo. The record holding the
  // registration, or the refusal.
  [[nodiscard]] std::pair<BattleInfoPtr, Error> storeBattleInfo(BattleInfoPtr info,
                                                                size_t maxServers);
  // The checks of AdmitBattleInfo that need no Redis, made before it is asked (list lock held).
  Error admitLocked(const S_BattleInfo& info, size_t maxServers, bool known) const;
  // CurrentServerHost with the list lock held.
  std::string currentServerHostLocked(int32_t serverId) const;
  // Marks info as answered when its address is still addr.
  void markAnswered(const BattleInfoPtr& info, const std::string& addr);
  std::shared_ptr<BattlePinger> pinger();
  // Drops the records that are unavailable, no longer pinged and last checked at least
  // DropUnavailableAfter() ago.
  void dropLongUnavailable();
  // This host's private address for GetBattleAddr ("" when it has none), read again at most
  // once a second: reading it walks the network interfaces, too slow for every join.
  std::string ownIP();

  std::mutex ownIpMu_;
  std::string ownIp_;                              // under ownIpMu_
  std::chrono::steady_clock::time_point ownIpAt_;  // under ownIpMu_: when ownIp_ was read
  bool ownIpRead_ = false;                         // under ownIpMu_

  std::shared_mutex battleListMutex;
  std::vector<BattleInfoPtr> battleList;
  int32_t battleCount = 0;
  int64_t registrations_ = 0;  // under battleListMutex: RegisterSeq's count

  // The monitor task and its stop signal.
  struct StopSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  std::mutex monitorStopMutex;
  std::shared_ptr<StopSignal> monitorStopChan;
  std::vector<std::jthread> monitorTasks_;  // under monitorStopMutex; joined at destruction
  bool monitorStopped_ = false;             // under monitorStopMutex: StopBattleMonitor ran
  // The threads the checks run on (at most kMonitorWorkers, made as needed and kept).
  std::shared_ptr<tarn::task::DefaultPool> monitorPool_;
  std::mutex pingerMu_;
  std::atomic<int> registrationChecks_{0};  // CheckRegistration's checks under way
  std::mutex statsMu_;
  tarn::cluster::node::Timer statsTimer_;
  tarn::cluster::node::Timer checkRoomTimer_;  // the first room check, under statsMu_
  bool closed_ = false;                        // under statsMu_: no more statistics runs are armed
};

}  // namespace battlemgr::service
