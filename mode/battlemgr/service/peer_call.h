// Calls to the game's other services made while a battle server waits on a BattleMgrApi method.
// Private to the battle manager's service sources (brings in gRPC's client headers).
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/rpc_admin/call.h"
#include "tarn/errors/error.h"
#include "tarn/errors/errors.h"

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

// What became of one call that changes a player's goods.
enum class Sent {
  kAnswered,  // the service answered (reply)
  kNotSent,   // it certainly never went out (err): no connection was up for it, or no time
  kUnknown,   // it may have been applied (err): past its deadline, cut off, an error status
};
template <class Res>
struct Called {
  Sent sent = Sent::kNotSent;
  Res reply;
  tarn::Error err;
  // kUnknown: the battle server's own call ended it (it cancelled, or its deadline was clearly
  // shorter than the node's own): see CallersOwnEnd.
  bool byCaller = false;
};

// Whether a battle server's deadline `callers` is clearly shorter than the node's own `own`
// (which gives a call `budget` from now): earlier by a quarter of the node's budget, half a second
// at least. A server that gives the node's own deadline reaches it a little first (it started
// counting when it sent the call): what ends such a call is the node's own wait, not the server.
// How near its deadline a battle server's cancel is taken for the deadline itself.
inline constexpr std::chrono::milliseconds kCancelNearDeadline{500};

template <class Clock>
bool ClearlyShorter(typename Clock::time_point callers, typename Clock::time_point own,
                    typename Clock::duration budget) {
  const typename Clock::duration margin =
      std::max<typename Clock::duration>(std::chrono::milliseconds(500), budget / 4);
  return callers <= own - margin;
}

// One such call, ended before `end` (a claim's lease less the time to record the answer, or the
// end of a hand-over's wait) as well as by the serving call's deadline and the client setting. It
// goes out only on a connection that is up, waited for until then: a call that never did was never
// sent. Once it went out on one, a failure is of unknown outcome, whatever it says (the connection
// may have dropped as the call was sent). asked: when the battle server's call reached the node
// (none: now): the node's own deadline for it counts from then, so the time the node spent before
// this call (its ledger, an earlier call) is never the server's doing.
template <class Stub, class Res, class Req>
Called<Res> CallPeer(const std::shared_ptr<Stub>& stub,
                     const std::shared_ptr<::grpc::ChannelInterface>& conn, const char* service,
                     ::grpc::ServerContext* parent, std::chrono::steady_clock::time_point end,
                     const Req& req,
                     ::grpc::Status (Stub::*method)(::grpc::ClientContext*, const Req&, Res*),
                     std::chrono::system_clock::time_point asked = {}) {
  Called<Res> out;
  const auto left = end - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    out.err = tarn::errors::New("no time left under the ledger's claim");
    return out;
  }
  auto cc = rpc_admin::NewClientContext();
  const auto started = std::chrono::system_clock::now();
  const auto setting = cc->deadline();
  const auto ours = std::min(
      setting, started + std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  const bool callersFirst = parent != nullptr && parent->deadline() <= ours;
  cc->set_deadline(callersFirst ? parent->deadline() : ours);
  if (!rpc_admin::WaitSendable(conn, cc->deadline())) {
    out.err = tarn::errors::New(std::string(service) +
                                ": no connection up by the call's deadline, not sent");
    return out;
  }
  Res res;
  const ::grpc::Status st = ((*stub).*method)(cc.get(), req, &res);
  auto [reply, err] = rpc_admin::Reply(*cc, st, res);
  if (!err) {
    out.sent = Sent::kAnswered;
    out.reply = std::move(reply);
    return out;
  }
  out.sent = Sent::kUnknown;
  out.err = err;
  // Charged to the battle server only when its own doing ended the call: a cancel before its
  // deadline, or a deadline clearly shorter than the node's own.
  // (A server's own deadline reaches the node as a cancel a little before the deadline the node
  // works out, the header's time counted from its arrival: a cancel that near is the deadline.)
  const bool cancelled =
      parent != nullptr && parent->IsCancelled() &&
      std::chrono::system_clock::now() + kCancelNearDeadline < parent->deadline();
  const auto budget = setting - started;  // the node's own time for a call
  const auto from =
      asked == std::chrono::system_clock::time_point{} ? started : std::min(asked, started);
  out.byCaller =
      cancelled ||
      (callersFirst && st.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED &&
       ClearlyShorter<std::chrono::system_clock>(parent->deadline(), from + budget, budget));
  return out;
}

}  // namespace battlemgr::service
