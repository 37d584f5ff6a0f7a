// Panic-safe calls.
//
//   xcall::Call([&] { handler(ctx); });        // a failure is logged, the caller goes on
//   xcall::CallAsync([=] { notify(peer); });   // the same on a thread of its own
//
// A failure is anything thrown out of the function: a tarn::Error, the project's Panic, a
// std::exception or any other value. Errors (tarn::Error, a Panic carrying one, std::exception)
// are logged at the panic level with their own text; other values as "panic error: %v".
#pragma once

#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarn/errors/error.h"
#include "tarn/errors/failure.h"

namespace tarn::xcall {

// The project's panic, what a caught failure was, and how the one in flight is told apart: the
// classification every boundary shares (tarn/errors/failure.h).
using errors::CurrentFailure;
using errors::Failure;
using errors::Panic;

// Logs a caught failure at the panic level: an error with its own text, any other value as
// "panic error: %v".
void LogFailure(const Failure& f);

namespace internal {

template <class F>
struct IsStdFunction : std::false_type {};
template <class R, class... A>
struct IsStdFunction<std::function<R(A...)>> : std::true_type {};

template <class F>
bool Empty(const F& fn) {
  if constexpr (std::is_pointer_v<F> || IsStdFunction<F>::value) {
    return fn == nullptr;
  } else {
    return false;
  }
}

}  // namespace internal

// Runs fn on the calling thread; a failure inside is caught and logged. An empty fn does nothing.
template <class F>
void Call(F&& fn) {
  if constexpr (std::is_same_v<std::remove_cvref_t<F>, std::nullptr_t>) {
    return;
  } else {
    if (internal::Empty(std::as_const(fn))) return;
    try {
      std::forward<F>(fn)();
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must unwind through
    } catch (...) {
      LogFailure(CurrentFailure());
    }
  }
}

// Starts a new thread that runs Call(fn) and returns at once. The thread is the process's: it is
// not joined, so a function that never returns never holds its caller. When no thread can be
// started, fn runs on the calling thread instead: it is never dropped.
void CallAsync(std::function<void()> fn);

// Functions run in parallel and awaited together, with an optional bound.
class FuncGroup {
 public:
  FuncGroup() = default;

  // Appends functions, in order.
  template <class... F>
  void Add(F&&... fns) {
    (fns_.emplace_back(std::forward<F>(fns)), ...);
  }

  // Runs every function with CallAsync and returns when all have returned (a failure counts as
  // returned), when ctx is stopped, or when timeout (if greater than 0) has passed. Functions
  // still running then go on in the background.
  void Run(std::stop_token ctx = {}, std::chrono::nanoseconds timeout = {});

  size_t Size() const { return fns_.size(); }

 private:
  std::vector<std::function<void()>> fns_;
};

inline FuncGroup NewFuncGroup() { return FuncGroup(); }

}  // namespace tarn::xcall
