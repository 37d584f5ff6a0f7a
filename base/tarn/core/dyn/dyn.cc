/*
 * Builds and reads the dynamic value type, looks up and indexes its map container, and parses
 * record tags. The static makers either write a scalar inline or go through Hold, which puts the
 * object and its reference count in one heap block that Holding attaches to the value. The
 * reference accessors check the type tag before they touch that node and fall back to shared empty
 * objects. DynMap keeps its entries in insertion order; FindPos scans them while the index is
 * empty and probes the index otherwise. Append and Reindex keep that index in step with the
 * entries, and lookups rely on equal keys having equal hashes.
 */
#include "tarn/core/dyn/dyn.h"

#include <cstring>
#include <functional>

#include "tarn/core/lifetime/never_destroyed.h"

namespace tarn {

// Several types share a kind, so the mapping can't be reversed: Bytes and List both give Slice,
// Time and Record give Struct, and Duration gives Int64. The switch has no default, which lets a
// compiler warn when a new Type has no case.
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
  // Reached only for a number that is not one of the enumerators.
  return Kind::Invalid;
}

namespace {

// A value shared on its own: the block and the node in one allocation.
template <class T>
struct Solo final : dyn_detail::Block {
  template <class... A>
  explicit Solo(A&&... a) : value(std::forward<A>(a)...) {
    // Release knows only the base Block, which has no virtual destructor, so this function casts
    // back to the exact Solo type for the value's destructor to run.
    destroy = [](dyn_detail::Block* b) { delete static_cast<Solo*>(b); };
  }
  T value;
};

}  // namespace

// Four one-byte tags padded to 8 bytes, the name pointer of 8 and the payload of 16 make 32.
static_assert(sizeof(Dyn) == 32, "a Dyn is four words");

// Takes over one count the caller already has and does not call Retain. A new Solo starts at refs
// 1, which this value then owns.
Dyn Dyn::Holding(Type t, const void* obj, dyn_detail::Block* owner) {
  Dyn d;
  d.type_ = t;
  d.p_.r = Ref{obj, owner};
  // A null reference has no owner, so it must be kNoRef; otherwise Drop would release a null
  // block.
  d.ref_ = obj ? kCounted : kNoRef;
  return d;
}

// The node pointer addresses the value inside the Solo, while the owner pointer addresses the Solo
// itself, so one allocation serves both.
template <class T, class... A>
Dyn Dyn::Hold(Type t, A&&... a) {
  auto* solo = new Solo<T>(std::forward<A>(a)...);
  return Holding(t, &solo->value, solo);
}

Dyn Dyn::Signed(Type t, int64_t v) {
  Dyn d;
  d.type_ = t;
  switch (t) {  // keep the value within its width, as the C++ type would
    case Type::Int8:
      // Values out of range wrap: 300 as Int8 is stored as 44 (300 - 256). The result is
      // sign-extended back to 64 bits, so AsInt needs no knowledge of the width.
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
  d.p_.s.v.i = v;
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
    // The 64-bit types need no narrowing.
    default:
      break;
  }
  d.p_.s.v.u = v;
  return d;
}

Dyn Dyn::Float(Type t, double v) {
  Dyn d;
  d.type_ = t;
  // Rounding through float drops the digits a Float32 can't hold, so 0.1 is stored as about
  // 0.100000001, and two doubles that round to the same float compare equal as keys.
  d.p_.s.v.f = t == Type::Float32 ? static_cast<double>(static_cast<float>(v)) : v;
  return d;
}

Dyn Dyn::Complex(Type t, std::complex<double> v) {
  Dyn d;
  d.type_ = t;
  if (t == Type::Complex64) {
    d.p_.s.v.f = static_cast<float>(v.real());
    d.p_.s.im = static_cast<float>(v.imag());
  } else {
    d.p_.s.v.f = v.real();
    d.p_.s.im = v.imag();
  }
  return d;
}

Dyn Dyn::Text(std::string v) { return Hold<std::string>(Type::String, std::move(v)); }

Dyn Dyn::ByteSeq(Bytes v) { return Hold<Bytes>(Type::Bytes, std::move(v)); }

Dyn Dyn::List(DynList items, Type elem) {
  // A list still in a tree's block is copied out, so the value never depends on the tree.
  Dyn d = items.get_allocator().arena() ? Hold<DynList>(Type::List, items.begin(), items.end())
                                        : Hold<DynList>(Type::List, std::move(items));
  // Hold leaves the element type at Nil, so it is set afterwards.
  d.elem_ = elem;
  return d;
}

Dyn Dyn::Array(DynList items, Type elem) {
  Dyn d = List(std::move(items), elem);
  // Arrays and lists use the same DynList node, so only the tag changes; AsList accepts both.
  d.type_ = Type::Array;
  return d;
}

Dyn Dyn::NullList(Type elem) {
  // The type stays List while the node is null, so IsNullRef is true and AsList gives the shared
  // empty list.
  Dyn d = Holding(Type::List, nullptr, nullptr);
  d.elem_ = elem;
  return d;
}

