// The JSON reader: a cursor over JSON text for typed decoders, and the generic reading into a Dyn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarn/core/dyn/dyn.h"
#include "tarn/encoding/json/scan.h"
#include "tarn/errors/error.h"

namespace tarn::json {

// Nesting deeper than this is refused, so hostile input cannot exhaust the stack of a pool
// thread (the reader recurses once per level).
inline constexpr int kMaxDepth = 1000;

// The JSON type of a value, as decoding errors name it.
enum class Token : uint8_t { kEnd, kObject, kArray, kString, kNumber, kTrue, kFalse, kNull, kBad };

// Where a decoder stands inside records, for the field path of its errors.
struct FieldContext {
  const char* record;  // the record type's name
  std::string_view key;
  const FieldContext* parent;
};

// A cursor over JSON text. Every reading call returns false on a syntax error, which is kept (the
// first one) and ends the decoding. Type mismatches are kept apart (the first one): the value is
// skipped and the decoding goes on, so the rest of the document still fills the target.
class Scanner {
 public:
  explicit Scanner(std::string_view in)
      : p_(in.data()), begin_(in.data()), end_(in.data() + in.size()) {}

  // Skips white space and tells what comes next.
  Token Peek() {
    SkipWs();
    if (p_ == end_) return Token::kEnd;
    switch (*p_) {
      case '{':
        return Token::kObject;
      case '[':
        return Token::kArray;
      case '"':
        return Token::kString;
      case 't':
        return Token::kTrue;
      case 'f':
        return Token::kFalse;
      case 'n':
        return Token::kNull;
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return Token::kNumber;
        return Token::kBad;
    }
  }

  // Literals; the caller has seen the matching Peek.
  bool ReadNull() { return Literal("null"); }
  bool ReadBool(bool* v);
  // A number's text, checked against the JSON grammar. `integral` tells whether it has no
  // fraction and no exponent.
  bool ReadNumber(std::string_view* text, bool* integral);
  // A string, unescaped into *out (replaced). Bytes are copied unchecked; \u escapes that are
  // lone surrogates become U+FFFD.
  bool ReadString(std::string* out);
  // A string that the caller may see without copying when it holds no escapes: *view points into
  // the input, or into *scratch when it had escapes.
  bool ReadStringView(std::string_view* view, std::string* scratch);

  // Objects: BeginObject, then NextMember until it reports no more members.
  bool BeginObject();
  // Reads the separator and the next key with its colon. *more is false at the closing brace.
  bool NextMember(bool* more, std::string_view* key, std::string* scratch);
  bool BeginArray();
  // Before each element: *more is false at the closing bracket.
  bool NextElement(bool* more);
  // Skips one value, checking its syntax.
  bool Skip();
  // The text of the next value (checked), for types with their own JSON form.
  bool RawValue(std::string_view* raw);

  // Called after the top-level value: only white space may follow.
  bool Finish();

  // Leaves a syntax error for a value that does not start where one must.
  bool BadValue();
  // Records a type mismatch at the current value ("json: cannot unmarshal string into Go value
  // of type int32") and skips the value. `what` names the JSON side: "string", "number 1.5";
  // callers keep it short, so an error never echoes much of the input.
  bool Mismatch(std::string_view what, const std::string& go_type);
  // Records a type mismatch for a value that started at offset `at` and has been read.
  void TypeErrorAt(std::string_view what, const std::string& go_type, size_t at);
  // The JSON side's name of the value that starts at the cursor ("string", "object", ...).
  std::string_view TokenName(Token t) const;
  // Records an error of a type's own decoding (a time stamp, Base64); the value was read.
  void Fail(Error err) {
    if (!type_error_) type_error_ = std::move(err);
  }

  bool Enter() {
    if (++depth_ > kMaxDepth) return Syntax("exceeded max depth");
    return true;
  }
  void Leave() { --depth_; }

  const FieldContext* context() const { return context_; }
  void set_context(const FieldContext* c) { context_ = c; }

  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  // The syntax error, else the first type error, else null.
  Error error() const { return syntax_error_ ? syntax_error_ : type_error_; }
  bool failed() const { return static_cast<bool>(syntax_error_); }

  bool Syntax(std::string_view message);
  bool SyntaxAt(const char* at, std::string_view message);

 private:
  void SkipWs() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Literal(std::string_view word);
  bool InvalidChar(const char* at, std::string_view context);
  bool SkipString();
  // The rest of ReadStringView once an escape (or the end) is met at p.
  bool ReadEscapedString(const char* start, const char* p, std::string_view* view,
                         std::string* scratch);

