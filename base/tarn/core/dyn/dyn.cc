#include "tarn/core/dyn/dyn.h"

#include <cstring>
#include <functional>

namespace tarn {

Kind KindOf(Type t) {
  switch (t) {
    case Type::Nil:
      return Kind::Invalid;
    case Type::Bool:
      return Kind::Bool;
    case Type::Int:
      return Kind::Int;
    case Type::Int8:
      return Kind::Int8;
    case Type::Int16:
      return Kind::Int16;
    case Type::Int32:
      return Kind::Int32;
    case Type::Int64:
      return Kind::Int64;
    case Type::Uint:
      return Kind::Uint;
    case Type::Uint8:
      return Kind::Uint8;
    case Type::Uint16:
      return Kind::Uint16;
    case Type::Uint32:
      return Kind::Uint32;
    case Type::Uint64:
      return Kind::Uint64;
    case Type::Uintptr:
      return Kind::Uintptr;
    case Type::Float32:
      return Kind::Float32;
    case Type::Float64:
      return Kind::Float64;
    case Type::Complex64:
      return Kind::Complex64;
    case Type::Complex128:
      return Kind::Complex128;
    case Type::String:
      return Kind::String;
    case Type::Bytes:
      return Kind::Slice;
    case Type::Duration:
      return Kind::Int64;
    case Type::Time:
      return Kind::Struct;
    case Type::Array:
      return Kind::Array;
    case Type::List:
      return Kind::Slice;
    case Type::Map:
      return Kind::Map;
    case Type::Record:
      return Kind::Struct;
    case Type::Pointer:
      return Kind::Pointer;
    case Type::Func:
      return Kind::Func;
    case Type::Chan:
      return Kind::Chan;
    case Type::Interface:
      return Kind::Interface;
    case Type::UnsafePointer:
      return Kind::UnsafePointer;
    case Type::Any:
      return Kind::Interface;
  }
  return Kind::Invalid;
}

Dyn Dyn::Signed(Type t, int64_t v) {
  Dyn d;
  d.type_ = t;
  switch (t) {  // keep the value within its width, as the C++ type would
    case Type::Int8:
      v = static_cast<int8_t>(v);
      break;
    case Type::Int16:
      v = static_cast<int16_t>(v);
      break;
    case Type::Int32:
      v = static_cast<int32_t>(v);
      break;
    default:
      break;
  }
  d.s_.i = v;
  return d;
}

Dyn Dyn::Unsigned(Type t, uint64_t v) {
  Dyn d;
  d.type_ = t;
  switch (t) {
    case Type::Uint8:
      v = static_cast<uint8_t>(v);
      break;
    case Type::Uint16:
      v = static_cast<uint16_t>(v);
      break;
    case Type::Uint32:
      v = static_cast<uint32_t>(v);
      break;
    default:
      break;
  }
  d.s_.u = v;
  return d;
}

Dyn Dyn::Float(Type t, double v) {
  Dyn d;
  d.type_ = t;
  d.s_.f = t == Type::Float32 ? static_cast<double>(static_cast<float>(v)) : v;
  return d;
}

Dyn Dyn::Complex(Type t, std::complex<double> v) {
  Dyn d;
  d.type_ = t;
  if (t == Type::Complex64) {
    d.s_.f = static_cast<float>(v.real());
    d.im_ = static_cast<float>(v.imag());
  } else {
    d.s_.f = v.real();
    d.im_ = v.imag();
  }
  return d;
}

Dyn Dyn::Text(std::string v) {
  Dyn d;
  d.type_ = Type::String;
  d.ref_ = std::make_shared<const std::string>(std::move(v));
  return d;
}

Dyn Dyn::ByteSeq(Bytes v) {
  Dyn d;
  d.type_ = Type::Bytes;
  d.ref_ = std::make_shared<const Bytes>(std::move(v));
  return d;
}

Dyn Dyn::List(DynList items, Type elem) {
  Dyn d;
  d.type_ = Type::List;
  d.elem_ = elem;
  d.ref_ = std::make_shared<const DynList>(std::move(items));
  return d;
}

Dyn Dyn::Array(DynList items, Type elem) {
  Dyn d = List(std::move(items), elem);
  d.type_ = Type::Array;
  return d;
}

Dyn Dyn::NullList(Type elem) {
  Dyn d;
  d.type_ = Type::List;
  d.elem_ = elem;
  return d;
}

Dyn Dyn::Map(DynMap m, Type key, Type elem) {
  Dyn d;
  d.type_ = Type::Map;
  d.key_ = key;
  d.elem_ = elem;
  d.ref_ = std::make_shared<const DynMap>(std::move(m));
  return d;
}

Dyn Dyn::NullMap(Type key, Type elem) {
  Dyn d;
  d.type_ = Type::Map;
  d.key_ = key;
  d.elem_ = elem;
  return d;
}

Dyn Dyn::Record(RecordRef r) {
  Dyn d;
  d.type_ = Type::Record;
  d.ref_ = std::make_shared<const RecordRef>(std::move(r));
  return d;
}

Dyn Dyn::Pointer(Dyn target, Type elem) {
  Dyn d;
  d.type_ = Type::Pointer;
  d.elem_ = elem;
  d.ref_ = std::make_shared<const Dyn>(std::move(target));
  return d;
}

Dyn Dyn::NullPointer(Type elem) {
  Dyn d;
  d.type_ = Type::Pointer;
  d.elem_ = elem;
  return d;
}

Dyn Dyn::Other(Type t, uint64_t address) {
  Dyn d;
  d.type_ = t;
  d.s_.u = address;
  return d;
}

Dyn Dyn::Named(const char* type_name) const {
  Dyn d = *this;
  d.type_name_ = type_name;
  return d;
}

Dyn Dyn::Boolean(bool v) {
  Dyn d;
  d.type_ = Type::Bool;
  d.s_.b = v;
  return d;
}

Dyn Dyn::Time(TimePoint t) {
  Dyn d;
  d.type_ = Type::Time;
  d.ref_ = std::make_shared<const TimePoint>(std::move(t));
  return d;
}

namespace {
const std::string kEmptyString;
const Bytes kEmptyBytes;
const DynList kEmptyList;
const DynMap kEmptyMap;
const TimePoint kZeroTime;
const RecordRef kNoRecord;
}  // namespace

// A mismatched accessor gives the empty value instead of reinterpreting another type's storage.
const std::string& Dyn::AsString() const {
  return ref_ && type_ == Type::String ? *static_cast<const std::string*>(ref_.get())
                                       : kEmptyString;
}
const Bytes& Dyn::AsBytes() const {
  return ref_ && type_ == Type::Bytes ? *static_cast<const Bytes*>(ref_.get()) : kEmptyBytes;
}
const TimePoint& Dyn::AsTime() const {
  return ref_ && type_ == Type::Time ? *static_cast<const TimePoint*>(ref_.get()) : kZeroTime;
}
const DynList& Dyn::AsList() const {
  return ref_ && (type_ == Type::List || type_ == Type::Array)
             ? *static_cast<const DynList*>(ref_.get())
             : kEmptyList;
}
const DynMap& Dyn::AsMap() const {
  return ref_ && type_ == Type::Map ? *static_cast<const DynMap*>(ref_.get()) : kEmptyMap;
}
const RecordRef& Dyn::AsRecord() const {
  return ref_ && type_ == Type::Record ? *static_cast<const RecordRef*>(ref_.get()) : kNoRecord;
}
const Dyn* Dyn::Deref() const {
  return type_ == Type::Pointer ? static_cast<const Dyn*>(ref_.get()) : nullptr;
}

const Dyn& Dyn::Indirect() const {
  static const Dyn kNothing;
  const Dyn* d = this;
  while (d->type_ == Type::Pointer) {
    d = d->Deref();
    if (!d) return kNothing;
  }
  return *d;
}

// ---- DynMap -----------------------------------------------------------------------------------

namespace {
constexpr size_t kIndexThreshold = 32;

bool KeyEquals(const Dyn& a, const Dyn& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::Nil:
      return true;
    case Type::String:
      return a.AsString() == b.AsString();
    case Type::Bool:
      return a.AsBool() == b.AsBool();
    case Type::Float32:
    case Type::Float64:
      return a.AsFloat() == b.AsFloat();
    case Type::Int:
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
    case Type::Duration:
      return a.AsInt() == b.AsInt();
    case Type::Uint:
    case Type::Uint8:
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
    case Type::Uintptr:
      return a.AsUint() == b.AsUint();
    default:
      return false;
  }
}

size_t KeyHash(const Dyn& k) {
  switch (k.type()) {
    case Type::String:
      return std::hash<std::string_view>()(k.AsString());
    case Type::Float32:
    case Type::Float64:
      return std::hash<double>()(k.AsFloat());
    default:
      return std::hash<uint64_t>()(k.AsUint()) ^ static_cast<size_t>(k.type());
  }
}
}  // namespace

