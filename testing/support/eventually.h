// Polls a condition until it holds or a bound passes; a test then asserts on the result.
//
//   ASSERT_TRUE(testenv::Eventually([&] { return store.Has("k"); }));
#pragma once

#include <chrono>
#include <thread>

namespace tarn::testenv {

// True as soon as cond() holds; false when it still fails once bound has passed (it is asked
// one last time then). The bound only guards against a hang: a wait that holds returns as soon
// as it holds, and a sanitizer build on a busy machine can take seconds for work that is quick
// alone (the first error stack a process reads, say), so it is generous.
template <class F>
bool Eventually(F&& cond, std::chrono::milliseconds bound = std::chrono::seconds(30),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace tarn::testenv
