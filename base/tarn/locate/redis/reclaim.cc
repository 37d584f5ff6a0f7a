/*
 * Runs the background loop that repairs the store. Calls such as Own, Kept and StoreBack record
 * what is due under mu_ and wake the loop; Run then makes one check, restore or sweep per pass,
 * with mu_ released during the store work. Due work leaves the records before the lock is released
 * and is put back on failure, unless the node was disowned meanwhile, so requests arriving during
 * a run are neither lost nor overwritten. Restores and sweeps share one retry time, which a clean
 * check or StoreBack clears.
 */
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

// Ranges {0, 5460} and {5461, 10922} give "0-5460, 5461-10922".
std::string Slots(const std::vector<SlotRange>& slots) {
  std::string out;
  for (const auto& [first, last] : slots) {
    out += (out.empty() ? "" : ", ") + std::to_string(first) + "-" + std::to_string(last);
  }
  return out;
}

}  // namespace

void Reclaims::Own(std::string_view nid, const std::vector<std::string>& names) {
  std::lock_guard l(mu_);
  if (closed_) return;
  auto& own = own_[std::string(nid)];
  own.insert(names.begin(), names.end());
  // Passes the whole accumulated set: Own with {a} and later with {b} makes both a and b due the
  // second time.
  Due(std::string(nid), own);
}

void Reclaims::GivenUp(std::string_view nid, std::string_view name) {
  std::lock_guard l(mu_);
  if (closed_) return;
  auto it = own_.find(std::string(nid));
  if (it == own_.end() || it->second.count(std::string(name)) == 0) return;
  Due(it->first, {std::string(name)});
}

// A sweep under way has already left due_, so RunSweep looks at own_ again when it fails.
void Reclaims::Disown(std::string_view nid) {
  std::lock_guard l(mu_);
  if (auto it = own_.find(std::string(nid)); it != own_.end()) own_.erase(it);
  if (auto it = due_.find(std::string(nid)); it != due_.end()) due_.erase(it);
}

void Reclaims::Held() {
  std::lock_guard l(mu_);
  if (closed_ || !check_ || checking_) return;
  checking_ = true;
  Wake();
}

void Reclaims::Kept(const Error& err) {
  std::lock_guard l(mu_);
  if (closed_ || !restore_) return;
  if (kept_++ == 0) kept_err_ = err;
  kept_due_ = true;
  // The checks must run here too, since one that succeeds clears retry_at_ and lets the kept binds
  // go before the pause ends.
  checking_ = checking_ || static_cast<bool>(check_);
  Wake();
}

void Reclaims::StoreBack() {
  std::lock_guard l(mu_);
  if (closed_ || !restore_) return;
  all_due_ = true;
  retry_at_ = {};  // the store answers: what failed goes now
  Wake();
}

void Reclaims::Due(const std::string& nid, const std::set<std::string>& names) {
  due_[nid].insert(names.begin(), names.end());
  Wake();
}

void Reclaims::Wake() {
  woken_ = true;
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  cv_.notify_all();
}

