// The service manager base (BaseMgr) and the process-wide fan-out of session events to every
// manager.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/base_admin/queue.h"
#include "base/base_admin/user.h"
#include "tarn/admit/lines.h"
#include "tarn/cluster/node/context.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/core/dyn/dyn.h"
#include "tarn/errors/error.h"

namespace redis {
class Client;
}  // namespace redis
namespace tarn::eventbus {
class Eventbus;
}  // namespace tarn::eventbus

namespace base_admin {

// ---- service manager ----

class BMgrInterface {
 public:
  virtual ~BMgrInterface() = default;
  virtual Error Close() = 0;
  virtual std::shared_ptr<KafkaEventChan> GetKafkaEventChan() = 0;
  virtual int GetRunEnv() = 0;
  virtual void Init() = 0;
  virtual bool IsOnlineRunEnv() = 0;
  virtual void PublishEvent(const std::string& topic, const tarn::Dyn& payload) = 0;
  virtual void RetireHandler(bool is_retire) = 0;
};

using EventHook = std::function<void(NodeContext&)>;

class BaseMgr : public BMgrInterface {
 public:
  BaseMgr() = default;
  ~BaseMgr() override;
  BaseMgr(const BaseMgr&) = delete;
  BaseMgr& operator=(const BaseMgr&) = delete;

  NodeProxy* Proxy = nullptr;     // set by the program before Init
  std::string ModeName;           // set by the program before Init
  BMgrInterface* Self = nullptr;  // hears retire changes; Init sets it to this manager

  // Releases every user (their bindings within ReleaseDeadline) and ends their actors.
  Error Close() override;
  // When the users' releases at close give up. In the container's bounded stop: its close
  // deadline less the share kept for what follows them (the events handed to the bus and its
  // flush, which logs what it drops); a close outside such a stop: three quarters of
  // etc.shutdownMaxWaitTime from now; none when that is unset.
  static std::optional<std::chrono::steady_clock::time_point> ReleaseDeadline();
  // The most a bounded stop keeps after the releases for the events' flush.
  static constexpr std::chrono::seconds kEventsShare{1};
  std::shared_ptr<KafkaEventChan> GetKafkaEventChan() override;
  int GetRunEnv() override { return s_env_.load(); }
  void Init() override;
  bool IsOnlineRunEnv() override { return false; }
  void PublishEvent(const std::string& topic, const tarn::Dyn& payload) override;
  void RetireHandler(bool) override {}

  void ParseArgs();
  // Starts the sweep and the event publisher (once; Init arms it for 1 s later).
  void Start();
  // Stops the pending start, the sweep and the publisher and waits for them. A service built on
  // this base calls it first in its own destructor: those tasks call the service's virtual
  // methods, which must not run while the service is being destroyed.
  void StopTasks();
  // Stops the pending start and the sweep and waits for the sweep (Close does it first).
  void StopSweep();
  // Pushes a client message to the connection that carries ctx.
  Error SendMsg(NodeContext& ctx, int32_t route, int32_t seq, const tarn::Dyn& data);
  // The same to the session (gid, cid) of uid, from any thread.
  Error SendMsg(NodeProxy& proxy, const std::string& gid, int64_t cid, int64_t uid, int32_t route,
                int32_t seq, const tarn::Dyn& data);

  // The service's registry and event bus: set after Init, before Start.
  void SetUserMgr(std::shared_ptr<BUserMgrInterface> users);
  std::shared_ptr<BUserMgrInterface> UserMgr() const;
  void SetEventBus(std::shared_ptr<tarn::eventbus::Eventbus> bus);
  std::shared_ptr<tarn::eventbus::Eventbus> EventBus() const;
  std::shared_ptr<redis::Client> RedisClient() const;
  // Tests: a client of their own in place of the one Init opens.
  void SetRedisClient(std::shared_ptr<redis::Client> client);

  // What the sweep read last.
  bool IsRetire() const { return is_retire_.load(); }
  int64_t StopServerTs() const { return stop_server_ts_.load(); }
  std::vector<std::string> WhiteIpList() const;
  std::vector<std::string> WhilteVersionList() const;
  std::vector<int64_t> WhiteUidList() const;
  const std::string& RetireKey() const { return retire_key_; }
  int64_t OnlineRecordTs() const { return online_record_ts_.load(); }

