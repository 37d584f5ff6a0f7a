#include "tarn/task/task.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tarn/admit/lines.h"
#include "tarn/errors/fixed.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/log.h"
#include "tarn/task/wake_word.h"
#include "tarn/utils/xcall/xcall.h"

namespace tarn::task {

// Never destroyed: threads still running at exit may use them.
TARN_NEVER_DESTROYED(Error, ErrPoolOverload, NewTextError("task pool is overloaded"));
TARN_NEVER_DESTROYED(Error, ErrPoolClosed, NewTextError("task pool is closed"));

Option WithSize(int64_t size) {
  return [size](Options& o) { o.Size = size; };
}
Option WithNonblocking(bool nonblocking) {
  return [nonblocking](Options& o) { o.Nonblocking = nonblocking; };
}
Option WithDisablePurge(bool disable) {
  return [disable](Options& o) { o.DisablePurge = disable; };
}
Option WithExpiry(std::chrono::nanoseconds idle) {
  return [idle](Options& o) { o.Expiry = idle; };
}
Option WithKeptExpiry(std::chrono::nanoseconds idle) {
  return [idle](Options& o) { o.KeptExpiry = idle; };
}
Option WithMaxThreads(int64_t threads) {
  return [threads](Options& o) { o.MaxThreads = threads; };
}

namespace {
// A Size or MaxThreads of 0 or less counts as its default.
Options Settled(Options o) {
  const Options defaults;
  if (o.Size <= 0) o.Size = defaults.Size;
  if (o.MaxThreads <= 0) o.MaxThreads = defaults.MaxThreads;
  return o;
}
}  // namespace

Options DefaultOptions() {
  Options o;
  etc::ReadInto("etc.task", &o);
  return Settled(o);
}

namespace {

// An idle worker's place: the task handed to it and the word it sleeps on until then. Handing
// over takes the worker off the idle stack under the pool's lock; the worker then runs the task
// without taking that lock again. Seats belong to the pool's state and pass from worker to worker
// (a wake may still touch the word after its worker ended).
struct alignas(64) Seat {
  WakeWord word;
  Task task;  // empty when woken: the pool was released, or a backlog waits
};

}  // namespace

// Lock order: State::mu only; no task runs under it.
//
// Idle workers wait on the idle stack, the last to come free on top: a task is handed straight to
// it, so the workers that ran last, whose memory is warm, run the next ones. A new worker gets
// its first task directly. Tasks refused and handed to Overflow past the thread cap wait in the
// backlog, which every thread drains, oldest first, before it goes idle or ends; a spare thread
// runs overflow tasks only and ends when the backlog is empty.
struct DefaultPool::State {
  explicit State(const Options& o) : opts(Settled(o)) {}

  Options opts;
  mutable std::mutex mu;
  std::condition_variable space_cv;  // blocked submitters: a worker became idle, or released
  std::vector<Seat*> idle;           // top: the last to come free
  std::deque<Seat> seats;            // every seat made; addresses stay put
  std::vector<Seat*> free_seats;     // seats no worker holds
  std::deque<Task> backlog;
  int64_t spares = 0;  // spare threads alive
  int64_t workers = 0;
  int64_t running = 0;
  int64_t blocked = 0;  // submitters waiting for a worker (blocking mode)
  bool released = false;

  int64_t Threads() const { return workers + spares; }
  // Whether an idle worker is one too many, to retire once its idle time is up.
  bool Surplus() const {
    return !opts.DisablePurge || static_cast<int64_t>(idle.size()) > opts.KeepIdle;
  }

