// A gate that holds whoever waits at it until the test opens it; lets a test keep a function
// "running" as long as it wants, and know that it got there.
#pragma once

#include <atomic>

namespace tarn::testenv {

class Gate {
 public:
  void Wait() {
    ++entered_;
    opened_.wait(false);
  }
  void Open() {
    opened_ = true;
    opened_.notify_all();
  }
  // Whether anyone has come to Wait, and how many have.
  bool Entered() const { return entered_ > 0; }
  int Came() const { return entered_; }

 private:
  std::atomic<bool> opened_{false};
  std::atomic<int> entered_{0};
};

}  // namespace tarn::testenv
