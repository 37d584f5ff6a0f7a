// Work handed to the node's dispatch loop by a thread that waits for it: a gRPC call whose body
// must run on the loop, a task that changes what only the loop changes.
//
//   LoopRun run = InvokeOnLoopUntil(proxy, [&] { body(reply); }, ctx->deadline());
//   if (run != LoopRun::kRan) ...  // answer the failure; the reply is not the body's
//
// On the loop itself the work runs in place, since the loop cannot wait for itself.
#pragma once

#include <chrono>
#include <functional>

namespace tarn::cluster::node {

class Proxy;

// How a wait for the dispatch loop ended.
enum class LoopRun {
  kRan,       // fn ran to its end
  kFailed,    // fn began and threw: what it wrote is half done (the loop logged the failure)
  kNotRun,    // no proxy, or the node's loop closed before fn ran
  kTimedOut,  // the deadline passed before fn began
};

// Runs fn on the node's dispatch loop and waits at most until deadline (none for
// time_point::max()) for it to begin. When the deadline passes first, fn never runs, or runs later
// if dropLate is false (then it must own all it uses); once begun, fn is waited for to its end.
// In place on the loop, where the deadline does not apply and a failure is caught and logged here.
LoopRun InvokeOnLoopUntil(Proxy* proxy, std::function<void()> fn,
                          std::chrono::system_clock::time_point deadline, bool dropLate = true);

// InvokeOnLoopUntil without a deadline: true when fn ran to its end.
bool InvokeOnLoopAndWait(Proxy* proxy, std::function<void()> fn);

}  // namespace tarn::cluster::node
