/*
 * Retries failed unbinds on a background thread, with growing delays, until one succeeds, runs out
 * of attempts, is cancelled or is cut off by closing. Entries sit in waiting_ by key, while due_
 * orders those not in flight by time; both are guarded by mu_, and count_ mirrors the size of
 * waiting_. Add files a failure, Run posts it when due, and Done erases or reschedules it. User
 * callbacks are collected under the lock and run after it is released.
 */
#include "tarn/locate/redis/unbinds.h"

#include <algorithm>
#include <optional>

#include "tarn/locate/redis/batch.h"
#include "tarn/log/log.h"
#include "tarn/utils/xcall/xcall.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::locate::redis::internal {

void Unbinds::Retried(std::string line, log::internal::source_location site) {
  lines_.Note("failed unbinds to retry", log::kWarnLevel, std::move(line), site);
}
void Unbinds::GivenUp(std::string line, log::internal::source_location site) {
  lines_.Note("unbinds given up", log::kErrorLevel, std::move(line), site);
}

// A newer failure for the same key replaces the waiting one and starts again at one attempt and
// the minimum delay. The text and key are built first because item is moved into the entry later.
void Unbinds::Add(Item item, const Error& err) {
  std::string what = What(item);
  std::unique_lock l(mu_);
  if (closed_ || retries_ == 0) {
    GivenUp(Sprintf("failed to unbind user %d from %s: %v; given up", item.uid, what, err));
    const bool closed = closed_;
    l.unlock();
    // Called without mu_, so the callback may come back into this object. It is skipped once
    // closed.
    if (!closed && onGivenUp_) onGivenUp_(item);
    return;
  }
  std::string key = Key(item.gate, item.uid, item.name);
  auto it = waiting_.find(key);
  // Only a new key can hit the limit; replacing an entry doesn't grow the map.
  if (it == waiting_.end() && waiting_.size() >= kMaxPending) {
    GivenUp(Sprintf("failed to unbind user %d from %s: %v; given up: %d unbinds already wait",
                    item.uid, what, err, waiting_.size()));
    l.unlock();
    if (onGivenUp_) onGivenUp_(item);
    return;
  }
  std::vector<std::function<void()>> dropped;
  if (it != waiting_.end()) {
    Unschedule(key, it->second);
    // Waiters for a retry of another id: theirs is not made any more.
    if (it->second.item.id != item.id) dropped.swap(it->second.after);
  }
  Entry& e = waiting_[key];
  e.item = std::move(item);
  e.attempts = 1;
  e.last = err;
  e.delay = min_;
  // A fresh generation makes Done ignore the answer to an attempt posted for the replaced entry.
  e.gen = ++gen_;
  Schedule(key, e);
  count_.store(waiting_.size(), std::memory_order_relaxed);
  Retried(Sprintf("failed to unbind user %d from %s: %v; retrying in %s", e.item.uid, what, err,
                  xfmt::DurationString(e.delay)));
  if (!thread_.joinable()) {
    // The thread shares ownership of the object, which therefore lives at least until Run returns;
    // Close is what stops it.
    thread_ = std::jthread([self = shared_from_this()](std::stop_token st) { self->Run(st); });
  }
  cv_.notify_all();
  l.unlock();
  RunAfter(dropped);
}

// Runs done at once unless this very id is waiting. Otherwise done runs when the entry ends in
// whatever way, so it signals that no retry is left, not that the unbind succeeded.
void Unbinds::After(bool gate, int64_t uid, std::string_view name, std::string_view id,
                    std::function<void()> done) {
  {
    std::lock_guard l(mu_);
    auto it = waiting_.find(Key(gate, uid, name));
    if (it != waiting_.end() && it->second.item.id == id) {
      it->second.after.push_back(std::move(done));
      return;
    }
  }
  tarn::xcall::Call(done);
}

void Unbinds::RunAfter(std::vector<std::function<void()>>& fns) {
  for (auto& fn : fns) tarn::xcall::Call(fn);
  fns.clear();
}

void Unbinds::Cancel(bool gate, int64_t uid, std::string_view name) {
  if (count_.load(std::memory_order_relaxed) == 0) return;
  std::vector<std::function<void()>> after;
  {
    std::lock_guard l(mu_);
    auto it = waiting_.find(Key(gate, uid, name));
    if (it == waiting_.end()) return;
    log::Infof("unbind of user %d from %s dropped: the user was bound again", uid,
               What(it->second.item));
    // An attempt already in flight isn't recalled; its Done finds no entry and returns.
    Unschedule(it->first, it->second);
    after.swap(it->second.after);
    waiting_.erase(it);
    count_.store(waiting_.size(), std::memory_order_relaxed);
  }
  RunAfter(after);
}

