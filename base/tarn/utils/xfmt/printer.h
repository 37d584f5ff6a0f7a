// The printer behind Format: flags of the verb at hand, leaf writers and the dispatch of a
// verb by the argument's kind.
#pragma once

#include <complex>
#include <span>
#include <string>
#include <string_view>

#include "tarn/utils/xfmt/utf8.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::xfmt::internal {

bool IsSignedType(Type t);
bool IsUnsignedType(Type t);

struct Flags {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

class Printer {
 public:
  Printer(std::string& out, Style style) : out_(out), style_(style) {}

  void Run(std::string_view format, std::span<const Arg> args);

 private:
  // Leaf writers, honouring width, precision and flags.
  void WritePadding(int n);
  void Pad(std::string_view s);
  void FmtBool(bool v) { Pad(v ? "true" : "false"); }
  void FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, bool upper);
  void Fmt0x64(uint64_t v, bool leading0x);
  void FmtUnicode(uint64_t u);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtFloatWith(double v, int bits, char verb, int prec);
  void FmtS(std::string_view s);
  void FmtSbx(std::string_view s, bool upper);
  void FmtQ(std::string_view s);
  std::string_view Truncate(std::string_view s);

  // Verb dispatch: an argument by its tag, a dynamic value by its kind.
  void PrintArg(const Arg& a, char32_t verb);
  void PrintDyn(const Dyn& v, char32_t verb, int depth, uint64_t address);
  void PrintInteger(uint64_t v, bool is_signed, char32_t verb, const Dyn& whole);
  void PrintFloat(double v, int bits, char32_t verb, const Dyn& whole);
  void PrintComplex(std::complex<double> v, int bits, char32_t verb, const Dyn& whole);
  bool PrintTextVerb(std::string_view s, char32_t verb);
  void PrintString(std::string_view s, char32_t verb);
  void PrintBytes(const Bytes& b, char32_t verb, const Dyn& whole);
  void PrintPointer(uint64_t address, bool null, char32_t verb, const Dyn& whole);
  void PrintHookOutput(const std::string& s) {
    if (flags_.wid_present) {
      Pad(s);
    } else {
      out_ += s;
    }
  }
  void WriteVerb(char32_t verb) { AppendRune(out_, verb); }
  void BadVerb(const Dyn* v);
  char VerbChar(char32_t verb) const { return verb < 0x80 ? static_cast<char>(verb) : '?'; }

  std::string& out_;
  const Style style_;
  Flags flags_;
};

}  // namespace tarn::xfmt::internal
