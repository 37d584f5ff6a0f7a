// The battle-server health monitor: a pass every healthCheckInterval seconds pings every server
// from a small pool of threads; four failed passes outside the registration grace mark a server
// unavailable and clean up after it on the dispatch loop. A server left alone long enough is
// dropped from the list.
#include <grpcpp/client_context.h>

#include <algorithm>
#include <condition_variable>

#include "base/rpc_admin/rpc_admin.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "ss_battle.grpc.pb.h"
#include "tarn/cluster/node/on_loop.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/errors/failure.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/log.h"
#include "tarn/task/task.h"

namespace battlemgr::service {

namespace log = tarn::log;

namespace {

// Pings a battle server with one blocking SSPing over the proxy's mesh client. Returned errors
// become PingResult kinds, so the caller can tell a client that could not be made from a call that
// failed. The proxy is not owned and must outlive the pinger.
class ProxyPinger final : public BattlePinger {
 public:
  explicit ProxyPinger(tarn::cluster::node::Proxy* proxy) : proxy_(proxy) {}

  PingResult Ping(const std::string& grpcAddr, int32_t serverId, int32_t ts,
                  std::chrono::nanoseconds deadline) override {
    if (!proxy_) return {PingResult::kClientError, tarn::errors::New("proxy is nil")};
    auto maker = [p = proxy_](const std::string& target) { return p->NewMeshClient(target); };
    auto [any, err] = rpc_admin::GetDirectRPCClient(maker, "battleapi", grpcAddr);
    if (err) return {PingResult::kClientError, err};
    // The pointer form of any_cast yields null on a type mismatch instead of throwing, so a wrong
    // type and an empty stub both end as kNoClient.
    auto* stub = std::any_cast<std::shared_ptr<pb::BattleApi::StubInterface>>(&any);
    if (!stub || !*stub) return {PingResult::kNoClient, nullptr};
    ::grpc::ClientContext cc;
    // gRPC takes an absolute time here, so the relative deadline is added to the current clock. It
    // bounds the call alone, not the making of the client above, and keeps a silent server from
    // holding the thread indefinitely.
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline));
    pb::SSPingReq req;
    req.set_server_id(serverId);
    req.set_ts(ts);
    pb::SSPingRes res;
    ::grpc::Status st = (*stub)->SSPing(&cc, req, &res);
    // Only the call's status decides: the fields of the response are not looked at.
    if (!st.ok()) {
      return {PingResult::kCallError, tarn::errors::New(tarn::Sprintf(
                                          "rpc error: code = %d desc = %s",
                                          static_cast<int>(st.error_code()), st.error_message()))};
    }
    return {PingResult::kOK, nullptr};
  }

 private:
  tarn::cluster::node::Proxy* proxy_;
};

// What a check that threw is logged with.
std::string FailureLine() { return tarn::errors::CurrentFailure().Line(); }

struct monitorSettings {
  tarn::Duration dropUnavailableAfter = kDefaultDropUnavailableAfter;
};
TARN_RECORD(monitorSettings,
            TARN_FIELD(dropUnavailableAfter, R"(etc:"dropUnavailableAfter,positive")"))

}  // namespace

// Rounded up to whole seconds, because the result is compared with Unix seconds, and held at 1 or
// more: 1500 ms gives 2 s and 200 ms gives 1 s.
std::chrono::seconds DropUnavailableAfter() {
  monitorSettings s;
  tarn::etc::ReadInto("etc.battle", &s);
  return std::max(std::chrono::seconds(1),
                  std::chrono::ceil<std::chrono::seconds>(s.dropUnavailableAfter));
}

std::shared_ptr<BattlePinger> NewProxyPinger(tarn::cluster::node::Proxy* proxy) {
  return std::make_shared<ProxyPinger>(proxy);
}

// Makes the default pinger on first use unless one was set before. The caller gets a shared
// pointer, so the ping itself runs without pingerMu_.
std::shared_ptr<BattlePinger> BattleMgr::pinger() {
  std::lock_guard l(pingerMu_);
  if (!Pinger) Pinger = NewProxyPinger(Proxy);
  return Pinger;
}

