// BattleMgrApi of the battle manager: the service battle servers register with and report to.
// Its own plain gRPC server on etc.cluster.node.addr2 serves only callers in etc.battle.allowPeers.
//
//   BattleMgrRpc rpc(&mgr);
//   rpc.Init();          // before the node starts
//   ...
//   rpc.Close();         // stops the plain server
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mode/battlemgr/service/refusal_log.h"
#include "ss_battle.grpc.pb.h"
#include "tarn/errors/error.h"

namespace tarn::transport {
class Server;
}
namespace tarn::cluster::node {
class Proxy;
}
namespace pb {
class CSBattleGameOverInfoRes;
class CSBattlePlayerInfo;
}  // namespace pb

namespace battlemgr::service {

class BattleMgr;
class Ledger;
struct S_RoomInfo;
struct GoodsAsk;    // goods_rule.h
struct GoodsGrant;  // goods_rule.h

// How long Serve waits for its listener to take connections.
inline constexpr std::chrono::seconds kListenWait{5};
// How many battle servers a node keeps unless etc.battle.maxServers says otherwise.
inline constexpr size_t kDefaultMaxServers = 128;
// How many live rooms, and players in them, one battle server's reports may make this node hold
// unless etc.battle.maxRoomsPerServer and maxUsersPerServer say otherwise.
inline constexpr size_t kDefaultMaxRoomsPerServer = 1000;
inline constexpr size_t kDefaultMaxUsersPerServer = 3000;
// How long an actor hand-over waits for the user's actor.
inline constexpr std::chrono::seconds kActorWait{3};
// How long a loop hand-over waits for the dispatch loop when the call brings no deadline.
inline constexpr std::chrono::seconds kLoopWait{10};
// How many goods changes a battle server's own calls may leave in doubt (cut by its deadline or
// cancel, a settle of a start with no record) before what it adds on its own (starts, item
// removals) is refused, unless etc.battle.maxEnergyDoubts says otherwise. Settles, refunds and
// settlements are never refused for it, nor counted for what outages left in doubt.
inline constexpr int64_t kDefaultMaxEnergyDoubts = 1000;
// The longest room id an energy call may name (it is part of a Redis key).
inline constexpr size_t kMaxRoomIdSize = 256;

struct BattleApiOptions {
  std::string Addr;                     // etc.cluster.node.addr2
  std::vector<std::string> AllowPeers;  // etc.battle.allowPeers
  // TLS of the plain server, off while all are empty; a CA file requires client certificates.
  std::string CertFile;  // etc.battle.certFile
  std::string KeyFile;   // etc.battle.keyFile
  std::string CAFile;    // etc.battle.caFile
  // Room reports, settlements, removals, energy, item and store calls must come from the battle
  // server that holds the room, and a server id an available server holds is not taken over
  // from another address (etc.battle.checkCaller; off for set-ups behind a proxy, where every
  // call comes from the proxy).
  bool CheckCaller = true;
  // How many battle servers this node keeps and checks (etc.battle.maxServers).
  size_t MaxServers = kDefaultMaxServers;
  // How many live rooms, and players in them, one battle server's reports may make this node
  // hold (etc.battle.maxRoomsPerServer, etc.battle.maxUsersPerServer).
  size_t MaxRoomsPerServer = kDefaultMaxRoomsPerServer;
  size_t MaxUsersPerServer = kDefaultMaxUsersPerServer;
  // Refuse the starts and item removals of a battle server whose own calls left more changes in
  // doubt (0: never).
  int64_t MaxEnergyDoubts = kDefaultMaxEnergyDoubts;
};

// The plain server's settings; allowPeers defaults to loopback and the private ranges.
BattleApiOptions BattleApiOptionsFromSettings();

class BattleMgrRpc final : public pb::BattleMgrApi::Service {
 public:
  explicit BattleMgrRpc(BattleMgr* manager) : Manager(manager) {}
  ~BattleMgrRpc() override;
  BattleMgrRpc(const BattleMgrRpc&) = delete;
  BattleMgrRpc& operator=(const BattleMgrRpc&) = delete;