  // Waits, idle on top of the stack, until handed a task or released (false), or until its idle
  // time is up (true: off the stack, to retire). A surplus worker's idle time is Expiry; a kept
  // one's KeptExpiry, so that the workers a burst left go back too while those the usual load
  // keeps busy stay. Called and returns with the lock held.
  bool IdleOut(Seat* self, std::unique_lock<std::mutex>& lock) {
    const auto since = std::chrono::steady_clock::now();
    for (;;) {
      const auto limit = Surplus() ? opts.Expiry : std::max(opts.Expiry, opts.KeptExpiry);
      const auto left = since + limit - std::chrono::steady_clock::now();
      lock.unlock();
      const bool woken = left.count() > 0 && self->word.WaitFor(left);
      lock.lock();
      if (woken) return false;
      auto it = std::find(idle.begin(), idle.end(), self);
      if (it == idle.end()) {
        // Handed a task as the wait ran out: its wake is on its way.
        lock.unlock();
        self->word.Wait();
        lock.lock();
        return false;
      }
      if (Surplus() || std::chrono::steady_clock::now() - since >= opts.KeptExpiry) {
        idle.erase(it);
        return true;
      }
      // Kept: waits out the rest of its keep time.
    }
  }

  Seat* TakeSeat() {
    if (free_seats.empty()) return &seats.emplace_back();
    Seat* s = free_seats.back();
    free_seats.pop_back();
    return s;
  }

