#include "mode/login_ws/service/login_db.h"

#include <pthread.h>

#include <thread>

// A race checker build: where protobuf is used it drops __SANITIZE_THREAD__ and says
// _GLIBCXX_TSAN instead.
#if defined(__SANITIZE_THREAD__) || defined(_GLIBCXX_TSAN)
#define LOGIN_DB_TSAN 1
#include <sanitizer/tsan_interface.h>
#endif

namespace login_ws::service {

namespace {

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
  end_.Wake();
  Release();
}

::grpc::Status CallEnd::Wait() {
  end_.Wait();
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
