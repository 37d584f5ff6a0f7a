// The storage calls the HTTP workers make at once. A stopped or stalled storage service holds
// each call until its deadline: bounded below the number of workers, those calls always leave
// workers for the requests that need no storage, and a call past the bound fails at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "tarn/errors/error.h"

namespace login_ws::service {

class CallSlots {
 public:
  // n: the calls at once, at least 1.
  explicit CallSlots(int64_t n = 1) : size_(std::max<int64_t>(n, 1)) {}
  void Resize(int64_t n) { size_.store(std::max<int64_t>(n, 1), std::memory_order_relaxed); }
  int64_t Size() const { return size_.load(std::memory_order_relaxed); }

  // One slot, given back as it goes; empty when every slot was taken.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : slots_(o.slots_) { o.slots_ = nullptr; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (slots_ != nullptr) slots_->used_.fetch_sub(1, std::memory_order_acq_rel);
    }
    explicit operator bool() const { return slots_ != nullptr; }

   private:
    friend class CallSlots;
    explicit Slot(CallSlots* slots) : slots_(slots) {}
    CallSlots* slots_;
  };
  [[nodiscard]] Slot Take() {
    if (used_.fetch_add(1, std::memory_order_acq_rel) < Size()) return Slot(this);
    used_.fetch_sub(1, std::memory_order_acq_rel);
    return Slot(nullptr);
  }
  // Why a call found no slot.
  tarn::Error Busy() const;

 private:
  std::atomic<int64_t> size_;
  std::atomic<int64_t> used_{0};
};

}  // namespace login_ws::service
