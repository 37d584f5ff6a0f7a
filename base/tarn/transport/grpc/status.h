// gRPC statuses as framework errors: the text reads "rpc error: code = <Name> desc = <message>",
// and the code stays readable for callers that branch on it.
#pragma once

#include <string>

#include "tarn/errors/error.h"

namespace grpc {
class Status;
}

namespace tarn::transport::grpc {

class StatusErrorNode final : public ErrorNode {
 public:
  StatusErrorNode(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Text() const override;
  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int code_;
  std::string message_;
};

Error StatusError(const ::grpc::Status& st);
// The gRPC status code an error carries (along its causes), 0 (OK) for none, 2 (UNKNOWN) for an
// error that is no status.
int StatusCode(const Error& err);
// The name of a status code as gRPC names it in texts ("PermissionDenied").
std::string CodeName(int code);

}  // namespace tarn::transport::grpc
