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
// A duration member takes a number, or an integer text, in its own unit (100 in a milliseconds
// member is 100 ms) and a duration or its text ("1.5s") as it is.
//
// The option `positive` after the key keeps the default unless the setting is set and above
// zero: 0, a negative number or duration, an empty text or list, and a text that is no number
// all count as "not set". Members of other types take the setting as it is.
//
//   TARN_FIELD(Weight, R"(etc:"weight,positive")")
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tarn/core/dyn/dyn.h"
#include "tarn/core/value/value.h"
#include "tarn/etc/etc.h"

namespace tarn::etc {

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

template <class M>
void Assign(const value::Value& v, M* out) {
  if constexpr (IsDuration<M>::value) {
    if (CountsInUnit(v)) {
      *out = M(static_cast<typename M::rep>(v.Int64()));
    } else {
      *out = std::chrono::duration_cast<M>(v.Duration());
    }
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    *out = v.Strings();
  } else {
    v.Scan(out);  // basic members take the converter's result and never fail
  }
}

// Whether a value read for a `positive` field is above zero; v is the setting as it was read.
template <class M>
bool Positive(const value::Value& v, const M& m) {
  if constexpr (IsDuration<M>::value) {
    return m > M::zero();
  } else if constexpr (std::is_same_v<M, bool>) {
    return m;
  } else if constexpr (std::is_arithmetic_v<M>) {
    // An unsigned member would turn -1 into its largest value: the setting itself must be
    // above zero too.
    return m > 0 && (std::is_signed_v<M> || v.Float64() > 0);
  } else if constexpr (requires { m.empty(); }) {
    return !m.empty();
  } else {
    return true;  // no "not set" value of its own: taken as it is
  }
}

template <class C, class M>
void ReadField(std::string_view prefix, C* opts, const TypedField<C, M>& f) {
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
  if (!Has(path)) return;
  value::Value v = Get(path);
  if (options != "positive") {
    Assign(v, &(opts->*f.member));
    return;
  }
  M read = opts->*f.member;
  Assign(v, &read);
  if (Positive(v, read)) opts->*f.member = std::move(read);
}

}  // namespace read_into_detail

// Reads the settings under prefix into the `etc`-tagged fields of opts; a key that is not set
// leaves its field as it was.
template <IsRecord T>
void ReadInto(std::string_view prefix, T* opts) {
  std::apply([&](const auto&... f) { (read_into_detail::ReadField(prefix, opts, f), ...); },
             RecordFields<T>());
}

}  // namespace tarn::etc
