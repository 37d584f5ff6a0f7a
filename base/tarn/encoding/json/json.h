// The framework JSON codec and the standard JSON writer.
//
// Two styles share one writer (writer.h):
//   Marshal        the framework codec: map entries in their own order, <, > and & raw, text bytes
//                  unchecked. It writes registry values, locator events, event-bus envelopes and
//                  the value-to-text conversions.
//   MarshalSorted  the standard writer: map keys sorted as text, <, > and & escaped. It writes
//                  Redis values, login replies and what they sign, signed requests and RPC
//                  arguments.
// Both take a Dyn or, walked at compile time, a TARN_RECORD type, container or scalar. Record
// fields are written in their order under the key of their `json` tag (the member name when the
// tag gives none); "omitempty" leaves out empty fields and "-" leaves a field out.
//
// Unmarshal reads into a Dyn (numbers as Float64, objects as maps of String keys) or into a typed
// variable: unknown keys are ignored, keys match fields exactly or else without regard to case,
// null sets maps, lists and pointers to null and leaves other variables unchanged, numbers for
// integers must be integral and in range, and a value of the wrong JSON type is an error (the rest
// of the document is still read).
//
// A type with its own JSON form has `std::string TarnJson() const` (checked to be JSON, written
// unchanged) and may have `tarn::Error TarnFromJson(std::string_view json)`; a type with its own
// text form has `std::string TarnText() const` (written as a JSON string) and may have
// `tarn::Error TarnFromText(std::string_view text)`.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <complex>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarn/core/dyn/dyn.h"
#include "tarn/encoding/codec.h"
#include "tarn/encoding/json/reader.h"
#include "tarn/encoding/json/writer.h"
#include "tarn/errors/error.h"

