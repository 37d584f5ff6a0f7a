#include "tarn/cluster/node/node.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <random>
#include <type_traits>

#include "tarn/cluster/held_wakes.h"
#include "tarn/cluster/node/on_loop.h"
#include "tarn/cluster/node/record.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/internal/transporter/internal/io/io.h"
#include "tarn/log/log.h"
#include "tarn/packet/packet.h"
#include "tarn/task/task.h"
#include "tarn/utils/xcall/xcall.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::cluster::node {

namespace {

constexpr size_t kRequestQueueSize = 10240;
constexpr size_t kEventQueueSize = 4096;
constexpr size_t kFuncQueueSize = 4096;

constexpr uint64_t kCountMask = 0xffffffffULL;
inline State StateOf(uint64_t w) { return static_cast<State>(static_cast<int32_t>(w >> 32)); }
inline uint64_t CountOf(uint64_t w) { return w & kCountMask; }
inline uint64_t Word(State s, uint64_t count) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(s)) << 32) | count;
}

// The place an uncounted run hands on (see Node::runCounted).
struct Credit {
  const Node* node = nullptr;
  bool left = false;
};
thread_local Credit tlCredit;

// The proxy of the node whose dispatch loop runs on this thread.
thread_local const Proxy* tlLoopProxy = nullptr;

// The node whose hook handler runs on this thread (a destroy waits for its hooks).
thread_local const Node* tlHookNode = nullptr;

}  // namespace

bool OnDispatchLoop(const Proxy* proxy) { return proxy != nullptr && tlLoopProxy == proxy; }

// --- the wait count ---

State Node::WaitState::Load() const { return StateOf(word_.load(std::memory_order_acquire)); }

bool Node::WaitState::CompareAndSwap(cluster::State from, cluster::State to) {
  uint64_t w = word_.load(std::memory_order_acquire);
  while (StateOf(w) == from) {
    if (word_.compare_exchange_weak(w, Word(to, CountOf(w)), std::memory_order_acq_rel)) {
      word_.notify_all();
      return true;
    }
  }
  return false;
}

void Node::WaitState::Store(cluster::State s) {
  uint64_t w = word_.load(std::memory_order_acquire);
  while (!word_.compare_exchange_weak(w, Word(s, CountOf(w)), std::memory_order_acq_rel)) {
  }
  word_.notify_all();
}

bool Node::WaitState::Add() {
  uint64_t w = word_.load(std::memory_order_acquire);
  for (;;) {
    if (StateOf(w) == cluster::State::Shut || CountOf(w) == kCountMask) return false;
    if (word_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel)) return true;
  }
}

void Node::WaitState::Done() {
  uint64_t w = word_.load(std::memory_order_acquire);
  for (;;) {
    if (StateOf(w) == cluster::State::Shut || CountOf(w) == 0) return;
    if (word_.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel)) break;
  }
  if (CountOf(w) == 1) word_.notify_all();
}

int64_t Node::WaitState::Count() const {
  return static_cast<int64_t>(CountOf(word_.load(std::memory_order_acquire)));
}

void Node::WaitState::WaitZero() const {
  for (;;) {
    uint64_t w = word_.load(std::memory_order_acquire);
    // Once Shut the count no longer moves: a close waiting beside a destroy must not hang.
    if (CountOf(w) == 0 || StateOf(w) == cluster::State::Shut) return;
    word_.wait(w, std::memory_order_acquire);
  }
}

bool Node::addWait() {
  if (tlCredit.node == this && tlCredit.left) {
    tlCredit.left = false;
    return false;
  }
  return wait_.Add();
}

void Node::holdBind(int64_t uid) {
  std::lock_guard l(binds_mu_);
  if (wait_.Add()) ++binds_[uid];
}

void Node::releaseBind(int64_t uid) {
  std::lock_guard l(binds_mu_);
  auto it = binds_.find(uid);
  if (it == binds_.end()) return;
  if (--it->second == 0) binds_.erase(it);
  wait_.Done();
}

void Node::releaseBindAfterRetries(int64_t uid, const std::string& name, const std::string& nid) {
  auto loc = opts_.locator;
  if (!loc) {
    releaseBind(uid);
    return;
  }
  {
    std::lock_guard l(binds_mu_);
    if (binds_.find(uid) == binds_.end()) return;  // nothing held for it
    ++unbinding_[uid];
  }
  loc->AfterUnbindNode(uid, name, nid, [weak = weak_from_this(), uid] {
    auto n = weak.lock();
    if (!n) return;
    {
      std::lock_guard l(n->binds_mu_);
      auto it = n->unbinding_.find(uid);
      if (it != n->unbinding_.end() && --it->second == 0) n->unbinding_.erase(it);
    }
    n->releaseBind(uid);
  });
}

