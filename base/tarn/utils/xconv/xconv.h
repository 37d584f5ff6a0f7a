// Converters from any dynamic value to the basic types and to lists of them.
//
// A converter never fails: what does not convert gives the target's zero value (false, empty
// text, empty bytes, 0, an empty list). Each converter first handles the exact basic kinds, held
// directly or through one pointer, and only then classifies the value by its underlying kind
// after following every pointer (a distinct type counts as the kind it is defined over, a null
// pointer as nothing). All are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/core/dyn/dyn.h"

namespace tarn::xconv {

// ---- scalars ----------------------------------------------------------------------------------

bool Bool(const Dyn& v);
// Numbers in plain decimal notation, lists, maps and records as framework JSON text, a time
// point in its standard text form.
std::string String(const Dyn& v);
tarn::Bytes Bytes(const Dyn& v);

int64_t Int64(const Dyn& v);
inline int64_t Int(const Dyn& v) { return Int64(v); }
// The narrow converters keep the low bits; they do not clamp.
inline int32_t Int32(const Dyn& v) { return static_cast<int32_t>(Int64(v)); }
inline int32_t Rune(const Dyn& v) { return Int32(v); }
inline int16_t Int16(const Dyn& v) { return static_cast<int16_t>(Int64(v)); }
inline int8_t Int8(const Dyn& v) { return static_cast<int8_t>(Int64(v)); }

uint64_t Uint64(const Dyn& v);
inline uint64_t Uint(const Dyn& v) { return Uint64(v); }
inline uint32_t Uint32(const Dyn& v) { return static_cast<uint32_t>(Uint64(v)); }
inline uint16_t Uint16(const Dyn& v) { return static_cast<uint16_t>(Uint64(v)); }
inline uint8_t Uint8(const Dyn& v) { return static_cast<uint8_t>(Uint64(v)); }

double Float64(const Dyn& v);
inline float Float32(const Dyn& v) { return static_cast<float>(Float64(v)); }

// Views that share the storage of their argument: no copy is made, and the view lives as long as
// the argument.
inline std::span<const uint8_t> StringToBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view BytesToString(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ---- durations and byte sizes -----------------------------------------------------------------

// Durations; text is read as a duration ("1h30m", "90m") that may also use a day unit ("1.5d").
tarn::Duration Duration(const Dyn& v);
// Byte sizes with 1024-based units: "500M" and "500mb" are 524288000.
double B(const Dyn& v);

// ---- exact text readers ----------------------------------------------------------------------

// The text rules of the converters, telling a text that follows its rule from one that does not
// (for which a converter gives 0): settings are read with them, so that a value that does not
// read is refused instead of taken as 0. Each gives nothing for a text it does not read whole.

// An optional sign and decimal digits; nothing also beyond the 64-bit range.
std::optional<int64_t> ParseInt64(std::string_view s);
// The float text rule; beyond the range it is infinite.
std::optional<double> ParseFloat64(std::string_view s);
// The duration text rule with the day unit ("1h30m", "1.5d", "0"); a number without a unit, an
// empty text, a blank or a sum beyond 64 bits give nothing.
std::optional<tarn::Duration> ParseDuration(std::string_view s);
// Digits, then nothing or one unit ("500M", "64kb", "12b"); "1.5G", "500 M", "10x" and "-5M"
// give nothing.
std::optional<double> ParseSize(std::string_view s);

// ---- lists ------------------------------------------------------------------------------------

// Each element converted by the scalar converter of the same name. Nothing, a single scalar, a
// text or a map give an empty list; a byte sequence counts as a list of 8-bit unsigned integers.
std::vector<tarn::Duration> Durations(const Dyn& v);
std::vector<double> Bs(const Dyn& v);
std::vector<bool> Bools(const Dyn& v);
std::vector<std::string> Strings(const Dyn& v);
std::vector<int64_t> Ints(const Dyn& v);
std::vector<int8_t> Int8s(const Dyn& v);
std::vector<int16_t> Int16s(const Dyn& v);
std::vector<int32_t> Int32s(const Dyn& v);
std::vector<int64_t> Int64s(const Dyn& v);
inline std::vector<int32_t> Runes(const Dyn& v) { return Int32s(v); }
std::vector<uint64_t> Uints(const Dyn& v);
std::vector<uint8_t> Uint8s(const Dyn& v);
std::vector<uint16_t> Uint16s(const Dyn& v);
std::vector<uint32_t> Uint32s(const Dyn& v);
std::vector<uint64_t> Uint64s(const Dyn& v);
std::vector<float> Float32s(const Dyn& v);
std::vector<double> Float64s(const Dyn& v);
// The elements of an array or list themselves, unconverted.
DynList Anys(const Dyn& v);

// ---- text helpers shared with the formatting and settings code ----------------------------------

// Shortest text that reads back as the same value at the given precision (32 or 64 bits), in
// plain notation ('f'), exponent notation ('e', "1e+00") or the default notation ('g': plain for
// decimal exponents -4 to 20, else exponent). At 32 bits v is first narrowed as a conversion to
// float does (rounded to the nearest float, infinite beyond the float range). NaN, +Inf and -Inf
// print as "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v, char format, int bits);

}  // namespace tarn::xconv
