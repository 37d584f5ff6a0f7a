#include "tarn/cache/cache.h"

#include <atomic>

namespace tarn::cache {
namespace {

// Never destroyed: a late task may still look at the slot while the process ends.
std::atomic<std::shared_ptr<Cache>>& Slot() {
  static auto* slot = new std::atomic<std::shared_ptr<Cache>>();
  return *slot;
}

}  // namespace

std::shared_ptr<Cache> GetCache() { return Slot().load(); }
void SetCache(std::shared_ptr<Cache> cache) { Slot().store(std::move(cache)); }

}  // namespace tarn::cache
