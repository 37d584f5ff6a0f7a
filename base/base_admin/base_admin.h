// The service manager base: what a game service on a cluster node stands on.
//
//   BattleMgr : BaseMgr            // Proxy and ModeName set by the program, then Init
//   mgr.Init(); mgr.SetUserMgr(users); mgr.SetEventBus(bus);   // Start runs 1 s after Init
//
// BaseMgr keeps the retire switch and the stop-server window (read from Redis every 30 s),
// sweeps the service's users (ToDB every 3 s, stale and retired users every 30 s), feeds a
// 1000-slot event queue to the event bus and fans the node's session events out to every
// manager. BaseUserMgr and BaseUser are the base user registry and user; BaseUserActor,
// SpawnUserActor and ActorRegistry run each user's work in an actor of its own.
//
// Lock order: BaseUserMgr::mu_ before the release queue's lock and before a user's MU (binding
// under mu_ goes to the locator, never back into the registry); every other lock here is a leaf.
// No lock is held while a handler, hook, loader or actor function runs, nor while a removed user's
// bindings are released.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarn/cluster/node/actor.h"
#include "tarn/cluster/node/context.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/core/dyn/dyn.h"
#include "tarn/errors/error.h"
#include "tarn/utils/xtime/xtime.h"

namespace redis {
class Client;
}  // namespace redis
namespace tarn::eventbus {
class Eventbus;
}  // namespace tarn::eventbus

namespace base_admin {

using tarn::Error;
using NodeProxy = tarn::cluster::node::Proxy;
using NodeContext = tarn::cluster::node::Context;

// ---- small queue (a bounded hand-over between tasks) ----

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

