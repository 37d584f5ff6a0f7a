// Calls of the login storage service (LoginDB) on a client of GetRPCClient. Brings in gRPC's
// client headers: for the handlers' sources only.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <any>
#include <chrono>

#include "base/rpc_admin/rpc_admin.h"
#include "ss_game.grpc.pb.h"
#include "tarn/errors/error.h"
#include "tarn/transport/grpc/status.h"

namespace login_ws::service {

// One unary call within deadline; the client must be LoginDB's.
template <class Req, class Res>
tarn::Error CallLoginDB(const std::any& client,
                        ::grpc::Status (pb::LoginDB::StubInterface::*method)(::grpc::ClientContext*,
                                                                             const Req&, Res*),
                        std::chrono::nanoseconds deadline, const Req& req, Res* res) {
  auto stub = rpc_admin::ClientAs<pb::LoginDB::StubInterface>(client);
  if (!stub) return rpc_admin::ErrRPCClientTypeMismatch;
  ::grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline));
  ::grpc::Status st = ((*stub).*method)(&cc, req, res);
  return st.ok() ? tarn::Error() : tarn::transport::grpc::StatusError(st);
}

}  // namespace login_ws::service
