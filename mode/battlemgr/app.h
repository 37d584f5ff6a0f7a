// The start-up of battle_node: one App owns, for the process's life, the node, the game tables'
// reload, the RPC manager and the battle manager with its services list, and ends them in order.
//
//   int main(int argc, char** argv) {
//     tarn::Boot(argc, argv);
//     battlemgr::App app;     // the node from etc.cluster.node.*, then initAPP
//     app.Serve();            // until a termination signal; the close hook closes every service
//   }                         // the close is over before anything it uses is freed
//
// Tests build an App on a node of their own and tear it down the same way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/cluster/node/node.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/component/component.h"
#include "tarn/errors/error.h"
#include "tarn/transport/grpc/grpc.h"

namespace cfg_data {
class ConfigMonitor;
}  // namespace cfg_data
namespace rpc_admin {
class RPCMgr;
}  // namespace rpc_admin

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

// How long past a bounded stop's end the container still waits for the services' close.
inline constexpr std::chrono::milliseconds kCloseGrace{500};

struct AppOptions {
  std::string tablesDir = "jsoncfg/";  // the game tables, ending in "/"
};

class App {
 public:
  // The node of the settings: the Redis locator, the etcd registry, the gRPC transporter with
  // ClientDialOptions and ServerOptions, the RSA signer. Then initAPP.
  explicit App(AppOptions opts = {});
  // A node the caller made (not started yet). Then initAPP.
  explicit App(std::shared_ptr<tarn::cluster::node::Node> node, AppOptions opts = {});
  // Waits for a close still running (the container stops waiting for it at its bound, the
  // process must not), then ends the battle manager, the RPC manager, the tables' reload and the
  // node, in that order.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Hands the node to the container: init, start, a termination signal, close, destroy. Returns
  // once the close hook has ended too, or, in a stop with a bound, once that bound has passed
  // (then false: the close still runs, and the App must not be destroyed while it does).
  [[nodiscard]] bool Serve();

  tarn::cluster::node::Node& node() { return *node_; }
  service::BattleMgr& manager() { return *mgr_; }
  rpc_admin::RPCMgr& rpc() { return *rpc_; }
  // The services list (the battle manager only).
  std::vector<std::shared_ptr<Service>>& services() { return services_; }

  // The node's close hook: closes every service in list order, logging each outcome. Runs once.
  void CloseAPP(tarn::cluster::node::Proxy& proxy);
  // Waits until a CloseAPP under way has ended, at most until deadline when one is given;
  // whether none runs then.
  bool WaitClosed(const tarn::component::Deadline& deadline = std::nullopt);

 private:
  // Loads the tables, makes the battle manager, the RPC manager and the close hook, and
  // initialises every service. Once, before the node starts.
  void initAPP(tarn::cluster::node::Proxy* proxy);
  // CloseAPP's work, once the caller has marked the close as running.
  void closeServices();

  const AppOptions opts_;
  std::shared_ptr<tarn::cluster::node::Node> node_;
  std::unique_ptr<cfg_data::ConfigMonitor> tables_;
  std::unique_ptr<rpc_admin::RPCMgr> rpc_;
  std::shared_ptr<service::BattleMgr> mgr_;
  std::vector<std::shared_ptr<Service>> services_;

  // The close hook's state, shared with the hook: the node (and its hooks) may outlive the App
  // on the container's close task.
  struct CloseState {
    std::mutex mu;
    std::condition_variable cv;
    App* app = nullptr;    // null once the App is going: the hook does nothing then
    bool closing = false;  // CloseAPP is running
    bool closed = false;   // CloseAPP ran
  };
  std::shared_ptr<CloseState> close_ = std::make_shared<CloseState>();
};

// The unary client interceptor of every outgoing call: it hands the call on unchanged.
tarn::transport::grpc::DialOption clientInterceptor();
// Calls that went through clientInterceptor (diagnostics and tests).
int64_t clientInterceptorCalls();
// The client dial options: the interceptor chain, then keep-alive (30 s, 10 s, without calls).
std::vector<tarn::transport::grpc::DialOption> ClientDialOptions();
// The server options: keep-alive enforcement (30 s, pings without calls allowed).
std::vector<tarn::transport::grpc::ServerOption> ServerOptions();

}  // namespace battlemgr
