// The locator on Redis: binds, unbinds and lookups, and the watchers of its events.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarn/errors/error.h"
#include "tarn/locate/locate.h"
#include "tarn/locate/redis/batch.h"
#include "tarn/locate/redis/reclaim.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/locate/redis/unbinds.h"
#include "tarn/utils/xsync/xsync.h"

namespace tarn::locate::redis::internal {

class WatcherMgr;

// Merges concurrent identical lookups into one request.
class Group {
 public:
  [[nodiscard]] std::pair<std::string, Error> Do(
      const std::string& key, const std::function<std::pair<std::string, Error>()>& fn) {
    std::shared_ptr<Call> call;
    bool leader = false;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key);
      if (it != calls_.end()) {
        call = it->second;
      } else {
        call = std::make_shared<Call>();
        calls_[key] = call;
        leader = true;
      }
    }
    if (leader) {
      auto result = fn();
      {
        std::lock_guard lock(mu_);
        calls_.erase(key);
      }
      std::lock_guard lock(call->mu);
      call->result = result;
      call->done = true;
      call->cv.notify_all();
      return result;
    }
    std::unique_lock lock(call->mu);
    call->cv.wait(lock, [&] { return call->done; });
    return call->result;
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::pair<std::string, Error> result;
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
};

class LocatorImpl final : public Locator, public std::enable_shared_from_this<LocatorImpl> {
 public:
  explicit LocatorImpl(Options opts);
  ~LocatorImpl() override;

  Error BindGate(std::stop_token ctx, int64_t uid, std::string_view gid) override;
  Error BindNode(std::stop_token ctx, int64_t uid, std::string_view name,
                 std::string_view nid) override;
  void BindNodeAsync(int64_t uid, std::string_view name, std::string_view nid,
                     std::function<void(Error)> then) override;
  [[nodiscard]] std::pair<std::string, Error> LocateGate(std::stop_token ctx, int64_t uid) override;
  [[nodiscard]] std::pair<std::string, Error> LocateNode(std::stop_token ctx, int64_t uid,
                                                         std::string_view name) override;
  [[nodiscard]] std::pair<std::vector<std::string>, Error> LocateGates(
      std::stop_token ctx, const std::vector<int64_t>& uids) override;
  std::string Name() const override { return "redis"; }
  Error UnbindGate(std::stop_token ctx, int64_t uid, std::string_view gid) override;
  Error UnbindNode(std::stop_token ctx, int64_t uid, std::string_view name,
                   std::string_view nid) override;
  void UnbindNodeAsync(std::stop_token ctx, int64_t uid, std::string_view name,
                       std::string_view nid, std::function<void(Error)> then) override;
  void AfterUnbindNode(int64_t uid, std::string_view name, std::string_view nid,
                       std::function<void()> done) override;
  void Reclaim(std::string_view nid, std::vector<std::string> names) override;
  void Stand(std::string_view nid, IdStanding standing) override;
  [[nodiscard]] std::pair<std::shared_ptr<Watcher>, Error> Watch(
      std::stop_token ctx, std::vector<std::string>& kinds) override;

  tarn::redis::Client& client() { return *opts_.Client; }
  // The store is back after it was away (a subscription lost and made again): the bindings this
  // locator holds are written back in the background where the store has lost them.
  void StoreBack() override;
  // Removes the manager stored under key when it is mgr.
  void Drop(const std::string& key, const WatcherMgr* mgr) {
    std::lock_guard lock(mu_);
    auto it = mgrs_.find(key);
    if (it != mgrs_.end() && it->second.get() == mgr) mgrs_.erase(it);
  }

