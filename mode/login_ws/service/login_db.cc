#include "mode/login_ws/service/login_db.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

// A race checker build: where protobuf is used it drops __SANITIZE_THREAD__ and says
// _GLIBCXX_TSAN instead.
#if defined(__SANITIZE_THREAD__) || defined(_GLIBCXX_TSAN)
#define LOGIN_DB_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif

namespace login_ws::service {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  // Returns at once when the word no longer holds `expected`; the caller checks it again.
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

// The queue hands its tags between threads through gRPC's own atomics, which the race checker does
// not see: a tag's hand-over is told to it (nothing in other builds).
#if defined(LOGIN_DB_TSAN)
void HandedOver(void* tag) { __tsan_release(tag); }
void TakenOver(void* tag) { __tsan_acquire(tag); }
#else
void HandedOver(void*) {}
void TakenOver(void*) {}
#endif

}  // namespace

CallEnd* CallEnd::New() {
  auto* end = new CallEnd();
  HandedOver(end);
  return end;
}

void CallEnd::Release() {
  if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void CallEnd::Finish() {
  // A caller that is not asleep yet sees the end before it would sleep: no wake is needed.
  if (state_.exchange(kEnded, std::memory_order_acq_rel) == kAsleep) FutexWake(&state_);
  Release();
}

::grpc::Status CallEnd::Wait() {
  uint32_t s = kRunning;
  if (state_.compare_exchange_strong(s, kAsleep, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    s = kAsleep;
  }
  while (s != kEnded) {
    FutexWait(&state_, kAsleep);
    s = state_.load(std::memory_order_acquire);
  }
  ::grpc::Status st = std::move(st_);
  Release();
  return st;
}

::grpc::CompletionQueue* EndQueue() {
  // Never destroyed, nor its thread stopped: calls may end during exit.
  static ::grpc::CompletionQueue* queue = [] {
    auto* q = new ::grpc::CompletionQueue();
    std::thread([q] {
      pthread_setname_np(pthread_self(), "logindb-ends");
      void* tag = nullptr;
      bool ok = false;
      // Each tag is a unary call's Finish, which always comes back.
      while (q->Next(&tag, &ok)) {
        TakenOver(tag);
        static_cast<CallEnd*>(tag)->Finish();
      }
    }).detach();
    return q;
  }();
  return queue;
}

}  // namespace login_ws::service