void Node::reclaimBindings(std::vector<std::string> names) {
  {
    std::lock_guard l(reclaim_mu_);
    if (!reclaiming_) {
      reclaim_names_.insert(reclaim_names_.end(), names.begin(), names.end());
      return;
    }
  }
  if (opts_.locator) opts_.locator->Reclaim(opts_.id, std::move(names));
}

std::string Node::describeWaits() {
  constexpr size_t kShown = 10;
  auto list = [](const auto& items, size_t total) {
    std::string out;
    size_t n = 0;
    for (const auto& i : items) {
      if (n == kShown) break;
      out += (n++ ? ", " : "") + Sprintf("%v", i);
    }
    if (total > n) out += Sprintf(" and %d more", total - n);
    return out;
  };
  std::vector<int64_t> users, unbinding;
  int64_t binds = 0;
  {
    std::lock_guard l(binds_mu_);
    for (const auto& [uid, n] : binds_) {
      binds += n;
      users.push_back(uid);
    }
    for (const auto& [uid, n] : unbinding_) unbinding.push_back(uid);
  }
  std::sort(users.begin(), users.end());
  std::sort(unbinding.begin(), unbinding.end());
  std::vector<std::string> actors = scheduler_->Waited();
  std::sort(actors.begin(), actors.end());
  int64_t total = wait_.Count();
  int64_t rest = std::max<int64_t>(0, total - binds - static_cast<int64_t>(actors.size()));
  std::string out = Sprintf("%d user bindings", binds);
  if (!users.empty()) out += " (users " + list(users, users.size()) + ")";
  if (!unbinding.empty()) {
    out += Sprintf(", %d of them unbinding again (users %s)", unbinding.size(),
                   list(unbinding, unbinding.size()));
  }
  out += Sprintf("; %d actors", actors.size());
  if (!actors.empty()) out += " (" + list(actors, actors.size()) + ")";
  out += Sprintf("; %d posted functions, timers and tasks", rest);
  return out;
}

void Node::runCounted(bool counted, const std::function<void()>& fn) {
  if (counted) {
    Credit saved = std::exchange(tlCredit, Credit{});
    fn();
    tlCredit = saved;
    return;
  }
  Credit saved = std::exchange(tlCredit, Credit{this, true});
  fn();
  tlCredit = saved;
}

// --- the dispatch loop's queues ---

struct Posted {
  std::function<void()> fn;
  bool counted = false;
};

struct Node::Loop {
  // The most the loop moves out of one queue under one lock. It still picks every piece at
  // random among the queues that hold work; it takes the lock only to refill the one it picked
  // once that one's taken run is used up.
  static constexpr size_t kBatch = 64;

  // One queue and the run the loop has taken out of it. The queue, under mu; the run and its
  // cursor, the loop's own.
  template <class T>
  struct Lane {
    explicit Lane(size_t cap) : cap(cap) { run.reserve(kBatch); }
    const size_t cap;
    std::deque<T> q;
    std::atomic<size_t> queued{0};  // q.size(), readable without mu (only the loop lowers it)
    std::condition_variable room;
    std::vector<T> run;
    size_t next = 0;

    bool Ready() const { return next < run.size() || queued.load(std::memory_order_relaxed) > 0; }
    // Under mu: moves up to kBatch items into the run. A poster waits for room only while q is
    // full, so room is signalled only when it was.
    void Refill() {
      run.clear();
      next = 0;
      bool full = q.size() >= cap;
      size_t n = std::min(q.size(), kBatch);
      for (size_t i = 0; i < n; ++i) {
        run.push_back(std::move(q.front()));
        q.pop_front();
      }
      queued.store(q.size(), std::memory_order_relaxed);
      if (full) room.notify_all();
    }
    T Pop() {
      T item = std::move(run[next++]);
      if constexpr (std::is_same_v<T, ContextRef>) {
        // The next record was last written on a handler thread: its first lines are fetched
        // while this one runs, not when the loop first touches it.
        if (next < run.size()) {
          auto at = reinterpret_cast<uintptr_t>(run[next].get());
          for (uintptr_t off = 0; off < sizeof(internal::Request) + 63; off += 64) {
            __builtin_prefetch(reinterpret_cast<const void*>(at + off), 1);
          }
        }
      }
      return item;
    }
  };

