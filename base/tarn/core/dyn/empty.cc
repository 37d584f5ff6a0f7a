/*
 * Reads the value through the accessor that fits its type and compares the result with zero or
 * empty, without looking inside lists or behind pointers.
 */
#include "tarn/core/dyn/empty.h"

#include <complex>

namespace tarn {

bool IsEmptyValue(const Dyn& v) {
  switch (v.type()) {
    case Type::Nil:
      return true;
    case Type::Bool:
      return !v.AsBool();
    case Type::Float32:
    case Type::Float64:
      return v.AsFloat() == 0;
    case Type::Complex64:
    case Type::Complex128:
      return v.AsComplex() == std::complex<double>();
    case Type::String:
      return v.AsString().empty();
    case Type::Bytes:
      return v.AsBytes().empty();
    case Type::Time:
      return v.AsTime().IsZero();
    case Type::List:
    case Type::Array:
      return v.AsList().empty();
    case Type::Map:
      return v.AsMap().empty();
    case Type::Pointer:
      return v.Deref() == nullptr;
    case Type::Record:
      return false;
    // Integers and durations end here; a negative one reads as a nonzero unsigned number, so it is
    // not empty.
    default:
      return v.AsUint() == 0;
  }
}

}  // namespace tarn