  // Hands task to the idle worker on top, and wakes it once the lock is let go.
  void HandOver(Task task, std::unique_lock<std::mutex>& lock) {
    Seat* s = idle.back();
    idle.pop_back();
    s->task = std::move(task);
    ++running;
    lock.unlock();
    s->word.Wake();
  }
};

namespace {

void RunTask(Task& task) {
  try {
    task();
  } catch (...) {
    // Reported through the pool's log adapter: the framework's info level.
    xcall::Failure f = xcall::CurrentFailure();
    if (f.err) {
      log::Infof("task pool: worker recovered from a failed task: %+v", f.err);
    } else {
      log::Infof("task pool: worker recovered from a failed task: %v", f.value);
    }
  }
  task = nullptr;  // the task's captures go before the worker counts itself idle
}

// Runs the backlog, oldest first, until it is empty; called and returns with the lock held.
void DrainBacklog(DefaultPool::State& st, std::unique_lock<std::mutex>& lock) {
  while (!st.backlog.empty()) {
    Task task = std::move(st.backlog.front());
    st.backlog.pop_front();
    lock.unlock();
    RunTask(task);
    lock.lock();
  }
}

void Spare(std::shared_ptr<DefaultPool::State> st, Task first) {
  RunTask(first);
  std::unique_lock lock(st->mu);
  DrainBacklog(*st, lock);
  --st->spares;
  if (st->blocked > 0) st->space_cv.notify_one();
}

void Work(std::shared_ptr<DefaultPool::State> st, Task first) {
  Seat* self = nullptr;
  RunTask(first);
  std::unique_lock lock(st->mu);
  for (;;) {
    DrainBacklog(*st, lock);
    --st->running;
    if (st->blocked > 0) st->space_cv.notify_one();
    if (st->released) break;
    if (self == nullptr) self = st->TakeSeat();
    st->idle.push_back(self);
    if (st->IdleOut(self, lock)) break;
    if (!self->task) {
      if (!st->backlog.empty()) {
        ++st->running;
        continue;  // drained at the top
      }
      break;  // released
    }
    Task task = std::move(self->task);  // counted as running by the hand-over
    lock.unlock();
    RunTask(task);
    lock.lock();
  }
  if (self != nullptr) st->free_seats.push_back(self);
  --st->workers;
  // A blocked submitter may start a worker in our place.
  if (st->blocked > 0) st->space_cv.notify_one();
}

}  // namespace

DefaultPool::DefaultPool(const Options& opts)
    : st_(std::make_shared<State>(opts)), refusals_(std::make_unique<admit::Lines>()) {}

DefaultPool::~DefaultPool() { Release(); }

Error DefaultPool::AddTask(Task task) {
  std::unique_lock lock(st_->mu);
  for (;;) {
    if (st_->released) return ErrPoolClosed;
    if (!st_->idle.empty()) {
      st_->HandOver(std::move(task), lock);
      return nullptr;
    }
    if (st_->workers < st_->opts.Size && st_->Threads() < st_->opts.MaxThreads) {
      // Started under the lock so the counts never promise a worker that failed to start.
      auto holder = std::make_shared<Task>(std::move(task));
      try {
        std::thread([st = st_, holder] { Work(st, std::move(*holder)); }).detach();
      } catch (const std::system_error&) {
        return ErrPoolOverload;  // no thread to be had: refused, like a full pool
      }
      ++st_->workers;
      ++st_->running;
      return nullptr;
    }
    if (st_->opts.Nonblocking) return ErrPoolOverload;
    ++st_->blocked;
    st_->space_cv.wait(lock);
    --st_->blocked;
  }
}

void DefaultPool::Release() {
  std::vector<Seat*> idle;
  {
    std::lock_guard lock(st_->mu);
    st_->released = true;
    idle.swap(st_->idle);
    st_->space_cv.notify_all();
  }
  // Woken without a task, each idle worker ends (after the backlog, if any).
  for (Seat* s : idle) s->word.Wake();
}

void DefaultPool::Overflow(Task task) {
  std::unique_lock lock(st_->mu);
  if (!st_->released && !st_->idle.empty()) {
    st_->HandOver(std::move(task), lock);  // a worker came free meanwhile
    return;
  }
  if (st_->Threads() < st_->opts.MaxThreads) {
    auto holder = std::make_shared<Task>(std::move(task));
    try {
      std::thread([st = st_, holder] { Spare(st, std::move(*holder)); }).detach();
      ++st_->spares;
      return;
    } catch (const std::system_error&) {
      task = std::move(*holder);
      if (st_->Threads() == 0) {
        // No thread at all to drain a backlog: run it here rather than lose it.
        lock.unlock();
        RunTask(task);
        return;
      }
    }
  }
  // Every thread the pool may have is busy: the first one to come free takes it.
  st_->backlog.push_back(std::move(task));
}

admit::Lines& DefaultPool::Refusals() { return *refusals_; }

int64_t DefaultPool::Cap() const { return st_->opts.Size; }

int64_t DefaultPool::Running() const {
  std::lock_guard lock(st_->mu);
  return st_->running;
}

int64_t DefaultPool::Workers() const {
  std::lock_guard lock(st_->mu);
  return st_->workers;
}

int64_t DefaultPool::Threads() const {
  std::lock_guard lock(st_->mu);
  return st_->Threads();
}

std::shared_ptr<DefaultPool> NewPool(std::initializer_list<Option> opts) {
  Options o = DefaultOptions();
  for (const Option& opt : opts) opt(o);
  return std::make_shared<DefaultPool>(o);
}

namespace {

// Never destroyed: tasks may still be handed over while the process ends.
std::atomic<std::shared_ptr<Pool>>& Slot() {
  static auto* slot = new std::atomic<std::shared_ptr<Pool>>();
  return *slot;
}

}  // namespace

void Init() { SetPool(NewPool()); }

std::shared_ptr<Pool> GetPool() { return Slot().load(); }

void SetPool(std::shared_ptr<Pool> pool) {
  if (auto old = Slot().exchange(std::move(pool))) old->Release();
}

void AddTask(Task task) {
  std::shared_ptr<Pool> pool = GetPool();
  if (!pool) {
    xcall::CallAsync(std::move(task));
    return;
  }
  // The pool hands a refused task back untouched, so it can still run here.
  auto holder = std::make_shared<Task>(std::move(task));
  Error err = pool->AddTask([holder] { (*holder)(); });
  if (!err) return;
  auto* own = dynamic_cast<DefaultPool*>(pool.get());
  if (own) {
    own->Overflow([holder] { (*holder)(); });
  } else {
    xcall::CallAsync([holder] { (*holder)(); });
  }
  admit::Lines& lines = own ? own->Refusals() : admit::Lines::Process();
  lines.Printf("refused tasks", log::kWarnLevel, "add task to the task pool failed: %v", err);
}

void Release() {
  if (auto pool = GetPool()) pool->Release();
}

}  // namespace tarn::task
