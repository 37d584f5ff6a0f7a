/*
 * Turns log arguments into message text, with direct paths for common values and xfmt's "%v" for
 * the rest. AppendMessage hands its arguments one by one to AppendString, which chooses by tag and
 * passes dynamic values on to AppendDyn. A false from AppendDyn means it has appended nothing, so
 * the general form can follow without doubling text. All of them append to the caller's string and
 * leave what it already holds in front.
 */
#include "tarn/log/internal/string.h"

#include <charconv>
#include <cstdio>

namespace tarn::log::internal {
namespace {

// A 64-bit integer takes at most 20 characters, sign included, so 24 bytes are enough. to_chars
// writes no terminator; r.ptr marks the end.
template <class T>
void AppendNumber(std::string& out, T v) {
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  out.append(tmp, r.ptr);
}

// The types whose pointers AppendDyn prints as an address; pointers to anything else, apart from
// unnamed times, go to "%v".
bool IsBasic(Type t) {
  switch (t) {
    case Type::Bool:
    case Type::Int:
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
    case Type::Uint:
    case Type::Uint8:
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
    case Type::Uintptr:
    case Type::Float32:
    case Type::Float64:
    case Type::Complex64:
    case Type::Complex128:
    case Type::String:
      return true;
    default:
      return false;
  }
}

void AppendComplex(std::string& out, std::complex<double> c, int bits) {
  out.push_back('(');
  xfmt::AppendFloat(out, c.real(), 'e', -1, bits);
  size_t at = out.size();
  xfmt::AppendFloat(out, c.imag(), 'e', -1, bits);
  // The imaginary text begins at index at. Without a sign of its own it gets a '+', or it would
  // run into the real part.
  if (out[at] != '+' && out[at] != '-') out.insert(out.begin() + static_cast<ptrdiff_t>(at), '+');
  out.append("i)");
}

void AppendPercentV(std::string& out, const xfmt::Arg& val) {
  const xfmt::Arg args[] = {val};
  xfmt::Format(out, "%v", args);
}

// Unnamed basic values by a direct test; false when the value needs the general form.
bool AppendDyn(std::string& out, const Dyn& v, uint64_t address) {
  if (v.named()) return false;  // a distinct type may print itself differently
  switch (v.type()) {
    case Type::Nil:
      out.append("<nil>");
      return true;
    case Type::String:
      out.append(v.AsString());
      return true;
    case Type::Bool:
      out.append(v.AsBool() ? "true" : "false");
      return true;
    case Type::Int:
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
      AppendNumber(out, v.AsInt());
      return true;
    case Type::Uint:
    case Type::Uint8:
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
    case Type::Uintptr:
      AppendNumber(out, v.AsUint());
      return true;
    case Type::Float32:
      xfmt::AppendFloat(out, v.AsFloat(), 'f', -1, 32);
      return true;
    case Type::Float64:
      xfmt::AppendFloat(out, v.AsFloat(), 'f', -1, 64);
      return true;
    case Type::Complex64:
      AppendComplex(out, v.AsComplex(), 32);
      return true;
    case Type::Complex128:
      AppendComplex(out, v.AsComplex(), 64);
      return true;
    case Type::Time:
      out.append(xfmt::TimeString(v.AsTime()));
      return true;
    case Type::Pointer: {
      const Dyn* target = v.Deref();
      if (target == nullptr) return false;
      // Tested before the address case, so a pointer to a time shows the time itself.
      if (target->type() == Type::Time && !target->named()) {
        out.append(xfmt::TimeString(target->AsTime()));
        return true;
      }
      // With a zero address the value goes to "%v" instead. "0x", 16 hex digits and the terminator
      // need 19 of the 24 bytes.
      if (address != 0 && IsBasic(target->type())) {
        char tmp[24];
        int n = std::snprintf(tmp, sizeof tmp, "0x%llx", static_cast<unsigned long long>(address));
        out.append(tmp, static_cast<size_t>(n));
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

}  // namespace

void AppendString(std::string& out, const xfmt::Arg& val) {
  using Tag = xfmt::Arg::Tag;
  switch (val.tag()) {
    case Tag::kNil:
      out.append("<nil>");
      return;
    case Tag::kText:
      out.append(val.text());
      return;
    case Tag::kError:
      // An error argument may hold no error, which prints like nil.
      if (val.error()) {
        out.append(val.error().Text());
      } else {
        out.append("<nil>");
      }
      return;
    case Tag::kDyn:
    case Tag::kDynRef:
      if (AppendDyn(out, val.dyn(), val.address())) return;
      break;
    case Tag::kHook:
      break;
  }
  AppendPercentV(out, val);
}

void AppendMessage(std::string& out, std::span<const xfmt::Arg> vals) {
  bool first = true;
  for (const xfmt::Arg& v : vals) {
    if (!first) out.push_back(' ');
    first = false;
    // Escaping starts at this mark, so literals and separators already in out are not touched.
    const size_t mark = out.size();
    AppendString(out, v);
    if (!v.literal()) xfmt::EscapeControls(out, mark);
  }
  // Drops a single line feed: "a\n\n" becomes "a\n". The test is on out as a whole, so with no
  // values it applies to text that was there before.
  if (!out.empty() && out.back() == '\n') out.pop_back();
}

}  // namespace tarn::log::internal
