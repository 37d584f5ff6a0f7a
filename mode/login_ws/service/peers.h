// The calls login_web makes to its peers (the login storage, the account platform, Redis) while a
// request waits: at most a bound of them in flight for each peer, each a place that gives itself
// back, so a peer that stalls holds no more than its bound of handlers, each of which gives its
// worker over while it waits (tarn::http::PeerWait); a request that finds the bound full is
// answered at once. The bound of each peer is what the workers hand over
// (tarn::http::kPeerWaitsPerWorker a worker): a stalled peer alone never holds a worker. One
// address (an IPv6 /64) holds at most its share of a peer's calls (tarn::admit::Calls: a quarter),
// so that one client calling a slow peer in a loop leaves the others their calls.
//
//   auto call = api.loginDB.Enter(ctx.IP());
//   if (!call) return refuse(api.loginDB.Busy(ctx.IP()));  // answered at once
//   tarn::http::PeerWait wait;
//   ... the call, with its deadline ...
#pragma once

#include <cstdint>
#include <string>

#include "tarn/admit/admit.h"
#include "tarn/admit/policies.h"
#include "tarn/errors/error.h"

namespace login_ws::service {

class PeerCalls {
 public:
  // peer: its name in lines ("logindb", "lunvik", "redis"); max: calls in flight at once.
  PeerCalls(std::string peer, int64_t max);

  // The place of one call for a client at address, or none when max are in flight or the
  // address holds its share of them.
  [[nodiscard]] tarn::admit::Place Enter(const std::string& address);
  // Why a call for a client at address found no place: "logindb: 256 calls in flight already",
  // "logindb: 64 calls in flight for 10.0.0.7 already".
  tarn::Error Busy(const std::string& address) const;
  int64_t InFlight() const { return bound_.Count(); }
  int64_t Max() const { return max_; }
  int64_t PerAddress() const { return share_; }

 private:
  const std::string peer_;
  const int64_t max_;
  const int64_t share_;
  tarn::admit::Bound bound_;
};

}  // namespace login_ws::service
