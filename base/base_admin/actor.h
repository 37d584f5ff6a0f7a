// User actors: the base of a user's actor, the spawning of one per user and the registry of a
// service's actors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarn/cluster/node/actor.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/errors/error.h"

namespace base_admin {

using tarn::Error;
using NodeProxy = tarn::cluster::node::Proxy;

// ---- user actors ----

using tarn::cluster::node::Actor;
using tarn::cluster::node::Creator;

inline constexpr auto kDefaultInvokeTimeout = std::chrono::seconds(3);
inline constexpr size_t kStackDumpSize = 64 * 1024;

// The base of a user's actor: hands functions to the actor with bounded waits.
class BaseUserActor : public tarn::cluster::node::BaseProcessor {
 public:
  // tag: the kind's name in log lines, a literal (every actor of the kind shares it).
  BaseUserActor(Actor* actor, int64_t uid, const char* tag)
      : actor_(actor ? actor->weak_from_this() : std::weak_ptr<Actor>()), UID(uid), ActorTag(tag) {}

  // The actor, while the node still has it.
  std::shared_ptr<Actor> GetActor() const { return actor_.lock(); }
  // Hands fn over without waiting for it to run; dropped (and logged) when the actor's queue
  // stays full for 3 s or the actor takes no work.
  void InvokeAsync(std::function<void()> fn);
  void InvokeAndWait(std::function<void()> fn) {
    InvokeAndWaitWithTimeout(std::move(fn), kDefaultInvokeTimeout);
  }
  // True when fn finished within the wait (also when it failed). A wait that ran out leaves fn
  // queued: it still runs later and owns everything it captured.
  bool InvokeAndWaitWithTimeout(std::function<void()> fn, std::chrono::nanoseconds timeout);
  int64_t InvokeCount() const { return invoke_cnt_->load(); }

 protected:
  void logActorTimeout(const std::string& action, std::chrono::nanoseconds timeout,
                       const std::string& reason);

 private:
  // Weak: a processor kept by a registry must not reach an actor the node already freed.
  std::weak_ptr<Actor> actor_;

 public:
  const int64_t UID;
  const char* const ActorTag;

 private:
  // Shared with the queued wrappers so one that runs late never reaches a gone processor.
  std::shared_ptr<std::atomic<int64_t>> invoke_cnt_ = std::make_shared<std::atomic<int64_t>>(0);
};

// The stack of the calling thread and the process's thread list, cut at max bytes.
std::string DumpStacks(size_t max = kStackDumpSize);

// (Re)creates the actor kind/uid for a user and binds it to the user.
void SpawnUserActor(NodeProxy& proxy, const std::string& kind, const char* tag, Creator creator,
                    int64_t uid);
// Kills every user actor SpawnUserActor made on this node (the service's close).
void KillUserActors(NodeProxy& proxy);

template <class T>
class ActorRegistry {
 public:
  void Register(int64_t uid, std::shared_ptr<T> actor) {
    std::unique_lock l(mu_);
    data_[uid] = std::move(actor);
  }
  void Unregister(int64_t uid) {
    std::unique_lock l(mu_);
    data_.erase(uid);
  }
  std::pair<std::shared_ptr<T>, bool> Lookup(int64_t uid) const {
    std::shared_lock l(mu_);
    auto it = data_.find(uid);
    if (it == data_.end()) return {nullptr, false};
    return {it->second, true};
  }
  void Range(const std::function<bool(int64_t, const std::shared_ptr<T>&)>& fn) const {
    std::vector<std::pair<int64_t, std::shared_ptr<T>>> snap;
    {
      std::shared_lock l(mu_);
      snap.assign(data_.begin(), data_.end());
    }
    for (const auto& [uid, a] : snap) {
      if (!fn(uid, a)) return;
    }
  }
  size_t Len() const {
    std::shared_lock l(mu_);
    return data_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, std::shared_ptr<T>> data_;
};

void logActorNotFound(const std::string& tag, int64_t uid);

// Runs fn in uid's actor and waits; without an actor fn runs here and the result is false.
template <class T>
bool InvokeActorWithTimeout(const ActorRegistry<T>& registry, const std::string& tag, int64_t uid,
                            std::chrono::nanoseconds timeout, std::function<void()> fn) {
  auto [actor, ok] = registry.Lookup(uid);
  if (ok && actor) return actor->InvokeAndWaitWithTimeout(std::move(fn), timeout);
  logActorNotFound(tag, uid);
  if (fn) fn();
  return false;
}

}  // namespace base_admin
