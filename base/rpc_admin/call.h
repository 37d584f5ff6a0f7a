// Typed calls through the RPC manager: resolution, the cached client, a deadline on every
// attempt, eviction after a failed attempt and optional retries.
//
// invoke gets a fresh grpc::ClientContext per attempt (its deadline is set: WithTimeout, else
// etc.transport.grpc.client.timeout; it is cancelled when ctx stops) and the client as the
// service's generated interface, and answers (result, error). Reply turns a stub's status into
// that pair.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "base/rpc_admin/local_conn.h"
#include "base/rpc_admin/rpc_admin.h"
#include "tarn/cluster/cluster.h"
#include "tarn/utils/xsync/xsync.h"

namespace rpc_admin {

template <class C, class R>
using Invoke = std::function<std::pair<R, Error>(::grpc::ClientContext& cc, C& client)>;

// (reply, null) for an OK status, else (empty, the call's error). The reply is taken by
// reference, so Reply(cc, stub.M(&cc, req, &res), res) reads res after the call has filled it.
template <class R>
[[nodiscard]] std::pair<R, Error> Reply(const ::grpc::ClientContext& cc, const ::grpc::Status& st,
                                        R& reply) {
  if (st.ok()) return {std::move(reply), nullptr};
  return {R{}, callError(cc, st)};
}

// A client context with the manager's default deadline (for calls made on a client got from
// Client or ClientByUIDRaw).
inline std::unique_ptr<::grpc::ClientContext> NewClientContext(
    std::chrono::nanoseconds timeout = {}) {
  auto cc = std::make_unique<::grpc::ClientContext>();
  if (timeout.count() <= 0) {
    RPCMgr* m = globalRPCMgr();
    timeout = m ? m->defaultCallTimeout() : std::chrono::seconds(5);
  }
  cc->set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
  return cc;
}

// Whether a call made on conn now goes out on a connection that is up, waiting for one until
// deadline. A call the caller does not make because this is false certainly never reached the
// service: use it to tell a call never sent from one whose outcome is not known. A connection
// that is up may still drop before the call goes out on it: the failure of a call made after
// this answered true may follow a call the service received, and is no proof of the contrary.
// An in-process client (no conn) is always up; a target without an address never is.
bool WaitSendable(const std::shared_ptr<::grpc::ChannelInterface>& conn,
                  std::chrono::system_clock::time_point deadline);

template <class C, class R>
[[nodiscard]] std::pair<R, Error> callWithResolver(
    RPCMgr& m, std::stop_token ctx,
    const std::function<std::pair<resolvedRPCTarget, Error>(std::stop_token)>& resolve,
    const Invoke<C, R>& invoke, const std::vector<CallOption>& options) {
  if (!invoke) return {R{}, ErrNilRPCCallFunc};
  auto [opts, oerr] = buildCallOptions(options);
  if (oerr) return {R{}, oerr};
  const auto timeout = opts.timeout.count() > 0 ? opts.timeout : m.defaultCallTimeout();
  const int attempts = opts.retryCount < 0 ? 1 : opts.retryCount + 1;
  Error last;
  bool ran = false;
  for (int i = 0; i < attempts; ++i) {
    if (ctx.stop_requested()) return {R{}, tarn::cluster::ErrCanceled()};
    ran = true;
    auto [target, rerr] = resolve(ctx);
    if (rerr) {
      last = rerr;
    } else if (auto [client, cerr] = m.clientForTarget(target); cerr) {
      last = cerr;
    } else if (const auto* typed = std::any_cast<std::shared_ptr<C>>(&client);
               typed == nullptr || !*typed) {
      last = wrapRPCError(ErrRPCClientTypeMismatch, "actual=" + rpcTypeName(client.type()));
    } else {
      ::grpc::ClientContext cc;
      cc.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
      std::pair<R, Error> out;
      {
        std::stop_callback cancel(ctx, [&cc] { cc.TryCancel(); });
        out = invoke(cc, **typed);
      }
      if (!out.second) return out;
      m.evictClient(target.cacheKey);
      last = out.second;
    }
    if (i + 1 < attempts && opts.retryBackoff.count() > 0) {
      if (!tarn::xsync::Sleep(ctx, opts.retryBackoff)) return {R{}, tarn::cluster::ErrCanceled()};
    }
  }
  if (!ran || !last) return {R{}, ErrRPCClientUnavailable};
  return {R{}, last};
}

template <class C, class R>
[[nodiscard]] std::pair<R, Error> CallByService(RPCMgr* m, std::stop_token ctx,
                                                std::string_view service,
                                                const Invoke<C, R>& invoke,
                                                const std::vector<CallOption>& options = {}) {
  if (m == nullptr) return {R{}, ErrRPCManagerNotInitialized};
  std::string s(service);
  return callWithResolver<C, R>(
      *m, ctx, [m, &s](std::stop_token c) { return m->resolveTargetByService(c, s); }, invoke,
      options);
}

template <class C, class R>
[[nodiscard]] std::pair<R, Error> CallByUID(RPCMgr* m, std::stop_token ctx, int64_t uid,
                                            std::string_view service, const Invoke<C, R>& invoke,
                                            const std::vector<CallOption>& options = {}) {
  if (m == nullptr) return {R{}, ErrRPCManagerNotInitialized};
  std::string s(service);
  return callWithResolver<C, R>(
      *m, ctx, [m, uid, &s](std::stop_token c) { return m->resolveTargetByUID(c, uid, s); }, invoke,
      options);
}

// The process-wide forms.
template <class C, class R>
[[nodiscard]] std::pair<R, Error> CallByService(std::stop_token ctx, std::string_view service,
                                                const Invoke<C, R>& invoke,
                                                const std::vector<CallOption>& options = {}) {
  return CallByService<C, R>(globalRPCMgr(), ctx, service, invoke, options);
}

template <class C, class R>
[[nodiscard]] std::pair<R, Error> CallByUID(std::stop_token ctx, int64_t uid,
                                            std::string_view service, const Invoke<C, R>& invoke,
                                            const std::vector<CallOption>& options = {}) {
  return CallByUID<C, R>(globalRPCMgr(), ctx, uid, service, invoke, options);
}

}  // namespace rpc_admin
