/*
 * Weighs a proven handshake against the peer, host and server caps, and limits repeated dials.
 * MeetsACap predicts from the bound's current counts, while FullOf and FullText name the cap
 * afterwards from the overrun. Dials keeps one mutex-guarded count per key.
 */
#include "tarn/internal/transporter/internal/server/shares.h"

#include <algorithm>

namespace tarn::transporter::server::internal {

const char* FullText(Full f) {
  switch (f) {
    case Full::Peer:
      return "its peer holds its share";
    case Full::Host:
      return "its host holds its places";
    case Full::Total:
      return "the server holds its places";
    case Full::None:
      break;
  }
  return "room";
}

Full FullOf(const admit::Over& over) {
  return over.key > 0     ? Full::Peer
         : over.group > 0 ? Full::Host
         : over.total > 0 ? Full::Total
                          : Full::None;
}

bool MeetsACap(const admit::Bound& bound, const admit::Ask& ask) {
  const admit::Caps& caps = bound.caps();
  // Negative units count as zero. With perKey 16, one unit fits beside 15 held but not beside 16.
  const int64_t n = std::max<int64_t>(ask.units, 0);
  return bound.Units() + n > caps.total || bound.AddressUnits(ask.address) + n > caps.perGroup ||
         (!ask.key.empty() && bound.KeyUnits(ask.key) + n > caps.perKey);
}

bool Dials::Allow(const std::string& key, admit::Nanos now) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  if (it == counts_.end()) {
    if (counts_.size() >= maxKeys_) {
      std::erase_if(counts_, [&](const auto& kv) { return now - kv.second.start >= window_; });
      if (counts_.size() >= maxKeys_) return true;  // forgotten: let through
    }
    it = counts_.emplace(key, Count{now, 0}).first;
  }
  Count& c = it->second;
  // The window runs from its first counted dial; refusals neither count nor extend it. With cap 3
  // and window 10, dials at 0, 1 and 2 pass, 9 is refused, 10 starts anew.
  if (now - c.start >= window_) c = Count{now, 0};
  if (c.n >= cap_) return false;
  ++c.n;
  return true;
}

}  // namespace tarn::transporter::server::internal
