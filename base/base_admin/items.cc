// Item changes of a base user, through the item service.
#include <string>

#include "base/base_admin/user.h"
#include "base/rpc_admin/call.h"
#include "cfg_data/cfg_data.h"
#include "ss_game.grpc.pb.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/errors/errors.h"
#include "tarn/log/log.h"
#include "tarn/transport/grpc/status.h"

namespace base_admin {

namespace log = tarn::log;

// Turns a map of item ids to counts into a single request to the item service and waits for the
// answer. Adding and removing share opItems and differ only in the operation code, 1 or 2, so a
// removal passes the count to take away, not a negative one. The result is null on success and an
// error for an unknown id, an unavailable client, a failed call or a refusal.
Error BaseUser::AddItems(const std::map<int32_t, int32_t>& items, int32_t reason) {
  return opItems(items, reason, 1, "add items");
}

Error BaseUser::SubItems(const std::map<int32_t, int32_t>& items, int32_t reason) {
  return opItems(items, reason, 2, "sub items");
}

Error BaseUser::opItems(const std::map<int32_t, int32_t>& items, int32_t reason, int32_t op,
                        const std::string& words) {
  pb::OpItemReq req;
  req.set_uid(Uid);
  // Every id is checked before anything is sent: one unknown id fails the whole change.
  for (const auto& [id, num] : items) {
    if (!cfg_data::GetItemCfg(id)) {
      log::Infof("item %d not found uid %d reason %d", id, Uid, reason);
      return tarn::errors::New("item not found");
    }
    pb::OpItem* it = req.add_oplist();
    it->set_id(std::to_string(id));
    it->set_item_id(id);
    it->set_item_num(num);
    it->set_op(op);
    it->set_reason(reason);
  }
  // An empty map succeeds without a call to the service.
  if (items.empty()) return nullptr;
  log::Debugf("%s: uid=%d, itemlist=%v", words, Uid, tarn::Dyn(items));
  log::Debugf("%s: uid=%d, oplist=%v", words, Uid, tarn::proto::Short(req));

  auto stub = rpc_admin::ClientAs<pb::ItemApi::StubInterface>(rpc_admin::Client(Uid, "itemapi"));
  if (!stub) return rpc_admin::ErrRPCClientUnavailable;
  auto cc = rpc_admin::NewClientContext();
  pb::OpItemRes res;
  ::grpc::Status st = stub->SSOpUserItem(cc.get(), req, &res);
  // The status tells only whether the call went through; the service's own verdict is the code
  // checked next.
  if (!st.ok()) {
    Error err = tarn::transport::grpc::StatusError(st);
    log::Errorf("Op Item error: uid=%d, err=%v", Uid, err);
    return err;
  }
  // The caller gets the same error text for every nonzero code; the code itself appears only in
  // the log.
  if (res.code() != 0) {
    log::Errorf("Op Item error: uid=%d, code=%d", Uid, res.code());
    return tarn::errors::New("op item failed");
  }
  return nullptr;
}

}  // namespace base_admin
