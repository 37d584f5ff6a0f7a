/*
 * Builds the text forms of the framework error, reads and changes errors through any handle, and
 * defines the fixed errors. Text follows the causes by recursion, while Format walks the same
 * chain in a loop and prints the Short text and frames of each framework link. The free functions
 * first ask AsError for the framework error and fall back to an empty result, or to the unchanged
 * handle in Replace, when there is none.
 */
#include "tarn/errors/errors.h"

#include "tarn/errors/fixed.h"

namespace tarn::errors {
namespace {

// The code part of the long form: present unless there is no code or it is the OK object itself
// (another code numbered 0 still shows).
bool ShowsCode(const codes::CodePtr& code) { return code != nullptr && code != codes::OK; }

void AppendInt(std::string& out, long long v) { out += std::to_string(v); }

}  // namespace

// A separator goes in only when something is already written, so absent parts leave no stray ": ".
// Code 5, text "user offline" and cause "EOF" give "code error: code = 5 desc = not found: user
// offline: EOF".
std::string Error::Text() const {
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out += ": ";
    out += part;
  };
  if (ShowsCode(code_)) add(code_->String());
  if (!text_.empty()) add(text_);
  if (cause_) {
    // A framework cause returns its own long form here, which brings in the rest of the chain.
    std::string cause = cause_.Text();
    if (!cause.empty()) add(cause);
  }
  return out;
}

// Leaves the cause out, because the stack list prints each link on an entry of its own. With no
// text and the OK object as code the result is empty.
std::string Error::Short() const {
  if (!text_.empty()) return text_;
  return ShowsCode(code_) ? code_->String() : std::string();
}

void Error::Format(std::string& out, char verb, bool plus) const {
  switch (verb) {
    case 's':
      if (!text_.empty()) {
        out += text_;
      } else if (code_) {
        // Only a missing code is skipped here; the OK object, hidden in the long form, still goes
        // to its own formatter.
        code_->Format(out, 's', false);
      }
      return;
    case 'v':
      break;
    default:
      return;
  }
  out += Text();
  if (!plus) return;
  out += "\nStack:\n";
  int link = 0;
  // Plain pointers are enough for the walk: each link owns its cause through a shared pointer, so
  // the chain lives as long as this node.
  for (const ErrorNode* node = this; node != nullptr;) {
    AppendInt(out, ++link);
    out += ". ";
    const auto* framework = dynamic_cast<const Error*>(node);
    // The list ends here even if this link wraps more errors; whatever its Text says about them is
    // all that is shown.
    if (framework == nullptr) {
      out += node->Text();
      out += '\n';
      break;
    }
    out += framework->Short();
    out += '\n';
    // Errors from NewError have no stack, so their entry is the numbered line alone.
    if (framework->stack_) {
      int frame = 0;
      for (const stack::Frame& f : framework->stack_->Frames()) {
        out += '\t';
        AppendInt(out, ++frame);
        out += "). ";
        out += f.Function;
        out += "\n\t";
        out += f.File;
        out += ':';
        AppendInt(out, f.Line);
        out += '\n';
      }
    }
    node = framework->cause_.node();
  }
}

std::string Error::String() const {
  std::string out;
  Format(out, 'v', true);
  return out;
}

codes::CodePtr Code(const tarn::Error& err) {
  const Error* e = AsError(err);
  return e != nullptr ? e->Code() : nullptr;
}

// The pointer is borrowed from the error's node: keep a handle to the error while using it.
const stack::Stack* Stack(const tarn::Error& err) {
  const Error* e = AsError(err);
  return e != nullptr ? e->Stack() : nullptr;
}

tarn::Error Next(const tarn::Error& err) {
  const Error* e = AsError(err);
  return e != nullptr ? e->Next() : tarn::Error();
}

// For outer -> middle -> inner the result is inner; for a framework error over a plain "EOF" it is
// the plain error. A handle that is not a framework error gives null, not itself.
tarn::Error Cause(const tarn::Error& err) {
  const Error* e = AsError(err);
  if (e == nullptr) return tarn::Error();
  tarn::Error cur = e->Next();
  if (!cur) return err;
  // Step through framework errors only: they are the ones that offer a cause of their own.
  while (const Error* f = AsError(cur)) {
    tarn::Error next = f->Next();
    if (!next) break;
    // next already holds its own reference, so the chain survives when cur lets go of the node f
    // points into.
    cur = std::move(next);
  }
  return cur;
}

// A plain error goes through the default Format, which writes its text without a "Stack:" part.
std::string String(const tarn::Error& err) {
  std::string out;
  if (err) err.node()->Format(out, 'v', true);
  return out;
}

