#include "tarn/cluster/node/loop_wait.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "tarn/cluster/node/on_loop.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/utils/xcall/xcall.h"

namespace tarn::cluster::node {

namespace {

// One hand-off, shared by the waiting caller and the function posted to the loop.
struct Job {
  std::mutex mu;
  std::condition_variable cv;
  bool began = false;
  bool withdrawn = false;  // the caller gave up before fn began: it never runs
  bool done = false;
  LoopRun run = LoopRun::kNotRun;

  bool Begin() {
    std::lock_guard l(mu);
    if (withdrawn) return false;
    began = true;
    return true;
  }
  void Finish(LoopRun r) {
    {
      std::lock_guard l(mu);
      if (done) return;
      done = true;
      run = r;
    }
    cv.notify_all();
  }
};

// Finishes unrun when the posted function is dropped by a closing loop.
struct Drop {
  explicit Drop(std::shared_ptr<Job> j) : job(std::move(j)) {}
  Drop(const Drop&) = delete;
  Drop& operator=(const Drop&) = delete;
  ~Drop() { job->Finish(LoopRun::kNotRun); }
  std::shared_ptr<Job> job;
};

}  // namespace

LoopRun InvokeOnLoopUntil(Proxy* proxy, std::function<void()> fn,
                          std::chrono::system_clock::time_point deadline, bool dropLate) {
  if (proxy == nullptr) return LoopRun::kNotRun;
  if (OnDispatchLoop(proxy)) {
    bool ended = !fn;
    xcall::Call([&] {
      if (fn) fn();
      ended = true;
    });
    return ended ? LoopRun::kRan : LoopRun::kFailed;
  }
  auto job = std::make_shared<Job>();
  auto drop = std::make_shared<Drop>(job);
  proxy->Invoke([job, drop, fn = std::move(fn)] {
    if (!job->Begin()) return;
    // A throw passes on to the loop, which logs it; the caller learns that fn did not end.
    struct End {
      Job* j;
      bool ended = false;
      ~End() { j->Finish(ended ? LoopRun::kRan : LoopRun::kFailed); }
    } end{job.get()};
    if (fn) fn();
    end.ended = true;
  });
  drop.reset();
  std::unique_lock l(job->mu);
  auto done = [&] { return job->done; };
  if (deadline == std::chrono::system_clock::time_point::max()) {
    job->cv.wait(l, done);
  } else if (!job->cv.wait_until(l, deadline, done)) {
    if (!job->began) {
      if (dropLate) job->withdrawn = true;
      return LoopRun::kTimedOut;
    }
    // Begun: it runs on the loop now, which does not wait on peers, and may still use what the
    // caller lent it; the caller waits for its end.
    job->cv.wait(l, done);
  }
  return job->run;
}

bool InvokeOnLoopAndWait(Proxy* proxy, std::function<void()> fn) {
  return InvokeOnLoopUntil(proxy, std::move(fn), std::chrono::system_clock::time_point::max()) ==
         LoopRun::kRan;
}

}  // namespace tarn::cluster::node
