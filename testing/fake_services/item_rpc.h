// The item service as the game's item node serves it to other nodes: SSOpUserItem by
// asynchronous call over the cluster link (its arguments in JSON), applied to a fake ItemApi.
//
//   rpc_admin::RPCMgr rpc(&itemNode->GetProxy());
//   fake_services::ServeItemsByAsyncRPC(rpc, items);   // before the node starts
#pragma once

#include <memory>

#include "base/rpc_admin/rpc_admin.h"
#include "testing/fake_services/game_fakes.h"

namespace fake_services {

// Registers "itemapi" with rpc: each call's request applied to items as the item service's node
// answers it.
void ServeItemsByAsyncRPC(rpc_admin::RPCMgr& rpc, std::shared_ptr<ItemApi> items);

}  // namespace fake_services
