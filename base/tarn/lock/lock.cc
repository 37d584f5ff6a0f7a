#include "tarn/lock/lock.h"

#include <atomic>

namespace tarn::lock {
namespace {

// Never destroyed: a late task may still look at the slot while the process ends.
std::atomic<std::shared_ptr<Maker>>& Slot() {
  static auto* slot = new std::atomic<std::shared_ptr<Maker>>();
  return *slot;
}

}  // namespace

std::shared_ptr<Maker> GetMaker() { return Slot().load(); }
void SetMaker(std::shared_ptr<Maker> maker) { Slot().store(std::move(maker)); }

}  // namespace tarn::lock
