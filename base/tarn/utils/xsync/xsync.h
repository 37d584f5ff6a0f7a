#pragma once

// Small cancellation and queueing helpers: a child context, a cancellable sleep, and the bounded
// queue that hands items from thread to thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace tarn::xsync {

// A context that ends when its parent ends or when it is cancelled itself.
class ChildContext {
 public:
  explicit ChildContext(std::stop_token parent)
      : link_(std::move(parent), [this] { src_.request_stop(); }) {}
  std::stop_token token() const { return src_.get_token(); }
  void Cancel() { src_.request_stop(); }

 private:
  std::stop_source src_;
  std::stop_callback<std::function<void()>> link_;
};

// Waits d or until the token is cancelled; false when cancelled.
inline bool Sleep(std::stop_token ctx, std::chrono::nanoseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait_for(l, ctx, d, [] { return false; });
  return !ctx.stop_requested();
}

// A bounded queue of items handed from producers to consumers, in order: the project's one. A
// full queue refuses a push (TryPush) or makes it wait for room (Push); Close refuses every push
// after it and wakes every wait, and what is queued can still be taken. Lock: mu_ only, never held
// by a caller's code.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Never waits; false (the item dropped) when full or closed.
  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= cap_) return false;
      items_.push_back(std::move(item));
    }
    filled_.notify_one();
    return true;
  }
  // Waits for room; false (the item dropped) once ctx ends or the queue is closed.
  bool Push(T item, std::stop_token ctx) {
    {
      std::unique_lock lock(mu_);
      if (!room_.wait(lock, ctx, [&] { return closed_ || items_.size() < cap_; }) || closed_) {
        return false;
      }
      items_.push_back(std::move(item));
    }
    filled_.notify_one();
    return true;
  }
  // Waits for an item; none once ctx ends, or the queue is closed, with nothing queued.
  std::optional<T> Pop(std::stop_token ctx) {
    std::unique_lock lock(mu_);
    filled_.wait(lock, ctx, [&] { return closed_ || !items_.empty(); });
    return TakeLocked(lock);
  }
  // As Pop, and none once the deadline passed with nothing queued.
  std::optional<T> PopUntil(std::chrono::steady_clock::time_point deadline,
                            std::stop_token ctx = {}) {
    std::unique_lock lock(mu_);
    filled_.wait_until(lock, ctx, deadline, [&] { return closed_ || !items_.empty(); });
    return TakeLocked(lock);
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    filled_.notify_all();
    room_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  std::optional<T> TakeLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    room_.notify_one();
    return out;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any filled_;  // consumers wait for an item
  std::condition_variable_any room_;    // producers wait for room
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tarn::xsync
