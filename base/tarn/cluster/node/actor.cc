/*
 * Runs actors, each with a mailbox of contexts and a queue of functions that one drain at a time
 * empties on a pool task, so an actor's route and event handlers never overlap. Queueing work
 * starts a drain when none is pending. The scheduler finds actors by PID, maps routes to kinds and
 * binds a user to one actor per kind; a request goes from route to kind to the user's actor. Spawn
 * publishes an actor after Init, and ending one marks it destroyed, drops its bindings and closes
 * its queues.
 */
#include "tarn/cluster/node/actor.h"

#include <optional>
#include <thread>

#include "tarn/cluster/held_wakes.h"
#include "tarn/cluster/node/node.h"
#include "tarn/cluster/node/record.h"
#include "tarn/core/stack/stack.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/log/log.h"
#include "tarn/task/task.h"
#include "tarn/utils/xcall/xcall.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::cluster::node {

namespace {

// Pieces of work one drain task runs before it gives its thread back, so that a busy actor cannot
// keep a pool thread to itself.
constexpr int kDrainBatch = 64;
// The longest a send of a drain's run waits for its link writer to be woken while the run goes
// on.
constexpr auto kHeldWakeMax = std::chrono::microseconds(50);
// Invoke's log line spells this out as "3s"; change the two together.
constexpr auto kInvokeTimeout = std::chrono::seconds(3);
constexpr size_t kMaxStackText = 65536;

// The actor whose drain runs on this thread, or null. It tells an actor's own loop, which may
// touch the handler tables directly and must not wait for room only it can make, from other
// threads.
thread_local const Actor* tlDraining = nullptr;

std::string StackText() {
  std::string out;
  auto st = stack::Callers(2, stack::Depth::Full);
  for (const auto& f : st->Frames()) {
    out += Sprintf("%s\n\t%s:%d\n", f.Function, f.File, static_cast<int64_t>(f.Line));
    // The cut is by bytes, so the last frame may end in the middle.
    if (out.size() >= kMaxStackText) {
      out.resize(kMaxStackText);
      break;
    }
  }
  return out;
}

// The body of a message as the actor hands it on: bytes as they are, any value through the
// node's codec (never encrypted).
[[nodiscard]] std::pair<SharedBytes, Error> MarshalBody(Node* node, const Dyn& data) {
  SharedBytes out;
  if (data.IsNil()) return {out, nullptr};
  if (data.type() == Type::Bytes) {
    auto v = std::make_shared<const Bytes>(data.AsBytes());
    // The span points into the object the holder owns, so the two must travel together. It is
    // taken before v is moved from; moving the pointer leaves the bytes where they are.
    out.bytes = buffer::ByteSpan(v->data(), v->size());
    out.holder = std::move(v);
    return {out, nullptr};
  }
  auto [text, err] = node->options().codec->Marshal(data);
  if (err) return {out, err};
  auto v = std::make_shared<const std::string>(std::move(text));
  out.bytes = buffer::ByteSpan(reinterpret_cast<const uint8_t*>(v->data()), v->size());
  out.holder = std::move(v);
  return {out, nullptr};
}

}  // namespace

ActorOption WithActorID(std::string id) {
  return [id = std::move(id)](ActorOptions& o) { o.id = id; };
}
ActorOption WithActorKind(std::string kind) {
  return [kind = std::move(kind)](ActorOptions& o) { o.kind = kind; };
}

Actor::Actor(Scheduler* scheduler, ActorOptions opts)
    : opts_(std::move(opts)), scheduler_(scheduler) {}

Actor::~Actor() = default;

node::Proxy& Actor::GetProxy() { return scheduler_->node()->GetProxy(); }

std::pair<std::shared_ptr<Actor>, Error> Actor::Spawn(Creator creator,
                                                      std::vector<ActorOption> opts) {
  return scheduler_->spawn(std::move(creator), std::move(opts));
}

// Needs qmu_ held. The flag keeps at most one drain pending or running per actor, which is what
// keeps its handlers in sequence. The drain is counted before the task is added so that Shutdown
// cannot miss it, and the task's shared reference keeps the actor alive.
void Actor::scheduleLocked() {
  if (scheduled_) return;
  scheduled_ = true;
  scheduler_->drainStarted();
  task::AddTask([self = shared_from_this()] { self->drain(); });
}

