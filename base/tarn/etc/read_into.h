// Settings into an adapter's options in one step. The options record declares each setting once:
// its default is the member's initialiser, its key the field's `etc` tag.
//
//   struct Options {
//     std::vector<std::string> Addrs = {"127.0.0.1:9092"};
//     std::chrono::milliseconds WriteTimeout{100};
//   };
//   TARN_RECORD(Options, TARN_FIELD(Addrs, R"(etc:"addrs")"),
//               TARN_FIELD(WriteTimeout, R"(etc:"writeTimeout")"))
//
//   Options o;
//   etc::ReadInto("etc.eventbus.kafka", &o);  // keys that are set replace their defaults
//
// A key may name a deeper setting ("node.addr2" under "etc.cluster"), so one record can gather
// settings of a few neighbouring groups.
//
// A duration member takes a number, or an integer text, in its own unit (100 in a milliseconds
// member is 100 ms) and a duration or its text ("1.5s") as it is. A byte-vector member takes the
// setting's bytes. A number that does not fit an integer member (a negative count in an unsigned
// one, 2^32 in a 32-bit one) is refused: the member keeps its default. A record or map member takes
// the setting whole, or keeps its default when the setting does not decode into it.
//
// Options after the key, separated by commas:
//   positive  keep the default unless the setting is set and above zero: 0, a negative number or
//             duration, an empty text or list, and a text that is no number all count as "not
//             set". Members of other types take the setting as it is.
//   size      a number member takes a size: a number of bytes, or a whole number with a unit
//             ("64K", "2MB"; powers of 1024).
//
//   TARN_FIELD(Weight, R"(etc:"weight,positive")")
//   TARN_FIELD(BodyLimit, R"(etc:"bodyLimit,size,positive")")
//
// A setting that is set but not taken is passed over in silence, or listed in refused when the
// caller asks (to say at start why a default holds).
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tarn/core/dyn/dyn.h"
#include "tarn/core/value/value.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/etc.h"

namespace tarn::etc {

// A setting that was set but not taken; its member kept the default.
struct Refused {
  std::string key;     // in full: "etc.login.queueLimit"
  value::Value value;  // the setting as it was read
  Error err;           // why: out of range, not above zero, or the decoder's error
};

namespace read_into_detail {

template <class T>
struct IsDuration : std::false_type {};
template <class Rep, class Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

// A number, or a text that is only an integer: both count in the member's unit.
inline bool CountsInUnit(const value::Value& v) {
  if (v.value().type() == Type::Duration) return false;
  if (v.IsNumber()) return true;
  if (!v.IsString()) return false;
  std::string t = v.String();
  size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  if (i == t.size()) return false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

struct FieldOptions {
  bool positive = false;
  bool size = false;
};

inline FieldOptions ParseOptions(std::string_view options) {
  FieldOptions o;
  while (!options.empty()) {
    size_t comma = options.find(',');
    std::string_view one = options.substr(0, comma);
    if (one == "positive") o.positive = true;
    if (one == "size") o.size = true;
    options = comma == std::string_view::npos ? std::string_view() : options.substr(comma + 1);
  }
  return o;
}

Error OutOfRange();
Error NotPositive();

// Whether d lies in M's range; NaN does not.
template <class M>
bool Fits(double d) {
  // max() + 1 is a power of two, exact as a double where max() itself may round up.
  constexpr double above = static_cast<double>(std::numeric_limits<M>::max() / 2 + 1) * 2.0;
  return d >= static_cast<double>(std::numeric_limits<M>::lowest()) && d < above;
}

template <class M>
Error Assign(const value::Value& v, const FieldOptions& fo, M* out) {
  if constexpr (IsDuration<M>::value) {
    if (CountsInUnit(v)) {
      *out = M(static_cast<typename M::rep>(v.Int64()));
    } else {
      *out = std::chrono::duration_cast<M>(v.Duration());
    }
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    *out = v.Strings();
  } else if constexpr (std::is_same_v<M, Bytes>) {
    *out = v.Bytes();
  } else if constexpr (std::is_same_v<M, bool>) {
    *out = v.Bool();
  } else if constexpr (std::is_arithmetic_v<M>) {
    double d = fo.size ? v.B() : v.Float64();
    if constexpr (std::is_integral_v<M>) {
      if (!Fits<M>(d)) return OutOfRange();
    }
    if (fo.size) {
      *out = static_cast<M>(d);
    } else {
      IgnoreCannotFail(v.Scan(out));  // numbers take the converter's result and never fail
    }
  } else if constexpr (std::is_same_v<M, std::string>) {
    *out = v.String();
  } else {
    // A record or map decodes whole, from a fresh one, as it would from a file of its own.
    M fresh{};
    if (Error err = v.Scan(&fresh)) return err;
    *out = std::move(fresh);
  }
  return nullptr;
}

// Whether a value read for a `positive` field is above zero.
template <class M>
bool Positive(const M& m) {
  if constexpr (IsDuration<M>::value) {
    return m > M::zero();
  } else if constexpr (std::is_same_v<M, bool>) {
    return m;
  } else if constexpr (std::is_arithmetic_v<M>) {
    return m > 0;  // a negative setting never reaches an unsigned member: it does not fit
  } else if constexpr (requires { m.empty(); }) {
    return !m.empty();
  } else {
    return true;  // no "not set" value of its own: taken as it is
  }
}

template <class C, class M>
void ReadField(const config::Configurator& store, std::string_view prefix, C* opts,
               const TypedField<C, M>& f, std::vector<Refused>* refused) {
  auto tag = RecordType::TagValue(f.tag, "etc");
  if (!tag) return;
  std::string_view key = *tag, options;
  if (size_t comma = key.find(','); comma != std::string_view::npos) {
    options = key.substr(comma + 1);
    key = key.substr(0, comma);
  }
  if (key.empty()) return;
  std::string path;
  path.reserve(prefix.size() + 1 + key.size());
  path.append(prefix).append(".").append(key);
  std::optional<Dyn> found = store.Lookup(path);
  if (!found) return;
  value::Value v(std::move(*found));
  FieldOptions fo = ParseOptions(options);
  M read = opts->*f.member;
  Error err = Assign(v, fo, &read);
  if (!err && fo.positive && !Positive(read)) err = NotPositive();
  if (err) {
    if (refused) refused->push_back(Refused{std::move(path), std::move(v), std::move(err)});
    return;
  }
  opts->*f.member = std::move(read);
}

}  // namespace read_into_detail

// Reads the settings under prefix in store into the `etc`-tagged fields of opts; a key that is
// not set leaves its field as it was, and so does one that is set but refused (added to refused
// when given).
template <IsRecord T>
void ReadInto(const config::Configurator& store, std::string_view prefix, T* opts,
              std::vector<Refused>* refused = nullptr) {
  std::apply(
      [&](const auto&... f) {
        (read_into_detail::ReadField(store, prefix, opts, f, refused), ...);
      },
      RecordFields<T>());
}

// The same from the process-wide store.
template <IsRecord T>
void ReadInto(std::string_view prefix, T* opts, std::vector<Refused>* refused = nullptr) {
  ReadInto(Current(), prefix, opts, refused);
}

}  // namespace tarn::etc
