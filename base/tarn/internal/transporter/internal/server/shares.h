// How the link server says which of its caps a proven newcomer met, and bounds the dials of a
// peer from one host. Who gives way at its caps is admit::Links (and admit::Handshakes before the
// handshake): a proven newcomer at its host's or the server's cap takes a place that someone holds
// beyond a fair share, so one peer of a host cannot keep the host's other peers out; at its own
// peer's cap it takes only a place that has stopped serving, so whoever dials in a peer's name
// cannot cut the connections the peer is using.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tarn/admit/admit.h"

namespace tarn::transporter::server::internal {

// The cap a newcomer met.
enum class Full { None, Peer, Host, Total };
const char* FullText(Full f);

// The cap an ask met first (its peer's, its host's, the server's), by how far it passed each.
Full FullOf(const admit::Over& over);

// Whether ask (a proven handshake) meets one of the bound's caps as the bound is now: it would
// take somebody's place, or be refused for want of one.
bool MeetsACap(const admit::Bound& bound, const admit::Ask& ask);

// The proven handshakes of one peer (kind and id) from one host that met a cap, counted over a
// window: past the cap a further one is refused. The record forgets what it cannot keep (more
// keys than maxKeys within a window): a dial it forgot is let through, never refused.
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