  std::mutex mu;
  std::condition_variable ready;
  Lane<Posted> fns{kFuncQueueSize};
  Lane<ContextRef> reqs{kRequestQueueSize};
  Lane<ContextRef> evts{kEventQueueSize};
  bool closed = false;
  // The loop sleeps on ready; the first poster that finds it so clears it and wakes it, so a
  // burst of posts costs one wake, not one per post.
  bool waiting = false;
  // closed, readable without mu: the loop looks at it before every piece.
  std::atomic<bool> shut{false};
  // The longest piece of work so far, in nanoseconds (TakeLongestPiece reads and clears it).
  std::atomic<int64_t> longest{0};
  std::atomic<std::thread::id> id{};
  std::thread thread;

  bool OnLoop() const { return id.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  void Close() {
    {
      std::lock_guard l(mu);
      closed = true;
      shut.store(true, std::memory_order_relaxed);
    }
    ready.notify_all();
    reqs.room.notify_all();
    evts.room.notify_all();
    fns.room.notify_all();
  }

  // Queues item (waiting for room unless the poster is the loop itself, whose posts go past
  // the bound instead of waiting for itself) and wakes the loop if it sleeps; false when closed,
  // and item is then left as it was.
  template <class T, class U>
  bool Push(Lane<T>& lane, U&& item) {
    bool wake = false;
    {
      std::unique_lock l(mu);
      if (!OnLoop()) lane.room.wait(l, [&] { return closed || lane.q.size() < lane.cap; });
      if (closed) return false;
      lane.q.push_back(std::forward<U>(item));
      lane.queued.store(lane.q.size(), std::memory_order_relaxed);
      wake = std::exchange(waiting, false);
    }
    if (wake) ready.notify_one();
    return true;
  }

  // Queues items in order as Push would one by one, taking the lock once for each stretch that
  // fits; the number queued (the rest were refused: closed).
  template <class T>
  size_t PushAll(Lane<T>& lane, std::vector<T>& items) {
    size_t i = 0;
    bool wake = false;
    {
      std::unique_lock l(mu);
      const bool loop = OnLoop();
      while (i < items.size()) {
        if (!loop && lane.q.size() >= lane.cap) {
          // The loop makes the room: it must not sleep on what this poster already queued.
          if (std::exchange(wake, false)) ready.notify_one();
          lane.room.wait(l, [&] { return closed || lane.q.size() < lane.cap; });
        }
        if (closed) break;
        while (i < items.size() && (loop || lane.q.size() < lane.cap)) {
          lane.q.push_back(std::move(items[i++]));
        }
        lane.queued.store(lane.q.size(), std::memory_order_relaxed);
        if (std::exchange(waiting, false)) wake = true;
      }
    }
    if (wake) ready.notify_one();
    return i;
  }
};

namespace {

// The requests a link handler on this thread holds back for one node while its run of frames is
// open (transporter::io::Run). Empty whenever no run is.
struct HeldRequests {
  Node* node = nullptr;
  std::vector<ContextRef> reqs;
  // Free records of spareOf's pool taken ahead for the run's next requests, and how many
  // requests the run made: the pool is asked for at most as many at once, so a run of one frame
  // takes one record and a long run takes one batch per kSpares. Handler threads taking one
  // record each from the shared list fight over its head; batches keep them apart.
  static constexpr size_t kSpares = 16;
  Node* spareOf = nullptr;
  internal::Request* spares[kSpares];
  size_t nSpares = 0;
  size_t made = 0;
};
thread_local HeldRequests tlHeldRequests;

void FlushHeldRequests(void*) { Node::flushHeldRequests(); }

// Ends the run's use of its spares: the unused ones go back to their pool.
void ReturnSpares(void*) {
  HeldRequests& h = tlHeldRequests;
  while (h.nSpares > 0) h.spareOf->pool().PutUnused(h.spares[--h.nSpares]);
  h.made = 0;
}

}  // namespace

// --- timers ---

struct Timer::State {
  enum : int { kPending = 0, kFired = 1, kStopped = 2 };
  std::atomic<int> st{kPending};
  std::shared_ptr<void> io;  // keeps the I/O context alive while the timer exists
  asio::steady_timer timer;
  std::function<void()> fire;
  std::function<void()> stopped;
  explicit State(std::shared_ptr<void> io, asio::io_context& ctx) : io(std::move(io)), timer(ctx) {}
};

bool Timer::Stop() const {
  if (!st_) return false;
  int want = State::kPending;
  if (!st_->st.compare_exchange_strong(want, State::kStopped)) return false;
  asio::post(st_->timer.get_executor(), [st = st_] { st->timer.cancel(); });
  if (st_->stopped) st_->stopped();
  return true;
}

Timer Node::newTimer(std::chrono::nanoseconds d, std::function<void()> fire,
                     std::function<void()> stopped) {
  auto st = std::make_shared<Timer::State>(io_, io_->Context());
  st->fire = std::move(fire);
  st->stopped = std::move(stopped);
  std::weak_ptr<Node> weak = weak_from_this();
  auto due = [st, weak](const asio::error_code&) {
    int want = Timer::State::kPending;
    if (!st->st.compare_exchange_strong(want, Timer::State::kFired)) return;
    // A node destroyed, or gone altogether, runs no more work: its work would find nothing, and
    // at exit the process is tearing its pools down.
    bool live = false;
    if (auto n = weak.lock()) live = !n->loop_->shut.load(std::memory_order_relaxed);
    if (!live) {
      st->fire = nullptr;
      st->stopped = nullptr;
      return;
    }
    // The work may wait (a full queue): it runs on the blocking pool, never on this thread.
    task::AddTask([fn = std::move(st->fire)] { fn(); });
    st->stopped = nullptr;
  };
  // A clock with timers of its own calls back when it is moved past the time; the run then goes
  // through the I/O thread as a timer of the system's would.
  if (opts_.clock && opts_.clock->RunAt(opts_.clock->Steady() + d, [st, due] {
        asio::post(st->timer.get_executor(), [due] { due(asio::error_code()); });
      })) {
    return Timer(st);
  }
  st->timer.expires_after(d);
  st->timer.async_wait(std::move(due));
  return Timer(st);
}

// --- the node ---

std::shared_ptr<Node> NewNode(std::initializer_list<Option> opts) {
  Options o = DefaultOptions();
  for (const Option& opt : opts) opt(o);
  return Node::Make(std::move(o), nullptr);
}

std::shared_ptr<Node> Node::Make(Options opts, ProxyFactory factory) {
  auto n = std::make_shared<Node>(std::move(opts));
  n->proxy_ = factory ? factory(n.get()) : std::make_unique<nodeProxy>(n.get());
  return n;
}

Node::Node(Options opts)
    : opts_(std::move(opts)),
      pool_(std::make_unique<internal::RecordPool>(this)),
      router_([this] { return GetState() != State::Shut; }),
      trigger_([this] { return GetState() != State::Shut; }),
      scheduler_(std::make_unique<Scheduler>(this)),
      loop_(std::make_unique<Loop>()),
      io_(transporter::io::Default()) {}

Node::~Node() {
  stopLinkServer();
  scheduler_->Shutdown();
  loop_->Close();
  if (loop_->thread.joinable()) loop_->thread.join();
  if (transport_thread_.joinable()) {
    if (transport_) IgnoreOnTeardown(transport_->Stop());
    transport_thread_.join();
  }
  loop_.reset();
}

node::Proxy& Node::GetProxy() { return *proxy_; }

void Node::registerHook(Hook hook, HookHandler handler) {
  if (hook == Hook::Destroy) {
    std::unique_lock l(hooks_mu_);
    hooks_[hook].push_back(std::move(handler));
    return;
  }
  if (GetState() != State::Shut) {
    log::Warnf("server is working, can't add hook handler");
    return;
  }
  std::unique_lock l(hooks_mu_);
  hooks_[hook].push_back(std::move(handler));
}

void Node::addServiceProvider(const std::string& name, std::shared_ptr<::grpc::Service> provider) {
  if (GetState() != State::Shut) {
    log::Warnf("server is working, can't add service provider");
    return;
  }
  services_.push_back({name, std::move(provider)});
}

void Node::runHookFunc(Hook hook) {
  std::vector<HookHandler> handlers;
  {
    std::shared_lock l(hooks_mu_);
    auto it = hooks_.find(hook);
    if (it == hooks_.end() || it->second.empty()) return;
    handlers = it->second;
  }
  std::mutex mu;
  std::condition_variable cv;
  size_t left = handlers.size();
  for (auto& h : handlers) {
    task::AddTask([&, h] {
      const Node* outer = std::exchange(tlHookNode, this);
      xcall::Call([&] { h(*proxy_); });
      tlHookNode = outer;
      std::lock_guard l(mu);
      if (--left == 0) cv.notify_all();
    });
  }
  std::unique_lock l(mu);
  cv.wait(l, [&] { return left == 0; });
}

void Node::Init() {
  if (opts_.id.empty()) log::Fatalf("instance id can not be empty");
  if (opts_.name.empty()) log::Fatalf("instance name can not be empty");
  if (!opts_.codec) log::Fatalf("codec component is not injected");
  if (!opts_.locator) log::Fatalf("locator component is not injected");
  if (!opts_.registry) log::Fatalf("registry component is not injected");
  runHookFunc(Hook::Init);
}

void Node::startLoop() {
  if (loop_->thread.joinable()) return;
  loop_->thread = std::thread([this] { dispatch(); });
}

void Node::Close() {
  if (!wait_.CompareAndSwap(State::Work, State::Hang) &&
      !wait_.CompareAndSwap(State::Busy, State::Hang)) {
    return;
  }
  // Within a third of what the stop's close has left: etcd away must not take the time of the
  // close hooks.
  component::Deadline refreshBy = component::CloseDeadline();
  if (refreshBy) {
    const auto now = std::chrono::steady_clock::now();
    refreshBy = now + std::max(std::chrono::steady_clock::duration::zero(), *refreshBy - now) / 3;
  }
  refreshServiceInstances(refreshBy);
  runHookFunc(Hook::Close);
  // The loop cannot wait for the work it is running itself.
  if (!loop_->OnLoop()) wait_.WaitZero();
}

void Node::Destroy() {
  std::unique_lock life(destroy_mu_, std::defer_lock);
  if (loop_->OnLoop() || tlHookNode == this) {
    // The destroy under way joins this loop or waits for this hook: it is not waited for.
    if (!life.try_lock()) return;
  } else {
    life.lock();
  }
  // A close still waiting has run out of its time: say what for, before the count stops.
  if (GetState() == State::Hang && wait_.Count() > 0) {
    log::Warnf("node close ran out of time, still waiting for %d: %s", wait_.Count(),
               describeWaits());
  }
  if (!wait_.CompareAndSwap(State::Hang, State::Shut)) return;
  runHookFunc(Hook::Destroy);
  deregisterServiceInstances();
  if (opts_.registry && claims_watch_) opts_.registry->UnwatchClaims(claims_watch_);
  stopLinkServer();
  if (transport_) {
    if (Error err = transport_->Stop()) log::Errorf("transport server stop failed: %v", err);
  }
  if (transport_thread_.joinable()) transport_thread_.join();
  loop_->Close();
  if (loop_->thread.joinable() && !loop_->OnLoop()) loop_->thread.join();
  // What the node started ends here, not with the node object: its watchers are joined and its
  // link clients closed, so none redials a gate or a node that has gone.
  proxy_->closeLinks();
  cancel_.request_stop();
}

// --- queuing ---

ContextRef Node::newRequest(std::string_view gid, std::string_view nid, std::string_view pid,
                            int64_t cid, int64_t uid, int32_t seq, int32_t route,
                            SharedBytes data) {
  internal::Request* r = nullptr;
  ContextRef ref = takeRequest(&r);
  r->gid_ = gid;
  r->nid_ = nid;
  r->pid_ = pid;
  r->cid_ = cid;
  r->uid_ = uid;
  r->seq_ = seq;
  r->route_ = route;
  r->raw_ = true;
  r->bytes_ = std::move(data);
  if (!r->bytes_.holder && !r->bytes_.bytes.empty()) {
    // Lent for the call only: the record keeps a copy in storage it reuses.
    r->body_.assign(r->bytes_.bytes.begin(), r->bytes_.bytes.end());
    r->bytes_.bytes = buffer::ByteSpan(r->body_);
  }
  return ref;
}

ContextRef Node::takeRequest(internal::Request** out) {
  transporter::io::Run* run = transporter::io::Run::Current();
  if (!run) return pool_->TakeRequest(out);
  HeldRequests& h = tlHeldRequests;
  if (h.spareOf != this) {
    ReturnSpares(nullptr);
    h.spareOf = this;
  }
  run->AtEnd(&ReturnSpares, nullptr);
  if (h.nSpares == 0 && h.made > 0) {
    h.nSpares = pool_->TakeSpareRequests(h.spares, std::min(h.made, HeldRequests::kSpares));
  }
  ++h.made;
  if (h.nSpares == 0) return pool_->TakeRequest(out);
  internal::Request* r = h.spares[--h.nSpares];
  if (h.nSpares > 0) {
    // The next spare is this thread's: its lines, last written by the dispatch loop, are fetched
    // for writing while this one is filled. Only a hint: nothing is read here.
    auto at = reinterpret_cast<uintptr_t>(h.spares[h.nSpares - 1]);
    for (uintptr_t off = 0; off < sizeof(internal::Request) + 63; off += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(at + off), 1);
    }
  }
  *out = r;
  return internal::RecordPool::Use(r);
}

