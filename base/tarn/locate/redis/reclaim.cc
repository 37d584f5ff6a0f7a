#include "tarn/locate/redis/reclaim.h"

#include <algorithm>

#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::locate::redis::internal {
namespace {

std::string Names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

void Reclaims::Own(std::string_view nid, const std::vector<std::string>& names) {
  std::lock_guard l(mu_);
  if (closed_) return;
  auto& own = own_[std::string(nid)];
  own.insert(names.begin(), names.end());
  Due(std::string(nid), own);
}

void Reclaims::GivenUp(std::string_view nid, std::string_view name) {
  std::lock_guard l(mu_);
  if (closed_) return;
  auto it = own_.find(std::string(nid));
  if (it == own_.end() || it->second.count(std::string(name)) == 0) return;
  Due(it->first, {std::string(name)});
}

void Reclaims::StoreBack() {
  std::lock_guard l(mu_);
  if (closed_ || !restore_) return;
  restore_due_ = true;
  Wake();
}

void Reclaims::Due(const std::string& nid, const std::set<std::string>& names) {
  due_[nid].insert(names.begin(), names.end());
  Wake();
}

void Reclaims::Wake() {
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  cv_.notify_all();
}

void Reclaims::Close() {
  std::jthread t;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    t = std::move(thread_);
  }
  // Joined outside the lock: the thread takes it between sweeps.
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

void Reclaims::Run(std::stop_token st) {
  std::unique_lock l(mu_);
  auto pause = min_;
  while (!st.stop_requested()) {
    if (!restore_due_ && due_.empty()) {
      cv_.wait(l, st, [&] { return restore_due_ || !due_.empty(); });
      continue;
    }
    std::string failed;  // what failed, made again after the pause
    // The bindings of the users held now come before what earlier runs left.
    if (restore_due_) {
      restore_due_ = false;
      l.unlock();
      Restored r = restore_(st);
      l.lock();
      if (st.stop_requested()) return;
      if (r.err) {
        restore_due_ = true;
        failed =
            Sprintf("writing back location bindings failed after %d written: %v", r.written, r.err);
      } else {
        log::Infof(
            "location bindings written back after the store was away: %d of the %d held here",
            r.written, r.held);
      }
    } else {
      auto first = due_.begin();
      const std::string nid = first->first;
      const std::vector<std::string> names(first->second.begin(), first->second.end());
      due_.erase(first);
      l.unlock();
      auto [removed, err] = sweep_(st, nid, names);
      l.lock();
      if (st.stop_requested()) return;
      if (err) {
        // Made again once the store answers; the sweeps due meanwhile wait with it.
        due_[nid].insert(names.begin(), names.end());
        failed = Sprintf("reclaim of node %s (%s) failed after %d removed: %v", nid, Names(names),
                         removed, err);
      } else {
        log::Infof("reclaim of node %s (%s): %d bindings it does not hold removed", nid,
                   Names(names), removed);
      }
    }
    if (failed.empty()) {
      pause = min_;
      continue;
    }
    log::Warnf("%s; trying again in %s", failed, xfmt::DurationString(pause));
    cv_.wait_for(l, st, pause, [] { return false; });
    pause = std::min(pause * 2, max_);
  }
}

}  // namespace tarn::locate::redis::internal
