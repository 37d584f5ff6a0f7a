// The node's side towards other nodes and its own link server: a Builder and Client for
// deliver, trigger, get and set state, and Server, the link server with the handlers of routes
// 14 to 17, which pass each request to a Provider (the node).
//
// Message arguments are consumed: the endpoint releases them exactly once, whether the frame is
// written or refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/cluster/cluster.h"
#include "tarn/core/buffer/buffer.h"
#include "tarn/core/endpoint/endpoint.h"
#include "tarn/errors/error.h"
#include "tarn/internal/transporter/internal/client/client.h"
#include "tarn/internal/transporter/internal/client/endpoint.h"
#include "tarn/internal/transporter/internal/protocol/protocol.h"
#include "tarn/internal/transporter/internal/server/server.h"
#include "tarn/utils/xtime/xtime.h"

namespace tarn::transporter {
namespace node {

using namespace std::chrono_literals;
using protocol::Message;

inline constexpr std::chrono::milliseconds defaultFaultTimeout = 3s;

struct Options {
  std::string InsID;
  cluster::Kind InsKind{};
  client::Options Link;  // knobs of the link clients; Addr, InsID, InsKind set by the builder
  std::chrono::milliseconds FaultTimeout = defaultFaultTimeout;
  const xtime::Clock* Clock = &xtime::SystemClock();
};

// Beside these: GetState, SetState, doGenSequence, SetSequence, Link (client::EndpointClient).
class Client : public client::EndpointClient {
 public:
  using EndpointClient::EndpointClient;

  // Seq 0, unkeyed; the uid travels only when it is not 0.
  Error Trigger(std::stop_token ctx, cluster::Event event, int64_t cid, int64_t uid);
  // Seq 0, keyed by cid so that one connection's messages keep their order.
  Error Deliver(std::stop_token ctx, int64_t cid, int64_t uid, Message message);
};

// One Client per node link address.
using Builder = client::EndpointBuilder<Client, Options>;

std::shared_ptr<Builder> NewBuilder(Options opts);

// What the node server reaches the node through. Calls come on a connection's serial executor
// (a blocking pool thread), one at a time per connection; they may block.
class Provider {
 public:
  virtual ~Provider() = default;
  // A client packet from a gate (gid set, nid empty) or a peer node (nid set, gid empty).
  // message is valid only during the call; copy what is kept.
  virtual Error Deliver(std::stop_token ctx, std::string_view gid, std::string_view nid,
                        int64_t cid, int64_t uid, buffer::ByteSpan message) = 0;
  [[nodiscard]] virtual std::pair<cluster::State, Error> GetState() = 0;
  virtual Error SetState(cluster::State state) = 0;
  virtual Error Trigger(std::stop_token ctx, std::string_view gid, int64_t cid, int64_t uid,
                        cluster::Event event) = 0;
};

// The node's link server.
class Server {
 public:
  Server(std::shared_ptr<server::Server> srv, std::shared_ptr<Provider> provider);

  std::string Scheme() const { return srv_->Scheme(); }
  std::string ListenAddr() const { return srv_->ListenAddr(); }
  std::string ExposeAddr() const { return srv_->ExposeAddr(); }
  endpoint::Endpoint Endpoint() const { return srv_->Endpoint(); }
  void RegisterHandler(uint8_t route, server::RouteHandler h) {
    srv_->RegisterHandler(route, std::move(h));
  }
  // Blocks until Stop.
  Error Start() { return srv_->Start(); }
  Error Stop() { return srv_->Stop(); }
  server::Server& Link() { return *srv_; }

 private:
  std::shared_ptr<server::Server> srv_;
  std::shared_ptr<Provider> provider_;
};

// The link server from opts (server::DefaultOptions() with the node's Addr, Expose and
// Registry), listening already, with the handlers of routes 14 to 17.
[[nodiscard]] std::pair<std::shared_ptr<Server>, Error> NewServer(
    std::shared_ptr<Provider> provider, server::Options opts);

}  // namespace node
}  // namespace tarn::transporter
