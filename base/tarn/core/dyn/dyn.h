// tarn::Dyn: the one dynamically typed value of the framework.
//
// Settings values, codec inputs and outputs, event payloads, log arguments and the targets of
// Value::Scan are Dyn values. A Dyn is nothing, or one value of a basic kind (boolean, each
// integer width, floats, complex numbers, text, byte sequence, duration, time point), a list,
// fixed array, map or record, a pointer to another value, or an opaque "other" value.
//
// A Dyn is immutable once made and cheap to copy: scalars live inline, everything else is shared
// behind a reference count. Readers that make a whole tree at once (see tree.h) place its nodes in
// one block, which lives as long as any value of the tree is held.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarn/core/dyn/time_point.h"

namespace tarn {

// Kinds, numbered as the framework reports them (Value::Kind, xreflect::Value).
enum class Kind : uint8_t {
  Invalid = 0,
  Bool = 1,
  Int = 2,
  Int8 = 3,
  Int16 = 4,
  Int32 = 5,
  Int64 = 6,
  Uint = 7,
  Uint8 = 8,
  Uint16 = 9,
  Uint32 = 10,
  Uint64 = 11,
  Uintptr = 12,
  Float32 = 13,
  Float64 = 14,
  Complex64 = 15,
  Complex128 = 16,
  Array = 17,
  Chan = 18,
  Func = 19,
  Interface = 20,
  Map = 21,
  Pointer = 22,
  Slice = 23,
  String = 24,
  Struct = 25,
  UnsafePointer = 26,
};

// The exact type of a Dyn. Besides the basic types: Bytes (a byte sequence, kind Slice),
// Duration (kind Int64), Time (kind Struct), and the containers.
enum class Type : uint8_t {
  Nil,
  Bool,
  Int,  // the platform integer (64 bits)
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,  // the platform unsigned integer (64 bits)
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,
  Float32,
  Float64,
  Complex64,
  Complex128,
  String,
  Bytes,
  Duration,
  Time,
  Array,      // fixed-length array of one element type
  List,       // variable-length list of one element type
  Map,        // keys to values
  Record,     // a TARN_RECORD type
  Pointer,    // pointer to another value, possibly null
  Func,       // opaque: function
  Chan,       // opaque: queue handle between tasks
  Interface,  // opaque: interface holder
  UnsafePointer,
  Any,  // only as an element type: elements are themselves dynamic ("interface{}")
};

// The kind a type has (a Pointer reports Kind::Pointer; Type::Any reports Kind::Interface).
Kind KindOf(Type t);

using Duration = std::chrono::nanoseconds;
using Bytes = std::vector<uint8_t>;

class Dyn;
class DynMap;
class DynTree;
struct RecordType;

namespace dyn_detail {
// A unit of ownership: one shared value, or the block of a whole tree. Freed by destroy when the
// last value holding it goes.
struct Block {
  std::atomic<size_t> refs{1};
  void (*destroy)(Block*) = nullptr;
};
inline void Retain(Block* b) noexcept { b->refs.fetch_add(1, std::memory_order_relaxed); }
inline void Release(Block* b) noexcept {
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) b->destroy(b);
}
class Arena;
void* ArenaAllocate(Arena* a, size_t bytes, size_t align);
}  // namespace dyn_detail

