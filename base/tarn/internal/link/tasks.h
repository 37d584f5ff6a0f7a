// The watch tasks of the linkers and the deadline under which they open their watchers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tarn/cluster/cluster.h"
#include "tarn/errors/error.h"
#include "tarn/errors/teardown.h"
#include "tarn/locate/locate.h"
#include "tarn/registry/registry.h"
#include "tarn/utils/xsync/xsync.h"

namespace tarn::link {

// How long a linker waits for a watcher to open.
inline constexpr std::chrono::seconds kWatchOpenTimeout{3};
// Pause after a watcher error, so a watcher that keeps failing does not spin.
inline constexpr std::chrono::milliseconds kWatchErrorPause{100};

// A context that ends when its parent ends or after d, whichever comes first.
class DeadlineContext {
 public:
  DeadlineContext(std::stop_token parent, std::chrono::nanoseconds d)
      : ctx_(std::move(parent)), timer_([this, d](std::stop_token done) {
          if (xsync::Sleep(done, d)) ctx_.Cancel();
        }) {}
  std::stop_token token() const { return ctx_.token(); }

 private:
  xsync::ChildContext ctx_;
  std::jthread timer_;  // declared last: joined first
};

// The linker's own tasks. They end when the linker's context ends or when the group is closed,
// and the group joins them. A closed group starts no more tasks.
class TaskGroup {
 public:
  explicit TaskGroup(std::stop_token parent) : ctx_(std::move(parent)) {}
  ~TaskGroup() { Close(); }

  std::stop_token token() const { return ctx_.token(); }

  // Runs fn(token) on a task of its own; onStop runs once the token ends (to unblock fn). False,
  // and neither runs, once the group is closed.
  bool Go(std::function<void(std::stop_token)> fn, std::function<void()> onStop) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    threads_.emplace_back([this, fn = std::move(fn), onStop = std::move(onStop)] {
      std::stop_callback unblock(ctx_.token(), onStop);
      fn(ctx_.token());
    });
    return true;
  }

  // Ends the tasks and waits for them. Concurrent calls each return once the tasks are gone.
  void Close() {
    std::lock_guard joining(join_mu_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      threads.swap(threads_);
    }
    ctx_.Cancel();
    for (auto& t : threads) t.join();
  }

 private:
  xsync::ChildContext ctx_;
  std::mutex join_mu_;  // held across a Close, so a second one waits for the first one's joins
  std::mutex mu_;       // guards closed_ and threads_; after join_mu_
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// Opens a watcher: open(token) runs under the linker's context, cut short after
// kWatchOpenTimeout. Returns what open returns.
template <class Open>
auto OpenWatcher(std::stop_token ctx, Open open) {
  DeadlineContext deadline(std::move(ctx), kWatchOpenTimeout);
  return open(deadline.token());
}

// Follows a watcher on a task of the group: each batch Next yields goes to onBatch, a failed
// Next pauses kWatchErrorPause. The watcher is stopped when the group's context ends, and at
// once when the group is closed already.
template <class W, class OnBatch>
void FollowWatcher(TaskGroup& tasks, std::shared_ptr<W> watcher, OnBatch onBatch) {
  bool started = tasks.Go(
      [watcher, onBatch = std::move(onBatch)](std::stop_token done) {
        while (!done.stop_requested()) {
          auto [batch, err] = watcher->Next();
          if (err) {
            xsync::Sleep(done, kWatchErrorPause);
            continue;
          }
          onBatch(batch);
        }
        IgnoreOnTeardown(watcher->Stop());
      },
      [watcher] { IgnoreOnTeardown(watcher->Stop()); });
  if (!started) IgnoreOnTeardown(watcher->Stop());
}

// Follows the locator's user events of one kind of instance on a task of the group, each event
// to onEvent(const locate::Event&). Returns the error of opening the watch; nothing is followed
// then.
template <class OnEvent>
Error FollowUserLocate(std::stop_token ctx, TaskGroup& tasks, locate::Locator& locator,
                       cluster::Kind kind, OnEvent onEvent) {
  auto [watcher, err] = OpenWatcher(std::move(ctx), [&](std::stop_token open) {
    std::vector<std::string> kinds{std::string(cluster::String(kind))};
    return locator.Watch(open, kinds);
  });
  if (err) return err;
  FollowWatcher(tasks, std::move(watcher),
                [onEvent = std::move(onEvent)](const std::vector<locate::Event>& events) {
                  for (const auto& ev : events) onEvent(ev);
                });
  return nullptr;
}

// Follows the registry's instances of one kind on a task of the group, each list to
// onList(const registry::Instances&). Returns the error of opening the watch, as above.
template <class OnList>
Error FollowInstances(std::stop_token ctx, TaskGroup& tasks, registry::Registry& reg,
                      cluster::Kind kind, OnList onList) {
  auto [watcher, err] = OpenWatcher(
      std::move(ctx), [&](std::stop_token open) { return reg.Watch(open, cluster::String(kind)); });
  if (err) return err;
  FollowWatcher(tasks, std::move(watcher), std::move(onList));
  return nullptr;
}

}  // namespace tarn::link
