// Bounded hand-overs between tasks, and the records the service base queues through them: events
// for the event bus and database updates of users.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "tarn/core/dyn/dyn.h"

namespace base_admin {

// ---- small queue (a bounded hand-over between tasks) ----

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

  // Never waits; false when full or closed.
  bool TryPush(T v) {
    {
      std::lock_guard l(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  // The next item, or none when the deadline passed, the queue was closed or st was stopped.
  std::optional<T> PopUntil(std::chrono::steady_clock::time_point deadline,
                            std::stop_token st = {}) {
    // The callback takes mu_: it is registered before the lock and removed after it is released,
    // else a stop racing the return waits on mu_ while we wait on the callback.
    std::stop_callback wake(st, [this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait_until(l, deadline, [&] { return !q_.empty() || closed_ || st.stop_requested(); });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  void Close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard l(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

// ---- records ----

// One queued event for the event bus.
struct KafkaEvent {
  std::string Topic;
  tarn::Dyn Payload;
};

// One queued database update of a user.
struct MgrDB {
  int64_t Uid = 0;
  tarn::Dyn Msg;
};

using KafkaEventChan = BoundedQueue<KafkaEvent>;
using MgrDBChan = BoundedQueue<MgrDB>;

inline constexpr size_t kKafkaEventQueueSize = 1000;

}  // namespace base_admin
