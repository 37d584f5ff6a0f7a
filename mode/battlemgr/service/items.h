// Item changes the battle servers ask for during a battle, through the item service ("itemapi").
// These are the battle manager's user's AddItems and SubItems.
//
//   BattleAddItems(uid, {{10000, 3}}, reason);   // sent by asynchronous RPC, never awaited
//   if (Error err = BattleSubItems(uid, {{10000, 1}}, reason)) ...   // waited for, with a deadline
#pragma once

#include <cstdint>
#include <map>

#include "tarn/errors/error.h"

namespace battlemgr::service {

// The largest count of one item a battle server may add or remove in one request
// (etc.battle.maxItemCount; this when unset or not positive).
inline constexpr int64_t kDefaultMaxItemCount = 1000000;
int64_t MaxItemCount();

// Items the item table does not know are logged and skipped; the rest go out as one OpItemReq
// (op 1) by asynchronous RPC without a callback: nobody waits for the item service's answer. An
// error says it was not sent (no item service found).
tarn::Error BattleAddItems(int64_t uid, const std::map<int32_t, int32_t>& items, int32_t reason);

// Same list with op 2, as a synchronous SSOpUserItem under the RPC manager's call deadline.
// Errors: no client (rpc client unavailable), the call's own (a time-out included), or
// "op item failed" for a non-zero reply code. An empty list sends nothing.
tarn::Error BattleSubItems(int64_t uid, const std::map<int32_t, int32_t>& items, int32_t reason);

}  // namespace battlemgr::service
