#include "mode/battlemgr/service/refusal_log.h"

namespace battlemgr::service {

bool RefusalLog::Due(std::string_view kind, int64_t* held) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard l(mu_);
  auto it = windows_.find(kind);
  if (it == windows_.end()) it = windows_.emplace(std::string(kind), Window{now}).first;
  Window& w = it->second;
  *held = 0;
  if (now - w.start >= std::chrono::seconds(1)) {
    *held = w.held;
    w = Window{now};
  }
  if (w.lines >= perSecond_) {
    ++w.held;
    return false;
  }
  ++w.lines;
  return true;
}

void RefusalLog::Clear() {
  std::lock_guard l(mu_);
  windows_.clear();
}

}  // namespace battlemgr::service
