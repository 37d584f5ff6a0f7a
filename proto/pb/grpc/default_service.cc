/*
 * Builds a gRPC service at run time from the descriptors linked into the program, with every
 * method answering status 12 and its own name. NewDefaultService resolves the name, turns away
 * unknown or streaming services, and hands the descriptor to DefaultService, whose constructor
 * registers one handler per method. The descriptor is read only during construction, but the
 * service must outlive any server it is registered with.
 */
#include "proto/pb/grpc/default_service.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>

#include <deque>
#include <string>

namespace tarn::pbgrpc {

grpc::Status Unimplemented(std::string_view method) {
  std::string text = "method ";
  text.append(method);
  text += " not implemented";
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::move(text));
}

namespace {

// Raw byte handlers: the request is never decoded, so any body gets the same answer.
class DefaultService final : public grpc::Service {
 public:
  explicit DefaultService(const google::protobuf::ServiceDescriptor& service) {
    for (int i = 0; i < service.method_count(); ++i) {
      const google::protobuf::MethodDescriptor* m = service.method(i);
      // A deque does not move its elements as it grows, so each c_str() stays valid; a growing
      // vector would move short strings stored inline.
      const std::string& path = paths_.emplace_back("/" + service.full_name() + "/" + m->name());
      grpc::Status answer = Unimplemented(m->name());
      AddMethod(new grpc::internal::RpcServiceMethod(
          path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC,
          new grpc::internal::RpcMethodHandler<DefaultService, grpc::ByteBuffer, grpc::ByteBuffer>(
              [answer](DefaultService*, grpc::ServerContext*, const grpc::ByteBuffer*,
                       grpc::ByteBuffer*) { return answer; },
              this)));
    }
  }

 private:
  std::deque<std::string> paths_;  // the runtime keeps pointers to them
};

}  // namespace

std::unique_ptr<grpc::Service> NewDefaultService(std::string_view service) {
  std::string name(service);
  // "TeamApi" becomes "pb.TeamApi", and a name that already has the prefix is left alone.
  if (!name.starts_with("pb.")) name.insert(0, "pb.");
  const google::protobuf::ServiceDescriptor* sd =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
  if (sd == nullptr) return nullptr;
  for (int i = 0; i < sd->method_count(); ++i) {
    // The package declares only unary methods; a stream would need other handlers.
    if (sd->method(i)->client_streaming() || sd->method(i)->server_streaming()) return nullptr;
  }
  return std::make_unique<DefaultService>(*sd);
}

}  // namespace tarn::pbgrpc
