// Value: a dynamic value handed out for typed reading.
//
// Settings lookups, environment lookups and event payloads answer with a Value; the reader asks
// for the type it needs (Int, Bool, String, Duration, B, Strings, ...) or scans the value into a
// variable of its own. A Value is immutable and cheap to copy: it holds the dynamic value itself
// (a shared, immutable Dyn), not a copy of the data, so any number of threads may read it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tarn/core/dyn/dyn.h"
#include "tarn/encoding/json/json.h"
#include "tarn/errors/error.h"
#include "tarn/utils/xconv/xconv.h"

namespace tarn::value {

class Value {
 public:
  Value() = default;
  explicit Value(Dyn v) : v_(std::move(v)) {}

  // Typed getters: the converter of the same name applied to the held value.
  double B() const { return xconv::B(v_); }
  bool Bool() const { return xconv::Bool(v_); }
  std::vector<bool> Bools() const { return xconv::Bools(v_); }
  std::vector<double> Bs() const { return xconv::Bs(v_); }
  tarn::Bytes Bytes() const { return xconv::Bytes(v_); }
  tarn::Duration Duration() const { return xconv::Duration(v_); }
  std::vector<tarn::Duration> Durations() const { return xconv::Durations(v_); }
  float Float32() const { return xconv::Float32(v_); }
  std::vector<float> Float32s() const { return xconv::Float32s(v_); }
  double Float64() const { return xconv::Float64(v_); }
  std::vector<double> Float64s() const { return xconv::Float64s(v_); }
  int64_t Int() const { return xconv::Int(v_); }
  int16_t Int16() const { return xconv::Int16(v_); }
  std::vector<int16_t> Int16s() const { return xconv::Int16s(v_); }
  int32_t Int32() const { return xconv::Int32(v_); }
  std::vector<int32_t> Int32s() const { return xconv::Int32s(v_); }
  int64_t Int64() const { return xconv::Int64(v_); }
  std::vector<int64_t> Int64s() const { return xconv::Int64s(v_); }
  int8_t Int8() const { return xconv::Int8(v_); }
  std::vector<int8_t> Int8s() const { return xconv::Int8s(v_); }
  std::vector<int64_t> Ints() const { return xconv::Ints(v_); }
  int32_t Rune() const { return xconv::Rune(v_); }
  std::vector<int32_t> Runes() const { return xconv::Runes(v_); }
  std::string String() const { return xconv::String(v_); }
  std::vector<std::string> Strings() const { return xconv::Strings(v_); }
  uint64_t Uint() const { return xconv::Uint(v_); }
  uint16_t Uint16() const { return xconv::Uint16(v_); }
  std::vector<uint16_t> Uint16s() const { return xconv::Uint16s(v_); }
  uint32_t Uint32() const { return xconv::Uint32(v_); }
  std::vector<uint32_t> Uint32s() const { return xconv::Uint32s(v_); }
  uint64_t Uint64() const { return xconv::Uint64(v_); }
  std::vector<uint64_t> Uint64s() const { return xconv::Uint64s(v_); }
  uint8_t Uint8() const { return xconv::Uint8(v_); }
  std::vector<uint8_t> Uint8s() const { return xconv::Uint8s(v_); }
  std::vector<uint64_t> Uints() const { return xconv::Uints(v_); }
  // The elements of a held array or list, unconverted.
  DynList Slice() const { return xconv::Anys(v_); }

  // The kind of the held value after following pointers (a null pointer is Invalid).
  tarn::Kind Kind() const;
  bool IsArray() const { return Kind() == tarn::Kind::Array; }
  bool IsBool() const { return Kind() == tarn::Kind::Bool; }
  bool IsComplex() const;
  bool IsInterface() const { return Kind() == tarn::Kind::Interface; }
  bool IsMap() const { return Kind() == tarn::Kind::Map; }
  // Every signed and unsigned integer but the address-sized one, and both floats.
  bool IsNumber() const;
  bool IsSlice() const { return Kind() == tarn::Kind::Slice; }
  bool IsString() const { return Kind() == tarn::Kind::String; }
  bool IsStruct() const { return Kind() == tarn::Kind::Struct; }

  // The held value as a map of text keys to dynamic values, read back through JSON (numbers
  // come back as 64-bit floats); a null map when it is not a map.
  Dyn Map() const;

  // The held value itself.
  const Dyn& value() const { return v_; }

  // Fills *target. Basic targets (bool, text, integers, floats, durations) take the converter's
  // result and never fail. Otherwise a held text or byte sequence is read as JSON into the
  // target, and any other value is written as JSON and read back into it; the codec's error is
  // returned.
  template <class T>
  Error Scan(T* target) const;

 private:
  // The text or bytes a JSON document is read from, when the held value is one.
  bool HeldText(std::string_view* text) const;
  static Error NullTarget();

  Dyn v_;
};

// A Value holding the first argument, or nothing; further arguments are ignored.
inline Value NewValue() { return Value(); }
template <class T, class... Rest>
Value NewValue(const T& first, const Rest&...) {
  return Value(Dyn(first));
}

template <class T>
Error Value::Scan(T* target) const {
  if (target == nullptr) return NullTarget();
  if constexpr (std::is_same_v<T, bool>) {
    *target = Bool();
  } else if constexpr (std::is_same_v<T, std::string>) {
    *target = String();
  } else if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> ||
                       std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> ||
                       std::is_same_v<T, long long> || std::is_same_v<T, uint8_t> ||
                       std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                       std::is_same_v<T, uint64_t> || std::is_same_v<T, unsigned long long>) {
    // Low bits of the 64-bit conversion, as the narrow converters give them.
    if constexpr (std::is_signed_v<T>) {
      *target = static_cast<T>(Int64());
    } else {
      *target = static_cast<T>(Uint64());
    }
  } else if constexpr (std::is_same_v<T, float>) {
    *target = Float32();
  } else if constexpr (std::is_same_v<T, double>) {
    *target = Float64();
  } else if constexpr (std::is_same_v<T, tarn::Duration>) {
    *target = Duration();
  } else {
    std::string_view text;
    if (HeldText(&text)) return json::Unmarshal(text, target);
    auto [data, err] = json::Marshal(v_);
    if (err) return err;
    return json::Unmarshal(data, target);
  }
  return nullptr;
}

}  // namespace tarn::value
