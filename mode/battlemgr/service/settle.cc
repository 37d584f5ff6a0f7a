// Game-over settlement: the battle's cost in seconds, each player's settlement by the game
// service, the client's game-over report (route 2, seq 261) and its store as every player's
// latest battle report; and the orchard-war time-reward level forwarded to the game service.
#include <grpcpp/client_context.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/rpc_admin/call.h"
#include "base/rpc_admin/rpc_admin.h"
#include "cfg_data/cfg_data.h"
#include "cs_battle_mgr.pb.h"
#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/nil_request.h"
#include "mode/battlemgr/service/reply_codes.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "mode/battlemgr/service/router.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "ss_game.grpc.pb.h"
#include "tarn/cluster/node/on_loop.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/errors/teardown.h"
#include "tarn/log/log.h"

namespace battlemgr::service {

namespace log = tarn::log;
namespace node = tarn::cluster::node;

namespace {

constexpr auto kStoreReportTimeout = std::chrono::seconds(3);

void copyWeapon(const pb::GameOverWeaponRes& w, pb::SSBattleWeaponRes* out) {
  out->set_wid(w.wid());
  out->set_weapon_id(w.weapon_id());
  out->set_level(w.level());
  out->set_qa(w.qa());
  out->set_slots(w.slots());
  out->set_gagazine_size(w.gagazine_size());
  *out->mutable_lexicons() = w.lexicons();
  out->set_infusion_state(w.infusion_state());
}

// a - b in 64 bits, clamped at 0 below and at the int32 range above.
int32_t secondsLeft(int64_t a, int64_t b) {
  int64_t d = a - b;
  if (d < 0) return 0;
  return static_cast<int32_t>(std::min<int64_t>(d, std::numeric_limits<int32_t>::max()));
}

struct Settled {
  bool ok = false;
  pb::SSBattleSettleDisplayRes display;
};

Settled settleMainline(const pb::SSSyncRoomGameOverInfoReq& req, const pb::GameOverPlayerInfo& p,
                       const pb::SSBattleSettlePlayerInfo& info) {
  pb::SSSettleMainlineBattleReq q;
  q.set_uid(p.uid());
  q.set_room_name(req.room_name());
  q.set_room_id(req.room_id());
  q.set_level_id(req.level_id());
  q.set_level_lv(req.level_lv());
  q.set_level_mode(req.level_mode());
  q.set_is_win(req.is_win());
  q.set_finish_num(req.level_pass_num());
  q.set_max_room_num(req.level_max_num());
  q.set_left_sec(req.left_sec());
  *q.mutable_player_info() = info;
  *q.mutable_mainline_rank_detail() = BuildMainlineRankDetail(p);
  // The RPC manager's call deadline (etc.transport.grpc.client.timeout) bounds each call.
  auto [res, err] = rpc_admin::CallByUID<pb::GameApi::StubInterface, pb::SSSettleMainlineBattleRes>(
      {}, p.uid(), "gameapi", [&](::grpc::ClientContext& cc, pb::GameApi::StubInterface& c) {
        pb::SSSettleMainlineBattleRes r;
        return rpc_admin::Reply(cc, c.SSSettleMainlineBattle(&cc, q, &r), r);
      });
  if (err) {
    log::Errorf("SSSettleMainlineBattle failed: uid=%d room_id=%s err=%v", p.uid(), req.room_id(),
                err);
    return {};
  }
  if (res.code() != 0) {
    log::Errorf("SSSettleMainlineBattle failed: uid=%d room_id=%s res=%v", p.uid(), req.room_id(),
                tarn::proto::Short(res));
    return {};
  }
  return {true, res.display()};
}

Settled settleOrcharWar(const pb::SSSyncRoomGameOverInfoReq& req, const pb::GameOverPlayerInfo& p,
                        const pb::SSBattleSettlePlayerInfo& info, int64_t startTick) {
  pb::SSSettleOrcharWarChallengeReq q;
  q.set_uid(p.uid());
  q.set_roomid(req.room_id());
  q.set_starttick(startTick);
  q.set_hurt(p.total_damage());
  q.set_survivesec(SurviveSec(req.begin_time(), req.end_time()));
  q.set_begintime(req.begin_time());
  q.set_endtime(req.end_time());
  *q.mutable_player_info() = info;
  auto [res, err] =
      rpc_admin::CallByUID<pb::GameApi::StubInterface, pb::SSSettleOrcharWarChallengeRes>(
          {}, p.uid(), "gameapi", [&](::grpc::ClientContext& cc, pb::GameApi::StubInterface& c) {
            pb::SSSettleOrcharWarChallengeRes r;
            return rpc_admin::Reply(cc, c.SSSettleOrcharWarChallenge(&cc, q, &r), r);
          });
  if (err) {
    log::Errorf("SSSettleOrcharWarChallenge failed: uid=%d room_id=%s err=%v", p.uid(),
                req.room_id(), err);
    return {};
  }
  if (res.code() != 0) {
    log::Errorf("SSSettleOrcharWarChallenge failed: uid=%d room_id=%s res=%v", p.uid(),
                req.room_id(), tarn::proto::Short(res));
    return {};
  }
  return {true, res.display()};
}

// A game-over in three steps: checked and claimed on the dispatch loop, each player settled by
// the game service on the calling task, the report pushed on the loop again.
struct GameOver {
  RoomPtr room;
  int32_t gameMode = 0;
  int64_t startTick = 0;
  // Players of this room, each once (pointers into the request, which outlives the steps).
  std::vector<const pb::GameOverPlayerInfo*> players;
  std::shared_ptr<pb::CSBattleGameOverInfoRes> report;
};

// Dispatch loop: the checks, then the room is marked over before anyone is settled, so a repeated
// report arriving while the game service is being called settles nobody again.
std::shared_ptr<GameOver> beginGameOver(BattleMgrRpc* rpc, const pb::SSSyncRoomGameOverInfoReq& req,
                                        const std::string& caller, pb::SSCommonRes& res) {
  BattleMgr* mgr = rpc->Manager;
  auto rooms = mgr ? mgr->RoomMgr : nullptr;
  auto users = mgr ? mgr->Users() : nullptr;
  RoomPtr room = rooms ? rooms->GetRoom(req.room_id()) : nullptr;
  if (!room || !users) {
    rpc->Refusals.Printf("room not found", log::kErrorLevel, "room not found: %d", req.room_id());
    res.set_code(kApiNotFound);
    res.set_message("房间不存在");
    return nullptr;
  }
  if (!rpc->CallerHoldsLiveRoom(caller, "SSSyncRoomGameOverInfo", *room, kApiRefused, res)) {
    return nullptr;
  }
  if (room->IsGamveOver) {
    log::Warnf("SSSyncRoomGameOverInfo failed: room already game over: room_id=%d Room.FilishTs=%d",
               req.room_id(), room->FilishTs);
    return nullptr;
  }
  if (req.players_size() > room->PlayerLimit) {
    log::Warnf("SSSyncRoomGameOverInfo refused: %d players for a room of %d: room_id=%s",
               req.players_size(), room->PlayerLimit, req.room_id());
    res.set_code(kApiRefused);
    res.set_message("too many players");
    return nullptr;
  }
  auto [cost, ok] = GameOverCostSec(room->GameMode, req.level_lv(), req.left_sec());
  if (!ok) {
    res.set_code(kApiRefused);
    res.set_message("配置不存在");
    return nullptr;
  }

  auto over = std::make_shared<GameOver>();
  over->room = room;
  over->gameMode = room->GameMode;
  over->startTick = room->OrcharWarStartTick;
  over->report = std::make_shared<pb::CSBattleGameOverInfoRes>();
  pb::CSBattleGameOverInfoRes& report = *over->report;
  report.set_room_name(req.room_name());
  report.set_room_id(req.room_id());
  report.set_level_id(req.level_id());
  report.set_level_mode(req.level_mode());
  report.set_level_lv(req.level_lv());
  report.set_is_win(req.is_win());
  report.set_cur_depth(req.cur_depth());
  report.set_max_depth(req.max_depth());
  *report.mutable_boss_room_depth() = req.boss_room_depth();
  report.set_is_store_node(req.is_store_node());
  report.set_gf_reason(req.gf_reason());
  report.set_cost_sec(cost);

  // Players of this room, each once: an entry under another key than its uid, or for a uid the
  // room never had, settles nobody.
  for (const auto& [key, p] : req.players()) {
    if (p.uid() == 0) continue;
    if (key != p.uid() || !room->Players.count(p.uid())) {
      log::Warnf("SSSyncRoomGameOverInfo player ignored: key=%d uid=%d room_id=%s", key, p.uid(),
                 req.room_id());
      continue;
    }
    if (!users->GetUser(p.uid())) continue;
    over->players.push_back(&p);
  }
  {
    auto lock = rooms->WriteLock();
    room->IsGamveOver = true;
  }
  return over;
}

// Off the loop: each player's settlement by the game service, into the report.
void settlePlayers(const pb::SSSyncRoomGameOverInfoReq& req, GameOver& over) {
  for (const pb::GameOverPlayerInfo* player : over.players) {
    const pb::GameOverPlayerInfo& p = *player;
    pb::SSBattleSettlePlayerInfo info = BuildBattleSettlePlayerInfo(p);
    Settled s;
    switch (over.gameMode) {
      case 2:
        s = settleMainline(req, p, info);
        break;
      case 4:
        s = settleOrcharWar(req, p, info, over.startTick);
        break;
      default:
        log::Warnf("SSSyncRoomGameOverInfo unsupported game mode: room_id=%s game_mode=%d",
                   req.room_id(), over.gameMode);
        break;
    }
    if (!s.ok) continue;
    (*over.report->mutable_players())[p.uid()] = BuildGameOverPlayerInfo(p, &s.display);
  }
}

// Dispatch loop: the report to the players still in memory and not gone to another room.
void pushGameOver(BattleMgrRpc* rpc, const pb::SSSyncRoomGameOverInfoReq& req, const GameOver& over,
                  pb::SSCommonRes& res) {
  auto users = rpc->Manager ? rpc->Manager->Users() : nullptr;
  if (!users) return;
  tarn::Dyn data = tarn::proto::Message(*over.report);
  for (const pb::GameOverPlayerInfo* player : over.players) {
    const pb::GameOverPlayerInfo& p = *player;
    // Looked up, never made: the room may have gone, with its users, while they were settled.
    UserInfoPtr user = users->FindUser(p.uid());
    if (!user) continue;
    std::string userRoom = user->GetRoomId();
    if (!userRoom.empty() && userRoom != req.room_id()) {
      log::Warnf("user not in room: %d, roomID=%s,user.RoomId=%d", p.uid(), req.room_id(),
                 userRoom);
      continue;
    }
    tarn::IgnoreLogged(
        users->SendToUser(p.uid(), kBattleRoute, pb::CS_BATTLE_GAME_OVER_INFO_RES, data));
  }
  log::Debugf("SSSyncRoomGameOverInfo successful: res=%v", tarn::proto::Short(res));
}

// Dispatch loop: the checks; the request to forward when they pass.
std::optional<pb::SSGameOrcharWarTimeRewardLevelReq> checkOrcharWarTimeRewardLevel(
    BattleMgrRpc* rpc, const pb::SSBattleOrcharWarTimeRewardLevelReq& req,
    const std::string& caller, pb::SSCommonRes& res) {
  BattleMgr* mgr = rpc->Manager;
  auto rooms = mgr ? mgr->RoomMgr : nullptr;
  RoomPtr room = rooms ? rooms->GetRoom(req.room_id()) : nullptr;
  if (!room) {
    rpc->Refusals.Printf("SSSyncOrcharWarTimeRewardLevel room", log::kErrorLevel,
                         "SSSyncOrcharWarTimeRewardLevel room not found: uid=%d room_id=%s",
                         req.uid(), req.room_id());
    res.set_code(kApiRefused);
    return std::nullopt;
  }
  if (!rpc->CallerHoldsLiveRoom(caller, "SSSyncOrcharWarTimeRewardLevel", *room, kApiRefused,
                                res)) {
    return std::nullopt;
  }
  if (room->GameMode != 4) {
    log::Warnf(
        "SSSyncOrcharWarTimeRewardLevel ignored non orchar war room: uid=%d room_id=%s "
        "game_mode=%d",
        req.uid(), req.room_id(), room->GameMode);
    return std::nullopt;
  }
  if (room->OrcharWarStartTick <= 0) {
    rpc->Refusals.Printf(
        "SSSyncOrcharWarTimeRewardLevel tick", log::kErrorLevel,
        "SSSyncOrcharWarTimeRewardLevel missing period start tick: uid=%d room_id=%s", req.uid(),
        req.room_id());
    res.set_code(kApiRejected);
    res.set_message("orchar war start tick not found");
    return std::nullopt;
  }
  // The reward goes to a player of the room only.
  if (!room->Players.count(req.uid())) {
    log::Warnf("SSSyncOrcharWarTimeRewardLevel refused: uid=%d is no player of room_id=%s",
               req.uid(), req.room_id());
    res.set_code(kApiRefused);
    return std::nullopt;
  }
  pb::SSGameOrcharWarTimeRewardLevelReq q;
  q.set_uid(req.uid());
  q.set_roomid(req.room_id());
  q.set_starttick(room->OrcharWarStartTick);
  q.set_rewardlevel(req.rewardlevel());
  return q;
}

// Off the loop: the reward level to the game service.
void forwardOrcharWarTimeRewardLevel(const pb::SSGameOrcharWarTimeRewardLevelReq& q,
                                     pb::SSCommonRes& res) {
  auto stub =
      rpc_admin::ClientAs<pb::GameApi::StubInterface>(rpc_admin::Client(q.uid(), "gameapi"));
  if (!stub) {
    log::Errorf("SSSyncOrcharWarTimeRewardLevel forward failed: uid=%d room_id=%s err=%v", q.uid(),
                q.roomid(), rpc_admin::ErrRPCClientUnavailable);
    res.set_code(kApiFailed);
    return;
  }
  pb::SSCommonRes out;
  auto cc = rpc_admin::NewClientContext();  // the settings' call deadline
  ::grpc::Status st = stub->SSSyncOrcharWarTimeRewardLevel(cc.get(), q, &out);
  if (!st.ok()) {
    log::Errorf("SSSyncOrcharWarTimeRewardLevel forward failed: uid=%d room_id=%s err=%v", q.uid(),
                q.roomid(), rpc_admin::callError(*cc, st));
    res.set_code(kApiFailed);
    return;
  }
  log::Infof("SSSyncOrcharWarTimeRewardLevel successful: uid=%d room_id=%s level=%d", q.uid(),
             q.roomid(), q.rewardlevel());
}

}  // namespace

int32_t SurviveSec(int64_t beginTime, int64_t endTime) {
  if (beginTime >= endTime) return 0;
  // The difference of two int64 values is taken in unsigned arithmetic, then cut to 32 bits.
  uint64_t d = static_cast<uint64_t>(endTime) - static_cast<uint64_t>(beginTime);
  return static_cast<int32_t>(static_cast<uint32_t>(d));
}

std::pair<int32_t, bool> GameOverCostSec(int32_t gameMode, int32_t levelLv, int32_t leftSec) {
  switch (gameMode) {
    case 2: {
      auto row = cfg_data::GetFixTimeSpaceCfg(levelLv);
      if (!row) {
        log::Infof("not find fix time cfg for level %d", levelLv);
        return {0, false};
      }
      return {secondsLeft(row->MaxSec, leftSec), true};
    }
    case 4: {
      auto row = cfg_data::GetOrcharWarDataCfg(levelLv);
      if (!row) {
        log::Infof("not find orchar war data cfg for level %d", levelLv);
        return {0, false};
      }
      int64_t diff = static_cast<int64_t>(row->GetMaxSec()) - leftSec;
      log::Infof("costSec %d, MaxSec %d, LeftSec %d", diff, row->GetMaxSec(), leftSec);
      return {secondsLeft(row->GetMaxSec(), leftSec), true};
    }
    default:
      return {0, true};
  }
}

pb::SSBattleSettlePlayerInfo BuildBattleSettlePlayerInfo(const pb::GameOverPlayerInfo& p) {
  pb::SSBattleSettlePlayerInfo out;
  out.set_uid(p.uid());
  out.set_partner_id(p.partner_id());
  out.set_max_damage(p.max_damage());
  out.set_total_damage(p.total_damage());
  out.set_cost_energy(p.cost_energy());
  for (const auto& w : p.weaponinfo()) copyWeapon(w, out.add_weapon_info());
  *out.mutable_battle_items() = p.battle_items();
  *out.mutable_money_list() = p.money_list();
  *out.mutable_liu_pai_list() = p.liu_pai_list();
  *out.mutable_pick_lexicons_list() = p.pick_lexicons_list();
  *out.mutable_bring_weapon_info() = p.bring_weaponinfo();
  for (const auto& e : p.pick_equip_list()) {
    *out.add_pick_equip_list()->mutable_equip_ids() = e.equip_ids();
  }
  return out;
}

pb::SSMainlineRankDetail BuildMainlineRankDetail(const pb::GameOverPlayerInfo& p) {
  pb::SSMainlineRankDetail out;
  out.set_partner_id(p.partner_id());
  for (const auto& w : p.weaponinfo()) copyWeapon(w, out.add_weaponinfo());
  *out.mutable_liu_pai_list() = p.liu_pai_list();
  *out.mutable_pick_lexicons_list() = p.pick_lexicons_list();
  out.set_total_damage(p.total_damage());
  out.set_max_damage(p.max_damage());
  return out;
}

pb::CSBattlePlayerInfo BuildGameOverPlayerInfo(const pb::GameOverPlayerInfo& p,
                                               const pb::SSBattleSettleDisplayRes* display) {
  const pb::SSBattleSettleDisplayRes& d =
      display ? *display : pb::SSBattleSettleDisplayRes::default_instance();
  pb::CSBattlePlayerInfo out;
  out.set_uid(p.uid());
  out.set_name(p.name());
  out.set_partner_id(p.partner_id());
  out.set_max_damage(p.max_damage());
  out.set_total_damage(p.total_damage());
  for (const auto& w : p.weaponinfo()) {
    pb::CSBattleWeaponRes* c = out.add_weaponinfo();
    c->set_wid(w.wid());
    c->set_weapon_id(w.weapon_id());
    c->set_level(w.level());
    c->set_qa(w.qa());
    c->set_slots(w.slots());
    c->set_gagazine_size(w.gagazine_size());
    *c->mutable_lexicons() = w.lexicons();
    c->set_infusion_state(w.infusion_state());
  }
  *out.mutable_battle_items() = p.battle_items();
  *out.mutable_liu_pai_list() = p.liu_pai_list();
  *out.mutable_money_list() = p.money_list();
  for (const auto& e : p.pick_equip_list()) {
    log::Debugf("uid:%d, equip:%v", p.uid(), tarn::proto::Short(e));
    *out.add_pick_equip_list()->mutable_equip_ids() = e.equip_ids();
  }
  for (const auto& [k, v] : p.pick_lexicons_list()) {
    log::Debugf("uid:%d, pick_lexicons:%d=%d", p.uid(), k, v);
    (*out.mutable_pick_lexicons_list())[k] = v;
  }
  for (const auto& w : p.bring_weaponinfo()) {
    log::Debugf("uid:%d, bring_weapon_info:%v", p.uid(), tarn::proto::Short(w));
    pb::CSWeaponRes* c = out.add_bring_weaponinfo();
    c->set_wid(w.wid());
    c->set_weapon_id(w.weapon_id());
    c->set_level(w.level());
    c->set_remain_refine(w.remain_refine());
    *c->mutable_lexicons() = w.lexicons();
    c->set_updatetime(w.update_time());
  }
  *out.mutable_reward_items() = d.reward_items();
  *out.mutable_fr_reward_items() = d.fr_reward_items();
  out.set_is_first_pass(d.is_first_pass());
  out.set_is_less_sec(d.is_less_sec());
  *out.mutable_first_win_reward_items() = d.first_win_reward_items();
  out.set_is_first_win_reward(d.is_first_win_reward());
  out.set_first_win_remain_times(d.first_win_remain_times());
  *out.mutable_orchar_war_reward_items() = d.orchar_war_reward_items();
  out.set_exp(d.exp());
  return out;
}

::grpc::Status BattleMgrRpc::SSSyncRoomGameOverInfo(::grpc::ServerContext* ctx,
                                                    const pb::SSSyncRoomGameOverInfoReq* req,
                                                    pb::SSCommonRes* res) {
  if (NilRequest(req, res)) return ::grpc::Status::OK;
  log::Infof("SSSyncRoomGameOverInfo successful: room_id=%d", req->room_id());
  log::Debugf("SSSyncRoomGameOverInfo successful: req=%v", tarn::proto::Short(*req));
  // Written on the loop; RunOnLoop returns only after the body ended (or never ran). The game
  // service is called here, between the two steps on the loop, so a slow one holds only this
  // battle server's call. A call made on the loop itself is answered once the room is marked
  // over; its players are settled, pushed and stored by a task of the router (the request is
  // copied for it: the caller's goes with the answer).
  std::shared_ptr<const pb::SSSyncRoomGameOverInfoReq> held;
  if (node::OnDispatchLoop(Manager ? Manager->Proxy : nullptr)) {
    held = std::make_shared<const pb::SSSyncRoomGameOverInfoReq>(*req);
    req = held.get();
  }
  auto over = std::make_shared<std::shared_ptr<GameOver>>();
  RunOnLoop(ctx, res, [this, req, over, caller = CallerHost(ctx)](pb::SSCommonRes& r) {
    *over = beginGameOver(this, *req, caller, r);
  });
  if (res->code() != 0 || !*over) return ::grpc::Status::OK;
  if (held) {
    auto pushed = [this, held, over] {
      pb::SSCommonRes r;
      pushGameOver(this, *held, **over, r);
      auto report = (*over)->report;
      auto store = [this, report] { storeLatestBattleReports(nullptr, report); };
      if (!PeerWorkOffLoop(store)) store();
    };
    if (PeerWorkOffLoop([held, over] { settlePlayers(*held, **over); }, pushed)) {
      return ::grpc::Status::OK;
    }
  }
  settlePlayers(*req, **over);
  // The players are settled: their report goes out even when this call has stopped waiting, so
  // the push owns a copy of the request (the caller's goes with the answer).
  if (!held) held = std::make_shared<const pb::SSSyncRoomGameOverInfoReq>(*req);
  RunOnLoop(
      ctx, res, [this, held, over](pb::SSCommonRes& r) { pushGameOver(this, *held, **over, r); },
      Late::kRuns);
  if (res->code() == kApiOK || res->code() == kApiDeadlineExceeded) {
    storeLatestBattleReports(ctx, (*over)->report);
  }
  return ::grpc::Status::OK;
}

void BattleMgrRpc::storeLatestBattleReports(
    ::grpc::ServerContext*, const std::shared_ptr<pb::CSBattleGameOverInfoRes>& report) {
  if (!report || report->players().empty()) return;
  const std::string& roomId = report->room_id();
  if (roomId.find_first_not_of(" \t\n\v\f\r") == std::string::npos) return;
  // The stored form shares the field numbers; fields it does not declare travel on as unknown.
  std::string wire;
  if (!report->SerializeToString(&wire)) {
    log::Warnf("marshal latest battle report failed: roomID=%s, err=%v", roomId,
               "proto: serialize failed");
    return;
  }
  pb::SSBattleGameOverInfo stored;
  if (!stored.ParseFromString(wire)) {
    log::Warnf("unmarshal latest battle report failed: roomID=%s, err=%v", roomId,
               "proto: parse failed");
    return;
  }
  int stored_users = 0;
  for (const auto& [uid, player] : report->players()) {
    pb::SSUpsertLatestBattleReportReq q;
    q.set_uid(uid);
    *q.mutable_report() = stored;
    auto [res, err] = rpc_admin::CallByService<pb::GameDB::StubInterface, pb::SSCommonRes>(
        {}, "gamedb",
        [&](::grpc::ClientContext& cc, pb::GameDB::StubInterface& c) {
          pb::SSCommonRes r;
          return rpc_admin::Reply(cc, c.SSUpsertLatestBattleReport(&cc, q, &r), r);
        },
        {rpc_admin::WithTimeout(kStoreReportTimeout)});
    if (err) {
      log::Warnf("store latest battle report failed: uid=%d roomID=%s err=%v", uid, roomId, err);
      continue;
    }
    if (res.code() != 0) {
      log::Warnf("store latest battle report rejected: uid=%d roomID=%s reply=%v", uid, roomId,
                 tarn::proto::Short(res));
      continue;
    }
    ++stored_users;
  }
  log::Infof("store latest battle report finished: roomID=%s users=%d", roomId, stored_users);
}

::grpc::Status BattleMgrRpc::SSSyncOrcharWarTimeRewardLevel(
    ::grpc::ServerContext* ctx, const pb::SSBattleOrcharWarTimeRewardLevelReq* req,
    pb::SSCommonRes* res) {
  if (NilRequest(req, res)) return ::grpc::Status::OK;
  // Checked on the loop, forwarded here; a call made on the loop is answered once checked and
  // forwarded by a task of the router (a failure is logged).
  auto forward = std::make_shared<std::optional<pb::SSGameOrcharWarTimeRewardLevelReq>>();
  RunOnLoop(ctx, res, [this, req, forward, caller = CallerHost(ctx)](pb::SSCommonRes& r) {
    *forward = checkOrcharWarTimeRewardLevel(this, *req, caller, r);
  });
  if (res->code() != 0 || !*forward) return ::grpc::Status::OK;
  if (PeerWorkOffLoop([forward] {
        pb::SSCommonRes ignored;
        forwardOrcharWarTimeRewardLevel(**forward, ignored);
      })) {
    return ::grpc::Status::OK;
  }
  forwardOrcharWarTimeRewardLevel(**forward, *res);
  return ::grpc::Status::OK;
}

}  // namespace battlemgr::service
