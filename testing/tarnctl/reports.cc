/*
 * Builds the three requests a battle server sends about one room from a RoomReport and sends them
 * to r.addr as blocking calls. RoomReq fills what all three share, LevelReq adds the level and
 * outcome for the two end-of-game requests, and each Report function sets its remaining fields
 * before it hands the request to Send. A call that fails comes back as an error and leaves *code
 * alone; a reply, whatever its code, comes back as no error.
 */
#include "testing/tarnctl/reports.h"

#include <grpcpp/grpcpp.h>

#include "ss_battle.grpc.pb.h"
#include "tarn/errors/errors.h"

namespace tarnctl {

namespace {

using Stub = pb::BattleMgrApi::Stub;
template <class Req>
using StubCall = ::grpc::Status (Stub::*)(::grpc::ClientContext*, const Req&, pb::SSCommonRes*);

// Sends one report on a channel of its own, within r.timeout.
template <class Req>
tarn::Error Send(const RoomReport& r, const Req& req, StubCall<Req> call, const char* name,
                 int32_t* code) {
  auto stub = pb::BattleMgrApi::NewStub(
      ::grpc::CreateChannel(r.addr, ::grpc::InsecureChannelCredentials()));
  ::grpc::ClientContext ctx;
  // The deadline is a point in time, not a length, and it covers connecting too, since the channel
  // connects only when the call needs it.
  ctx.set_deadline(std::chrono::system_clock::now() + r.timeout);
  pb::SSCommonRes res;
  ::grpc::Status st = ((*stub).*call)(&ctx, req, &res);
  if (!st.ok()) {
    return tarn::errors::New(std::string(name) + ": " + st.error_message() + " (" +
                             std::to_string(static_cast<int>(st.error_code())) + ")");
  }
  // A nonzero code is still a completed call: a reply of -3 returns nullptr and puts -3 in *code.
  if (code != nullptr) *code = res.code();
  return nullptr;
}

// A player of an ongoing room: alive and ready.
void AddPlayer(google::protobuf::RepeatedPtrField<pb::RoomPlayer>* players, int64_t uid) {
  pb::RoomPlayer* p = players->Add();
  p->set_uid(uid);
  p->set_hp(100);
  p->set_ready(1);
}
// A player of the game-over report, keyed by uid.
void AddPlayer(google::protobuf::Map<int64_t, pb::GameOverPlayerInfo>* players, int64_t uid) {
  // operator[] makes the entry when missing, so a uid listed twice fills one entry here but two in
  // the repeated field above.
  pb::GameOverPlayerInfo& p = (*players)[uid];
  p.set_uid(uid);
  p.set_name("player-" + std::to_string(uid));
  p.set_total_damage(1000);
  p.set_max_damage(100);
}

// The room's name, id and players, which every report carries.
template <class Req>
Req RoomReq(const RoomReport& r) {
  Req req;
  req.set_room_name(r.roomName);
  req.set_room_id(r.roomId);
  // The type of the request's players field picks the AddPlayer overload: a list or a map.
  for (int64_t uid : r.players) AddPlayer(req.mutable_players(), uid);
  return req;
}

// The level and outcome the two end-of-game reports add.
template <class Req>
Req LevelReq(const RoomReport& r, bool win) {
  Req req = RoomReq<Req>(r);
  req.set_level_id(r.levelId);
  req.set_level_lv(r.levelLv);
  req.set_level_mode(r.levelMode);
  req.set_is_win(win ? 1 : 0);
  req.set_team_mode(r.teamMode);
  return req;
}

}  // namespace

// Cuts out what stands between the first two underscores: in "1_41_7_1700000000" a is 1 and b is
// 4, so substr(2, 2) gives "41".
std::string NodeOfRoom(const std::string& roomId) {
  auto a = roomId.find('_');
  if (a == std::string::npos) return "";
  auto b = roomId.find('_', a + 1);
  if (b == std::string::npos) return "";
  return roomId.substr(a + 1, b - a - 1);
}

tarn::Error ReportRoomInfo(const RoomReport& r, int32_t status, int32_t* code) {
  auto req = RoomReq<pb::SSSyncRoomInfoReq>(r);
  req.set_status(status);
  req.set_creator(r.creator);
  req.set_token("t-" + r.roomId);
  req.set_max_user(static_cast<int32_t>(r.players.size()));
  return Send(r, req, &Stub::SSSyncRoomInfo, "SSSyncRoomInfo", code);
}

tarn::Error ReportResult(const RoomReport& r, bool win, int32_t* code) {
  auto req = LevelReq<pb::SSSyncRoomResultInfoReq>(r, win);
  req.set_finish_num(1);
  req.set_area_target_end(1);
  req.set_status(6);
  req.set_playing_time(30);
  return Send(r, req, &Stub::SSSyncRoomResultInfo, "SSSyncRoomResultInfo", code);
}

tarn::Error ReportGameOver(const RoomReport& r, bool win, int32_t* code) {
  auto req = LevelReq<pb::SSSyncRoomGameOverInfoReq>(r, win);
  req.set_level_pass_num(1);
  req.set_level_max_num(1);
  req.set_left_sec(r.leftSec);
  return Send(r, req, &Stub::SSSyncRoomGameOverInfo, "SSSyncRoomGameOverInfo", code);
}

}  // namespace tarnctl