  // The sweep's periods (tests shorten them before Start).
  std::chrono::nanoseconds DBTick = std::chrono::seconds(3);
  std::chrono::nanoseconds CheckTick = std::chrono::seconds(30);
  // How often a Redis that did not answer at Init is tried again, until it answers (tests
  // shorten it before Init).
  std::chrono::nanoseconds RedisRetry = std::chrono::seconds(3);

  // One step of the sweep each; the sweep task runs them on its ticks.
  void checkToDB();
  void checkIsRetire();
  void checkStopServerTs();
  // Stops between users once st is stopped (the sweep's own token when it runs the pass).
  void checkUserState(std::stop_token st = {});
  void processKafkaEvents(const KafkaEvent& ev);

  // Session events (this manager's share of the fan-out).
  void EventConnectHandler(NodeContext* ctx);
  void EventReconnectHandler(NodeContext* ctx);
  bool EventDisconnectHandler(NodeContext* ctx);
  void AddDisconnectHook(EventHook hook);
  void runDisconnectHooks(NodeContext& ctx);

 private:
  bool stopWindowOpen(int64_t now) const;
  void sweepLoop(std::stop_token st);
  void publishLoop(std::stop_token st);
  void handleDB(const MgrDB& m);

  std::atomic<int> s_env_{0};
  std::string retire_key_;
  std::atomic<bool> is_retire_{false};
  std::atomic<int64_t> stop_server_ts_{0};
  std::atomic<int64_t> online_record_ts_{0};
  mutable std::mutex lists_mu_;
  std::vector<std::string> white_ip_list_;
  std::vector<std::string> white_version_list_;
  std::vector<int64_t> white_uid_list_;

  mutable std::mutex slots_mu_;
  std::shared_ptr<BUserMgrInterface> user_mgr_;
  std::shared_ptr<tarn::eventbus::Eventbus> event_bus_;
  std::shared_ptr<redis::Client> redis_;
  std::shared_ptr<KafkaEventChan> kafka_event_ch_;

  std::shared_mutex event_hook_mu_;
  std::vector<EventHook> disconnect_hooks_;

  // Start's timer reaches the manager only while it lives.
  struct StartGuard {
    std::mutex mu;
    BaseMgr* mgr = nullptr;
  };
  std::shared_ptr<StartGuard> start_guard_;
  // The tries of a Redis that did not answer at Init, on a pool task that reaches the manager
  // only while it lives: StopTasks never waits for a try under way (a dial with Redis paused
  // takes its time-out), it only cuts the wait between tries and lets go of the manager.
  struct RedisTries {
    std::mutex mu;
    BaseMgr* mgr = nullptr;  // under mu
    std::stop_source stop;
  };
  static void tryRedis(const std::shared_ptr<RedisTries>& tries, std::chrono::nanoseconds every);
  void stopRedisTries();
  std::mutex redis_tries_mu_;
  std::shared_ptr<RedisTries> redis_tries_;  // under redis_tries_mu_
  tarn::cluster::node::Timer start_timer_;
  std::mutex start_mu_;
  bool started_ = false;
  // The sweep's failed gate look-ups: a Redis wiped leaves every player that plays on without a
  // gate binding (the gates bind them again only when they reconnect), so each pass fails for all
  // of them. The first of each second is logged, the rest summed up.
  tarn::admit::Lines lookup_lines_;
  std::mutex sweep_mu_;  // guards sweep_: Start makes it, StopSweep joins it
  std::jthread sweep_;
  std::jthread publisher_;
};

// The process-wide fan-out of session events to every manager.
class baseEventDispatcher {
 public:
  void RegisterMgr(BaseMgr* mgr);
  // A manager that goes away leaves the list (it is never called after this returns).
  void UnregisterMgr(BaseMgr* mgr);
  void DispatchConnect(NodeContext& ctx);
  void DispatchReconnect(NodeContext& ctx);
  void DispatchDisconnect(NodeContext& ctx);
  std::vector<BaseMgr*> snapshot();
  // Adds the three handlers to the node, once per node.
  void attach(NodeProxy& proxy);

 private:
  std::shared_mutex mu_;
  std::vector<BaseMgr*> managers_;
  std::mutex attach_mu_;
  std::vector<NodeProxy*> attached_;
  // Held while a dispatch calls managers, so Unregister waits for calls in flight.
  std::shared_mutex calling_;
};

baseEventDispatcher& defaultBaseEventDispatcher();

}  // namespace base_admin
