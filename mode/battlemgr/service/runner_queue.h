// Work run in queue order on a bounded number of pool tasks ("runners").
//
//   if (q.Push(item)) StartRunner();          // the first item of an idle queue starts one
//   // in a runner:
//   bool more = false;
//   while (auto item = q.Next(more)) {
//     if (more) StartRunner();                // the runners start the others as the queue grows
//     Run(*item);
//   }
//
// Whoever queues starts at most the first runner, so a burst costs the caller (the dispatch
// loop) no thread starts; a runner ends when it finds the queue empty.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

namespace battlemgr::service {

template <class T>
class RunnerQueue {
 public:
  explicit RunnerQueue(int maxRunners) : max_(maxRunners) {}

  // Queues item; true when no runner is running and the caller must start one.
  bool Push(T item) {
    std::lock_guard l(mu_);
    q_.push_back(std::move(item));
    if (runners_ > 0) return false;
    ++runners_;
    return true;
  }

  // The next item for a runner, and in more whether it should start another runner (items still
  // wait and fewer than the bound run). Empty: the queue is empty and the calling runner ends.
  std::optional<T> Next(bool& more) {
    std::lock_guard l(mu_);
    more = false;
    if (q_.empty()) {
      --runners_;
      return std::nullopt;
    }
    std::optional<T> item(std::move(q_.front()));
    q_.pop_front();
    if (!q_.empty() && runners_ < max_) {
      ++runners_;
      more = true;
    }
    return item;
  }

 private:
  const int max_;
  std::mutex mu_;
  std::deque<T> q_;
  int runners_ = 0;
};

}  // namespace battlemgr::service