// Queues fn for the drain. When limited, it gives up after timeout if the queue stays full;
// otherwise it waits as long as needed, except on the actor's own loop, which may push past
// kActorQueueSize.
Actor::Put Actor::putFn(std::function<void()> fn, std::chrono::nanoseconds timeout, bool limited) {
  std::unique_lock l(qmu_);
  auto ready = [&] { return closed_ || !q_ || q_->fns.size() < kActorQueueSize; };
  // Only a queue that exists can be full.
  if (!ready()) {
    if (!limited) {
      // The actor's own loop never waits for itself.
      if (tlDraining != this) q_->room.wait(l, ready);
    } else if (!q_->room.wait_for(l, timeout, ready)) {
      return Put::Timeout;
    }
  }
  // Checked again after the wait, because a teardown closes the queue and wakes the waiters too.
  if (closed_ || !acceptsWork()) return Put::Refused;
  if (!q_) q_ = std::make_unique<Queues>();
  q_->fns.push_back(std::move(fn));
  scheduleLocked();
  return Put::Ok;
}

// A timeout of zero or less means no limit, not an immediate try. True says that fn was queued,
// not that it has run.
bool Actor::InvokeWithTimeout(std::function<void()> fn, std::chrono::nanoseconds timeout) {
  if (!acceptsWork()) return false;
  return putFn(std::move(fn), timeout, timeout > std::chrono::nanoseconds::zero()) == Put::Ok;
}

// When fn cannot be queued, because the queue stays full or the actor refuses work, it is dropped
// and an error with the caller's stack is logged.
void Actor::Invoke(std::function<void()> fn) {
  if (InvokeWithTimeout(std::move(fn), kInvokeTimeout)) return;
  log::Errorf("actor invoke enqueue timeout: kind=%s id=%s timeout=%s state=%d stack=%s",
              opts_.kind, opts_.id, std::string("3s"), State(), StackText());
}

Timer Actor::AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) {
  if (!acceptsWork()) return Timer();
  std::weak_ptr<Actor> weak = weak_from_this();
  // Runs beside the actor's loop. No lock is held while fn runs, so fn may end the actor.
  return scheduler_->node()->newTimer(
      d,
      [weak, fn = std::move(fn)] {
        // The weak reference lets the actor go while a timer is pending; a timer that fires after
        // that, or after the actor stopped taking work, does nothing.
        auto a = weak.lock();
        if (a && a->acceptsWork()) xcall::Call(fn);
      },
      nullptr);
}

// Unlike AfterFunc, fn runs in the actor's loop, in turn with its messages. With a full queue the
// timer's callback waits for room. fn is moved out, so the callback is good for one firing.
Timer Actor::AfterInvoke(std::chrono::nanoseconds d, std::function<void()> fn) {
  if (!acceptsWork()) return Timer();
  std::weak_ptr<Actor> weak = weak_from_this();
  return scheduler_->node()->newTimer(
      d,
      [weak, fn = std::move(fn)]() mutable {
        if (auto a = weak.lock()) a->putFn(std::move(fn), {}, false);
      },
      nullptr);
}

// The route table has no lock: it is written directly only before the actor runs or from its own
// loop, and by a queued function otherwise. Routes added before running are mapped to the kind by
// spawn; later ones are mapped here. A call from elsewhere on a destroyed actor is ignored.
void Actor::AddRouteHandler(int32_t route, RouteHandler handler) {
  int32_t s = State();
  if (s == kSpawned || tlDraining == this) {
    routes_[route] = std::move(handler);
    if (s == kRunning && opts_.dispatch) scheduler_->mapRoute(route, opts_.kind);
    return;
  }
  if (s != kRunning) return;
  putFn(
      [this, route, handler = std::move(handler)]() mutable {
        // The actor may have ended between queueing and now, and must not map a route any more.
        if (State() != kRunning) return;
        routes_[route] = std::move(handler);
        if (opts_.dispatch) scheduler_->mapRoute(route, opts_.kind);
      },
      {}, false);
}

// Follows the same rule as AddRouteHandler, but events need no entry in the scheduler, since
// dispatchEvent offers them to every running actor with dispatch set.
void Actor::AddEventHandler(cluster::Event event, EventHandler handler) {
  int32_t s = State();
  if (s == kSpawned || tlDraining == this) {
    extra().events[event] = std::move(handler);
    return;
  }
  if (s != kRunning) return;
  putFn(
      [this, event, handler = std::move(handler)]() mutable {
        if (State() == kRunning) extra().events[event] = std::move(handler);
      },
      {}, false);
}

