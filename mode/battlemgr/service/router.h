// Client route 2 (the battle module) and the room start.
//
//   auto router = std::make_shared<BattleMgrRouter>(&mgr);
//   router->Init();                     // before the node starts: adds the route-2 handler
//
// Every route-2 request of a known user is answered exactly once on route 2 with its seq + 100
// (a seq above 1000 is handled as seq - 1000); seq 103 and unknown seqs get no reply. The
// handlers run on the node's dispatch loop, one at a time. A room start is armed and finished on
// the loop; its peer calls (the battle store a solo join began to fetch, the players' data,
// SSCreateRoom) run on tasks meanwhile, so the loop goes on serving other requests. So do a
// re-join's SSRemoveRoom of the user's previous room and an orchard-war join's call for the war's
// state; a start of that room waits for them, so the battle server never drops a room it has just
// made, and the room is made with the war's state.
//
// Peer deadlines: the game services' calls take the gRPC client deadline
// (etc.transport.grpc.client.timeout), the battle-store fetch the web client's time-out, and
// SSCreateRoom/SSUserRoomInfo/SSRemoveRoom etc.battle.createRoomTimeout (5 s when unset).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/base_admin/base_admin.h"
#include "define/define.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/runner_queue.h"
#include "tarn/cluster/node/context.h"

namespace battlemgr::service {

using base_admin::NodeContext;
class PendingStore;
struct S_MatchInfo;
}  // namespace battlemgr::service
namespace pb {
class SSRoomUserInfoRes;
}  // namespace pb
namespace battlemgr::service {

inline constexpr int32_t kBattleRoute = 2;
inline constexpr std::chrono::seconds kRoomStartDelay{1};
inline constexpr std::chrono::seconds kDefaultCreateRoomTimeout{5};
inline constexpr int kStoreFetchers = 32;
inline constexpr int kStartRunners = 32;

class BattleMgrRouter : public std::enable_shared_from_this<BattleMgrRouter> {
 public:
  explicit BattleMgrRouter(BattleMgr* mgr);

  BattleMgr* const Manager;

  // Adds the route-2 handler (no options) to the node's router.
  void Init();
  Error Close() { return nullptr; }

  // The route-2 handler: finds or makes the user and runs the switch on the dispatch loop.
  void handle(NodeContext& ctx);
  // The seq switch.
  void CSReqHandle(NodeContext& ctx);

  void CSJoinMatchRoomReq(NodeContext& ctx);        // 101 -> 201
  void CSMatchRoomReadyReq(NodeContext& ctx);       // 102 -> 202
  void CSBattleListReq(NodeContext& ctx);           // 105 -> 205
  void CSBattleTeamMatchListReq(NodeContext& ctx);  // 106 -> 206
  void CSJoinTeamMatchRoomReq(NodeContext& ctx);    // 107 -> 207
  void CSDeleteTeamMatchRoomReq(NodeContext& ctx);  // 108 -> 208

  // Starts the match room: called on the dispatch loop, returns at once; the outcome (204 to the
  // players, or 201 -1 and the room gone) is applied on the loop when the peer calls are done.
  void NotifyEnterBattle(int64_t uid, const std::string& roomId);
  // Asks the starts and store fetches in flight to stop waiting and waits, at most bound, until
  // none runs; none begins afterwards. Called by the manager's Close and destructor.
  void StopStarts(std::chrono::nanoseconds bound);
  // Room starts and store fetches running off the loop now.
  int WorkInFlight();
  // Runs fn on a task, counted as work (StopStarts waits for it), then done (when given) on the
  // dispatch loop; neither runs once the router stops. False when it was stopping already.
  bool OffLoop(std::function<void()> fn, std::function<void()> done = {});
  // Whether StopStarts was called: work off the loop ends at its next step.
  bool Stopping() const { return stop_.stop_requested(); }
  // Pushes the room's address to uid again.
  void NotifyReconnectEnterBattle(int64_t uid, const std::string& roomId);

