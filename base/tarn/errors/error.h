// The error handle every operation of the system returns. A null handle means "no error".
//
// An error is an immutable node behind a shared pointer, so handles are cheap to copy and fixed
// errors (made once, at start) compare by identity along the cause chain, never by text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/core/lifetime/never_destroyed.h"

namespace tarn {

namespace codes {
class Code;
}

class Error;

// The payload of an error. Subclasses add codes, causes and stacks.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The error's text, as its Error() method would give it.
  virtual std::string Text() const = 0;
  // The wrapped cause, or a null handle.
  virtual Error Unwrap() const;
  // Appends the error formatted with a printf verb ('v', 's', ...). `plus` is the '+' flag.
  // The default writes Text() for %v and %s and nothing for other verbs.
  virtual void Format(std::string& out, char verb, bool plus) const;
  // The status the error carries, or null. The framework error gives the code it holds.
  virtual std::shared_ptr<const codes::Code> Code() const { return nullptr; }
};

// Must-use: an error is handled, logged, passed on or dropped where a reader can see why.
class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  // The text of the error, empty for no error.
  std::string Text() const { return node_ ? node_->Text() : std::string(); }
  Error Unwrap() const;
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared() const { return node_; }

  // Identity, not text.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain error holding only its text.
class TextError : public ErrorNode {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// A plain error holding only its text (errors.New).
Error NewTextError(std::string text);

// True when err is target or one of the causes reached by repeated Unwrap is target.
bool Is(Error err, const Error& target);

inline Error ErrorNode::Unwrap() const { return Error(); }
inline Error Error::Unwrap() const { return node_ ? node_->Unwrap() : Error(); }

inline void ErrorNode::Format(std::string& out, char verb, bool) const {
  if (verb == 'v' || verb == 's') out += Text();
}

inline Error NewTextError(std::string text) {
  return Error(std::make_shared<TextError>(std::move(text)));
}

inline bool Is(Error err, const Error& target) {
  while (err) {
    if (err == target) return true;
    err = err.Unwrap();
  }
  return false;
}

}  // namespace tarn
