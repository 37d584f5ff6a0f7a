// The framework's errors: the framework error (text, optional code, cause and captured stack)
// and the fixed errors that every package returns and callers compare by identity.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tarn/codes/codes.h"
#include "tarn/core/stack/stack.h"
#include "tarn/errors/error.h"

namespace tarn::errors {

// A plain error holding only its text.
inline tarn::Error New(std::string text) { return NewTextError(std::move(text)); }

// True when err is target or a cause reached from err by repeated Unwrap is target (identity).
using tarn::Is;

// The framework error. Immutable once made, except for Replace, which rewrites the text in place
// without a lock: an error shared between threads must not be replaced while others read it.
class Error final : public ErrorNode {
 public:
  Error(std::string text, codes::CodePtr code, tarn::Error cause, stack::StackPtr stack)
      : text_(std::move(text)),
        code_(std::move(code)),
        cause_(std::move(cause)),
        stack_(std::move(stack)) {}

  // The long form: the code part (unless the code is the OK object itself), the text and the
  // cause's text, those present joined with ": ".
  std::string Text() const override;
  tarn::Error Unwrap() const override { return cause_; }
  std::shared_ptr<const codes::Code> Code() const override { return code_; }
  // %s: the text, else the code's %s form; %v: the long form; %+v: the long form, "\nStack:\n"
  // and one numbered entry per link of the chain with its frames; other verbs: nothing.
  void Format(std::string& out, char verb, bool plus) const override;

  const stack::Stack* Stack() const { return stack_.get(); }
  tarn::Error Next() const { return cause_; }
  // The %+v form.
  std::string String() const;
  // The own text, or the code part when the text is empty.
  std::string Short() const;

 private:
  friend tarn::Error Replace(const tarn::Error&, std::string);
  friend tarn::Error Replace(const tarn::Error&, std::string, const codes::CodePtr&);

  mutable std::string text_;  // Replace rewrites it in place
  codes::CodePtr code_;
  tarn::Error cause_;
  stack::StackPtr stack_;
};

namespace internal {

template <class T>
inline constexpr bool kIsCode =
    std::is_same_v<T, codes::CodePtr> || std::is_same_v<T, std::shared_ptr<codes::Code>>;

template <class T>
inline constexpr bool kIsText = std::is_same_v<T, std::string> ||
                                std::is_same_v<T, std::string_view> ||
                                std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                                (std::is_array_v<T> &&
                                 std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);

template <class T>
struct IsNodePtr : std::false_type {};
template <class N>
struct IsNodePtr<std::shared_ptr<N>> : std::is_base_of<ErrorNode, std::remove_cv_t<N>> {};

struct Parts {
  std::string text;
  codes::CodePtr code;
  tarn::Error cause;

  template <class T>
  void Take(const T& arg) {
    using U = std::remove_cvref_t<T>;
    if constexpr (kIsCode<U>) {
      if (arg) code = arg;
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
      if (arg) text = arg;
    } else if constexpr (kIsText<U>) {
      text = std::string(std::string_view(arg));
    } else if constexpr (std::is_same_v<U, tarn::Error>) {
      if (arg) cause = arg;
    } else if constexpr (IsNodePtr<U>::value) {
      if (arg) cause = tarn::Error(std::shared_ptr<const ErrorNode>(arg));
    }
    // Anything else, and an argument holding nothing, is ignored.
  }
};

}  // namespace internal

// A framework error from the arguments, each taken by its type: a code sets the code, a text the
// text, an error the cause; a later one of the same kind replaces an earlier one; null arguments
// and values of other types are ignored. No stack is captured.
template <class... Args>
tarn::Error NewError(const Args&... args) {
  internal::Parts parts;
  (parts.Take(args), ...);
  return tarn::Error(std::make_shared<const Error>(std::move(parts.text), std::move(parts.code),
                                                   std::move(parts.cause), nullptr));
}

// The framework error behind a handle, or null.
inline const Error* AsError(const tarn::Error& err) {
  return dynamic_cast<const Error*>(err.node());
}

// These accept any handle: null, a plain error or a framework error. What an error doesn't hold
// comes back empty.
codes::CodePtr Code(const tarn::Error& err);
const stack::Stack* Stack(const tarn::Error& err);
tarn::Error Next(const tarn::Error& err);
// The innermost error of the chain of framework errors; the error itself when it has no cause.
tarn::Error Cause(const tarn::Error& err);
// The %+v form.
std::string String(const tarn::Error& err);
// Gives a framework error the new text, in place, and returns it; with a condition, only when the
// error holds that very Code object.
tarn::Error Replace(const tarn::Error& err, std::string text);
tarn::Error Replace(const tarn::Error& err, std::string text, const codes::CodePtr& condition);

// The fixed errors, made before any other static initialisation of the program runs and never
// destroyed.
extern const tarn::Error& ErrInvalidGID;
extern const tarn::Error& ErrInvalidNID;
extern const tarn::Error& ErrInvalidMessage;
extern const tarn::Error& ErrNotFoundSession;
extern const tarn::Error& ErrInvalidSessionKind;
extern const tarn::Error& ErrReceiveTargetEmpty;
extern const tarn::Error& ErrInvalidArgument;
extern const tarn::Error& ErrNotFoundRoute;
extern const tarn::Error& ErrNotFoundEvent;
extern const tarn::Error& ErrNotFoundEndpoint;
extern const tarn::Error& ErrNotFoundUserLocation;
extern const tarn::Error& ErrConnectionHanged;
extern const tarn::Error& ErrConnectionClosed;
extern const tarn::Error& ErrSeqOverflow;
extern const tarn::Error& ErrRouteOverflow;
extern const tarn::Error& ErrMessageTooLarge;
extern const tarn::Error& ErrInvalidDecoder;
extern const tarn::Error& ErrInvalidScanner;
extern const tarn::Error& ErrNoOperationPermission;
extern const tarn::Error& ErrInvalidConfigContent;
extern const tarn::Error& ErrNotFoundConfigSource;
extern const tarn::Error& ErrInvalidFormat;
extern const tarn::Error& ErrIllegalRequest;
extern const tarn::Error& ErrIllegalOperation;
extern const tarn::Error& ErrNotFoundLocator;
extern const tarn::Error& ErrUnexpectedEOF;
extern const tarn::Error& ErrMissingTransporter;
extern const tarn::Error& ErrMissingDiscovery;
extern const tarn::Error& ErrNotFoundServiceAddress;
extern const tarn::Error& ErrUnknownError;
extern const tarn::Error& ErrClientClosed;
extern const tarn::Error& ErrServerClosed;
extern const tarn::Error& ErrActorExists;
extern const tarn::Error& ErrMissingDispatchStrategy;
extern const tarn::Error& ErrUnregisterRoute;
extern const tarn::Error& ErrNotBindActor;
extern const tarn::Error& ErrNotFoundActor;
extern const tarn::Error& ErrSyncerClosed;
extern const tarn::Error& ErrInvalidPublicKey;
extern const tarn::Error& ErrInvalidPrivateKey;
extern const tarn::Error& ErrNotFoundIPAddress;
extern const tarn::Error& ErrInvalidServiceDesc;
extern const tarn::Error& ErrInvalidCertFile;

}  // namespace tarn::errors