namespace {

void LogDropped(const ContextRef& ref) {
  const auto& r = static_cast<const internal::Request&>(*ref);
  log::Warnf("the node's queues are closed, request dropped: route=%d seq=%d uid=%d", r.route_,
             r.seq_, r.uid_);
}

}  // namespace

bool Node::deliver(const std::string& gid, const std::string& nid, const std::string& pid,
                   int64_t cid, int64_t uid, int32_t seq, int32_t route, SharedBytes data) {
  ContextRef ref = newRequest(gid, nid, pid, cid, uid, seq, route, std::move(data));
  if (loop_->Push(loop_->reqs, std::move(ref))) return true;
  LogDropped(ref);  // a refused item is not moved from
  return false;
}

void Node::queueDelivered(ContextRef ref) {
  transporter::io::Run* run = transporter::io::Run::Current();
  if (!run) {
    if (!loop_->Push(loop_->reqs, std::move(ref))) LogDropped(ref);
    return;
  }
  HeldRequests& h = tlHeldRequests;
  if (h.node != this) {
    flushHeldRequests();
    h.node = this;
  }
  run->AtEnd(&FlushHeldRequests, nullptr);
  h.reqs.push_back(std::move(ref));
  if (h.reqs.size() >= Loop::kBatch) flushHeldRequests();
}

