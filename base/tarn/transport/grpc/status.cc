/*
 * Turns a failed gRPC status into an error node holding its code and message, and finds that code
 * again in an error's chain of causes.
 */
#include "tarn/transport/grpc/status.h"

#include <grpcpp/support/status.h>

namespace tarn::transport::grpc {

std::string CodeName(int code) {
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The names stand in the order of their codes, 0 to 16; 17 gives "Code(17)".
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

std::string StatusErrorNode::Text() const {
  return "rpc error: code = " + CodeName(code_) + " desc = " + message_;
}

Error StatusError(const ::grpc::Status& st) {
  if (st.ok()) return nullptr;
  return Error(
      std::make_shared<StatusErrorNode>(static_cast<int>(st.error_code()), st.error_message()));
}

int StatusCode(const Error& err) {
  if (!err) return 0;
  // Starts at err itself, so the outermost status wins when several are wrapped in each other.
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* s = dynamic_cast<const StatusErrorNode*>(e.node())) return s->code();
  }
  return 2;
}

}  // namespace tarn::transport::grpc