  // Opens the plain server from the settings; an empty addr2 opens nothing (error line).
  void Init();
  // Opens the plain server on o.Addr; the caller sees the failure.
  tarn::Error Serve(const BattleApiOptions& o);
  // The plain server's address ("" when none).
  std::string Addr() const;
  // Stops the plain server and waits for its serving task.
  tarn::Error Close();

  ::grpc::Status SSRegisterBattle(::grpc::ServerContext* ctx, const pb::SSRegisterBattleReq* req,
                                  pb::SSCommonRes* res) override;

  // ---- room reports (battle_api_rooms.cc), on the dispatch loop ----
  ::grpc::Status SSSyncRoomInfo(::grpc::ServerContext* ctx, const pb::SSSyncRoomInfoReq* req,
                                pb::SSCommonRes* res) override;
  ::grpc::Status SSSyncRoomResultInfo(::grpc::ServerContext* ctx,
                                      const pb::SSSyncRoomResultInfoReq* req,
                                      pb::SSCommonRes* res) override;
  ::grpc::Status SSBattleRemoveRoom(::grpc::ServerContext* ctx,
                                    const pb::SSBattleRemoveRoomReq* req,
                                    pb::SSCommonRes* res) override;

  // ---- game-over settlement (settle.cc), on the dispatch loop ----
  ::grpc::Status SSSyncRoomGameOverInfo(::grpc::ServerContext* ctx,
                                        const pb::SSSyncRoomGameOverInfoReq* req,
                                        pb::SSCommonRes* res) override;
  ::grpc::Status SSSyncOrcharWarTimeRewardLevel(::grpc::ServerContext* ctx,
                                                const pb::SSBattleOrcharWarTimeRewardLevelReq* req,
                                                pb::SSCommonRes* res) override;
  // Stores the client's game-over report as each player's latest report in "gamedb".
  void storeLatestBattleReports(::grpc::ServerContext* ctx,
                                const std::shared_ptr<pb::CSBattleGameOverInfoRes>& report);

  // ---- energy, store and login (energy.cc, store.cc, login_cb.cc) ----
  ::grpc::Status SSSyncBattleStore(::grpc::ServerContext* ctx, const pb::SSSyncBattleStoreReq* req,
                                   pb::SSCommonRes* res) override;
  ::grpc::Status SSBattleStartCostEnergy(::grpc::ServerContext* ctx,
                                         const pb::SSBattleStartCostEnergyReq* req,
                                         pb::SSCommonRes* res) override;
  ::grpc::Status SSBattleSettleEnergy(::grpc::ServerContext* ctx,
                                      const pb::SSBattleSettleEnergyReq* req,
                                      pb::SSCommonRes* res) override;
  // The plain server's: refused to every caller there (battle servers), taken from an
  // in-process or asynchronous call (no peer).
  ::grpc::Status SSOnUserLogin(::grpc::ServerContext* ctx, const pb::SSOnUserLoginReq* req,
                               pb::SSCommonRes* res) override;
  ::grpc::Status SSBattleUpdateItem(::grpc::ServerContext* ctx,
                                    const pb::SSBattleUpdateItemReq* req,
                                    pb::SSCommonRes* res) override;