DynMap::DynMap(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) Set(e.first, e.second);
}

size_t DynMap::FindPos(const Dyn& key) const {
  if (key.type() == Type::String) return FindPos(std::string_view(key.AsString()));
  if (index_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (KeyEquals(entries_[i].first, key)) return i;
    }
    return kNotFound;
  }
  auto [lo, hi] = index_.equal_range(KeyHash(key));
  size_t best = kNotFound;
  for (auto it = lo; it != hi; ++it) {
    if (it->second < best && KeyEquals(entries_[it->second].first, key)) best = it->second;
  }
  return best;
}

size_t DynMap::FindPos(std::string_view key) const {
  auto matches = [&](size_t i) {
    const Dyn& k = entries_[i].first;
    return k.type() == Type::String && k.AsString() == key;
  };
  if (index_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (matches(i)) return i;
    }
    return kNotFound;
  }
  auto [lo, hi] = index_.equal_range(std::hash<std::string_view>()(key));
  size_t best = kNotFound;
  for (auto it = lo; it != hi; ++it) {
    if (it->second < best && matches(it->second)) best = it->second;
  }
  return best;
}

const Dyn* DynMap::Find(const Dyn& key) const {
  size_t i = FindPos(key);
  return i == kNotFound ? nullptr : &entries_[i].second;
}