// The allocator of the containers inside a Dyn: the heap, or the block of a tree while a reader
// builds it. Copies always go to the heap, so a copy never depends on the tree it came from.
template <class T>
class DynAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  DynAllocator() noexcept = default;
  explicit DynAllocator(dyn_detail::Arena* arena) noexcept : arena_(arena) {}
  template <class U>
  DynAllocator(const DynAllocator<U>& o) noexcept : arena_(o.arena()) {}

  T* allocate(size_t n) {
    if (arena_)
      return static_cast<T*>(dyn_detail::ArenaAllocate(arena_, n * sizeof(T), alignof(T)));
    return std::allocator<T>().allocate(n);
  }
  // The tree's block is freed whole.
  void deallocate(T* p, size_t n) noexcept {
    if (!arena_) std::allocator<T>().deallocate(p, n);
  }
  DynAllocator select_on_container_copy_construction() const noexcept { return DynAllocator(); }
  dyn_detail::Arena* arena() const noexcept { return arena_; }

  template <class U>
  friend bool operator==(const DynAllocator& a, const DynAllocator<U>& b) noexcept {
    return a.arena() == b.arena();
  }

 private:
  dyn_detail::Arena* arena_ = nullptr;
};

using DynList = std::vector<Dyn, DynAllocator<Dyn>>;

// A record held by a Dyn: the object (a copy owned by the Dyn, or shared with the caller) and its
// field table.
struct RecordRef {
  std::shared_ptr<const void> object;
  const RecordType* type = nullptr;
};

// Tells how a C++ type becomes a Dyn. Specialised below for the basic types, containers, enums,
// pointers and TARN_RECORD types.
template <class T, class Enable = void>
struct DynTraits;

class Dyn {
 public:
  Dyn() noexcept {}
  Dyn(std::nullptr_t) noexcept {}
  Dyn(const Dyn& o) noexcept
      : type_(o.type_),
        elem_(o.elem_),
        key_(o.key_),
        ref_(o.ref_ == kNoRef ? kNoRef : kCounted),
        type_name_(o.type_name_),
        p_(o.p_) {
    if (ref_ != kNoRef) dyn_detail::Retain(p_.r.owner);
  }
  Dyn(Dyn&& o) noexcept
      : type_(o.type_),
        elem_(o.elem_),
        key_(o.key_),
        ref_(o.ref_),
        type_name_(o.type_name_),
        p_(o.p_) {
    o.Forget();
  }
  Dyn& operator=(const Dyn& o) noexcept {
    if (this != &o) *this = Dyn(o);
    return *this;
  }
  Dyn& operator=(Dyn&& o) noexcept {
    if (this != &o) {
      Drop();
      type_ = o.type_;
      elem_ = o.elem_;
      key_ = o.key_;
      ref_ = o.ref_;
      type_name_ = o.type_name_;
      p_ = o.p_;
      o.Forget();
    }
    return *this;
  }
  ~Dyn() { Drop(); }

