// The one rule for every change a battle server's call makes to a player's goods (energy, items,
// results with their weapons, collections and battle-result event, game-over settlement, the
// battle store, the orchard-war reward level): only for the players of a room a node matched, and
// only from the battle server that room was matched to, as the matching node recorded it in Redis
// where every node reads it. A room only a battle server's report made changes nobody's goods.
//
//   GoodsFacts f{...};                         // what the call and the room's record say
//   GoodsVerdict v = DecideGoods(f);           // the whole call
//   if (v == GoodsVerdict::kAllowed && GoodsFor(f, uid)) ...   // each player
//
// BattleMgrRpc::Goods reads the facts for a call and answers through this.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mode/battlemgr/service/goods_ledger.h"

namespace battlemgr::service {

struct GoodsFacts {
  // An in-process or asynchronous call (no caller address): the game's own nodes, which may act
  // for any room and player.
  bool trusted = false;
  bool checkCaller = true;   // etc.battle.checkCaller (off behind a proxy)
  std::string caller{};      // the caller's host
  bool recordError = false;  // the room's record could not be read (nor written again)
  // The cluster's record of the room (none: no node matched it).
  std::optional<RoomBinding> room{};
  // The host the room's battle server registered from last, as this node knows it ("": not
  // registered here): a server whose registration moved calls from there, not from the host the
  // room was matched to.
  std::string serverNow{};
  // The call adds a change on its own (a start, an item removal): bounded by what the caller's
  // own calls left in doubt. Settles, refunds and settlements are never refused for it.
  bool adds = false;
  int64_t ownDoubts = 0;
  int64_t maxDoubts = 0;  // 0: no bound
};

enum class GoodsVerdict {
  kAllowed,
  kNoRecord,       // the room's record could not be read
  kUnmatched,      // no node matched the room
  kNotItsServer,   // the caller is not the battle server the room was matched to (as it is
                   // registered now)
  kTooManyDoubts,  // the caller's own calls left more in doubt than the bound
};

GoodsVerdict DecideGoods(const GoodsFacts& f);
// Whether uid's goods may change under an allowed call: a player of the room (any player for a
// trusted call without a record).
bool GoodsFor(const GoodsFacts& f, int64_t uid);
const char* Text(GoodsVerdict v);

// A call's ask of the rule (BattleMgrRpc::Goods).
struct GoodsAsk {
  const char* method = "";
  std::string callerHost{};  // "": an in-process or asynchronous call
  std::string roomId{};      // "": the player's latest room (one player asked)
  std::vector<int64_t> uids{};
  bool adds = false;
  // The call keeps a ledger entry, named by the room's battle server: read even for a trusted
  // call (which needs no record to be allowed).
  bool keeps = false;
};
// What the rule let the call do.
struct GoodsGrant {
  // The call may go on: the room's record allows the caller, and the one player asked (when one
  // was) is the room's; the players whose goods may change are in players.
  bool allowed = false;
  GoodsFacts facts;
  std::string roomId;         // the room it went by
  std::string server;         // the battle server the room is bound to ("" none): the ledger's
  std::set<int64_t> players;  // whose goods may change
};

}  // namespace battlemgr::service
