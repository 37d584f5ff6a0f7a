/*
 * Carries location events from one subscription to the watchers sharing it, and ends the manager
 * with its last watcher. The manager's thread receives a message, parses it and pushes it into the
 * queue of each armed watcher, where Next picks it up. A lost subscription is replaced on that
 * same thread, so nothing is broadcast meanwhile.
 */
#include "tarn/locate/redis/watcher.h"

#include <algorithm>

#include "tarn/encoding/json/json.h"
#include "tarn/locate/redis/locator.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::locate::redis::internal {

std::pair<std::vector<Event>, Error> WatcherImpl::Next() {
  // Broadcasts skip a watcher until its first Next, so one that never reads can't fill its queue
  // and hold up the others.
  armed_ = true;
  auto events = queue_.Pop(ctx_.token());
  if (!events) return {{}, cluster::ErrCanceled()};
  return {std::move(*events), nullptr};
}

Error WatcherImpl::Stop() {
  if (stopped_.exchange(true)) return nullptr;
  // Must precede Remove, which needs mu_ exclusively while a waiting broadcast holds it shared.
  ctx_.Cancel();  // also frees a broadcast waiting on this queue
  return mgr_->Remove(index_);
}

Error WatcherMgr::Remove(uint64_t index) {
  bool last;
  {
    std::unique_lock lock(mu_);
    watchers_.erase(index);
    last = watchers_.empty();
    // Set under the lock of the erase, so Fork can't add a watcher to a manager that is ending.
    if (last) closed_ = true;
  }
  if (!last) return nullptr;
  ctx_.Cancel();
  if (auto loc = loc_.lock()) loc->Drop(key_, this);
  Error err;
  if (auto sub = Sub()) err = sub->Close();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return err;
}

void WatcherMgr::Run() {
  auto token = ctx_.token();
  auto pause = min_;
  while (!token.stop_requested()) {
    auto sub = Sub();
    auto [m, err] = sub->Receive(token);
    if (err) {
      if (token.stop_requested()) return;
      log::Errorf("location subscription lost: %v", err);
      const auto lostAt = std::chrono::steady_clock::now();
      int64_t failed = 0;
      // Reopen the subscription with back-off until it is back or the manager ends.
      while (!token.stop_requested()) {
        if (!xsync::Sleep(token, pause)) return;
        // With bounds of 1 s and 5 s the waits run 1, 2, 4, 5, 5 s.
        pause = std::min(pause * 2, max_);
        auto next = client_->NewPubSub();
        if (Error serr =
                next->SubscribeConfirmed(token, channels_, client_->options().ReadTimeout)) {
          log::Errorf("location resubscribe failed: %v", serr);
          IgnoreOnTeardown(next->Close());
          ++failed;
          continue;
        }
        {
          // Remove cancels before it takes this lock in Sub, so either the stop is seen here or
          // Remove finds the new subscription and closes it.
          std::lock_guard lock(sub_mu_);
          if (token.stop_requested()) {
            IgnoreOnTeardown(next->Close());
            return;
          }
          sub_ = next;
        }
        IgnoreOnTeardown(sub->Close());
        pause = min_;
        log::Infof("location subscription back: %s after %s (%d failed attempts)", key_,
                   xfmt::DurationString(std::chrono::steady_clock::now() - lostAt), failed);
        // The store may have come back without its data: what this process holds is written back.
        if (auto loc = loc_.lock()) loc->StoreBack();
        break;
      }
      continue;
    }
    if (m.Kind != "message") continue;
    Event ev;
    if (Error derr = json::Unmarshal(m.Payload, &ev)) {
      log::Errorf("invalid payload, %s", m.Payload);
      continue;
    }
    Broadcast({ev});
  }
}

}  // namespace tarn::locate::redis::internal