// The fallback serves requests whose route has no handler in this actor. It does not map any
// route, so the scheduler sends no extra requests here because of it.
void Actor::SetDefaultRouteHandler(RouteHandler handler) {
  int32_t s = State();
  if (s == kSpawned || tlDraining == this) {
    extra().fallback = std::move(handler);
    return;
  }
  if (s != kRunning) return;
  putFn(
      [this, handler = std::move(handler)]() mutable {
        if (State() == kRunning) extra().fallback = std::move(handler);
      },
      {}, false);
}

// Hands the context to this actor's mailbox, waiting while it is full unless called from the
// actor's own loop. On error the context is untouched. The new version tells a handler that passed
// its context on from one that kept it: handle compares versions before running deferred steps or
// recycling.
Error Actor::Next(Context& ctx) {
  auto* rec = dynamic_cast<internal::Record*>(&ctx);
  if (!rec) return errors::ErrIllegalOperation;
  std::unique_ptr<xcall::Chain> dropped;
  {
    std::unique_lock l(qmu_);
    auto ready = [&] { return closed_ || !q_ || q_->mailbox.size() < kActorQueueSize; };
    if (tlDraining != this && !ready()) q_->room.wait(l, ready);
    // An actor that takes no more work leaves the context with the caller.
    if (closed_ || !acceptsWork()) return errors::ErrNotFoundActor;
    rec->storeActor(shared_from_this());
    rec->incrVersion();
    dropped = rec->takeChain();  // the deferred steps so far are dropped (outside the lock)
    if (!q_) q_ = std::make_unique<Queues>();
    q_->mailbox.push_back(ContextRef(rec));
    scheduleLocked();
  }
  return nullptr;
}

// Puts a request straight into this actor's mailbox, past the scheduler's routes and bindings. The
// record comes from a pool, so the identity fields are set or cleared to leave nothing from its
// last use.
Error Actor::Deliver(int64_t uid, const Message& message) {
  Node* node = scheduler_->node();
  auto [body, err] = MarshalBody(node, message.Data);
  if (err) return err;
  internal::Request* r = nullptr;
  ContextRef ref = node->pool().TakeRequest(&r);
  r->gid_.clear();
  r->pid_.clear();
  r->cid_ = 0;
  r->nid_ = node->options().id;
  r->uid_ = uid;
  r->seq_ = message.Seq;
  r->route_ = message.Route;
  r->raw_ = true;
  r->bytes_ = std::move(body);
  return Next(*r);
}

// Goes through the node's own delivery, with this actor's PID as the source, so the message need
// not come back to this actor as it does with Deliver.
Error Actor::Push(int64_t uid, const Message& message) {
  Node* node = scheduler_->node();
  auto [body, err] = MarshalBody(node, message.Data);
  if (err) return err;
  if (!node->deliver("", node->options().id, PID(), 0, uid, message.Seq, message.Route,
                     std::move(body))) {
    return errors::ErrServerClosed;  // the node's queues closed
  }
  return nullptr;
}

