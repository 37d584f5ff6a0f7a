// Deferred wakes: a thread that sends many frames in a run (the node's dispatch loop, an actor's
// drain, a batch of binding outcomes) lets the transport hold back the wake-ups of its writers
// until the run lets them go, so that each writer wakes once per run instead of once per frame.
//
//   cluster::HeldWakes held;           // for the run on this thread
//   ... sends ...
//   held.FlushIfOlder(50us);          // after each piece of work
//   held.Flush();                     // before the thread sleeps or waits
//
// The transport registers what holding means (the link client does); until one has, a scope
// holds nothing and sends wake their writers as they go. One scope is active per thread: one
// opened inside another defers to it. What a scope holds is let go when it ends.
#pragma once

#include <chrono>

namespace tarn::cluster {

// A transport's deferral of writer wakes on the calling thread.
class WakeHolder {
 public:
  virtual ~WakeHolder() = default;
  // Begins holding on this thread; the state is handed to the calls below. Null when a scope is
  // active on the thread already (the calls then act on that one).
  virtual void* Open() = 0;
  // Lets go what st holds and ends it; null: nothing to end.
  virtual void Close(void* st) = 0;
  virtual void Flush(void* st) = 0;
  // Flush, once the first wake held back is older than max; a cheap test while none is.
  virtual void FlushIfOlder(void* st, std::chrono::nanoseconds max) = 0;
};

// The process's holder; the first registered stays. It must never be destroyed: a scope on a
// thread that outlives main may end after static destruction.
void RegisterWakeHolder(WakeHolder* holder);

class HeldWakes {
 public:
  HeldWakes();
  // Lets go what the scope holds.
  ~HeldWakes();
  HeldWakes(const HeldWakes&) = delete;
  HeldWakes& operator=(const HeldWakes&) = delete;

  void Flush();
  void FlushIfOlder(std::chrono::nanoseconds max);

 private:
  // A scope opened before a holder was registered begins holding at its first flush after.
  bool ready();

  WakeHolder* holder_ = nullptr;
  void* st_ = nullptr;
};

}  // namespace tarn::cluster
