#include "mode/battlemgr/app.h"

#include <grpcpp/support/client_interceptor.h>

#include <atomic>
#include <chrono>

#include "base/base_admin/base_admin.h"
#include "base/rpc_admin/rpc_admin.h"
#include "cfg_data/cfg_data.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "tarn/cluster/cluster.h"
#include "tarn/log/log.h"

namespace battlemgr {

namespace log = tarn::log;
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

std::shared_ptr<service::BattleMgr>& battleMgrSlot() {
  static auto* slot = new std::shared_ptr<service::BattleMgr>();  // lives for the process
  return *slot;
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

std::vector<std::shared_ptr<Service>>& services() {
  static auto* list = new std::vector<std::shared_ptr<Service>>();  // lives for the process
  return *list;
}

std::shared_ptr<service::BattleMgr> battleMgr() { return battleMgrSlot(); }

void initAPP(tarn::cluster::node::Proxy* proxy) {
  cfg_data::LoadCfg();
  auto mgr = std::make_shared<service::BattleMgr>();
  mgr->Proxy = proxy;
  battleMgrSlot() = mgr;
  base_admin::SetGProxy(proxy);
  services().push_back(std::make_shared<battleMgrService>(mgr));
  rpc_admin::NewRPCMgr(proxy);
  if (proxy) {
    proxy->AddHookListener(tarn::cluster::Hook::Close,
                           [](tarn::cluster::node::Proxy& p) { CloseAPP(p); });
  }
  for (const auto& s : services()) {
    s->Init();
    log::Infof("Service initialized: %s", s->TypeName());
  }
}

void CloseAPP(tarn::cluster::node::Proxy&) {
  log::Infof("CloseAPP");
  for (const auto& s : services()) {
    if (tarn::Error err = s->Close()) {
      log::Errorf("Failed to close service %s: %v", s->TypeName(), err);
    } else {
      log::Infof("Service closed: %s", s->TypeName());
    }
  }
}

void Shutdown() {
  // The process-wide RPC manager outlives the node; its refresh must not reach the freed node.
  rpc_admin::StopRPCMgr();
  services().clear();
  battleMgrSlot().reset();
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
