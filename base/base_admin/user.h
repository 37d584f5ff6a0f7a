// The base user registry and the base user: the users a game service keeps in memory, their
// sessions, their two node bindings in the locator, pushes to them and their item changes.
#pragma once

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
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/base_admin/queue.h"
#include "tarn/cluster/node/context.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/core/dyn/dyn.h"
#include "tarn/errors/error.h"
#include "tarn/utils/xtime/xtime.h"

namespace base_admin {

using tarn::Error;
using NodeProxy = tarn::cluster::node::Proxy;
using NodeContext = tarn::cluster::node::Context;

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
  // UnBindNode without waiting: done runs once both unbinds have their outcome (on the locator's
  // thread), so that the unbinds of many users share round trips.
  void UnBindNodeAsync(std::stop_token st, std::function<void()> done);
  // Leaves the user's bindings to expire without asking the locator (a stop past its bound),
  // each counted among the failed unbinds.
  void AbandonBindings();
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
  // The bindings this user holds (itself, its mode), no longer held: a binding in flight ends
  // first.
  std::pair<bool, bool> takeBindings();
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
  // A worker's releases at a time: their unbinds go to the locator together.
  static constexpr size_t kReleaseRun = 256;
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

}  // namespace base_admin
