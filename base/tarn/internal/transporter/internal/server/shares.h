// How the link server shares out the places of its accepted connections (an admit::Bound with a
// cap in all, per host and per peer, a kind and id). A proven newcomer is never refused for a
// cap: it takes a place that someone holds beyond a fair share. So whoever fills a cap in a
// peer's name (a process on its host that claims its id) cannot lock the real peer out, and one
// peer of a host cannot keep the host's other peers out.
#pragma once

#include <vector>

#include "tarn/admit/admit.h"

namespace tarn::transporter::server::internal {

// The cap a newcomer met.
enum class Full { None, Peer, Host, Total };
const char* FullText(Full f);

// The pick of the accepted connections' bound: the place a newcomer takes at a cap, the lowest
// cap first:
// - its peer's: the peer's oldest connection (the newest proven one serves);
// - its host's: the oldest of the host's peer that holds the most, or its own peer's oldest
//   when no other peer there holds more than its own;
// - the total: the same within the host that holds the most, or within its own host when no
//   other holds more.
// Among equals the one whose latest connection is the newest gives way: a holder that keeps
// dialling loses its places before those that hold theirs. full, when given, says which cap.
std::vector<admit::Slot*> FairShare(const admit::Over& over, const admit::Ask& ask,
                                    admit::Scan& scan, Full* full = nullptr);

}  // namespace tarn::transporter::server::internal
