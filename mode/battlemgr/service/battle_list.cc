// The battle-server list, the client-facing addresses, the choice of a server and the statistics.
#include <algorithm>
#include <ctime>
#include <functional>
#include <limits>

#include "base/redis/redis.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/router.h"
#include "tarn/cluster/node/on_loop.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/core/net/net.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/log.h"
#include "tarn/transport/grpc/peers.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace battlemgr::service {

namespace log = tarn::log;

namespace {

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string HostOf(const std::string& addr) { return addr.substr(0, addr.find(':')); }

// Available, not retired, and its address answered.
bool Candidate(const S_BattleInfo& b) {
  return b.Status.load() == 0 && !b.IsRetired && b.Answered.load();
}

// Where a server's calls come from: the caller of its registration, else (a registration
// without one) the host it is reached at.
std::string RegisteredHost(const S_BattleInfo& b) {
  if (!b.CallerHost.empty()) return b.CallerHost;
  return tarn::transport::grpc::CanonicalIP(HostOf(b.GrpcAddr));
}

// etc.battle.addrmap.addrs: "private host:public host" pairs.
struct addrMapSettings {
  std::vector<std::string> addrs;
};
TARN_RECORD(addrMapSettings, TARN_FIELD(addrs, R"(etc:"addrs")"))

}  // namespace

bool SvridFull(int64_t count, int32_t maxRoom) {
  int64_t capacity = maxRoom <= 5 ? 10 : maxRoom;
  return count > capacity * 30 / 100;
}

bool CheckUserIsSvridPlaying(const SvridMap& users, int32_t svrid, int32_t maxRoom) {
  int64_t count = 0;
  if (auto it = users.find(svrid); it != users.end()) {
    for (int64_t uid : it->second) {
      log::Infof("CheckUserIsSvridPlaying uid %d, svrid %d", uid, svrid);
      ++count;
    }
  }
  int32_t capacity = maxRoom <= 5 ? 10 : maxRoom;
  log::Infof("CheckUserIsSvridPlaying svrid %d, count %d, maxRoom %d", svrid, count, capacity);
  return SvridFull(count, maxRoom);
}

BattleMgr::BattleMgr() {
  ModeName = "battleapi";
  monitorStopChan = std::make_shared<StopSignal>();
}

BattleMgr::~BattleMgr() {
  if (router) router->StopStarts(CreateRoomTimeout() + std::chrono::seconds(1));
  StopTasks();
  StopBattleMonitor();
}

std::shared_ptr<BattleUsers> BattleMgr::battleUsers() const {
  return std::dynamic_pointer_cast<BattleUsers>(UserMgr());
}

std::vector<int64_t> BattleUsers::SvridUsers(int32_t svrid) {
  SvridMap all = SvridPlaying();
  auto it = all.find(svrid);
  return it == all.end() ? std::vector<int64_t>{} : std::move(it->second);
}

int64_t BattleUsers::SvridLoad(int32_t svrid) {
  return static_cast<int64_t>(SvridUsers(svrid).size());
}

SvridMap BattleMgr::svridPlaying() const {
  auto users = battleUsers();
  return users ? users->SvridPlaying() : SvridMap{};
}

std::vector<BattleInfoPtr> BattleMgr::BattleList() {
  std::shared_lock l(battleListMutex);
  return battleList;
}

// Without a bound on the servers nothing refuses a registration.
void BattleMgr::AddBattleInfo(BattleInfoPtr info) {
  tarn::IgnoreCannotFail(storeBattleInfo(std::move(info), 0).second);
}

Error BattleMgr::AdmitBattleInfo(BattleInfoPtr info, size_t maxServers, BattleInfoPtr* listed) {
  auto [held, err] = storeBattleInfo(std::move(info), std::max<size_t>(maxServers, 1));
  if (listed) *listed = held;
  return err;
}