const Dyn* DynMap::Find(std::string_view key) const {
  size_t i = FindPos(key);
  return i == kNotFound ? nullptr : &entries_[i].second;
}

void DynMap::Set(Dyn key, Dyn value) {
  size_t i = FindPos(key);
  if (i != kNotFound) {
    entries_[i].second = std::move(value);
    return;
  }
  Append(std::move(key), std::move(value));
}

void DynMap::Append(Dyn key, Dyn value) {
  entries_.emplace_back(std::move(key), std::move(value));
  if (!index_.empty()) {
    IndexEntry(entries_.size() - 1);
  } else if (entries_.size() >= kIndexThreshold) {
    index_.reserve(entries_.size() * 2);
    for (size_t i = 0; i < entries_.size(); ++i) IndexEntry(i);
  }
}

void DynMap::IndexEntry(size_t i) { index_.emplace(KeyHash(entries_[i].first), i); }

// ---- record tags ------------------------------------------------------------------------------

std::optional<std::string_view> RecordType::TagValue(const char* tag, std::string_view key) {
  // Struct tag syntax: key:"value" pairs separated by blanks.
  std::string_view s = tag ? tag : "";
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    s.remove_prefix(i);
    if (s.empty()) break;
    size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon + 1 >= s.size() || s[colon + 1] != '"') break;
    std::string_view name = s.substr(0, colon);
    size_t end = colon + 2;
    while (end < s.size() && s[end] != '"') {
      if (s[end] == '\\') ++end;
      ++end;
    }
    if (end >= s.size()) break;
    std::string_view value = s.substr(colon + 2, end - colon - 2);
    if (name == key) return value;
    s.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace tarn
