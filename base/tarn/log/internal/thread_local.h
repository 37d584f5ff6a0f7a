// A per-thread object for the record path: once a thread has logged, building its next record
// takes no lock and, with the object's room kept, no allocation.
#pragma once

#include <memory>

namespace tarn::log::internal {

// Lends the calling thread's T (one per Tag) for the lease's life. A nested lease on the same
// thread (a value whose text logs, an output that logs) and a lease taken after the thread's
// objects were destroyed at its exit get a fresh T of their own instead. The user leaves the
// object as it wants to find it next time.
template <class T, class Tag = T>
class ThreadLease {
 public:
  ThreadLease() : holder_(Take()) {
    if (holder_ != nullptr) {
      obj_ = &holder_->value;
    } else {
      own_ = std::make_unique<T>();
      obj_ = own_.get();
    }
  }
  ~ThreadLease() {
    if (holder_ != nullptr) holder_->busy = false;
  }
  ThreadLease(const ThreadLease&) = delete;
  ThreadLease& operator=(const ThreadLease&) = delete;

  T& operator*() const { return *obj_; }
  T* operator->() const { return obj_; }
  // Whether this is the thread's own object, which outlives the lease.
  bool Shared() const { return holder_ != nullptr; }

 private:
  struct Holder {
    T value{};
    bool busy = false;
    ~Holder() { Dead() = true; }
  };
  // Trivially destructible, so it can still be read once the holder is gone.
  static bool& Dead() {
    static thread_local bool dead = false;
    return dead;
  }
  static Holder* Take() {
    if (Dead()) return nullptr;
    static thread_local Holder holder;
    if (holder.busy) return nullptr;
    holder.busy = true;
    return &holder;
  }

  Holder* holder_;
  T* obj_ = nullptr;
  std::unique_ptr<T> own_;
};

}  // namespace tarn::log::internal
