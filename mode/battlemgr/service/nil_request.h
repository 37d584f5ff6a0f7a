// The opening of every BattleMgrApi method: the reply starts at code 0, and a call without a
// request is answered -1 "nil request" before anything reads it.
//
//   if (NilRequest(req, res)) return ::grpc::Status::OK;
#pragma once

#include "mode/battlemgr/service/reply_codes.h"
#include "ss_game.pb.h"

namespace battlemgr::service {

// True when req is missing (res then holds the answer).
template <class Req>
bool NilRequest(const Req* req, pb::SSCommonRes* res) {
  res->set_code(kApiOK);
  if (req != nullptr) return false;
  res->set_code(kApiRefused);
  res->set_message("nil request");
  return true;
}

}  // namespace battlemgr::service
