// The gRPC transporter: a mesh server that advertises a node's services, and clients that reach a
// service at a fixed address ("direct://host:port"), at one mesh instance ("direct://<id>") or at
// every mesh instance listing a service ("discovery://<name>", round robin).
//
// gRPC's own resolver API is not available, so targets are resolved here: the registry's "mesh"
// list is followed by one watch task, and a target's current addresses become one channel with
// gRPC's round-robin policy over them ("ipv4:a,b"), made anew when the set changes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarn/core/dyn/dyn.h"
#include "tarn/transport/transport.h"

namespace grpc {
class ChannelArguments;
class ChannelInterface;
class ServerBuilder;
namespace experimental {
class ClientInterceptorFactoryInterface;
}  // namespace experimental
}  // namespace grpc

namespace tarn::xtime {
class Clock;
}  // namespace tarn::xtime

namespace tarn::transport::grpc {

// A dial option sets channel arguments, adds a unary client interceptor to the chain, or both.
// Interceptors run in the order their options were given.
struct DialOption {
  std::function<void(::grpc::ChannelArguments&)> args;
  std::function<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>()>
      interceptor;
};
// A server option adjusts the server builder. It must not install server interceptors: the
// server installs its own recovery interceptor.
using ServerOption = std::function<void(::grpc::ServerBuilder&)>;

// Keep-alive pings every `time`, answered within `timeout`, also without active calls when
// permitWithoutCalls.
DialOption WithKeepalive(std::chrono::milliseconds time, std::chrono::milliseconds timeout,
                         bool permitWithoutCalls);
DialOption WithUnaryInterceptor(
    std::function<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>()> make);
// Keep-alive enforcement: pings closer than minTime are refused; permitWithoutCalls allows
// pings without active calls.
ServerOption WithKeepaliveEnforcement(std::chrono::milliseconds minTime, bool permitWithoutCalls);

// The tagged members are read from etc.transport.grpc.server.<tag>.
struct ServerOptions {
  std::string Addr = ":0";
  bool Expose = false;
  std::string KeyFile;
  std::string CertFile;
  std::string CAFile;  // require client certificates
  // CIDR ranges whose callers are served.
  std::vector<std::string> AllowPeers = {"127.0.0.0/8",   "::1/128",        "10.0.0.0/8",
                                         "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"};
  std::vector<ServerOption> ServerOpts;
};
TARN_RECORD(ServerOptions, TARN_FIELD(Addr, R"(etc:"addr")"), TARN_FIELD(Expose, R"(etc:"expose")"),
            TARN_FIELD(KeyFile, R"(etc:"keyFile")"), TARN_FIELD(CertFile, R"(etc:"certFile")"),
            TARN_FIELD(CAFile, R"(etc:"caFile")"), TARN_FIELD(AllowPeers, R"(etc:"allowPeers")"))

// The tagged members are read from etc.transport.grpc.client.<tag>.
struct ClientOptions {
  std::string CAFile;
  std::string ServerName;
  std::string CertFile;  // client certificate (mutual TLS)
  std::string KeyFile;
  // Deadline of a call whose options give none.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(5);
  // Clients (by target) and connections (by address) are kept while used: one that nobody used
  // for IdleTimeout goes, and beyond MaxTargets of either kind those used longest ago go. A
  // holder keeps what it holds; a later NewClient of the target makes a new one.
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(60);
  // A connection whose address refused it (or is gone) goes sooner: once nobody used it for
  // FailingIdleTimeout. An address given up (a peer that moved) leaves no channel reconnecting
  // to it in the background; the next use of the address dials it afresh.
  std::chrono::nanoseconds FailingIdleTimeout = std::chrono::seconds(5);
  int64_t MaxTargets = 1024;
  // The clock of IdleTimeout (the system's when null).
  const xtime::Clock* Clock = nullptr;
  std::shared_ptr<registry::Discovery> Discovery;
  std::vector<DialOption> DialOpts;
};
TARN_RECORD(ClientOptions, TARN_FIELD(CAFile, R"(etc:"caFile")"),
            TARN_FIELD(ServerName, R"(etc:"serverName")"),
            TARN_FIELD(CertFile, R"(etc:"certFile")"), TARN_FIELD(KeyFile, R"(etc:"keyFile")"),
            TARN_FIELD(Timeout, R"(etc:"timeout,positive")"),
            TARN_FIELD(IdleTimeout, R"(etc:"idleTimeout,positive")"),
            TARN_FIELD(FailingIdleTimeout, R"(etc:"failingIdleTimeout,positive")"),
            TARN_FIELD(MaxTargets, R"(etc:"maxTargets,positive")"))

struct Options {
  ServerOptions Server;
  ClientOptions Client;
};

using Option = std::function<void(Options&)>;
Option WithServerOptions(std::vector<ServerOption> opts);
Option WithClientDialOptions(std::vector<DialOption> opts);

// Options from the settings, before any option function.
Options OptionsFromSettings();

// Reads the settings, then applies the option functions in order.
std::shared_ptr<Transporter> NewTransporter(std::vector<Option> opts = {});

// Whether ch is the connection a client hands out while its target has no address (its calls
// answer "not found service address"): a holder takes a new one later instead of keeping it.
bool NoAddress(const std::shared_ptr<::grpc::ChannelInterface>& ch);

}  // namespace tarn::transport::grpc
