// In-process calls: a connection whose calls run the served implementation's method in the
// caller's thread, with deep copies of the request and the reply, never touching the network.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/rpc_admin/rpc_admin.h"

namespace grpc {
class Channel;
class ClientContext;
class Status;
}  // namespace grpc
namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf
namespace tarn::pbgrpc {
struct MethodDesc;
}  // namespace tarn::pbgrpc

namespace rpc_admin {

struct localRPCService {
  const tarn::pbgrpc::ServiceDesc* desc = nullptr;
  std::shared_ptr<tarn::pbgrpc::BattleMgrApiServer> provider;
  // Both the bare name and the full path of every unary method.
  std::map<std::string, const tarn::pbgrpc::MethodDesc*, std::less<>> methods;
  // The in-process connection the generated stubs are built on.
  std::shared_ptr<::grpc::Channel> conn;

  // The method for a bare name, a full path, or any text ending in "/" + name; null when none.
  const tarn::pbgrpc::MethodDesc* Find(std::string_view method) const;
};

[[nodiscard]] std::pair<std::shared_ptr<const localRPCService>, Error> newLocalRPCService(
    const tarn::pbgrpc::ServiceDesc* desc, std::shared_ptr<tarn::pbgrpc::BattleMgrApiServer> impl);

// Deep copy of src into dst (label "request" or "reply"); fails with ErrRPCClientTypeMismatch.
Error copyLocalRPCValue(google::protobuf::MessageLite* dst,
                        const google::protobuf::MessageLite* src, std::string_view label);

// The framework error of a failed call: the manager's own failures of an in-process call come
// back as the values they wrap; any other status reads "rpc error: code = ... desc = ...".
Error callError(const ::grpc::ClientContext& cc, const ::grpc::Status& st);

}  // namespace rpc_admin
