// Tells the kind of a dynamic value, looking through pointers.
#pragma once

#include "tarn/core/dyn/dyn.h"

namespace tarn::xreflect {

// The kind of a value after following pointers through every level, and the value reached. A
// null pointer at any level reaches nothing (Kind::Invalid). A distinct type reports the kind it
// is defined over; a duration reports Int64, a time point Struct, a byte sequence Slice.
struct Reached {
  tarn::Kind kind;
  const Dyn& value;
};

inline Reached Value(const Dyn& v) {
  const Dyn& r = v.Indirect();
  return {r.kind(), r};
}

}  // namespace tarn::xreflect
