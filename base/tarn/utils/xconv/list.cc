// List converters: every element by the scalar converter of the same name.
#include "tarn/utils/xconv/xconv.h"

namespace tarn::xconv {
namespace {

// Arrays and lists, held directly or through pointers, convert element by element; a byte
// sequence counts as a list of 8-bit unsigned integers; anything else gives an empty list.
template <class T, class Conv>
std::vector<T> Convert(const Dyn& in, Conv conv) {
  // Pointers are followed first, so only the type they lead to picks the branch.
  const Dyn& v = in.Indirect();
  std::vector<T> out;
  switch (v.type()) {
    case Type::List:
    case Type::Array: {
      const DynList& items = v.AsList();
      out.reserve(items.size());
      // The element converter decides what an unreadable element becomes, so the result keeps the
      // input's length and positions: Ints of "1", "x", "3" gives 1, 0, 3.
      for (const Dyn& e : items) out.push_back(static_cast<T>(conv(e)));
      return out;
    }
    case Type::Bytes: {
      const tarn::Bytes& bytes = v.AsBytes();
      out.reserve(bytes.size());
      // Each byte is wrapped as a Uint8 value so that the same converter applies: 'a' becomes 97
      // in Ints and "97" in Strings.
      for (uint8_t b : bytes) out.push_back(static_cast<T>(conv(Dyn::Unsigned(Type::Uint8, b))));
      return out;
    }
    default:
      return out;
  }
}

}  // namespace

std::vector<tarn::Duration> Durations(const Dyn& v) {
  return Convert<tarn::Duration>(v, [](const Dyn& e) { return Duration(e); });
}
// Booleans give 0 here, true included, because B has no case for them.
std::vector<double> Bs(const Dyn& v) { return Convert<double>(v, B); }
std::vector<bool> Bools(const Dyn& v) { return Convert<bool>(v, Bool); }

std::vector<std::string> Strings(const Dyn& v) {
  const Dyn& r = v.Indirect();
  if (r.type() == Type::List && r.elem() == Type::String) {
    // Already texts: taken as they are.
    std::vector<std::string> out;
    out.reserve(r.AsList().size());
    for (const Dyn& e : r.AsList()) {
      // The declared element type is not relied on: an element of another type still goes through
      // String.
      out.push_back(e.type() == Type::String ? e.AsString() : String(e));
    }
    return out;
  }
  return Convert<std::string>(v, [](const Dyn& e) { return String(e); });
}

std::vector<int64_t> Ints(const Dyn& v) { return Convert<int64_t>(v, Int); }
std::vector<int8_t> Int8s(const Dyn& v) { return Convert<int8_t>(v, Int8); }
std::vector<int16_t> Int16s(const Dyn& v) { return Convert<int16_t>(v, Int16); }
std::vector<int32_t> Int32s(const Dyn& v) { return Convert<int32_t>(v, Int32); }
std::vector<int64_t> Int64s(const Dyn& v) { return Convert<int64_t>(v, Int64); }
std::vector<uint64_t> Uints(const Dyn& v) { return Convert<uint64_t>(v, Uint); }
std::vector<uint8_t> Uint8s(const Dyn& v) {
  const Dyn& r = v.Indirect();
  // The bytes already are the result, so they skip the wrapping and converting of each one.
  if (r.type() == Type::Bytes) return r.AsBytes();
  return Convert<uint8_t>(v, Uint8);
}
std::vector<uint16_t> Uint16s(const Dyn& v) { return Convert<uint16_t>(v, Uint16); }
std::vector<uint32_t> Uint32s(const Dyn& v) { return Convert<uint32_t>(v, Uint32); }
std::vector<uint64_t> Uint64s(const Dyn& v) { return Convert<uint64_t>(v, Uint64); }
std::vector<float> Float32s(const Dyn& v) { return Convert<float>(v, Float32); }
std::vector<double> Float64s(const Dyn& v) { return Convert<double>(v, Float64); }

// Hands elements over as dynamic values with their own types, so nested lists stay nested. Bytes
// hold no such values, so each is wrapped as a Uint8. Other input, a null pointer included, gives
// an empty list.
DynList Anys(const Dyn& v) {
  const Dyn& r = v.Indirect();
  if (r.type() == Type::List || r.type() == Type::Array) return r.AsList();
  if (r.type() == Type::Bytes) {
    DynList out;
    out.reserve(r.AsBytes().size());
    for (uint8_t b : r.AsBytes()) out.push_back(Dyn::Unsigned(Type::Uint8, b));
    return out;
  }
  return {};
}

}  // namespace tarn::xconv
