#include "tarn/component/http/workers.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "tarn/admit/policies.h"
#include "tarn/log/log.h"
#include "tarn/utils/xcall/xcall.h"

namespace tarn::http {

namespace {

// Threads past size that found nothing to run this long end.
constexpr auto kIdleExpiry = std::chrono::seconds(1);

// The Workers whose thread this is, if any.
thread_local Workers* tWorkers = nullptr;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

PeerWait::PeerWait() : workers_(tWorkers) {
  if (workers_ != nullptr) workers_->BeginWait(this);
}

PeerWait::~PeerWait() {
  if (workers_ != nullptr) workers_->EndWait(this);
}

Workers::Workers(int64_t size, int64_t handedMax)
    : size_(size > 0 ? size : 1),
      handedMax_(handedMax > 0 ? handedMax : 0),
      handOvers_(admit::Caps(handedMax_), admit::Calls::Rules()) {
  watcher_ = std::thread([this] { Watch(); });
}

Workers::~Workers() { Release(); }

void Workers::Run(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // Queued after Release too: a worker may dispatch a pipelined request, which is run before
    // the threads end.
    queue_.push_back(std::move(task));
    WakeWatcher();
    if (Grow()) return;
    // No thread could be started, and none is there: it runs here.
    task = std::move(queue_.back());
    queue_.pop_back();
  }
  RunOne(task);
}

void Workers::RunOne(std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    xcall::Failure f = xcall::CurrentFailure();
    log::Infof("http: a worker's task failed: %v", f.err ? f.err.Text() : f.value);
  }
  task = nullptr;  // what it holds goes before the count
}

void Workers::WakeWatcher() {
  // A watcher waiting for the oldest wait's hand-over needs no word: a later wait is due later.
  if (watcherIdle_ && Stuck()) watch_.notify_one();
}

bool Workers::Stuck() const {
  return !queue_.empty() && running_ + returning_ >= size_ && oldest_ != nullptr &&
         handOvers_.Count() < handedMax_;
}

bool Workers::Grow() {
  if (queue_.empty() || running_ + returning_ >= size_) return true;
  if (idle_ > 0) cv_.notify_one();
  if (static_cast<int64_t>(queue_.size()) <= idle_) return true;
  int64_t alive = 0;
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done) {
      it->thread.join();  // it has returned
      it = threads_.erase(it);
    } else {
      ++alive;
      ++it;
    }
  }
  if (alive >= size_ + handedMax_) return true;
  Thread& t = threads_.emplace_back();
  try {
    t.thread = std::thread([this, &t] { Loop(t); });
  } catch (const std::system_error&) {
    threads_.pop_back();
    return alive > 0;
  }
  return true;
}

void Workers::Loop(Thread& self) {
  pthread_setname_np(pthread_self(), "http-worker");
  tWorkers = this;
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool expired = false;
    while (!(!queue_.empty() && running_ + returning_ < size_) && !(released_ && queue_.empty())) {
      if (cv_.wait_for(lock, kIdleExpiry) == std::cv_status::timeout && queue_.empty() &&
          !released_) {
        int64_t alive = 0;
        for (const auto& t : threads_) alive += !t.done;
        if (alive > size_) {
          expired = true;
          break;
        }
      }
    }
    --idle_;
    if (expired || queue_.empty()) {
      self.done = true;
      return;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    RunOne(task);
    lock.lock();
    --running_;
    if (returning_ > 0) back_.notify_one();  // a handler back from its wait goes first
  }
}

void Workers::BeginWait(PeerWait* w) {
  std::lock_guard lock(mu_);
  w->sinceNs_ = SteadyNs();
  w->prev_ = newest_;
  (newest_ != nullptr ? newest_->next_ : oldest_) = w;
  newest_ = w;
  WakeWatcher();
}

void Workers::EndWait(PeerWait* w) {
  std::unique_lock lock(mu_);
  if (!w->handedOver_) {  // it kept its place
    (w->prev_ != nullptr ? w->prev_->next_ : oldest_) = w->next_;
    (w->next_ != nullptr ? w->next_->prev_ : newest_) = w->prev_;
    return;
  }
  w->handedOver_.Release();
  ++returning_;
  back_.wait(lock, [this] { return running_ < size_; });
  --returning_;
  ++running_;
}

void Workers::Watch() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (released_ && threads_.empty()) return;  // Release has joined every worker
    if (!Stuck()) {
      watcherIdle_ = true;
      watch_.wait(lock);
      watcherIdle_ = false;
      continue;
    }
    const int64_t due =
        oldest_->sinceNs_ +
        std::chrono::duration_cast<std::chrono::nanoseconds>(kHandOverAfter).count();
    const int64_t now = SteadyNs();
    if (now < due) {
      watch_.wait_for(lock, std::chrono::nanoseconds(due - now));
      continue;
    }
    PeerWait* w = oldest_;
    oldest_ = w->next_;
    (oldest_ != nullptr ? oldest_->prev_ : newest_) = nullptr;
    w->next_ = w->prev_ = nullptr;
    w->handedOver_ = handOvers_.Take(admit::Ask()).place;  // Stuck: there is room
    --running_;
    // The place it frees is first a handler's back from its own wait; else a new request's.
    if (returning_ > 0) back_.notify_one();
    Grow();
  }
}

void Workers::Release() {
  std::unique_lock lock(mu_);
  released_ = true;
  cv_.notify_all();
  if (!Grow()) {  // no thread can be started: what is queued runs here
    while (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      RunOne(task);
      lock.lock();
    }
  }
  while (!threads_.empty()) {
    std::list<Thread> ending;
    ending.splice(ending.end(), threads_);
    lock.unlock();
    for (auto& t : ending) t.thread.join();
    lock.lock();
  }
  watch_.notify_all();
  lock.unlock();
  if (watcher_.joinable()) watcher_.join();
}

int64_t Workers::Threads() {
  std::lock_guard lock(mu_);
  int64_t alive = 0;
  for (const auto& t : threads_) alive += !t.done;
  return alive;
}

int64_t Workers::HandedOver() {
  std::lock_guard lock(mu_);
  return handOvers_.Count();
}

int64_t Workers::Returning() {
  std::lock_guard lock(mu_);
  return returning_;
}

}  // namespace tarn::http
