// The calls login_web makes to its peers (the login storage, the account platform, Redis) while a
// request waits: at most a bound of them in flight for each peer, each a place that gives itself
// back, so a peer that stalls holds no more than its bound of handlers, each of which gives its
// worker over while it waits (tarn::http::PeerWait); a request that finds the bound full is
// answered at once. The bound of each peer is what the workers hand over
// (tarn::http::kPeerWaitsPerWorker a worker): a stalled peer alone never holds a worker.
//
//   auto call = api.loginDB.Enter(ctx.IP());
//   if (!call) return refuse(PeerCalls::Busy(call));  // answered at once
//   tarn::http::PeerWait wait;
//   ... the call, with its deadline ...
#pragma once

#include <cstdint>
#include <string>

#include "tarn/admit/admit.h"
#include "tarn/errors/error.h"

namespace login_ws::service {

class PeerCalls {
 public:
  // peer: its name in lines ("logindb", "lunvik", "redis"); max: calls in flight at once.
  PeerCalls(std::string peer, int64_t max);

  // The place of one call for a client at address, or none when max are in flight.
  [[nodiscard]] tarn::admit::Place Enter(const std::string& address);
  // Why a call found no place: "logindb: 256 calls in flight already".
  tarn::Error Busy() const;
  int64_t InFlight() const { return bound_.Count(); }
  int64_t Max() const { return max_; }

 private:
  const std::string peer_;
  const int64_t max_;
  tarn::admit::Bound bound_;
};

}  // namespace login_ws::service