// Runs up to kDrainBatch pieces of work. It either finds both queues empty and gives the actor up,
// or starts a follow-up task with scheduled_ still true, so no second drain can start in between.
void Actor::drain() {
  const Actor* saved = std::exchange(tlDraining, this);
  bool requeue = false;
  bool ended = false;
  // What the run sends to links wakes each link writer once per run, as the node's loop does:
  // the wakes are let go after a piece of work once the first held one is older than
  // kHeldWakeMax, and when the run ends, before the actor is given up (a requeued drain may go
  // on on another thread).
  std::optional<cluster::HeldWakes> held(std::in_place);
  for (int i = 0; i < kDrainBatch; ++i) {
    ContextRef ctx;
    std::function<void()> fn;
    std::shared_ptr<Processor> gone;  // let go outside the lock
    {
      std::lock_guard l(qmu_);
      bool hasMail = q_ && !q_->mailbox.empty();
      bool hasFn = q_ && !q_->fns.empty();
      if (!hasMail && !hasFn) {
        // Cleared under the same lock as the emptiness check, so work queued right after it starts
        // a new drain instead of being stranded.
        scheduled_ = false;
        ended = true;
        if (closed_) gone = std::move(processor_);
        // Restored before the lock is released: from then on another drain may run this actor, and
        // gone is destroyed on the way out of the loop, when this thread no longer counts as the
        // actor's loop.
        tlDraining = saved;
        break;
      }
      // With both queues filled the flag flips and the two take turns: from false it becomes true
      // and takes a function, then false and takes a message. With only one filled the flag stays
      // as it is.
      bool takeFn = hasFn && (!hasMail || (pick_fn_ = !pick_fn_));
      if (takeFn) {
        fn = std::move(q_->fns.front());
        q_->fns.pop_front();
      } else {
        ctx = std::move(q_->mailbox.front());
        q_->mailbox.pop_front();
      }
      // Waiters for either queue share this condition, so waking just one might pick a thread
      // whose queue is still full.
      q_->room.notify_all();
    }
    if (fn) {
      xcall::Call(fn);
    } else {
      handle(ctx);
    }
    held->FlushIfOlder(kHeldWakeMax);
    // Set even if the last piece emptied the queues; the follow-up drain then finds nothing and
    // ends at once.
    if (i == kDrainBatch - 1) requeue = true;
  }
  held.reset();
  tlDraining = saved;
  if (ended) scheduler_->drainEnded();  // the last touch of the scheduler
  if (!requeue) return;
  // A bounded batch ran: give the pool's thread back and continue on a new task.
  task::AddTask([self = shared_from_this()] { self->drain(); });
}

// Runs the handler for one context. The version is read first, because the handler may pass the
// context to another actor through Next; the later compare calls are then given a version that no
// longer matches. A request without a handler is logged and dropped, an event without one is
// dropped silently.
void Actor::handle(const ContextRef& ref) {
  auto* rec = static_cast<internal::Record*>(ref.get());
  int32_t v = rec->loadVersion();
  bool live = State() != kDestroyed;  // a destroyed actor's tables count as empty
  if (rec->Kind() == node::Kind::Request) {
    auto* req = static_cast<internal::Request*>(rec);
    const RouteHandler* h = nullptr;
    if (live) {
      auto it = routes_.find(req->route_);
      if (it != routes_.end()) {
        h = &it->second;
      } else if (extra_ && extra_->fallback) {
        h = &extra_->fallback;
      }
    }
    if (h) {
      xcall::Call([&] { (*h)(*req); });
      rec->compareVersionExecDefer(v);
    } else {
      log::Warnf(
          "actor route handler missing, message dropped: kind=%s, id=%s, uid=%d, route=%d, seq=%d",
          opts_.kind, opts_.id, req->uid_, req->route_, req->seq_);
    }
  } else if (live && extra_) {
    auto it = extra_->events.find(rec->Event());
    if (it != extra_->events.end()) {
      xcall::Call([&] { it->second(*rec); });
      rec->compareVersionExecDefer(v);
    }
  }
  rec->compareVersionRecycle(v);
}

// The first user sits in a plain field, with 0 for empty, and the set is allocated only for a
// second. Inserting 5 and 9 gives first_ 5 and more_ {9}; after erasing 5, inserting 3 fills
// first_ again and List returns 3, 9.
void Actor::BoundUsers::Insert(int64_t uid) {
  if (uid == first_ || (more_ && more_->count(uid) > 0)) return;
  if (first_ == 0) {
    first_ = uid;
    return;
  }
  if (!more_) more_ = std::make_unique<std::set<int64_t>>();
  more_->insert(uid);
}

// True only if the user was held; unbindActor relies on this.
bool Actor::BoundUsers::Erase(int64_t uid) {
  if (uid != 0 && uid == first_) {
    first_ = 0;
    return true;
  }
  return more_ && more_->erase(uid) > 0;
}

std::vector<int64_t> Actor::BoundUsers::List() const {
  std::vector<int64_t> out;
  if (first_ != 0) out.push_back(first_);
  if (more_) out.insert(out.end(), more_->begin(), more_->end());
  return out;
}

// The exchange lets one caller through, and only for a running actor, so Destroy runs once on the
// processor.
bool Actor::tearDown() {
  int32_t want = kRunning;
  if (!state_.compare_exchange_strong(want, kDestroyed, std::memory_order_acq_rel)) return false;
  if (processor_) xcall::Call([&] { processor_->Destroy(); });
  std::vector<int64_t> users;
  {
    // The users are copied so that binds_mu_ is free before dropRelation takes rw_. unbindActor
    // takes rw_ first and binds_mu_ inside it, so holding them the other way round could deadlock.
    std::lock_guard l(binds_mu_);
    users = binds_.List();
  }
  for (int64_t uid : users) scheduler_->dropRelation(uid, opts_.kind, this);
  std::shared_ptr<Processor> gone;
  {
    std::lock_guard l(qmu_);
    closed_ = true;
    if (q_) q_->room.notify_all();
    // With no drain pending the processor goes now; otherwise the drain lets it go at its end.
    if (!scheduled_) gone = std::move(processor_);
  }
  return true;
}