namespace tarn::json {

// ---- Dyn ---------------------------------------------------------------------------------------

// Writes a Dyn in the writer's style.
Error WriteDyn(Writer& w, const Dyn& v);

[[nodiscard]] std::pair<std::string, Error> Marshal(const Dyn& v);
[[nodiscard]] std::pair<std::string, Error> MarshalSorted(const Dyn& v);
Error Unmarshal(std::string_view data, Dyn* out);

// The codec registered under "json".
class codec final : public encoding::Codec {
 public:
  [[nodiscard]] std::pair<std::string, Error> Marshal(const Dyn& value) const override;
  std::string Name() const override { return "json"; }
  Error Unmarshal(std::string_view data, encoding::Target target) const override;
};

extern codec* const DefaultCodec;

namespace detail {

// A record field's JSON key and options, from its tag.
struct FieldInfo {
  std::string key;
  std::string quoted[2];  // "key": in the framework and the standard style
  bool omit_empty = false;
  bool skip = false;
};
FieldInfo ParseField(const char* name, const char* tag);
// Index of the field matching key (exactly, else without regard to ASCII case), or npos. Members
// mostly come in field order, so the field after the previous match (`hint`) is tried first.
size_t FindField(const std::vector<FieldInfo>& fields, std::string_view key, size_t hint = 0);
// Checks a type's own JSON form: "json: error calling MarshalJSON for type X: ..." when invalid.
Error CheckOwnJson(std::string_view json, const char* type_name);
bool ParseFloat32(std::string_view text, float* v);

// Byte order of texts (as memcmp), a word at a time: map keys are mostly short.
inline bool TextLess(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// Never destroyed: a thread still decoding while the process exits (a registry watch, say) must
// not find its table freed under it by the exit's destructors.
template <class T>
const std::vector<FieldInfo>& FieldsOf() {
  static const std::vector<FieldInfo>* infos = [] {
    auto* r = new std::vector<FieldInfo>;
    std::apply([&](const auto&... f) { (r->push_back(ParseField(f.name, f.tag)), ...); },
               RecordFields<T>());
    return r;
  }();
  return *infos;
}

template <class T>
const auto& FieldTuple() {
  static const auto fields = RecordFields<T>();
  return fields;
}

template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

template <class T>
struct PointerLike : std::false_type {};
template <class T>
struct PointerLike<std::unique_ptr<T>> : std::true_type {
  using elem = T;
};
template <class T>
struct PointerLike<std::shared_ptr<T>> : std::true_type {
  using elem = T;
};
template <class T>
struct PointerLike<std::optional<T>> : std::true_type {
  using elem = T;
};

template <class T>
struct IsComplex : std::false_type {};
template <class T>
struct IsComplex<std::complex<T>> : std::true_type {};

template <class T>
concept OwnJson = requires(const T& v) {
  { v.TarnJson() } -> std::convertible_to<std::string>;
};
template <class T>
concept OwnText = requires(const T& v) {
  { v.TarnText() } -> std::convertible_to<std::string>;
};
template <class T>
concept OwnFromJson = requires(T& v, std::string_view s) {
  { v.TarnFromJson(s) } -> std::same_as<Error>;
};
template <class T>
concept OwnFromText = requires(T& v, std::string_view s) {
  { v.TarnFromText(s) } -> std::same_as<Error>;
};
template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
  m.end();
};
template <class T>
concept SeqLike = !MapLike<T> && requires(const T& v) {
  typename T::value_type;
  v.begin();
  v.end();
  v.size();
};
template <class T>
concept StringLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Go's name of a C++ type, for error texts.
template <class T>
std::string GoTypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Dyn>)
    return "interface {}";
  else if constexpr (std::is_same_v<U, DynMap>)
    return "map[string]interface {}";
  else if constexpr (std::is_same_v<U, bool>)
    return "bool";
  else if constexpr (std::is_enum_v<U>)
    return GoTypeName<std::underlying_type_t<U>>();
  else if constexpr (std::is_same_v<U, long long>)
    return "int";
  else if constexpr (std::is_same_v<U, unsigned long long>)
    return "uint";
  else if constexpr (Integer<U>) {
    return std::string(std::is_signed_v<U> ? "int" : "uint") + std::to_string(sizeof(U) * 8);
  } else if constexpr (std::is_same_v<U, float>)
    return "float32";
  else if constexpr (std::is_floating_point_v<U>)
    return "float64";
  else if constexpr (IsComplex<U>::value) {
    return sizeof(U) == 8 ? "complex64" : "complex128";
  } else if constexpr (StringLike<U>)
    return "string";
  else if constexpr (std::is_same_v<U, Bytes>)
    return "[]uint8";
  else if constexpr (std::is_same_v<U, Duration>)
    return "time.Duration";
  else if constexpr (std::is_same_v<U, TimePoint>)
    return "time.Time";
  else if constexpr (IsRecord<U>)
    return RecordTypeOf<U>().name;
  else if constexpr (PointerLike<U>::value)
    return "*" + GoTypeName<typename PointerLike<U>::elem>();
  else if constexpr (std::is_pointer_v<U>)
    return "*" + GoTypeName<std::remove_pointer_t<U>>();
  else if constexpr (MapLike<U>) {
    return "map[" + GoTypeName<typename U::key_type>() + "]" +
           GoTypeName<typename U::mapped_type>();
  } else if constexpr (IsStdArray<U>::value) {
    return "[" + std::to_string(std::tuple_size_v<U>) + "]" + GoTypeName<typename U::value_type>();
  } else if constexpr (SeqLike<U>)
    return "[]" + GoTypeName<typename U::value_type>();
  else
    return "unknown";
}

// ---- typed writing -----------------------------------------------------------------------------

template <class T>
Error Encode(Writer& w, const T& v);

// Opens an object or an array, unless the value would nest deeper than the reader takes.
[[nodiscard]] inline Error Open(Writer& w, bool object) {
  if (w.depth() >= kMaxDepth) return NestedTooDeeply();
  if (object) {
    w.BeginObject();
  } else {
    w.BeginArray();
  }
  return nullptr;
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, Dyn>)
    return v.IsNil();
  else if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>)
    return v == T{};
  else if constexpr (std::is_same_v<T, Duration>)
    return v.count() == 0;
  else if constexpr (StringLike<T> || std::is_same_v<T, Bytes> || std::is_same_v<T, DynMap>) {
    return v.empty();
  } else if constexpr (PointerLike<T>::value || std::is_pointer_v<T>)
    return !v;
  else if constexpr (MapLike<T> || SeqLike<T>)
    return v.begin() == v.end();
  else
    return false;
}

// A map key as text: text as it is, integers in decimal.
template <class K>
bool KeyText(const K& k, std::string* out) {
  if constexpr (StringLike<K>) {
    out->assign(k.data(), k.size());
    return true;
  } else if constexpr (Integer<K> || std::is_enum_v<K>) {
    using I = typename std::conditional_t<std::is_enum_v<K>, std::underlying_type<K>,
                                          std::type_identity<K>>::type;
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<I>(k));
    out->assign(buf, static_cast<size_t>(r.ptr - buf));
    return true;
  } else if constexpr (std::is_same_v<K, Dyn>) {
    return false;  // handled by WriteDyn
  } else {
    return false;
  }
}

