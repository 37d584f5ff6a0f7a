// Whether a thread of this process sleeps in the kernel on a futex (a mutex, a condition, an
// atomic wait): a test that must wake a sleeper, and not one still on its way to sleep, waits for
// this first.
//
//   pid_t tid = ::gettid();  // on the thread
//   ASSERT_TRUE(testenv::Eventually([&] { return testenv::AsleepOnFutex(tid); }));
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace tarn::testenv {

inline bool AsleepOnFutex(pid_t tid) {
  // The kernel function the thread sleeps in: futex_wait_queue, futex_do_wait, ... by version.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string where;
  return std::getline(in, where) && where.find("futex") != std::string::npos;
}

}  // namespace tarn::testenv
