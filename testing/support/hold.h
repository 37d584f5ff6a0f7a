// Calls a fake keeps waiting, by method, until the test lets them go: a test sees a call in
// flight (Holding) instead of counting on a latency, and decides when it ends.
//
//   holds.Hold("SSCreateRoom");
//   // in the fake's handler, once the call is recorded:
//   if (!holds.Wait("SSCreateRoom", [ctx] { return ctx->IsCancelled(); })) return CANCELLED;
//   // in the test:
//   ASSERT_TRUE(Eventually([&] { return fake.Holding("SSCreateRoom") == 1; }));
//   fake.Release("SSCreateRoom");
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace testenv {

class Holds {
 public:
  // Calls of the method that come from now on wait in Wait until Release.
  void Hold(const std::string& method) {
    std::lock_guard l(mu_);
    if (holding_.try_emplace(method, 0).second) heldAtOnce_[method] = 0;
  }

  // Lets every waiting call of the method go on; later calls are not held.
  void Release(const std::string& method) {
    {
      std::lock_guard l(mu_);
      holding_.erase(method);
      ++releases_;
    }
    released_.notify_all();
  }

  // Calls of the method waiting in a hold now.
  int64_t Holding(const std::string& method) const {
    std::lock_guard l(mu_);
    auto it = holding_.find(method);
    return it == holding_.end() ? 0 : it->second;
  }

  // The most calls of the method that waited in its hold at one time, since its last Hold.
  int64_t HeldAtOnce(const std::string& method) const {
    std::lock_guard l(mu_);
    auto it = heldAtOnce_.find(method);
    return it == heldAtOnce_.end() ? 0 : it->second;
  }

  // The handler's side: waits while the method is held, looking at gaveUp (the caller cancelled,
  // its deadline passed, the server stops) every 10 ms so a call its caller left frees the
  // handler. True when the call goes on (not held, or released), false when the caller gave up.
  bool Wait(const std::string& method, const std::function<bool()>& gaveUp) {
    std::unique_lock l(mu_);
    auto h = holding_.find(method);
    if (h == holding_.end()) return true;
    int64_t& most = heldAtOnce_[method];
    most = std::max(most, ++h->second);
    // A call held before a Release goes on even if the method is held again meanwhile.
    const uint64_t seen = releases_;
    while (releases_ == seen) {
      if (gaveUp && gaveUp()) {
        if (auto left = holding_.find(method); left != holding_.end()) --left->second;
        return false;
      }
      released_.wait_for(l, std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> holding_;  // a held method maps to its calls waiting
  std::map<std::string, int64_t> heldAtOnce_;
  uint64_t releases_ = 0;
  std::condition_variable released_;
};

}  // namespace testenv
