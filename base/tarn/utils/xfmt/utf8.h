// The rune helpers the printer shares with the quoting of texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::xfmt::internal {

constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

// Decodes one rune at s[i]; an invalid sequence gives kRuneError with width 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width);
bool ValidRune(uint64_t r);
void AppendRune(std::string& out, char32_t r);
size_t RuneCount(std::string_view s);
// Whether a rune is written as itself in quoted text.
bool IsPrint(char32_t r);
void AppendHex(std::string& out, uint64_t v, int digits);
void AppendQuotedRune(std::string& out, char32_t r, char quote, bool ascii_only);
// s in double quotes with escapes; ascii_only escapes every rune beyond ASCII as well.
std::string Quote(std::string_view s, bool ascii_only);
std::string QuoteRune(uint64_t r, bool ascii_only);
bool CanBackquote(std::string_view s);

}  // namespace tarn::xfmt::internal