  // Any type with a DynTraits specialisation converts implicitly.
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Dyn> &&
           requires(const std::remove_cvref_t<T>& v) {
             { DynTraits<std::remove_cvref_t<T>>::To(v) } -> std::same_as<Dyn>;
           }) Dyn(const T& v)
      : Dyn(DynTraits<std::remove_cvref_t<T>>::To(v)) {}

  // Explicit makers for the types without a natural C++ counterpart, and for containers.
  static Dyn Boolean(bool v);
  static Dyn Time(TimePoint t);
  static Dyn Int(int64_t v) { return Signed(Type::Int, v); }  // the platform integer
  static Dyn Uint(uint64_t v) { return Unsigned(Type::Uint, v); }
  static Dyn Uintptr(uint64_t v) { return Unsigned(Type::Uintptr, v); }
  static Dyn Signed(Type t, int64_t v);                // t: Int, Int8 ... Int64, Duration
  static Dyn Unsigned(Type t, uint64_t v);             // t: Uint, Uint8 ... Uint64, Uintptr
  static Dyn Float(Type t, double v);                  // t: Float32 or Float64
  static Dyn Complex(Type t, std::complex<double> v);  // t: Complex64 or Complex128
  static Dyn Text(std::string v);
  static Dyn ByteSeq(Bytes v);
  static Dyn List(DynList items, Type elem = Type::Any);
  static Dyn Array(DynList items, Type elem = Type::Any);
  static Dyn Map(DynMap m, Type key = Type::String, Type elem = Type::Any);
  static Dyn Record(RecordRef r);
  static Dyn Pointer(Dyn target, Type elem);  // a pointer to a copy of target
  static Dyn NullPointer(Type elem);
  static Dyn Other(Type t, uint64_t address);  // Func, Chan, Interface, UnsafePointer
  // A null list or map (kind Slice / Map, but null): JSON writes null, Bool gives false.
  static Dyn NullList(Type elem = Type::Any);
  static Dyn NullMap(Type key = Type::String, Type elem = Type::Any);

  // Marks the value as being of a distinct type defined over its basic kind (an enumeration over
  // a 32-bit integer, a named text type). Returns a copy.
  Dyn Named(const char* type_name) const;

  Type type() const { return type_; }
  // The kind of this value itself (pointers are not followed).
  Kind kind() const { return KindOf(type_); }
  // True for a distinct (named) type over a basic kind.
  bool named() const { return type_name_ != nullptr; }
  const char* type_name() const { return type_name_; }
  // Element type of a list, array or pointer; value type of a map.
  Type elem() const { return elem_; }
  // Key type of a map.
  Type key() const { return key_; }

  bool IsNil() const { return type_ == Type::Nil; }
  // A list, map or pointer that is null.
  bool IsNullRef() const { return IsRefType() && p_.r.obj == nullptr; }

  // Accessors for the matching type (check type() first). The reference accessors give an empty
  // value for another type.
  bool AsBool() const { return !UsesRef(type_) && p_.s.v.b; }
  int64_t AsInt() const { return UsesRef(type_) ? 0 : p_.s.v.i; }  // signed integers, Duration
  // Unsigned integers and opaque addresses.
  uint64_t AsUint() const { return UsesRef(type_) ? 0 : p_.s.v.u; }
  // Float32 values are stored widened exactly.
  double AsFloat() const { return UsesRef(type_) ? 0 : p_.s.v.f; }
  std::complex<double> AsComplex() const {
    return UsesRef(type_) ? std::complex<double>() : std::complex<double>(p_.s.v.f, p_.s.im);
  }
  const std::string& AsString() const;
  const Bytes& AsBytes() const;
  const TimePoint& AsTime() const;
  Duration AsDuration() const { return Duration(AsInt()); }
  const DynList& AsList() const;  // List and Array; an empty list when null
  const DynMap& AsMap() const;    // an empty map when null
  const RecordRef& AsRecord() const;
  // The pointer's target, or nullptr for a null pointer.
  const Dyn* Deref() const;

  // Follows pointers through every level; a null pointer at any level gives nothing.
  const Dyn& Indirect() const;

 private:
  friend class DynTree;

  // How the value holds its node: not at all (scalars, null references), with a count on the
  // node's block, or as a part of a tree that its block holds (no count of its own).
  enum : uint8_t { kNoRef = 0, kCounted = 1, kBorrowed = 2 };
  struct Ref {
    const void* obj;
    dyn_detail::Block* owner;
  };
  struct Scalar {
    // The widest member first: an empty initialiser zeroes every bit, so a value that sets fewer
    // (a bool, nothing) never leaves a bit unset for a hash to read.
    union {
      uint64_t u;
      int64_t i;
      bool b;
      double f;
    } v;
    double im;
  };
  union Payload {
    Scalar s;
    Ref r;
  };

  // The types whose value lives in a node.
  static constexpr bool UsesRef(Type t) {
    return t == Type::String || t == Type::Bytes || t == Type::Time || t == Type::List ||
           t == Type::Array || t == Type::Map || t == Type::Record || t == Type::Pointer;
  }
  bool IsRefType() const {
    return type_ == Type::List || type_ == Type::Array || type_ == Type::Map ||
           type_ == Type::Pointer;
  }
  template <class T>
  const T* Node() const {
    return static_cast<const T*>(p_.r.obj);
  }
  // A Dyn of type t holding node obj (null for a null reference) counted on owner.
  static Dyn Holding(Type t, const void* obj, dyn_detail::Block* owner);
  // A Dyn of type t holding a new T of its own, made from a.
  template <class T, class... A>
  static Dyn Hold(Type t, A&&... a);
  void Drop() noexcept {
    if (ref_ == kCounted) dyn_detail::Release(p_.r.owner);
  }
  void Forget() noexcept {
    type_ = elem_ = key_ = Type::Nil;
    ref_ = kNoRef;
    type_name_ = nullptr;
    p_ = Payload{};
  }

  Type type_ = Type::Nil;
  Type elem_ = Type::Nil;
  Type key_ = Type::Nil;
  uint8_t ref_ = kNoRef;
  const char* type_name_ = nullptr;
  // Scalars in s; String: std::string, Bytes: Bytes, Time: TimePoint, List/Array: DynList,
  // Map: DynMap, Record: RecordRef, Pointer: Dyn, each in r.
  Payload p_{};
};

