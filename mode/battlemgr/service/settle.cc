// Game-over settlement: the battle's cost in seconds, each player's settlement by the game
// service, the client's game-over report (route 2, seq 261) and its store as every player's
// latest battle report; and the orchard-war time-reward level forwarded to the game service.
#include <grpcpp/client_context.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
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
#include "mode/battlemgr/service/goods_ledger.h"
#include "mode/battlemgr/service/goods_rule.h"
#include "mode/battlemgr/service/nil_request.h"
#include "mode/battlemgr/service/peer_call.h"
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

using GameStub = pb::GameApi::StubInterface;
using Clock = std::chrono::steady_clock;

// What a player's settlement call came to.
struct Settled {
  Sent sent = Sent::kNotSent;
  int32_t code = 0;
  pb::SSBattleSettleDisplayRes display;
  Error err;
  bool byCaller = false;
};

template <class Res>
Settled settledOf(const Called<Res>& c) {
  return {c.sent, c.reply.code(), c.reply.display(), c.err, c.byCaller};
}

Settled settleMainline(const pb::SSSyncRoomGameOverInfoReq& req, const pb::GameOverPlayerInfo& p,
                       const pb::SSBattleSettlePlayerInfo& info, const rpc_admin::ClientConn& c,
                       ::grpc::ServerContext* ctx, Clock::time_point end,
                       std::chrono::system_clock::time_point asked) {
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
  return settledOf(CallPeer(rpc_admin::ClientAs<GameStub>(c.client), c.conn, "gameapi", ctx, end, q,
                            &GameStub::SSSettleMainlineBattle, asked));
}

Settled settleOrcharWar(const pb::SSSyncRoomGameOverInfoReq& req, const pb::GameOverPlayerInfo& p,
                        const pb::SSBattleSettlePlayerInfo& info, int64_t startTick,
                        const rpc_admin::ClientConn& c, ::grpc::ServerContext* ctx,
                        Clock::time_point end, std::chrono::system_clock::time_point asked) {
  pb::SSSettleOrcharWarChallengeReq q;
  q.set_uid(p.uid());
  q.set_roomid(req.room_id());
  q.set_starttick(startTick);
  q.set_hurt(p.total_damage());
  q.set_survivesec(SurviveSec(req.begin_time(), req.end_time()));
  q.set_begintime(req.begin_time());
  q.set_endtime(req.end_time());
  *q.mutable_player_info() = info;
  return settledOf(CallPeer(rpc_admin::ClientAs<GameStub>(c.client), c.conn, "gameapi", ctx, end, q,
                            &GameStub::SSSettleOrcharWarChallenge, asked));
}

// A game-over in three steps: checked on the dispatch loop, each player settled by the game service
// under the settlement ledger on the calling task, the report pushed on the loop again. A player
// settles once, whichever node and report settles it: a report settles those not settled yet.
struct GameOver {
  RoomPtr room;  // none: a room of another node, settled from the cluster's record of it
  int32_t gameMode = 0;
  int64_t startTick = 0;
  std::string server;  // the room's battle server: the settlement entries'
  std::shared_ptr<redis::Client> rc;
  // Players of this room, each once: pointers into the request, for the settlements (made while
  // the battle server's call lasts), and their ids, for the push (which may come after it).
  std::vector<const pb::GameOverPlayerInfo*> players;
  std::vector<int64_t> uids;
  std::shared_ptr<pb::CSBattleGameOverInfoRes> report;
  // What the settlements came to: settled now, settled by an earlier report, and the players
  // left unsettled (why) and held in doubt.
  int settledNow = 0, settledBefore = 0;
  int busy = 0;  // players another report is settling (that report pushes them)
  std::map<int64_t, std::string> unsettled;
  std::map<int64_t, std::string> inDoubt;
  // When the battle server's report came: the node's own deadline for it counts from then.
  std::chrono::system_clock::time_point asked{};
};

