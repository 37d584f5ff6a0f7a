/*
 * Caps the calls in flight to one peer, in total and per address; Enter takes a place from the
 * shared bound and Busy words the refusal after Enter gave none.
 */
#include "mode/login_ws/service/peers.h"

#include <algorithm>
#include <utility>

#include "tarn/errors/errors.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace login_ws::service {

// Member order counts: share_ is worked out from max_ after it is raised to at least 1, and bound_
// from both.
PeerCalls::PeerCalls(std::string peer, int64_t max)
    : peer_(std::move(peer)),
      max_(std::max<int64_t>(max, 1)),
      share_(tarn::admit::Calls::Share(max_)),
      bound_(tarn::admit::Caps(max_, share_), tarn::admit::Calls::Rules()) {}

tarn::admit::Place PeerCalls::Enter(const std::string& address) {
  tarn::admit::Ask ask;
  ask.address = address;
  return bound_.Take(std::move(ask)).place;
}

tarn::Error PeerCalls::Busy(const std::string& address) const {
  if (bound_.AddressUnits(address) >= share_) {
    return tarn::errors::New(tarn::Sprintf("%s: %d calls in flight for %s already", peer_, share_,
                                           tarn::admit::AddressGroup(address)));
  }
  return tarn::errors::New(tarn::Sprintf("%s: %d calls in flight already", peer_, max_));
}

}  // namespace login_ws::service
