// Scalar converters: exact kinds first, then the underlying kind.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "tarn/utils/xconv/internal.h"
#include "tarn/utils/xconv/xconv.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::xconv {

using internal::Classify;
using internal::Reach;

namespace {

// Duration belongs here because its count is read through AsInt like the signed integers.
bool IsSigned(Type t) {
  return t == Type::Int || t == Type::Int8 || t == Type::Int16 || t == Type::Int32 ||
         t == Type::Int64 || t == Type::Duration;
}

// Byte width of a fixed-width number.
size_t Width(Type t) {
  // Int, Uint, Uintptr and Duration take the default of eight bytes, together with the 64-bit
  // types.
  switch (t) {
    case Type::Int8:
    case Type::Uint8:
      return 1;
    case Type::Int16:
    case Type::Uint16:
      return 2;
    case Type::Int32:
    case Type::Uint32:
    case Type::Float32:
      return 4;
    default:
      return 8;
  }
}

// Fills the result from its last byte back, so the most significant byte comes first. For v =
// 0x0102 and width 2, i = 0 puts 0x02 in out[1] and i = 1 puts 0x01 in out[0]. Bits above the
// width are dropped: 0x1FF with width 1 gives 0xFF.
tarn::Bytes BigEndian(uint64_t v, size_t width) {
  tarn::Bytes out(width);
  for (size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

tarn::Bytes ToBytes(const std::string& s) { return tarn::Bytes(s.begin(), s.end()); }

std::string ComplexText(const Dyn& v) {
  const int bits = v.type() == Type::Complex64 ? 32 : 64;
  std::complex<double> c = v.AsComplex();
  std::string out = "(";
  out += FormatFloat(c.real(), 'e', bits);
  std::string im = FormatFloat(c.imag(), 'e', bits);
  // Keeps exactly one sign between the parts: a negative imaginary part brings its own '-', any
  // other needs the '+'.
  if (im[0] != '+' && im[0] != '-') out += '+';
  out += im;
  out += "i)";
  return out;
}

// JSON text of containers, records and the opaque kinds; a value the codec refuses gives its
// default text form.
std::string JsonOrDefault(const Dyn& v) {
  auto [text, err] = internal::MarshalJson(v);
  if (err) return internal::DefaultText(v);
  // text names a part of the returned pair, not a local variable, so without the move the return
  // would copy it.
  return std::move(text);
}

// A refusal gives no bytes here, where JsonOrDefault would fall back to the default text.
tarn::Bytes JsonOrEmpty(const Dyn& v) {
  auto [text, err] = internal::MarshalJson(v);
  if (err) return {};
  return ToBytes(text);
}

// The types that String and Bytes hand to the JSON codec. UnsafePointer is among them, although
// the numeric converters read it as an address.
bool IsContainerLike(Type t) {
  return t == Type::List || t == Type::Array || t == Type::Map || t == Type::Record ||
         t == Type::Func || t == Type::Chan || t == Type::Interface || t == Type::UnsafePointer;
}

}  // namespace

// Classify follows pointers first, so a pointer gives the truth of its target and a null one
// counts as an empty value. For bytes and times, r.exact then separates the plain kind from a
// distinct type built on it.
bool Bool(const Dyn& in) {
  const Reach r = Classify(in);
  const Dyn& v = *r.v;
  switch (v.type()) {
    case Type::Nil:
      return false;
    case Type::Bool:
      return v.AsBool();
    case Type::Int:
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
    case Type::Duration:
      return v.AsInt() != 0;
    case Type::Uint:
    case Type::Uint8:
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
    case Type::Uintptr:
      return v.AsUint() != 0;
    case Type::Float32:
    case Type::Float64:
      return v.AsFloat() != 0;  // NaN too
    case Type::Complex64:
    case Type::Complex128:
      return true;
    case Type::String:
      return internal::TextBool(v.AsString());
    case Type::Bytes:
      // A distinct byte-sequence type counts as a list.
      if (!r.exact) return !v.AsBytes().empty();
      return internal::TextBool(BytesToString(v.AsBytes()));
    case Type::Time:
      return r.exact ? v.AsTime().IsZero() : true;
    case Type::List:
    case Type::Array:
      // Only the length counts: a list holding a single false is true.
      return !v.AsList().empty();
    case Type::Map:
      return !v.AsMap().empty();
    case Type::Record:
      return true;
    case Type::Func:
    case Type::Chan:
    case Type::Interface:
    case Type::UnsafePointer:
      return v.AsUint() != 0;
    default:
      return false;
  }
}

// Picks the text by type once Classify has followed the pointers. Scalars are written directly,
// while containers and opaque handles go through the JSON codec, with the default text as
// fallback. Distinct byte and time types take the JSON path too, so r.exact must be checked before
// their contents are read as plain bytes or a plain time.
std::string String(const Dyn& in) {
  const Reach r = Classify(in);
  const Dyn& v = *r.v;
  std::string out;
  switch (v.type()) {
    case Type::Nil:
      return out;
    case Type::Bool:
      return v.AsBool() ? "true" : "false";
    case Type::Int:
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
    case Type::Duration:
      // A duration prints as its bare count here; AppendDefault passes it to xfmt::DurationString
      // instead.
      internal::AppendInt(out, v.AsInt());
      return out;
    // Unsigned values print as unsigned decimal, also at 2^63 and above.
    case Type::Uint:
    case Type::Uint8:
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
    case Type::Uintptr:
      internal::AppendUint(out, v.AsUint());
      return out;
    // The value is read as a double, and 0.1f widened to a double is 0.10000000149011612, so the
    // precision passed on changes the text.
    case Type::Float32:
      // Only a plain 32-bit float prints at its own precision; through a pointer or as a
      // distinct type it prints at 64-bit precision.
      return FormatFloat(v.AsFloat(), 'f', r.exact && !r.via_pointer ? 32 : 64);
    case Type::Float64:
      return FormatFloat(v.AsFloat(), 'f', 64);
    case Type::Complex64:
    case Type::Complex128:
      return ComplexText(v);
    case Type::String:
      return v.AsString();
    case Type::Bytes:
      if (!r.exact) return JsonOrDefault(v);
      return std::string(BytesToString(v.AsBytes()));
    case Type::Time:
      if (!r.exact) return JsonOrDefault(v);
      // The zero time gives an empty text instead of a formatted date.
      return v.AsTime().IsZero() ? out : xfmt::TimeString(v.AsTime());
    default:
      return IsContainerLike(v.type()) ? JsonOrDefault(v) : out;
  }
}

// Numbers become their big-endian form at the width of their type, so an Int16 gives two bytes and
// an Int eight. Text gives its own characters, and what goes through the JSON codec gives no bytes
// when refused.
tarn::Bytes Bytes(const Dyn& in) {
  const Reach r = Classify(in);
  const Dyn& v = *r.v;
  switch (v.type()) {
    case Type::Nil:
      return {};
    case Type::Bool:
      return {static_cast<uint8_t>(v.AsBool() ? 1 : 0)};
    case Type::Int:
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
    case Type::Duration:
    case Type::Uint:
    case Type::Uint8:
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
    case Type::Uintptr:
      return BigEndian(v.AsUint(), Width(v.type()));
    case Type::Float32:
      // The exact kind keeps its four-byte form, so 1.0f gives 3F 80 00 00, while a distinct type
      // goes out as a double in eight bytes. A single pointer makes no difference here, unlike in
      // String.
      if (r.exact) return BigEndian(std::bit_cast<uint32_t>(static_cast<float>(v.AsFloat())), 4);
      return BigEndian(std::bit_cast<uint64_t>(v.AsFloat()), 8);
    case Type::Float64:
      return BigEndian(std::bit_cast<uint64_t>(v.AsFloat()), 8);
    case Type::Complex64:
    case Type::Complex128:
      return {};
    case Type::String:
      return ToBytes(v.AsString());
    case Type::Bytes:
      return r.exact ? v.AsBytes() : JsonOrEmpty(v);
    case Type::Time:
      return JsonOrEmpty(v);
    default:
      return IsContainerLike(v.type()) ? JsonOrEmpty(v) : tarn::Bytes{};
  }
}

int64_t Int64(const Dyn& in) {
  const Reach r = Classify(in);
  const Dyn& v = *r.v;
  // Handled before the shared rules, because Number has no case for byte sequences and would give
  // 0.
  if (v.type() == Type::Bytes) {
    if (!r.exact) return 0;
    // Right-aligned in eight bytes, read big-endian; longer sequences use their first eight.
    const tarn::Bytes& b = v.AsBytes();
    const size_t n = b.size() < 8 ? b.size() : 8;
    uint64_t u = 0;
    // Shifts in one byte at a time: {0x01, 0x02} gives 1, then (1 << 8) | 2 = 258. With n at most
    // 8, no byte is pushed out at the top, and an empty sequence leaves 0.
    for (size_t i = 0; i < n; ++i) u = (u << 8) | b[i];
    return static_cast<int64_t>(u);
  }
  return internal::Number<int64_t>(r, internal::FloatToInt64, internal::ParseInt);
}

uint64_t Uint64(const Dyn& in) {
  return internal::Number<uint64_t>(Classify(in), internal::FloatToUint64, internal::ParseUint);
}

double Float64(const Dyn& in) {
  return internal::Number<double>(
      Classify(in), [](double f) { return f; }, internal::ParseFloat);
}

namespace internal {
namespace {

void AppendHex(std::string& out, uint64_t v) {
  char buf[24];
  // A 64-bit value needs at most 16 hex digits, so the buffer cannot run out and the error code
  // needs no check.
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out += "0x";
  out.append(buf, r.ptr);
}

// Appends the default text of v and calls itself for elements, keys, values and fields. depth
// matters only to pointers: they are followed at depth 0 and print as addresses below it, so a
// record that points back to itself does not recurse without end.
void AppendDefault(std::string& out, const Dyn& v, int depth) {
  switch (v.type()) {
    case Type::Nil:
      out += "<nil>";
      return;
    case Type::Float32:
      out += FormatFloat(v.AsFloat(), 'g', 32);
      return;
    case Type::Float64:
      out += FormatFloat(v.AsFloat(), 'g', 64);
      return;
    case Type::Complex64:
    case Type::Complex128: {
      const int bits = v.type() == Type::Complex64 ? 32 : 64;
      out += '(';
      out += FormatFloat(v.AsComplex().real(), 'g', bits);
      std::string im = FormatFloat(v.AsComplex().imag(), 'g', bits);
      if (im[0] != '+' && im[0] != '-') out += '+';
      out += im;
      out += "i)";
      return;
    }
    case Type::Duration:
      out += xfmt::DurationString(tarn::Duration(v.AsInt()));
      return;
    case Type::Time:
      out += xfmt::TimeString(v.AsTime());
      return;
    // Bytes print as decimal numbers, not as text: 'a', 'b' gives [97 98].
    case Type::Bytes: {
      out += '[';
      bool first = true;
      for (uint8_t b : v.AsBytes()) {
        if (!first) out += ' ';
        first = false;
        AppendUint(out, b);
      }
      out += ']';
      return;
    }
    case Type::List:
    case Type::Array: {
      out += '[';
      bool first = true;
      for (const Dyn& e : v.AsList()) {
        if (!first) out += ' ';
        first = false;
        AppendDefault(out, e, depth + 1);
      }
      out += ']';
      return;
    }
    case Type::Map: {
      // Keys in order, as the default form prints them: numbers by value, others by text.
      struct Item {
        // key and value are borrowed from v's map; text is built once per entry, so sorting and
        // printing share it.
        const Dyn* key;
        std::string text;
        const Dyn* value;
      };
      std::vector<Item> items;
      for (const auto& [k, e] : v.AsMap()) {
        std::string key;
        AppendDefault(key, k, depth + 1);
        items.push_back({&k, std::move(key), &e});
      }
      std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        const Type ta = a.key->type(), tb = b.key->type();
        // By value 9 comes before 10; by text "10" would come first.
        if (ta == tb && IsSigned(ta)) return a.key->AsInt() < b.key->AsInt();
        if (ta == tb && (ta == Type::Float32 || ta == Type::Float64)) {
          return a.key->AsFloat() < b.key->AsFloat();
        }
        // Relies on the order of Kind: the range from Uint to Uintptr must hold only kinds that
        // AsUint reads.
        if (ta == tb && KindOf(ta) >= Kind::Uint && KindOf(ta) <= Kind::Uintptr) {
          return a.key->AsUint() < b.key->AsUint();
        }
        // Also reached by keys of two different types, which have no common number to compare.
        return a.text < b.text;
      });
      out += "map[";
      bool first = true;
      for (const Item& item : items) {
        if (!first) out += ' ';
        first = false;
        out += item.text;
        out += ':';
        AppendDefault(out, *item.value, depth + 1);
      }
      out += ']';
      return;
    }
    case Type::Record: {
      const RecordRef& rec = v.AsRecord();
      out += '{';
      // A record lacking its type or its object has no fields to read and prints as {}.
      if (rec.type && rec.object) {
        bool first = true;
        for (const RecordField& f : rec.type->fields) {
          if (!first) out += ' ';
          first = false;
          AppendDefault(out, f.get(rec.object.get(), f), depth + 1);
        }
      }
      out += '}';
      return;
    }
    case Type::Pointer: {
      const Dyn* t = v.Deref();
      if (!t) {
        out += "<nil>";
        return;
      }
      const Type tt = t->type();
      // A pointer to a number or a text is left out, so it prints as an address even at the top.
      if (depth == 0 && (tt == Type::Record || tt == Type::List || tt == Type::Array ||
                         tt == Type::Map || tt == Type::Bytes)) {
        out += '&';
        AppendDefault(out, *t, depth + 1);
        return;
      }
      // This is the address of the Dyn pointed to, so the text can differ between runs.
      AppendHex(out, reinterpret_cast<uintptr_t>(t));
      return;
    }
    case Type::Func:
    case Type::Chan:
    case Type::Interface:
    case Type::UnsafePointer:
      if (v.AsUint() == 0) {
        out += "<nil>";
      } else {
        AppendHex(out, v.AsUint());
      }
      return;
    default:
      // Booleans, integers and texts end here. Each type that String sends to JsonOrDefault needs
      // its own case above: without one, a value the codec refuses would come back through
      // DefaultText and recurse without end.
      out += String(v);
      return;
  }
}

}  // namespace

std::string DefaultText(const Dyn& v) {
  std::string out;
  AppendDefault(out, v, 0);
  return out;
}

}  // namespace internal
}  // namespace tarn::xconv
