// Calls of the login storage service (LoginDB) on a client of GetRPCClient. Brings in gRPC's
// client headers: for the handlers' sources only.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <type_traits>

#include "base/rpc_admin/rpc_admin.h"
#include "ss_game.grpc.pb.h"
#include "tarn/errors/error.h"
#include "tarn/transport/grpc/status.h"

namespace login_ws::service {

using LoginDBStub = pb::LoginDB::StubInterface;

// A method of the stub's callback interface, for request Req and reply Res.
template <class Req, class Res>
using LoginDBCallback = void (LoginDBStub::async_interface::*)(::grpc::ClientContext*, const Req*,
                                                               Res*,
                                                               std::function<void(::grpc::Status)>);

// One unary call within deadline; the client must be LoginDB's. The call goes out on the stub's
// callback interface and the caller waits for its end on a condition of its own: a blocking call
// would make the waiting thread one of the channel's pollers, handing the polling from thread to
// thread at every reply. A stub without that interface is called the blocking way.
template <class Req, class Res>
tarn::Error CallLoginDB(const std::any& client,
                        ::grpc::Status (LoginDBStub::*method)(::grpc::ClientContext*, const Req&,
                                                              Res*),
                        std::type_identity_t<LoginDBCallback<Req, Res>> callback,
                        std::chrono::nanoseconds deadline, const Req& req, Res* res) {
  auto stub = rpc_admin::ClientAs<LoginDBStub>(client);
  if (!stub) return rpc_admin::ErrRPCClientTypeMismatch;
  ::grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline));
  ::grpc::Status st;
  if (auto* async = stub->async()) {
    std::mutex mu;
    std::condition_variable ended;
    bool done = false;
    (async->*callback)(&cc, &req, res, [&](::grpc::Status s) {
      // Signalled under the lock: the waiter's frame, which holds all of this, outlives it.
      std::lock_guard lock(mu);
      st = std::move(s);
      done = true;
      ended.notify_one();
    });
    // The deadline set above ends every call, so this wait ends too.
    std::unique_lock lock(mu);
    ended.wait(lock, [&] { return done; });
  } else {
    st = ((*stub).*method)(&cc, req, res);
  }
  return st.ok() ? tarn::Error() : tarn::transport::grpc::StatusError(st);
}

}  // namespace login_ws::service
