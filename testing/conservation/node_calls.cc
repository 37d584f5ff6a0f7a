/*
 * Makes blocking gRPC calls to a node's BattleMgrApi and folds each outcome into an Answer. The
 * call wrappers fill a request and pass it, with the matching stub method, to Ask, which gets its
 * stub from a cache shared by all callers. Nothing is retried here: a failed call comes back as an
 * Answer the caller must inspect. Report sends nothing and only builds the game-over record.
 */
#include "testing/conservation/node_calls.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "ss_battle.grpc.pb.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace conservation {

using namespace std::chrono_literals;

namespace {

// Keeps one stub per address string until the process ends, so later calls reuse its channel. The
// lock covers only the lookup and insertion; the RPC runs after it is released, so a slow node
// does not hold up calls to others.
std::shared_ptr<pb::BattleMgrApi::Stub> StubFor(const std::string& addr) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<pb::BattleMgrApi::Stub>> stubs;
  std::lock_guard l(mu);
  auto& s = stubs[addr];
  if (!s) {
    // Creating the channel does not wait for a connection: an unreachable node shows up later, in
    // the call's status.
    s = pb::BattleMgrApi::NewStub(
        ::grpc::CreateChannel(addr, ::grpc::InsecureChannelCredentials()));
  }
  return s;
}

// One call to a node's BattleMgrApi, answered with an SSCommonRes.
template <class Req>
Answer Ask(const std::string& addr, const Req& req,
           ::grpc::Status (pb::BattleMgrApi::Stub::*call)(::grpc::ClientContext*, const Req&,
                                                          pb::SSCommonRes*),
           std::chrono::milliseconds deadline = kCallDeadline) {
  ::grpc::ClientContext ctx;
  // gRPC takes a point in time, not a duration, so it is worked out afresh for each call.
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  pb::SSCommonRes res;
  ::grpc::Status st = ((*StubFor(addr)).*call)(&ctx, req, &res);
  // The 0 is only a filler, so check answered before code. A passed deadline does not tell whether
  // the node applied the call.
  if (!st.ok()) return {false, 0, st.error_message()};
  return {true, res.code(), res.message()};
}

}  // namespace

Answer StartCost(const std::string& addr, int64_t uid, const std::string& room, int32_t cost,
                 std::chrono::milliseconds deadline) {
  pb::SSBattleStartCostEnergyReq req;
  req.set_uid(uid);
  req.set_room_id(room);
  req.set_cost_energy(cost);
  return Ask(addr, req, &pb::BattleMgrApi::Stub::SSBattleStartCostEnergy, deadline);
}

// Both amounts go out unchecked: pre 1700 with actual 1705 is sent as is, and the clamping is left
// to the node.
Answer SettleEnergy(const std::string& addr, int64_t uid, const std::string& room, int32_t pre,
                    int32_t actual, std::chrono::milliseconds deadline) {
  pb::SSBattleSettleEnergyReq req;
  req.set_uid(uid);
  req.set_room_id(room);
  req.set_pre_cost_energy(pre);
  req.set_actual_cost_energy(actual);
  return Ask(addr, req, &pb::BattleMgrApi::Stub::SSBattleSettleEnergy, deadline);
}

Answer RemoveItems(const std::string& addr, int64_t uid, const std::string& room, int32_t count,
                   std::chrono::milliseconds deadline) {
  pb::SSBattleUpdateItemReq req;
  req.set_uid(uid);
  req.set_room_id(room);
  (*req.mutable_items())[kItem] = count;
  // The direction lies in the op type, so count is passed without a sign change.
  req.set_op_type(kOpRemove);
  return Ask(addr, req, &pb::BattleMgrApi::Stub::SSBattleUpdateItem, deadline);
}

Answer AddItems(const std::string& addr, int64_t uid, const std::string& room, int32_t count,
                std::chrono::milliseconds deadline) {
  pb::SSBattleUpdateItemReq req;
  req.set_uid(uid);
  req.set_room_id(room);
  (*req.mutable_items())[kAddedItem] = count;
  req.set_op_type(kOpAdd);
  return Ask(addr, req, &pb::BattleMgrApi::Stub::SSBattleUpdateItem, deadline);
}

Answer Result(const std::string& addr, const Battle& b) {
  pb::SSSyncRoomResultInfoReq req;
  req.set_room_id(b.room);
  req.set_level_id(kLevel);
  req.set_level_lv(kLevel);
  req.set_is_win(1);
  pb::RoomPlayer* p = req.add_players();
  p->set_uid(b.uid);
  pb::SSWeaponRes* w = p->add_weaponinfo();
  w->set_wid(b.weapon);
  w->set_weapon_id(1);
  w->set_level(1);
  (*p->mutable_unlock_collec_list())[b.collection].set_collect_id(b.collection);
  return Ask(addr, req, &pb::BattleMgrApi::Stub::SSSyncRoomResultInfo);
}

Answer UserLogin(const std::string& addr, int64_t uid) {
  pb::SSOnUserLoginReq req;
  req.set_uid(uid);
  return Ask(addr, req, &pb::BattleMgrApi::Stub::SSOnUserLogin);
}

// The battle's player is both creator and sole member; uid 50001 gives the room name
// MatchRoom_50001.
tarnctl::RoomReport Report(const std::string& addr, const Battle& b) {
  tarnctl::RoomReport r;
  r.addr = addr;
  r.roomId = b.room;
  r.roomName = "MatchRoom_" + std::to_string(b.uid);
  r.creator = b.uid;
  r.players = {b.uid};
  r.levelId = kLevel;
  r.levelLv = kLevel;
  r.levelMode = 2;
  r.teamMode = 1;
  r.timeout = 10s;
  return r;
}

std::string Answer::Text() const {
  return answered ? tarn::Sprintf("%d %q", code, message) : "not answered: " + message;
}

}  // namespace conservation
