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

  void Null() {
    Sep();
    out_->append("null", 4);
  }
  void Bool(bool v) {
    Sep();
    if (v) {
      out_->append("true", 4);
    } else {
      out_->append("false", 5);
    }
  }
  void Int(int64_t v);
  void Uint(uint64_t v);
  // The shortest text that reads back as the same value of its width (bits 32 or 64); exponent
  // form below 1e-6 and from 1e21 on. NaN and infinities are refused and nothing is written.
  Error Float(double v, int bits = 64);
  void String(std::string_view s);
  // A byte sequence as a string of padded standard Base64.
  void Base64(const uint8_t* data, size_t size);
  // An RFC 3339 time stamp with up to nine fraction digits, as a string.
  Error Time(const TimePoint& t);
  // A value already in JSON form, written unchanged.
  void Raw(std::string_view json) {
    Sep();
    out_->append(json);
  }

  void Key(std::string_view key) {
    Sep();
    AppendString(key);
    out_->push_back(':');
    comma_ = false;
  }
  // A key already quoted in this writer's style and followed by its colon.
  void QuotedKey(std::string_view quoted) {
    Sep();
    out_->append(quoted);
    comma_ = false;
  }
  void BeginObject() {
    Sep();
    out_->push_back('{');
    comma_ = false;
  }
  void EndObject() {
    out_->push_back('}');
    comma_ = true;
  }
  void BeginArray() {
    Sep();
    out_->push_back('[');
    comma_ = false;
  }
  void EndArray() {
    out_->push_back(']');
    comma_ = true;
  }

 private:
  void Sep() {
    if (comma_) out_->push_back(',');
    comma_ = true;
  }
  void AppendString(std::string_view s);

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