Error BattleMgr::admitLocked(const S_BattleInfo& info, size_t maxServers, bool known) const {
  if (maxServers == 0) return nullptr;
  if (!info.CallerHost.empty()) {
    for (const auto& b : battleList) {
      std::shared_lock rl(b->mu);
      std::string held = RegisteredHost(*b);
      if (b->ServerId == info.ServerId && b->Status.load() == 0 && held != info.CallerHost) {
        return tarn::errors::New(tarn::Sprintf(
            "server id %d is held by an available server registered from %s", b->ServerId, held));
      }
    }
  }
  if (known || battleList.size() < maxServers) return nullptr;
  for (const auto& b : battleList) {
    if (b->Status.load() == 1) return nullptr;  // gives its slot
  }
  return tarn::errors::New(
      tarn::Sprintf("too many battle servers: %d registered", battleList.size()));
}

std::pair<BattleInfoPtr, Error> BattleMgr::storeBattleInfo(BattleInfoPtr info, size_t maxServers) {
  if (!info) return {nullptr, nullptr};
  // A registration that would be refused whatever its load-balancer address is refused before
  // Redis is asked for that address: a refusal costs one line, nothing more.
  {
    std::shared_lock l(battleListMutex);
    const bool sameId = std::any_of(battleList.begin(), battleList.end(),
                                    [&](const auto& b) { return b->ServerId == info->ServerId; });
    if (Error err = admitLocked(*info, maxServers, sameId)) return {nullptr, err};
  }
  // The load-balancer lookup is a Redis round trip: done before the list lock so registrations
  // and the dispatch loop's choices do not wait on Redis.
  info->SvrAddr = GetBattleLB(info->ServerId, info->SvrAddr);

  std::unique_lock l(battleListMutex);
  int64_t now = base_admin::NowUnix();
  BattleInfoPtr existing;
  for (const auto& b : battleList) {
    std::shared_lock rl(b->mu);
    if (b->ServerId == info->ServerId && b->SvrAddr == info->SvrAddr) {
      existing = b;
      break;
    }
  }
  if (Error err = admitLocked(*info, maxServers, existing != nullptr)) return {nullptr, err};
  if (existing) {
    const auto& b = existing;
    std::unique_lock rl(b->mu);
    // A moved address, or one the monitor had given up on, answers again before it is chosen.
    const bool same = b->GrpcAddr == info->GrpcAddr && b->Status.load() == 0;
    b->Answered.store((same && b->Answered.load()) || info->Answered.load());
    b->GrpcAddr = info->GrpcAddr;
    b->MaxRoom = info->MaxRoom;
    b->FailCount.store(0);
    b->LastRegisterTime = now;
    b->RegisterSeq = ++registrations_;
    b->Status.store(0);
    b->SvrAddr = info->SvrAddr;
    b->CallerHost = info->CallerHost;
    rl.unlock();
    log::Infof(
        "AddBattleInfo: ServerId %d SvrAddr %s SvrId %d already exists, update GrpcAddr %s "
        "MaxRoom %d",
        b->ServerId, b->SvrAddr, b->SvrId, b->GrpcAddr, b->MaxRoom);
    return {b, nullptr};
  }
  if (maxServers > 0 && battleList.size() >= maxServers) {
    // The slot of the server unavailable longest (the earlier listed of two as long).
    auto oldest = battleList.end();
    int64_t since = 0;
    for (auto it = battleList.begin(); it != battleList.end(); ++it) {
      std::shared_lock rl((*it)->mu);
      if ((*it)->Status.load() != 1) continue;
      if (oldest == battleList.end() || (*it)->UnavailableSince < since) {
        oldest = it;
        since = (*it)->UnavailableSince;
      }
    }
    if (oldest == battleList.end()) {
      return {nullptr, tarn::errors::New(tarn::Sprintf("too many battle servers: %d registered",
                                                       battleList.size()))};
    }
    BattleInfoPtr gone = *oldest;
    battleList.erase(oldest);
    std::shared_lock rl(gone->mu);
    log::Infof(
        "Battle process dropped for a new registration: ServerId=%d, SvrId=%d, GrpcAddr=%s, "
        "unavailable %d s",
        gone->ServerId, gone->SvrId, gone->GrpcAddr, now - gone->UnavailableSince);
  }
  ++battleCount;
  info->SvrId = battleCount;
  info->LastRegisterTime = now;
  info->RegisterSeq = ++registrations_;
  if (info->Status.load() == 1) info->UnavailableSince = now;
  battleList.push_back(info);
  return {info, nullptr};
}