  // ---- the methods a room's battle server calls, as called from callerHost ("": an in-process or
  // asynchronous call, which may act for any room); the gRPC methods pass their peer's host ----
  // ctx (may be null) bounds the wait for the dispatch loop by its deadline.
  void SyncRoomInfoFrom(const std::string& callerHost, const pb::SSSyncRoomInfoReq& req,
                        pb::SSCommonRes* res, ::grpc::ServerContext* ctx = nullptr);
  void SyncRoomResultInfoFrom(const std::string& callerHost, const pb::SSSyncRoomResultInfoReq& req,
                              pb::SSCommonRes* res, ::grpc::ServerContext* ctx = nullptr);
  // ctx (may be null) bounds the calls to the user-data service by its deadline.
  void StartCostEnergyFrom(::grpc::ServerContext* ctx, const std::string& callerHost,
                           const pb::SSBattleStartCostEnergyReq& req, pb::SSCommonRes* res);
  void SettleEnergyFrom(::grpc::ServerContext* ctx, const std::string& callerHost,
                        const pb::SSBattleSettleEnergyReq& req, pb::SSCommonRes* res);
  // ctx (may be null) bounds the item service's call by its deadline.
  void UpdateItemFrom(::grpc::ServerContext* ctx, const std::string& callerHost,
                      const pb::SSBattleUpdateItemReq& req, pb::SSCommonRes* res);
  void SyncBattleStoreFrom(const std::string& callerHost, const pb::SSSyncBattleStoreReq& req,
                           pb::SSCommonRes* res);
  // Who sent a login callback: it ends the player's battle, so only the game's own nodes may.
  enum class LoginCaller {
    kInProcess,    // an in-process or asynchronous call
    kClusterNode,  // a mesh caller from a host of the cluster's registered nodes
    kOther,        // anyone else (a battle server, a stranger): refused
  };
  void UserLoginFrom(LoginCaller caller, const std::string& callerHost,
                     const pb::SSOnUserLoginReq& req, pb::SSCommonRes* res);
  // ctx (may be null) bounds the wait for the dispatch loop and the game service's calls.
  void GameOverFrom(::grpc::ServerContext* ctx, const std::string& callerHost,
                    const pb::SSSyncRoomGameOverInfoReq& req, pb::SSCommonRes* res);

  // The goods rule (goods_rule.h) for a call: reads the room's record (the player's latest room
  // when the call names none), writes it again when this node matched the room and it was lost,
  // and decides. A call refused as a whole is logged and answered code with why.
  GoodsGrant Goods(const GoodsAsk& ask, int32_t code, pb::SSCommonRes* res);

  // ---- hand-overs (battle_api_handover.cc) ----
  using ReplyBody = std::function<void(pb::SSCommonRes& res)>;

  // What becomes of a loop body the loop has not begun when the call's deadline passes.
  enum class Late {
    kDropped,  // it never runs (nothing it does has happened)
    kRuns,     // it still runs (it finishes what the call began)
  };
  // Loop hand-over: runs body on the node's dispatch loop and waits for it to begin until ctx's
  // deadline (LoopWait from now for a call without one, or without ctx), then to its end; in
  // place when the caller already runs on the loop. A node whose loop has closed answers -1
  // "node is closing"; a deadline that passes before the body began answers 4 "deadline
  // exceeded", and a late body (kRuns) owns what it uses and its reply goes nowhere.
  void RunOnLoop(::grpc::ServerContext* ctx, pb::SSCommonRes* res, ReplyBody body,
                 Late late = Late::kDropped);

  // Actor hand-over: runs body in uid's actor and waits at most ActorWait. The body gets a
  // reply of its own: *res takes its result only when it ended within the wait. Work the actor
  // never started answers -1 "actor busy" and is dropped; work that started and outlived the wait
  // answers -1 "actor timeout" (its outcome is not known yet) and its late result goes nowhere.
  // Without an actor the body runs here. req is copied for the body, which may outlive the call.
  template <class Req>
  void RunInUserActor(int64_t uid, const Req& req, pb::SSCommonRes* res,
                      std::function<void(const Req& req, pb::SSCommonRes& res)> body) {
    auto copy = std::make_shared<const Req>(req);
    handOverToActor(uid, res, [copy, body = std::move(body)](pb::SSCommonRes& r) {
      if (body) body(*copy, r);
    });
  }

  // The lines of what callers were refused, bounded per kind.
  RefusalLog Refusals;
  // The lines of goods changes held in doubt: one a second, the rest counted.
  RefusalLog DoubtLines{1};

  BattleMgr* Manager;
  // The actor hand-over's wait (tests shorten it).
  std::chrono::nanoseconds ActorWait = kActorWait;
  // The loop hand-over's wait for a call that brings no deadline of its own.
  std::chrono::nanoseconds LoopWait = kLoopWait;
  // What Init read of etc.battle.checkCaller, maxServers, maxRoomsPerServer and
  // maxUsersPerServer (tests set them).
  bool CheckCaller = true;
  size_t MaxServers = kDefaultMaxServers;
  size_t MaxRoomsPerServer = kDefaultMaxRoomsPerServer;
  size_t MaxUsersPerServer = kDefaultMaxUsersPerServer;
  // A battle server whose own calls left more changes in doubt than this has its starts and item
  // removals refused until they are reconciled (etc.battle.maxEnergyDoubts; 0: never).
  int64_t MaxEnergyDoubts = kDefaultMaxEnergyDoubts;