// The exchange gives back the wait raised in spawn at most once, even though both Destroy and kill
// come here.
void Actor::releaseWait() {
  if (counted_.exchange(false)) scheduler_->node()->doneWait(true);
}

// The PID stays taken until remove, so the same PID cannot be spawned while the processor's
// Destroy runs; kill frees the PID first. Passing this keeps a newer actor under the same PID in
// place. False if the actor was not running or kill removed it already.
bool Actor::Destroy() {
  if (!tearDown()) return false;
  releaseWait();
  auto [a, found] = scheduler_->remove(opts_.kind, opts_.id, this);
  return found;
}

// --- scheduler ---

// FNV-1a over the PID's bytes, so that a PID and its two halves hash alike.
namespace {
constexpr uint64_t kFnvBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
uint64_t Fnv(uint64_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * kFnvPrime;
  return h;
}
}  // namespace

size_t Scheduler::PidHash::operator()(std::string_view pid) const { return Fnv(kFnvBasis, pid); }

// Feeding each part on from the last hash equals one pass over kind, slash and id, without
// building the string.
size_t Scheduler::PidHash::operator()(const PidView& pid) const {
  return Fnv(Fnv(Fnv(kFnvBasis, pid.kind), "/"), pid.id);
}

// For kind "room" and id "7" the size must be 4 + 1 + 1 = 6, as in "room/7". The size test comes
// first and keeps the index of the slash in range.
bool Scheduler::PidEq::operator()(std::string_view a, const PidView& b) const {
  return a.size() == b.kind.size() + 1 + b.id.size() && a.starts_with(b.kind) &&
         a[b.kind.size()] == '/' && a.ends_with(b.id);
}

// Hashes the uid's bytes as they lie in memory, so the value depends on byte order and is good
// only inside the process.
size_t Scheduler::RelationHash::operator()(const RelationView& r) const {
  return Fnv(Fnv(kFnvBasis, r.kind),
             std::string_view(reinterpret_cast<const char*>(&r.uid), sizeof r.uid));
}

// Creates, initializes and publishes an actor. If the PID is taken, the new processor is discarded
// without Init. An exception from Init is passed on once the entry and the wait count are undone.
std::pair<std::shared_ptr<Actor>, Error> Scheduler::spawn(Creator creator,
                                                          std::vector<ActorOption> opts) {
  ActorOptions o;
  for (auto& opt : opts) opt(o);
  auto actor = std::make_shared<Actor>(this, std::move(o));
  // The creator runs before the existence check, outside any lock.
  std::shared_ptr<Processor> proc = creator ? creator(*actor, actor->opts_.args) : nullptr;
  // The PID is taken by an empty entry until the actor runs (entries are never moved, so the
  // pointers stay good; only this spawn removes or fills its entry).
  const std::string* pid = nullptr;
  std::shared_ptr<Actor>* slot = nullptr;
  {
    std::lock_guard l(mu_);
    std::unique_lock w(actors_mu_);
    // The null entry reserves the PID; lookups and remove treat it as absent. Where both are
    // needed, mu_ is taken before actors_mu_.
    auto [it, fresh] = actors_.try_emplace(actor->PID());
    if (!fresh) return {nullptr, errors::ErrActorExists};
    ++spawning_;
    pid = &it->first;
    slot = &it->second;
  }
  bool counted = actor->opts_.wait && node_->raiseWait();
  actor->counted_.store(counted);
  actor->processor_ = proc;
  // Init runs with no lock held, so it may spawn other actors; a failure undoes the spawn.
  try {
    if (proc) proc->Init();
  } catch (...) {
    actor->releaseWait();
    actor->state_.store(Actor::kDestroyed);
    std::lock_guard l(mu_);
    std::unique_lock w(actors_mu_);
    // pid points at the key inside the entry, so the entry is found first and erased by iterator.
    actors_.erase(actors_.find(*pid));
    --spawning_;
    throw;
  }
  if (actor->opts_.dispatch) {
    std::unique_lock l(routes_mu_);
    // Only the first dispatching actor of a kind maps the routes it set up before running. A route
    // belongs to one kind, and a later mapping replaces the earlier one.
    if (kinds_.insert(actor->opts_.kind).second) {
      for (const auto& [route, h] : actor->routes_) routes_[route] = actor->opts_.kind;
    }
  }
  // Set before the entry is filled, so whoever finds the actor by PID does not see it as still
  // spawned.
  actor->state_.store(Actor::kRunning, std::memory_order_release);
  {
    std::lock_guard l(mu_);
    std::unique_lock w(actors_mu_);
    *slot = actor;
    --spawning_;
  }
  // The actor is already published here, so other threads may queue work, and a drain may handle
  // it, while Start runs.
  if (proc) proc->Start();
  return {actor, nullptr};
}

