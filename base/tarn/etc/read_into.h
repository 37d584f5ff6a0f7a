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
// A setting that is there must read as its member's type, or it is refused: the member keeps the
// value in force (the last value of the key that read, from this store; the default when none
// did), the setting is listed in `refused` when the caller asks, and it is told to the
// process-wide handler of settings that cannot be read, once for each value it is edited to (etc.h:
// a program's start ends there; a serving program logs it). So a setting read at every use (a
// limit per request) that is edited to something that does not read stays what it was, with one
// line at the change. A value is never taken as what a converter would make of it (0, false, an
// empty list):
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
//   positive     keep the default unless the setting is above zero: 0, a negative number or
//                duration, and an empty text or list count as "not set" (listed in refused, but
//                readable: not told as unreadable).
//   nonnegative  a number or duration below zero cannot be read (out of range).
//   size         a number member takes a size: a number of bytes, or digits with a unit ("64K",
//                "2MB"; powers of 1024).
//   oneof=a|b|c  a named value: a text member, or each text of a list, must be one of the names
//                (letter case counts unless `anycase` is given too); any other text cannot be
//                read. An empty text counts as not set.
//
//   TARN_FIELD(Weight, R"(etc:"weight,positive")")
//   TARN_FIELD(BodyLimit, R"(etc:"bodyLimit,size,positive")")
//   TARN_FIELD(Level, R"(etc:"level,oneof=debug|info|warn|error|fatal|panic")")
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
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
  bool nonnegative = false;
  bool size = false;
  bool anycase = false;
  std::string_view names;  // oneof: "a|b|c"; empty: any text
};

inline FieldOptions ParseOptions(std::string_view options) {
  constexpr std::string_view kOneOf = "oneof=";
  FieldOptions o;
  while (!options.empty()) {
    size_t comma = options.find(',');
    std::string_view one = options.substr(0, comma);
    if (one == "positive") o.positive = true;
    if (one == "nonnegative") o.nonnegative = true;
    if (one == "size") o.size = true;
    if (one == "anycase") o.anycase = true;
    if (one.starts_with(kOneOf)) o.names = one.substr(kOneOf.size());
    options = comma == std::string_view::npos ? std::string_view() : options.substr(comma + 1);
  }
  return o;
}

// A field's key and options, from its `etc` tag; an empty key: the field holds no setting.
struct FieldKey {
  std::string_view key;
  FieldOptions options;
};

inline FieldKey KeyOf(const char* tag) {
  std::optional<std::string_view> value = RecordType::TagValue(tag, "etc");
  if (!value) return {};
  const size_t comma = value->find(',');
  if (comma == std::string_view::npos) return FieldKey{.key = *value, .options = {}};
  return FieldKey{.key = value->substr(0, comma),
                  .options = ParseOptions(value->substr(comma + 1))};
}

Error OutOfRange();
Error NotPositive();
// "not one of a, b, c" unless text is one of names ("a|b|c").
Error NotNamed(std::string_view names, bool anycase, std::string_view text);

// What a store keeps of each key read (config::Readings), each move naming the generation of the
// tree the setting was looked up in. The check is made only for a key's first read.
using MakeCheck = config::Readings::MakeCheck;
// The setting at key read as *v: the value in force from now (nullptr: it is not set, its default
// is). A read that finds what this thread took last time changes nothing and takes no lock.
void Took(const config::Configurator& store, const std::string& key, uint64_t generation,
          const Dyn* v, const MakeCheck& make);
// The setting at key is v, which does not read (err): told unless it was already for this value;
// the Refused names the value in force it keeps.
Refused Refuse(const config::Configurator& store, const std::string& key, uint64_t generation,
               const Dyn& v, const Error& err, const MakeCheck& make);
// After a reload: every key read so far is looked at again. One that reads is the value in force
// from now; one that no longer reads is told, once.
void Recheck(const config::Configurator& store);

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

