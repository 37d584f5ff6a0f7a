#include "tarn/eventbus/eventbus.h"

#include <atomic>

namespace tarn::eventbus {
namespace {

// Never destroyed: a late task may still look at the slot while the process ends.
std::atomic<std::shared_ptr<Eventbus>>& Slot() {
  static auto* slot = new std::atomic<std::shared_ptr<Eventbus>>();
  return *slot;
}

}  // namespace

std::shared_ptr<Eventbus> GetEventbus() { return Slot().load(); }
void SetEventbus(std::shared_ptr<Eventbus> bus) { Slot().store(std::move(bus)); }

}  // namespace tarn::eventbus
