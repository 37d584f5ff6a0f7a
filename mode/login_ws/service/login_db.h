// Calls of the login storage service (LoginDB) on a client of GetRPCClient. Brings in gRPC's
// client headers: for the handlers' sources only.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/status.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "base/rpc_admin/rpc_admin.h"
#include "ss_game.grpc.pb.h"
#include "tarn/errors/error.h"
#include "tarn/task/wake_word.h"
#include "tarn/transport/grpc/status.h"

namespace login_ws::service {

using LoginDBStub = pb::LoginDB::StubInterface;

// The end of one call: the thread that takes it off the completion queue and the caller that
// waits for it share it, and the last of the two to let go frees it (the wake may still touch the
// word after the caller returned). The caller sleeps on the word itself (task::WakeWord).
class CallEnd {
 public:
  static CallEnd* New();
  // Once, from the queue's thread, after the call wrote status(); lets go of the queue's share.
  void Finish();
  // Blocks until Finish ran; its status. Lets go of the caller's share: the last use.
  ::grpc::Status Wait();
  ::grpc::Status* status() { return &st_; }

 private:
  CallEnd() = default;
  void Release();
  tarn::task::WakeWord end_;
  std::atomic<uint32_t> holders_{2};
  ::grpc::Status st_;
};

// The queue every storage call ends on. One thread of its own takes the ends off it and wakes
// their callers, so a reply crosses one thread between the socket and its caller; the callback
// interface's threads handed the polling on among themselves at every reply.
::grpc::CompletionQueue* EndQueue();

// A method of the stub's asynchronous interface, for request Req and reply Res.
template <class Req, class Res>
using LoginDBAsync = std::unique_ptr<::grpc::ClientAsyncResponseReaderInterface<Res>> (
    LoginDBStub::*)(::grpc::ClientContext*, const Req&, ::grpc::CompletionQueue*);

// One unary call within deadline; the client must be LoginDB's. The caller waits for the call's
// end on EndQueue: a blocking call would make the waiting thread one of the channel's pollers,
// handing the polling from thread to thread at every reply.
template <class Req, class Res>
tarn::Error CallLoginDB(const std::any& client, std::type_identity_t<LoginDBAsync<Req, Res>> method,
                        std::chrono::nanoseconds deadline, const Req& req, Res* res) {
  auto stub = rpc_admin::ClientAs<LoginDBStub>(client);
  if (!stub) return rpc_admin::ErrRPCClientTypeMismatch;
  ::grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline));
  CallEnd* end = CallEnd::New();
  auto reader = ((*stub).*method)(&cc, req, EndQueue());
  reader->Finish(res, end->status(), end);
  // The deadline set above ends every call, so this wait ends too.
  ::grpc::Status st = end->Wait();
  return st.ok() ? tarn::Error() : tarn::transport::grpc::StatusError(st);
}

}  // namespace login_ws::service
