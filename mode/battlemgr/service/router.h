// Client route 2 (the battle module) and the room start.
//
//   auto router = std::make_shared<BattleMgrRouter>(&mgr);
//   router->Init();                     // before the node starts: adds the route-2 handler
//
// Every route-2 request of a known user is answered exactly once on route 2 with its seq + 100
// (a seq above 1000 is handled as seq - 1000); seq 103 and unknown seqs get no reply. The
// handlers and the room start run on the node's dispatch loop, one at a time.
//
// Peer deadlines: the game services' calls take the gRPC client deadline
// (etc.transport.grpc.client.timeout), the battle-store fetch the web client's time-out, and
// SSCreateRoom/SSUserRoomInfo/SSRemoveRoom etc.battle.createRoomTimeout (5 s when unset).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/base_admin/base_admin.h"
#include "mode/battlemgr/service/battle_mgr.h"

namespace battlemgr::service {

using base_admin::NodeContext;

inline constexpr int32_t kBattleRoute = 2;
inline constexpr std::chrono::seconds kRoomStartDelay{1};
inline constexpr std::chrono::seconds kDefaultCreateRoomTimeout{5};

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

  // Starts the match room (dispatch loop).
  void NotifyEnterBattle(int64_t uid, const std::string& roomId);
  // Pushes the room's address to uid again.
  void NotifyReconnectEnterBattle(int64_t uid, const std::string& roomId);

 private:
  // Arms the room's start once, kRoomStartDelay from now, on the dispatch loop.
  void armRoomStart(int64_t uid, const std::string& roomId);
};

// The room-start calls of the battle manager (GetBattleStoreData, BattleCreateRoom,
// SendToBattleUserInfo, NotifyBattleRemoveRoom, GetRoomToken) are BattleMgr's, in room_start.cc.

// etc.battle.createRoomTimeout, kDefaultCreateRoomTimeout when unset or not positive.
std::chrono::nanoseconds CreateRoomTimeout();

}  // namespace battlemgr::service
