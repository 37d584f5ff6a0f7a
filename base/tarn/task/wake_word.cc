#include "tarn/task/wake_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace tarn::task {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// The kernel's wait on a word, called directly rather than through std::atomic<>::wait, which has
// no time-out and (libstdc++ 12) spins and yields the core four times before it sleeps: on a
// loaded machine the pool bench's package AddTask fell from 28-148k to 0.3-5k tasks a second, its
// workers not idle again in time. Returns at once when the word no longer holds expected, on a
// wake, or when timeout ran out.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* timeout) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, timeout,
            nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

}  // namespace

void WakeWord::Wake() {
  if (word_.exchange(kWoken, std::memory_order_acq_rel) == kSleeping) FutexWake(&word_);
}

void WakeWord::Wait() {
  uint32_t w = kAwake;
  if (word_.compare_exchange_strong(w, kSleeping, std::memory_order_acq_rel)) {
    // Only Wake changes kSleeping, and only to kWoken.
    while (word_.load(std::memory_order_acquire) != kWoken) FutexWait(&word_, kSleeping, nullptr);
  }
  word_.store(kAwake, std::memory_order_relaxed);
}

bool WakeWord::WaitFor(std::chrono::nanoseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  uint32_t w = kAwake;
  if (word_.compare_exchange_strong(w, kSleeping, std::memory_order_acq_rel)) {
    while (word_.load(std::memory_order_acquire) != kWoken) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) {
        // Ran out. One exchange decides: a Wake that came meanwhile still counts for this wait,
        // and one that comes later finds the word awake and waits for the next.
        w = kSleeping;
        if (word_.compare_exchange_strong(w, kAwake, std::memory_order_acq_rel)) return false;
        break;
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                        static_cast<long>(ns % 1'000'000'000)};
      FutexWait(&word_, kSleeping, &ts);
    }
  }
  word_.store(kAwake, std::memory_order_relaxed);
  return true;
}

}  // namespace tarn::task
