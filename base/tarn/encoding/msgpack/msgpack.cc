/*
 * Turns Dyn values into MessagePack and back. Marshal walks the value with Pack, which calls
 * itself for the contents of containers and writes into one buffer. Unmarshal lets the library
 * parse the message into its own object tree, copies that into a Dyn with ToDyn, and has
 * FillTarget store the Dyn in the caller's variable. PackTime and ToDyn must agree on the
 * timestamp layouts, and kRules gives both directions the same field names.
 */
#include "tarn/encoding/msgpack/msgpack.h"

#include <cstring>
#include <limits>
#include <msgpack.hpp>
#include <string>

#include "tarn/encoding/internal/fields.h"
#include "tarn/errors/teardown.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::msgpack {
namespace {

constexpr int8_t kTimestampExt = -1;

using encoding::internal::FieldKey;

// Only exported (capitalised) fields take part.
const encoding::internal::KeyRules kRules{"msgpack", false, true};

using Packer = ::msgpack::packer<::msgpack::sbuffer>;

// Takes the smallest of the format's three timestamp layouts that holds t. 1700000000 s with no
// fraction goes out in 4 bytes; with 5 ns it needs 8, as the nanoseconds sit above the 34 bits of
// seconds; times before 1970 or from 2^34 s on take 12.
void PackTime(Packer& pk, const TimePoint& t) {
  int64_t sec = t.Unix();
  uint32_t nsec = static_cast<uint32_t>(t.nsec);
  char buf[12];
  if (sec >= 0 && (static_cast<uint64_t>(sec) >> 34) == 0) {
    uint64_t v = (static_cast<uint64_t>(nsec) << 34) | static_cast<uint64_t>(sec);
    if ((v & 0xFFFFFFFF00000000ull) == 0) {
      uint32_t v32 = static_cast<uint32_t>(v);
      for (int i = 0; i < 4; ++i) buf[i] = static_cast<char>(v32 >> (24 - 8 * i));
      pk.pack_ext(4, kTimestampExt);
      pk.pack_ext_body(buf, 4);
    } else {
      for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>(v >> (56 - 8 * i));
      pk.pack_ext(8, kTimestampExt);
      pk.pack_ext_body(buf, 8);
    }
    return;
  }
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<char>(nsec >> (24 - 8 * i));
  uint64_t usec = static_cast<uint64_t>(sec);
  for (int i = 0; i < 8; ++i) buf[4 + i] = static_cast<char>(usec >> (56 - 8 * i));
  pk.pack_ext(12, kTimestampExt);
  pk.pack_ext_body(buf, 12);
}

// msgpack-c writes a float that holds a whole number as an integer, which would come back as an
// integer: floats are written in their own formats here, as float 32 (0xca) and float 64 (0xcb).
void PackFloat(Packer& pk, double d, bool single) {
  char buf[9];
  uint64_t bits;
  size_t n;
  if (single) {
    float f = static_cast<float>(d);
    uint32_t b32;
    std::memcpy(&b32, &f, sizeof b32);
    // Moves the four bytes to the top so the loop below serves both widths: 2.0f is 0x40000000 and
    // goes out as 40 00 00 00.
    bits = static_cast<uint64_t>(b32) << 32;
    buf[0] = static_cast<char>(0xca);
    n = 4;
  } else {
    std::memcpy(&bits, &d, sizeof bits);
    buf[0] = static_cast<char>(0xcb);
    n = 8;
  }
  for (size_t i = 0; i < n; ++i) buf[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
  pk.pack_bin_body(buf, static_cast<uint32_t>(n + 1));  // appends the bytes as they are
}

// depth: how many lists and maps hold v. A pointer counts as one too, though it writes none.
Error Pack(Packer& pk, const Dyn& v, int depth) {
  // The outermost container has depth 0, so 1000 nested ones have depths 0 to 999 and the next is
  // refused, while a plain value inside the thousandth still passes. Counting pointers makes a
  // chain that leads back to itself end in this error instead of endless recursion.
  const bool container = v.type() == Type::List || v.type() == Type::Array ||
                         v.type() == Type::Map || v.type() == Type::Record ||
                         v.type() == Type::Pointer;
  if (container && depth >= kMaxDepth) return NewTextError("msgpack: value nested too deeply");
  switch (v.type()) {
    case Type::Nil:
      pk.pack_nil();
      return nullptr;
    case Type::Bool:
      if (v.AsBool()) {
        pk.pack_true();
      } else {
        pk.pack_false();
      }
      return nullptr;
    case Type::Int:
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
    case Type::Duration:
      // The width isn't kept: the library takes the shortest integer format for the value, and an
      // Int8 or a Duration reads back as Int64.
      pk.pack_int64(v.AsInt());
      return nullptr;
    case Type::Uint:
    case Type::Uint8:
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
    case Type::Uintptr:
      pk.pack_uint64(v.AsUint());
      return nullptr;
    case Type::Float32:
      PackFloat(pk, v.AsFloat(), true);
      return nullptr;
    case Type::Float64:
      PackFloat(pk, v.AsFloat(), false);
      return nullptr;
    case Type::String: {
      const std::string& s = v.AsString();
      pk.pack_str(static_cast<uint32_t>(s.size()));
      pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
      return nullptr;
    }
    case Type::Bytes: {
      const Bytes& b = v.AsBytes();
      pk.pack_bin(static_cast<uint32_t>(b.size()));
      pk.pack_bin_body(reinterpret_cast<const char*>(b.data()), static_cast<uint32_t>(b.size()));
      return nullptr;
    }
    case Type::Time:
      PackTime(pk, v.AsTime());
      return nullptr;
    case Type::List:
    case Type::Array: {
      // A null list becomes nil and an empty one an array of no items, so the two stay distinct in
      // the message.
      if (v.IsNullRef()) {
        pk.pack_nil();
        return nullptr;
      }
      const DynList& items = v.AsList();
      pk.pack_array(static_cast<uint32_t>(items.size()));
      for (const Dyn& item : items) {
        if (Error err = Pack(pk, item, depth + 1)) return err;
      }
      return nullptr;
    }
    case Type::Map: {
      if (v.IsNullRef()) {
        pk.pack_nil();
        return nullptr;
      }
      const DynMap& m = v.AsMap();
      pk.pack_map(static_cast<uint32_t>(m.size()));
      for (const auto& [k, item] : m) {
        // Keys go through Pack like values, so they needn't be text, and containers inside them
        // count toward the depth.
        if (Error err = Pack(pk, k, depth + 1)) return err;
        if (Error err = Pack(pk, item, depth + 1)) return err;
      }
      return nullptr;
    }
    case Type::Record: {
      const RecordRef& r = v.AsRecord();
      // The fields are gathered first because the map header carries their number, which isn't
      // known until those left out by a tag or as empty have been dropped.
      std::vector<std::pair<std::string, Dyn>> fields;
      // Collecting never fails.
      IgnoreCannotFail(
          encoding::internal::ForEachField(r, kRules, [&](FieldKey& k, Dyn& value) -> Error {
            fields.emplace_back(std::move(k.key), std::move(value));
            return nullptr;
          }));
      pk.pack_map(static_cast<uint32_t>(fields.size()));
      for (const auto& [key, value] : fields) {
        pk.pack_str(static_cast<uint32_t>(key.size()));
        pk.pack_str_body(key.data(), static_cast<uint32_t>(key.size()));
        if (Error err = Pack(pk, value, depth + 1)) return err;
      }
      return nullptr;
    }
    case Type::Pointer: {
      const Dyn* target = v.Deref();
      if (!target) {
        pk.pack_nil();
        return nullptr;
      }
      return Pack(pk, *target, depth + 1);
    }
    default:
      return NewTextError("msgpack: Encode(unsupported " + xfmt::TypeName(v) + ")");
  }
}

// Reads n bytes, at most 8, as a big-endian number: 01 40 gives 320. The cast to unsigned char
// keeps a byte such as ff from being sign-extended over the higher bits.
uint64_t ReadBig(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Text and bytes are copied, so the result doesn't depend on the library's object tree. The
// recursion goes as deep as that tree, which Unmarshal bounds when parsing.
Dyn ToDyn(const ::msgpack::object& o) {
  switch (o.type) {
    case ::msgpack::type::NIL:
      return Dyn();
    case ::msgpack::type::BOOLEAN:
      return Dyn::Boolean(o.via.boolean);
    case ::msgpack::type::POSITIVE_INTEGER:
      if (o.via.u64 <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Dyn(static_cast<int64_t>(o.via.u64));
      }
      return Dyn(static_cast<uint64_t>(o.via.u64));
    case ::msgpack::type::NEGATIVE_INTEGER:
      return Dyn(static_cast<int64_t>(o.via.i64));
    case ::msgpack::type::FLOAT32:
      // The library holds both widths as a double; narrowing gives back the exact float and keeps
      // the type Float32.
      return Dyn(static_cast<float>(o.via.f64));
    case ::msgpack::type::FLOAT64:
      return Dyn(o.via.f64);
    case ::msgpack::type::STR:
      return Dyn::Text(std::string(o.via.str.ptr, o.via.str.size));
    case ::msgpack::type::BIN: {
      const auto* p = reinterpret_cast<const uint8_t*>(o.via.bin.ptr);
      return Dyn::ByteSeq(Bytes(p, p + o.via.bin.size));
    }
    case ::msgpack::type::ARRAY: {
      DynList items;
      items.reserve(o.via.array.size);
      for (uint32_t i = 0; i < o.via.array.size; ++i) items.push_back(ToDyn(o.via.array.ptr[i]));
      return Dyn::List(std::move(items));
    }
    case ::msgpack::type::MAP: {
      DynMap m;
      // One key that isn't text makes the whole map Any-keyed; an empty map stays String-keyed.
      bool text_keys = true;
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        const auto& kv = o.via.map.ptr[i];
        if (kv.key.type != ::msgpack::type::STR) text_keys = false;
        m.Set(ToDyn(kv.key), ToDyn(kv.val));
      }
      return Dyn::Map(std::move(m), text_keys ? Type::String : Type::Any);
    }
    case ::msgpack::type::EXT: {
      const char* p = o.via.ext.data();
      uint32_t n = o.via.ext.size;
      if (o.via.ext.type() == kTimestampExt) {
        if (n == 4) return Dyn::Time(TimePoint::FromUnix(static_cast<int64_t>(ReadBig(p, 4))));
        if (n == 8) {
          uint64_t v = ReadBig(p, 8);
          // The low 34 bits are seconds, the upper 30 nanoseconds, which can reach 1073741823 and
          // so carry one second.
          return Dyn::Time(TimePoint::FromUnix(static_cast<int64_t>(v & ((1ull << 34) - 1)),
                                               static_cast<int64_t>(v >> 34)));
        }
        if (n == 12) {
          // Seconds far outside any calendar stay raw bytes rather than overflow a time point.
          // Nanoseconds of a second or more carry into the seconds, which are written so: the
          // range holds after the carry, or the time would be written as one read back as bytes.
          int64_t sec = static_cast<int64_t>(ReadBig(p + 4, 8));
          int64_t nsec = static_cast<int64_t>(ReadBig(p, 4));
          constexpr int64_t kRange = int64_t{1} << 62;
          // With nsec 0xffffffff the carry is 4 s, so sec must be below 2^62 - 4. The lower bound
          // needs no such margin, since the carry moves away from it.
          if (sec > -kRange && sec < kRange - nsec / 1000000000) {
            return Dyn::Time(TimePoint::FromUnix(sec, nsec));
          }
        }
      }
      // Other extension types, and timestamps of another length or out of range, keep their body
      // but lose the type number, so they are written again as plain bytes.
      const auto* b = reinterpret_cast<const uint8_t*>(p);
      return Dyn::ByteSeq(Bytes(b, b + n));
    }
  }
  return Dyn();
}

NeverDestroyed<codec> default_codec;

}  // namespace

codec* const DefaultCodec = &default_codec.value;

std::pair<std::string, Error> codec::Marshal(const Dyn& value) const {
  ::msgpack::sbuffer buf;
  Packer pk(buf);
  // On failure buf may hold part of a message; the caller gets an empty string in its place.
  if (Error err = Pack(pk, value, 0)) return {std::string(), err};
  return {std::string(buf.data(), buf.size()), nullptr};
}

Error codec::Unmarshal(std::string_view data, encoding::Target target) const {
  if (target.IsNull()) return NewTextError("msgpack: Decode(nil)");
  // No container can hold more elements, nor a text more bytes, than the message has bytes.
  size_t n = data.size();
  ::msgpack::unpack_limit limit(n, n, n, n, n, kMaxDepth);
  ::msgpack::object_handle handle;
  // The library reports bad or oversized input by throwing, which becomes an Error here. The five
  // bytes dd ff ff ff ff announce 2^32 - 1 items against a limit of 5 and are refused.
  try {
    handle = ::msgpack::unpack(data.data(), data.size(), nullptr, nullptr, limit);
  } catch (const std::exception& e) {
    return NewTextError(std::string("msgpack: ") + e.what());
  }
  return encoding::internal::FillTarget(ToDyn(handle.get()), target, kRules, [](const Dyn& v) {
    return NewTextError("msgpack: cannot decode " + xfmt::TypeName(v) + " into a map");
  });
}

}  // namespace tarn::msgpack