void Node::flushHeldRequests() {
  HeldRequests& h = tlHeldRequests;
  if (h.reqs.empty()) return;
  Loop& L = *h.node->loop_;
  size_t queued = L.PushAll(L.reqs, h.reqs);
  for (size_t i = queued; i < h.reqs.size(); ++i) LogDropped(h.reqs[i]);
  h.reqs.clear();
}

bool Node::trigger(cluster::Event event, const std::string& gid, int64_t cid, int64_t uid) {
  internal::EventRecord* e = nullptr;
  ContextRef ref = pool_->TakeEvent(&e);
  e->event_ = event;
  e->gid_ = gid;
  e->cid_ = cid;
  e->uid_ = uid;
  if (loop_->Push(loop_->evts, std::move(ref))) return true;
  log::Warnf("the node's queues are closed, event dropped: event=%d uid=%d",
             static_cast<int32_t>(event), uid);
  return false;
}

bool Node::post(std::function<void()> fn, bool counted) {
  if (loop_->Push(loop_->fns, Posted{std::move(fn), counted})) {
    return true;
  }
  log::Warnf("the node's queues are closed, posted function dropped");
  doneWait(counted);
  return false;
}

// The longest a push the loop made waits for its link writer to be woken while the loop runs on
// (see Node::dispatch).
constexpr auto kHeldWakeMax = std::chrono::microseconds(50);