void BattleMgr::StartBattleMonitor() {
  std::lock_guard l(monitorStopMutex);
  monitorStopped_ = false;
  if (!monitorStopChan) monitorStopChan = std::make_shared<StopSignal>();
  // The task keeps its own reference to the signal, because StopBattleMonitor resets the member. A
  // later start then gets a fresh signal that has not fired.
  auto stop = monitorStopChan;
  monitorTasks_.emplace_back([this, stop] {
    auto period = std::chrono::seconds(healthCheckInterval);
    log::Infof("Battle process monitor started, healthCheckInterval: %d", healthCheckInterval);
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
      {
        std::unique_lock sl(stop->mu);
        // Returns true as soon as the stop fires and false when the period is up, so a stop need
        // not wait for the next tick. The first pass comes one full period after the start.
        if (stop->cv.wait_until(sl, next, [&] { return stop->fired; })) break;
      }
      // An exception that left the thread's function would end the whole process, so a failed pass
      // is logged and the loop goes on.
      try {
        monitorAllBattles();
      } catch (...) {
        log::Errorf("Battle process monitor pass failed: %s", FailureLine());
      }
      // Ticks that fell during a long pass are dropped, as a ticker does.
      auto now = std::chrono::steady_clock::now();
      next += period;
      // Keeps the ticks on their original grid. With a period of 10 and next at 20, a pass that
      // ends at 37 gives 37 + 10 - 7 = 40: the ticks at 20 and 30 are skipped.
      if (next <= now) next = now + period - (now - next) % period;
    }
    log::Infof("Battle process monitor stopped");
  });
}

// Fires the signal, joins the loop and then releases the pool. It must not be called from the
// monitor's own thread, which would then have to join itself.
void BattleMgr::StopBattleMonitor() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard l(monitorStopMutex);
    // From here on CheckRegistration starts no further checks, until StartBattleMonitor clears the
    // flag.
    monitorStopped_ = true;
    if (monitorStopChan) {
      log::Infof("Stopping battle process monitor...");
      {
        // Set under the signal's mutex, so the loop cannot test the flag, miss the notify and then
        // sleep out its period.
        std::lock_guard sl(monitorStopChan->mu);
        monitorStopChan->fired = true;
      }
      monitorStopChan->cv.notify_all();
      monitorStopChan.reset();
    }
    // The threads move to a local vector, whose clearing joins them once monitorStopMutex is free;
    // CheckRegistration needs that mutex too.
    tasks.swap(monitorTasks_);
  }
  // Joined outside the lock: a pass in flight ends within the ping deadline.
  tasks.clear();
  // With no pass left, the pool's idle threads end.
  std::shared_ptr<tarn::task::DefaultPool> pool;
  {
    std::lock_guard l(pingerMu_);
    // Leaves the member empty, so the first pass after a restart builds a new pool.
    pool.swap(monitorPool_);
  }
  if (pool) pool->Release();
}

// The first record with this SvrId decides, and an unknown id counts as unavailable. The list lock
// is taken before the record's lock, the same order as in dropLongUnavailable.
bool BattleMgr::IsBattleAvailable(int32_t svrid) {
  std::shared_lock l(battleListMutex);
  for (const auto& b : battleList) {
    if (b->SvrId == svrid) {
      std::shared_lock rl(b->mu);
      return b->Status.load() == 0;
    }
  }
  return false;
}

