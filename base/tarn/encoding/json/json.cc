/*
 * Writes Dyn values as JSON and holds the untemplated helpers that the typed reader and writer in
 * the header call. WriteDyn switches on the value's type and recurses through lists, maps, records
 * and pointers, sending output to one Writer whose style decides key order and escaping.
 * Containers start through detail::Open, which refuses values nested too deeply. Records reached
 * through a Dyn use field plans that ParseField builds once per type and a table shared by all
 * threads keeps. Marshal and MarshalSorted differ here only in the style they give the Writer.
 */
#include "tarn/encoding/json/json.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "tarn/core/dyn/empty.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::json {
namespace detail {

// Does the tag parsing and key quoting once, so that writing a record only copies ready text. The
// tag "id,omitempty" on a member Id gives the key id, omit_empty set, and "id": with its colon in
// both quoted forms. Index 0 is the framework style and 1 the standard one; the record writers
// pick by the same numbers.
FieldInfo ParseField(const char* name, const char* tag) {
  FieldInfo f;
  f.key = name;
  if (auto v = RecordType::TagValue(tag, "json")) {
    std::string_view t = *v;
    // Only a tag of exactly "-" leaves the field out; "-," goes to the other branch and names the
    // field "-".
    if (t == "-") {
      f.skip = true;
    } else {
      size_t comma = t.find(',');
      std::string_view key = t.substr(0, comma);
      if (!key.empty()) f.key = std::string(key);
      // Each turn drops the text up to the last comma found and looks at the next option; the last
      // option ends at npos. Options other than omitempty are passed over.
      while (comma != std::string_view::npos) {
        t.remove_prefix(comma + 1);
        comma = t.find(',');
        if (t.substr(0, comma) == "omitempty") f.omit_empty = true;
      }
    }
  }
  AppendQuoted(&f.quoted[0], f.key, Style::kFramework);
  f.quoted[0].push_back(':');
  AppendQuoted(&f.quoted[1], f.key, Style::kStandard);
  f.quoted[1].push_back(':');
  return f;
}

namespace {
// Keys are short: a byte loop beats a call to memcmp.
inline bool SameKey(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
}  // namespace

// Tries the hint, then an exact match over all fields, then one without regard to case. The exact
// pass has to finish first: with fields "ID" and "id", the key "id" must not stop at "ID". The
// hint may be one past the end, as it is after the last field matched, hence the bounds check.
// Skipped fields never match.
size_t FindField(const std::vector<FieldInfo>& fields, std::string_view key, size_t hint) {
  if (hint < fields.size() && !fields[hint].skip && SameKey(fields[hint].key, key)) return hint;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].skip && SameKey(fields[i].key, key)) return i;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].skip && xfmt::EqualFold(fields[i].key, key)) return i;
  }
  return static_cast<size_t>(-1);
}

Error CheckOwnJson(std::string_view json, const char* type_name) {
  Scanner s(json);
  if (s.Skip() && s.Finish()) return nullptr;
  return NewTextError(std::string("json: error calling MarshalJSON for type ") + type_name + ": " +
                      s.error().Text());
}

// The text must already be a well-formed number: where from_chars fails, only an infinite result
// is refused, so other text would pass as 0.
bool ParseFloat32(std::string_view text, float* v) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), *v);
  if (r.ec == std::errc()) return true;
  // from_chars reports overflow and underflow alike and leaves *v alone. strtof tells them apart:
  // "1e60" becomes infinite and is refused, "1e-60" becomes 0 and is taken. It needs a terminated
  // string, hence the copy.
  std::string copy(text);
  float f = std::strtof(copy.c_str(), nullptr);
  if (std::isinf(f)) return false;
  *v = f;
  return true;
}

}  // namespace detail

