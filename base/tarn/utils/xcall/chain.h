// A double-ended list of deferred callbacks, fired from one end or the other.
//
// A chain belongs to the one thread handling a request or event; it has no lock.
#pragma once

#include <deque>
#include <functional>
#include <utility>

#include "tarn/utils/xcall/xcall.h"

namespace tarn::xcall {

class Chain {
 public:
  Chain() = default;

  // Puts fn before the head.
  void AddToHead(std::function<void()> fn) { fns_.push_front(std::move(fn)); }
  // Puts fn after the tail.
  void AddToTail(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

  // Calls every callback from head to tail, each through Call, so a failing one does not stop
  // the rest; the chain is empty afterwards.
  void FireHead() {
    while (!fns_.empty()) {
      std::function<void()> fn = std::move(fns_.front());
      fns_.pop_front();
      Call(fn);
    }
  }
  // The same from tail to head.
  void FireTail() {
    while (!fns_.empty()) {
      std::function<void()> fn = std::move(fns_.back());
      fns_.pop_back();
      Call(fn);
    }
  }
  // Empties the chain without calling anything.
  void Cancel() { fns_.clear(); }

  bool Empty() const { return fns_.empty(); }

 private:
  std::deque<std::function<void()>> fns_;
};

inline Chain NewChain() { return Chain(); }

}  // namespace tarn::xcall
