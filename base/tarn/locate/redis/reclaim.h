// The locator's repairs of the store, in the background: bindings to a node that its earlier run
// left are removed, and bindings this process holds that the store lost are written back.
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

// The nodes of this process and the names they bind users under, and the sweeps that remove the
// bindings to them that this process does not hold: one when a node names itself (its start),
// and one after an unbind of it was given up, once the store answers again. Nothing is kept per
// user: a sweep reads the store, so a stop's thousands of given-up unbinds cost the same as one,
// and a run that starts knows nothing of the one before. Beside them, the restore: when the store
// is back after it was away (restarted, perhaps without its data), the bindings this process holds
// are written back where the store has none. A sweep or restore that fails is made again after a
// pause that doubles from the first up to the second, until it succeeds or this closes. One at a
// time, a restore first, on a thread of its own started by the first.
class Reclaims {
 public:
  // Removes the bindings to nid under names that still name it and that this process does not
  // hold: how many it removed, or the error that ended it.
  using Sweep = std::function<std::pair<size_t, Error>(std::stop_token, const std::string& nid,
                                                       const std::vector<std::string>& names)>;
  // What a restore did: of the bindings held, how many it wrote back; or the error that ended it.
  struct Restored {
    size_t written = 0, held = 0;
    Error err;
  };
  using Restore = std::function<Restored(std::stop_token)>;

  Reclaims(std::chrono::nanoseconds min, std::chrono::nanoseconds max, Sweep sweep,
           Restore restore = {})
      : min_(std::max(min, std::chrono::nanoseconds(1))),
        max_(std::max(max, min_)),
        sweep_(std::move(sweep)),
        restore_(std::move(restore)) {}
  ~Reclaims() { Close(); }

  // The node nid binds users under names: a sweep of them follows.
  void Own(std::string_view nid, const std::vector<std::string>& names);
  // An unbind from nid under name was given up: a sweep follows when nid binds users under name
  // here.
  void GivenUp(std::string_view nid, std::string_view name);
  // The store is back after it was away: a restore follows (one for any number of calls made
  // before it begins).
  void StoreBack();
  // Stops the sweeps; one under way ends at its next step.
  void Close();

 private:
  void Run(std::stop_token st);
  // Under mu_: starts the thread, or wakes it.
  void Wake();
  // Under mu_.
  void Due(const std::string& nid, const std::set<std::string>& names);

  const std::chrono::nanoseconds min_, max_;
  Sweep sweep_;
  Restore restore_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, std::set<std::string>> own_;  // node id -> names
  std::map<std::string, std::set<std::string>> due_;  // sweeps to make
  bool restore_due_ = false;
  bool closed_ = false;
  std::jthread thread_;
};

}  // namespace tarn::locate::redis::internal
