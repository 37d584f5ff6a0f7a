/*
 * Prints one argument under one verb, applying the width, precision and flags held in flags_.
 * PrintArg chooses by the argument's tag and hands dynamic values to PrintDyn, which chooses by
 * kind and calls itself for the elements of lists, maps, records and pointer targets. Below them
 * the Print functions map a verb to a Fmt writer, and most writers build their text first and send
 * it through Pad into out_. Since flags_ is shared by the whole descent, a writer that changes a
 * flag for its own use puts the old value back before it returns. A verb that does not suit its
 * value ends in BadVerb, which prints the value under 'v'.
 */
#include "tarn/utils/xfmt/printer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tarn::xfmt::internal {

bool IsSignedType(Type t) {
  switch (t) {
    case Type::Int:
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
    case Type::Duration:
      return true;
    default:
      return false;
  }
}

bool IsUnsignedType(Type t) {
  switch (t) {
    case Type::Uint:
    case Type::Uint8:
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
    case Type::Uintptr:
      return true;
    default:
      return false;
  }
}

namespace {

// The verbs under which durations and time points print their text form.
bool IsTextFormVerb(char32_t verb) {
  return verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X';
}

// The order in which map keys print: by kind first, then by value (NaN before other floats,
// pointers by address, arrays and records element by element).
int Compare(const Dyn& a, const Dyn& b) {
  // Values of different kinds are ordered by the kind alone; 1 as Int and 1 as Uint are distinct
  // keys here.
  if (a.type() != b.type()) return a.type() < b.type() ? -1 : 1;
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  switch (a.type()) {
    case Type::Bool:
      return cmp(a.AsBool(), b.AsBool());
    case Type::Float32:
    case Type::Float64: {
      double x = a.AsFloat(), y = b.AsFloat();
      if (x < y) return -1;
      if (x > y) return 1;
      if (x == y) return 0;
      // Reached only when at least one side is NaN. NaN goes first and two NaNs are equal, which
      // gives the sort the consistent order it requires.
      if (std::isnan(x) && !std::isnan(y)) return -1;
      if (!std::isnan(x) && std::isnan(y)) return 1;
      return 0;
    }
    case Type::Complex64:
    case Type::Complex128: {
      int c = cmp(a.AsComplex().real(), b.AsComplex().real());
      return c != 0 ? c : cmp(a.AsComplex().imag(), b.AsComplex().imag());
    }
    case Type::String:
      return a.AsString().compare(b.AsString()) < 0 ? -1 : (a.AsString() == b.AsString() ? 0 : 1);
    case Type::Time: {
      int c = cmp(a.AsTime().sec, b.AsTime().sec);
      return c != 0 ? c : cmp(a.AsTime().nsec, b.AsTime().nsec);
    }
    case Type::Pointer:
      return cmp(reinterpret_cast<uintptr_t>(a.Deref()), reinterpret_cast<uintptr_t>(b.Deref()));
    case Type::Array: {
      const DynList& x = a.AsList();
      const DynList& y = b.AsList();
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (int c = Compare(x[i], y[i]); c != 0) return c;
      }
      // When one array is the beginning of the other, the shorter one comes first.
      return cmp(x.size(), y.size());
    }
    case Type::Record: {
      const RecordRef& x = a.AsRecord();
      const RecordRef& y = b.AsRecord();
      // Records without a type, or of different types, count as equal; the stable sort then leaves
      // them in the map's own order.
      if (!x.type || x.type != y.type) return 0;
      for (const RecordField& f : x.type->fields) {
        if (int c = Compare(f.get(x.object.get(), f), f.get(y.object.get(), f)); c != 0) return c;
      }
      return 0;
    }
    default:
      if (IsSignedType(a.type())) return cmp(a.AsInt(), b.AsInt());
      return cmp(a.AsUint(), b.AsUint());
  }
}

}  // namespace

