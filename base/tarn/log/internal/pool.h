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
  static constexpr size_t kShardLimit = 256;

  std::unique_ptr<T> Get() {
    Shard& s = shards_[ShardIndex()];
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

  void Put(std::unique_ptr<T> obj) {
    if (!obj) return;
    Shard& s = shards_[ShardIndex()];
    std::lock_guard lock(s.mu);
    if (s.free.size() < kShardLimit) s.free.push_back(std::move(obj));
  }

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<std::unique_ptr<T>> free;
  };

  static size_t ShardIndex() {
    thread_local const size_t index = std::hash<std::thread::id>{}(std::this_thread::get_id());
    return index % kShards;
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace tarn::log::internal
