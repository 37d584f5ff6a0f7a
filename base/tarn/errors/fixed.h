// Defining a process-wide fixed value (an error, a code) in storage that is never destroyed:
// threads still running while the process exits may copy it after static destruction.
//
//   // task.h: extern const Error& ErrPoolClosed;
//   TARN_NEVER_DESTROYED(Error, ErrPoolClosed, NewTextError("task pool is closed"));
//
// The reference is bound before any static initialiser runs (constinit); the value is made with
// the defining file's other statics, or at the given init_priority with the _AT form.
#pragma once

#include "tarn/errors/error.h"

#define TARN_NEVER_DESTROYED(Type, name, ...)                      \
  static ::tarn::NeverDestroyed<Type> name##Storage_(__VA_ARGS__); \
  constinit const Type& name = name##Storage_.value

#define TARN_NEVER_DESTROYED_AT(priority, Type, name, ...)                                     \
  __attribute__((init_priority(priority))) static ::tarn::NeverDestroyed<Type> name##Storage_( \
      __VA_ARGS__);                                                                            \
  constinit const Type& name = name##Storage_.value
