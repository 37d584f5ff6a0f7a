// The process heap handed back to the system at a steady pace.
//
// glibc's allocator gives a thread its own arena while threads contend (up to eight per core) and
// returns freed memory to the system only from the top of an arena. A server whose threads come
// and go through many short-lived objects (gRPC channels, calls, timers) leaves the freed middles
// of dozens of arenas resident: its size keeps rising long after what it holds has stopped. A
// HeapTrimmer hands the free pages inside every arena back. (Capping the arenas, with a fixed
// mmap threshold, keeps the size down too, but cost a busy battle node about a third of its join
// throughput.)
//
//   int main(...) {
//     ...
//     tarn::HeapTrimmer trimmer;  // for the life of main
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarn {

// Hands the free pages inside every arena back to the system every `every`, on a thread of its
// own, until destroyed (which does not wait out a period).
class HeapTrimmer {
 public:
  explicit HeapTrimmer(std::chrono::milliseconds every = std::chrono::seconds(10));
  ~HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tarn
