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
class Writer {
 public:
  explicit Writer(std::string* out, Style style = Style::kFramework) : out_(out), style_(style) {}

  Style style() const { return style_; }
  // Whether map keys are to be written in sorted order (the standard style).
  bool sorted() const { return style_ == Style::kStandard; }
  std::string* out() const { return out_; }

  // Each token is one append to *out, its comma included: appends are calls into the library.
  void Null() { Put(",null", 4); }
  void Bool(bool v) { v ? Put(",true", 4) : Put(",false", 5); }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // The shortest text that reads back as the same value of its width (bits 32 or 64); exponent
  // form below 1e-6 and from 1e21 on. NaN and infinities are refused and nothing is written.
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
  void BeginObject() { Open(",{"); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open(",["); }
  void EndArray() { Close(']'); }

 private:
  // Appends a value token given with its leading comma (len counts the token without it).
  void Put(const char* with_comma, size_t len) {
    if (comma_) {
      out_->append(with_comma, len + 1);
    } else {
      out_->append(with_comma + 1, len);
    }
    comma_ = true;
  }
  void Open(const char* with_comma) {
    if (comma_) {
      out_->append(with_comma, 2);
    } else {
      out_->push_back(with_comma[1]);
    }
    comma_ = false;
  }
  void Close(char c) {
    out_->push_back(c);
    comma_ = true;
  }
  // A quoted string, followed by a colon for a key.
  void Text(std::string_view s, bool key);

  std::string* out_;
  Style style_;
  bool comma_ = false;
};

// Appends s as a quoted JSON string in the given style.
void AppendQuoted(std::string* out, std::string_view s, Style style);
// Appends a float as Writer::Float does, or returns the refusal.
Error AppendFloat(std::string* out, double v, int bits);
// The error for a value that JSON cannot hold (NaN, infinities): "json: unsupported value: NaN".
Error UnsupportedValue(std::string_view what);
// The error for a type that JSON cannot hold: "json: unsupported type: func()".
Error UnsupportedType(std::string_view type_name);

}  // namespace tarn::json