// The actor leaves the table first, so no new lookup finds it during teardown. False if there is
// none, or if a Destroy on it had already begun.
bool Scheduler::kill(const std::string& kind, const std::string& id) {
  auto [actor, found] = remove(kind, id, nullptr);
  if (!found) return false;
  bool ok = actor->tearDown();
  actor->releaseWait();
  return ok;
}

// Takes the entry out and drops the actor's bindings; a non-null only restricts this to that very
// instance. The pointer is moved out first, so erasing the entry cannot run the actor's destructor
// under the locks.
std::pair<std::shared_ptr<Actor>, bool> Scheduler::remove(const std::string& kind,
                                                          const std::string& id,
                                                          const Actor* only) {
  std::shared_ptr<Actor> actor;
  {
    std::lock_guard l(mu_);
    std::unique_lock w(actors_mu_);
    auto it = actors_.find(PidView{kind, id});
    if (it == actors_.end() || !it->second || (only && it->second.get() != only)) {
      return {nullptr, false};
    }
    actor = std::move(it->second);
    actors_.erase(it);
  }
  std::vector<int64_t> users;
  {
    std::lock_guard l(actor->binds_mu_);
    users = actor->binds_.List();
  }
  for (int64_t uid : users) dropRelation(uid, kind, actor.get());
  return {actor, true};
}

// An entry still being spawned counts as not found.
std::pair<std::shared_ptr<Actor>, bool> Scheduler::doLoad(const std::string& pid) const {
  std::shared_lock r(actors_mu_);
  auto it = actors_.find(pid);
  if (it == actors_.end() || !it->second) return {nullptr, false};
  return {it->second, true};
}

std::pair<std::shared_ptr<Actor>, bool> Scheduler::load(const PidView& pid) const {
  std::shared_lock r(actors_mu_);
  auto it = actors_.find(pid);
  if (it == actors_.end() || !it->second) return {nullptr, false};
  return {it->second, true};
}

// Compares the actor before erasing, so a user who has since been bound to another actor keeps the
// new binding.
void Scheduler::dropRelation(int64_t uid, const std::string& kind, const Actor* actor) {
  std::unique_lock w(rw_);
  auto it = relations_.find(RelationView{uid, kind});
  if (it != relations_.end() && it->second.get() == actor) relations_.erase(it);
}

// Refuses uid 0, which BoundUsers uses for empty. The user goes into the actor's list before the
// relation is made, and the state is checked last: a teardown that copied the list too early had
// already marked the actor destroyed, so the check removes the relation. The call still returns
// success then.
Error Scheduler::bindActor(int64_t uid, const std::string& kind, const std::string& id) {
  if (uid == 0) return errors::ErrIllegalOperation;
  auto [actor, found] = load(PidView{kind, id});
  if (!found) return errors::ErrNotFoundActor;
  {
    std::lock_guard l(actor->binds_mu_);
    actor->binds_.Insert(uid);
  }
  std::shared_ptr<Actor> old;
  {
    std::unique_lock w(rw_);
    auto it = relations_.find(RelationView{uid, kind});
    if (it == relations_.end()) {
      relations_.emplace(Relation{uid, kind}, actor);
    } else {
      old = std::exchange(it->second, actor);
    }
  }
  // The old actor no longer serves this user for the kind.
  if (old && old != actor) {
    std::lock_guard l(old->binds_mu_);
    old->binds_.Erase(uid);
  }
  // An actor ended meanwhile must not stay bound.
  if (!actor->acceptsWork()) dropRelation(uid, kind, actor.get());
  return nullptr;
}