// Dispatch loop: the checks and the players to settle. goods: the rule's facts for the call.
std::shared_ptr<GameOver> beginGameOver(BattleMgrRpc* rpc, const pb::SSSyncRoomGameOverInfoReq& req,
                                        const std::string& caller, const GoodsFacts& goods,
                                        pb::SSCommonRes& res) {
  BattleMgr* mgr = rpc->Manager;
  auto rooms = mgr ? mgr->RoomMgr : nullptr;
  auto users = mgr ? mgr->Users() : nullptr;
  RoomPtr room = rooms ? rooms->GetRoom(req.room_id()) : nullptr;
  // A room this node does not hold is settled from the cluster's record of it (its matching
  // node is gone, or the report came here): its players, mode and orchard-war tick.
  const bool remote =
      !room && goods.room.has_value() && DecideGoods(goods) == GoodsVerdict::kAllowed;
  if ((!room && !remote) || !users) {
    rpc->Refusals.Printf("room not found", log::kErrorLevel, "room not found: %d", req.room_id());
    res.set_code(kApiNotFound);
    res.set_message("房间不存在");
    return nullptr;
  }
  if (room &&
      !rpc->CallerHoldsLiveRoom(caller, "SSSyncRoomGameOverInfo", *room, kApiRefused, res)) {
    return nullptr;
  }
  if (const GoodsVerdict v = DecideGoods(goods); v != GoodsVerdict::kAllowed) {
    // A room only a battle server's report made settles nobody.
    res.set_code(kApiRefused);
    res.set_message(Text(v));
    return nullptr;
  }
  if (room && room->IsGamveOver) {
    log::Warnf("SSSyncRoomGameOverInfo failed: room already game over: room_id=%d Room.FilishTs=%d",
               req.room_id(), room->FilishTs);
    return nullptr;
  }
  const int32_t limit = room ? room->PlayerLimit : kMaxRoomPlayers;
  if (req.players_size() > limit) {
    log::Warnf("SSSyncRoomGameOverInfo refused: %d players for a room of %d: room_id=%s",
               req.players_size(), limit, req.room_id());
    res.set_code(kApiRefused);
    res.set_message("too many players");
    return nullptr;
  }
  const int32_t gameMode = room ? room->GameMode : goods.room->mode;
  auto [cost, ok] = GameOverCostSec(gameMode, req.level_lv(), req.left_sec());
  if (!ok) {
    res.set_code(kApiRefused);
    res.set_message("配置不存在");
    return nullptr;
  }

  auto over = std::make_shared<GameOver>();
  over->room = room;
  over->gameMode = gameMode;
  over->startTick = room ? room->OrcharWarStartTick : goods.room->tick;
  over->rc = mgr->RedisClient();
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
    const bool ofRoom = room ? room->Players.count(p.uid()) > 0 : goods.room->Has(p.uid());
    if (key != p.uid() || !ofRoom || !GoodsFor(goods, p.uid())) {
      log::Warnf("SSSyncRoomGameOverInfo player ignored: key=%d uid=%d room_id=%s", key, p.uid(),
                 req.room_id());
      continue;
    }
    if (room && !users->GetUser(p.uid())) continue;
    over->players.push_back(&p);
    over->uids.push_back(p.uid());
  }
  return over;
}

