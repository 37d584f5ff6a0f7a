// The codes of the SSCommonRes answers of BattleMgrApi. Client messages carry the client code
// table (pb::CODE of cs_code.proto) instead.
#pragma once

#include <cstdint>

namespace battlemgr::service {

inline constexpr int32_t kApiOK = 0;
// Refused: no request, a bad registration, no such user or room, no actor to run it, a store
// call that failed.
inline constexpr int32_t kApiRefused = -1;
// Invalid energy arguments, a forward to a game service that failed, a store reply that is not
// one.
inline constexpr int32_t kApiFailed = -2;
// The request reached its peer or its room, which turned it down (no orchard-war period, a
// store write the web service refused).
inline constexpr int32_t kApiRejected = -3;
// The framework's deadline-exceeded code: the call's deadline passed while it waited for the
// dispatch loop.
inline constexpr int32_t kApiDeadlineExceeded = 4;
// The framework's not-found code: a report for a room that is not live.
inline constexpr int32_t kApiNotFound = 5;
// A change of a player's goods whose outcome is not known (a call past its deadline, cut off, or
// out under a claim that was taken over): it may have been made. It is held in doubt and listed
// for reconciliation, and never made again: asking again answers the same. Outside every code
// table of the game (client, service and framework codes).
inline constexpr int32_t kApiOutcomeUnknown = -90;

}  // namespace battlemgr::service