 private:
  std::string GateKey(int64_t uid) const {
    return opts_.Prefix + ":locate:user:" + std::to_string(uid) + ":gate";
  }
  std::string NodeKey(int64_t uid) const {
    return opts_.Prefix + ":locate:user:" + std::to_string(uid) + ":node";
  }
  std::string Channel(std::string_view kind) const {
    return opts_.Prefix + ":locate:cluster:" + std::string(kind) + ":event";
  }
  // Runs a write script through the batcher with the event it announces.
  Error Apply(std::stop_token ctx, const char* script, std::vector<std::string> keysAndArgs,
              bool conditional, EventType type, int64_t uid, std::string_view insID,
              std::string_view name);
  // Hands an unbind whose attempt failed to the retries (not once the locator is closing).
  void Retry(bool gate, int64_t uid, std::string_view name, std::string_view id, const Error& err);
  // Fills w with a write script and the event it announces.
  void Prepare(Write& w, const char* script, std::vector<std::string> keysAndArgs, bool conditional,
               EventType type, int64_t uid, std::string_view insID, std::string_view name) const;

  // The node bindings this locator holds: made (or being made) and not unbound since. A reclaim
  // never removes one of them. Hold notes a bind before its write is queued and gives its number;
  // Unhold forgets a bind that failed, unless the user was bound again since; Release forgets the
  // binding an unbind removes.
  uint64_t Hold(int64_t uid, std::string_view name, std::string_view nid);
  void Unhold(int64_t uid, const std::string& name, uint64_t gen);
  void Release(int64_t uid, std::string_view name, std::string_view nid);
  // An unbind of uid from nid under name was given up: a reclaim of nid follows.
  void GivenUp(std::string_view name, std::string_view nid);
  // The reclaim of nid: every node key in the store, a step of the scan at a time; the bindings
  // under names that name nid are removed where this locator does not hold them.
  [[nodiscard]] std::pair<size_t, Error> Sweep(std::stop_token st, const std::string& nid,
                                               const std::vector<std::string>& names);
  // Writes the bindings kept while the store could not be reached, and writes back the bindings
  // held in scope whose user has none under that name in the store.
  [[nodiscard]] Reclaims::Restored Restore(std::stop_token st, const Reclaims::Scope& scope);
  // The outcome of a bind's write (w): the binding stays held when it took effect, and is kept
  // when the store could not be reached or serve it for now (written once it answers; the caller
  // is not told it failed). Otherwise it is forgotten and the failure returned.
  [[nodiscard]] Error Settle(int64_t uid, const std::string& name, uint64_t gen, const Write& w);
  // Marks the binding held under gen as written (or not), unless the user was bound again since.
  void Owe(int64_t uid, const std::string& name, uint64_t gen, bool owed);
  // The store's shards (the one server, or each slot range of a cluster's masters), each with a
  // marker of this locator in its slots: the slots of those whose marker is gone since it was set.
  // Run on the reclaims' thread only.
  [[nodiscard]] std::pair<std::vector<SlotRange>, Error> Check(std::stop_token st);

  struct HeldKey {
    int64_t uid;
    std::string name;
    bool operator==(const HeldKey&) const = default;
  };
  struct HeldHash {
    size_t operator()(const HeldKey& k) const {
      return std::hash<int64_t>()(k.uid) ^ (std::hash<std::string>()(k.name) << 1);
    }
  };
  struct Held {
    std::string nid;
    uint64_t gen = 0;
    bool owed = false;  // kept while the store could not be reached: not written yet
  };

  Error err_;
  Options opts_;
  bool own_client_ = false;
  std::optional<xsync::ChildContext> ctx_;
  std::optional<Batcher> batch_;
  std::shared_ptr<Unbinds> unbinds_;    // closed before batch_ goes
  std::shared_ptr<Reclaims> reclaims_;  // closed before batch_ goes
  // Before the batcher's lock: a reclaim queues its removal under it, a bind notes itself under
  // it before its write is queued, so the two writes of a user meet in the order of their notes.
  std::mutex held_mu_;
  std::unordered_map<HeldKey, Held, HeldHash> held_;
  uint64_t held_gen_ = 0;
  // The checks' own (the reclaims' thread): this locator's mark, the markers it has set, and a
  // key tag per slot range.
  std::string mark_;
  std::set<std::string> marked_;
  std::map<SlotRange, std::string> tags_;
  Group group_;
  std::mutex mu_;  // guards mgrs_
  std::map<std::string, std::shared_ptr<WatcherMgr>> mgrs_;
};

}  // namespace tarn::locate::redis::internal