namespace {

using detail::FieldInfo;

// Field plans of the records met through a Dyn, made once per record type.
struct Plans {
  // Guards byType: shared for lookups, exclusive for inserts.
  std::shared_mutex mu;
  // Entries are never erased or changed, and a rehash does not move them, so PlanOf can return
  // references that outlive its lock.
  std::unordered_map<const RecordType*, std::vector<FieldInfo>> byType;
};

const std::vector<FieldInfo>& PlanOf(const RecordType* type) {
  static NeverDestroyed<Plans> plans{};
  Plans& p = plans.value;
  {
    std::shared_lock lock(p.mu);
    auto it = p.byType.find(type);
    if (it != p.byType.end()) return it->second;
  }
  // Built without a lock. Two threads may both build a plan for one type; emplace keeps the first
  // and both get that one.
  std::vector<FieldInfo> plan;
  for (const auto& f : type->fields) plan.push_back(detail::ParseField(f.name, f.tag));
  std::unique_lock lock(p.mu);
  return p.byType.emplace(type, std::move(plan)).first->second;
}

// Go's name of a Dyn type, for error texts: the containers go by their kind; every other type by
// its name.
std::string DynTypeName(Type t) {
  switch (t) {
    case Type::Chan:
      return "chan";
    case Type::Record:
      return "struct";
    case Type::Map:
      return "map";
    case Type::List:
      return "slice";
    case Type::Array:
      return "array";
    case Type::Pointer:
      return "pointer";
    case Type::Nil:
      return "nil";
    default:
      return xfmt::BasicTypeName(t);
  }
}

// JSON writes a zero time point and keeps Go's rules for the complex and opaque kinds, so
// ",omitempty" never drops those; every other kind is empty as for the other codecs.
bool DynIsEmpty(const Dyn& v) {
  switch (v.type()) {
    case Type::Time:
    case Type::Complex64:
    case Type::Complex128:
    case Type::Func:
    case Type::Chan:
    case Type::Interface:
    case Type::UnsafePointer:
    case Type::Any:
      return false;
    default:
      return IsEmptyValue(v);
  }
}

// A map key as text: text as it is, integers in decimal; false for other kinds.
bool DynKeyText(const Dyn& k, std::string* out) {
  switch (k.type()) {
    case Type::String:
      *out = k.AsString();
      return true;
    case Type::Int:
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
    case Type::Duration:
      *out = std::to_string(k.AsInt());
      return true;
    case Type::Uint:
    case Type::Uint8:
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
    case Type::Uintptr:
      *out = std::to_string(k.AsUint());
      return true;
    case Type::Pointer:
      // A pointer key is written as what it points to; a null pointer has no text.
      if (const Dyn* d = k.Deref()) return DynKeyText(*d, out);
      return false;
    default:
      return false;
  }
}

// Names the map by its key and element kinds: a list key in a map of maps reads "map[slice]map".
Error UnsupportedMap(const Dyn& map, const Dyn& key) {
  return UnsupportedType("map[" + DynTypeName(key.type()) + "]" + DynTypeName(map.elem()));
}

// On an unsupported key or a failing value the error returns at once, possibly with part of the
// map already written; Marshal and MarshalSorted then drop their whole output.
Error WriteDynMap(Writer& w, const Dyn& v) {
  const DynMap& m = v.AsMap();
  std::string key;
  if (w.sorted() && m.size() > 1) {
    // Keys are sorted as views: text keys point into the map, other keys into `numbers`. Small
    // maps sort on the stack.
    struct Item {
      std::string_view key;
      const Dyn* value;
    };
    constexpr size_t kSmall = 16;
    Item small[kSmall];
    std::vector<Item> large;
    Item* items = small;
    if (m.size() > kSmall) {
      large.resize(m.size());
      items = large.data();
    }
    size_t n = 0;
    std::vector<std::string> numbers;
    for (const auto& [k, e] : m) {
      if (k.type() == Type::String) {
        items[n++] = {k.AsString(), &e};
        continue;
      }
      if (!DynKeyText(k, &key)) return UnsupportedMap(v, k);
      // The views in items point into these strings, and a short string keeps its characters
      // inside itself. Room for every key up front means push_back never moves them; without it
      // the earlier views would dangle.
      if (numbers.empty()) numbers.reserve(m.size());
      numbers.push_back(std::move(key));
      items[n++] = {numbers.back(), &e};
    }
    // Integer keys sort by their text, so 10 comes before 2. An integer key 1 and a text key "1"
    // give equal texts, and both are written.
    auto less = [](const Item& a, const Item& b) { return detail::TextLess(a.key, b.key); };
    if (n <= kSmall) {
      // Insertion sort; the strict comparison leaves entries with equal keys in map order, which
      // std::sort below does not promise.
      for (size_t i = 1; i < n; ++i) {
        Item x = items[i];
        size_t j = i;
        for (; j > 0 && less(x, items[j - 1]); --j) items[j] = items[j - 1];
        items[j] = x;
      }
    } else {
      std::sort(items, items + n, less);
    }
    if (Error err = detail::Open(w, true)) return err;
    for (size_t i = 0; i < n; ++i) {
      w.Key(items[i].key);
      if (Error err = WriteDyn(w, *items[i].value)) return err;
    }
    w.EndObject();
    return nullptr;
  }
  if (Error err = detail::Open(w, true)) return err;
  for (const auto& [k, e] : m) {
    if (k.type() == Type::String) {
      w.Key(k.AsString());
    } else {
      if (!DynKeyText(k, &key)) return UnsupportedMap(v, k);
      w.Key(key);
    }
    if (Error err = WriteDyn(w, e)) return err;
  }
  w.EndObject();
  return nullptr;
}

Error WriteDynRecord(Writer& w, const Dyn& v) {
  const RecordRef& r = v.AsRecord();
  if (!r.type || !r.object) {
    w.Null();
    return nullptr;
  }
  const auto& plan = PlanOf(r.type);
  const int style = w.style() == Style::kStandard ? 1 : 0;
  if (Error err = detail::Open(w, true)) return err;
  // The plan has one entry per field, skipped ones included, so i indexes both the plan and the
  // type's fields.
  for (size_t i = 0; i < plan.size(); ++i) {
    if (plan[i].skip) continue;
    const RecordField& f = r.type->fields[i];
    Dyn value = f.get(r.object.get(), f);
    if (plan[i].omit_empty && DynIsEmpty(value)) continue;
    w.QuotedKey(plan[i].quoted[style]);
    if (Error err = WriteDyn(w, value)) return err;
  }
  w.EndObject();
  return nullptr;
}

}  // namespace

