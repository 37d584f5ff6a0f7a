// Session events: the process-wide fan-out to every manager, each manager's handlers and its
// disconnect hooks.
#include <algorithm>

#include "base/base_admin/base_mgr.h"
#include "base/redis/redis.h"
#include "tarn/cluster/cluster.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/log/log.h"

namespace base_admin {

namespace log = tarn::log;
namespace cluster = tarn::cluster;

// Fans the node's session events out to the registered managers. attach hooks a dispatcher into a
// proxy, and each dispatch walks a snapshot of the managers while holding calling_ shared, which
// is what UnregisterMgr waits on. A connect binds the gate before it refreshes a held user, and a
// reconnect refreshes without binding. A disconnect clears a held user only if the event matches
// the cached session, and the handler's result decides whether that manager's hooks run.
baseEventDispatcher& defaultBaseEventDispatcher() {
  // Never destroyed: a session event may still come in while the process exits.
  static tarn::NeverDestroyed<baseEventDispatcher> d{};
  return d.value;
}

void baseEventDispatcher::RegisterMgr(BaseMgr* mgr) {
  if (!mgr) return;
  std::unique_lock l(mu_);
  if (std::find(managers_.begin(), managers_.end(), mgr) != managers_.end()) return;
  managers_.push_back(mgr);
}

// Once this returns, no dispatch still uses the manager. It must not be called from a handler or
// hook: that thread holds calling_ shared and would wait for itself.
void baseEventDispatcher::UnregisterMgr(BaseMgr* mgr) {
  {
    // mu_ is released before the wait below, because a dispatch that already holds calling_ still
    // needs mu_ for its snapshot and the two would deadlock.
    std::unique_lock l(mu_);
    std::erase(managers_, mgr);
  }
  // Wait out dispatches that took their snapshot before the removal.
  std::unique_lock wait(calling_);
}

// Returns a copy, so handlers run without mu_; a manager registered during a dispatch gets the
// next event.
std::vector<BaseMgr*> baseEventDispatcher::snapshot() {
  std::shared_lock l(mu_);
  return managers_;
}

void baseEventDispatcher::attach(NodeProxy& proxy) {
  {
    std::lock_guard l(attach_mu_);
    // Proxies are told apart by address; attaching one twice would deliver each event twice.
    if (std::find(attached_.begin(), attached_.end(), &proxy) != attached_.end()) return;
    attached_.push_back(&proxy);
  }
  proxy.AddEventHandler(cluster::Event::Connect, [this](NodeContext& c) { DispatchConnect(c); });
  proxy.AddEventHandler(cluster::Event::Reconnect,
                        [this](NodeContext& c) { DispatchReconnect(c); });
  proxy.AddEventHandler(cluster::Event::Disconnect,
                        [this](NodeContext& c) { DispatchDisconnect(c); });
}

void baseEventDispatcher::DispatchConnect(NodeContext& ctx) {
  // Taken before the snapshot: in the other order UnregisterMgr could finish in between, and the
  // loop would call a removed manager.
  std::shared_lock in(calling_);
  for (BaseMgr* m : snapshot()) m->EventConnectHandler(&ctx);
}

void baseEventDispatcher::DispatchReconnect(NodeContext& ctx) {
  std::shared_lock in(calling_);
  for (BaseMgr* m : snapshot()) m->EventReconnectHandler(&ctx);
}

void baseEventDispatcher::DispatchDisconnect(NodeContext& ctx) {
  std::shared_lock in(calling_);
  for (BaseMgr* m : snapshot()) {
    if (m->EventDisconnectHandler(&ctx)) m->runDisconnectHooks(ctx);
  }
}

void BaseMgr::EventConnectHandler(NodeContext* ctx) {
  if (!ctx || ctx->UID() == 0) return;
  auto users = UserMgr();
  int64_t uid = ctx->UID();
  if (!users || !users->IsExist(uid)) return;
  std::string gid = ctx->GID();
  int64_t cid = ctx->CID();
  // Binding comes first, so a failed bind leaves the user's session as it was.
  if (Error err = ctx->BindGate({uid})) {
    log::Errorf("Bind gate failed: mgr=%s uid=%d ctx_gid=%s ctx_cid=%d err=%v", ModeName, uid, gid,
                cid, err);
    return;
  }
  UserPtr u = users->LookupUser(uid);
  // The user may have been removed since the IsExist check.
  if (!u) return;
  u->SetUserGID(gid);
  u->SetOnline(true);
  u->SetOfflineTime(0);
  u->SetUserCID(cid);
  log::Infof("User connected mgr=%s uid=%d ctx_gid=%s ctx_cid=%d", ModeName, uid, gid, cid);
}

void BaseMgr::EventReconnectHandler(NodeContext* ctx) {
  if (!ctx || ctx->UID() == 0) return;
  auto users = UserMgr();
  int64_t uid = ctx->UID();
  if (!users || !users->IsExist(uid)) return;
  UserPtr u = users->LookupUser(uid);
  if (!u) return;
  std::string gid = ctx->GID();
  int64_t cid = ctx->CID();
  u->SetUserGID(gid);
  u->SetUserCID(cid);
  u->SetOnline(true);
  u->SetOfflineTime(0);
  log::Infof("User reconnected mgr=%s uid=%d ctx_gid=%s ctx_cid=%d refresh local session", ModeName,
             uid, gid, cid);
}

bool BaseMgr::EventDisconnectHandler(NodeContext* ctx) {
  if (!ctx || ctx->UID() == 0) return false;
  int64_t uid = ctx->UID();
  std::string gid = ctx->GID();
  int64_t cid = ctx->CID();
  auto users = UserMgr();
  if (!users || !users->IsExist(uid)) {
    // For a user not held here the locator decides; with no proxy or no gate there is nothing to
    // compare, so the hooks run.
    if (!Proxy || gid.empty()) return true;
    auto [current, err] = Proxy->LocateGate({}, uid);
    if (err) {
      // Not being located is an ordinary outcome and is not logged; the hooks run after either
      // kind of error.
      if (!tarn::Is(err, tarn::errors::ErrNotFoundUserLocation)) {
        log::Infof("locate gate failed on disconnect: mgr=%s uid=%d ctx_gid=%s ctx_cid=%d err=%v",
                   ModeName, uid, gid, cid, err);
      }
      return true;
    }
    // A late event: if it names g1 and the locator says g2, the user has moved on and the hooks
    // must not run.
    if (!current.empty() && current != gid) {
      log::Debugf("User disconnected mgr=%s uid=%d ctx_gid=%s ctx_cid=%d current_gid=%s skip hooks",
                  ModeName, uid, gid, cid, current);
      return false;
    }
    return true;
  }
  UserPtr u = users->LookupUser(uid);
  if (!u) return false;
  int64_t now = NowUnix();
  std::string cached_gid = u->GetUserGID();
  int64_t cached_cid = u->GetUserCID();
  // A cached connection of 0 matches any connection on the same gate. With g1 and 5 cached, an
  // event for g1 and 6 is stale, but with g1 and 0 cached it is accepted.
  bool current = !gid.empty() && gid == cached_gid && (cached_cid == 0 || cached_cid == cid);
  if (!current) {
    log::Debugf(
        "User disconnected mgr=%s uid=%d ctx_gid=%s ctx_cid=%d cached_gid=%s cached_cid=%d skip "
        "clear local session",
        ModeName, uid, gid, cid, cached_gid, cached_cid);
    return false;
  }
  u->SetOffline();
  u->SetOfflineTime(now);
  if (auto rc = RedisClient()) {
    // A failed write is ignored: the session is already cleared and the hooks still run.
    tarn::IgnoreBestEffort(rc->HSet("uid_" + std::to_string(uid), "offline_time", now));
  }
  log::Infof(
      "User disconnected mgr=%s uid=%d ctx_gid=%s ctx_cid=%d cached_gid=%s cached_cid=%d clear "
      "local session",
      ModeName, uid, gid, cid, cached_gid, cached_cid);
  return true;
}

void BaseMgr::AddDisconnectHook(EventHook hook) {
  if (!hook) return;
  std::unique_lock l(event_hook_mu_);
  disconnect_hooks_.push_back(std::move(hook));
}

void BaseMgr::runDisconnectHooks(NodeContext& ctx) {
  std::vector<EventHook> hooks;
  {
    std::shared_lock l(event_hook_mu_);
    // Copied so that hooks run without the lock; one that calls AddDisconnectHook does not block
    // on it.
    hooks = disconnect_hooks_;
  }
  for (auto& h : hooks) h(ctx);
}

}  // namespace base_admin