void BattleMgr::monitorAllBattles() {
  // Runs first, so servers dropped in this pass are no longer in the list copied next.
  dropLongUnavailable();
  std::vector<BattleInfoPtr> list = BattleList();
  std::shared_ptr<tarn::task::DefaultPool> pool;
  {
    std::lock_guard l(pingerMu_);
    if (!monitorPool_) {
      tarn::task::Options o;
      o.Size = kMonitorWorkers;
      o.MaxThreads = kMonitorWorkers;
      o.Nonblocking = false;  // a pass waits for a free thread
      o.DisablePurge = true;  // and finds the threads of the last one
      monitorPool_ = std::make_shared<tarn::task::DefaultPool>(o);
    }
    pool = monitorPool_;
  }
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
  };
  // Shared with the checks instead of living on the stack: the last one may still be unlocking mu
  // when the waiting pass returns.
  auto pending = std::make_shared<Pending>();
  // Set to the full number before any check is queued, so that early finishers cannot bring it to
  // 0 too soon. With an empty list it is 0 and the wait at the end returns at once.
  pending->left = list.size();
  for (const auto& b : list) {
    auto check = [this, b, pending] {
      // A throw is caught here so that the count below still goes down; otherwise the pass would
      // wait forever.
      try {
        monitorBattleHealth(b);
      } catch (...) {
        std::string addr;
        {
          std::shared_lock rl(b->mu);
          addr = b->GrpcAddr;
        }
        log::Errorf("Battle health check of %s failed: %s", addr, FailureLine());
      }
      std::lock_guard l(pending->mu);
      if (--pending->left == 0) pending->cv.notify_all();
    };
    // The pool refuses only when it can start no thread at all: the check runs here then.
    if (Error err = pool->AddTask(check)) check();
  }
  // The pass ends when every check has: passes never overlap.
  std::unique_lock l(pending->mu);
  pending->cv.wait(l, [&] { return pending->left == 0; });
}

// Looks twice: first over a copy of the list with shared locks, and only when something qualifies
// again under the exclusive list lock. Most passes with healthy servers thus never block readers
// of the list.
void BattleMgr::dropLongUnavailable() {
  int64_t after = DropUnavailableAfter().count();
  int64_t now = base_admin::NowUnix();
  // monitorBattleHealth stops pinging a server in this state, so its passes no longer move
  // LastHealthCheck and the difference grows. With after at 600 and a last check at 1000, the
  // server goes from 1600 on.
  auto leftAlone = [&](const S_BattleInfo& b) {
    // Read under the record's lock by the caller.
    return b.Status.load() == 1 && b.FailCount.load() > 5 && now - b.LastHealthCheck >= after;
  };
  bool any = false;
  for (const auto& b : BattleList()) {
    std::shared_lock rl(b->mu);
    any = any || leftAlone(*b);
  }
  if (!any) return;

  struct Dropped {
    int32_t serverId, svrId;
    std::string addr;
    int64_t since;
  };
  std::vector<Dropped> dropped;
  {
    // Looked at again under the list lock: a registration may have brought one back meanwhile.
    std::unique_lock l(battleListMutex);
    std::erase_if(battleList, [&](const BattleInfoPtr& b) {
      std::shared_lock rl(b->mu);
      if (!leftAlone(*b)) return false;
      // Copies what the log lines need, so they can be written once both locks are released.
      dropped.push_back({b->ServerId, b->SvrId, b->GrpcAddr, now - b->LastHealthCheck});
      return true;
    });
  }
  for (const auto& d : dropped) {
    log::Infof("Battle process dropped after %d s unavailable: ServerId=%d, SvrId=%d, GrpcAddr=%s",
               d.since, d.serverId, d.svrId, d.addr);
  }
}

// One server's check within a pass. The record is copied under its lock and the ping runs without
// it, so a slow server does not block those who read or register it.
void BattleMgr::monitorBattleHealth(const BattleInfoPtr& info) {
  std::string addr;
  int64_t lastRegister = 0;
  int32_t status = 0, fails = 0;
  {
    std::shared_lock rl(info->mu);
    addr = info->GrpcAddr;
    lastRegister = info->LastRegisterTime;
    status = info->Status.load();
    fails = info->FailCount.load();
  }
  // A server is marked unavailable at its fourth counted failure and is still pinged until the
  // count reaches 6. After that it is left alone, and no ping of a pass can bring it back.
  if (addr.empty() || (status == 1 && fails > 5)) return;

  int64_t now = base_admin::NowUnix();
  // A LastRegisterTime of 0 means no grace. The end is exclusive: once exactly kHealthGrace
  // seconds have passed, failures count again.
  bool grace = lastRegister > 0 && now - lastRegister < kHealthGrace;
  bool healthy = checkBattleHealth(info, !grace);
  // Read again because the ping may have taken up to its deadline.
  now = base_admin::NowUnix();

  if (healthy) {
    // Uses the status copied before the ping, so a server that was already available is not logged
    // as recovered. The fail count is reset separately below.
    if (status == 1) markBattleAvailable(info);
    markAnswered(info, addr);
    std::unique_lock wl(info->mu);
    info->FailCount.store(0);
    info->LastHealthCheck = now;
    return;
  }
  // A failure in the grace moves LastHealthCheck but leaves FailCount and Status as they are.
  if (grace) {
    {
      std::unique_lock wl(info->mu);
      info->LastHealthCheck = now;
    }
    log::Debugf("Battle health check waiting for registered address to become ready: %s", addr);
    return;
  }
  int32_t newFails = 0, curStatus = 0;
  {
    std::unique_lock wl(info->mu);
    // fetch_add returns the value before the addition, hence the + 1.
    newFails = info->FailCount.fetch_add(1) + 1;
    info->LastHealthCheck = now;
    curStatus = info->Status.load();
  }
  // From a count of 0, failures 1 to 3 change nothing more and the fourth marks the server. The
  // status is read anew after the ping, so failures 5 and 6 of a server already marked do not
  // start the cleanup again.
  if (curStatus == 0 && newFails > 3) markBattleUnavailable(info);
}

