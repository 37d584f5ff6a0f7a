/*
 * Runs functions with their failures caught and logged, either singly on a detached thread or as a
 * group awaited through a shared countdown. A grouped function lowers the count only after Call
 * returns, so a failing one counts too, and the last one wakes the waiter.
 */
#include "tarn/utils/xcall/xcall.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "tarn/log/log.h"

namespace tarn::xcall {

void LogFailure(const Failure& f) {
  if (f.err) {
    log::Panic(f.err);
  } else {
    log::Panicf("panic error: %v", f.value);
  }
}

void CallAsync(std::function<void()> fn) {
  auto holder = std::make_shared<std::function<void()>>(std::move(fn));
  try {
    std::thread([holder] { Call(*holder); }).detach();
  } catch (const std::system_error&) {
    Call(*holder);  // no thread to be had: run it here rather than lose it
  }
}

void FuncGroup::Run(std::stop_token ctx, std::chrono::nanoseconds timeout) {
  if (fns_.empty()) return;

  // Shared with the functions, which may outlive this call.
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    size_t left = 0;
  };
  auto st = std::make_shared<State>();
  st->left = fns_.size();
  for (auto& fn : fns_) {
    CallAsync([st, fn] {
      Call(fn);
      std::lock_guard lock(st->mu);
      if (--st->left == 0) st->cv.notify_all();
    });
  }

  // Taken only after every function is started: one that CallAsync runs inline locks mu itself and
  // would block for ever otherwise.
  std::unique_lock lock(st->mu);
  auto done = [&] { return st->left == 0; };
  if (timeout > std::chrono::nanoseconds::zero()) {
    st->cv.wait_until(lock, ctx, std::chrono::steady_clock::now() + timeout, done);
  } else {
    st->cv.wait(lock, ctx, done);
  }
}

}  // namespace tarn::xcall
