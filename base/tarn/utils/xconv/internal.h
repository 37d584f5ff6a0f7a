// Pieces shared by the converter sources; not part of the package's interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/core/dyn/dyn.h"
#include "tarn/errors/error.h"

namespace tarn::xconv::internal {

// A value as the converters see it: the value reached after pointers, and whether it is one of
// the exact basic kinds (not a distinct type, reached through at most one pointer).
struct Reach {
  const Dyn* v;
  bool exact;
  bool via_pointer;
};

inline Reach Classify(const Dyn& v) {
  if (v.type() != Type::Pointer) return {&v, !v.named(), false};
  const Dyn* t = v.Deref();
  if (!t) {
    // Never destroyed: a conversion may still run on another thread while the process exits.
    static const NeverDestroyed<Dyn> kNothing{};
    return {&kNothing.value, true, false};
  }
  if (t->type() != Type::Pointer) return {t, !t->named(), true};
  return {&t->Indirect(), false, true};
}

// The rules the numeric converters share: booleans count 1 or 0, integers and opaque addresses
// convert as C++ does, floats (and the real part of complex numbers) and text through the
// target's own reader, and an exact time point as its Unix nanoseconds; anything else is 0.
template <class T>
T Number(const Reach& r, T (*from_float)(double), T (*from_text)(std::string_view)) {
  const Dyn& v = *r.v;
  switch (v.type()) {
    case Type::Bool:
      return v.AsBool() ? 1 : 0;
    case Type::Int:
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
    case Type::Duration:
      return static_cast<T>(v.AsInt());
    case Type::Uint:
    case Type::Uint8:
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
    case Type::Uintptr:
    case Type::UnsafePointer:
      return static_cast<T>(v.AsUint());
    case Type::Float32:
    case Type::Float64:
    case Type::Complex64:
    case Type::Complex128:
      return from_float(v.AsFloat());
    case Type::String:
      return from_text(v.AsString());
    case Type::Time:
      return r.exact ? static_cast<T>(v.AsTime().UnixNano()) : 0;
    default:
      return 0;
  }
}

// The framework JSON text of a value, or the codec's refusal.
[[nodiscard]] std::pair<std::string, Error> MarshalJson(const Dyn& v);

// The default text form of a value, for values the JSON codec refuses.
std::string DefaultText(const Dyn& v);

// Text rules. Each returns the clamped value on overflow and 0 on malformed text.
bool TextBool(std::string_view s);
int64_t ParseInt(std::string_view s);
uint64_t ParseUint(std::string_view s);
double ParseFloat(std::string_view s);
// The signed and the float text rule, with nothing for malformed text (and, for integers, for a
// number beyond 64 bits); a float beyond the range is infinite as above.
std::optional<int64_t> ParseIntExact(std::string_view s);
std::optional<double> ParseFloatExact(std::string_view s);
// A duration text ("1h30m", "-1.5s", "0"), without the day unit; nullopt when malformed or out
// of range.
std::optional<int64_t> ParseDuration(std::string_view s);

// Float to integer the way the hardware conversion behaves on this platform, without undefined
// behaviour: NaN and values out of range give the integer indefinite value.
int64_t FloatToInt64(double f);
uint64_t FloatToUint64(double f);

void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

}  // namespace tarn::xconv::internal
