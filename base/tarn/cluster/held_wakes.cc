/*
 * Ties a scope on the current thread to the registered wake holder, looking it up again at each
 * flush until one is found.
 */
#include "tarn/cluster/held_wakes.h"

#include <atomic>

namespace tarn::cluster {

namespace {
std::atomic<WakeHolder*> gHolder{nullptr};
}  // namespace

void RegisterWakeHolder(WakeHolder* holder) {
  WakeHolder* none = nullptr;
  // The exchange succeeds only while the slot is null, so a later registration changes nothing.
  gHolder.compare_exchange_strong(none, holder, std::memory_order_acq_rel);
}

HeldWakes::HeldWakes() { ready(); }

HeldWakes::~HeldWakes() {
  if (holder_) holder_->Close(st_);
}

bool HeldWakes::ready() {
  if (holder_) return true;
  holder_ = gHolder.load(std::memory_order_acquire);
  if (!holder_) return false;
  st_ = holder_->Open();
  return true;
}

void HeldWakes::Flush() {
  if (ready()) holder_->Flush(st_);
}

void HeldWakes::FlushIfOlder(std::chrono::nanoseconds max) {
  if (ready()) holder_->FlushIfOlder(st_, max);
}

}  // namespace tarn::cluster
