// Item changes the battle servers ask for during a battle, through the item service ("itemapi").
// These are the battle manager's user's AddItems and SubItems.
//
//   BattleAddItems(uid, {{10000, 3}}, reason);   // sent by asynchronous RPC, never awaited
//   if (Error err = RemoveItemsInRoom(mgr, uid, roomId, {{10000, 1}}, reason)) ...   // ledgered
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tarn/errors/error.h"

namespace battlemgr::service {

class BattleMgr;

// The largest count of one item a battle server may add or remove in one request
// (etc.battle.maxItemCount; this when unset or not positive).
inline constexpr int64_t kDefaultMaxItemCount = 1000000;
int64_t MaxItemCount();

// Items the item table does not know are logged and skipped; the rest go out as one OpItemReq
// (op 1) by asynchronous RPC without a callback: nobody waits for the item service's answer. An
// error says it was not sent (no item service found).
tarn::Error BattleAddItems(int64_t uid, const std::map<int32_t, int32_t>& items, int32_t reason);

// Same list with op 2, as one removal of a player in a room a node matched, under the goods rule
// and the item ledger as a battle server's removal is (one out at a time, at most once, held in
// doubt when its outcome is not known): waited for, under the claim's lease. An error says it was
// not made, or that its outcome is not known; an empty list sends nothing.
tarn::Error RemoveItemsInRoom(BattleMgr* mgr, int64_t uid, const std::string& roomId,
                              const std::map<int32_t, int32_t>& items, int32_t reason);

}  // namespace battlemgr::service
