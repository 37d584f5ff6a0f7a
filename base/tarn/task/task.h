// The process-wide task pool.
//
//   task::AddTask([=] { SaveUser(uid); });
//
// A bounded pool of reusable worker threads, grown on demand up to its size (etc.task.size,
// 100000 by default) but never past etc.task.maxThreads (1024) threads. In non-blocking mode (the
// default) a submission that finds every worker busy is refused at once; AddTask then runs the
// task on a spare thread of the pool while the pool has fewer than MaxThreads threads, and past
// that queues it, in order, for the next thread that comes free. It logs the first refusal of
// each second and sums up the rest, and never drops a task. Idle workers past the ones it keeps
// retire (see Options). A task that fails on a worker is caught and reported at the info level;
// the worker goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "tarn/core/dyn/dyn.h"
#include "tarn/errors/error.h"

namespace tarn::admit {
class Lines;
}

namespace tarn::task {

using Task = std::function<void()>;

// Refusals of a submission.
extern const Error& ErrPoolOverload;  // every worker busy in non-blocking mode
extern const Error& ErrPoolClosed;    // the pool was released

class Pool {
 public:
  virtual ~Pool() = default;
  // Submits a task; an error means it was refused and will not run on the pool.
  virtual Error AddTask(Task task) = 0;
  // Releases the pool: running and queued tasks finish, later submissions are refused.
  virtual void Release() = 0;
};

// The pool's options; the tagged ones are read from etc.task.<tag> (etc::ReadInto), the member
// initialisers being their defaults. A Size or MaxThreads of 0 or less counts as its default.
struct Options {
  int64_t Size = 100000;    // most tasks running at once
  bool Nonblocking = true;  // refuse at once when every worker is busy; else wait for one
  // Keep up to KeepIdle idle workers for KeptExpiry, retiring the others after Expiry idle (a
  // burst's workers go back once it is over, down to those the usual load keeps using); else
  // retire every one after Expiry idle.
  bool DisablePurge = true;
  std::chrono::nanoseconds Expiry = std::chrono::seconds(1);
  int64_t KeepIdle = 32;
  std::chrono::nanoseconds KeptExpiry = std::chrono::seconds(20);
  int64_t MaxThreads = 1024;  // most threads the pool runs, spare ones included
};

TARN_RECORD(Options, TARN_FIELD(Size, R"(etc:"size")"),
            TARN_FIELD(Nonblocking, R"(etc:"nonblocking")"),
            TARN_FIELD(DisablePurge, R"(etc:"disablePurge")"),
            TARN_FIELD(MaxThreads, R"(etc:"maxThreads")"))

using Option = std::function<void(Options&)>;

Option WithSize(int64_t size);
Option WithNonblocking(bool nonblocking);
Option WithDisablePurge(bool disable);
Option WithExpiry(std::chrono::nanoseconds idle);
Option WithKeptExpiry(std::chrono::nanoseconds idle);
Option WithMaxThreads(int64_t threads);

// The options read from etc.task.*, a Size or MaxThreads of 0 or less replaced by its default.
Options DefaultOptions();

class DefaultPool final : public Pool {
 public:
  explicit DefaultPool(const Options& opts);
  ~DefaultPool() override;

  Error AddTask(Task task) override;
  void Release() override;

  int64_t Cap() const;
  // Tasks running now.
  int64_t Running() const;
  // Worker threads alive, busy or idle.
  int64_t Workers() const;
  // Threads alive, spare ones included.
  int64_t Threads() const;

  // Runs a task this pool refused, also after Release: on a spare thread while the pool has
  // fewer than MaxThreads threads, else queued in order for the next thread that comes free.
  void Overflow(Task task);
  // The lines about submissions this pool refused: the first of each second logged, the rest
  // summed up.
  admit::Lines& Refusals();

  struct State;

 private:
  std::shared_ptr<State> st_;  // shared with the workers, which may outlive the pool
  std::unique_ptr<admit::Lines> refusals_;
};

// A pool from the settings, the option functions applied in order.
std::shared_ptr<DefaultPool> NewPool(std::initializer_list<Option> opts = {});

// The start-up step: fills the process-wide slot with NewPool(). Called once, after the logger.
void Init();

// The pool in the process-wide slot, or null.
std::shared_ptr<Pool> GetPool();
// Releases the pool in the slot, if any, and puts pool there.
void SetPool(std::shared_ptr<Pool> pool);
// Hands task to the process-wide pool. When there is none the task runs on a thread of its own;
// when the pool refuses it, it runs through the pool's Overflow all the same, and the refusal is
// logged at the warn level as "add task to the task pool failed: %v", the first of each second
// as it is and the rest summed up ("refused tasks: <n> more in the last second; ...").
// Never fails, never drops the task.
void AddTask(Task task);
// Releases the pool in the slot, if any (the container's last steps).
void Release();

}  // namespace tarn::task