 private:
  // Arms the room's start once, kRoomStartDelay from now, on the dispatch loop.
  void armRoomStart(int64_t uid, const std::string& roomId);
  // Dispatch loop: the timer of the armed starts fired; starts those that are due and arms the
  // timer again for the next one.
  void startDue();
  // Arms the timer (under workMu_); none once stopping.
  void armStartTimer(std::chrono::nanoseconds d);
  // The steps of a start after its arming: the players' data once the battle store is there
  // (store: the text when the room had a fetch), then the creation, then the outcome posted to
  // the loop.
  // startFetch queues the start for the start runners: at most kStartRunners tasks, each taking
  // queued starts in order and running fetchPlayers, which hands out the players' calls and
  // waits for them. A burst of starts neither starts pool threads on the loop nor puts more than
  // kStartRunners starts' calls in flight at once.
  void startFetch(const std::string& roomId, std::vector<int64_t> uids,
                  std::optional<std::string> store);
  void runStarts();
  // A start waits for store at most wait: then it goes on with an empty one.
  void waitStore(const std::shared_ptr<PendingStore>& store, std::chrono::nanoseconds wait);
  // The timer for the waits due at due, armed as seq (under workMu_).
  tarn::cluster::node::Timer armStoreTimer(std::chrono::steady_clock::time_point due, uint64_t seq);
  // Dispatch loop: the timer armed as seq fired; ends the waits that are due and arms the timer
  // for the next.
  void storesDue(uint64_t seq);
  void fetchPlayers(const std::string& roomId, const std::vector<int64_t>& uids,
                    std::optional<std::string> store);
  void createRoom(const std::string& roomId, const std::vector<int64_t>& uids,
                  const std::vector<std::shared_ptr<pb::SSRoomUserInfoRes>>& got);
  void finishStart(const std::string& roomId, const std::vector<int64_t>& uids,
                   const std::optional<S_MatchInfo>& room, Error err);
  // What came of telling a started room's players where to go (dispatch loop only).
  struct EnterTold {
    std::string roomId;
    size_t left = 0;  // outcomes still to come
    std::vector<int64_t> told, untold;
    define::Event_BattleEnter event;  // every player's battle-enter event, but for its Uid
  };
  // Dispatch loop: one player's 204 went (err null) or finally could not. Once all are in, a
  // player not told is not left seated in the room: freed, and when nobody was told the start is
  // undone as a failed one is. The players who stay in the room have entered a battle: their
  // events go out then, and only theirs.
  void enterOutcome(const std::shared_ptr<EnterTold>& t, int64_t uid, Error err);
  // Counts work that uses the manager off the loop; false once stopping.
  bool beginWork();
  void endWork();
  // Dispatch loop: fn on a task, then done on the loop; a start of roomId armed meanwhile waits
  // until every such call for the room has ended.
  void beforeStart(const std::string& roomId, std::function<void()> fn,
                   std::function<void()> done = {});
  // The armed start of roomId (dispatch loop), held back while beforeStart calls are running.
  void startWhenReady(int64_t uid, const std::string& roomId);
  // Queues the battle-store fetch of a solo join (counted as work). The fetches run in join
  // order on at most kStoreFetchers tasks: a burst of joins wakes no thread per join and does
  // not crowd the loop out with hundreds of signing threads; the loop starts the first fetcher
  // only, the fetchers start the others. A store already settled (its wait
  // expired, or the router stopped) is not fetched any more.
  void queueStoreFetch(int64_t uid, std::shared_ptr<PendingStore> store);
  void runStoreFetches();
  // Starts a pool task that runs run on this router while the router lives.
  void startRunner(void (BattleMgrRouter::*run)());
  // The time of the clock the node's timers follow: the due times of armed starts and store
  // waits are read on it.
  std::chrono::steady_clock::time_point steadyNow() const;

  std::stop_source stop_;
  std::mutex workMu_;
  std::condition_variable workCv_;
  int work_ = 0;
  // Battle stores that starts wait for, by the end of their wait (under workMu_): one timer, for
  // the first, ends each wait that is due, so a burst of starts arms one timer, not one per
  // room. StopStarts ends them all.
  struct StoreWait {
    std::chrono::steady_clock::time_point due;
    std::weak_ptr<PendingStore> store;
  };
  std::deque<StoreWait> storeWaits_;
  // The node's close waits for every timer armed on it: the router's pending ones (under
  // workMu_, empty when none is) are stopped with it.
  tarn::cluster::node::Timer storeTimer_;  // for storeTimerDue_
  tarn::cluster::node::Timer startTimer_;  // for armed_'s first start
  std::chrono::steady_clock::time_point storeTimerDue_{};
  uint64_t storeTimerSeq_ = 0;  // the pending timer's number; earlier ones do nothing
  struct QueuedFetch {
    int64_t uid = 0;
    std::shared_ptr<PendingStore> store;
  };
  struct QueuedStart {
    std::string roomId;
    std::vector<int64_t> uids;
    std::optional<std::string> store;
  };
  RunnerQueue<QueuedStart> starts_{kStartRunners};
  RunnerQueue<QueuedFetch> fetches_{kStoreFetchers};
  // Rooms with beforeStart calls running, and the starts held back meanwhile (dispatch loop only).
  struct Held {
    int pending = 0;
    std::vector<int64_t> starts;
  };
  std::map<std::string, Held> held_;
  // Starts armed and not yet due, in the order they were armed (dispatch loop only). Every start
  // waits the same delay, so they fall due in this order too and one timer, for the first, serves
  // them all: a burst of joins arms one timer, not one per room.
  struct ArmedStart {
    std::chrono::steady_clock::time_point due;
    int64_t uid = 0;
    std::string roomId;
  };
  std::deque<ArmedStart> armed_;
};

// The room-start calls of the battle manager (GetBattleStoreData, BattleCreateRoom,
// SendToBattleUserInfo, NotifyBattleRemoveRoom, GetRoomToken) are BattleMgr's, in room_start.cc.

// etc.battle.createRoomTimeout, kDefaultCreateRoomTimeout when unset or not positive.
std::chrono::nanoseconds CreateRoomTimeout();

}  // namespace battlemgr::service