std::string BattleMgr::UnmatchedReporter(const BattleInfoPtr& info) {
  if (!info) return "";
  std::string host;
  {
    std::shared_lock rl(info->mu);
    host = RegisteredHost(*info);
  }
  std::shared_lock l(battleListMutex);
  for (const auto& b : battleList) {
    if (b == info) continue;
    std::shared_lock rl(b->mu);
    if (b->Status.load() == 0 && RegisteredHost(*b) == host) return "";
  }
  return host;
}

bool BattleMgr::CallerHoldsServer(const std::string& callerHost, int32_t svrId) {
  if (callerHost.empty()) return true;
  std::shared_lock l(battleListMutex);
  for (const auto& b : battleList) {
    if (svrId != 0 && b->SvrId != svrId) continue;
    // A server whose registration moved acts for its earlier rooms from where it is now.
    if (svrId != 0) return currentServerHostLocked(b->ServerId) == callerHost;
    std::shared_lock rl(b->mu);
    if (RegisteredHost(*b) == callerHost) return true;
  }
  return false;
}

std::string BattleMgr::CurrentServerHost(int32_t serverId) {
  std::shared_lock l(battleListMutex);
  return currentServerHostLocked(serverId);
}

std::string BattleMgr::currentServerHostLocked(int32_t serverId) const {
  BattleInfoPtr last;
  for (const auto& b : battleList) {
    if (b->ServerId == serverId && (!last || b->RegisterSeq > last->RegisterSeq)) last = b;
  }
  if (!last) return "";
  std::shared_lock rl(last->mu);
  return RegisteredHost(*last);
}

std::string BattleMgr::GetBattleLB(int32_t serverId, const std::string& svrAddr) {
  auto rc = RedisClient();
  std::string value;
  Error err;
  if (!rc) {
    err = tarn::errors::New("redis client is nil");
  } else {
    std::tie(value, err) = rc->HGet("battle_proxy", std::to_string(serverId));
  }
  if (err) {
    log::Infof("GetBattleLB serverId=%d 获取哈希字段失败: %v\n", serverId, err);
    return svrAddr;
  }
  auto parts = Split(value, ':');
  if (parts.size() == 2) {
    log::Infof("battleMgr.GetBattleLB: serverId=%d, svr_addr=%s, lb_ip=%s, lb_port=%s", serverId,
               svrAddr, parts[0], parts[1]);
    return value;
  }
  log::Infof("lb_info format error: %s", value);
  return svrAddr;
}

void BattleMgr::InitAddrMap() {
  AddrMap.clear();
  addrMapSettings s;
  tarn::etc::ReadInto("etc.battle.addrmap", &s);
  const std::vector<std::string>& addrs = s.addrs;
  log::Infof("battleMgr.InitAddrMap: addrList=%v", addrs);
  for (const auto& a : addrs) {
    auto parts = Split(a, ':');
    if (parts.size() != 2) {
      log::Warnf("battleMgr.InitAddrMap error: addr=%s", a);
      continue;
    }
    AddrMap[parts[0]] = parts[1];
    log::Infof("battleMgr.InitAddrMap: inner_ip=%s, outer_ip=%s", parts[0], parts[1]);
  }
}

std::string BattleMgr::GetOuterAddrIp(const std::string& innerIp) const {
  if (auto it = AddrMap.find(innerIp); it != AddrMap.end()) return it->second;
  log::Warnf("battleMgr.GetOuterAddrIp error: inner_ip=%s", innerIp);
  return innerIp;
}

std::string BattleMgr::ownIP() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard l(ownIpMu_);
  if (!ownIpRead_ || now - ownIpAt_ >= std::chrono::seconds(1)) {
    auto [ip, err] = tarn::net::PrivateIP();
    ownIp_ = err ? std::string() : std::move(ip);
    ownIpAt_ = now;
    ownIpRead_ = true;
  }
  return ownIp_;
}