  // For a call made on the node's dispatch loop (an asynchronous-RPC request, an in-process call
  // made there), which must not wait on a peer: runs fn on a task of the router, counted as its
  // work, then done (when given) on the loop, and answers true. False when the caller is off the
  // loop, there is no router or it is stopping: the caller makes its peer calls itself.
  bool PeerWorkOffLoop(std::function<void()> fn, std::function<void()> done = {});

  // The caller's address ("" for a call without one: in-process or asynchronous RPC).
  static std::string CallerHost(::grpc::ServerContext* ctx);
  // Whether ctx is a call a server took from a peer (in-process and asynchronous calls have
  // none).
  static bool Served(::grpc::ServerContext* ctx);
  // Whether a call from callerHost may act for room roomId of battle server svrId (0: not
  // known). A refusal is logged and answered with code.
  bool CallerHoldsRoom(const std::string& callerHost, const char* method, const std::string& roomId,
                       int32_t svrId, int32_t code, pb::SSCommonRes& res);
  // The same for a live room: one this node did not match is held by the caller whose report
  // made it.
  bool CallerHoldsLiveRoom(const std::string& callerHost, const char* method,
                           const S_RoomInfo& room, int32_t code, pb::SSCommonRes& res);

 private:
  void handOverToActor(int64_t uid, pb::SSCommonRes* res, ReplyBody body);
  // A start that took the energy while a takeover held its claim in doubt gives it back.
  void giveBack(::grpc::ServerContext* ctx, Ledger& ledger, int64_t uid, const std::string& roomId,
                int32_t cost, pb::SSCommonRes* res);

  std::shared_ptr<tarn::transport::Server> server_;
  std::unique_ptr<::grpc::Service> plain_;  // what server_ serves: this, behind the doubt check
  std::thread serving_;
};

// Splits a registration into the battle manager's view of the server's gRPC endpoint: the host of
// svrAddr and the port of grpcAddr. Empty when either is missing or the port is not 1-65535.
struct RegisterAddr {
  std::string host;
  std::string port;
};
RegisterAddr SplitRegisterAddr(const std::string& svrAddr, const std::string& grpcAddr);
// Whether host names a battle server: an IPv4 address a server can have (not 0.0.0.0/8,
// link-local, multicast or broadcast) or a DNS name of at most 253 characters that gRPC does not
// read as one of its address schemes ("unix", "dns", ...).
bool PlainHost(const std::string& host);

// ---- settlement (settle.cc) ----
// The battle's cost in seconds by game mode: 2 the fixed-time level's MaxSec, 4 the orchard war's,
// less left_sec, at least 0; other modes 0. False when the table has no row for levelLv.
std::pair<int32_t, bool> GameOverCostSec(int32_t gameMode, int32_t levelLv, int32_t leftSec);
// endTime - beginTime when beginTime is the smaller, else 0; cut to 32 bits.
int32_t SurviveSec(int64_t beginTime, int64_t endTime);
// The player's records for the game service and for the client (display may be null).
pb::SSBattleSettlePlayerInfo BuildBattleSettlePlayerInfo(const pb::GameOverPlayerInfo& player);
pb::SSMainlineRankDetail BuildMainlineRankDetail(const pb::GameOverPlayerInfo& player);
pb::CSBattlePlayerInfo BuildGameOverPlayerInfo(const pb::GameOverPlayerInfo& player,
                                               const pb::SSBattleSettleDisplayRes* display);

// The loop hand-over of RunOnLoop for any node proxy (a null proxy answers -1: no loop), waiting
// at most until deadline.
void RunOnDispatchLoop(
    tarn::cluster::node::Proxy* proxy, pb::SSCommonRes* res, BattleMgrRpc::ReplyBody body,
    std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max(),
    BattleMgrRpc::Late late = BattleMgrRpc::Late::kDropped);

}  // namespace battlemgr::service
