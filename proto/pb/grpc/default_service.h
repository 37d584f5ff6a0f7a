// Default answers of the `pb` services.
#pragma once

#include <grpcpp/support/status.h>

#include <memory>
#include <string_view>

namespace grpc {
class Service;
}  // namespace grpc

namespace tarn::pbgrpc {

// The status of an operation that a default implementation does not provide: code 12
// (Unimplemented) and "method <name> not implemented".
grpc::Status Unimplemented(std::string_view method);

// A gRPC service that answers every method of the `pb` service `service` ("BattleApi", or in full
// "pb.BattleApi") with Unimplemented, without reading the request. It stands in for a peer that
// serves none of the methods. Null when the package declares no such service.
std::unique_ptr<grpc::Service> NewDefaultService(std::string_view service);

}  // namespace tarn::pbgrpc