// Whether a setting counts as not set: nothing, or an empty text for a member that is no text or
// holds a named value.
template <class M>
bool NotSet(const Dyn& v, const FieldOptions& fo) {
  const Dyn& d = v.Indirect();
  if (d.IsNil()) return true;
  const bool emptyText = d.type() == Type::String && d.AsString().empty();
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, Bytes>) {
    return emptyText && !fo.names.empty() && NotNamed(fo.names, false, "");
  } else {
    return emptyText;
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

// What a value read as the member's type must also be: one of the names, not below zero.
template <class M>
Error CheckRead(const FieldOptions& fo, const M& m) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (!fo.names.empty()) return NotNamed(fo.names, fo.anycase, m);
  } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    if (fo.names.empty()) return nullptr;
    for (const std::string& t : m) {
      if (Error err = NotNamed(fo.names, fo.anycase, t)) return err;
    }
  } else if constexpr (IsDuration<M>::value) {
    if (fo.nonnegative && m < M::zero()) return OutOfRange();
  } else if constexpr (std::is_arithmetic_v<M> && !std::is_same_v<M, bool>) {
    if (fo.nonnegative && m < 0) return OutOfRange();
  }
  return nullptr;
}

// Reads a set value as the member: its type, then what the options ask of it.
template <class M>
Error Read(const Dyn& d, const FieldOptions& fo, M* out) {
  if (Error err = Assign(value::Value(d), fo, out)) return err;
  return CheckRead(fo, *out);
}

template <class M>
config::Readings::Check CheckOf(const FieldOptions& fo) {
  return [fo](const Dyn& d) -> Error {
    if (NotSet<M>(d, fo)) return nullptr;
    M m{};
    return Read(d, fo, &m);
  };
}

template <class C, class M>
void ReadField(const config::Configurator& store, std::string_view prefix, C* opts,
               const TypedField<C, M>& f, const FieldKey& fk, std::vector<Refused>* refused) {
  if (fk.key.empty()) return;
  std::string path;
  path.reserve(prefix.size() + 1 + fk.key.size());
  path.append(prefix).append(".").append(fk.key);
  const FieldOptions& fo = fk.options;
  const MakeCheck make = [&fo] { return CheckOf<M>(fo); };
  uint64_t generation = 0;
  std::optional<Dyn> found = store.Lookup(path, &generation);
  if (!found || NotSet<M>(*found, fo)) {
    Took(store, path, generation, nullptr, make);
    return;
  }
  M read = opts->*f.member;
  if (Error err = Read(*found, fo, &read)) {
    Refused r = Refuse(store, path, generation, *found, err, make);
    // The value in force read as this member before (one that another reader of the key took as
    // another kind leaves the default).
    const bool kept =
        r.kept && !Read(r.kept->value(), fo, &read) && (!fo.positive || Positive(read));
    if (refused) refused->push_back(std::move(r));
    if (kept) opts->*f.member = std::move(read);
    return;
  }
  Took(store, path, generation, &*found, make);
  if (fo.positive && !Positive(read)) {
    if (refused) {
      refused->push_back(Refused{.key = std::move(path),
                                 .value = value::Value(*found),
                                 .err = NotPositive(),
                                 .unreadable = false,
                                 .kept = std::nullopt});
    }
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
  // The tags are parsed once for each record type: a setting read at every use pays only for its
  // lookup and reading. (Views into the tags' literals: nothing to destroy at exit.)
  static const auto keys = std::apply(
      [](const auto&... f) {
        return std::array<read_into_detail::FieldKey, sizeof...(f)>{
            read_into_detail::KeyOf(f.tag)...};
      },
      RecordFields<T>());
  size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (read_into_detail::ReadField(store, prefix, opts, f, keys[i++], refused), ...);
      },
      RecordFields<T>());
}

// The same from the process-wide store.
template <IsRecord T>
void ReadInto(std::string_view prefix, T* opts, std::vector<Refused>* refused = nullptr) {
  ReadInto(Current(), prefix, opts, refused);
}

}  // namespace tarn::etc