std::tuple<std::string, int32_t, int32_t> BattleMgr::GetBattleAddr(int32_t id,
                                                                   const std::string& ip) {
  std::shared_lock l(battleListMutex);
  auto chosen = [](const S_BattleInfo& b) {
    return std::tuple<std::string, int32_t, int32_t>{b.SvrAddr, b.SvrId, b.ServerId};
  };

  // 1. The asked address, full or not.
  if (!ip.empty()) {
    for (const auto& b : battleList) {
      if (Candidate(*b) && b->SvrAddr == ip) {
        log::Infof("GetBattleAddr: ip:%s, ServerId %d SvrAddr %s SvrId %d Status %d", ip,
                   b->ServerId, b->SvrAddr, b->SvrId, b->Status.load());
        return chosen(*b);
      }
    }
  }

  // Loads are asked per server (the registry keeps them per Svrid), so a choice does not grow
  // with the number of users held.
  auto users = battleUsers();
  auto load = [&](int32_t svrid) -> int64_t { return users ? users->SvridLoad(svrid) : 0; };
  auto full = [&](const S_BattleInfo& b) {
    // The rule's walk only writes info lines: with those off the per-server count is the same
    // answer without a pass over the server's users on every join.
    tarn::log::Logger* lg = tarn::log::GlobalLogger();
    if (!lg || !lg->Enabled(tarn::log::internal::kInfoLevel)) {
      return SvridFull(load(b.SvrId), b.MaxRoom);
    }
    SvridMap one;
    if (users) one.emplace(b.SvrId, users->SvridUsers(b.SvrId));
    return CheckUserIsSvridPlaying(one, b.SvrId, b.MaxRoom);
  };

  // 2. A server on this host that is not full.
  std::string own = ownIP();
  log::Infof("GetBattleAddr: ip %s", own);
  for (const auto& b : battleList) {
    log::Infof("GetBattleAddr: ServerId %d SvrAddr %s SvrId %d Status %d", b->ServerId, b->SvrAddr,
               b->SvrId, b->Status.load());
    if (!Candidate(*b) || HostOf(b->SvrAddr) != own) continue;
    if (!full(*b)) return chosen(*b);
    log::Infof("GetBattleAddr: ip:%s, ServerId %d SvrAddr %s SvrId %d Status %d", own, b->ServerId,
               b->SvrAddr, b->SvrId, b->Status.load());
  }

  // 3. The least loaded server under the limit (earlier wins a tie).
  const S_BattleInfo* least = nullptr;
  int64_t leastLoad = kLeastLoadLimit;
  for (const auto& b : battleList) {
    if (!Candidate(*b)) continue;
    int64_t n = load(b->SvrId);
    if (n < leastLoad) {
      leastLoad = n;
      least = b.get();
    }
  }
  if (least && !least->SvrAddr.empty()) return chosen(*least);

  // 4. The first server that is not full.
  for (const auto& b : battleList) {
    if (!Candidate(*b)) continue;
    if (!full(*b)) return chosen(*b);
    log::Infof("GetBattleAddr: ip:%s, ServerId %d SvrAddr %s SvrId %d Status %d", own, b->ServerId,
               b->SvrAddr, b->SvrId, b->Status.load());
  }

  log::Errorf("GetBattleAddr: not found ServerId %d, ip %s", id, own);
  return {"", 0, 0};
}

