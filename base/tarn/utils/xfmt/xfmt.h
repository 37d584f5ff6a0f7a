// Printf-style formatting: the verbs %v %+v %#v %T %t %d %b %o %O %x %X %c %q %U %e %E %f %F %g %G
// %s %p %w, the flags + - # 0 and blank, width and precision (also given as *). A verb that does
// not fit its value prints the value as %v would; a missing or extra argument and a broken verb
// leave a note in the text ("%!v(MISSING)", "%!(EXTRA ...)", "%!(NOVERB)").
//
//   tarn::Sprintf("user %d: %v", uid, err)          -> "user 7: not found"
//   tarn::Sprintf("%+v", record)                    -> "{ID:1 Name:x}"
//   tarn::Sprintf("room=%d", "9_101")               -> "room=9_101"
//
// Arguments are taken as they come: texts, numbers, anything a tarn::Dyn can hold (records, lists,
// maps, pointers, durations, time points), tarn::Error handles, and objects with a formatting
// hook `void Format(std::string& out, char verb, bool plus) const`, which then write themselves
// for every verb.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "tarn/core/dyn/dyn.h"
#include "tarn/errors/error.h"

namespace tarn::xfmt {

template <class T>
concept HasFormatHook = requires(const T& v, std::string& out) {
  v.Format(out, 'v', true);
};

// shared_ptr / unique_ptr to a type with a hook.
template <class T>
concept SmartPtrToHook = requires {
  typename T::element_type;
}
&&HasFormatHook<std::remove_cv_t<typename T::element_type>>;

template <class T>
concept PtrToHook =
    std::is_pointer_v<T> && HasFormatHook<std::remove_cv_t<std::remove_pointer_t<T>>>;

// One argument of a formatted print. Holds a reference to the caller's value (which outlives the
// call) or a small converted copy; never owns heavy data for texts.
class Arg {
 public:
  enum class Tag : uint8_t { kNil, kDyn, kDynRef, kText, kHook, kError };

  template <class T>
  Arg(const T& v) {  // NOLINT(google-explicit-constructor): made implicitly from any argument
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, Arg>) {
      *this = v;
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
      tag_ = Tag::kNil;
    } else if constexpr (std::is_same_v<U, Error>) {
      tag_ = Tag::kError;
      error_ = &v;
    } else if constexpr (HasFormatHook<U>) {
      SetHook(&v);
    } else if constexpr (PtrToHook<U>) {
      SetHook(v);
    } else if constexpr (SmartPtrToHook<U>) {
      SetHook(v.get());
    } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
      tag_ = Tag::kText;
      text_ = v;
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
      if (v) {
        tag_ = Tag::kText;
        text_ = v;
      } else {
        tag_ = Tag::kDyn;
        dyn_ = Dyn::NullPointer(Type::Uint8);
      }
    } else if constexpr (std::is_array_v<U> &&
                         std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
      tag_ = Tag::kText;
      text_ = std::string_view(v);
      literal_ = true;
    } else if constexpr (std::is_same_v<U, Dyn>) {
      tag_ = Tag::kDynRef;
      dyn_ref_ = &v;
    } else if constexpr (std::is_pointer_v<U> && std::is_function_v<std::remove_pointer_t<U>>) {
      tag_ = Tag::kDyn;
      dyn_ = Dyn::Other(Type::Func, reinterpret_cast<uint64_t>(v));
    } else if constexpr (std::is_pointer_v<U> && std::is_void_v<std::remove_pointer_t<U>>) {
      tag_ = Tag::kDyn;
      dyn_ = Dyn::Other(Type::UnsafePointer, reinterpret_cast<uint64_t>(v));
    } else if constexpr (std::is_pointer_v<U>) {
      // The pointer's own address is printed, not that of the copy the Dyn holds.
      tag_ = Tag::kDyn;
      dyn_ = Dyn(v);
      address_ = reinterpret_cast<uint64_t>(v);
    } else {
      static_assert(
          requires { Dyn(v); }, "xfmt: argument type can't be formatted");
      tag_ = Tag::kDyn;
      dyn_ = Dyn(v);
    }
  }

  Tag tag() const { return tag_; }
  // The Dyn of a kDyn or kDynRef argument.
  const Dyn& dyn() const { return tag_ == Tag::kDynRef ? *dyn_ref_ : dyn_; }
  std::string_view text() const { return text_; }
  // A text written in the code (a character array: a string literal), not one taken in.
  bool literal() const { return literal_; }
  const Error& error() const { return *error_; }
  // For a pointer argument, the address it holds (0 when the address is that of the Dyn copy).
  uint64_t address() const { return address_; }
  // Hook arguments: the object (null for a null pointer to a hook type) and its writer.
  const void* object() const { return object_; }
  void WriteHook(std::string& out, char verb, bool plus) const { hook_(object_, out, verb, plus); }
  const std::type_info* type() const { return type_; }

 private:
  template <class T>
  void SetHook(const T* p) {
    tag_ = Tag::kHook;
    object_ = p;
    type_ = &typeid(T);
    hook_ = [](const void* o, std::string& out, char verb, bool plus) {
      static_cast<const T*>(o)->Format(out, verb, plus);
    };
  }

  Tag tag_ = Tag::kNil;
  bool literal_ = false;
  Dyn dyn_;
  const Dyn* dyn_ref_ = nullptr;
  std::string_view text_;
  const Error* error_ = nullptr;
  uint64_t address_ = 0;
  const void* object_ = nullptr;
  const std::type_info* type_ = nullptr;
  void (*hook_)(const void*, std::string&, char, bool) = nullptr;
};