// Keys to values, in insertion order. Lookups are linear below a few dozen entries and go
// through a hash index above. The index is kept up to date by every change, so lookups never
// write: a map shared between tasks may be read by all of them at once.
class DynMap {
 public:
  using Entry = std::pair<Dyn, Dyn>;
  using Entries = std::vector<Entry, DynAllocator<Entry>>;

  DynMap() = default;
  DynMap(std::initializer_list<Entry> entries);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const Entries& entries() const { return entries_; }

  // The value under a key, or nullptr. Text keys compare by text, other keys by type and value.
  // When a key was appended twice, the first entry wins.
  const Dyn* Find(const Dyn& key) const;
  const Dyn* Find(std::string_view key) const;
  const Dyn* Find(const char* key) const { return Find(std::string_view(key)); }
  const Dyn* Find(const std::string& key) const { return Find(std::string_view(key)); }
  // Replaces the value under key, or appends a new entry.
  void Set(Dyn key, Dyn value);
  // Appends without looking for an existing key (the caller knows the key is new).
  void Append(Dyn key, Dyn value);
  void Reserve(size_t n) { entries_.reserve(n); }

 private:
  friend class DynTree;
  static constexpr size_t kNotFound = static_cast<size_t>(-1);
  explicit DynMap(const DynAllocator<Entry>& alloc) : entries_(alloc), index_(alloc) {}
  size_t FindPos(const Dyn& key) const;
  size_t FindPos(std::string_view key) const;
  // Rebuilds the index over every entry, with room for as many again.
  void Reindex();
  void IndexEntry(size_t i, size_t hash);

  Entries entries_;
  // Open addressing: entry position + 1 per slot, 0 for a free slot; a power of two in size and
  // at most half full. Empty below the index threshold.
  std::vector<uint32_t, DynAllocator<uint32_t>> index_;
};

// ---- record reflection ------------------------------------------------------------------------

// One field of a record: the member's name as the system names it (also the default key of
// every format) and its struct tag in the form `json:"id,omitempty" msgpack:"-"`.
struct RecordField {
  const char* name;
  const char* tag;
  // Reads the field of an object of the record type as a Dyn.
  Dyn (*get)(const void* object, const RecordField& self);
  // Member pointer storage for get; opaque to users.
  const void* member;
};

struct RecordType {
  const char* name;
  std::vector<RecordField> fields;
  // Copies an object of this type into a shared, immutable one.
  std::shared_ptr<const void> (*copy)(const void* object);

  // The value of one key of a struct tag ("json", "msgpack", "yaml", "toml", "xml"), options
  // included ("id,omitempty"), or nullopt when the tag has no such key.
  static std::optional<std::string_view> TagValue(const char* tag, std::string_view key);
};

// Fields of a record type, as a tuple of TypedField, for codecs that walk a record at compile time.
template <class C, class M>
struct TypedField {
  using class_type = C;
  using member_type = M;
  const char* name;
  M C::*member;
  const char* tag;
};

