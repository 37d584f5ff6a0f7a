// The watchers of location events: one manager per set of watched kinds, holding the
// subscription and its task, and the watchers it broadcasts to.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tarn/core/redis/redis.h"
#include "tarn/errors/teardown.h"
#include "tarn/locate/locate.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/utils/xsync/xsync.h"

namespace tarn::locate::redis::internal {

constexpr size_t kQueueSize = 16;

// A bounded queue of lists for one watcher. Both ends give up once the watcher's context ends.
using Queue = xsync::BoundedQueue<std::vector<Event>>;

class LocatorImpl;
class WatcherMgr;

class WatcherImpl final : public Watcher {
 public:
  WatcherImpl(std::shared_ptr<WatcherMgr> mgr, uint64_t index, std::stop_token parent)
      : mgr_(std::move(mgr)), index_(index), ctx_(std::move(parent)) {}
  [[nodiscard]] std::pair<std::vector<Event>, Error> Next() override;
  Error Stop() override;

  bool armed() const { return armed_.load(); }
  // Queues a list, waiting while the queue is full; gives up once the watcher has stopped.
  void Push(const auto& list) { queue_.Push(list, ctx_.token()); }

 private:
  std::shared_ptr<WatcherMgr> mgr_;
  uint64_t index_;
  xsync::ChildContext ctx_;  // a child of the manager's
  std::atomic<bool> armed_{false};
  std::atomic<bool> stopped_{false};
  Queue queue_{kQueueSize};
};

// One per distinct set of watched kinds. Lock order: mu_ (watchers) before sub_mu_.
class WatcherMgr : public std::enable_shared_from_this<WatcherMgr> {
 public:
  WatcherMgr(std::weak_ptr<LocatorImpl> loc, std::shared_ptr<tarn::redis::Client> client,
             const Options& opts, std::stop_token parent, std::string key,
             std::vector<std::string> channels, std::shared_ptr<tarn::redis::PubSub> sub)
      : loc_(std::move(loc)),
        client_(std::move(client)),
        min_(opts.ResubscribeMin),
        max_(opts.ResubscribeMax),
        ctx_(std::move(parent)),
        key_(std::move(key)),
        channels_(std::move(channels)),
        sub_(std::move(sub)) {}
  ~WatcherMgr() {
    ctx_.Cancel();
    if (auto sub = Sub()) IgnoreOnTeardown(sub->Close());
    if (thread_.joinable()) {
      // The task holds the manager, so the last reference may drop on the task itself.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  void Start() {
    thread_ = std::thread([self = shared_from_this()] { self->Run(); });
  }

  // A new watcher, or null once the manager has lost its last watcher.
  std::shared_ptr<WatcherImpl> Fork() {
    std::unique_lock lock(mu_);
    if (closed_) return nullptr;
    auto w = std::make_shared<WatcherImpl>(shared_from_this(), ++counter_, ctx_.token());
    watchers_[counter_] = w;
    return w;
  }

  Error Remove(uint64_t index);

 private:
  void Run();
  void Broadcast(const std::vector<Event>& events) {
    std::shared_lock lock(mu_);
    for (auto& [i, w] : watchers_) {
      if (w->armed()) w->Push(events);
    }
  }
  std::shared_ptr<tarn::redis::PubSub> Sub() {
    std::lock_guard lock(sub_mu_);
    return sub_;
  }

  std::weak_ptr<LocatorImpl> loc_;
  std::shared_ptr<tarn::redis::Client> client_;
  std::chrono::nanoseconds min_, max_;
  xsync::ChildContext ctx_;
  std::string key_;
  std::vector<std::string> channels_;
  std::mutex sub_mu_;
  std::shared_ptr<tarn::redis::PubSub> sub_;
  std::shared_mutex mu_;
  uint64_t counter_ = 0;
  bool closed_ = false;
  std::map<uint64_t, std::shared_ptr<WatcherImpl>> watchers_;
  std::thread thread_;
};

}  // namespace tarn::locate::redis::internal
