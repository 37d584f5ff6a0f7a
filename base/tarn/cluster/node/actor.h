// Actors: serial executors known by a kind and an id, each running a game Processor and the
// handlers it registers, and the Scheduler that spawns, finds, binds and feeds them.
//
// An actor is not a thread: its mailbox and function queue (4096 each, allocated on first use)
// are drained by a task of the shared pool, a bounded batch at a time, which requeues itself
// while work remains. Idle actors cost only their tables.
//
// Lock order: Scheduler::mu_, then Scheduler::rw_ or an actor's locks; an actor's rw_ before its
// queue mutex. No lock is held while a Processor or a handler runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tarn/cluster/node/context.h"

namespace tarn::cluster::node {

class Node;
class Scheduler;

inline constexpr size_t kActorQueueSize = 4096;

class Actor : public std::enable_shared_from_this<Actor> {
 public:
  enum : int32_t { kSpawned = 1, kRunning = 2, kDestroyed = 3 };

  Actor(Scheduler* scheduler, ActorOptions opts);
  ~Actor();

  const std::string& ID() const { return opts_.id; }
  const std::string& Kind() const { return opts_.kind; }
  std::string PID() const { return opts_.kind + "/" + opts_.id; }
  node::Proxy& GetProxy();
  int32_t State() const { return state_.load(std::memory_order_acquire); }

  [[nodiscard]] std::pair<std::shared_ptr<Actor>, Error> Spawn(Creator creator,
                                                               std::vector<ActorOption> opts = {});
  // Queues fn with a 3 s limit; logs when it was refused or timed out.
  void Invoke(std::function<void()> fn);
  // Queues fn; false when the actor takes no work or the time ran out (0 or less: no limit).
  bool InvokeWithTimeout(std::function<void()> fn, std::chrono::nanoseconds timeout);
  // After d, fn runs on a pool thread (beside the actor's loop) while the actor takes work.
  Timer AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn);
  // After d, fn is queued for the actor's loop.
  Timer AfterInvoke(std::chrono::nanoseconds d, std::function<void()> fn);

  void AddRouteHandler(int32_t route, RouteHandler handler);
  void AddEventHandler(cluster::Event event, EventHandler handler);
  void SetDefaultRouteHandler(RouteHandler handler);

  // Hands a context to the actor; "not found actor" when it takes no more work (the context
  // then stays with the caller).
  Error Next(Context& ctx);
  // Puts a message into the mailbox as a request from this node.
  Error Deliver(int64_t uid, const Message& message);
  // Sends a message from the actor to its node's request queue; a reply comes back here.
  Error Push(int64_t uid, const Message& message);
  // Ends the actor and removes it from the scheduler.
  bool Destroy();

  // --- inside the node package ---
  bool acceptsWork() const {
    int32_t s = State();
    return s == kSpawned || s == kRunning;
  }
  const ActorOptions& options() const { return opts_; }
  // Ends the actor where it stands (its processor, its users' relations, its queues); the
  // scheduler's entry is the caller's. False when it was not running.
  bool tearDown();
  // Releases the actor's unit of the node's wait count, once.
  void releaseWait();
  bool holdsWait() const { return counted_.load(); }

 private:
  friend class Scheduler;

  // Made on first use with the wait for room in them: an actor that never took work (most of a
  // node's user actors) carries neither.
  struct Queues {
    std::deque<ContextRef> mailbox;
    std::deque<std::function<void()>> fns;
    std::condition_variable room;  // a full queue has room again, or the actor closed
  };
  // The users bound to the actor: most actors serve one, kept inline; more go to a set made for
  // them. Under binds_mu_.
  class BoundUsers {
   public:
    void Insert(int64_t uid);
    bool Erase(int64_t uid);
    std::vector<int64_t> List() const;

   private:
    int64_t first_ = 0;  // 0: none (a binding never names user 0)
    std::unique_ptr<std::set<int64_t>> more_;
  };

  // Puts an item in, waiting up to timeout for room (no limit when timeout <= 0 and wait).
  // Refused when the actor is destroyed.
  enum class Put { Ok, Refused, Timeout };
  Put putFn(std::function<void()> fn, std::chrono::nanoseconds timeout, bool limited);
  void scheduleLocked();
  void drain();
  void handle(const ContextRef& ctx);
  std::string bindsSummary() const;

  ActorOptions opts_;
  Scheduler* scheduler_;
  std::atomic<int32_t> state_{kSpawned};
  std::atomic<bool> counted_{false};