template <class M>
Error EncodeMap(Writer& w, const M& m) {
  using K = typename M::key_type;
  if constexpr (std::is_same_v<K, Dyn>) {
    DynMap dm;
    for (const auto& [k, v] : m) dm.Append(k, Dyn(v));
    return WriteDyn(w, Dyn::Map(std::move(dm), Type::Any, TypeOf<typename M::mapped_type>()));
  } else if constexpr (!StringLike<K> && !Integer<K> && !std::is_enum_v<K>) {
    return UnsupportedType(GoTypeName<M>());
  } else {
    if (Error e = Open(w, true)) return e;
    std::string key;
    if (w.sorted() && m.size() > 1) {
      // Text keys are sorted as views of the map's own keys; others as their decimal text.
      using KeyType = std::conditional_t<StringLike<K>, std::string_view, std::string>;
      std::vector<std::pair<KeyType, const typename M::mapped_type*>> items;
      items.reserve(m.size());
      for (const auto& [k, v] : m) {
        if constexpr (StringLike<K>) {
          items.emplace_back(std::string_view(k), &v);
        } else {
          KeyText(k, &key);
          items.emplace_back(key, &v);
        }
      }
      std::sort(items.begin(), items.end(),
                [](const auto& a, const auto& b) { return TextLess(a.first, b.first); });
      for (const auto& [k, v] : items) {
        w.Key(k);
        if (Error e = Encode(w, *v)) return e;
      }
    } else {
      for (const auto& [k, v] : m) {
        KeyText(k, &key);
        w.Key(key);
        if (Error e = Encode(w, v)) return e;
      }
    }
    w.EndObject();
    return nullptr;
  }
}

template <class T>
Error EncodeRecord(Writer& w, const T& v) {
  const auto& infos = FieldsOf<T>();
  const int style = w.style() == Style::kStandard ? 1 : 0;
  if (Error e = Open(w, true)) return e;
  Error err;
  size_t i = 0;
  auto one = [&](const auto& f) {
    const FieldInfo& info = infos[i++];
    if (err || info.skip) return;
    const auto& value = v.*(f.member);
    if (info.omit_empty && IsEmpty(value)) return;
    w.QuotedKey(info.quoted[style]);
    err = Encode(w, value);
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, FieldTuple<T>());
  if (err) return err;
  w.EndObject();
  return nullptr;
}