void Reclaims::Close() {
  std::jthread t;
  {
    std::lock_guard l(mu_);
    // Set under the same lock that moves the thread out; otherwise a later call would find thread_
    // not joinable and start a new one.
    closed_ = true;
    t = std::move(thread_);
  }
  // Joined outside the lock: the thread takes it between sweeps.
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

// Returns an empty string on success, or the failure text that Run logs before it pauses.
std::string Reclaims::RunRestore(std::unique_lock<std::mutex>& l, std::stop_token st) {
  Scope scope{std::exchange(all_due_, false), std::exchange(slots_due_, {})};
  const bool kept = std::exchange(kept_due_, false);
  if (kept_ > 0) {
    log::Warnf("location bindings kept until the store answers: %d (%v)", kept_, kept_err_);
    kept_ = 0;
    kept_err_ = nullptr;
  }
  l.unlock();
  Restored r = restore_(st, scope);
  l.lock();
  if (r.err) {
    all_due_ = all_due_ || scope.all;
    slots_due_.insert(slots_due_.end(), scope.slots.begin(), scope.slots.end());
    // Bindings may be kept while this runs, so a restore due only to scope.all that wrote 3 of 5
    // kept ones leaves kept_due_ set.
    kept_due_ = kept_due_ || kept || r.kept > r.keptWritten;
    return Sprintf("writing back location bindings failed after %d written: %v",
                   r.written + r.keptWritten, r.err);
  }
  if (scope.all) {
    log::Infof("location bindings written back after the store was away: %d of the %d held here",
               r.written, r.held);
  } else if (!scope.slots.empty()) {
    log::Infof(
        "location bindings written back after a store shard came back without its data (slots "
        "%s): %d of the %d held there",
        Slots(scope.slots), r.written, r.held);
  }
  if (r.kept > 0) {
    log::Infof("location bindings kept while the store was away written: %d of the %d kept",
               r.keptWritten, r.kept);
  }
  return {};
}

std::string Reclaims::RunSweep(std::unique_lock<std::mutex>& l, std::stop_token st) {
  auto first = due_.begin();
  const std::string nid = first->first;
  const std::vector<std::string> names(first->second.begin(), first->second.end());
  due_.erase(first);
  l.unlock();
  auto [removed, err] = sweep_(st, nid, names);
  l.lock();
  if (err && own_.count(nid) == 0) {
    log::Infof("reclaim of node %s (%s) dropped after %d removed: %v", nid, Names(names), removed,
               err);
    return {};
  }
  if (err) {
    // Made again once the store answers; the sweeps due meanwhile wait with it.
    due_[nid].insert(names.begin(), names.end());
    return Sprintf("reclaim of node %s (%s) failed after %d removed: %v", nid, Names(names),
                   removed, err);
  }
  log::Infof("reclaim of node %s (%s): %d bindings it does not hold removed", nid, Names(names),
             removed);
  return {};
}

void Reclaims::Run(std::stop_token st) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock l(mu_);
  auto pause = min_;
  // The clock's epoch, so the first check does not wait for every_.
  Clock::time_point next_check{};
  while (!st.stop_requested()) {
    // Cleared before the records are read. Passes that release the lock for store work come back
    // here, so a wake during that work is not missed.
    woken_ = false;
    const auto now = Clock::now();
    if (checking_ && now >= next_check) {
      l.unlock();
      auto [lost, err] = check_(st);
      l.lock();
      if (st.stop_requested()) return;
      next_check = Clock::now() + every_;
      if (!lost.empty()) {
        log::Warnf("location store shard without its data (slots %s): writing back what is held",
                   Slots(lost));
        slots_due_.insert(slots_due_.end(), lost.begin(), lost.end());
      }
      if (!err) retry_at_ = {};  // the store answers: what failed goes now
      continue;
    }
    const bool work = RestoreDue() || !due_.empty();
    // A failed restore holds back the sweeps as well, as both wait for retry_at_.
    if (work && now >= retry_at_) {
      // The bindings of the users held now come before what earlier runs left.
      std::string failed = RestoreDue() ? RunRestore(l, st) : RunSweep(l, st);
      if (st.stop_requested()) return;
      if (failed.empty()) {
        pause = min_;
        continue;
      }
      log::Warnf("%s; trying again in %s", failed, xfmt::DurationString(pause));
      retry_at_ = Clock::now() + pause;
      // With min_ 1 s and max_ 5 s the pauses are 1, 2, 4, 5, 5 s. Only a success resets them; a
      // clean check ends the current wait but leaves the next pause as long.
      pause = std::min(pause * 2, max_);
      continue;
    }
    // Sleeps until the earlier of the next check and the retry, or without limit when neither is
    // pending; a stop request ends either wait.
    auto until = Clock::time_point::max();
    if (checking_) until = next_check;
    if (work) until = std::min(until, retry_at_);
    if (until == Clock::time_point::max()) {
      cv_.wait(l, st, [&] { return woken_; });
    } else {
      cv_.wait_until(l, st, until, [&] { return woken_; });
    }
  }
}

}  // namespace tarn::locate::redis::internal
