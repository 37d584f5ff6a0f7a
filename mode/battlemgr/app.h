// The start-up of battle_node: the services list, the battle manager's creation and
// initialisation, the close hook and the gRPC options of the process.
//
//   auto node = tarn::cluster::node::NewNode({... WithTransporter(NewTransporter(
//       {WithClientDialOptions(ClientDialOptions()), WithServerOptions(ServerOptions())}))});
//   battlemgr::initAPP(&node->GetProxy());   // before the container starts the node
#pragma once

#include <memory>
#include <vector>

#include "tarn/cluster/node/proxy.h"
#include "tarn/errors/error.h"
#include "tarn/transport/grpc/grpc.h"

namespace battlemgr {

namespace service {
class BattleMgr;
}  // namespace service

// A startable service of the program.
class Service {
 public:
  virtual ~Service() = default;
  virtual tarn::Error Close() = 0;
  virtual void Init() = 0;
  // The service's type name as the start-up lines print it.
  virtual const char* TypeName() const = 0;
};

// The process-wide services list (the battle manager only, once initAPP ran).
std::vector<std::shared_ptr<Service>>& services();
// The battle manager initAPP made (null before).
std::shared_ptr<service::BattleMgr> battleMgr();

// Loads the tables, makes the battle manager, the RPC manager and the close hook, and
// initialises every service. Once, before the node starts.
void initAPP(tarn::cluster::node::Proxy* proxy);
// The node's close hook: closes every service, logging each outcome.
void CloseAPP(tarn::cluster::node::Proxy& proxy);
// After the container has closed and destroyed the node: stops the process-wide RPC manager's
// refresh (it outlives the node) and drops the services and the battle manager, so their tasks
// (sweep, event publisher) are stopped and joined before main returns and frees the node.
void Shutdown();

// The unary client interceptor of every outgoing call: it hands the call on unchanged.
tarn::transport::grpc::DialOption clientInterceptor();
// Calls that went through clientInterceptor (diagnostics and tests).
int64_t clientInterceptorCalls();
// The client dial options: the interceptor chain, then keep-alive (30 s, 10 s, without calls).
std::vector<tarn::transport::grpc::DialOption> ClientDialOptions();
// The server options: keep-alive enforcement (30 s, pings without calls allowed).
std::vector<tarn::transport::grpc::ServerOption> ServerOptions();

}  // namespace battlemgr
