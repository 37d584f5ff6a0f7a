// A gate that holds whoever waits at it until the test opens it; lets a test keep a function
// "running" as long as it wants.
#pragma once

#include <atomic>

namespace tarn::testenv {

class Gate {
 public:
  void Wait() { opened_.wait(false); }
  void Open() {
    opened_ = true;
    opened_.notify_all();
  }

 private:
  std::atomic<bool> opened_{false};
};

}  // namespace tarn::testenv