Dyn Dyn::Map(DynMap m, Type key, Type elem) {
  // The cast to const selects the copy constructor, whose containers allocate from the heap; a
  // move would keep the arena's allocator. Copied entries that were borrowed take a count of their
  // own on their block.
  Dyn d = m.entries().get_allocator().arena()
              ? Hold<DynMap>(Type::Map, static_cast<const DynMap&>(m))
              : Hold<DynMap>(Type::Map, std::move(m));
  d.key_ = key;
  d.elem_ = elem;
  return d;
}

Dyn Dyn::NullMap(Type key, Type elem) {
  Dyn d = Holding(Type::Map, nullptr, nullptr);
  d.key_ = key;
  d.elem_ = elem;
  return d;
}

Dyn Dyn::Record(RecordRef r) { return Hold<RecordRef>(Type::Record, std::move(r)); }

// The target becomes a Dyn node of its own, so pointers to pointers nest as a chain of nodes.
Dyn Dyn::Pointer(Dyn target, Type elem) {
  Dyn d = Hold<Dyn>(Type::Pointer, std::move(target));
  d.elem_ = elem;
  return d;
}

Dyn Dyn::NullPointer(Type elem) {
  Dyn d = Holding(Type::Pointer, nullptr, nullptr);
  d.elem_ = elem;
  return d;
}

Dyn Dyn::Other(Type t, uint64_t address) {
  Dyn d;
  d.type_ = t;
  // The address is kept as a plain number with no count, so this value does not keep what it
  // refers to alive.
  d.p_.s.v.u = address;
  return d;
}

Dyn Dyn::Named(const char* type_name) const {
  Dyn d = *this;
  // Only the pointer is stored, so the name must outlive this value and every copy of it.
  d.type_name_ = type_name;
  return d;
}

Dyn Dyn::Boolean(bool v) {
  Dyn d;
  d.type_ = Type::Bool;
  d.p_.s.v.b = v;
  return d;
}

Dyn Dyn::Time(TimePoint t) { return Hold<TimePoint>(Type::Time, std::move(t)); }

namespace {
// What a mismatched accessor hands out. Never destroyed: any thread may still read a value while
// the process exits.
TARN_NEVER_DESTROYED(std::string, kEmptyString);
TARN_NEVER_DESTROYED(Bytes, kEmptyBytes);
TARN_NEVER_DESTROYED(DynList, kEmptyList);
TARN_NEVER_DESTROYED(DynMap, kEmptyMap);
TARN_NEVER_DESTROYED(TimePoint, kZeroTime);
TARN_NEVER_DESTROYED(RecordRef, kNoRecord);
TARN_NEVER_DESTROYED(Dyn, kNothing);
}  // namespace

// A mismatched accessor gives the empty value instead of reinterpreting another type's storage.
const std::string& Dyn::AsString() const {
  return type_ == Type::String && p_.r.obj ? *Node<std::string>() : kEmptyString;
}
const Bytes& Dyn::AsBytes() const {
  return type_ == Type::Bytes && p_.r.obj ? *Node<Bytes>() : kEmptyBytes;
}
const TimePoint& Dyn::AsTime() const {
  return type_ == Type::Time && p_.r.obj ? *Node<TimePoint>() : kZeroTime;
}
const DynList& Dyn::AsList() const {
  return (type_ == Type::List || type_ == Type::Array) && p_.r.obj ? *Node<DynList>() : kEmptyList;
}
const DynMap& Dyn::AsMap() const {
  return type_ == Type::Map && p_.r.obj ? *Node<DynMap>() : kEmptyMap;
}
const RecordRef& Dyn::AsRecord() const {
  return type_ == Type::Record && p_.r.obj ? *Node<RecordRef>() : kNoRecord;
}
// No null test is needed, because a null pointer's node is already nullptr.
const Dyn* Dyn::Deref() const { return type_ == Type::Pointer ? Node<Dyn>() : nullptr; }

// The result may be this value itself or a node below it, so the reference is good only while this
// value is held.
const Dyn& Dyn::Indirect() const {
  const Dyn* d = this;
  while (d->type_ == Type::Pointer) {
    d = d->Deref();
    if (!d) return kNothing;
  }
  return *d;
}

// ---- DynMap -----------------------------------------------------------------------------------

