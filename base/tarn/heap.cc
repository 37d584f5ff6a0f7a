/*
 * A background thread alternates timed waits with trims made outside the lock, so the destructor
 * can set the flag meanwhile and the next predicate check sees it.
 */
#include "tarn/heap.h"

#include <malloc.h>
#include <pthread.h>

namespace tarn {

HeapTrimmer::HeapTrimmer(std::chrono::milliseconds every) {
  thread_ = std::thread([this, every] {
    pthread_setname_np(pthread_self(), "heap-trim");
    std::unique_lock l(mu_);
    while (!cv_.wait_for(l, every, [&] { return stop_; })) {
      l.unlock();
      malloc_trim(0);
      l.lock();
    }
  });
}

HeapTrimmer::~HeapTrimmer() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace tarn