// Off the loop: each player's settlement by the game service, once, under the settlement ledger,
// into the report. ctx (may be null) bounds the calls by the battle server's deadline.
void settlePlayers(BattleMgrRpc* rpc, const pb::SSSyncRoomGameOverInfoReq& req, GameOver& over,
                   ::grpc::ServerContext* ctx) {
  static constexpr char kMethod[] = "SSSyncRoomGameOverInfo";
  for (const pb::GameOverPlayerInfo* player : over.players) {
    const pb::GameOverPlayerInfo& p = *player;
    const int64_t uid = p.uid();
    if (over.gameMode != 2 && over.gameMode != 4) {
      log::Warnf("SSSyncRoomGameOverInfo unsupported game mode: room_id=%s game_mode=%d",
                 req.room_id(), over.gameMode);
      continue;
    }
    auto entry = [&](const pb::SSBattleSettleDisplayRes& display) {
      (*over.report->mutable_players())[uid] = BuildGameOverPlayerInfo(p, &display);
    };
    Ledger ledger(over.rc, uid, req.room_id(), over.server, ledger::Kind::kSettle);
    auto [claim, lerr] = ledger.ClaimPay();
    if (lerr) {
      log::Errorf("%s settlement ledger failed: uid=%d room_id=%s err=%v", kMethod, uid,
                  req.room_id(), lerr);
      over.unsettled[uid] = "settlement ledger failed";
      continue;
    }
    if (!claim.newDoubts.empty()) {
      CountGoodsInDoubt();
      rpc->DoubtLines.Printf("settlement held in doubt", log::kErrorLevel,
                             "%s settlement held in doubt: uid=%d room_id=%s key=%s err=%v",
                             kMethod, uid, req.room_id(), ledger.Key(),
                             "its claim's lease ran out while the settlement was out");
    }
    switch (claim.result) {
      case ClaimResult::kClaimed:
        break;
      case ClaimResult::kDone: {
        pb::SSBattleSettleDisplayRes display;
        (void)display.ParseFromString(claim.msg);
        entry(display);
        ++over.settledBefore;
        continue;
      }
      case ClaimResult::kBusy:
        over.unsettled[uid] = "its settlement is in progress";
        ++over.busy;
        continue;
      case ClaimResult::kDoubt:
        over.inDoubt[uid] = "held in doubt";
        continue;
      default:
        over.unsettled[uid] = "settlement ledger failed";
        continue;
    }
    auto moved = [&](std::pair<HolderResult, Error> m) {
      if (m.second || (m.first != HolderResult::kDone && m.first != HolderResult::kResolved)) {
        log::Errorf("%s settlement ledger not written: uid=%d room_id=%s err=%v", kMethod, uid,
                    req.room_id(), m.second ? m.second : tarn::errors::New("claim taken over"));
      }
      return m.first;
    };
    const char* call = over.gameMode == 2 ? "SSSettleMainlineBattle" : "SSSettleOrcharWarChallenge";
    auto [client, cerr] = rpc_admin::ClientConnByUID({}, uid, "gameapi");
    Settled s;
    if (cerr) {
      s.err = cerr;
    } else {
      const Clock::time_point end = claim.leaseEnd - Ledger::kLeaseMargin;
      pb::SSBattleSettlePlayerInfo info = BuildBattleSettlePlayerInfo(p);
      s = over.gameMode == 2
              ? settleMainline(req, p, info, client, ctx, end, over.asked)
              : settleOrcharWar(req, p, info, over.startTick, client, ctx, end, over.asked);
    }
    if (s.sent == Sent::kAnswered && s.code == 0) {
      const std::string display = s.display.SerializeAsString();
      auto [h, perr] = ledger.Paid(display);
      // Settled and seen: a record Redis did not answer is kept and written again until it does.
      if (perr && KeepRecord(ledger, ledger::Move::kPaid, {display})) {
        log::Warnf("%s settled, its record kept until Redis takes it: uid=%d room_id=%s err=%v",
                   kMethod, uid, req.room_id(), perr);
      } else {
        moved({h, perr});
      }
      entry(s.display);
      ++over.settledNow;
      continue;
    }
    if (s.sent == Sent::kUnknown) {
      log::Errorf("%s failed: uid=%d room_id=%s err=%v", call, uid, req.room_id(), s.err);
      const DoubtCause cause = s.byCaller ? DoubtCause::kOwn : DoubtCause::kOutage;
      if (moved(ledger.PayDoubt(cause)) == HolderResult::kDone) {
        CountGoodsInDoubt(cause);
        rpc->DoubtLines.Printf("settlement held in doubt", log::kErrorLevel,
                               "%s settlement held in doubt: uid=%d room_id=%s key=%s err=%v",
                               kMethod, uid, req.room_id(), ledger.Key(), s.err);
      }
      over.inDoubt[uid] = s.err.Text();
      continue;
    }
    // Refused, or never sent: not settled, recorded as owed for a repeated report.
    std::string why;
    if (s.sent == Sent::kAnswered) {
      log::Errorf("%s failed: uid=%d room_id=%s res=code:%d", call, uid, req.room_id(), s.code);
      why = tarn::Sprintf("refused: code=%d", s.code);
    } else {
      log::Errorf("%s failed: uid=%d room_id=%s err=%v", call, uid, req.room_id(), s.err);
      why = s.err.Text();
    }
    // The node saw it not made: a record Redis does not answer is kept (the rows of a claim taken
    // over meanwhile resolve it).
    bool kept = false;
    moved(ledger.Seen(ledger::Move::kUnpaid, {why}, std::nullopt, &kept));
    if (kept) {
      log::Warnf("%s not settled, its record kept until Redis takes it: uid=%d room_id=%s", kMethod,
                 uid, req.room_id());
    }
    over.unsettled[uid] = why;
  }
}