// Reduces the ping's result to a yes or no and changes nothing in the record: counting and marking
// are left to the callers. With logFailure false a failed ping leaves no warning.
bool BattleMgr::checkBattleHealth(const BattleInfoPtr& info, bool logFailure) {
  std::string addr;
  int32_t serverId = 0;
  {
    std::shared_lock rl(info->mu);
    addr = info->GrpcAddr;
    serverId = info->ServerId;
  }
  if (addr.empty()) return false;
  // Keeps the low 32 bits of the time, so a value past 2147483647 wraps to a negative number.
  auto ts = static_cast<int32_t>(static_cast<uint32_t>(base_admin::NowUnix()));
  PingResult r;
  // A pinger that throws counts as a failed call, so the failure is handled like any other and
  // does not end the caller's check.
  try {
    r = pinger()->Ping(addr, serverId, ts, kPingDeadline);
  } catch (...) {
    r = {PingResult::kCallError, tarn::errors::CurrentFailure().err};
    // Fills in a text when the caught failure carries no error of its own, so the warning below
    // has something to show.
    if (!r.err) r.err = tarn::errors::New(FailureLine());
  }
  switch (r.kind) {
    case PingResult::kOK:
      return true;
    case PingResult::kClientError:
      if (logFailure) {
        log::Warnf("Battle health check failed to create client: %s, error: %v", addr, r.err);
      }
      return false;
    case PingResult::kNoClient:
      if (logFailure) log::Warnf("Battle health check client is nil: %s", addr);
      return false;
    case PingResult::kCallError:
      if (logFailure) log::Warnf("Battle health check failed: %s, error: %v", addr, r.err);
      return false;
    case PingResult::kEmpty:
      if (logFailure) log::Warnf("Battle health check failed: %s, empty response", addr);
      return false;
  }
  return false;
}

// Records that the address which was pinged has answered. The caller passes the address it read
// before the ping, to be compared with the record's current one.
void BattleMgr::markAnswered(const BattleInfoPtr& info, const std::string& addr) {
  bool first = false;
  int32_t serverId = 0, svrId = 0;
  {
    std::unique_lock wl(info->mu);
    // An address changed by a registration meanwhile answers on its own.
    if (info->GrpcAddr != addr) return;
    // exchange returns the former value, so only the call that turns the flag from false to true
    // writes the log line, even when a pass and a registration check meet.
    first = !info->Answered.exchange(true);
    serverId = info->ServerId;
    svrId = info->SvrId;
  }
  if (first) {
    log::Infof("Battle process answered: ServerId=%d, SvrId=%d, GrpcAddr=%s", serverId, svrId,
               addr);
  }
}