namespace {
// Maps of up to 31 entries are scanned; the 32nd Append builds the index.
constexpr size_t kIndexThreshold = 32;

// Types must match exactly, so Int 1 and Int64 1 are different keys. The name given by Named is
// not compared.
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

size_t TextHash(std::string_view s) { return std::hash<std::string_view>()(s); }

// Keys that KeyEquals treats as equal must hash equally here, or an indexed lookup would miss
// them. Text must hash as plain TextHash, with no type mixed in, because the string_view lookup
// starts from that hash alone.
size_t KeyHash(const Dyn& k) {
  switch (k.type()) {
    case Type::Nil:
      return 0;
    case Type::String:
      return TextHash(k.AsString());
    case Type::Bool:
      return std::hash<uint64_t>()(k.AsBool()) ^ static_cast<size_t>(k.type());
    case Type::Float32:
    case Type::Float64:
      // Hashed as a double and not by its bits, since 0.0 and -0.0 compare equal and must share a
      // hash.
      return std::hash<double>()(k.AsFloat());
    default:
      return std::hash<uint64_t>()(k.AsUint()) ^ static_cast<size_t>(k.type());
  }
}

// Spreads a hash over the low bits that pick a slot (std::hash of an integer is the integer).
size_t Slot(size_t hash, size_t mask) { return (hash * 0x9E3779B97F4A7C15ull >> 20) & mask; }
}  // namespace

DynMap::DynMap(std::initializer_list<Entry> entries) {
  // Set makes a repeated key keep its first position and take its last value.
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
  // Equal keys sit along the probe sequence in entry order, so the first one met is the first.
  const size_t mask = index_.size() - 1;
  // The table is at most half full, so the probe always meets a free slot and ends. Slots hold
  // position + 1, hence the - 1.
  for (size_t s = Slot(KeyHash(key), mask); index_[s] != 0; s = (s + 1) & mask) {
    if (KeyEquals(entries_[index_[s] - 1].first, key)) return index_[s] - 1;
  }
  return kNotFound;
}

size_t DynMap::FindPos(std::string_view key) const {
  auto matches = [&](size_t i) {
    // The type test comes first because AsString gives an empty string for other types, which
    // would match an empty key.
    const Dyn& k = entries_[i].first;
    return k.type() == Type::String && k.AsString() == key;
  };
  if (index_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (matches(i)) return i;
    }
    return kNotFound;
  }
  const size_t mask = index_.size() - 1;
  for (size_t s = Slot(TextHash(key), mask); index_[s] != 0; s = (s + 1) & mask) {
    if (matches(index_[s] - 1)) return index_[s] - 1;
  }
  return kNotFound;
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
    // The stored key and its position stay as they are, so the index needs no change.
    entries_[i].second = std::move(value);
    return;
  }
  Append(std::move(key), std::move(value));
}

void DynMap::Append(Dyn key, Dyn value) {
  entries_.emplace_back(std::move(key), std::move(value));
  const size_t n = entries_.size();
  if (n < kIndexThreshold) return;
  // At 32 entries the index gets 128 slots. The 64th entry still fits (2 * 64 = 128); the 65th
  // rebuilds it with 512, the first power of two not below 4 * 65 = 260.
  if (index_.empty() || 2 * n > index_.size()) {
    Reindex();
  } else {
    // The hash is read from the stored entry because key has been moved from.
    IndexEntry(n - 1, KeyHash(entries_[n - 1].first));
  }
}

void DynMap::Reindex() {
  const size_t n = entries_.size();
  // Positions are kept in 32 bits; a larger map is searched linearly.
  if (n < kIndexThreshold || n >= UINT32_MAX / 4) {
    index_.clear();
    return;
  }
  size_t size = 64;
  while (size < 4 * n) size *= 2;
  index_.assign(size, 0);
  // Entries go in by position, so among equal keys the earliest is met first, as in a linear scan.
  for (size_t i = 0; i < n; ++i) IndexEntry(i, KeyHash(entries_[i].first));
}

// Needs a non-empty index with a free slot, or the probe would not end.
void DynMap::IndexEntry(size_t i, size_t hash) {
  const size_t mask = index_.size() - 1;
  size_t s = Slot(hash, mask);
  while (index_[s] != 0) s = (s + 1) & mask;
  index_[s] = static_cast<uint32_t>(i + 1);
}

// ---- record tags ------------------------------------------------------------------------------

std::optional<std::string_view> RecordType::TagValue(const char* tag, std::string_view key) {
  // Struct tag syntax: key:"value" pairs separated by blanks.
  std::string_view s = tag ? tag : "";
  // Takes one pair per pass. In json:"id,omitempty" msgpack:"-" the colon is at 4 and the closing
  // quote at 18, so the value is the 12 characters from 6, and 19 characters are removed before
  // the next pass.
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    s.remove_prefix(i);
    if (s.empty()) break;
    size_t colon = s.find(':');
    // Malformed text ends the search, so pairs after it are not seen.
    if (colon == std::string_view::npos || colon + 1 >= s.size() || s[colon + 1] != '"') break;
    std::string_view name = s.substr(0, colon);
    size_t end = colon + 2;
    while (end < s.size() && s[end] != '"') {
      // A backslash also skips the next character, so an escaped quote does not close the value.
      // Escapes stay in the returned text as written.
      if (s[end] == '\\') ++end;
      ++end;
    }
    if (end >= s.size()) break;
    std::string_view value = s.substr(colon + 2, end - colon - 2);
    // The view points into the tag's own characters. An empty value gives an empty view, not
    // nullopt.
    if (name == key) return value;
    s.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace tarn