void Printer::WritePadding(int n) {
  // Callers pass the width minus the text length unchecked, so a negative count is normal and
  // means that the text is already wide enough.
  if (n <= 0) return;
  out_.append(static_cast<size_t>(n), flags_.zero && !flags_.minus ? '0' : ' ');
}

void Printer::Pad(std::string_view s) {
  if (!flags_.wid_present || flags_.wid == 0) {
    out_ += s;
    return;
  }
  // Width counts characters, not bytes: "é" takes one place although it is two bytes long.
  int width = flags_.wid - static_cast<int>(RuneCount(s));
  if (!flags_.minus) {
    WritePadding(width);
    out_ += s;
  } else {
    out_ += s;
    bool zero = flags_.zero;
    flags_.zero = false;
    WritePadding(width);
    flags_.zero = zero;
  }
}

// u carries the bit pattern of a signed value when is_signed is set.
void Printer::FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, bool upper) {
  bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negating in unsigned arithmetic is defined even for the smallest int64, whose magnitude, 2^63,
  // does not fit in int64_t.
  if (negative) u = 0 - u;
  std::string_view digits = upper ? kUpperDigits : kLowerDigits;
  int prec = 0;
  if (flags_.prec_present) {
    prec = flags_.prec;
    // Zero with an explicit precision of 0 has no digits: only the width is filled, with spaces
    // even under the zero flag.
    if (prec == 0 && u == 0) {
      bool zero = flags_.zero;
      flags_.zero = false;
      WritePadding(flags_.wid);
      flags_.zero = zero;
      return;
    }
  } else if (flags_.zero && !flags_.minus && flags_.wid_present) {
    // Zero padding is turned into a precision so that the zeros land between sign and digits:
    // width 6 and -42 give precision 5 and "-00042".
    prec = flags_.wid;
    if (negative || flags_.plus || flags_.space) --prec;  // room for the sign
  }
  // Built backwards: digits, precision zeros, base prefix, sign.
  std::string buf;
  do {
    buf += digits[u % base];
    u /= base;
  } while (u > 0);
  while (prec > static_cast<int>(buf.size())) buf += '0';
  if (flags_.sharp) {
    switch (base) {
      case 2:
        buf += "b0";
        break;
      case 8:
        // back() is the leading digit at this point. If it is already 0, from the value or from
        // precision zeros, no second one is added.
        if (buf.back() != '0') buf += '0';
        break;
      case 16:
        buf += digits[16];
        buf += '0';
        break;
      default:
        break;
    }
  }
  // Added after any '#' prefix and so printed before it; this verb shows "0o" without needing the
  // flag.
  if (verb == 'O') buf += "o0";
  if (negative) {
    buf += '-';
  } else if (flags_.plus) {
    buf += '+';
  } else if (flags_.space) {
    buf += ' ';
  }
  std::reverse(buf.begin(), buf.end());
  // The zeros wanted are already in buf. With the flag left on, Pad would put more of them before
  // the sign; width 6, precision 3 and -42 have to give "  -042".
  bool zero = flags_.zero;
  flags_.zero = false;
  Pad(buf);
  flags_.zero = zero;
}

// leading0x replaces '#' for this one number. Callers that print addresses pass !flags_.sharp, so
// there '#' removes the "0x" instead of adding it.
void Printer::Fmt0x64(uint64_t v, bool leading0x) {
  bool sharp = flags_.sharp;
  flags_.sharp = leading0x;
  FmtIntegerBase(v, 16, false, 'v', false);
  flags_.sharp = sharp;
}

void Printer::FmtUnicode(uint64_t u) {
  std::string s = "U+";
  char hex[24];
  int n = std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(u));
  // At least four digits are shown, so 0x41 gives "U+0041". A larger precision adds zeros, up to
  // 64 digits.
  int prec = 4;
  if (flags_.prec_present && flags_.prec > 4) prec = std::min(flags_.prec, 64);
  for (int i = n; i < prec; ++i) s += '0';
  s.append(hex, n);
  // The range test comes before the narrowing cast, so a large value cannot wrap round into some
  // other character.
  if (flags_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(u));
    s += '\'';
  }
  bool zero = flags_.zero;
  flags_.zero = false;
  Pad(s);
  flags_.zero = zero;
}