namespace {

// The retire switch of a battle server in Redis ("1": retired).
bool retireSwitch(const std::shared_ptr<redis::Client>& rc, int32_t serverId) {
  std::string key = tarn::Sprintf("retire_conf:%s_%d", "battle", serverId);
  std::string value;
  Error err;
  if (!rc) {
    err = tarn::errors::New("redis client is nil");
  } else {
    std::tie(value, err) = rc->Get(key);
  }
  if (err) {
    log::Infof("获取哈希字段失败 str_key:%s ,err: %v\n", key, err);
    return false;
  }
  return value == "1";
}

// One run of the statistics job: what it read of the list and the users, then of Redis.
struct StatsRun {
  std::vector<BattleInfoPtr> servers;
  SvridMap users;
  std::string nid;
  int64_t now = 0;
  std::vector<bool> retired;  // per server, read from Redis
};

// Reads the retire switches and writes the counts (no lock held); stops early once stopped()
// says so, leaving the switches not read as they were.
void statsToRedis(const std::shared_ptr<redis::Client>& rc, StatsRun& run,
                  const std::function<bool()>& stopped) {
  log::Infof("GetLeastPlayerBattleInfo: svridMap %v", run.users);
  int64_t total = 0;
  for (const auto& b : run.servers) {
    if (stopped && stopped()) return;
    const bool retired = retireSwitch(rc, b->ServerId);
    run.retired.push_back(retired);
    std::vector<int64_t> uids;
    if (auto it = run.users.find(b->SvrId); it != run.users.end()) uids = it->second;
    int64_t count = static_cast<int64_t>(uids.size());
    log::Infof("SvrId:%d userlist:%v", b->SvrId, uids);
    log::Infof(
        "GetLeastPlayerBattleInfo: ServerId %d SvrAddr %s SvrId %d Status %d IsRetired %v "
        "PlayerCount %d",
        b->ServerId, b->SvrAddr, b->SvrId, b->Status.load(), retired, count);
    // Statistics: a write lost to a Redis failure is written again at the next run.
    if (rc)
      tarn::IgnoreBestEffort(
          rc->HSet("battle_playing", tarn::Sprintf("%s_%d", run.nid, b->ServerId), count));
    total += count;
  }

  std::time_t t = static_cast<std::time_t>(run.now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  std::string key = tarn::Sprintf("playing_%s", std::string(day));
  if (rc) {
    tarn::IgnoreBestEffort(rc->HSet(key, tarn::Sprintf("%s_%d", run.nid, run.now), total));
    tarn::IgnoreBestEffort(rc->Expire(key, kPlayingExpire));
  }
}

}  // namespace

bool BattleMgr::IsRetire(int32_t serverId) { return retireSwitch(RedisClient(), serverId); }

void BattleMgr::GetLeastPlayerBattleInfo() {
  if (Proxy) {
    std::lock_guard sl(statsMu_);
    if (!closed_) {
      statsTimer_.Stop();  // a run made by hand leaves its predecessor's timer pending
      statsTimer_ = Proxy->AfterInvoke(kStatsPeriod, [this] { GetLeastPlayerBattleInfo(); });
    }
  }

  auto run = std::make_shared<StatsRun>();
  run->servers = BattleList();
  run->users = svridPlaying();
  run->nid = Proxy ? Proxy->GetID() : "";
  run->now = base_admin::NowUnix();
  // The switches are applied on the dispatch loop, where the choice of a server reads them.
  auto apply = [run] {
    for (size_t i = 0; i < run->retired.size(); ++i) run->servers[i]->IsRetired = run->retired[i];
  };
  // Redis is asked off the loop when the job runs there (its timer): a slow Redis holds no
  // battle. A closing manager waits for the task a bounded time, so it ends at the next server.
  auto rc = RedisClient();
  if (router && tarn::cluster::node::OnDispatchLoop(Proxy)) {
    std::weak_ptr<BattleMgrRouter> weak = router;
    auto stopped = [weak] {
      auto r = weak.lock();
      return !r || r->Stopping();
    };
    if (router->OffLoop([rc, run, stopped] { statsToRedis(rc, *run, stopped); }, apply)) return;
  }
  statsToRedis(rc, *run, nullptr);
  apply();
}

std::vector<std::string> BattleMgr::GetAllBattleAddr() {
  std::shared_lock l(battleListMutex);
  std::vector<std::string> out;
  for (const auto& b : battleList) {
    if (b->Status.load() == 0 && b->Answered.load()) out.push_back(b->SvrAddr);
  }
  return out;
}

std::string BattleMgr::GetBattleGrpcAddr(int32_t svrId) {
  std::shared_lock l(battleListMutex);
  for (const auto& b : battleList) {
    if (b->SvrId == svrId) {
      std::shared_lock rl(b->mu);
      return b->GrpcAddr;
    }
  }
  return "";
}

std::string BattleMgr::ServerHost(int32_t svrId) {
  std::shared_lock l(battleListMutex);
  for (const auto& b : battleList) {
    if (b->SvrId == svrId) {
      std::shared_lock rl(b->mu);
      return RegisteredHost(*b);
    }
  }
  return "";
}

BattleInfoPtr BattleMgr::GetBattleInfo(int32_t serverId) {
  std::shared_lock l(battleListMutex);
  for (const auto& b : battleList) {
    if (b->ServerId == serverId && b->Status.load() == 0) return b;
  }
  return nullptr;
}

}  // namespace battlemgr::service
