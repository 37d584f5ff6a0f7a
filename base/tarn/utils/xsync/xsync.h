#pragma once

// Small cancellation and queueing helpers shared by the watch-driven backends.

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

// A bounded queue of items for one consumer. Both ends give up once the given context ends.
template <typename T, size_t Capacity>
class BoundedQueue {
 public:
  bool Push(T item, std::stop_token ctx) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, ctx, [&] { return items_.size() < Capacity; })) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }
  std::optional<T> Pop(std::stop_token ctx) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, ctx, [&] { return !items_.empty(); })) return std::nullopt;
    auto out = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
};

}  // namespace tarn::xsync
