/*
 * Builds the tables that decide which places a bound takes back to make room. Each call returns a
 * fresh Policy and shares no state. A tier's position in its list is its priority, so reordering
 * entries changes who gives way first.
 */
#include "tarn/admit/policies.h"

#include <algorithm>

namespace tarn::admit {

Policy Connections::Rules() {
  Policy p;
  p.pace = kPace;
  p.tiers = {
      {"closing", States({kLingering})},
      {"silent", States({kSilent}), When::kQuiet, kSilentAfter, Whose::kAny, 0, Order::kOldest,
       /*wake=*/kUnderWay},
      {"unread", States({kWriting}), When::kBehind, 0, Whose::kAny, 0, Order::kSlowest},
      {"behind", States({kUnderWay}), When::kBehind, 0, Whose::kOthers, 0, Order::kSlowest},
      {"crowd", States({kUnderWay, kSilent}), When::kAlways, 0, Whose::kCrowd, kCrowdMargin,
       Order::kCrowded},
  };
  return p;
}

Policy Bodies::Rules() {
  Policy p;
  p.tiers = {
      {"stalled", States({kComing}), When::kStalled, kStall, Whose::kAny, 0, Order::kLargest}};
  p.yieldsInGroup = true;
  // Indexed by Pool, so the entries must keep that enum's order: kShared yields, kReserve does
  // not.
  p.poolsYield = {true, false};
  return p;
}

Policy Calls::Rules() { return {}; }

// The division rounds down: 10 gives 2, while 3 gives 0 and is raised to 1.
int64_t Calls::Share(int64_t total) { return std::max<int64_t>(total / 4, 1); }

Policy Links::Rules(Nanos window) {
  Policy p;
  const uint32_t any = ~0u;
  // One pair for each cap: the silent tier must stay ahead of its kAlways partner, which would
  // otherwise take serving links first.
  p.tiers = {
      {"peer's silent", any, When::kStalled, window, Whose::kAny, 0, Order::kQuietest, -1,
       Cap::kKey, Among::kOwnKey},
      {"peer's other address", any, When::kAlways, 0, Whose::kCrowd, 1, Order::kOldest, -1,
       Cap::kKey, Among::kOwnKey, /*twice=*/false},
      {"host's silent", any, When::kStalled, window, Whose::kAny, 0, Order::kQuietest, -1,
       Cap::kGroup, Among::kLargestKeyOfGroup},
      {"host's oldest", any, When::kAlways, 0, Whose::kAny, 0, Order::kOldest, -1, Cap::kGroup,
       Among::kLargestKeyOfGroup},
      {"server's silent", any, When::kStalled, window, Whose::kAny, 0, Order::kQuietest, -1,
       Cap::kTotal, Among::kLargestGroup},
      {"server's oldest", any, When::kAlways, 0, Whose::kAny, 0, Order::kOldest, -1, Cap::kTotal,
       Among::kLargestGroup},
  };
  p.yieldsInGroup = p.yieldsInKey = true;
  return p;
}

Policy Handshakes::Rules() {
  Policy p;
  p.tiers = {{"oldest", ~0u}};
  return p;
}

}  // namespace tarn::admit
