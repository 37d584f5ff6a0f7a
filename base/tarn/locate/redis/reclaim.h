// The locator's repairs of the store, in the background: bindings to a node that its earlier run
// left are removed, and bindings this process holds that the store lost or never got are written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tarn/errors/error.h"

namespace tarn::locate::redis::internal {

// A range of hash slots, first and last: where the keys of one shard of the store lie.
using SlotRange = std::pair<int, int>;

// The nodes of this process and the names they bind users under, and the sweeps that remove the
// bindings to them that this process does not hold: one when a node names itself (its start),
// and one after an unbind of it was given up, once the store answers again. Nothing is kept per
// user: a sweep reads the store, so a stop's thousands of given-up unbinds cost the same as one,
// and a run that starts knows nothing of the one before.
// Beside them, the restore, the one way the bindings this process holds reach the store again:
// - bindings kept while the store could not be reached are written once it answers;
// - when the store is back after it was away (a subscription lost and made again), the bindings
//   held are written back where the store has none;
// - a check of the store, every interval once something is held, finds each shard that lost its
//   data (a marker of this process in the shard's slots is gone): the bindings held whose keys
//   lie in its slots are written back where it has none.
// A sweep or restore that fails is made again after a pause that doubles from the first up to
// the second, or as soon as a check finds the store answering, until it succeeds or this closes.
// One at a time, a restore first, on a thread of its own started by the first call that needs it.
class Reclaims {
 public:
  // Removes the bindings to nid under names that still name it and that this process does not
  // hold: how many it removed, or the error that ended it.
  using Sweep = std::function<std::pair<size_t, Error>(std::stop_token, const std::string& nid,
                                                       const std::vector<std::string>& names)>;
  // What a restore is to write: the bindings kept while the store could not be reached always;
  // and the bindings held where the store has none, all of them or those whose keys lie in slots.
  struct Scope {
    bool all = false;
    std::vector<SlotRange> slots;
  };
  // What a restore did: of the bindings held in its scope, how many it wrote back; of those kept,
  // how many it wrote; or the error that ended it.
  struct Restored {
    size_t written = 0, held = 0, keptWritten = 0, kept = 0;
    Error err;
  };
  using Restore = std::function<Restored(std::stop_token, const Scope&)>;
  // Looks at the store's shards: the slots of those that lost their data since the last check,
  // and an error when the store (or a shard of it) did not answer.
  using Check = std::function<std::pair<std::vector<SlotRange>, Error>(std::stop_token)>;

  Reclaims(std::chrono::nanoseconds min, std::chrono::nanoseconds max, Sweep sweep,
           Restore restore = {}, Check check = {},
           std::chrono::nanoseconds every = std::chrono::seconds(3))
      : min_(std::max(min, std::chrono::nanoseconds(1))),
        max_(std::max(max, min_)),
        every_(std::max(every, std::chrono::nanoseconds(std::chrono::milliseconds(1)))),
        sweep_(std::move(sweep)),
        restore_(std::move(restore)),
        check_(std::move(check)) {}
  ~Reclaims() { Close(); }

  // The node nid binds users under names: a sweep of them follows.
  void Own(std::string_view nid, const std::vector<std::string>& names);
  // An unbind from nid under name was given up: a sweep follows when nid binds users under name
  // here.
  void GivenUp(std::string_view nid, std::string_view name);
  // Another process holds nid now: no sweep of it is made any more (one under way fails at its
  // writes and is not made again).
  void Disown(std::string_view nid);
  // Something is held: the checks of the store begin.
  void Held();
  // A bind could not reach the store (err) and is kept: a restore writes it once the store
  // answers.
  void Kept(const Error& err);
  // The store is back after it was away: a restore of every binding held follows at once (one for
  // any number of calls made before it begins).
  void StoreBack();
  // Stops the sweeps; one under way ends at its next step.
  void Close();

 private:
  void Run(std::stop_token st);
  // Under mu_: starts the thread, or wakes it.
  void Wake();
  // Under mu_.
  void Due(const std::string& nid, const std::set<std::string>& names);
  bool RestoreDue() const { return all_due_ || kept_due_ || !slots_due_.empty(); }
  // Under mu_, released meanwhile: the restore due; a failure is made again later.
  std::string RunRestore(std::unique_lock<std::mutex>& l, std::stop_token st);
  // Under mu_, released meanwhile: the first sweep due.
  std::string RunSweep(std::unique_lock<std::mutex>& l, std::stop_token st);

  const std::chrono::nanoseconds min_, max_, every_;
  Sweep sweep_;
  Restore restore_;
  Check check_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, std::set<std::string>> own_;  // node id -> names
  std::map<std::string, std::set<std::string>> due_;  // sweeps to make
  bool all_due_ = false, kept_due_ = false;
  std::vector<SlotRange> slots_due_;
  size_t kept_ = 0;  // binds kept since the last restore began
  Error kept_err_;   // what the first of them met
  bool checking_ = false;
  bool woken_ = false;  // new work, or failed work to make again now
  std::chrono::steady_clock::time_point retry_at_{};
  bool closed_ = false;
  std::jthread thread_;
};

}  // namespace tarn::locate::redis::internal
