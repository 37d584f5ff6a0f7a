// The goods ledger's own tasks: the keeper that sends the records this node saw again until Redis
// takes them, and the sweeper that logs and unlists the entries past their keeping.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "mode/battlemgr/service/goods_ledger.h"
#include "tarn/core/redis/redis.h"
#include "tarn/errors/errors.h"
#include "tarn/log/log.h"

namespace battlemgr::service {

namespace lm = ledger;

namespace {

// The records kept: one task sends them again, the oldest first, each after a pause that grows
// while Redis does not answer.
class Keeper {
 public:
  struct Record {
    Ledger ledger;
    lm::Move move;
    std::vector<std::string> args;
    std::optional<SeenCall> seen;
    std::chrono::steady_clock::time_point due;
    int tries = 0;
    // Set once the record became the resolution of a takeover's doubt: tried until then while a
    // takeover still holds the entry.
    std::chrono::steady_clock::time_point resolveUntil{};
  };

  bool Keep(Record r) {
    std::lock_guard lock(mu_);
    if (records_.size() >= kMaxKeptRecords) return false;
    if (!task_.joinable()) task_ = std::jthread([this](std::stop_token st) { run(st); });
    records_.push_back(std::move(r));
    kept_.fetch_add(1, std::memory_order_relaxed);
    ++added_;
    cv_.notify_all();
    return true;
  }
  int64_t Kept() const { return kept_.load(std::memory_order_relaxed); }

  ~Keeper() {
    if (task_.joinable()) {
      task_.request_stop();
      task_.join();
    }
    for (const Record& r : records_) {
      tarn::log::Errorf(
          "goods ledger: a record this node saw was never taken by Redis: key=%s move=%s",
          r.ledger.Key(), lm::Name(r.move));
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (records_.empty()) {
        cv_.wait(lock, st, [&] { return !records_.empty(); });
        continue;
      }
      auto next = std::min_element(records_.begin(), records_.end(),
                                   [](const Record& a, const Record& b) { return a.due < b.due; });
      if (next->due > Clock::now()) {
        const uint64_t added = added_;
        cv_.wait_until(lock, st, next->due, [&] { return added_ != added; });
        continue;
      }
      Record r = std::move(*next);
      records_.erase(next);
      lock.unlock();
      const bool again = send(r);
      lock.lock();
      if (again) {
        records_.push_back(std::move(r));
      } else {
        kept_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
  }

  // One try of r; true when it is to be tried again (r.due set).
  static bool send(Record& r) {
    auto [reply, err] = r.ledger.Step(r.move, r.args);
    if (err && !tarn::redis::IsServerError(err)) {
      // Still no answer: again, a little later.
      r.tries++;
      r.due = Clock::now() +
              std::min<std::chrono::milliseconds>(
                  std::chrono::milliseconds(100 << std::min(r.tries, 5)), std::chrono::seconds(2));
      return true;
    }
    const HolderResult h = err ? HolderResult::kBadReply : DecodeHolder(reply);
    const bool resolving = r.move == lm::Move::kResolve;
    if (err || h == HolderResult::kBadReply) {
      tarn::log::Errorf("goods ledger: a record this node saw was refused: key=%s move=%s err=%v",
                        r.ledger.Key(), lm::Name(r.move),
                        err ? err : tarn::errors::New("unexpected answer"));
      return false;
    }
    if (resolving) {
      if (h == HolderResult::kDone) {
        tarn::log::Warnf(
            "goods ledger: a call a takeover held in doubt is resolved as this node saw it: "
            "key=%s op=%s made=%v",
            r.ledger.Key(), r.args[0], r.args[1] == "made");
        return false;
      }
      // A takeover still holds the entry (its settle runs): once it lets go, the doubt it made
      // is there to resolve.
      if (Clock::now() < r.resolveUntil) {
        r.due = Clock::now() + std::chrono::milliseconds(500);
        return true;
      }
      tarn::log::Errorf(
          "goods ledger: a call this node saw could not be written over a takeover; resolve it "
          "by hand as %s: key=%s op=%s",
          r.args[1] == "made" ? "made" : "not made", r.ledger.Key(), r.args[0]);
      return false;
    }
    if (r.seen && (h == HolderResult::kLapsed || h == HolderResult::kTakenOver)) {
      // Another claim took the entry over before the record landed and held the call in doubt:
      // the node knows its outcome, so the doubt is resolved as the node saw it.
      tarn::log::Infof(
          "goods ledger: a record this node saw found its claim taken over: key=%s move=%s",
          r.ledger.Key(), lm::Name(r.move));
      r.args = {r.seen->op, r.seen->made ? "made" : "none", "the node that saw it"};
      r.move = lm::Move::kResolve;
      r.seen.reset();
      r.due = Clock::now();
      r.resolveUntil = Clock::now() + 4 * Ledger::Lease();
      return true;
    }
    tarn::log::Infof("goods ledger: a record this node saw is written: key=%s move=%s tries=%d",
                     r.ledger.Key(), lm::Name(r.move), r.tries + 1);
    return false;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Record> records_;
  std::atomic<int64_t> kept_{0};
  uint64_t added_ = 0;
  std::jthread task_;
};

Keeper& keeper() {
  static Keeper k;
  return k;
}

}  // namespace

bool KeepRecord(const Ledger& ledger, lm::Move m, std::vector<std::string> args,
                std::optional<SeenCall> seen) {
  if (!ledger.HasClient()) return false;
  return keeper().Keep(
      {ledger, m, std::move(args), std::move(seen), std::chrono::steady_clock::now(), 0});
}
int64_t RecordsKept() { return keeper().Kept(); }

namespace {

// The clients of the ledgers whose lapsed entries the node sweeps, on its own task.
class Sweeper {
 public:
  void Watch(const std::shared_ptr<redis::Client>& rc) {
    std::lock_guard lock(mu_);
    clients_.push_back(rc);
    if (!task_.joinable()) task_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~Sweeper() {
    if (!task_.joinable()) return;
    task_.request_stop();
    task_.join();
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      std::vector<std::weak_ptr<redis::Client>> clients = clients_;
      lock.unlock();
      for (auto& w : clients) {
        if (auto rc = w.lock()) SweepLapsedDoubts(*rc);
      }
      lock.lock();
      cv_.wait_for(lock, st, kSweepEvery, [] { return false; });
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::weak_ptr<redis::Client>> clients_;
  std::jthread task_;
};

}  // namespace

void WatchLedger(const std::shared_ptr<redis::Client>& rc) {
  if (!rc) return;
  WarnIfLedgerNotPersisted(*rc);
  static Sweeper sweeper;
  sweeper.Watch(rc);
}

}  // namespace battlemgr::service
