#include "mode/battlemgr/app.h"

#include <grpcpp/support/client_interceptor.h>

#include <atomic>
#include <chrono>

#include "base/base_admin/base_admin.h"
#include "base/rpc_admin/rpc_admin.h"
#include "cfg_data/cfg_data.h"
#include "cfg_data/monitor.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "tarn/cluster/cluster.h"
#include "tarn/container.h"
#include "tarn/crypto/rsa/signer.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/log/log.h"
#include "tarn/registry/etcd/etcd.h"

namespace battlemgr {

namespace log = tarn::log;
namespace node = tarn::cluster::node;
namespace tg = tarn::transport::grpc;
using namespace std::chrono_literals;

namespace {

std::atomic<int64_t> g_interceptorCalls{0};

class battleMgrService final : public Service {
 public:
  explicit battleMgrService(std::shared_ptr<service::BattleMgr> mgr) : mgr_(std::move(mgr)) {}
  tarn::Error Close() override { return mgr_->Close(); }
  void Init() override { mgr_->Init(); }
  const char* TypeName() const override { return "*service.BattleMgr"; }

 private:
  std::shared_ptr<service::BattleMgr> mgr_;
};

// The node of the settings, as the program's entry builds it.
std::shared_ptr<node::Node> NodeFromSettings() {
  auto locator = tarn::locate::redis::NewLocator();
  auto registry = tarn::registry::etcd::NewRegistry();
  auto transporter = tg::NewTransporter({
      tg::WithClientDialOptions(ClientDialOptions()),
      tg::WithServerOptions(ServerOptions()),
  });
  auto signer = tarn::crypto::rsa::NewSigner();
  return node::NewNode({node::WithLocator(locator), node::WithRegistry(registry),
                        node::WithTransporter(transporter), node::WithSigner(signer)});
}

// Hands every step of the call on as it is.
class passThrough final : public ::grpc::experimental::Interceptor {
 public:
  void Intercept(::grpc::experimental::InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(
            ::grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      g_interceptorCalls.fetch_add(1, std::memory_order_relaxed);
    }
    m->Proceed();
  }
};

class passThroughFactory final : public ::grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  ::grpc::experimental::Interceptor* CreateClientInterceptor(
      ::grpc::experimental::ClientRpcInfo*) override {
    return new passThrough();
  }
};

}  // namespace

App::App(AppOptions opts) : App(NodeFromSettings(), std::move(opts)) {}

App::App(std::shared_ptr<node::Node> n, AppOptions opts)
    : opts_(std::move(opts)), node_(std::move(n)) {
  initAPP(&node_->GetProxy());
}

App::~App() {
  // Closed here when the node was never closed (a test, a start that failed).
  if (node_) CloseAPP(node_->GetProxy());
  // The close hook may still run on the container's close task: nothing it uses goes first, and
  // it never starts from now on.
  {
    std::unique_lock l(close_->mu);
    close_->cv.wait(l, [&] { return !close_->closing; });
    close_->app = nullptr;
  }
  // The battle manager's parts end before the RPC manager they call through, and all of it
  // before the node it stands on.
  services_.clear();
  mgr_.reset();
  if (rpc_) rpc_admin::UninstallRPCMgr(rpc_.get());
  rpc_.reset();
  if (tables_) tables_->StopMonitor();
  tables_.reset();
  if (base_admin::GProxy() == &node_->GetProxy()) base_admin::SetGProxy(nullptr);
  node_.reset();
}

void App::initAPP(node::Proxy* proxy) {
  tables_ = std::make_unique<cfg_data::ConfigMonitor>();
  cfg_data::LoadCfgFrom(opts_.tablesDir, *tables_);
  mgr_ = std::make_shared<service::BattleMgr>();
  mgr_->Proxy = proxy;
  base_admin::SetGProxy(proxy);
  services_.push_back(std::make_shared<battleMgrService>(mgr_));
  rpc_ = std::make_unique<rpc_admin::RPCMgr>(proxy);
  if (!rpc_admin::InstallRPCMgr(rpc_.get())) {
    log::Warnf("initAPP: a process-wide RPC manager is in place already; this one is not used");
  }
  close_->app = this;
  proxy->AddHookListener(tarn::cluster::Hook::Close, [st = close_](node::Proxy&) {
    App* app = nullptr;
    {
      std::lock_guard l(st->mu);
      if (st->app == nullptr || st->closed || st->closing) return;
      // Marked under the lock: the App waits for this close before it goes.
      st->closing = true;
      app = st->app;
    }
    app->closeServices();
  });
  for (const auto& svc : services_) {
    svc->Init();
    log::Infof("Service initialized: %s", svc->TypeName());
  }
}

bool App::Serve() {
  auto container = tarn::NewContainer();
  container->Add(node_);
  // The services' close ends by the stop's deadlines (the users' releases and the events' flush
  // give up then); what it still does past the bound is waited for briefly, never past the bound
  // by more than kCloseGrace, and before the logger closes, so that what it gives up is logged.
  container->AddLastWait([this](tarn::component::Deadline stopBy) {
    if (stopBy) *stopBy += kCloseGrace;
    return WaitClosed(stopBy);
  });
  // A close or destroy of the node still running past the bound (the close hook returned, the
  // node's close not yet) makes the stop unfinished too, whatever the services' close did.
  return container->Serve();
}

void App::CloseAPP(node::Proxy&) {
  {
    std::lock_guard l(close_->mu);
    if (close_->closed || close_->closing) return;
    close_->closing = true;
  }
  closeServices();
}

void App::closeServices() {
  log::Infof("CloseAPP");
  for (const auto& svc : services_) {
    if (tarn::Error err = svc->Close()) {
      log::Errorf("Failed to close service %s: %v", svc->TypeName(), err);
    } else {
      log::Infof("Service closed: %s", svc->TypeName());
    }
  }
  {
    std::lock_guard l(close_->mu);
    close_->closing = false;
    close_->closed = true;
  }
  close_->cv.notify_all();
}

bool App::WaitClosed(const tarn::component::Deadline& deadline) {
  std::unique_lock l(close_->mu);
  auto done = [&] { return !close_->closing; };
  if (!deadline) {
    close_->cv.wait(l, done);
    return true;
  }
  return close_->cv.wait_until(l, *deadline, done);
}

tg::DialOption clientInterceptor() {
  return tg::WithUnaryInterceptor([] { return std::make_unique<passThroughFactory>(); });
}

int64_t clientInterceptorCalls() { return g_interceptorCalls.load(std::memory_order_relaxed); }

std::vector<tg::DialOption> ClientDialOptions() {
  return {clientInterceptor(), tg::WithKeepalive(30s, 10s, true)};
}

std::vector<tg::ServerOption> ServerOptions() { return {tg::WithKeepaliveEnforcement(30s, true)}; }

}  // namespace battlemgr