  const char* p_;
  const char* begin_;
  const char* end_;
  int depth_ = 0;
  // Set by Begin*: the next NextMember/NextElement is the first of its container.
  bool first_ = false;
  const FieldContext* context_ = nullptr;
  Error syntax_error_;
  Error type_error_;
};

// ---- the calls made for every token, inline ----------------------------------------------------

namespace detail_scan {
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool Stops(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == '"' || u == '\\';
}
}  // namespace detail_scan

inline bool Scanner::ReadStringView(std::string_view* view, std::string* scratch) {
  // p_ is at the opening quote.
  const char* start = ++p_;
  const char* p = scan::SkipPlainWords<scan::Specials>(start, end_);
  while (p != end_ && !detail_scan::Stops(*p)) ++p;
  if (p != end_ && *p == '"') {
    *view = std::string_view(start, static_cast<size_t>(p - start));
    p_ = p + 1;
    return true;
  }
  return ReadEscapedString(start, p, view, scratch);
}

inline bool Scanner::NextMember(bool* more, std::string_view* key, std::string* scratch) {
  SkipWs();
  if (p_ == end_) return SyntaxAt(end_, "unexpected end of JSON input");
  if (first_) {
    first_ = false;
    if (*p_ == '}') {
      ++p_;
      *more = false;
      Leave();
      return true;
    }
  } else if (*p_ == '}') {
    ++p_;
    *more = false;
    Leave();
    return true;
  } else if (*p_ == ',') {
    ++p_;
    SkipWs();
    if (p_ == end_) return SyntaxAt(end_, "unexpected end of JSON input");
  } else {
    return InvalidChar(p_, "after object key:value pair");
  }
  if (*p_ != '"') return InvalidChar(p_, "looking for beginning of object key string");
  if (!ReadStringView(key, scratch)) return false;
  SkipWs();
  if (p_ == end_) return SyntaxAt(end_, "unexpected end of JSON input");
  if (*p_ != ':') return InvalidChar(p_, "after object key");
  ++p_;
  *more = true;
  return true;
}

inline bool Scanner::ReadNumber(std::string_view* text, bool* integral) {
  const char* start = p_;
  const char* p = p_;
  *integral = true;
  if (p != end_ && *p == '-') ++p;
  if (p == end_) return SyntaxAt(end_, "unexpected end of JSON input");
  if (*p == '0') {
    ++p;
  } else if (detail_scan::IsDigit(*p)) {
    while (p != end_ && detail_scan::IsDigit(*p)) ++p;
  } else {
    return InvalidChar(p, "in numeric literal");
  }
  if (p != end_ && *p == '.') {
    *integral = false;
    ++p;
    if (p == end_) return SyntaxAt(end_, "unexpected end of JSON input");
    if (!detail_scan::IsDigit(*p)) return InvalidChar(p, "after decimal point in numeric literal");
    while (p != end_ && detail_scan::IsDigit(*p)) ++p;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    *integral = false;
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_) return SyntaxAt(end_, "unexpected end of JSON input");
    if (!detail_scan::IsDigit(*p)) return InvalidChar(p, "in exponent of numeric literal");
    while (p != end_ && detail_scan::IsDigit(*p)) ++p;
  }
  p_ = p;
  *text = std::string_view(start, static_cast<size_t>(p - start));
  return true;
}

// Reads JSON text into a Dyn: numbers become Float64, objects maps of String keys to Any values
// (a repeated key keeps its last value), arrays lists of Any, null nothing. The value is one tree
// in one block of memory (see DynTree): a part copied out keeps the whole of it.
Error ParseDyn(std::string_view data, Dyn* out);
// Reads the next value at the cursor into a Dyn.
bool ReadDyn(Scanner& s, Dyn* out);
// Whether data is one well-formed JSON value.
bool Valid(std::string_view data);

// Parses a JSON number text as a 64-bit float; false when it lies beyond the float's range
// (an underflow gives zero).
bool ParseFloat(std::string_view text, double* v);

// Decodes padded standard Base64; false on bad input, with the offset of the first bad byte.
bool DecodeBase64(std::string_view in, Bytes* out, size_t* bad_at);
// Parses an RFC 3339 time stamp (fraction optional, Z or a numeric offset).
bool ParseTime(std::string_view in, TimePoint* out);

}  // namespace tarn::json
