// The battle store: a battle server hands over a player's battle data and the battle manager
// writes it to the battle-store web service (signed POST "/battle_store_set"), on the calling task.
#include <memory>
#include <string>

#include "define/define.h"
#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/goods_rule.h"
#include "mode/battlemgr/service/nil_request.h"
#include "mode/battlemgr/service/reply_codes.h"
#include "ss_battle.pb.h"
#include "tarn/crypto/crypto.h"
#include "tarn/encoding/json/json.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "utils/func/http.h"

namespace battlemgr::service {

namespace log = tarn::log;

::grpc::Status BattleMgrRpc::SSSyncBattleStore(::grpc::ServerContext* ctx,
                                               const pb::SSSyncBattleStoreReq* req,
                                               pb::SSCommonRes* res) {
  if (NilRequest(req, res)) return ::grpc::Status::OK;
  SyncBattleStoreFrom(CallerHost(ctx), *req, res);
  return ::grpc::Status::OK;
}

void BattleMgrRpc::SyncBattleStoreFrom(const std::string& callerHost,
                                       const pb::SSSyncBattleStoreReq& request,
                                       pb::SSCommonRes* res) {
  const pb::SSSyncBattleStoreReq* req = &request;
  res->set_code(kApiOK);
  log::Infof("SSSyncBattleStore successful: uid=%d", req->uid());
  log::Debugf("SSSyncBattleStore successful: req=%v", tarn::proto::Short(*req));
  // Only a battle server registered here writes battle stores, and only of a player of the room
  // it was matched: the player's latest room, as the cluster recorded it.
  if (!CallerHoldsRoom(callerHost, "SSSyncBattleStore", "", 0, kApiRefused, *res)) return;
  if (!Goods({.method = "SSSyncBattleStore", .callerHost = callerHost, .uids = {req->uid()}},
             kApiRefused, res)
           .allowed) {
    return;
  }

  define::BattleSetStoreReq body;
  body.Uid = req->uid();
  body.Content = req->battle_store();

  std::string url;
  std::shared_ptr<tarn::crypto::Signer> signer;
  if (Manager != nullptr) {
    url = Manager->WebUrl + "/battle_store_set";
    if (Manager->Proxy != nullptr) signer = Manager->Proxy->Signer();
  }
  // The web client bounds the whole exchange (etc.webclient.*): a silent service is a failed call.
  Error err;
  std::string data;
  if (!signer) {
    err = tarn::errors::New("no signer");
  } else {
    std::tie(data, err) = func::GetHttpData(url, body, "battle_store_set", signer.get());
  }
  if (err) {
    log::Infof("get http data error: uid=%d, err=%v", req->uid(), err);
    res->set_code(kApiRefused);
    return;
  }

  define::CommWebRes ret;
  if (Error uerr = tarn::json::Unmarshal(data, &ret)) {
    log::Infof("unmarshal ret error: uid=%d, err=%v", req->uid(), uerr);
    res->set_code(kApiFailed);
    return;
  }
  // A write the web service refused is not a stored battle: the battle server must hear of it.
  if (ret.Code != 0) {
    log::Warnf("SSSyncBattleStore refused: uid=%d, code=%d", req->uid(), ret.Code);
    res->set_code(kApiRejected);
    res->set_message(tarn::Sprintf("battle store refused: code=%d", ret.Code));
  }
}

}  // namespace battlemgr::service