void Node::dispatch() {
  Loop& L = *loop_;
  L.id.store(std::this_thread::get_id());
  tlLoopProxy = proxy_.get();
  std::minstd_rand rng(static_cast<uint32_t>(std::random_device{}()));
  // The pushes and sends of a run of work wake each link writer once, not once per frame: the
  // wakes are let go before the loop sleeps, when it takes the next run out of a queue, and after
  // a piece of work once the first held one is older than kHeldWakeMax.
  cluster::HeldWakes held;
  auto nowNs = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // One reading per piece: a piece ends where the next begins, unless the loop slept between.
  int64_t pieceStart = nowNs();
  while (!L.shut.load(std::memory_order_relaxed)) {
    int ready[3];
    int n = 0;
    if (L.fns.Ready()) ready[n++] = 0;
    if (L.reqs.Ready()) ready[n++] = 1;
    if (L.evts.Ready()) ready[n++] = 2;
    if (n == 0) {
      held.Flush();
      std::unique_lock l(L.mu);
      while (!L.closed && L.reqs.q.empty() && L.evts.q.empty() && L.fns.q.empty()) {
        L.waiting = true;
        L.ready.wait(l);
        L.waiting = false;
      }
      pieceStart = nowNs();
      continue;
    }
    int which = n == 1 ? ready[0] : ready[rng() % n];
    auto refill = [&](auto& lane) {
      if (lane.next < lane.run.size()) return;
      held.Flush();
      std::lock_guard l(L.mu);
      lane.Refill();
    };
    switch (which) {
      case 0: {
        refill(L.fns);
        Posted fn = L.fns.Pop();
        runCounted(fn.counted, [&] { xcall::Call(fn.fn); });
        doneWait(fn.counted);
        break;
      }
      case 1: {
        refill(L.reqs);
        ContextRef req = L.reqs.Pop();
        handleRequest(*this, static_cast<internal::Request&>(*req));
        break;
      }
      default: {
        refill(L.evts);
        ContextRef evt = L.evts.Pop();
        handleEvent(*this, static_cast<internal::EventRecord&>(*evt));
        break;
      }
    }
    held.FlushIfOlder(kHeldWakeMax);
    const int64_t pieceEnd = nowNs();
    if (pieceEnd - pieceStart > L.longest.load(std::memory_order_relaxed)) {
      L.longest.store(pieceEnd - pieceStart, std::memory_order_relaxed);
    }
    pieceStart = pieceEnd;
  }
  held.Flush();
  // Closed: what is still queued or taken is dropped (records go back to their pool).
  std::deque<ContextRef> reqs, evts;
  std::deque<Posted> fns;
  {
    std::lock_guard l(L.mu);
    reqs.swap(L.reqs.q);
    evts.swap(L.evts.q);
    fns.swap(L.fns.q);
  }
  for (size_t i = L.fns.next; i < L.fns.run.size(); ++i) doneWait(L.fns.run[i].counted);
  for (auto& p : fns) doneWait(p.counted);
  L.fns.run.clear();
  L.reqs.run.clear();
  L.evts.run.clear();
}