void Printer::FmtC(uint64_t c) {
  std::string s;
  // The comparison uses all 64 bits. A negative integer arrives as a huge unsigned number and
  // therefore prints kRuneError.
  AppendRune(s, c > kMaxRune ? kRuneError : static_cast<char32_t>(c));
  Pad(s);
}

void Printer::FmtQc(uint64_t c) { Pad(QuoteRune(c, flags_.plus)); }

void Printer::FmtFloatWith(double v, int bits, char verb, int prec) {
  // The prec argument is only the verb's default; a precision written in the format replaces it.
  if (flags_.prec_present) prec = flags_.prec;
  std::string num = "+";
  AppendFloat(num, v, verb, prec, bits);
  // The leading '+' is provisional: "+-1.5" becomes "-1.5" and "++Inf" becomes "+Inf", while
  // "+1.5" stays. From here on num[0] is the sign.
  if (num[1] == '-' || num[1] == '+') num.erase(0, 1);
  if (flags_.space && num[0] == '+' && !flags_.plus) num[0] = ' ';
  // Infinities and NaN are padded with spaces even under the zero flag. NaN also drops its '+'
  // unless a sign was asked for, whereas "+Inf" keeps it.
  if (num[1] == 'I' || num[1] == 'N') {
    bool zero = flags_.zero;
    flags_.zero = false;
    if (num[1] == 'N' && !flags_.space && !flags_.plus) num.erase(0, 1);
    Pad(num);
    flags_.zero = zero;
    return;
  }
  if (flags_.plus || num[0] != '+') {
    // The sign goes out before the zeros: width 8 and "-3.14" give '-', three zeros and "3.14",
    // that is "-0003.14". Pad alone would put the zeros before the sign.
    if (flags_.zero && !flags_.minus && flags_.wid_present &&
        flags_.wid > static_cast<int>(num.size())) {
      out_ += num[0];
      WritePadding(flags_.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  // A positive number without a sign flag loses its '+', and Pad can then zero-fill it directly.
  Pad(std::string_view(num).substr(1));
}

std::string_view Printer::Truncate(std::string_view s) {
  if (!flags_.prec_present) return s;
  int n = flags_.prec;
  for (size_t i = 0, w; i < s.size(); i += w) {
    // Precision counts characters, and the cut falls between them: precision 2 of "héllo" keeps
    // "hé", three bytes. Precision 0 returns an empty view at once.
    if (--n < 0) return s.substr(0, i);
    DecodeRune(s, i, &w);
  }
  return s;
}

void Printer::FmtS(std::string_view s) { Pad(Truncate(s)); }

void Printer::FmtSbx(std::string_view s, bool upper) {
  std::string_view digits = upper ? kUpperDigits : kLowerDigits;
  int length = static_cast<int>(s.size());
  // Here precision limits the input bytes, not the characters and not the hex digits written.
  if (flags_.prec_present && flags_.prec < length) length = flags_.prec;
  int width = 2 * length;
  if (width > 0) {
    // With the space flag each byte stands alone and '#' prefixes each one: three bytes take 8
    // places as "61 62 63" and 14 as "0x61 0x62 0x63". Without it there is one prefix for the
    // whole: "0x616263".
    if (flags_.space) {
      if (flags_.sharp) width *= 2;
      width += length - 1;
    } else if (flags_.sharp) {
      width += 2;
    }
  } else {
    // Empty input gets no "0x" either, only the padding.
    if (flags_.wid_present) WritePadding(flags_.wid);
    return;
  }
  // The output is written piece by piece rather than through Pad, so the width computed above has
  // to match exactly what the loop below writes.
  if (flags_.wid_present && flags_.wid > width && !flags_.minus) WritePadding(flags_.wid - width);
  if (flags_.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (int i = 0; i < length; ++i) {
    if (flags_.space && i > 0) {
      out_ += ' ';
      if (flags_.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    out_ += digits[c >> 4];
    out_ += digits[c & 0xF];
  }
  if (flags_.wid_present && flags_.wid > width && flags_.minus) {
    bool zero = flags_.zero;
    flags_.zero = false;
    WritePadding(flags_.wid - width);
    flags_.zero = zero;
  }
}

void Printer::FmtQ(std::string_view s) {
  // Cutting before quoting makes the precision count source characters and keeps the closing
  // quote.
  s = Truncate(s);
  if (flags_.sharp && CanBackquote(s)) {
    std::string q = "`";
    q += s;
    q += '`';
    Pad(q);
    return;
  }
  Pad(Quote(s, flags_.plus));
}

// A verb that does not fit its value prints the value as %v would: the text around it stays and
// the value reads as itself ("room_id=%d" of "9_101" gives "room_id=9_101").
void Printer::BadVerb(const Dyn* v) {
  if (v && !v->IsNil()) {
    // This cannot come back here for the same value, because each kind PrintDyn handles accepts
    // 'v'. Width and flags still apply.
    PrintDyn(*v, 'v', 0, 0);
  } else {
    Pad("<nil>");
  }
}

void Printer::PrintArg(const Arg& a, char32_t verb) {
  switch (a.tag()) {
    case Arg::Tag::kNil:
      if (verb == 'T' || verb == 'v') {
        Pad("<nil>");
      } else {
        BadVerb(nullptr);
      }
      return;
    case Arg::Tag::kDyn:
    case Arg::Tag::kDynRef: {
      // Nil is settled before TypeName and PrintDyn see the value. From here on 'w' prints as 'v'
      // does.
      const Dyn& d = a.dyn();
      if (d.IsNil()) {
        if (verb == 'T' || verb == 'v') {
          Pad("<nil>");
        } else {
          BadVerb(nullptr);
        }
        return;
      }
      if (verb == 'T') {
        FmtS(TypeName(d));
        return;
      }
      PrintDyn(d, verb == 'w' ? 'v' : verb, 0, a.address());
      return;
    }
    case Arg::Tag::kText:
      if (verb == 'T') {
        FmtS("string");
      } else {
        PrintString(a.text(), verb == 'p' || verb == 'w' ? 'v' : verb);
      }
      return;
    case Arg::Tag::kError: {
      const Error& e = a.error();
      if (!e) {
        // A nil error is a nil interface.
        if (verb == 'T' || verb == 'v' || verb == 'w') {
          Pad("<nil>");
        } else {
          BadVerb(nullptr);
        }
        return;
      }
      switch (verb) {
        case 'T': {
          std::string name = "*";
          // The name is that of the node the error points to, with a "*" in front to show it as a
          // pointer.
          name += TypeName(typeid(*e.node()));
          FmtS(name);
          return;
        }
        case 'p':
          Fmt0x64(reinterpret_cast<uint64_t>(e.node()), !flags_.sharp);
          return;
        case 'q':
          FmtQ(e.Text());
          return;
        case 'x':
          FmtSbx(e.Text(), false);
          return;
        case 'X':
          FmtSbx(e.Text(), true);
          return;
        default:
          break;
      }
      std::string s;
      // Other verbs are left to the node itself. Both forms of the plus flag reach it as one bool,
      // and VerbChar turns a verb outside ASCII into '?'.
      e.node()->Format(s, verb == 'w' ? 'v' : VerbChar(verb), flags_.plus_v || flags_.plus);
      PrintHookOutput(s);
      return;
    }
    case Arg::Tag::kHook: {
      if (verb == 'T') {
        FmtS(TypeName(*a.type()));
        return;
      }
      if (verb == 'p') {
        Fmt0x64(reinterpret_cast<uint64_t>(a.object()), !flags_.sharp);
        return;
      }
      // Tested only after 'T' and 'p', which need no object: a null one still prints its type name
      // or a zero address.
      if (!a.object()) {
        Pad("<nil>");
        return;
      }
      std::string s;
      a.WriteHook(s, verb == 'w' ? 'v' : VerbChar(verb), flags_.plus_v || flags_.plus);
      PrintHookOutput(s);
      return;
    }
  }
}

// whole is the value BadVerb prints when the verb does not fit. For an element of a byte sequence
// it is the whole sequence, not the element.
void Printer::PrintInteger(uint64_t v, bool is_signed, char32_t verb, const Dyn& whole) {
  switch (verb) {
    case 'v':
      // Only unsigned values turn to hex under sharp_v; signed ones stay decimal.
      if (flags_.sharp_v && !is_signed) {
        Fmt0x64(v, true);
      } else {
        FmtIntegerBase(v, 10, is_signed, verb, false);
      }
      return;
    case 'd':
      FmtIntegerBase(v, 10, is_signed, verb, false);
      return;
    case 'b':
      FmtIntegerBase(v, 2, is_signed, verb, false);
      return;
    case 'o':
    case 'O':
      FmtIntegerBase(v, 8, is_signed, verb, false);
      return;
    case 'x':
      FmtIntegerBase(v, 16, is_signed, verb, false);
      return;
    case 'X':
      FmtIntegerBase(v, 16, is_signed, verb, true);
      return;
    case 'c':
      FmtC(v);
      return;
    case 'q':
      FmtQc(v);
      return;
    case 'U':
      FmtUnicode(v);
      return;
    default:
      BadVerb(&whole);
      return;
  }
}

void Printer::PrintFloat(double v, int bits, char32_t verb, const Dyn& whole) {
  switch (verb) {
    case 'v':
      // A precision of -1 asks AppendFloat for the shortest digits that read back as the same
      // value; the 'f' and 'e' verbs default to 6 decimals.
      FmtFloatWith(v, bits, 'g', -1);
      return;
    case 'g':
    case 'G':
      FmtFloatWith(v, bits, static_cast<char>(verb), -1);
      return;
    case 'f':
    case 'F':
      // 'F' is passed on as 'f', since AppendFloat has no case for the capital and would treat it
      // as 'g'.
      FmtFloatWith(v, bits, 'f', 6);
      return;
    case 'e':
    case 'E':
      FmtFloatWith(v, bits, static_cast<char>(verb), 6);
      return;
    default:
      BadVerb(&whole);
      return;
  }
}

void Printer::PrintComplex(std::complex<double> v, int bits, char32_t verb, const Dyn& whole) {
  // The verb is checked before the parenthesis is written; otherwise PrintFloat would reject it
  // twice, each time printing the whole value inside the open one.
  switch (verb) {
    case 'v':
    case 'g':
    case 'G':
    case 'f':
    case 'F':
    case 'e':
    case 'E':
      break;
    default:
      BadVerb(&whole);
      return;
  }
  bool plus = flags_.plus;
  out_ += '(';
  PrintFloat(v.real(), bits / 2, verb, whole);
  // The forced plus joins the parts: 1 and 2 give "(1+2i)". Width and precision apply to each part
  // separately.
  flags_.plus = true;
  PrintFloat(v.imag(), bits / 2, verb, whole);
  out_ += "i)";
  flags_.plus = plus;
}

// The verbs text and byte sequences share; false for any other verb.
bool Printer::PrintTextVerb(std::string_view s, char32_t verb) {
  switch (verb) {
    case 's':
      FmtS(s);
      return true;
    case 'x':
      FmtSbx(s, false);
      return true;
    case 'X':
      FmtSbx(s, true);
      return true;
    case 'q':
      FmtQ(s);
      return true;
    default:
      return false;
  }
}

void Printer::PrintString(std::string_view s, char32_t verb) {
  if (verb == 'v') {
    if (flags_.sharp_v) {
      FmtQ(s);
    } else {
      FmtS(s);
    }
    return;
  }
  if (PrintTextVerb(s, verb)) return;
  FmtS(s);  // a verb that does not fit: the text as itself
}

void Printer::PrintBytes(const Bytes& b, char32_t verb, const Dyn& whole) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  if (PrintTextVerb(s, verb)) return;
  if (verb == 'v' || verb == 'd' || verb == 'b' || verb == 'o' || verb == 'O' || verb == 'c' ||
      verb == 'U') {
    out_ += '[';
    for (size_t i = 0; i < b.size(); ++i) {
      if (i > 0) out_ += ' ';
      // 'v' becomes 'd' because PrintInteger would write unsigned values in hex under sharp_v. A
      // width pads each element, not the bracketed list.
      PrintInteger(b[i], false, verb == 'v' ? 'd' : verb, whole);
    }
    out_ += ']';
    return;
  }
  BadVerb(&whole);
}

void Printer::PrintPointer(uint64_t address, bool null, char32_t verb, const Dyn& whole) {
  switch (verb) {
    case 'v':
      // Only 'v' turns null into "<nil>"; 'p' prints it as address 0.
      if (null) {
        Pad("<nil>");
      } else {
        Fmt0x64(address, !flags_.sharp);
      }
      return;
    case 'p':
      Fmt0x64(address, !flags_.sharp);
      return;
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      PrintInteger(address, false, verb, whole);
      return;
    default:
      BadVerb(&whole);
      return;
  }
}

// depth is 0 for the argument itself and grows with nesting. address is the one PrintArg supplies
// for a pointer argument; 0 means that it is taken from the target.
void Printer::PrintDyn(const Dyn& v, char32_t verb, int depth, uint64_t address) {
  // 'p' is handled first because it wants the address of a container, not its contents. Kinds
  // without an address print their value through BadVerb.
  if (verb == 'p') {
    switch (v.type()) {
      case Type::Pointer:
        PrintPointer(address ? address : reinterpret_cast<uint64_t>(v.Deref()), false, verb, v);
        return;
      case Type::Func:
      case Type::Chan:
      case Type::UnsafePointer:
        PrintPointer(v.AsUint(), false, verb, v);
        return;
      case Type::Map:
        PrintPointer(v.IsNullRef() ? 0 : reinterpret_cast<uint64_t>(&v.AsMap()), false, verb, v);
        return;
      case Type::List:
        PrintPointer(v.IsNullRef() ? 0 : reinterpret_cast<uint64_t>(v.AsList().data()), false, verb,
                     v);
        return;
      default:
        BadVerb(&v);
        return;
    }
  }
  switch (v.type()) {
    case Type::Nil:
      // At the top BadVerb applies the width; a nil inside a container is written bare.
      if (depth == 0 && verb != 'v') {
        BadVerb(nullptr);
      } else {
        out_ += "<nil>";
      }
      return;
    case Type::Bool:
      if (verb == 't' || verb == 'v') {
        FmtBool(v.AsBool());
      } else {
        BadVerb(&v);
      }
      return;
    case Type::Duration:
      if (IsTextFormVerb(verb)) {
        // Passing 's' for 'v' keeps sharp_v from quoting the text. Verbs such as 'd' fall through
        // to the raw count.
        PrintString(DurationString(v.AsDuration()), verb == 'v' ? 's' : verb);
        return;
      }
      PrintInteger(static_cast<uint64_t>(v.AsInt()), true, verb, v);
      return;
    case Type::Int:
    case Type::Int8:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
      PrintInteger(static_cast<uint64_t>(v.AsInt()), true, verb, v);
      return;
    case Type::Uint:
    case Type::Uint8:
    case Type::Uint16:
    case Type::Uint32:
    case Type::Uint64:
    case Type::Uintptr:
      PrintInteger(v.AsUint(), false, verb, v);
      return;
    case Type::Float32:
      PrintFloat(v.AsFloat(), 32, verb, v);
      return;
    case Type::Float64:
      PrintFloat(v.AsFloat(), 64, verb, v);
      return;
    case Type::Complex64:
      PrintComplex(v.AsComplex(), 64, verb, v);
      return;
    case Type::Complex128:
      PrintComplex(v.AsComplex(), 128, verb, v);
      return;
    case Type::String:
      PrintString(v.AsString(), verb);
      return;
    case Type::Bytes:
      PrintBytes(v.AsBytes(), verb, v);
      return;
    case Type::Time:
      if (IsTextFormVerb(verb)) {
        PrintString(TimeString(v.AsTime()), verb == 'v' ? 's' : verb);
      } else {
        BadVerb(&v);
      }
      return;
    case Type::List:
    case Type::Array: {
      const DynList& items = v.AsList();
      // A list of uint8 is text under these four verbs, so it is gathered into Bytes first. Under
      // the others it prints as an ordinary list.
      if (v.elem() == Type::Uint8 && (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
        Bytes b;
        b.reserve(items.size());
        for (const Dyn& e : items) b.push_back(static_cast<uint8_t>(e.AsUint()));
        PrintBytes(b, verb, v);
        return;
      }
      out_ += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out_ += ' ';
        PrintDyn(items[i], verb, depth + 1, 0);
      }
      out_ += ']';
      return;
    }
    case Type::Map: {
      const DynMap& m = v.AsMap();
      // Pointers are sorted, so no entry is copied and the map stays as it is.
      std::vector<const DynMap::Entry*> sorted;
      sorted.reserve(m.size());
      for (const auto& e : m) sorted.push_back(&e);
      std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        return Compare(a->first, b->first) < 0;
      });
      out_ += "map[";
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) out_ += ' ';
        PrintDyn(sorted[i]->first, verb, depth + 1, 0);
        out_ += ':';
        PrintDyn(sorted[i]->second, verb, depth + 1, 0);
      }
      out_ += ']';
      return;
    }
    case Type::Record: {
      const RecordRef& r = v.AsRecord();
      out_ += '{';
      // Without a type or an object there are no fields to read, and the result is "{}".
      if (r.type && r.object) {
        bool first = true;
        for (const RecordField& f : r.type->fields) {
          if (!first) out_ += ' ';
          first = false;
          if (flags_.plus_v) {
            out_ += f.name;
            out_ += ':';
          }
          PrintDyn(f.get(r.object.get(), f), verb, depth + 1, 0);
        }
      }
      out_ += '}';
      return;
    }
    case Type::Pointer: {
      const Dyn* target = v.Deref();
      // Only the outermost pointer is followed, printing for example "&{1 2}". Deeper ones show
      // their address, so pointers that form a cycle cannot recurse without end.
      if (depth == 0 && target) {
        switch (target->type()) {
          case Type::Array:
          case Type::List:
          case Type::Map:
          case Type::Record:
            out_ += '&';
            PrintDyn(*target, verb, depth + 1, 0);
            return;
          default:
            break;
        }
      }
      PrintPointer(address ? address : reinterpret_cast<uint64_t>(target), target == nullptr, verb,
                   v);
      return;
    }
    case Type::Func:
    case Type::Chan:
    case Type::UnsafePointer:
    case Type::Interface:
    case Type::Any:
      // These kinds have no target to show; their stored number is the address, and zero counts as
      // null.
      PrintPointer(v.AsUint(), v.AsUint() == 0, verb, v);
      return;
  }
}

}  // namespace tarn::xfmt::internal