// Pings a newly registered server on the calling thread, without waiting for the next pass. That
// can block up to the ping deadline, which is why it does nothing on the dispatch loop; a server
// that has already answered is skipped too.
void BattleMgr::CheckRegistration(const BattleInfoPtr& info) {
  if (!info || info->Answered.load() || tarn::cluster::node::OnDispatchLoop(Proxy)) return;
  {
    // Checked whether or not the monitor has started yet: the plain server takes registrations
    // before it does. A closing manager no longer checks.
    std::lock_guard l(monitorStopMutex);
    if (monitorStopped_) return;
  }
  // Bounded like a pass: past it the next pass checks the address.
  if (registrationChecks_.fetch_add(1) >= kMonitorWorkers) {
    // The call counted itself before looking at the limit, so it must take itself out again or the
    // slot would stay used up.
    registrationChecks_.fetch_sub(1);
    return;
  }
  std::string addr;
  {
    std::shared_lock rl(info->mu);
    addr = info->GrpcAddr;
  }
  // Within the registration's grace: a failure is neither counted nor logged.
  if (checkBattleHealth(info, false)) {
    markAnswered(info, addr);
    // Clears failures counted earlier, but leaves Status as it is.
    std::unique_lock wl(info->mu);
    info->FailCount.store(0);
    info->LastHealthCheck = base_admin::NowUnix();
  }
  // Gives the slot back after a failed ping as well: checkBattleHealth turns a throwing ping into
  // false.
  registrationChecks_.fetch_sub(1);
}

void BattleMgr::markBattleAvailable(const BattleInfoPtr& info) {
  int32_t old = 0, serverId = 0, svrId = 0;
  std::string addr;
  {
    // The values for the log line are copied under the lock, together with the change of status,
    // and logged after it is released.
    std::unique_lock wl(info->mu);
    old = info->Status.exchange(0);
    serverId = info->ServerId;
    svrId = info->SvrId;
    addr = info->GrpcAddr;
  }
  log::Infof(
      "Battle process marked as AVAILABLE: ServerId=%d, SvrId=%d, GrpcAddr=%s, LastStatus=%d",
      serverId, svrId, addr, old);
}

// Marks the record first and then hands the cleanup to the dispatch loop, so this method can
// return before users and rooms have been dealt with.
void BattleMgr::markBattleUnavailable(const BattleInfoPtr& info) {
  int32_t old = 0, serverId = 0, svrId = 0, fails = 0;
  std::string addr;
  {
    std::unique_lock wl(info->mu);
    old = info->Status.exchange(1);
    info->UnavailableSince = base_admin::NowUnix();
    serverId = info->ServerId;
    svrId = info->SvrId;
    addr = info->GrpcAddr;
    fails = info->FailCount.load();
  }
  log::Infof(
      "Battle process marked as UNAVAILABLE: ServerId=%d, SvrId=%d, GrpcAddr=%s, FailCount=%d, "
      "LastStatus=%d",
      serverId, svrId, addr, fails, old);
  // The rooms this node did not match carry no SvrId: they go with the host that reported them.
  std::string reporter = UnmatchedReporter(info);
  // Users and rooms change on the dispatch loop only.
  if (Proxy) {
    // The cleanup gets copies, not the record: it works on the server as it was when marked, even
    // if a registration changes the record before the loop gets to it. Without a proxy no cleanup
    // is queued.
    Proxy->Invoke([this, serverId, svrId, addr, reporter] {
      cleanupUnavailableBattleRooms(serverId, svrId, addr, reporter);
    });
  }
}

// Runs on the dispatch loop. Users are notified before the rooms are removed, and each remover is
// an optional callback that is skipped when unset. Only RemoveErrorRoom gets the reporter, which
// stands in for the SvrId that unmatched rooms lack.
void BattleMgr::cleanupUnavailableBattleRooms(int32_t serverId, int32_t svrId,
                                              const std::string& grpcAddr,
                                              const std::string& reporter) {
  log::Infof("Battle unavailable cleanup started: ServerId=%d, SvrId=%d, GrpcAddr=%s", serverId,
             svrId, grpcAddr);
  if (auto users = battleUsers()) users->NotifyBattleError(svrId);
  if (RemoveErrorMatchRoom) RemoveErrorMatchRoom(svrId);
  if (RemoveErrorRoom) RemoveErrorRoom(svrId, reporter);
  log::Infof("Battle unavailable cleanup finished: ServerId=%d, SvrId=%d, GrpcAddr=%s", serverId,
             svrId, grpcAddr);
}

}  // namespace battlemgr::service
