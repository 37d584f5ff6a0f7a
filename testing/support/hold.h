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
#include <vector>

namespace tarn::testenv {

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

  // The most calls of the method that waited in its hold at one time, since its last Hold; a call
  // whose caller gave up no longer counts.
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
    // At once counts the calls waiting whose callers have not given up: a handler sees its
    // caller's give-up only at its next look, and by then that caller may have made its next call.
    auto& waiting = waiting_[method];
    int64_t now = 1;
    for (const auto* other : waiting) now += !(*other && (*other)());
    int64_t& most = heldAtOnce_[method];
    most = std::max(most, now);
    ++h->second;
    waiting.push_back(&gaveUp);
    auto leave = [&] { waiting.erase(std::find(waiting.begin(), waiting.end(), &gaveUp)); };
    // A call held before a Release goes on even if the method is held again meanwhile.
    const uint64_t seen = releases_;
    while (releases_ == seen) {
      if (gaveUp && gaveUp()) {
        if (auto left = holding_.find(method); left != holding_.end()) --left->second;
        leave();
        return false;
      }
      released_.wait_for(l, std::chrono::milliseconds(10));
    }
    leave();
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> holding_;  // a held method maps to its calls waiting
  std::map<std::string, int64_t> heldAtOnce_;
  // The give-up checks of the calls waiting, by method.
  std::map<std::string, std::vector<const std::function<bool()>*>> waiting_;
  uint64_t releases_ = 0;
  std::condition_variable released_;
};

}  // namespace tarn::testenv