template <class C, class M>
constexpr TypedField<C, M> MakeTypedField(const char* name, M C::*member, const char* tag = "") {
  return {name, member, tag};
}

template <class T>
concept IsRecord = requires(const T* p) {
  { TarnRecordType(p) } -> std::same_as<const RecordType&>;
};

template <class T>
const RecordType& RecordTypeOf() {
  return TarnRecordType(static_cast<const T*>(nullptr));
}

namespace dyn_detail {
template <class C, class M>
Dyn GetField(const void* object, const RecordField& self) {
  auto member = *static_cast<M C::*const*>(self.member);
  return Dyn(static_cast<const C*>(object)->*member);
}

template <class C, class M>
void AddField(RecordType& t, const TypedField<C, M>& f) {
  using P = M C::*;
  // The member pointer lives as long as the (static) record type.
  t.fields.push_back(RecordField{f.name, f.tag, &GetField<C, M>, new P(f.member)});
}

template <class C, class... M>
RecordType BuildRecordType(const char* name, const std::tuple<TypedField<C, M>...>& fields) {
  RecordType t{name, {}, [](const void* o) -> std::shared_ptr<const void> {
                 return std::make_shared<const C>(*static_cast<const C*>(o));
               }};
  std::apply([&](const auto&... f) { (AddField(t, f), ...); }, fields);
  return t;
}
}  // namespace dyn_detail

