// The interfaces of a transport between services. The gRPC transporter implements them; gRPC
// and protobuf types are only named here, so this header stays light.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/errors/error.h"
#include "tarn/registry/registry.h"

namespace grpc {
class Channel;
class Service;
}  // namespace grpc
namespace google::protobuf {
class Message;
}  // namespace google::protobuf
namespace tarn::endpoint {
class Endpoint;
}  // namespace tarn::endpoint

namespace tarn::transport {

// Per-call options of Client::Call (deadline override; zero keeps the client's own).
struct CallOptions {
  std::chrono::nanoseconds timeout{0};
};

class Client {
 public:
  virtual ~Client() = default;
  // One unary call; reply is filled in.
  virtual Error Call(std::stop_token ctx, std::string_view service, std::string_view method,
                     const google::protobuf::Message& request, google::protobuf::Message* reply,
                     const CallOptions& opts = {}) = 0;
  // The underlying connection, on which generated service stubs are built. (Named Conn: a
  // member cannot share the class's name.)
  virtual std::shared_ptr<::grpc::Channel> Conn() = 0;
};

class Server {
 public:
  virtual ~Server() = default;
  // The address the server listens on.
  virtual std::string Addr() const = 0;
  // The endpoint the server advertises.
  virtual std::shared_ptr<const endpoint::Endpoint> Endpoint() const = 0;
  // Adds a service before the server starts; the service must outlive the server.
  virtual Error RegisterService(::grpc::Service* service) = 0;
  // "grpc".
  virtual std::string Scheme() const = 0;
  // Serves until stopped; returns when serving ends.
  virtual Error Start() = 0;
  // Stops the server at once.
  virtual Error Stop() = 0;
};

class Transporter {
 public:
  virtual ~Transporter() = default;
  virtual std::string Name() const = 0;
  // A client for "direct://<address or instance id>" or "discovery://<service name>".
  [[nodiscard]] virtual std::pair<std::shared_ptr<Client>, Error> NewClient(
      std::string_view target) = 0;
  // A new server built from the transporter's settings.
  [[nodiscard]] virtual std::pair<std::shared_ptr<Server>, Error> NewServer() = 0;
  // Sets the discovery used by clients, only when none is set yet; call before the first
  // NewClient.
  virtual void SetDefaultDiscovery(std::shared_ptr<registry::Discovery> discovery) = 0;
};

}  // namespace tarn::transport
