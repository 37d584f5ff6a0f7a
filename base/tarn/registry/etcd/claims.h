// What the registry tells of the records it claimed: the watch over each one's lease as its
// holder can tell it, and those told.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "tarn/registry/registry.h"

namespace tarn::registry::etcd::internal {

// The watch over a claimed record's lease, as its holder can tell it: a lease that etcd granted or
// renewed after a request was sent lives at least its time-to-live from the sending. Past that,
// less a margin, with no renewal seen since, etcd may have ended the lease and another holder may
// claim the record: that is told as a lapse, before any other holder can have it; a renewal or a
// new registration after it is told as the record's return. Tells go one at a time and always
// tell the state as it is then, so a lapse and a renewal that cross are never told out of order.
class Assurance {
 public:
  explicit Assurance(std::function<void(bool lapsed)> tell) : tell_(std::move(tell)) {}
  ~Assurance() { Stop(); }

  // The lease lives at least ttl seconds from sent.
  void Renewed(std::chrono::steady_clock::time_point sent, int64_t ttl) {
    const auto life = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::seconds(std::max<int64_t>(ttl, 0)));
    const auto margin =
        std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(500), life / 4);
    const auto until = sent + life - margin;
    // An answer that took longer than that (held up on the road) says nothing of now.
    if (until <= std::chrono::steady_clock::now()) return;
    {
      std::lock_guard l(mu_);
      // Asked before the lease was found gone: it says nothing of the lease that follows.
      if (stopped_ || sent <= gone_) return;
      until_ = std::max(until_, until);
      lapsed_ = false;
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    }
    cv_.notify_all();
    Tell();
  }

  // The lease was found gone by a request sent at `sent` (revoked, or ended unrenewed): the
  // record may be another's from now on, whatever time its renewals had left. Told as a lapse at
  // once; only a renewal asked after it (a new lease) is a return.
  void Gone(std::chrono::steady_clock::time_point sent) {
    {
      std::lock_guard l(mu_);
      if (stopped_) return;
      gone_ = std::max(gone_, sent);
      lapsed_ = true;
    }
    cv_.notify_all();
    Tell();
  }

  // Nothing more is told once it returns.
  void Stop() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    std::lock_guard t(tell_mu_);  // a tell under way has ended
  }

 private:
  void Run(std::stop_token st) {
    std::unique_lock l(mu_);
    while (!st.stop_requested()) {
      if (lapsed_) {
        cv_.wait(l, st, [&] { return !lapsed_; });
        continue;
      }
      const auto until = until_;
      if (cv_.wait_until(l, st, until, [&] { return until_ != until; })) continue;
      if (st.stop_requested()) return;
      lapsed_ = true;
      l.unlock();
      Tell();
      l.lock();
    }
  }

  void Tell() {
    std::lock_guard t(tell_mu_);
    bool lapsed;
    {
      std::lock_guard l(mu_);
      if (stopped_ || lapsed_ == told_) return;
      told_ = lapsed = lapsed_;
    }
    tell_(lapsed);
  }

  std::function<void(bool)> tell_;
  std::mutex tell_mu_;  // before mu_: held across a tell
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::steady_clock::time_point until_{};
  // When the last request that found the lease gone was sent.
  std::chrono::steady_clock::time_point gone_{};
  bool lapsed_ = false, told_ = false, stopped_ = false;
  std::jthread thread_;
};

// Those told of the claimed records' fates (Registry::WatchClaims).
class ClaimWatchers {
 public:
  uint64_t Add(std::function<void(const ClaimEvent&)> fn) {
    std::lock_guard l(mu_);
    fns_[++next_] = std::make_shared<std::function<void(const ClaimEvent&)>>(std::move(fn));
    return next_;
  }
  void Remove(uint64_t n) {
    std::lock_guard l(mu_);
    fns_.erase(n);
  }
  void Tell(const ClaimEvent& e) {
    std::vector<std::shared_ptr<std::function<void(const ClaimEvent&)>>> fns;
    {
      std::lock_guard l(mu_);
      for (const auto& [n, fn] : fns_) fns.push_back(fn);
    }
    for (const auto& fn : fns) (*fn)(e);
  }

 private:
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::shared_ptr<std::function<void(const ClaimEvent&)>>> fns_;
};

}  // namespace tarn::registry::etcd::internal