void Unbinds::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    // Set before the join so that no later Add can start another thread.
    closed_ = true;
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  std::vector<std::function<void()>> after;
  {
    std::lock_guard l(mu_);
    // Entries in flight have no row in due_, so they stay in waiting_ for their Done, which won't
    // reschedule them once closed_ is set.
    for (auto& [due, key] : due_) {
      auto it = waiting_.find(key);
      if (it == waiting_.end()) continue;
      GivenUp(Sprintf(
          "failed to unbind user %d from %s after %d attempts: %v; given up: the locator "
          "closed",
          it->second.item.uid, What(it->second.item), it->second.attempts, it->second.last));
      for (auto& fn : it->second.after) after.push_back(std::move(fn));
      waiting_.erase(it);
    }
    due_.clear();
    count_.store(waiting_.size(), std::memory_order_relaxed);
  }
  lines_.Flush();
  RunAfter(after);
}

std::string Unbinds::Key(bool gate, int64_t uid, std::string_view name) {
  // Appended piece by piece: g++ 12 at -O3 warns (falsely) about `"g" + to_string(...)`.
  std::string key(gate ? "g" : "n");
  key += std::to_string(uid);
  // The separator keeps keys distinct: uid 1 with name "2x" and uid 12 with name "x" would
  // otherwise both give "n12x".
  key += '\n';
  key += name;
  return key;
}

std::string Unbinds::What(const Item& i) {
  return i.gate ? "gate " + i.id : "node " + i.id + " (" + i.name + ")";
}

void Unbinds::Schedule(const std::string& key, Entry& e) {
  e.due = Clock::now() + e.delay;
  e.scheduled = true;
  due_.emplace(e.due, key);
}

void Unbinds::Unschedule(const std::string& key, Entry& e) {
  if (!e.scheduled) return;
  // Several keys may share one due time, so the row is matched by key as well. This needs e.due
  // unchanged since Schedule.
  auto [a, b] = due_.equal_range(e.due);
  for (auto it = a; it != b; ++it) {
    if (it->second == key) {
      due_.erase(it);
      break;
    }
  }
  e.scheduled = false;
}

void Unbinds::Run(std::stop_token st) {
  std::unique_lock l(mu_);
  while (!st.stop_requested()) {
    if (due_.empty()) {
      cv_.wait_for(l, st, std::chrono::seconds(1), [&] { return !due_.empty(); });
      continue;
    }
    auto next = due_.begin()->first;
    if (Clock::now() < next) {
      // Wakes early if an entry due sooner is added, or on a stop request.
      cv_.wait_until(l, st, next, [&] { return !due_.empty() && due_.begin()->first < next; });
      continue;
    }
    while (!due_.empty() && due_.begin()->first <= Clock::now()) {
      std::string key = due_.begin()->second;
      due_.erase(due_.begin());
      auto it = waiting_.find(key);
      if (it == waiting_.end()) continue;
      it->second.scheduled = false;
      // Posted with mu_ held, and Done locks mu_ itself, so the callback must not run inside
      // post_.
      post_(it->second.item, [self = shared_from_this(), key, gen = it->second.gen](Error err) {
        self->Done(key, gen, std::move(err));
      });
    }
  }
}

void Unbinds::Done(const std::string& key, uint64_t gen, Error err) {
  std::vector<std::function<void()>> after;
  std::optional<Item> gaveUp;
  {
    std::lock_guard l(mu_);
    auto it = waiting_.find(key);
    if (it == waiting_.end() || it->second.gen != gen) return;  // dropped or taken over since
    Entry& e = it->second;
    ++e.attempts;
    if (!err) {
      log::Infof("unbind of user %d from %s done on attempt %d", e.item.uid, What(e.item),
                 e.attempts);
    } else if (err == Batcher::ErrIdTaken()) {
      // The binding is another process's now: nothing of it is this one's to remove.
      GivenUp(Sprintf("unbind of user %d from %s dropped after %d attempts: %v", e.item.uid,
                      What(e.item), e.attempts, err));
    } else if (closed_ || e.attempts > retries_) {
      GivenUp(Sprintf("failed to unbind user %d from %s after %d attempts: %v; given up%s",
                      e.item.uid, What(e.item), e.attempts, err,
                      closed_ ? ": the locator closed" : ""));
      if (!closed_) gaveUp = e.item;
    } else {
      e.last = std::move(err);
      // With a minimum of 1s and a maximum of 5s, the waits are 1, 2, 4, 5, 5.
      e.delay = std::min(e.delay * 2, max_);
      Schedule(key, e);
      cv_.notify_all();
      return;
    }
    after.swap(e.after);
    waiting_.erase(it);
    count_.store(waiting_.size(), std::memory_order_relaxed);
  }
  if (gaveUp && onGivenUp_) onGivenUp_(*gaveUp);
  RunAfter(after);
}

}  // namespace tarn::locate::redis::internal
