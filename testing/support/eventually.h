// Polls a condition until it holds or a bound passes; a test then asserts on the result.
//
//   ASSERT_TRUE(testenv::Eventually([&] { return store.Has("k"); }));
#pragma once

#include <chrono>
#include <thread>

namespace tarn::testenv {

// True as soon as cond() holds; false when it still fails once bound has passed (it is asked
// one last time then).
template <class F>
bool Eventually(F&& cond, std::chrono::milliseconds bound = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace tarn::testenv
