// A one-method service for tests and benchmarks, written the way generated code is, on
// protobuf's own StringValue so no schema has to be compiled: "/test.Echo/Say" answers
// "<name>:<request>" and throws when the request is "throw".
#pragma once

#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace tarn::transport::grpc::testing {

using google::protobuf::StringValue;

class EchoService : public ::grpc::Service {
 public:
  explicit EchoService(std::string name) : name_(std::move(name)) {
    AddMethod(new ::grpc::internal::RpcServiceMethod(
        "/test.Echo/Say", ::grpc::internal::RpcMethod::NORMAL_RPC,
        new ::grpc::internal::RpcMethodHandler<EchoService, StringValue, StringValue>(
            [](EchoService* s, ::grpc::ServerContext*, const StringValue* req, StringValue* rsp) {
              return s->Say(*req, rsp);
            },
            this)));
  }

  ::grpc::Status Say(const StringValue& req, StringValue* rsp) {
    calls.fetch_add(1);
    if (req.value() == "throw") throw std::runtime_error("echo handler failed");
    rsp->set_value(name_ + ":" + req.value());
    return ::grpc::Status::OK;
  }

  std::atomic<int> calls{0};

 private:
  std::string name_;
};

}  // namespace tarn::transport::grpc::testing