// Declares the field table of a record type. Place it after the struct, in the struct's
// namespace:
//
//   struct Route { int32_t ID; bool Internal; };
//   TARN_RECORD(Route, TARN_FIELD(ID, R"(json:"i")"), TARN_FIELD(Internal,
//   R"(json:"n,omitempty")"))
//
// TARN_FIELD(member) uses the member's name as every format's key; the optional second argument
// is the struct tag.
#define TARN_FIELD(member, ...) ::tarn::MakeTypedField(#member, &Self::member, ##__VA_ARGS__)
#define TARN_RECORD(T, ...)                                                                      \
  [[maybe_unused]] inline auto TarnFields(const T*) {                                            \
    using Self [[maybe_unused]] = T;                                                             \
    return std::make_tuple(__VA_ARGS__);                                                         \
  }                                                                                              \
  [[maybe_unused]] inline const ::tarn::RecordType& TarnRecordType(const T*) {                   \
    /* Never destroyed: codecs may still walk records while statics are torn down. */            \
    static const ::tarn::RecordType& type = *new ::tarn::RecordType(                             \
        ::tarn::dyn_detail::BuildRecordType<T>(#T, TarnFields(static_cast<const T*>(nullptr)))); \
    return type;                                                                                 \
  }

template <class T>
auto RecordFields() {
  return TarnFields(static_cast<const T*>(nullptr));
}

// ---- DynTraits --------------------------------------------------------------------------------

// The Type a C++ type maps to (Type::Any for Dyn itself).
template <class T>
constexpr Type TypeOf();

template <class T>
struct IsPointerLike : std::is_pointer<T> {};
template <class T>
struct IsPointerLike<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsPointerLike<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsPointerLike<std::optional<T>> : std::true_type {};

template <>
struct DynTraits<Dyn> {
  static Dyn To(const Dyn& v) { return v; }
};
template <>
struct DynTraits<std::nullptr_t> {
  static Dyn To(std::nullptr_t) { return Dyn(); }
};
template <>
struct DynTraits<bool> {
  static Dyn To(bool v) { return Dyn::Boolean(v); }
};

// Integers: int8_t..int64_t map to Int8..Int64, uint8_t..uint64_t to Uint8..Uint64. `long long`
// and `unsigned long long` (distinct from int64_t/uint64_t on this platform) map to the platform
// integer types Int and Uint.
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct DynTraits<T> {
  static Dyn To(T v) {
    if constexpr (std::is_signed_v<T>) {
      return Dyn::Signed(TypeOf<T>(), static_cast<int64_t>(v));
    } else {
      return Dyn::Unsigned(TypeOf<T>(), static_cast<uint64_t>(v));
    }
  }
};

template <class T>
requires std::is_floating_point_v<T>
struct DynTraits<T> {
  static Dyn To(T v) { return Dyn::Float(TypeOf<T>(), static_cast<double>(v)); }
};

template <class T>
struct DynTraits<std::complex<T>> {
  static Dyn To(std::complex<T> v) {
    return Dyn::Complex(TypeOf<std::complex<T>>(),
                        {static_cast<double>(v.real()), static_cast<double>(v.imag())});
  }
};

template <>
struct DynTraits<std::string> {
  static Dyn To(const std::string& v) { return Dyn::Text(v); }
};
template <>
struct DynTraits<std::string_view> {
  static Dyn To(std::string_view v) { return Dyn::Text(std::string(v)); }
};
template <>
struct DynTraits<const char*> {
  static Dyn To(const char* v) { return v ? Dyn::Text(v) : Dyn::NullPointer(Type::Uint8); }
};
template <size_t N>
struct DynTraits<char[N]> {
  static Dyn To(const char (&v)[N]) { return Dyn::Text(std::string(v)); }
};
template <>
struct DynTraits<Bytes> {
  static Dyn To(const Bytes& v) { return Dyn::ByteSeq(v); }
};

template <class Rep, class Period>
struct DynTraits<std::chrono::duration<Rep, Period>> {
  static Dyn To(std::chrono::duration<Rep, Period> v) {
    return Dyn::Signed(Type::Duration, std::chrono::duration_cast<Duration>(v).count());
  }
};

template <>
struct DynTraits<TimePoint> {
  static Dyn To(const TimePoint& v) { return Dyn::Time(v); }
};

// Enumerations are distinct types over their underlying integer.
template <class T>
requires std::is_enum_v<T>
struct DynTraits<T> {
  static Dyn To(T v) { return Dyn(static_cast<std::underlying_type_t<T>>(v)).Named("enum"); }
};

template <class T, class A>
requires(!std::is_same_v<T, uint8_t>) struct DynTraits<std::vector<T, A>> {
  static Dyn To(const std::vector<T, A>& v) {
    DynList items;
    items.reserve(v.size());
    for (const auto& e : v) items.emplace_back(Dyn(e));
    return Dyn::List(std::move(items), TypeOf<T>());
  }
};

template <class T, size_t N>
struct DynTraits<std::array<T, N>> {
  static Dyn To(const std::array<T, N>& v) {
    DynList items;
    items.reserve(N);
    for (const auto& e : v) items.emplace_back(Dyn(e));
    return Dyn::Array(std::move(items), TypeOf<T>());
  }
};

template <class M>
Dyn MapToDyn(const M& m) {
  DynMap out;
  out.Reserve(m.size());
  for (const auto& [k, v] : m) out.Append(Dyn(k), Dyn(v));
  return Dyn::Map(std::move(out), TypeOf<typename M::key_type>(),
                  TypeOf<typename M::mapped_type>());
}

template <class K, class V, class C, class A>
struct DynTraits<std::map<K, V, C, A>> {
  static Dyn To(const std::map<K, V, C, A>& m) { return MapToDyn(m); }
};
template <class K, class V, class H, class E, class A>
struct DynTraits<std::unordered_map<K, V, H, E, A>> {
  static Dyn To(const std::unordered_map<K, V, H, E, A>& m) { return MapToDyn(m); }
};
template <>
struct DynTraits<DynMap> {
  static Dyn To(const DynMap& m) { return Dyn::Map(m); }
};

// Pointers: a null pointer keeps its element type; a non-null one points to a copy of the value.
template <class T>
struct DynTraits<std::shared_ptr<T>> {
  static Dyn To(const std::shared_ptr<T>& p) {
    return p ? Dyn::Pointer(Dyn(*p), TypeOf<std::remove_cv_t<T>>())
             : Dyn::NullPointer(TypeOf<std::remove_cv_t<T>>());
  }
};
template <class T>
struct DynTraits<std::unique_ptr<T>> {
  static Dyn To(const std::unique_ptr<T>& p) {
    return p ? Dyn::Pointer(Dyn(*p), TypeOf<std::remove_cv_t<T>>())
             : Dyn::NullPointer(TypeOf<std::remove_cv_t<T>>());
  }
};
template <class T>
requires(!std::is_same_v<std::remove_cv_t<T>, char>) struct DynTraits<T*> {
  static Dyn To(T* p) {
    return p ? Dyn::Pointer(Dyn(*p), TypeOf<std::remove_cv_t<T>>())
             : Dyn::NullPointer(TypeOf<std::remove_cv_t<T>>());
  }
};
template <class T>
struct DynTraits<std::optional<T>> {
  static Dyn To(const std::optional<T>& p) {
    return p ? Dyn::Pointer(Dyn(*p), TypeOf<T>()) : Dyn::NullPointer(TypeOf<T>());
  }
};

template <class T>
requires IsRecord<T>
struct DynTraits<T> {
  static Dyn To(const T& v) {
    return Dyn::Record(RecordRef{std::make_shared<const T>(v), &RecordTypeOf<T>()});
  }
};

template <class T>
constexpr Type TypeOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Dyn>)
    return Type::Any;
  else if constexpr (std::is_same_v<U, bool>)
    return Type::Bool;
  else if constexpr (std::is_enum_v<U>)
    return TypeOf<std::underlying_type_t<U>>();
  else if constexpr (std::is_same_v<U, long long>)
    return Type::Int;
  else if constexpr (std::is_same_v<U, unsigned long long>)
    return Type::Uint;
  else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, signed char>)
    return Type::Int8;
  else if constexpr (std::is_same_v<U, int16_t>)
    return Type::Int16;
  else if constexpr (std::is_same_v<U, int32_t>)
    return Type::Int32;
  else if constexpr (std::is_same_v<U, int64_t>)
    return Type::Int64;
  else if constexpr (std::is_same_v<U, uint8_t>)
    return Type::Uint8;
  else if constexpr (std::is_same_v<U, uint16_t>)
    return Type::Uint16;
  else if constexpr (std::is_same_v<U, uint32_t>)
    return Type::Uint32;
  else if constexpr (std::is_same_v<U, uint64_t>)
    return Type::Uint64;
  else if constexpr (std::is_same_v<U, float>)
    return Type::Float32;
  else if constexpr (std::is_same_v<U, double>)
    return Type::Float64;
  else if constexpr (std::is_same_v<U, std::complex<float>>)
    return Type::Complex64;
  else if constexpr (std::is_same_v<U, std::complex<double>>)
    return Type::Complex128;
  else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                     std::is_same_v<U, const char*>)
    return Type::String;
  else if constexpr (std::is_same_v<U, Bytes>)
    return Type::Bytes;
  else if constexpr (requires {
                       typename U::rep;
                       typename U::period;
                     })
    return Type::Duration;
  else if constexpr (std::is_same_v<U, TimePoint>)
    return Type::Time;
  else if constexpr (IsRecord<U>)
    return Type::Record;
  else if constexpr (std::is_same_v<U, DynMap>)
    return Type::Map;
  else if constexpr (IsPointerLike<U>::value)
    return Type::Pointer;
  else if constexpr (requires {
                       typename U::key_type;
                       typename U::mapped_type;
                     })
    return Type::Map;
  else if constexpr (requires { std::tuple_size<U>::value; })
    return Type::Array;
  else if constexpr (requires { typename U::value_type; })
    return Type::List;
  else
    return Type::Pointer;
}

}  // namespace tarn
