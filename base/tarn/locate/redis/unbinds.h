// Unbinds that failed, made again in the background.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tarn/admit/lines.h"
#include "tarn/errors/error.h"
#include "tarn/locate/redis/redis.h"

namespace tarn::locate::redis::internal {

// Unbinds that failed, made again in the background until one succeeds (the script removed the
// binding, or found it names another instance and left it), or its attempts run out; what is given
// up is logged. A later bind of the same user and name drops a retry still waiting, so a retry
// never removes a binding made after the unbind it stands for: a retry already sent went to the
// batcher before that bind, and the batcher keeps the order (retries are posted under mu_, and a
// bind takes mu_ before its write is queued).
class Unbinds : public std::enable_shared_from_this<Unbinds> {
 public:
  struct Item {
    bool gate = false;
    int64_t uid = 0;
    std::string name;  // the node service name; empty for a gate
    std::string id;    // the gate or node the binding must still name
  };
  // Sends one attempt of an unbind; done runs with its outcome.
  using Post = std::function<void(const Item&, std::function<void(Error)> done)>;
  // Hears of an unbind given up while the retries still run (not of those a close gives up).
  using GiveUp = std::function<void(const Item&)>;

  // The most unbinds waiting at once; more are given up at once.
  static constexpr size_t kMaxPending = 100000;

  Unbinds(const Options& o, Post post, GiveUp givenUp = {})
      : retries_(std::max<int64_t>(0, o.UnbindRetries)),
        min_(std::max(o.UnbindRetryMin, std::chrono::nanoseconds(1))),
        max_(std::max(o.UnbindRetryMax, min_)),
        post_(std::move(post)),
        onGivenUp_(std::move(givenUp)) {}

  // Takes an unbind over whose first attempt failed with err.
  void Add(Item item, const Error& err);

  // A bind of the user under this name (a gate bind: name empty) is about to be queued.
  void Cancel(bool gate, int64_t uid, std::string_view name);

  // Runs done once no retry of the unbind of uid from id under name is left: at once when none
  // waits, else when the retries end, however they end (done, given up, dropped by a later bind
  // or by an unbind of another id, the locator closed).
  void After(bool gate, int64_t uid, std::string_view name, std::string_view id,
             std::function<void()> done);

  // Stops the retries. Unbinds still waiting are given up and logged; those in flight log their
  // own outcome.
  void Close();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Item item;
    int64_t attempts = 0;  // made so far
    std::chrono::nanoseconds delay{0};
    Clock::time_point due;
    bool scheduled = false;  // in due_; else in flight
    uint64_t gen = 0;
    Error last;
    std::vector<std::function<void()>> after;  // run once the entry goes
  };

  static void RunAfter(std::vector<std::function<void()>>& fns);

  static std::string Key(bool gate, int64_t uid, std::string_view name);
  static std::string What(const Item& i);

  // Under mu_.
  void Schedule(const std::string& key, Entry& e);
  void Unschedule(const std::string& key, Entry& e);

  void Run(std::stop_token st);

  void Done(const std::string& key, uint64_t gen, Error err);
  // The lines name the place that wrote them.
  void Retried(std::string line,
               log::internal::source_location site = log::internal::source_location::current());
  void GivenUp(std::string line,
               log::internal::source_location site = log::internal::source_location::current());

  const int64_t retries_;
  const std::chrono::nanoseconds min_, max_;
  Post post_;
  GiveUp onGivenUp_;
  std::mutex mu_;  // before the batcher's
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::string> due_;  // waiting unbinds by their next attempt
  std::unordered_map<std::string, Entry> waiting_;     // scheduled or in flight, by key
  std::atomic<size_t> count_{0};                       // waiting_.size()
  uint64_t gen_ = 0;
  bool closed_ = false;
  // Unbinds fail together when the store is away: the lines of a burst are summed up.
  admit::Lines lines_;
  std::jthread thread_;  // declared last: joined before the lines go
};

}  // namespace tarn::locate::redis::internal