tarn::Error Replace(const tarn::Error& err, std::string text) {
  // The node is shared, so every copy of the handle sees the new text. Plain errors, the fixed
  // ones included, are left as they are.
  if (const Error* e = AsError(err)) e->text_ = std::move(text);
  return err;
}

tarn::Error Replace(const tarn::Error& err, std::string text, const codes::CodePtr& condition) {
  // Compares pointers, so a code with equal number and message does not match, while a null
  // condition matches an error without a code.
  if (const Error* e = AsError(err); e != nullptr && e->code_ == condition)
    e->text_ = std::move(text);
  return err;
}

// Made ahead of every default-priority static initialiser (after the codes), so that other
// packages' statics may use them, and never destroyed, so that threads still running at exit may.
#define TARN_FIXED_ERROR(name, text) TARN_NEVER_DESTROYED_AT(201, tarn::Error, name, New(text))

// Each entry gets a node of its own, which is what identity comparison rests on. A new entry also
// needs its extern declaration in errors.h and a row in the table of errors_test.cc.
TARN_FIXED_ERROR(ErrInvalidGID, "invalid gate id");
TARN_FIXED_ERROR(ErrInvalidNID, "invalid node id");
TARN_FIXED_ERROR(ErrInvalidMessage, "invalid message");
TARN_FIXED_ERROR(ErrNotFoundSession, "not found session");
TARN_FIXED_ERROR(ErrInvalidSessionKind, "invalid session kind");
TARN_FIXED_ERROR(ErrReceiveTargetEmpty, "the receive target is empty");
TARN_FIXED_ERROR(ErrInvalidArgument, "invalid argument");
TARN_FIXED_ERROR(ErrNotFoundRoute, "not found route");
TARN_FIXED_ERROR(ErrNotFoundEvent, "not found event");
TARN_FIXED_ERROR(ErrNotFoundEndpoint, "not found endpoint");
TARN_FIXED_ERROR(ErrNotFoundUserLocation, "not found user's location");
TARN_FIXED_ERROR(ErrConnectionHanged, "connection is hanged");
TARN_FIXED_ERROR(ErrConnectionClosed, "connection is closed");
TARN_FIXED_ERROR(ErrSeqOverflow, "seq overflow");
TARN_FIXED_ERROR(ErrRouteOverflow, "route overflow");
TARN_FIXED_ERROR(ErrMessageTooLarge, "message too large");
TARN_FIXED_ERROR(ErrInvalidDecoder, "invalid decoder");
TARN_FIXED_ERROR(ErrInvalidScanner, "invalid scanner");
TARN_FIXED_ERROR(ErrNoOperationPermission, "no operation permission");
TARN_FIXED_ERROR(ErrInvalidConfigContent, "invalid config content");
TARN_FIXED_ERROR(ErrNotFoundConfigSource, "not found config source");
TARN_FIXED_ERROR(ErrInvalidFormat, "invalid format");
TARN_FIXED_ERROR(ErrIllegalRequest, "illegal request");
TARN_FIXED_ERROR(ErrIllegalOperation, "illegal operation");
TARN_FIXED_ERROR(ErrNotFoundLocator, "not found locator");
TARN_FIXED_ERROR(ErrUnexpectedEOF, "unexpected EOF");
TARN_FIXED_ERROR(ErrMissingTransporter, "missing transporter");
TARN_FIXED_ERROR(ErrMissingDiscovery, "missing discovery");
TARN_FIXED_ERROR(ErrNotFoundServiceAddress, "not found service address");
TARN_FIXED_ERROR(ErrUnknownError, "unknown error");
TARN_FIXED_ERROR(ErrClientClosed, "client is closed");
TARN_FIXED_ERROR(ErrServerClosed, "server is closed");
TARN_FIXED_ERROR(ErrActorExists, "actor exists");
TARN_FIXED_ERROR(ErrMissingDispatchStrategy, "missing dispatch strategy");
TARN_FIXED_ERROR(ErrUnregisterRoute, "unregistered route");
TARN_FIXED_ERROR(ErrNotBindActor, "not bind actor");
TARN_FIXED_ERROR(ErrNotFoundActor, "not found actor");
TARN_FIXED_ERROR(ErrSyncerClosed, "syncer is closed");
TARN_FIXED_ERROR(ErrInvalidPublicKey, "invalid public key");
TARN_FIXED_ERROR(ErrInvalidPrivateKey, "invalid private key");
TARN_FIXED_ERROR(ErrNotFoundIPAddress, "not found ip address");
TARN_FIXED_ERROR(ErrInvalidServiceDesc, "invalid service desc");
TARN_FIXED_ERROR(ErrInvalidCertFile, "invalid cert file");

#undef TARN_FIXED_ERROR

}  // namespace tarn::errors
