// Merges concurrent calls that share a key: the first caller runs the function, the others wait
// for it and get its result.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace rpc_admin {

template <class T>
class SingleFlight {
 public:
  T Do(const std::string& key, const std::function<T()>& fn) {
    std::shared_ptr<Call> call;
    bool leader = false;
    {
      std::lock_guard lk(mu_);
      // A new key gets an empty pointer here, which makes this caller the leader.
      auto& slot = calls_[key];
      if (!slot) {
        slot = std::make_shared<Call>();
        leader = true;
      }
      call = slot;
    }
    if (!leader) {
      std::unique_lock lk(call->mu);
      // The predicate also covers a value set before the wait began.
      call->cv.wait(lk, [&] { return call->value.has_value(); });
      return *call->value;
    }
    std::optional<T> value;
    try {
      value.emplace(fn());
    } catch (...) {
      // Without this the waiters would block for good. They get a value-initialised T; the
      // exception reaches the leader's caller alone.
      Finish(key, call, T{});
      throw;
    }
    Finish(key, call, *value);
    return std::move(*value);
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };

  void Finish(const std::string& key, const std::shared_ptr<Call>& call, T value) {
    {
      // The key goes before the value is published, so a caller arriving from here on starts a
      // fresh run. Those already waiting keep the Call alive through their shared_ptr.
      std::lock_guard lk(mu_);
      calls_.erase(key);
    }
    std::lock_guard lk(call->mu);
    call->value.emplace(std::move(value));
    call->cv.notify_all();
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Call>, std::less<>> calls_;
};

}  // namespace rpc_admin
