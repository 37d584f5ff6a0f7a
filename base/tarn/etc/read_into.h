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
// A setting that is there must read as its member's type, or it is refused: the member keeps its
// default, the setting is listed in `refused` when the caller asks, and it is told to the
// process-wide handler of settings that cannot be read (etc.h: a program's start ends there). A
// value is never taken as what a converter would make of it (0, false, an empty list):
//   bool       true or false in any letter case, 1 or 0 (as a number or a text);
//   integers   a whole number, an integral float, or a decimal integer text ("10", "+5"), in the
//              member's range;
//   floats     a finite number or a float text ("1e-3");
//   durations  a duration text ("1.5s", "90m", "1d"), or a whole number or integer text, which
//              counts in the member's own unit (100 in a milliseconds member is 100 ms);
//   texts      any number, boolean or text (not a list or a table); a list of texts is a list of
//              them; bytes take a text;
//   records and maps decode whole (from a fresh one, as they would from a file of their own).
// An empty value (nothing, or an empty text where the member is no text) counts as not set.
//
// Options after the key, separated by commas:
//   positive  keep the default unless the setting is above zero: 0, a negative number or
//             duration, and an empty text or list count as "not set" (listed in refused, but
//             readable: not told as unreadable).
//   size      a number member takes a size: a number of bytes, or digits with a unit ("64K",
//             "2MB"; powers of 1024).
//
//   TARN_FIELD(Weight, R"(etc:"weight,positive")")
//   TARN_FIELD(BodyLimit, R"(etc:"bodyLimit,size,positive")")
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
#include "tarn/etc/etc.h"

namespace tarn::etc {

namespace read_into_detail {

template <class T>
struct IsDuration : std::false_type {};
template <class Rep, class Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};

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

// The exact readings of a setting, by the member's kind. Each sets *out, or says why the value
// cannot be read as that kind.
Error ReadBool(const Dyn& v, bool* out);
// A whole number; with size also digits with a unit.
Error ReadWhole(const Dyn& v, bool size, __int128* out);
// A finite number; with size also digits with a unit.
Error ReadReal(const Dyn& v, bool size, double* out);
// A duration, or (in *count) a whole number in the member's own unit.
Error ReadDuration(const Dyn& v, std::optional<int64_t>* count, Duration* out);
Error ReadText(const Dyn& v, std::string* out);
Error ReadTexts(const Dyn& v, std::vector<std::string>* out);
Error ReadBytes(const Dyn& v, Bytes* out);

// Whether a setting counts as not set: nothing, or an empty text for a member that is no text.
template <class M>
bool NotSet(const Dyn& v) {
  const Dyn& d = v.Indirect();
  if (d.IsNil()) return true;
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, Bytes>) {
    return false;
  } else {
    return d.type() == Type::String && d.AsString().empty();
  }
}

template <class M>
Error Assign(const value::Value& v, const FieldOptions& fo, M* out) {
  const Dyn& d = v.value();
  if constexpr (IsDuration<M>::value) {
    std::optional<int64_t> count;
    Duration read{};
    if (Error err = ReadDuration(d, &count, &read)) return err;
    *out = count ? M(static_cast<typename M::rep>(*count)) : std::chrono::duration_cast<M>(read);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return ReadTexts(d, out);
  } else if constexpr (std::is_same_v<M, Bytes>) {
    return ReadBytes(d, out);
  } else if constexpr (std::is_same_v<M, bool>) {
    return ReadBool(d, out);
  } else if constexpr (std::is_integral_v<M>) {
    __int128 n = 0;
    if (Error err = ReadWhole(d, fo.size, &n)) return err;
    if (n < std::numeric_limits<M>::lowest() || n > std::numeric_limits<M>::max()) {
      return OutOfRange();
    }
    *out = static_cast<M>(n);
  } else if constexpr (std::is_floating_point_v<M>) {
    double r = 0;
    if (Error err = ReadReal(d, fo.size, &r)) return err;
    *out = static_cast<M>(r);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return ReadText(d, out);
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
  if (!found || NotSet<M>(*found)) return;
  value::Value v(std::move(*found));
  FieldOptions fo = ParseOptions(options);
  M read = opts->*f.member;
  Error err = Assign(v, fo, &read);
  const bool unreadable = static_cast<bool>(err);
  if (!err && fo.positive && !Positive(read)) err = NotPositive();
  if (err) {
    Refused r{std::move(path), std::move(v), std::move(err), unreadable};
    if (unreadable) ReportUnreadable(r);
    if (refused) refused->push_back(std::move(r));
    return;
  }
  opts->*f.member = std::move(read);
}

}  // namespace read_into_detail

// Reads the settings under prefix in store into the `etc`-tagged fields of opts; a key that is
// not set leaves its field as it was, and so does one that is set but refused (added to refused
// when given; told to the process-wide handler when it cannot be read).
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