// The answer of a game-over: 0 once every player is settled (by this report or an earlier one);
// else non-zero, naming who is not: the outcome-unknown code while any is in doubt.
void answerGameOver(const pb::SSSyncRoomGameOverInfoReq& req, const GameOver& over,
                    pb::SSCommonRes& res) {
  if (over.unsettled.empty() && over.inDoubt.empty()) return;
  std::string text = tarn::Sprintf("room_id=%s", req.room_id());
  for (const auto& [uid, why] : over.inDoubt) {
    text += tarn::Sprintf(" uid=%d settlement held in doubt (%s);", uid, why);
  }
  for (const auto& [uid, why] : over.unsettled) {
    text += tarn::Sprintf(" uid=%d not settled (%s);", uid, why);
  }
  res.set_code(over.inDoubt.empty() ? kApiFailed : kApiOutcomeUnknown);
  res.set_message(text);
  log::Warnf("SSSyncRoomGameOverInfo answered %d: %s", res.code(), text);
}

// Dispatch loop: the report to the players still in memory and not gone to another room, at the
// room's first report and whenever one settles a player anew; the room is over once every player
// is settled. Answers whether it pushed.
bool pushGameOver(BattleMgrRpc* rpc, const pb::SSSyncRoomGameOverInfoReq& req, GameOver& over,
                  pb::SSCommonRes& res) {
  auto users = rpc->Manager ? rpc->Manager->Users() : nullptr;
  auto rooms = rpc->Manager ? rpc->Manager->RoomMgr : nullptr;
  if (!users || !over.room || !rooms) return false;
  const bool first = !over.room->GameOverPushed;
  {
    auto lock = rooms->WriteLock();
    if (over.settledNow > 0 || over.busy == 0) over.room->GameOverPushed = true;
    if (over.unsettled.empty() && over.inDoubt.empty()) over.room->IsGamveOver = true;
  }
  // Nothing settled anew: the room's first report goes out once, unless another report is
  // settling its players (that one pushes).
  if (over.settledNow == 0 && (!first || over.busy > 0)) return false;
  tarn::Dyn data = tarn::proto::Message(*over.report);
  for (const int64_t uid : over.uids) {
    // Looked up, never made: the room may have gone, with its users, while they were settled.
    UserInfoPtr user = users->FindUser(uid);
    if (!user) continue;
    std::string userRoom = user->GetRoomId();
    if (!userRoom.empty() && userRoom != req.room_id()) {
      log::Warnf("user not in room: %d, roomID=%s,user.RoomId=%d", uid, req.room_id(), userRoom);
      continue;
    }
    tarn::IgnoreLogged(
        users->SendToUser(uid, kBattleRoute, pb::CS_BATTLE_GAME_OVER_INFO_RES, data));
  }
  log::Debugf("SSSyncRoomGameOverInfo successful: res=%v", tarn::proto::Short(res));
  return true;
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
  GameOverFrom(ctx, CallerHost(ctx), *req, res);
  return ::grpc::Status::OK;
}

