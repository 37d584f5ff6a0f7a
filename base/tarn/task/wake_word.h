// A word one thread sleeps on until another hands it something and wakes it: the pool's
// hand-over to an idle worker, and the end of a storage call to its caller.
//
//   word.Wait();   // the waiter, after it made itself known (pushed itself on an idle stack)
//   word.Wake();   // the waker, after it handed over what the waiter is to find
//
// The waiter sleeps on the word itself in the kernel: a waker whose waiter has not gone to sleep
// yet makes no system call, and the woken waiter takes no lock (a mutex and condition would cost
// it a second sleep on the mutex its waker still holds). One Wake per round; Wait and WaitFor end
// the round and make the word ready for the next. Wake may still touch the word after its waiter
// returned: the word must outlive the call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tarn::task {

class WakeWord {
 public:
  // Ends the round: what the waker wrote before is seen by the waiter after its wait.
  void Wake();
  // Waits for the round's Wake.
  void Wait();
  // Waits for the round's Wake at most timeout. False when it ran out first; the round then
  // stays open, and a Wake that comes later ends the next wait at once.
  bool WaitFor(std::chrono::nanoseconds timeout);

 private:
  static constexpr uint32_t kAwake = 0;     // no waiter asleep, nothing handed over
  static constexpr uint32_t kSleeping = 1;  // the waiter sleeps on the word in the kernel
  static constexpr uint32_t kWoken = 2;     // handed over

  std::atomic<uint32_t> word_{kAwake};
};

}  // namespace tarn::task
