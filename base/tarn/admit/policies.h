// Who gives way at each bound that outside peers fill, in one place: the states their places go
// through, which of them may be taken back for a newcomer and in which order (the tiers, read in
// turn), and what one address group may hold. The bounds read their policy from here.
//
//   connections (HTTP)   closing, then silent a while (past its grace), then an answer unread,
//                        then a request behind its pace of another address, then one of an
//                        address holding clearly more than the newcomer's; an address at its
//                        share is refused
//   bodies (HTTP)        stalled bodies, the largest first, the asker's address first while it is
//                        over its share; the reserve of small bodies makes no room
//   calls                calls in flight to a peer, waits handed over, queued logins: none is ever
//                        taken back (what a call did is not undone); a group holds a share
//   handshakes (link)    the oldest connection waiting for its handshake; a host at its share is
//                        refused
//   links (link)         a proven connection, at its peer's share: one of the peer's that stopped
//                        serving, the longest silent first, else the oldest of the address holding
//                        the most of the peer's while it holds more than the newcomer's would (a
//                        serving one never goes for a newcomer of its own address); at its host's
//                        cap: of the host's peer holding the most (its own when none holds more),
//                        a silent one, else the oldest; at the server's: the same within the host
//                        holding the most
#pragma once

#include <cstdint>

#include "tarn/admit/admit.h"

namespace tarn::admit {

struct Connections {
  // Where a connection waits for its client: nowhere (its request is whole: handled or being
  // answered), silent (no byte of a request since its accept, its TLS handshake or its last
  // answer), in the middle of a request or of its TLS handshake, lingering (its last answer is
  // out; it only lets the client read it before the close), or writing (its answer waits for the
  // client to read it).
  enum State : int { kWorking = 0, kSilent, kUnderWay, kLingering, kWriting };
  // Silent counts once it has sent nothing for this long, and is past the grace of its
  // connection: nothing is what the server has read, and a busy server reads a new client's first
  // bytes late (its I/O thread's queue, the kernel's), so a connection is never judged silent
  // within its first phase's grace any more than behind its pace.
  static constexpr Nanos kSilentAfter = 200'000'000;
  // A request keeping its pace is closed only for a newcomer whose address holds clearly fewer
  // connections than the request's: half as many or fewer, and this many fewer, the newcomer
  // counted. Players behind one address (a home or carrier NAT) are not closed for each other,
  // nor for a newcomer from an address of one.
  static constexpr int64_t kCrowdMargin = 8;
  // What a request under way (its header, its body or its TLS handshake: the bytes its client
  // sent) and an answer being read (the bytes its client took) must keep: 256 bytes a second over
  // the last 2 s, with 1 s of grace from the accept. A login (a few hundred bytes) comes whole at
  // once; a client on a poor link that pauses seconds inside one falls behind only at a cap.
  static constexpr Pace kPace{1'000'000'000, 2'000'000'000, 256};
  static Policy Rules();
};

struct Bodies {
  // A body still coming in (it may be taken back once stalled), or whole (never).
  enum State : int { kComing = 0, kSettled = 1 };
  // The bodies larger than a small one (and small ones once the reserve is full) share the first;
  // the reserve of small bodies is the second.
  enum Pool : int { kShared = 0, kReserve = 1 };
  static constexpr Nanos kStall = 1'000'000'000;
  static Policy Rules();
};

struct Calls {
  static Policy Rules();
  // What one address group may hold of total: a quarter, at least one.
  static int64_t Share(int64_t total);
};

struct Links {
  // window: how long a connection serves after its peer last sent (a heartbeat, a frame) or it
  // was taken.
  static Policy Rules(Nanos window);
};

struct Handshakes {
  // A real peer finishes its handshake within moments: the oldest waiting is the one least
  // likely to be one.
  static Policy Rules();
};

}  // namespace tarn::admit
