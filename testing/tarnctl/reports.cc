#include "testing/tarnctl/reports.h"

#include <grpcpp/grpcpp.h>

#include "ss_battle.grpc.pb.h"
#include "tarn/errors/errors.h"

namespace tarnctl {

namespace {

template <class Req, class Call>
tarn::Error Invoke(const RoomReport& r, const Req& req, Call call, const char* name,
                   int32_t* code) {
  auto channel = ::grpc::CreateChannel(r.addr, ::grpc::InsecureChannelCredentials());
  auto stub = pb::BattleMgrApi::NewStub(channel);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + r.timeout);
  pb::SSCommonRes res;
  ::grpc::Status st = call(*stub, &ctx, req, &res);
  if (!st.ok()) {
    return tarn::errors::New(std::string(name) + ": " + st.error_message() + " (" +
                             std::to_string(static_cast<int>(st.error_code())) + ")");
  }
  if (code != nullptr) *code = res.code();
  return nullptr;
}

pb::RoomPlayer Player(int64_t uid) {
  pb::RoomPlayer p;
  p.set_uid(uid);
  p.set_hp(100);
  p.set_ready(1);
  return p;
}

}  // namespace

std::string NodeOfRoom(const std::string& roomId) {
  auto a = roomId.find('_');
  if (a == std::string::npos) return "";
  auto b = roomId.find('_', a + 1);
  if (b == std::string::npos) return "";
  return roomId.substr(a + 1, b - a - 1);
}

tarn::Error ReportRoomInfo(const RoomReport& r, int32_t status, int32_t* code) {
  pb::SSSyncRoomInfoReq req;
  req.set_room_name(r.roomName);
  req.set_room_id(r.roomId);
  req.set_status(status);
  req.set_creator(r.creator);
  req.set_token("t-" + r.roomId);
  req.set_max_user(static_cast<int32_t>(r.players.size()));
  for (int64_t uid : r.players) *req.add_players() = Player(uid);
  return Invoke(
      r, req,
      [](pb::BattleMgrApi::Stub& s, ::grpc::ClientContext* c, const pb::SSSyncRoomInfoReq& q,
         pb::SSCommonRes* a) { return s.SSSyncRoomInfo(c, q, a); },
      "SSSyncRoomInfo", code);
}

tarn::Error ReportResult(const RoomReport& r, bool win, int32_t* code) {
  pb::SSSyncRoomResultInfoReq req;
  req.set_room_name(r.roomName);
  req.set_room_id(r.roomId);
  req.set_level_id(r.levelId);
  req.set_level_lv(r.levelLv);
  req.set_level_mode(r.levelMode);
  req.set_finish_num(1);
  req.set_area_target_end(1);
  req.set_status(6);
  req.set_is_win(win ? 1 : 0);
  req.set_team_mode(r.teamMode);
  req.set_playing_time(30);
  for (int64_t uid : r.players) *req.add_players() = Player(uid);
  return Invoke(
      r, req,
      [](pb::BattleMgrApi::Stub& s, ::grpc::ClientContext* c, const pb::SSSyncRoomResultInfoReq& q,
         pb::SSCommonRes* a) { return s.SSSyncRoomResultInfo(c, q, a); },
      "SSSyncRoomResultInfo", code);
}

tarn::Error ReportGameOver(const RoomReport& r, bool win, int32_t* code) {
  pb::SSSyncRoomGameOverInfoReq req;
  req.set_room_name(r.roomName);
  req.set_room_id(r.roomId);
  req.set_level_id(r.levelId);
  req.set_level_lv(r.levelLv);
  req.set_level_mode(r.levelMode);
  req.set_is_win(win ? 1 : 0);
  req.set_level_pass_num(1);
  req.set_level_max_num(1);
  req.set_left_sec(r.leftSec);
  req.set_team_mode(r.teamMode);
  for (int64_t uid : r.players) {
    pb::GameOverPlayerInfo p;
    p.set_uid(uid);
    p.set_name("player-" + std::to_string(uid));
    p.set_total_damage(1000);
    p.set_max_damage(100);
    (*req.mutable_players())[uid] = p;
  }
  return Invoke(
      r, req,
      [](pb::BattleMgrApi::Stub& s, ::grpc::ClientContext* c,
         const pb::SSSyncRoomGameOverInfoReq& q,
         pb::SSCommonRes* a) { return s.SSSyncRoomGameOverInfo(c, q, a); },
      "SSSyncRoomGameOverInfo", code);
}

}  // namespace tarnctl