void BattleMgrRpc::GameOverFrom(::grpc::ServerContext* ctx, const std::string& callerHost,
                                const pb::SSSyncRoomGameOverInfoReq& request,
                                pb::SSCommonRes* res) {
  const auto asked = std::chrono::system_clock::now();
  res->set_code(kApiOK);
  log::Infof("SSSyncRoomGameOverInfo successful: room_id=%d", request.room_id());
  log::Debugf("SSSyncRoomGameOverInfo successful: req=%v", tarn::proto::Short(request));
  const pb::SSSyncRoomGameOverInfoReq* req = &request;
  // Checked on the loop; RunOnLoop returns only after the body ended (or never ran). The game
  // service is called here, between the two steps on the loop, so a slow one holds only this
  // battle server's call. A call made on the loop itself (an in-process or asynchronous call, for
  // a room this node holds) is answered once checked; its players are settled, pushed and stored
  // by a task of the router (the request is copied for it: the caller's goes with the answer).
  std::shared_ptr<const pb::SSSyncRoomGameOverInfoReq> held;
  const bool onLoop = node::OnDispatchLoop(Manager ? Manager->Proxy : nullptr);
  if (onLoop) {
    held = std::make_shared<const pb::SSSyncRoomGameOverInfoReq>(*req);
    req = held.get();
  }
  // The rule, read off the loop: the room's record, and whose goods a settlement may change.
  std::vector<int64_t> uids;
  for (const auto& [key, p] : req->players()) {
    if (p.uid() != 0) uids.push_back(p.uid());
  }
  GoodsGrant goods;
  goods.facts.trusted = true;
  if (!onLoop) {
    goods = Goods({.method = "SSSyncRoomGameOverInfo",
                   .callerHost = callerHost,
                   .roomId = req->room_id(),
                   .uids = uids,
                   .keeps = true},
                  kApiRefused, nullptr);
  }
  auto over = std::make_shared<std::shared_ptr<GameOver>>();
  RunOnLoop(ctx, res, [this, req, over, callerHost, facts = goods.facts](pb::SSCommonRes& r) {
    *over = beginGameOver(this, *req, callerHost, facts, r);
  });
  if (res->code() != 0 || !*over) return;
  (*over)->server = goods.server;
  (*over)->asked = asked;
  if (held) {
    auto pushed = [this, held, over] {
      pb::SSCommonRes r;
      answerGameOver(*held, **over, r);
      if (pushGameOver(this, *held, **over, r)) {
        auto report = (*over)->report;
        auto store = [this, report] { storeLatestBattleReports(nullptr, report); };
        if (!PeerWorkOffLoop(store)) store();
      }
    };
    // The room's battle server names its settlement entries: read with the settlements, off the
    // loop when a task of the router makes them.
    auto server = [this, held] {
      return Goods({.method = "SSSyncRoomGameOverInfo", .roomId = held->room_id(), .keeps = true},
                   kApiRefused, nullptr)
          .server;
    };
    auto settle = [this, held, over, server] {
      (*over)->server = server();
      settlePlayers(this, *held, **over, nullptr);
    };
    if (PeerWorkOffLoop(settle, pushed)) return;
    (*over)->server = server();
  }
  settlePlayers(this, *req, **over, ctx);
  answerGameOver(*req, **over, *res);
  // The players are settled: their report goes out even when this call has stopped waiting, so
  // the push owns a copy of the request (the caller's goes with the answer).
  if (!held) held = std::make_shared<const pb::SSSyncRoomGameOverInfoReq>(*req);
  auto pushed = std::make_shared<std::atomic<bool>>(false);
  pb::SSCommonRes answered = *res;
  RunOnLoop(
      ctx, res,
      [this, held, over, pushed](pb::SSCommonRes& r) {
        pushed->store(pushGameOver(this, *held, **over, r));
      },
      Late::kRuns);
  const bool late = res->code() == kApiDeadlineExceeded;
  if (!late) *res = answered;
  // Stored once a player is settled anew (a room of another node is pushed nowhere from here).
  if ((*over)->settledNow > 0 && (pushed->load() || late || !(*over)->room)) {
    storeLatestBattleReports(ctx, (*over)->report);
  }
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
  // A reward is goods: only for a player of a room a node matched, from its battle server (the
  // room's record is read off the loop; a call made there is one of the game's own nodes).
  if (!node::OnDispatchLoop(Manager ? Manager->Proxy : nullptr) &&
      !Goods({.method = "SSSyncOrcharWarTimeRewardLevel",
              .callerHost = CallerHost(ctx),
              .roomId = req->room_id(),
              .uids = {req->uid()}},
             kApiRefused, res)
           .allowed) {
    return ::grpc::Status::OK;
  }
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