  // Read only by the loop once running; changed there by queued registrations.
  std::map<int32_t, RouteHandler> routes_;
  // Handlers few actors set (a user's actor has none), made with the first of them.
  struct Extra {
    std::map<cluster::Event, EventHandler> events;
    RouteHandler fallback;
  };
  Extra& extra() {
    if (!extra_) extra_ = std::make_unique<Extra>();
    return *extra_;
  }
  std::unique_ptr<Extra> extra_;
  std::shared_ptr<Processor> processor_;

  std::mutex qmu_;
  std::unique_ptr<Queues> q_;  // made on first use, kept until the actor goes
  bool closed_ = false;
  bool scheduled_ = false;
  bool pick_fn_ = false;  // alternates between the two queues when both hold work

  mutable std::mutex binds_mu_;
  BoundUsers binds_;
};

class Scheduler {
 public:
  explicit Scheduler(Node* node) : node_(node) {}

  [[nodiscard]] std::pair<std::shared_ptr<Actor>, Error> spawn(Creator creator,
                                                               std::vector<ActorOption> opts);
  bool kill(const std::string& kind, const std::string& id);
  // Removes the actor under kind/id (only when it is `only`, when given).
  std::pair<std::shared_ptr<Actor>, bool> remove(const std::string& kind, const std::string& id,
                                                 const Actor* only = nullptr);
  std::pair<std::shared_ptr<Actor>, bool> doLoad(const std::string& pid) const;
  Error bindActor(int64_t uid, const std::string& kind, const std::string& id);
  void unbindActor(int64_t uid, const std::string& kind);
  std::pair<std::shared_ptr<Actor>, bool> loadActor(int64_t uid, const std::string& kind) const;
  Error dispatch(Context& ctx);

  Node* node() const { return node_; }
  // Maps a route to a kind (a running actor's late registration).
  void mapRoute(int32_t route, const std::string& kind);
  // Removes uid's entry for kind when it names actor.
  void dropRelation(int64_t uid, const std::string& kind, const Actor* actor);
  size_t Size() const;
  // The PIDs of the actors that hold a unit of the node's wait count.
  std::vector<std::string> Waited() const;
  // Ends every actor and waits until no drain task is left (the node's destruction).
  void Shutdown();
  void drainStarted();
  void drainEnded();

 private:
  Error dispatchRequest(Context& ctx);
  void dispatchEvent(Context& ctx);

  // Actors by PID ("kind/id"), found by the PID or by its two halves without joining them.
  struct PidView {
    std::string_view kind, id;
  };
  struct PidHash {
    using is_transparent = void;
    size_t operator()(std::string_view pid) const;
    size_t operator()(const PidView& pid) const;
  };
  struct PidEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
    bool operator()(std::string_view a, const PidView& b) const;
    bool operator()(const PidView& a, std::string_view b) const { return (*this)(b, a); }
  };
  // A user's actor of a kind, found by a view of the kind.
  struct Relation {
    int64_t uid;
    std::string kind;
  };
  struct RelationView {
    int64_t uid;
    std::string_view kind;
  };
  struct RelationHash {
    using is_transparent = void;
    size_t operator()(const Relation& r) const { return (*this)(RelationView{r.uid, r.kind}); }
    size_t operator()(const RelationView& r) const;
  };
  struct RelationEq {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return a.uid == b.uid && std::string_view(a.kind) == std::string_view(b.kind);
    }
  };

  std::pair<std::shared_ptr<Actor>, bool> load(const PidView& pid) const;

  Node* node_;
  std::mutex mu_;  // spawn and remove
  mutable std::shared_mutex actors_mu_;
  // An actor being spawned holds its PID with an empty entry, found by no look-up; spawning_
  // counts them.
  std::unordered_map<std::string, std::shared_ptr<Actor>, PidHash, PidEq> actors_;
  size_t spawning_ = 0;
  mutable std::shared_mutex routes_mu_;
  std::unordered_map<int32_t, std::string> routes_;
  std::unordered_set<std::string> kinds_;
  mutable std::shared_mutex rw_;  // relations
  std::unordered_map<Relation, std::shared_ptr<Actor>, RelationHash, RelationEq> relations_;
  std::mutex drains_mu_;
  std::condition_variable drains_cv_;
  int64_t drains_ = 0;  // actors with a drain pending or running
};

}  // namespace tarn::cluster::node