// --- provider ---

Error Node::DeliverPacket(std::stop_token ctx, std::string_view gid, std::string_view nid,
                          int64_t cid, int64_t uid, SharedBytes message) {
  if (inDoubt()) return ErrIdInDoubt();
  auto [pkt, err] = packet::UnpackMessage(message.bytes);
  if (err) return err;
  const RouteEntity* entity = router_.Find(pkt.Route);
  if (!entity && !router_.HasDefaultRouteHandler()) return nullptr;
  if (entity) {
    if (entity->options.Internal && nid.empty()) return errors::ErrIllegalRequest;
    // The sending side refuses an authorised route without a user; so does this one.
    if (entity->options.Authorized && !gid.empty() && uid == 0) return errors::ErrIllegalRequest;
    if (entity->options.Stateful) {
      if (uid == 0) return errors::ErrInvalidArgument;
      flushHeldRequests();  // the ask waits on the locator
      auto [located, same, aerr] = proxy_->AskNode(ctx, uid, opts_.name, opts_.id);
      if (aerr) return aerr;
      if (!same) return errors::ErrNotFoundSession;
    }
  }
  // The body stays a view into the received frame.
  SharedBytes body{message.holder, pkt.Buffer};
  if (pkt.holder) body = {pkt.holder, pkt.Buffer};
  queueDelivered(newRequest(gid, nid, "", cid, uid, pkt.Seq, pkt.Route, std::move(body)));
  return nullptr;
}

Error Node::TriggerEvent(std::stop_token, const std::string& gid, int64_t cid, int64_t uid,
                         cluster::Event event) {
  // A connection's requests are queued before the event it sends after them.
  flushHeldRequests();
  if (inDoubt()) return ErrIdInDoubt();
  trigger(event, gid, cid, uid);
  return nullptr;
}

}  // namespace tarn::cluster::node

namespace tarn::cluster::node {

std::chrono::nanoseconds Node::TakeLongestPiece() {
  return std::chrono::nanoseconds(loop_->longest.exchange(0, std::memory_order_relaxed));
}

void Node::StartLoopForTest() {
  wait_.CompareAndSwap(State::Shut, State::Work);
  startLoop();
}

}  // namespace tarn::cluster::node
