// The JSON token writer shared by the framework codec and the standard (sorted, escaping) writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarn/core/dyn/time_point.h"
#include "tarn/errors/error.h"

namespace tarn::json {

// The two JSON dialects of the system.
enum class Style : uint8_t {
  // The framework codec: map entries in their own order, <, > and & written raw, text bytes
  // written unchecked.
  kFramework,
  // The standard writer: map keys sorted as text, <, > and & written as \u003c, \u003e and
  // \u0026, invalid UTF-8 written as \ufffd, U+2028 and U+2029 escaped.
  kStandard,
};

// Writes JSON tokens to a caller's string and places the commas. Values written after Key go
// into the open object; Begin/End calls must nest. No white space is written.
//
// Tokens are staged in a small buffer of the writer and reach *out in blocks: *out holds all that
// was written whenever no object or array is open (after each top-level value), and when the
// writer is destroyed.
class Writer {
 public:
  explicit Writer(std::string* out, Style style = Style::kFramework) : out_(out), style_(style) {}
  ~Writer() { Flush(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Style style() const { return style_; }
  // How many objects and arrays are open.
  int depth() const { return depth_; }
  // Whether map keys are to be written in sorted order (the standard style).
  bool sorted() const { return style_ == Style::kStandard; }

  void Null() { Put(",null", 4); }
  void Bool(bool v) { v ? Put(",true", 4) : Put(",false", 5); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // The shortest text that reads back as the same value of its width (bits 32 or 64; at 32 the
  // value narrowed as a conversion to float does); exponent form below 1e-6 and from 1e21 on.
  // NaN and infinities (also a 32-bit value beyond the float range) are refused and nothing is
  // written.
  Error Float(double v, int bits = 64);
  void String(std::string_view s) { Text(s, false); }
  // A byte sequence as a string of padded standard Base64.
  void Base64(const uint8_t* data, size_t size);
  // An RFC 3339 time stamp with up to nine fraction digits, as a string.
  Error Time(const TimePoint& t);
  // A value already in JSON form, written unchanged.
  void Raw(std::string_view json);

  void Key(std::string_view key) { Text(key, true); }
  // A key already quoted in this writer's style and followed by its colon.
  void QuotedKey(std::string_view quoted);
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }

  // Moves the staged text to *out.
  void Flush() {
    out_->append(buf_, n_);
    n_ = 0;
  }

 private:
  static constexpr size_t kBuffer = 1024;

  // Room for n more bytes in the buffer (n <= kBuffer).
  char* Room(size_t n) {
    if (kBuffer - n_ < n) Flush();
    return buf_ + n_;
  }
  // After a value: a complete top-level value goes out at once.
  void Done() {
    comma_ = true;
    if (depth_ == 0) Flush();
  }
  // Appends a value token given with its leading comma (len counts the token without it).
  void Put(const char* with_comma, size_t len) {
    char* p = Room(len + 1);
    const char* from = comma_ ? with_comma : with_comma + 1;
    size_t n = comma_ ? len + 1 : len;
    for (size_t i = 0; i < n; ++i) p[i] = from[i];
    n_ += n;
    Done();
  }
  void Open(char c) {
    char* p = Room(2);
    if (comma_) *p++ = ',', ++n_;
    *p = c;
    ++n_;
    ++depth_;
    comma_ = false;
  }
  void Close(char c) {
    *Room(1) = c;
    ++n_;
    --depth_;
    Done();
  }
  // A quoted string, followed by a colon for a key.
  void Text(std::string_view s, bool key);

  std::string* out_;
  Style style_;
  bool comma_ = false;
  int depth_ = 0;
  size_t n_ = 0;
  char buf_[kBuffer];
};

// Appends s as a quoted JSON string in the given style.
void AppendQuoted(std::string* out, std::string_view s, Style style);
// Appends a float as Writer::Float does, or returns the refusal.
Error AppendFloat(std::string* out, double v, int bits);
// The error for a value that JSON cannot hold (NaN, infinities): "json: unsupported value: NaN".
Error UnsupportedValue(std::string_view what);
// The error for a type that JSON cannot hold: "json: unsupported type: func()".
Error UnsupportedType(std::string_view type_name);
// The error for a value nested deeper than the reader takes: "json: value nested too deeply".
Error NestedTooDeeply();

}  // namespace tarn::json