  // Never waits; false when full or closed.
  bool TryPush(T v) {
    {
      std::lock_guard l(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  // The next item, or none when the deadline passed, the queue was closed or st was stopped.
  std::optional<T> PopUntil(std::chrono::steady_clock::time_point deadline,
                            std::stop_token st = {}) {
    // The callback takes mu_: it is registered before the lock and removed after it is released,
    // else a stop racing the return waits on mu_ while we wait on the callback.
    std::stop_callback wake(st, [this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait_until(l, deadline, [&] { return !q_.empty() || closed_ || st.stop_requested(); });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  void Close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard l(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

// ---- records ----

// One queued event for the event bus.
struct KafkaEvent {
  std::string Topic;
  tarn::Dyn Payload;
};

// One queued database update of a user.
struct MgrDB {
  int64_t Uid = 0;
  tarn::Dyn Msg;
};

using KafkaEventChan = BoundedQueue<KafkaEvent>;
using MgrDBChan = BoundedQueue<MgrDB>;

inline constexpr size_t kKafkaEventQueueSize = 1000;

// ---- users ----

class BUserMgrInterface;

class BUserInterface {
 public:
  virtual ~BUserInterface() = default;
  virtual Error AddItems(const std::map<int32_t, int32_t>& items, int32_t reason) = 0;
  virtual void BindToNode() = 0;
  virtual int64_t GetOfflineTime() = 0;
  virtual int64_t GetUserCID() = 0;
  virtual std::string GetUserGID() = 0;
  virtual bool IsOnline() = 0;
  virtual Error SendMsg(int32_t route, int32_t seq, const tarn::Dyn& data) = 0;
  virtual void SetOffline() = 0;
  virtual void SetOfflineTime(int64_t ts) = 0;
  virtual void SetOnline(bool online) = 0;
  virtual void SetUserCID(int64_t cid) = 0;
  virtual void SetUserGID(const std::string& gid) = 0;
  virtual Error SubItems(const std::map<int32_t, int32_t>& items, int32_t reason) = 0;
  virtual void ToDB() = 0;
  virtual void UnBindNode() = 0;
  virtual std::optional<std::map<std::string, tarn::Dyn>> UpdateDBInfo(const MgrDB& msg,
                                                                       int32_t op) = 0;
  virtual void UpdateUserSession(NodeContext& ctx) = 0;
};
using UserPtr = std::shared_ptr<BUserInterface>;

class BUserMgrInterface {
 public:
  virtual ~BUserMgrInterface() = default;
  virtual UserPtr AddUser(int64_t uid) = 0;
  virtual std::vector<int64_t> GetAllUidLiist() = 0;
  virtual std::shared_ptr<MgrDBChan> GetDBChan() = 0;
  virtual int GetOnlineCount() = 0;
  virtual UserPtr GetUserByID(int64_t uid) = 0;
  // The user held under uid, or none. Never makes one (a service's GetUserByID may): every
  // look-up that only reads or answers "no such user" goes through it.
  virtual UserPtr LookupUser(int64_t uid) = 0;
  virtual void Init() = 0;
  virtual UserPtr InitUser(int64_t uid) = 0;
  virtual bool IsExist(int64_t uid) = 0;
  virtual void RemoveUser(int64_t uid) = 0;
  virtual Error SendToUser(int64_t uid, int32_t route, int32_t seq, const tarn::Dyn& data) = 0;
};

// The node's Proxy for the whole process; the base users reach the node through it.
void SetGProxy(NodeProxy* proxy);
NodeProxy* GProxy();

// The clock behind "now" in users and managers (the system clock unless a test sets one).
void SetClock(const tarn::xtime::Clock* clock);
int64_t NowUnix();

class BaseUser : public BUserInterface {
 public:
  explicit BaseUser(int64_t uid, std::string mode_name = "")
      : Uid(uid), ModeName(std::move(mode_name)) {}

  const int64_t Uid;
  // The owning manager's service name: the second node binding is made under it.
  const std::string ModeName;
  BUserMgrInterface* UserMgr = nullptr;  // set by the service; unused here

  // Every session field below is read and written under MU: the dispatch loop, the sweep and
  // the user's actor all touch them.
  mutable std::shared_mutex MU;

  // Items through the item service: every id must be in the item table, else nothing is sent.
  Error AddItems(const std::map<int32_t, int32_t>& items, int32_t reason) override;
  void BindToNode() override;
  int64_t GetOfflineTime() override;
  int64_t GetUserCID() override;
  std::string GetUserGID() override;
  bool IsOnline() override;
  Error SendMsg(int32_t route, int32_t seq, const tarn::Dyn& data) override;
  void SetOffline() override;
  void SetOfflineTime(int64_t ts) override;
  void SetOnline(bool online) override;
  void SetUserCID(int64_t cid) override;
  void SetUserGID(const std::string& gid) override;
  Error SubItems(const std::map<int32_t, int32_t>& items, int32_t reason) override;
  void ToDB() override;
  void UnBindNode() override;
  // UnBindNode whose locator calls give up once st is stopped (a write already sent is waited
  // for): the service's close releases users within its bound.
  void UnBindNode(std::stop_token st);
  std::optional<std::map<std::string, tarn::Dyn>> UpdateDBInfo(const MgrDB& msg,
                                                               int32_t op) override;
  void UpdateUserSession(NodeContext& ctx) override;
  void SyncToDB();

  // The service's pending updates (the base does not use them).
  void AddUpdate(std::shared_ptr<MgrDB> m);
  std::vector<std::shared_ptr<MgrDB>> TakeUpdates();

  // Binds u to the node without waiting, so the caller (the dispatch loop) does not wait for
  // the locator: both bindings go to the locator at once and end on its thread. BindToNode and
  // UnBindNode wait for a binding in flight.
  static void BindToNodeAsync(const std::shared_ptr<BaseUser>& u);
  // The first half of BindToNodeAsync: marks the binding in flight (AfterBinding waits from now
  // on) and returns what sends its writes, or nothing when u holds both bindings or a binding is
  // in flight already. The registry sends them later for an id whose earlier record is still
  // being released.
  struct BindWrites {
    std::shared_ptr<BaseUser> user;  // none: nothing to send
    NodeProxy* proxy = nullptr;
    bool self = false;  // the node's own binding is held already
    bool mode = false;  // the mode's binding is held already
    explicit operator bool() const { return user != nullptr; }
    void operator()() const;
  };
  static BindWrites PrepareBindAsync(const std::shared_ptr<BaseUser>& u);
  // Runs fn now or, while a binding begun by BindToNodeAsync is in flight, right after it, in
  // the order given: a reply sent then reaches a gate that already routes the user's next
  // request here.
  void AfterBinding(std::function<void()> fn);

 private:
  // Makes the bindings not held yet; under bind_mu_.
  void bindLocked();
  // Waits until no binding of BindToNodeAsync is in flight.
  void waitBinding();
  // The outcome of one write of BindToNodeAsync; the last one ends the binding.
  void boundOne(bool self, const Error& err);
  // Runs what waited for the binding, then ends it.
  void runAfterBinding();
  Error opItems(const std::map<int32_t, int32_t>& items, int32_t reason, int32_t op,
                const std::string& words);

  int64_t offline_time_ = 0;
  bool online_ = false;
  std::string gid_;
  int64_t cid_ = 0;
  // Which of the two node bindings this user holds, so an unbind releases only those.
  bool bound_self_ = false;
  bool bound_mode_ = false;
  std::vector<std::shared_ptr<MgrDB>> updates_;
  // Orders binding and unbinding of this user (held across the locator calls, never with MU).
  std::mutex bind_mu_;
  // Under MU: a binding of BindToNodeAsync in flight (0 or 1), its writes not answered yet, and
  // the work waiting for it; bound_cv_ (made by the first waiter: most users have none) tells
  // its end.
  int binding_ = 0;
  int writes_ = 0;
  std::vector<std::function<void()>> after_binding_;
  std::unique_ptr<std::condition_variable_any> bound_cv_;
  // Under MU: the user itself while the writes of BindToNodeAsync are out (their outcomes hold a
  // plain pointer to it).
  std::shared_ptr<BaseUser> binding_self_;
};

class BaseUserMgr : public BUserMgrInterface {
 public:
  // db_queue: the service's database queue (the battle manager gives it 1000 places).
  explicit BaseUserMgr(std::shared_ptr<MgrDBChan> db_queue = nullptr)
      : MsgDBChan(std::move(db_queue)) {}

  ~BaseUserMgr() override;
  BaseUserMgr(const BaseUserMgr&) = delete;
  BaseUserMgr& operator=(const BaseUserMgr&) = delete;

  UserPtr AddUser(int64_t uid) override;
  std::vector<int64_t> GetAllUidLiist() override;
  std::shared_ptr<MgrDBChan> GetDBChan() override { return MsgDBChan; }
  int GetOnlineCount() override;
  UserPtr GetUserByID(int64_t uid) override;
  UserPtr LookupUser(int64_t uid) final;
  void Init() override;
  UserPtr InitUser(int64_t uid) override;
  bool IsExist(int64_t uid) override;
  // Takes the user out of the registry at once; its node bindings are released afterwards on a
  // task of the pool (the caller, often the dispatch loop, never waits for the locator). A record
  // made again for the id meanwhile binds only once that release has ended.
  void RemoveUser(int64_t uid) override;
  Error SendToUser(int64_t uid, int32_t route, int32_t seq, const tarn::Dyn& data) override;

  void Start();
  // Registers a user the service made: counted and bound to the node once per id.
  void AddUserToMap(int64_t uid, UserPtr user);
  // New users of AddUserToMap are bound without waiting (BaseUser::BindToNodeAsync) rather
  // than on the calling thread. Off by default.
  void SetBindAsync(bool on) { bind_async_ = on; }
  UserPtr GetUser(int64_t uid);
  // Runs loader for uid, one loader per id at a time; waiters get what the registry holds
  // once the running load ended.
  UserPtr LoadUserWithFunc(int64_t uid, const std::function<std::pair<UserPtr, Error>()>& loader,
                           const std::string& module_name);
  // Removes every user and waits until their bindings are released, at most until deadline
  // (none: no limit); releases not done by then give up (a binding left in the locator expires).
  // The service's close. Answers how many releases gave up or did not run.
  size_t RemoveAll(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Waits until every release queued so far has ended, at most until deadline; at the deadline
  // the releases still queued or running give up. Answers how many did.
  size_t WaitReleases(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Releases queued or running now.
  size_t ReleasesPending();

  const std::shared_ptr<MgrDBChan> MsgDBChan;

 private:
  struct Entry {
    UserPtr user;
    bool counted = false;  // raised OnlineCount
    bool bound = false;    // this registry bound it to the node
  };
  struct Loading {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };

  // The releases of removed users' bindings: a queue served by up to kReleaseWorkers tasks of
  // the pool (concurrent releases share the locator's round trips). Shared with those tasks.
  struct Releases {
    std::mutex mu;
    std::condition_variable cv;  // a release ended, a worker left
    std::deque<std::pair<int64_t, UserPtr>> queue;
    // Per id: releases queued or running, and the bindings of a newer record waiting for them.
    // A binding waits only for the releases queued before it: the release of a record removed
    // after it waits for that binding in turn.
    struct Pending {
      int count = 0;                                                 // queued or running
      int64_t queued = 0;                                            // queued so far
      int64_t finished = 0;                                          // ended so far
      std::vector<std::pair<int64_t, std::function<void()>>> binds;  // after that many ended
    };
    std::unordered_map<int64_t, Pending> pending;
    size_t total = 0;  // queued or running
    int workers = 0;
    std::stop_source stop;
  };
  static constexpr int kReleaseWorkers = 16;
  static void runReleases(const std::shared_ptr<Releases>& r);
  // Queues the release of user's bindings.
  void release(int64_t uid, UserPtr user);
  // Binds user now, or once the releases of uid still pending have ended.
  void bindAfterReleases(int64_t uid, const UserPtr& user);

  std::atomic<bool> bind_async_{false};
  std::shared_ptr<Releases> releases_ = std::make_shared<Releases>();
  std::shared_mutex mu_;
  std::unordered_map<int64_t, Entry> users_;
  int online_count_ = 0;
  std::mutex loading_mu_;
  std::unordered_map<int64_t, std::shared_ptr<Loading>> loading_;
};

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
  // When the users' releases at close give up: three quarters of etc.shutdownMaxWaitTime from
  // now (none when that is unset).
  static std::optional<std::chrono::steady_clock::time_point> ReleaseDeadline();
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

  // One step of the sweep each; the sweep task runs them on its ticks.
  void checkToDB();
  void checkIsRetire();
  void checkStopServerTs();
  void checkUserState();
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
  tarn::cluster::node::Timer start_timer_;
  std::mutex start_mu_;
  bool started_ = false;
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

// ---- user actors ----

using tarn::cluster::node::Actor;
using tarn::cluster::node::Creator;

inline constexpr auto kDefaultInvokeTimeout = std::chrono::seconds(3);
inline constexpr size_t kStackDumpSize = 64 * 1024;

// The base of a user's actor: hands functions to the actor with bounded waits.
class BaseUserActor : public tarn::cluster::node::BaseProcessor {
 public:
  // tag: the kind's name in log lines, a literal (every actor of the kind shares it).
  BaseUserActor(Actor* actor, int64_t uid, const char* tag)
      : actor_(actor ? actor->weak_from_this() : std::weak_ptr<Actor>()), UID(uid), ActorTag(tag) {}

  // The actor, while the node still has it.
  std::shared_ptr<Actor> GetActor() const { return actor_.lock(); }
  // Hands fn over without waiting for it to run; dropped (and logged) when the actor's queue
  // stays full for 3 s or the actor takes no work.
  void InvokeAsync(std::function<void()> fn);
  void InvokeAndWait(std::function<void()> fn) {
    InvokeAndWaitWithTimeout(std::move(fn), kDefaultInvokeTimeout);
  }
  // True when fn finished within the wait (also when it failed). A wait that ran out leaves fn
  // queued: it still runs later and owns everything it captured.
  bool InvokeAndWaitWithTimeout(std::function<void()> fn, std::chrono::nanoseconds timeout);
  int64_t InvokeCount() const { return invoke_cnt_->load(); }

 protected:
  void logActorTimeout(const std::string& action, std::chrono::nanoseconds timeout,
                       const std::string& reason);

 private:
  // Weak: a processor kept by a registry must not reach an actor the node already freed.
  std::weak_ptr<Actor> actor_;

 public:
  const int64_t UID;
  const char* const ActorTag;

 private:
  // Shared with the queued wrappers so one that runs late never reaches a gone processor.
  std::shared_ptr<std::atomic<int64_t>> invoke_cnt_ = std::make_shared<std::atomic<int64_t>>(0);
};

// The stack of the calling thread and the process's thread list, cut at max bytes.
std::string DumpStacks(size_t max = kStackDumpSize);

// (Re)creates the actor kind/uid for a user and binds it to the user.
void SpawnUserActor(NodeProxy& proxy, const std::string& kind, const char* tag, Creator creator,
                    int64_t uid);
// Kills every user actor SpawnUserActor made on this node (the service's close).
void KillUserActors(NodeProxy& proxy);

template <class T>
class ActorRegistry {
 public:
  void Register(int64_t uid, std::shared_ptr<T> actor) {
    std::unique_lock l(mu_);
    data_[uid] = std::move(actor);
  }
  void Unregister(int64_t uid) {
    std::unique_lock l(mu_);
    data_.erase(uid);
  }
  std::pair<std::shared_ptr<T>, bool> Lookup(int64_t uid) const {
    std::shared_lock l(mu_);
    auto it = data_.find(uid);
    if (it == data_.end()) return {nullptr, false};
    return {it->second, true};
  }
  void Range(const std::function<bool(int64_t, const std::shared_ptr<T>&)>& fn) const {
    std::vector<std::pair<int64_t, std::shared_ptr<T>>> snap;
    {
      std::shared_lock l(mu_);
      snap.assign(data_.begin(), data_.end());
    }
    for (const auto& [uid, a] : snap) {
      if (!fn(uid, a)) return;
    }
  }
  size_t Len() const {
    std::shared_lock l(mu_);
    return data_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, std::shared_ptr<T>> data_;
};

void logActorNotFound(const std::string& tag, int64_t uid);

// Runs fn in uid's actor and waits; without an actor fn runs here and the result is false.
template <class T>
bool InvokeActorWithTimeout(const ActorRegistry<T>& registry, const std::string& tag, int64_t uid,
                            std::chrono::nanoseconds timeout, std::function<void()> fn) {
  auto [actor, ok] = registry.Lookup(uid);
  if (ok && actor) return actor->InvokeAndWaitWithTimeout(std::move(fn), timeout);
  logActorNotFound(tag, uid);
  if (fn) fn();
  return false;
}

}  // namespace base_admin