// Holds rw_ throughout, so the iterator stays good, and takes binds_mu_ inside it. The relation
// goes only if the actor's own list held the user.
void Scheduler::unbindActor(int64_t uid, const std::string& kind) {
  std::unique_lock w(rw_);
  auto it = relations_.find(RelationView{uid, kind});
  if (it == relations_.end()) return;
  bool held;
  {
    std::lock_guard l(it->second->binds_mu_);
    held = it->second->binds_.Erase(uid);
  }
  if (held) relations_.erase(it);
}

std::pair<std::shared_ptr<Actor>, bool> Scheduler::loadActor(int64_t uid,
                                                             const std::string& kind) const {
  std::shared_lock r(rw_);
  auto it = relations_.find(RelationView{uid, kind});
  if (it == relations_.end()) return {nullptr, false};
  return {it->second, true};
}

void Scheduler::mapRoute(int32_t route, const std::string& kind) {
  std::unique_lock l(routes_mu_);
  routes_[route] = kind;
}

void Scheduler::drainStarted() {
  std::lock_guard l(drains_mu_);
  ++drains_;
}

void Scheduler::drainEnded() {
  std::lock_guard l(drains_mu_);
  // Notified under the lock, so Shutdown cannot return, and its caller cannot free the scheduler,
  // before this call is done with the condition variable.
  if (--drains_ == 0) drains_cv_.notify_all();
}

// Ends the published actors, then waits for their drains, which use the scheduler through a plain
// pointer. Must not be called from an actor's handler: that drain is counted too, and the wait
// would never end.
void Scheduler::Shutdown() {
  std::vector<std::shared_ptr<Actor>> list;
  {
    std::shared_lock r(actors_mu_);
    for (const auto& [pid, a] : actors_) {
      if (a) list.push_back(a);
    }
  }
  // kill locks the table exclusively, so it works from the copy with the shared lock released.
  for (const auto& a : list) kill(a->Kind(), a->ID());
  std::unique_lock l(drains_mu_);
  drains_cv_.wait(l, [&] { return drains_ == 0; });
}

size_t Scheduler::Size() const {
  std::shared_lock r(actors_mu_);
  // Reserved entries do not count: 5 entries with 2 still spawning give 3.
  return actors_.size() - spawning_;
}

std::vector<std::string> Scheduler::Waited() const {
  std::vector<std::string> out;
  std::shared_lock r(actors_mu_);
  for (const auto& [pid, a] : actors_) {
    if (a && a->holdsWait()) out.push_back(pid);
  }
  return out;
}

Error Scheduler::dispatch(Context& ctx) {
  if (ctx.Kind() == node::Kind::Request) return dispatchRequest(ctx);
  dispatchEvent(ctx);
  return nullptr;
}

// Finds the route's kind, then the actor bound to the user for that kind. A request without a user
// fails before the route is looked up.
Error Scheduler::dispatchRequest(Context& ctx) {
  int64_t uid = ctx.UID();
  if (uid == 0) return errors::ErrMissingDispatchStrategy;
  std::string kind;
  {
    std::shared_lock r(routes_mu_);
    auto it = routes_.find(ctx.Route());
    if (it == routes_.end()) return errors::ErrUnregisterRoute;
    // Copied so that the lock is free before Next, which may wait for room in the mailbox.
    kind = it->second;
  }
  auto [actor, found] = loadActor(uid, kind);
  if (!found) {
    log::Errorf("dispatch request failed, uid = %v route = %v kind = %v", uid, ctx.Route(), kind);
    return errors::ErrNotBindActor;
  }
  return actor->Next(ctx);
}

void Scheduler::dispatchEvent(Context& ctx) {
  // The actors are collected first for the same reason: a full mailbox must not hold up spawns and
  // removals, which need the table exclusively.
  std::vector<std::shared_ptr<Actor>> list;
  {
    std::shared_lock r(actors_mu_);
    for (const auto& [pid, a] : actors_) {
      if (a && a->opts_.dispatch) list.push_back(a);
    }
  }
  // Each actor gets a copy of its own, so each sees the event whole and each copy goes back once.
  for (const auto& a : list) {
    ContextRef copy = ctx.Clone();
    IgnoreBestEffort(a->Next(*copy));  // an actor stopped meanwhile takes no more events
  }
}

}  // namespace tarn::cluster::node
