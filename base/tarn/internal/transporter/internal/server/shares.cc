#include "tarn/internal/transporter/internal/server/shares.h"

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
  if (now - c.start >= window_) c = Count{now, 0};
  if (c.n >= cap_) return false;
  ++c.n;
  return true;
}

}  // namespace tarn::transporter::server::internal
