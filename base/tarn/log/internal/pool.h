// A small object pool shared by every thread that logs. It is split into shards picked by the
// thread, so writers on different threads rarely meet on one lock.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn::log::internal {

template <class T>
class Pool {
 public:
  // Objects beyond this many per shard are freed instead of kept.
  static constexpr size_t kShardLimit = 512;

  // The calling thread's shard.
  static size_t ShardIndex() {
    thread_local const size_t index = std::hash<std::thread::id>{}(std::this_thread::get_id());
    return index % kShards;
  }

  std::unique_ptr<T> Get() { return Get(ShardIndex()); }
  void Put(std::unique_ptr<T> obj) { Put(std::move(obj), ShardIndex()); }

  // With a shard of the caller's choice: an object released on another thread can go back to
  // the shard of the thread that took it, so objects flow back to where they are needed.
  std::unique_ptr<T> Get(size_t shard) {
    Shard& s = shards_[shard % kShards];
    {
      std::lock_guard lock(s.mu);
      if (!s.free.empty()) {
        std::unique_ptr<T> obj = std::move(s.free.back());
        s.free.pop_back();
        return obj;
      }
    }
    return std::make_unique<T>();
  }

  void Put(std::unique_ptr<T> obj, size_t shard) {
    if (!obj) return;
    Shard& s = shards_[shard % kShards];
    std::lock_guard lock(s.mu);
    if (s.free.size() < kShardLimit) s.free.push_back(std::move(obj));
  }

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<std::unique_ptr<T>> free;
  };

  std::array<Shard, kShards> shards_;
};

}  // namespace tarn::log::internal