// How the values of a format are written.
struct Style {
  // Control characters in what a value writes are escaped (EscapeControls), so a value taken in
  // from outside can't break a line or steer a terminal. The format text and literal texts stay.
  bool escapeControls = false;
};

// Appends the formatted text to out.
void Format(std::string& out, std::string_view format, std::span<const Arg> args, Style style = {});

// Rewrites out[from:] with control characters escaped: C0 controls and DEL as \n, \r, \t, \a,
// \b, \f, \v or \x1b, C1 controls (U+0080 to U+009F) as \u0085. Other bytes, the backslash
// included, stay as they are.
void EscapeControls(std::string& out, size_t from);

// The type name of a value as %T prints it ("int", "[]string", "map[string]interface {}").
std::string TypeName(const Dyn& v);
// A readable C++ type name ("tarn::TextError").
std::string TypeName(const std::type_info& t);
// The type name of a kind of value when nothing more is known of it ("int", "time.Duration",
// "struct {}", "map[string]interface {}").
const char* BasicTypeName(Type t);

// Equal when the texts differ only in the case of ASCII letters; other bytes compare as they are.
bool EqualFold(std::string_view a, std::string_view b);

// The text of a duration: "1.5s", "1m0s", "0s", "2µs".
std::string DurationString(Duration d);
// The text of a time point: "2024-03-09 14:05:07.004211 +0800 CST", with " m=+1.000000000" when the
// time carries a monotonic reading.
std::string TimeString(const TimePoint& t);

// ---- float texts ------------------------------------------------------------------------------
//
// Every float text of the framework is laid out here: AppendFloat below, the converters'
// FormatFloat and the JSON writer take their digits from ShortestDecimal (for a precision, the
// rounded digits of std::to_chars) and write them with PutPlain or PutExponent. The JSON writer's
// quick forms (whole numbers, short decimals, the plain text of std::to_chars below 2^53) give
// the same texts.

// A float as decimal digits and the place of the decimal point: the value is 0.d1d2...dn x
// 10^point, so 1234.5 is "12345" with point 4, 0.0012 is "12" with point -2 and 1200 is "12" with
// point 4. The digits have no sign and no leading zeros; zero has none.
struct Decimal {
  std::string_view digits;
  int point = 0;
  bool negative = false;
};

// A 64-bit float narrowed to 32 bits as a conversion does: rounded to the nearest float, and
// infinite beyond the float range.
inline float ToFloat32(double v) { return static_cast<float>(v); }

// The shortest digits that read back as the same value (no trailing zeros): v itself at bits 64,
// ToFloat32(v) at bits 32. The value must be finite. The digits live in this object, which is
// therefore not copied.
class ShortestDecimal {
 public:
  ShortestDecimal(double v, int bits);
  ShortestDecimal(const ShortestDecimal&) = delete;
  ShortestDecimal& operator=(const ShortestDecimal&) = delete;

  const Decimal& decimal() const { return d_; }

 private:
  char buf_[32];
  Decimal d_;
};

// Digits after the point that show all of d: in plain notation, and in exponent notation.
inline int PlainFraction(const Decimal& d) {
  const int n = static_cast<int>(d.digits.size());
  return n > d.point ? n - d.point : 0;
}
inline int ExponentFraction(const Decimal& d) {
  return d.digits.size() > 1 ? static_cast<int>(d.digits.size()) - 1 : 0;
}

// Plain notation with frac digits after the point ("-1234.50", "0.0012", "1200"; no point when
// frac is 0); places beyond the digits are zeros. frac must be at least PlainFraction(d).
// PutPlain writes at p, which has room for PlainSize bytes, and returns the end.
size_t PlainSize(const Decimal& d, int frac);
char* PutPlain(char* p, const Decimal& d, int frac);
void AppendPlain(std::string& out, const Decimal& d, int frac);

// Exponent notation with frac digits after the point, the exponent letter e ('e' or 'E') and an
// exponent of at least exp_digits (1 or 2) digits: "1.2345e+06", "-5e-07" or "-5e-7", "0e+00".
// frac must be at least ExponentFraction(d).
size_t ExponentSize(const Decimal& d, int frac);
char* PutExponent(char* p, const Decimal& d, int frac, char e = 'e', int exp_digits = 2);
void AppendExponent(std::string& out, const Decimal& d, int frac, char e = 'e');

// Appends a float in format fmt: 'e' and 'E' exponent notation, 'f' plain notation, 'g' and 'G'
// exponent notation for exponents below -4 and from the precision on (from 6 on for the shortest
// digits), else plain, without trailing zeros. prec is the number of digits after the point ('e',
// 'f') or of significant digits ('g'); -1 gives the shortest digits that read back as the same
// value at bits (32 or 64). NaN, +Inf and -Inf are written "NaN", "+Inf" and "-Inf".
void AppendFloat(std::string& out, double v, char fmt, int prec, int bits);

}  // namespace tarn::xfmt

namespace tarn {

// Appends the formatted text to out.
template <class... Args>
void Appendf(std::string& out, std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    xfmt::Format(out, format, {});
  } else {
    const xfmt::Arg list[] = {xfmt::Arg(args)...};
    xfmt::Format(out, format, list);
  }
}

// The formatted text.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  std::string out;
  Appendf(out, format, args...);
  return out;
}

}  // namespace tarn
