// Calls to the game's other services made while a battle server waits on a BattleMgrApi method.
// Private to the battle manager's service sources (brings in gRPC's client headers).
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/rpc_admin/call.h"

namespace battlemgr::service {

// A client context with the RPC manager's call deadline (etc.transport.grpc.client.timeout),
// cut to the serving call's own deadline when that comes first: a silent peer never holds the
// battle server past the time it gives us, nor past the setting.
inline std::unique_ptr<::grpc::ClientContext> PeerContext(const ::grpc::ServerContext* parent) {
  auto cc = rpc_admin::NewClientContext();
  if (parent != nullptr) {
    cc->set_deadline(std::min(cc->deadline(), parent->deadline()));
  }
  return cc;
}

}  // namespace battlemgr::service
