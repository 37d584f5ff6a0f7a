/*
 * Converts between UTF-8 bytes and code points, and writes quoted text with escapes. The loops
 * over a text all step by the width DecodeRune reports, which is at least 1, so they end on broken
 * input too. Quoting passes each well-formed rune to AppendQuotedRune, which asks IsPrint whether
 * it may stand as itself. A broken byte is told from a genuine U+FFFD by its width, 1 against 3.
 */
#include "tarn/utils/xfmt/utf8.h"

namespace tarn::xfmt::internal {

// Decodes one rune at s[i]; an invalid sequence gives kRuneError with width 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  // The cast matters where char is signed: bytes from 0x80 up would turn negative and break the
  // range tests. i must be below s.size(), as the first byte is read unchecked.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *width = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t r, min;
  if ((c & 0xE0) == 0xC0) {
    // min is the smallest value that needs n bytes. E4 B8 96 starts with r = 4, grows to 0x138 and
    // ends as 0x4E16, above its min of 0x800.
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  // A sequence cut off by the end of the text must be caught before the loop reads its
  // continuation bytes.
  if (i + n > s.size()) return kRuneError;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return kRuneError;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms (C0 80 gives 0, below 0x80), values past the last code point, and
  // surrogates.
  if (r < min || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  *width = n;
  return r;
}

// Takes 64 bits so that a wide integer is tested before narrowing; 0x100000041 cut to 32 bits
// would pass as 'A'.
bool ValidRune(uint64_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, w; i < s.size(); i += w, ++n) DecodeRune(s, i, &w);
  return n;
}

// Whether a rune is written as itself in quoted text: controls, separators other than the ASCII
// blank, format characters, private use and non-characters are escaped.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;  // C1 controls and the no-break space
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The last two code points of every plane are non-characters; the mask ignores the lowest bit,
  // so 0x1FFFE and 0x1FFFF both match.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xF0000) return false;
  return r <= kMaxRune;
}

void AppendHex(std::string& out, uint64_t v, int digits) {
  // Writes exactly digits nibbles, highest first: 7 with two digits is "07", and higher nibbles
  // are dropped. digits must not exceed 16, or the shift leaves the 64-bit range.
  for (int i = digits - 1; i >= 0; --i) out += kLowerDigits[(v >> (4 * i)) & 0xF];
}

void AppendQuotedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Comes before the printable test, since both characters are printable and would otherwise go
  // out bare. Only the quote in use is escaped, so a double quote inside single quotes stays.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// s in double quotes with escapes; ascii_only escapes every rune beyond ASCII as well.
std::string Quote(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0, w; i < s.size(); i += w) {
    char32_t r = DecodeRune(s, i, &w);
    if (w == 1 && r == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      continue;
    }
    AppendQuotedRune(out, r, '"', ascii_only);
  }
  out += '"';
  return out;
}

std::string QuoteRune(uint64_t r, bool ascii_only) {
  char32_t c = ValidRune(r) ? static_cast<char32_t>(r) : kRuneError;
  std::string out = "'";
  AppendQuotedRune(out, c, '\'', ascii_only);
  out += '\'';
  return out;
}

// Backquoted text has no escapes, so a text that would need one is refused, newlines included; a
// tab is allowed.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0, w; i < s.size(); i += w) {
    char32_t r = DecodeRune(s, i, &w);
    if (w > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}
}  // namespace tarn::xfmt::internal
