// The goods rule, and its reading of the room's record for a call of BattleMgrApi.
#include "mode/battlemgr/service/goods_rule.h"

#include <utility>

#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/match_room.h"
#include "mode/battlemgr/service/reply_codes.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "ss_game.pb.h"
#include "tarn/errors/errors.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace battlemgr::service {

namespace log = tarn::log;
using tarn::Sprintf;

GoodsVerdict DecideGoods(const GoodsFacts& f) {
  if (f.trusted) return GoodsVerdict::kAllowed;
  if (f.recordError) return GoodsVerdict::kNoRecord;
  if (!f.room) return GoodsVerdict::kUnmatched;
  const std::string& server = f.serverNow.empty() ? f.room->server : f.serverNow;
  if (f.checkCaller && server != f.caller) return GoodsVerdict::kNotItsServer;
  if (f.adds && f.maxDoubts > 0 && f.ownDoubts > f.maxDoubts) return GoodsVerdict::kTooManyDoubts;
  return GoodsVerdict::kAllowed;
}

bool GoodsFor(const GoodsFacts& f, int64_t uid) {
  if (DecideGoods(f) != GoodsVerdict::kAllowed) return false;
  if (f.trusted && !f.room) return true;
  return f.room->Has(uid) || f.trusted;
}

const char* Text(GoodsVerdict v) {
  switch (v) {
    case GoodsVerdict::kAllowed:
      return "allowed";
    case GoodsVerdict::kNoRecord:
      return "the room's record could not be read";
    case GoodsVerdict::kUnmatched:
      return "the room was matched by no battle node";
    case GoodsVerdict::kNotItsServer:
      return "the caller is not the room's battle server";
    case GoodsVerdict::kTooManyDoubts:
      return "the caller's calls left too many changes in doubt";
  }
  return "?";
}

namespace {

// This node's own record of a room it matched: its battle server's host, its players, its mode
// and orchard-war start tick. None for a room it did not match (one only a battle server's report
// made).
std::optional<RoomBinding> matchedHere(BattleMgr* mgr, const std::string& roomId) {
  if (!mgr || roomId.empty()) return std::nullopt;
  auto record = [&](int32_t svrId, const auto& players, int32_t mode,
                    int64_t tick) -> std::optional<RoomBinding> {
    RoomBinding b{mgr->ServerHost(svrId), {}, mode, tick};
    for (const auto& [uid, p] : players) b.players.push_back(uid);
    if (b.server.empty()) return std::nullopt;
    return b;
  };
  if (auto match = mgr->MatchMgr ? mgr->MatchMgr->MatchRoomSnapshot(roomId) : std::nullopt) {
    return record(match->SvrId, match->Players, match->GameMode,
                  match->OrcharWarRes ? match->OrcharWarRes->starttick() : 0);
  }
  if (auto live = mgr->RoomMgr ? mgr->RoomMgr->RoomSnapshot(roomId) : std::nullopt) {
    if (!live->Unmatched) {
      return record(live->SvrId, live->Players, live->GameMode, live->OrcharWarStartTick);
    }
  }
  return std::nullopt;
}

}  // namespace

GoodsGrant BattleMgrRpc::Goods(const GoodsAsk& ask, int32_t code, pb::SSCommonRes* res) {
  GoodsGrant g;
  GoodsFacts& f = g.facts;
  f.trusted = ask.callerHost.empty();
  f.checkCaller = CheckCaller;
  f.caller = ask.callerHost;
  f.adds = ask.adds;
  f.maxDoubts = MaxEnergyDoubts;
  g.roomId = ask.roomId;
  auto rc = Manager ? Manager->RedisClient() : nullptr;
  // A trusted call that keeps nothing needs no record: nothing is read (it may run on the loop).
  if (f.trusted && !ask.keeps) rc = nullptr;
  Error err;
  if (!rc) {
    if (!f.trusted) err = tarn::errors::New("no redis client");
  } else if (g.roomId.empty() && ask.uids.size() == 1) {
    // A call that names no room (the battle store) goes by the player's latest room.
    std::tie(g.roomId, err) = PlayerRoom(*rc, ask.uids.front());
  }
  if (!err && rc && !g.roomId.empty()) {
    auto [read, rerr] = ReadRoomBinding(*rc, g.roomId, ask.callerHost);
    err = rerr;
    if (!err && !read.binding) {
      // This node matched the room and its record was lost: written again from what it knows.
      if (std::optional<RoomBinding> mine = matchedHere(Manager, g.roomId)) {
        std::tie(read.binding, err) = BindRoomServer(*rc, g.roomId, *mine);
      }
    }
    f.room = read.binding;
    f.ownDoubts = read.doubts;
    // The room's id begins with its battle server's id: the server as registered now.
    if (f.room && Manager)
      f.serverNow = Manager->CurrentServerHost(BattleRoomMgr::GetServerId(g.roomId));
    // Behind a proxy the caller's address is not the server's: its doubts are the server's.
    if (!err && ask.adds && f.room && f.room->server != ask.callerHost) {
      std::tie(f.ownDoubts, err) = Ledger::DoubtsOf(*rc, f.room->server);
    }
  }
  if (err) {
    f.recordError = true;
    log::Errorf("%s room record failed: room_id=%s err=%v", ask.method, g.roomId, err);
  }
  const GoodsVerdict v = DecideGoods(f);
  g.server = f.room ? f.room->server : std::string();
  if (v == GoodsVerdict::kAllowed) {
    for (int64_t uid : ask.uids) {
      if (GoodsFor(f, uid)) {
        g.players.insert(uid);
      } else {
        Refusals.Printf(std::string(ask.method) + " player", log::kWarnLevel,
                        "%s: no goods of uid=%d, no player of room_id=%s", ask.method, uid,
                        g.roomId);
      }
    }
    // One player asked, and not the room's: the call is refused as a whole.
    g.allowed = ask.uids.size() != 1 || !g.players.empty();
    if (!g.allowed && res) {
      res->set_code(code);
      res->set_message(Sprintf("uid %d is no player of room_id=%s", ask.uids.front(), g.roomId));
    }
    return g;
  }
  if (v == GoodsVerdict::kNoRecord) {
    if (res) {
      res->set_code(code);
      res->set_message(Sprintf("room_id=%s goods ledger failed: %s", g.roomId,
                               err ? err.Text() : std::string("no record")));
    }
    return g;
  }
  // A report goes on (its room is its server's to report) but changes no goods.
  Refusals.Printf(std::string(ask.method) + " " + Text(v), log::kWarnLevel,
                  "%s %s: %s: caller %s room_id=%s (bound to %q, registered from %q, own doubts "
                  "%d)",
                  ask.method, res ? "refused" : "changes no goods", Text(v), ask.callerHost,
                  g.roomId, f.room ? f.room->server : std::string(), f.serverNow, f.ownDoubts);
  if (res) {
    res->set_code(code);
    res->set_message(
        v == GoodsVerdict::kNotItsServer ? std::string("caller is not the room's battle server")
        : v == GoodsVerdict::kTooManyDoubts
            ? Sprintf("battle server %s has %d changes held in doubt", ask.callerHost, f.ownDoubts)
            : Sprintf("room_id=%s was matched by no battle node", g.roomId));
  }
  return g;
}

}  // namespace battlemgr::service
