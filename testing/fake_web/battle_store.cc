/*
 * Keeps one content string per uid in memory and serves it through two handlers, which reach the
 * map through Put and Get, so that requests on different server threads take turns under mu_.
 */
#include "testing/fake_web/battle_store.h"

#include "define/define.h"
#include "tarn/encoding/json/json.h"

namespace fakeweb {

Reply BattleStore::Refused() {
  Reply r;
  r.code = 9;
  r.message = "illegal request";
  return r;
}

void BattleStore::Install(Server& server) {
  server.Handle("/battle_store_get", [this](const Received& got) {
    define::BattleGetStoreReq req;
    // Unmarshal's result tests true on an error. The signature is checked first, so an unverified
    // payload is not even decoded.
    if (!got.signValid || tarn::json::Unmarshal(got.data, &req)) return Refused();
    define::BattleGetStoreRes res;
    res.Uid = req.Uid;
    // A uid with nothing stored is no error: it gets code 0 and empty content.
    res.Content = Get(req.Uid).value_or("");
    Reply r;
    r.data = tarn::json::MarshalSorted(res).first;
    return r;
  });
  server.Handle("/battle_store_set", [this](const Received& got) {
    define::BattleSetStoreReq req;
    if (!got.signValid || tarn::json::Unmarshal(got.data, &req)) return Refused();
    Put(req.Uid, req.Content);
    Reply r;
    r.data = tarn::json::MarshalSorted(define::CommWebRes{req.Uid, 0}).first;
    return r;
  });
}

void BattleStore::Put(int64_t uid, std::string content) {
  std::lock_guard<std::mutex> lock(mu_);
  contents_[uid] = std::move(content);
}

std::optional<std::string> BattleStore::Get(int64_t uid) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = contents_.find(uid);
  if (it == contents_.end()) return std::nullopt;
  return it->second;
}

}  // namespace fakeweb
