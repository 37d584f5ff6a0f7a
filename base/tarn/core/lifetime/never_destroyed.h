// Storage for a process-wide value that is made once and never destroyed: threads still running
// while the process exits (a timer's callback, a pool task, a node's loop past the stop's bound, a
// gRPC handler) may still use it after static destruction. Every static of the tree that such a
// thread can reach and that has a destructor lives in it.
//
//   // task.h: extern const Error& ErrPoolClosed;
//   TARN_NEVER_DESTROYED(Error, ErrPoolClosed, NewTextError("task pool is closed"));
//   // A header's constant, one for the whole program:
//   TARN_NEVER_DESTROYED_INLINE(std::string, GCM, "GCM");
//   // Inside a function:
//   static NeverDestroyed<Plans> plans{};  // plans.value
//
// The namespace-scope reference is bound before any static initialiser runs (constinit); the value
// is made with the defining file's other statics, or at the given init_priority with the _AT form.
#pragma once

#include <utility>

namespace tarn {

template <class T>
union NeverDestroyed {
  template <class... Args>
  explicit NeverDestroyed(Args&&... args) : value(std::forward<Args>(args)...) {}
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  ~NeverDestroyed() {}  // value stays

  T value;
};

}  // namespace tarn

#define TARN_NEVER_DESTROYED(Type, name, ...)                      \
  static ::tarn::NeverDestroyed<Type> name##Storage_{__VA_ARGS__}; \
  constinit const Type& name = name##Storage_.value

#define TARN_NEVER_DESTROYED_AT(priority, Type, name, ...)                                     \
  __attribute__((init_priority(priority))) static ::tarn::NeverDestroyed<Type> name##Storage_{ \
      __VA_ARGS__};                                                                            \
  constinit const Type& name = name##Storage_.value

#define TARN_NEVER_DESTROYED_INLINE(Type, name, ...)               \
  inline ::tarn::NeverDestroyed<Type> name##Storage_{__VA_ARGS__}; \
  inline constinit const Type& name = name##Storage_.value
