#include "tarn/log/internal/hold.h"

#include <vector>

namespace tarn::log::internal {
namespace {

struct ThreadHold {
  int depth = 0;
  std::vector<std::shared_ptr<Held>> due;  // few: one per gathering output
};

ThreadHold& Own() {
  thread_local ThreadHold hold;
  return hold;
}

}  // namespace

bool Holding() { return Own().depth > 0; }

void ReleaseAtEnd(const std::shared_ptr<Held>& held) {
  auto& due = Own().due;
  for (const auto& h : due) {
    if (h == held) return;
  }
  due.push_back(held);
}

void BeginHold() { ++Own().depth; }

void EndHold() {
  ThreadHold& own = Own();
  if (--own.depth > 0) return;
  // A Release that logs (its write failed, say) writes at once: the hold has ended.
  std::vector<std::shared_ptr<Held>> due;
  due.swap(own.due);
  for (const auto& h : due) h->Release();
  due.clear();
  if (own.due.empty()) own.due.swap(due);  // keeps the room
}

}  // namespace tarn::log::internal