Error WriteDyn(Writer& w, const Dyn& v) {
  switch (v.type()) {
    case Type::Nil:
      w.Null();
      return nullptr;
    case Type::Bool:
      w.Bool(v.AsBool());
      return nullptr;
    case Type::Int:
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
    case Type::Duration:
      w.Int(v.AsInt());
      return nullptr;
    case Type::Uint:
    case Type::Uint8:
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
    case Type::Uintptr:
      w.Uint(v.AsUint());
      return nullptr;
    // The width goes along because AsFloat alone loses it: a float32 of 0.1 widened to double is
    // 0.10000000149011612.
    case Type::Float32:
      return w.Float(v.AsFloat(), 32);
    case Type::Float64:
      return w.Float(v.AsFloat(), 64);
    case Type::String:
      w.String(v.AsString());
      return nullptr;
    case Type::Bytes: {
      const Bytes& b = v.AsBytes();
      w.Base64(b.data(), b.size());
      return nullptr;
    }
    case Type::Time:
      return w.Time(v.AsTime());
    case Type::List:
      // A null list becomes null, while an empty one that is not null goes on to the array case
      // and becomes an empty array.
      if (v.IsNullRef()) {
        w.Null();
        return nullptr;
      }
      [[fallthrough]];
    case Type::Array: {
      if (Error err = detail::Open(w, false)) return err;
      for (const Dyn& e : v.AsList()) {
        if (Error err = WriteDyn(w, e)) return err;
      }
      w.EndArray();
      return nullptr;
    }
    case Type::Map:
      if (v.IsNullRef()) {
        w.Null();
        return nullptr;
      }
      return WriteDynMap(w, v);
    case Type::Record:
      return WriteDynRecord(w, v);
    case Type::Pointer: {
      const Dyn* d = v.Deref();
      if (!d) {
        w.Null();
        return nullptr;
      }
      return WriteDyn(w, *d);
    }
    case Type::Interface:
      // Only an interface holding zero can be written, as null; any other is an error.
      if (v.AsUint() == 0) {
        w.Null();
        return nullptr;
      }
      return UnsupportedType(DynTypeName(v.type()));
    case Type::Complex64:
    case Type::Complex128:
    case Type::Func:
    case Type::Chan:
    case Type::UnsafePointer:
    case Type::Any:
      return UnsupportedType(DynTypeName(v.type()));
  }
  return UnsupportedType(DynTypeName(v.type()));
}

std::pair<std::string, Error> Marshal(const Dyn& v) {
  std::string out;
  Writer w(&out, Style::kFramework);
  if (Error e = WriteDyn(w, v)) return {std::string(), e};
  return {std::move(out), nullptr};
}

std::pair<std::string, Error> MarshalSorted(const Dyn& v) {
  std::string out;
  Writer w(&out, Style::kStandard);
  if (Error e = WriteDyn(w, v)) return {std::string(), e};
  return {std::move(out), nullptr};
}

Error Unmarshal(std::string_view data, Dyn* out) {
  if (out == nullptr) return NewTextError("json: Unmarshal(nil *interface {})");
  return ParseDyn(data, out);
}

std::pair<std::string, Error> codec::Marshal(const Dyn& value) const {
  return json::Marshal(value);
}

Error codec::Unmarshal(std::string_view data, encoding::Target target) const {
  if (Dyn* d = target.As<Dyn>()) return json::Unmarshal(data, d);
  return target.FillFromJson(data);
}

namespace {
NeverDestroyed<codec> default_codec;
}  // namespace

codec* const DefaultCodec = &default_codec.value;

// These match the extern template declarations in the header, which keep other sources from
// instantiating them. A type added to one list must be added to the other, or linking can fail.
template Error DecodeTarget<Dyn>(std::string_view, void*);
template Error DecodeTarget<DynMap>(std::string_view, void*);
template Error DecodeTarget<std::string>(std::string_view, void*);
template Error DecodeTarget<bool>(std::string_view, void*);
template Error DecodeTarget<int32_t>(std::string_view, void*);
template Error DecodeTarget<int64_t>(std::string_view, void*);
template Error DecodeTarget<uint32_t>(std::string_view, void*);
template Error DecodeTarget<uint64_t>(std::string_view, void*);
template Error DecodeTarget<double>(std::string_view, void*);

}  // namespace tarn::json
