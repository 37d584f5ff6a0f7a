// Result codes: a status made of a number and a message. A status that must reach a peer travels
// as a Code. Codes are immutable and shared; they are referred to through CodePtr and compared by
// identity where it matters (the OK object, Replace conditions).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tarn/errors/error.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::codes {

class Code;
using CodePtr = std::shared_ptr<const Code>;

// A Code with the number and the message (empty when not given).
CodePtr NewCode(int64_t code, std::string message = {});

class Code : public std::enable_shared_from_this<Code> {
  struct Key {};  // Codes live only behind a CodePtr: Err hands out this very object.

 public:
  Code(Key, int64_t code, std::string message) : code_(code), message_(std::move(message)) {}
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;

  // The number. (A member can't share the class's name, hence the Get.)
  int64_t GetCode() const { return code_; }
  const std::string& Message() const { return message_; }

  // New codes; this one is never changed.
  CodePtr WithCode(int64_t code) const { return NewCode(code, message_); }
  CodePtr WithMessage(std::string message) const { return NewCode(code_, std::move(message)); }
  template <class... Args>
  CodePtr WithMessagef(std::string_view format, const Args&... args) const {
    return NewCode(code_, Sprintf(format, args...));
  }

  // "code error: code = %d desc = %s"
  std::string String() const;

  // No error when the number is that of OK (0), whatever the message; otherwise a code error
  // holding this Code.
  Error Err() const;

  // %s writes "number:message" (only the number when the message is empty), %v with any flags
  // the String form, any other verb nothing.
  void Format(std::string& out, char verb, bool plus) const;

 private:
  friend CodePtr NewCode(int64_t, std::string);
  int64_t code_;
  std::string message_;
};

// The predefined codes, made before any other static initialisation of the program runs.
extern const CodePtr& OK;
extern const CodePtr& Canceled;
extern const CodePtr& Unknown;
extern const CodePtr& InvalidArgument;
extern const CodePtr& DeadlineExceeded;
extern const CodePtr& NotFound;
extern const CodePtr& InternalError;
extern const CodePtr& Unauthorized;
extern const CodePtr& IllegalInvoke;
extern const CodePtr& IllegalRequest;
extern const CodePtr& TooManyRequests;

// The code error: an error holding one Code.
class CodeError : public ErrorNode {
 public:
  explicit CodeError(CodePtr code) : code_(std::move(code)) {}
  std::string Text() const override { return code_->String(); }
  const CodePtr& code() const { return code_; }

 private:
  CodePtr code_;
};

// The Code carried by an error: the one a framework error holds; else the number and message
// read back from a "code error: code = %d desc = %s" text inside the error's text; else Unknown.
CodePtr Convert(const Error& err);

}  // namespace tarn::codes
