/*
 * Bridges calls with JSON arguments to the fake ItemApi in process, so they change the same bags
 * and records.
 */
#include "testing/fake_services/item_rpc.h"

#include <string>
#include <utility>

#include "proto/pb/pbjson.h"
#include "ss_game.pb.h"
#include "tarn/errors/errors.h"

namespace fake_services {

void ServeItemsByAsyncRPC(rpc_admin::RPCMgr& rpc, std::shared_ptr<ItemApi> items) {
  rpc.registerAsyncRPCService(
      "itemapi", {{"SSOpUserItem", [items](const std::string& args) {
                     pb::OpItemReq req;
                     pb::OpItemRes res;
                     if (tarn::Error err = tarn::pbjson::Unmarshal(args, &req)) {
                       return std::make_pair(std::string(), err);
                     }
                     // A refused request still has an OK status and returns its code in the JSON;
                     // a non-OK one, as from a downed fake, becomes an error.
                     if (!items->SSOpUserItem(nullptr, &req, &res).ok()) {
                       return std::make_pair(std::string(), tarn::errors::New("item service"));
                     }
                     return tarn::pbjson::Marshal(res);
                   }}});
}

}  // namespace fake_services
