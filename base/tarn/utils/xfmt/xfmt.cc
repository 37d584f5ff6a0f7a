/*
 * Runs a format string over its arguments and appends the result to the output. Run scans the
 * format once, reading flags, width, precision and verb in that order into flags_, then gives the
 * next argument to PrintArg. A '*' draws from the same argument sequence as the verbs. Mistakes in
 * the format become notes in the text instead of errors to the caller. With escaping on,
 * EscapeControls reworks just the stretch an argument has written.
 */
#include "tarn/utils/xfmt/xfmt.h"

#include "tarn/utils/xfmt/printer.h"

namespace tarn::xfmt {
namespace internal {
namespace {

// A width or precision at s[i], bounded so a huge one can't exhaust memory.
bool ParseNum(std::string_view s, size_t& i, int& num) {
  bool present = false;
  num = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    // Testing before the multiplication keeps num at 10000009 or less, so the int can't overflow.
    if (num > 1000000) {  // too large: not a number, and the rest of the format is dropped
      // With i at the end, Run finds no verb and writes the NOVERB note.
      i = s.size();
      num = 0;
      return false;
    }
    num = num * 10 + (s[i] - '0');
    present = true;
    ++i;
  }
  return present;
}

// An integer argument for '*'.
bool IntFromArg(const Arg& a, int& out) {
  if (a.tag() != Arg::Tag::kDyn && a.tag() != Arg::Tag::kDynRef) return false;
  const Dyn& d = a.dyn();
  // A Duration is refused even though it is read as a signed number. The bounds below make the
  // cast to int lossless and let Run negate a width without overflow.
  if (IsSignedType(d.type()) && d.type() != Type::Duration) {
    int64_t v = d.AsInt();
    if (v > 1000000 || v < -1000000) return false;
    out = static_cast<int>(v);
    return true;
  }
  if (IsUnsignedType(d.type())) {
    if (d.AsUint() > 1000000) return false;
    out = static_cast<int>(d.AsUint());
    return true;
  }
  return false;
}

}  // namespace

void Printer::Run(std::string_view format, std::span<const Arg> args) {
  size_t arg_num = 0;
  size_t end = format.size();
  for (size_t i = 0; i < end;) {
    size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    if (i > lasti) out_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // skip %
    // Each verb starts from clean flags, so a width or sign never carries over to the next one.
    flags_ = Flags{};
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        flags_.sharp = true;
      } else if (c == '0') {
        flags_.zero = !flags_.minus;  // zero padding only to the left
      } else if (c == '+') {
        flags_.plus = true;
      } else if (c == '-') {
        flags_.minus = true;
        // Together with the test at '0', this lets '-' win in either order, in "%-05d" as in
        // "%0-5d".
        flags_.zero = false;
      } else if (c == ' ') {
        flags_.space = true;
      } else {
        break;
      }
    }
    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      int w = 0;
      if (arg_num < args.size() && IntFromArg(args[arg_num], w)) {
        flags_.wid = w;
        flags_.wid_present = true;
        // A negative width means left alignment: -4 with the value 7 gives "7" and three blanks.
        if (w < 0) {
          flags_.minus = true;
          flags_.wid = -w;
          flags_.zero = false;
        }
      } else {
        out_ += "%!(BADWIDTH)";
      }
      // The argument is used up even when it doesn't fit, so "%*d" with "x" and 1 still prints the
      // 1 after the note.
      ++arg_num;
    } else {
      flags_.wid_present = ParseNum(format, i, flags_.wid);
    }
    // Precision.
    if (i < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        int p = 0;
        if (arg_num < args.size() && IntFromArg(args[arg_num], p)) {
          flags_.prec = p < 0 ? 0 : p;
          flags_.prec_present = p >= 0;  // a negative precision means none
        } else {
          out_ += "%!(BADPREC)";
        }
        ++arg_num;
      } else {
        flags_.prec_present = ParseNum(format, i, flags_.prec);
        // A point without digits counts as precision 0, not as no precision.
        if (!flags_.prec_present) {
          flags_.prec = 0;
          flags_.prec_present = true;
        }
      }
    }
    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }
    size_t size;
    // Decoding a whole rune keeps the tail bytes of a verb such as 'é' from being copied out as
    // text.
    char32_t verb = DecodeRune(format, i, &size);
    i += size;
    if (verb == '%') {
      out_ += '%';  // absorbs no argument, ignores width and precision
      continue;
    }
    if (arg_num >= args.size()) {
      out_ += "%!";
      WriteVerb(verb);
      out_ += "(MISSING)";
      continue;
    }
    if (verb == 'v') {
      // For %v, '#' and '+' choose a notation for the whole value. Moving them out of the plain
      // flags keeps them from acting on the numbers inside: %+v writes Age:30, not Age:+30.
      if (flags_.sharp) {
        flags_.sharp = false;
        flags_.sharp_v = true;
      }
      if (flags_.plus) {
        flags_.plus = false;
        flags_.plus_v = true;
      }
    }
    // An offset stays valid when the output reallocates, which a pointer would not.
    const size_t mark = out_.size();
    PrintArg(args[arg_num], verb);
    if (style_.escapeControls && !args[arg_num].literal()) EscapeControls(out_, mark);
    ++arg_num;
  }
  if (arg_num < args.size()) {
    // Drops the last verb's flags, which would otherwise pad or sign the extra arguments.
    flags_ = Flags{};
    out_ += "%!(EXTRA ";
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) out_ += ", ";
      const Arg& a = args[k];
      // The tag is tested first because dyn() and error() may only be read for their own tags:
      // error() dereferences a pointer that is null for the others.
      bool nil = a.tag() == Arg::Tag::kNil ||
                 ((a.tag() == Arg::Tag::kDyn || a.tag() == Arg::Tag::kDynRef) && a.dyn().IsNil()) ||
                 (a.tag() == Arg::Tag::kError && !a.error());
      if (nil) {
        out_ += "<nil>";
        continue;
      }
      PrintArg(a, 'T');
      out_ += '=';
      const size_t mark = out_.size();
      PrintArg(a, 'v');
      if (style_.escapeControls && !a.literal()) EscapeControls(out_, mark);
    }
    out_ += ')';
  }
}

}  // namespace internal