template <class T>
Error Encode(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, Dyn>) {
    return WriteDyn(w, v);
  } else if constexpr (OwnJson<T>) {
    std::string own = v.TarnJson();
    if (Error e = CheckOwnJson(own, GoTypeName<T>().c_str())) return e;
    w.Raw(own);
    return nullptr;
  } else if constexpr (OwnText<T>) {
    w.String(v.TarnText());
    return nullptr;
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
    return nullptr;
  } else if constexpr (std::is_enum_v<T>) {
    return Encode(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(v);
    } else {
      w.Uint(v);
    }
    return nullptr;
  } else if constexpr (std::is_floating_point_v<T>) {
    return w.Float(static_cast<double>(v), sizeof(T) == 4 ? 32 : 64);
  } else if constexpr (IsComplex<T>::value) {
    return UnsupportedType(GoTypeName<T>());
  } else if constexpr (StringLike<T>) {
    w.String(v);
    return nullptr;
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    if (v) {
      w.String(v);
    } else {
      w.Null();
    }
    return nullptr;
  } else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) {
    w.String(std::string_view(v, strnlen(v, std::extent_v<T>)));
    return nullptr;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.Base64(v.data(), v.size());
    return nullptr;
  } else if constexpr (std::is_same_v<T, Duration>) {
    w.Int(v.count());
    return nullptr;
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return w.Time(v);
  } else if constexpr (std::is_same_v<T, DynMap>) {
    return WriteDyn(w, Dyn::Map(v));
  } else if constexpr (IsRecord<T>) {
    return EncodeRecord(w, v);
  } else if constexpr (PointerLike<T>::value || std::is_pointer_v<T>) {
    if (!v) {
      w.Null();
      return nullptr;
    }
    return Encode(w, *v);
  } else if constexpr (MapLike<T>) {
    return EncodeMap(w, v);
  } else if constexpr (SeqLike<T>) {
    if (Error e = Open(w, false)) return e;
    for (const auto& e : v) {
      if (Error err = Encode(w, e)) return err;
    }
    w.EndArray();
    return nullptr;
  } else if constexpr (requires { Dyn(v); }) {
    return WriteDyn(w, Dyn(v));
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// ---- typed reading -----------------------------------------------------------------------------

template <class T>
bool Decode(Scanner& s, T* v);

// The JSON side of an error about a number: its text, cut short.
inline std::string NumberText(std::string_view text) {
  std::string what = "number ";
  what.append(text.substr(0, 40));
  if (text.size() > 40) what.append("...");
  return what;
}

inline bool NumberMismatch(Scanner& s, std::string_view text, size_t at, const std::string& go) {
  std::string what = NumberText(text);
  s.TypeErrorAt(what, go, at);
  return true;
}

// `go_name` names the target in errors when its C++ type does not (time.Duration).
template <class T>
bool DecodeInteger(Scanner& s, Token t, T* v, const char* go_name = nullptr) {
  using U = std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>;
  using I = typename U::type;
  auto go = [&] { return go_name ? std::string(go_name) : GoTypeName<T>(); };
  if (t != Token::kNumber) return s.Mismatch(s.TokenName(t), go());
  size_t at = s.offset();
  std::string_view text;
  bool integral;
  if (!s.ReadNumber(&text, &integral)) return false;
  I out{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  if (!integral || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return NumberMismatch(s, text, at, go());
  }
  *v = static_cast<T>(out);
  return true;
}

template <class T>
bool DecodeFloat(Scanner& s, Token t, T* v) {
  if (t != Token::kNumber) return s.Mismatch(s.TokenName(t), GoTypeName<T>());
  size_t at = s.offset();
  std::string_view text;
  bool integral;
  if (!s.ReadNumber(&text, &integral)) return false;
  if constexpr (std::is_same_v<T, float>) {
    float f;
    if (!ParseFloat32(text, &f)) return NumberMismatch(s, text, at, GoTypeName<T>());
    *v = f;
  } else {
    double d;
    if (!ParseFloat(text, &d)) return NumberMismatch(s, text, at, GoTypeName<T>());
    *v = static_cast<T>(d);
  }
  return true;
}

// Map keys from text: text as it is, integers parsed in decimal.
template <class K>
bool KeyFromText(std::string_view text, K* k) {
  if constexpr (StringLike<K>) {
    *k = K(text);
    return true;
  } else if constexpr (std::is_enum_v<K>) {
    std::underlying_type_t<K> i{};
    auto r = std::from_chars(text.data(), text.data() + text.size(), i);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
    *k = static_cast<K>(i);
    return true;
  } else if constexpr (Integer<K>) {
    auto r = std::from_chars(text.data(), text.data() + text.size(), *k);
    return r.ec == std::errc() && r.ptr == text.data() + text.size();
  } else {
    return false;
  }
}

template <class M>
bool DecodeMap(Scanner& s, M* m) {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  if constexpr (!StringLike<K> && !Integer<K> && !std::is_enum_v<K>) {
    return s.Mismatch("object", GoTypeName<M>());
  } else {
    if (!s.BeginObject()) return false;
    std::string scratch;
    std::string_view key;
    bool more;
    while (true) {
      size_t at = s.offset();
      if (!s.NextMember(&more, &key, &scratch)) return false;
      if (!more) return true;
      K k{};
      if (!KeyFromText(key, &k)) {
        s.TypeErrorAt(NumberText(key), GoTypeName<K>(), at);
        if (!s.Skip()) return false;
        continue;
      }
      // Every member decodes into a fresh element, as map elements are not addressable in Go.
      V value{};
      if (!Decode(s, &value)) return false;
      (*m)[std::move(k)] = std::move(value);
    }
  }
}

template <class T>
bool DecodeRecord(Scanner& s, T* v) {
  const auto& infos = FieldsOf<T>();
  if (!s.BeginObject()) return false;
  FieldContext ctx{RecordTypeOf<T>().name, {}, s.context()};
  const FieldContext* outer = s.context();
  std::string scratch;
  std::string_view key;
  bool more;
  size_t hint = 0;
  while (true) {
    if (!s.NextMember(&more, &key, &scratch)) return false;
    if (!more) return true;
    size_t idx = FindField(infos, key, hint);
    if (idx == static_cast<size_t>(-1)) {
      if (!s.Skip()) return false;
      continue;
    }
    hint = idx + 1;
    ctx.key = infos[idx].key;
    s.set_context(&ctx);
    bool ok = true;
    size_t i = 0;
    std::apply(
        [&](const auto&... f) { ((i++ == idx ? (ok = Decode(s, &(v->*(f.member))), 0) : 0), ...); },
        FieldTuple<T>());
    s.set_context(outer);
    if (!ok) return false;
  }
}

template <class T>
bool DecodeValue(Scanner& s, Token t, T* v) {
  if constexpr (std::is_same_v<T, Dyn>) {
    return ReadDyn(s, v);
  } else if constexpr (OwnFromJson<T>) {
    std::string_view raw;
    if (!s.RawValue(&raw)) return false;
    if (Error e = v->TarnFromJson(raw)) s.Fail(e);
    return true;
  } else if constexpr (OwnFromText<T>) {
    if (t == Token::kNull) return s.ReadNull();
    if (t != Token::kString) return s.Mismatch(s.TokenName(t), GoTypeName<T>());
    std::string text;
    if (!s.ReadString(&text)) return false;
    if (Error e = v->TarnFromText(text)) s.Fail(e);
    return true;
  } else if constexpr (std::is_same_v<T, DynMap>) {
    if (t == Token::kNull) {
      *v = DynMap();
      return s.ReadNull();
    }
    if (t != Token::kObject) return s.Mismatch(s.TokenName(t), GoTypeName<T>());
    Dyn d;
    if (!ReadDyn(s, &d)) return false;
    for (const auto& [k, e] : d.AsMap()) v->Set(k, e);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (t == Token::kNull) return s.ReadNull();
    if (t != Token::kTrue && t != Token::kFalse) return s.Mismatch(s.TokenName(t), "bool");
    return s.ReadBool(v);
  } else if constexpr (Integer<T> || std::is_enum_v<T>) {
    if (t == Token::kNull) return s.ReadNull();
    return DecodeInteger(s, t, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (t == Token::kNull) return s.ReadNull();
    return DecodeFloat(s, t, v);
  } else if constexpr (std::is_same_v<T, Duration>) {
    if (t == Token::kNull) return s.ReadNull();
    int64_t ns = v->count();
    if (!DecodeInteger(s, t, &ns, "time.Duration")) return false;
    *v = Duration(ns);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (t == Token::kNull) return s.ReadNull();
    if (t != Token::kString) return s.Mismatch(s.TokenName(t), "string");
    return s.ReadString(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (t == Token::kNull) {
      v->clear();
      return s.ReadNull();
    }
    if (t == Token::kArray) {
      std::vector<uint8_t>& seq = *v;
      if (!s.BeginArray()) return false;
      size_t n = 0;
      bool more;
      while (true) {
        if (!s.NextElement(&more)) return false;
        if (!more) break;
        if (n >= seq.size()) seq.emplace_back();
        if (!Decode(s, &seq[n])) return false;
        ++n;
      }
      seq.resize(n);
      return true;
    }
    if (t != Token::kString) return s.Mismatch(s.TokenName(t), "[]uint8");
    std::string text;
    if (!s.ReadString(&text)) return false;
    size_t bad = 0;
    if (!DecodeBase64(text, v, &bad)) {
      s.Fail(NewTextError("illegal base64 data at input byte " + std::to_string(bad)));
    }
    return true;
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    if (t == Token::kNull) return s.ReadNull();
    if (t != Token::kString) return s.Mismatch(s.TokenName(t), "time.Time");
    std::string text;
    if (!s.ReadString(&text)) return false;
    if (!ParseTime(text, v)) {
      s.Fail(NewTextError("parsing time \"" + text.substr(0, 64) +
                          "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse"));
    }
    return true;
  } else if constexpr (IsRecord<T>) {
    if (t == Token::kNull) return s.ReadNull();
    if (t != Token::kObject) return s.Mismatch(s.TokenName(t), GoTypeName<T>());
    return DecodeRecord(s, v);
  } else if constexpr (PointerLike<T>::value) {
    using E = typename PointerLike<T>::elem;
    if (t == Token::kNull) {
      v->reset();
      return s.ReadNull();
    }
    if (!*v) {
      if constexpr (std::is_same_v<T, std::optional<E>>) {
        v->emplace();
      } else if constexpr (std::is_same_v<T, std::shared_ptr<E>>) {
        *v = std::make_shared<E>();
      } else {
        *v = std::make_unique<E>();
      }
    }
    return DecodeValue(s, t, &**v);
  } else if constexpr (MapLike<T>) {
    if (t == Token::kNull) {
      v->clear();
      return s.ReadNull();
    }
    if (t != Token::kObject) return s.Mismatch(s.TokenName(t), GoTypeName<T>());
    return DecodeMap(s, v);
  } else if constexpr (IsStdArray<T>::value) {
    if (t == Token::kNull) return s.ReadNull();
    if (t != Token::kArray) return s.Mismatch(s.TokenName(t), GoTypeName<T>());
    if (!s.BeginArray()) return false;
    size_t n = 0;
    bool more;
    while (true) {
      if (!s.NextElement(&more)) return false;
      if (!more) break;
      if (n < v->size()) {
        if (!Decode(s, &(*v)[n])) return false;
      } else if (!s.Skip()) {
        return false;
      }
      ++n;
    }
    for (; n < v->size(); ++n) (*v)[n] = typename T::value_type{};
    return true;
  } else if constexpr (SeqLike<T> && requires { v->emplace_back(); }) {
    if (t == Token::kNull) {
      v->clear();
      return s.ReadNull();
    }
    if (t != Token::kArray) return s.Mismatch(s.TokenName(t), GoTypeName<T>());
    if (!s.BeginArray()) return false;
    size_t n = 0;
    bool more;
    while (true) {
      if (!s.NextElement(&more)) return false;
      if (!more) break;
      if (n >= v->size()) {
        // Lists are mostly short: start with room for a few, not one at a time.
        if constexpr (requires { v->reserve(4); }) {
          if (v->capacity() == 0) v->reserve(4);
        }
        v->emplace_back();
      }
      if (!Decode(s, &(*v)[n])) return false;
      ++n;
    }
    v->resize(n);
    return true;
  } else if constexpr (IsComplex<T>::value) {
    if (t == Token::kNull) return s.ReadNull();
    return s.Mismatch(s.TokenName(t), GoTypeName<T>());
  } else {
    static_assert(sizeof(T) == 0, "type cannot be read from JSON");
  }
}

template <class T>
bool Decode(Scanner& s, T* v) {
  Token t = s.Peek();
  if (t == Token::kEnd) return s.Syntax("unexpected end of JSON input");
  if (t == Token::kBad) return s.BadValue();
  return DecodeValue(s, t, v);
}

}  // namespace detail

// Writes v in the framework style.
template <class T>
[[nodiscard]] std::pair<std::string, Error> Marshal(const T& v) {
  std::string out;
  Writer w(&out, Style::kFramework);
  if (Error e = detail::Encode(w, v)) return {std::string(), e};
  return {std::move(out), nullptr};
}

// Writes v in the standard style: map keys sorted, <, > and & escaped.
template <class T>
[[nodiscard]] std::pair<std::string, Error> MarshalSorted(const T& v) {
  std::string out;
  Writer w(&out, Style::kStandard);
  if (Error e = detail::Encode(w, v)) return {std::string(), e};
  return {std::move(out), nullptr};
}

// Reads JSON text into *v (see the top of this file).
template <class T>
Error Unmarshal(std::string_view data, T* v) {
  if (v == nullptr) return NewTextError("json: Unmarshal(nil *" + detail::GoTypeName<T>() + ")");
  Scanner s(data);
  if (!detail::Decode(s, v)) return s.error();
  s.Finish();
  return s.error();
}

template <class T>
Error DecodeTarget(std::string_view data, void* object) {
  return Unmarshal(data, static_cast<T*>(object));
}

extern template Error DecodeTarget<Dyn>(std::string_view, void*);
extern template Error DecodeTarget<DynMap>(std::string_view, void*);
extern template Error DecodeTarget<std::string>(std::string_view, void*);
extern template Error DecodeTarget<bool>(std::string_view, void*);
extern template Error DecodeTarget<int32_t>(std::string_view, void*);
extern template Error DecodeTarget<int64_t>(std::string_view, void*);
extern template Error DecodeTarget<uint32_t>(std::string_view, void*);
extern template Error DecodeTarget<uint64_t>(std::string_view, void*);
extern template Error DecodeTarget<double>(std::string_view, void*);

}  // namespace tarn::json
