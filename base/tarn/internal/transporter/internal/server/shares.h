// How the link server shares out the places of its accepted connections (an admit::Bound with a
// cap in all, per host and per peer, a kind and id). A proven newcomer at its host's or the
// server's cap takes a place that someone holds beyond a fair share, so one peer of a host cannot
// keep the host's other peers out. At its own peer's cap it takes only a place that has stopped
// serving: whoever dials in a peer's name (a process on its host that claims its id, or anyone
// where the host check is off) cannot cut the connections the peer is using, and a peer that
// restarted gets the places of its dead connections back once they fell silent.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarn/admit/admit.h"

namespace tarn::transporter::server::internal {

// The cap a newcomer met.
enum class Full { None, Peer, Host, Total };
const char* FullText(Full f);

// Whose places are searched at a cap.
enum class Among {
  kOwnPeer,            // the newcomer's peer's
  kLargestPeerOfHost,  // the newcomer's host's peer that holds the most (its own when none
                       // holds more)
  kLargestHost,        // the same within the host that holds the most (its own when none
                       // holds more)
};
// Which of the places found gives way.
enum class Order {
  kSilentThenOtherAddress,  // one silent past the serving window, the longest silent first;
                            // else the oldest of the address group that holds the most, when
                            // it holds more than the newcomer's would: one that serves never
                            // goes for a newcomer of its own address
  kSilentThenOldest         // silent first, else the oldest
};
// Who gives way at each cap, the lowest cap first: the link server's order of criteria. Among
// equal holders the one whose latest connection is the newest gives way: a holder that keeps
// dialling loses its places before those that hold theirs.
struct Yield {
  Full cap;
  Among among;
  Order order;
};
inline constexpr Yield kYields[] = {
    {Full::Peer, Among::kOwnPeer, Order::kSilentThenOtherAddress},
    {Full::Host, Among::kLargestPeerOfHost, Order::kSilentThenOldest},
    {Full::Total, Among::kLargestHost, Order::kSilentThenOldest},
};

// A place serves while its peer sent something (a heartbeat, a frame) within the window, or it
// was taken within it; the reader notes what comes into the place's progress.
bool Serving(const admit::Slot& s, admit::Nanos now, admit::Nanos window);

// The pick of the accepted connections' bound, by kYields: the places a newcomer takes at a cap,
// none when it is refused. window: how long a place serves after its peer last sent. full, when
// given, says which cap was met.
std::vector<admit::Slot*> FairShare(const admit::Over& over, const admit::Ask& ask,
                                    admit::Scan& scan, admit::Nanos window, Full* full = nullptr);

// The pick of the connections that have not introduced themselves: at the total the oldest gives
// way (a real peer finishes its handshake within moments, so the oldest is the one least likely
// to be one); a host at its share gets no more.
std::vector<admit::Slot*> OldestWaiting(const admit::Over& over, admit::Scan& scan);

// The proven handshakes of one peer (kind and id) from one host that met a cap, counted over a
// window: past the cap a further one is refused. The record forgets what it cannot keep (more
// keys than maxKeys within a window): a dial it forgot is let through, never refused. Asked from
// the accepted bound's pick, under that bound's lock: its own lock is taken after it.
class Dials {
 public:
  Dials(int64_t cap, admit::Nanos window, size_t maxKeys)
      : cap_(cap), window_(window), maxKeys_(maxKeys) {}
  // Counts a dial of key at now; false when the key dialled cap times in the window already.
  bool Allow(const std::string& key, admit::Nanos now);

 private:
  struct Count {
    admit::Nanos start = 0;
    int64_t n = 0;
  };
  const int64_t cap_;
  const admit::Nanos window_;
  const size_t maxKeys_;
  std::mutex mu_;
  std::unordered_map<std::string, Count> counts_;
};

}  // namespace tarn::transporter::server::internal