void Format(std::string& out, std::string_view format, std::span<const Arg> args, Style style) {
  internal::Printer(out, style).Run(format, args);
}

// from must not exceed out.size(). Going byte by byte is sound in UTF-8: lead and continuation
// bytes are all 0x80 or above, so they never look like C0 controls, and C2 is never a continuation
// byte.
void EscapeControls(std::string& out, size_t from) {
  auto control = [](std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return 1;
    // C1 controls: U+0080 to U+009F, two bytes in UTF-8.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return 2;
    }
    return 0;
  };
  size_t i = from;
  while (i < out.size() && control(out, i) == 0) ++i;
  if (i == out.size()) return;  // the common case: nothing to escape, nothing copied
  std::string tail;
  tail.reserve((out.size() - i) + 16);
  for (size_t k = i; k < out.size();) {
    const int n = control(out, k);
    if (n == 0) {
      tail += out[k++];
      continue;
    }
    const auto c = static_cast<unsigned char>(out[k]);
    if (n == 2) {
      tail += "\\u00";
      // For these code points the second byte equals the value: C2 85 is U+0085.
      internal::AppendHex(tail, static_cast<unsigned char>(out[k + 1]), 2);
    } else {
      switch (c) {
        case '\a':
          tail += "\\a";
          break;
        case '\b':
          tail += "\\b";
          break;
        case '\f':
          tail += "\\f";
          break;
        case '\n':
          tail += "\\n";
          break;
        case '\r':
          tail += "\\r";
          break;
        case '\t':
          tail += "\\t";
          break;
        case '\v':
          tail += "\\v";
          break;
        default:
          tail += "\\x";
          internal::AppendHex(tail, c, 2);
      }
    }
    k += static_cast<size_t>(n);
  }
  // i still marks the first control, so the text before it is kept and only the rest is replaced.
  out.resize(i);
  out += tail;
}

}  // namespace tarn::xfmt
