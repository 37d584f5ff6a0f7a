// The base user and the base user registry.
#include "base/base_admin/user.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <unordered_set>

#include "tarn/admit/lines.h"
#include "tarn/cluster/cluster.h"
#include "tarn/errors/errors.h"
#include "tarn/log/log.h"
#include "tarn/task/task.h"
#include "tarn/utils/xcall/xcall.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace base_admin {

namespace log = tarn::log;
namespace cluster = tarn::cluster;

namespace {
std::atomic<NodeProxy*> g_proxy{nullptr};
std::atomic<const tarn::xtime::Clock*> g_clock{nullptr};

std::string DurText(std::chrono::nanoseconds d) {
  return tarn::Sprintf("%v", tarn::Dyn::Signed(tarn::Type::Duration, d.count()));
}

// Unbinds that fail fail together (the locator's store is away): the first line of a second,
// then one sum, in the process's lines: releases may still end while the process does.
template <class... A>
void UnbindFailed(tarn::log::Fmt format, const A&... args) {
  tarn::admit::Lines::Process().Printf("failed unbinds of users' nodes", log::kWarnLevel, format,
                                       args...);
}
}  // namespace

void SetGProxy(NodeProxy* proxy) { g_proxy.store(proxy); }
NodeProxy* GProxy() { return g_proxy.load(); }

void SetClock(const tarn::xtime::Clock* clock) { g_clock.store(clock); }
int64_t NowUnix() {
  const tarn::xtime::Clock* c = g_clock.load();
  auto now = c ? c->Now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// ---- BaseUser ----

int64_t BaseUser::GetOfflineTime() {
  std::shared_lock l(MU);
  return offline_time_;
}
void BaseUser::SetOfflineTime(int64_t ts) {
  std::unique_lock l(MU);
  offline_time_ = ts;
}
int64_t BaseUser::GetUserCID() {
  std::shared_lock l(MU);
  return cid_;
}
void BaseUser::SetUserCID(int64_t cid) {
  std::unique_lock l(MU);
  cid_ = cid;
}
std::string BaseUser::GetUserGID() {
  std::shared_lock l(MU);
  return gid_;
}
void BaseUser::SetUserGID(const std::string& gid) {
  std::unique_lock l(MU);
  gid_ = gid;
}
bool BaseUser::IsOnline() {
  std::shared_lock l(MU);
  return online_;
}
void BaseUser::SetOnline(bool online) {
  std::unique_lock l(MU);
  online_ = online;
}
void BaseUser::SetOffline() {
  int64_t now = NowUnix();
  std::unique_lock l(MU);
  online_ = false;
  offline_time_ = now;
  gid_.clear();
  cid_ = 0;
}

void BaseUser::UpdateUserSession(NodeContext& ctx) {
  log::Infof("UpdateUserSession uid %d", ctx.UID());
  int64_t now = NowUnix();
  std::unique_lock l(MU);
  gid_ = ctx.GID();
  cid_ = ctx.CID();
  online_ = true;
  offline_time_ = now;
}

void BaseUser::BindToNode() {
  std::lock_guard b(bind_mu_);
  waitBinding();
  bindLocked();
}

void BaseUser::waitBinding() {
  std::unique_lock l(MU);
  if (binding_ == 0) return;
  if (!bound_cv_) bound_cv_ = std::make_unique<std::condition_variable_any>();
  bound_cv_->wait(l, [&] { return binding_ == 0; });
}

void BaseUser::bindLocked() {
  NodeProxy* p = GProxy();
  if (!p) {
    log::Errorf("proxy is nil");
    return;
  }
  // Binding goes to the locator; MU is not held meanwhile, only the flags are set under it. A
  // binding already held is not made twice (each holds a unit of the node's close wait).
  std::string id = p->GetID(), name = p->GetName();
  bool self, mode_bound;
  {
    std::shared_lock l(MU);
    self = bound_self_;
    mode_bound = bound_mode_;
  }
  if (!self) {
    if (Error err = p->BindNode({}, Uid, {name, id})) {
      log::Warnf("failed to bind node for user %d: %v", Uid, err);
      return;
    }
    std::unique_lock l(MU);
    bound_self_ = true;
  }
  log::Infof("BaseUser BindToNode uid %d, nodeID %s, nodeName %s", Uid, id, name);
  if (mode_bound) return;
  std::string mode = ModeName.empty() ? name : ModeName;
  if (Error err = p->BindNode({}, Uid, {mode, id})) {
    log::Warnf("failed to bind node for user %d: %v", Uid, err);
    return;
  }
  std::unique_lock l(MU);
  bound_mode_ = true;
}

void BaseUser::BindToNodeAsync(const std::shared_ptr<BaseUser>& u) {
  if (auto post = PrepareBindAsync(u)) post();
}

BaseUser::BindWrites BaseUser::PrepareBindAsync(const std::shared_ptr<BaseUser>& u) {
  if (!u) return {};
  NodeProxy* p = GProxy();
  if (!p) {
    log::Errorf("proxy is nil");
    return {};
  }
  bool self, mode_bound;
  {
    std::unique_lock l(u->MU);
    // A binding in flight makes both; one held is not made twice.
    if (u->binding_ > 0) return {};
    self = u->bound_self_;
    mode_bound = u->bound_mode_;
    if (self && mode_bound) return {};
    ++u->binding_;
    u->writes_ = !self + !mode_bound;
  }
  return {u, p, self, mode_bound};
}

// Both writes go out at once (usually in one batch of the locator's); the last outcome ends the
// binding. The user keeps itself alive until then (runAfterBinding lets go), so the outcomes hold
// a plain pointer, which the function keeps inline: no allocation per write.
void BaseUser::BindWrites::operator()() const {
  if (!user) return;
  BaseUser* u = user.get();
  {
    std::unique_lock l(u->MU);
    u->binding_self_ = user;
  }
  NodeProxy* p = proxy;
  const std::string id = p->GetID(), name = p->GetName();
  const std::string modeName = u->ModeName.empty() ? name : u->ModeName;
  if (!self) {
    proxy->BindNodeAsync(u->Uid, {name, id}, [u, p](Error err) {
      if (!err) {
        log::Infof("BaseUser BindToNode uid %d, nodeID %s, nodeName %s", u->Uid, p->GetID(),
                   p->GetName());
      }
      u->boundOne(true, err);
    });
  }
  if (!mode) {
    proxy->BindNodeAsync(u->Uid, {modeName, id}, [u](Error err) { u->boundOne(false, err); });
  }
}

void BaseUser::boundOne(bool self, const Error& err) {
  bool last;
  {
    std::unique_lock l(MU);
    if (!err) (self ? bound_self_ : bound_mode_) = true;
    last = --writes_ == 0;
  }
  if (err) log::Warnf("failed to bind node for user %d: %v", Uid, err);
  if (last) runAfterBinding();
}

void BaseUser::runAfterBinding() {
  // Let go after MU, as the last thing here: it may be the user's last reference.
  std::shared_ptr<BaseUser> self;
  for (;;) {
    std::vector<std::function<void()>> run;
    {
      std::unique_lock l(MU);
      if (after_binding_.empty()) {
        --binding_;
        self = std::move(binding_self_);
        if (bound_cv_) bound_cv_->notify_all();
        return;
      }
      run.swap(after_binding_);
    }
    for (auto& fn : run) tarn::xcall::Call(fn);
  }
}

void BaseUser::AfterBinding(std::function<void()> fn) {
  if (!fn) return;
  {
    std::unique_lock l(MU);
    if (binding_ > 0) {
      after_binding_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void BaseUser::UnBindNode() { UnBindNode(std::stop_token{}); }

void BaseUser::UnBindNode(std::stop_token st) {
  NodeProxy* p = GProxy();
  if (!p) {
    log::Errorf("proxy is nil");
    return;
  }
  // A binding in flight ends first (and what waited for it runs, while the node is surely still
  // there); then whatever it made is released.
  std::lock_guard b(bind_mu_);
  waitBinding();
  std::string id = p->GetID(), name = p->GetName();
  bool self, mode_bound;
  {
    std::unique_lock l(MU);
    self = std::exchange(bound_self_, false);
    mode_bound = std::exchange(bound_mode_, false);
  }
  if (self) {
    if (Error err = p->UnbindNode(st, Uid, {name, id})) {
      UnbindFailed("failed to unbind node for user %d: %v", Uid, err);
      // The other binding is still released: its unit of the close wait must not stay.
    }
  }
  log::Infof("BaseUser UnBindNode uid %d, nodeID %s, nodeName %s", Uid, id, name);
  if (mode_bound) {
    std::string mode = ModeName.empty() ? name : ModeName;
    if (Error err = p->UnbindNode(st, Uid, {mode, id})) {
      UnbindFailed("failed to unbind node for user %d: %v", Uid, err);
    }
  }
}

void BaseUser::UnBindNodeAsync(std::stop_token st, std::function<void()> done) {
  NodeProxy* p = GProxy();
  if (!p) {
    log::Errorf("proxy is nil");
    done();
    return;
  }
  std::string id = p->GetID(), name = p->GetName();
  std::string mode = ModeName.empty() ? name : ModeName;
  auto [self, mode_bound] = takeBindings();
  auto left = std::make_shared<std::atomic<int>>(self + mode_bound);
  auto one = [uid = Uid, id, name, left, done](const Error& err) {
    if (err) UnbindFailed("failed to unbind node for user %d: %v", uid, err);
    if (left->fetch_sub(1) != 1) return;
    log::Infof("BaseUser UnBindNode uid %d, nodeID %s, nodeName %s", uid, id, name);
    done();
  };
  if (!self && !mode_bound) {
    log::Infof("BaseUser UnBindNode uid %d, nodeID %s, nodeName %s", Uid, id, name);
    done();
    return;
  }
  if (self) p->UnbindNodeAsync(st, Uid, {name, id}, one);
  if (mode_bound) p->UnbindNodeAsync(st, Uid, {mode, id}, one);
}

std::pair<bool, bool> BaseUser::takeBindings() {
  // A binding in flight ends first; then whatever it made is the caller's to release.
  std::lock_guard b(bind_mu_);
  waitBinding();
  std::unique_lock l(MU);
  return {std::exchange(bound_self_, false), std::exchange(bound_mode_, false)};
}

void BaseUser::AbandonBindings() {
  auto [self, mode_bound] = takeBindings();
  for (int i = 0; i < self + mode_bound; ++i) {
    UnbindFailed("failed to unbind node for user %d: given up at the shutdown bound", Uid);
  }
}

void BaseUser::ToDB() { log::Infof("BaseUser ToDB uid %d, type: %s", Uid, ModeName); }
void BaseUser::SyncToDB() { log::Infof("BaseUser SyncToDB uid %d", Uid); }

std::optional<std::map<std::string, tarn::Dyn>> BaseUser::UpdateDBInfo(const MgrDB& msg,
                                                                       int32_t op) {
  if (op == 1 || op == 2) {
    log::Infof("UpdateDBInfo uid %d, equip %v, op %d", Uid, msg.Msg, op);
  } else {
    log::Warnf("UpdateDBInfo op %d not support", op);
  }
  return std::nullopt;
}

void BaseUser::AddUpdate(std::shared_ptr<MgrDB> m) {
  std::unique_lock l(MU);
  updates_.push_back(std::move(m));
}
std::vector<std::shared_ptr<MgrDB>> BaseUser::TakeUpdates() {
  std::unique_lock l(MU);
  return std::exchange(updates_, {});
}

namespace {

// What SendMsg knows of one push, for the lines its outcome writes.
struct PushRecord {
  int64_t uid = 0;
  int32_t route = 0, seq = 0;
  std::string gid;  // the session's gate as the user record had it
  int64_t cid = 0;
  bool online = false;
  std::chrono::steady_clock::time_point start, pushStart;
};

void LogPushOutcome(const PushRecord& r, const Error& err) {
  auto end = std::chrono::steady_clock::now();
  auto push_cost = end - r.pushStart, total_cost = end - r.start;
  if (err) {
    log::Warnf(
        "SendMsg failed: uid=%d route=%d seq=%d push_gid=empty kind=user push_cost=%s "
        "total_cost=%s cached_gid=%s cached_cid=%d online=%v err=%v",
        r.uid, r.route, r.seq, DurText(push_cost), DurText(total_cost), r.gid, r.cid, r.online,
        err);
    if (tarn::Is(err, tarn::errors::ErrNotFoundUserLocation)) {
      log::Infof("failed to send message to user %d: %v", r.uid, err);
    } else {
      log::Errorf("failed to send message to user %d: %v", r.uid, err);
    }
    return;
  }
  if (push_cost > std::chrono::milliseconds(200) || total_cost > std::chrono::milliseconds(200)) {
    log::Warnf(
        "SendMsg slow: uid=%d route=%d seq=%d push_gid=empty kind=user push_cost=%s "
        "total_cost=%s cached_gid=%s cached_cid=%d online=%v",
        r.uid, r.route, r.seq, DurText(push_cost), DurText(total_cost), r.gid, r.cid, r.online);
  }
}

}  // namespace

Error BaseUser::SendMsg(int32_t route, int32_t seq, const tarn::Dyn& data) {
  PushRecord r;
  r.uid = Uid;
  r.route = route;
  r.seq = seq;
  r.start = std::chrono::steady_clock::now();
  {
    std::shared_lock l(MU);
    r.gid = gid_;
    r.cid = cid_;
    r.online = online_;
  }
  log::Debugf("send message to user %d, route %d, seq %d, data %v", Uid, route, seq, data);
  log::Debugf(
      "send message to user %d via uid locate, route %d, seq %d, push_gid empty, kind user, "
      "cached_gid %s, cached_cid %d, isOnline %v",
      Uid, route, seq, r.gid, r.cid, r.online);
  NodeProxy* p = GProxy();
  if (!p) {
    log::Errorf("proxy is nil");
    return tarn::errors::New("proxy is nil");
  }
  cluster::PushArgs args;
  args.Kind = tarn::session::Kind::User;
  args.Target = Uid;
  args.Message = std::make_shared<cluster::Message>(cluster::Message{seq, route, data});
  r.pushStart = std::chrono::steady_clock::now();
  // The push never waits for the locator (the caller is often the dispatch loop): a user whose
  // gate the node has not cached is pushed once a look-up, retried while the locator fails, has
  // found it. The outcome comes here at once when the push went at once, and is returned then.
  struct Outcome {
    std::mutex mu;
    bool done = false, returned = false;
    Error err;
  };
  auto outcome = std::make_shared<Outcome>();
  p->PushAsync(args, [outcome, r](Error err) {
    LogPushOutcome(r, err);
    std::lock_guard l(outcome->mu);
    if (outcome->returned) return;
    outcome->done = true;
    outcome->err = std::move(err);
  });
  std::lock_guard l(outcome->mu);
  outcome->returned = true;
  return outcome->done ? outcome->err : nullptr;
}

// ---- BaseUserMgr ----

void BaseUserMgr::Init() { log::Infof("BaseUserMgr Init"); }
void BaseUserMgr::Start() { log::Infof("UserMgr Start"); }

BaseUserMgr::~BaseUserMgr() {
  // The release tasks reach the node: none may outlive the registry that queued them.
  (void)WaitReleases(std::chrono::steady_clock::now());
}

void BaseUserMgr::AddUserToMap(int64_t uid, UserPtr user) {
  if (!user) return;
  std::unique_lock l(mu_);
  if (!bind_async_) {
    // Bound on this caller: after the releases of the id still pending, waited for without mu_.
    Releases& r = *releases_;
    for (;;) {
      {
        std::lock_guard rl(r.mu);
        if (r.pending.count(uid) == 0) break;
      }
      l.unlock();
      {
        std::unique_lock rl(r.mu);
        r.cv.wait(rl, [&] { return r.pending.count(uid) == 0; });
      }
      l.lock();
    }
  }
  Entry& e = users_[uid];
  e.user = user;
  if (!e.counted) {
    e.counted = true;
    ++online_count_;
  }
  user->SetOfflineTime(NowUnix());
  // An id already bound keeps its one binding: a second bind would hold the close wait twice.
  if (!e.bound) {
    e.bound = true;
    bindAfterReleases(uid, user);
  }
}

void BaseUserMgr::bindAfterReleases(int64_t uid, const UserPtr& user) {
  auto base = bind_async_ ? std::dynamic_pointer_cast<BaseUser>(user) : nullptr;
  Releases& r = *releases_;
  if (base) {
    auto post = BaseUser::PrepareBindAsync(base);
    if (!post) return;
    {
      std::lock_guard rl(r.mu);
      auto it = r.pending.find(uid);
      // An earlier record of this id is still being released: binding now could meet its
      // unbinding in the locator and lose. The release sends these writes when it ends.
      if (it != r.pending.end()) {
        it->second.binds.emplace_back(it->second.queued, std::move(post));
        return;
      }
    }
    post();
    return;
  }
  // Bound here, on the caller (AddUserToMap waited for the id's releases first).
  user->BindToNode();
}

UserPtr BaseUserMgr::AddUser(int64_t uid) {
  auto u = std::make_shared<BaseUser>(uid);
  std::unique_lock l(mu_);
  Entry& e = users_[uid];
  e.user = u;
  return u;
}

UserPtr BaseUserMgr::InitUser(int64_t uid) {
  log::Infof("InitUserTask uid %d", uid);
  UserPtr u;
  {
    std::unique_lock l(mu_);
    auto it = users_.find(uid);
    if (it == users_.end()) return nullptr;
    u = it->second.user;
    if (it->second.bound) return u;
    it->second.bound = true;
  }
  {
    Releases& r = *releases_;
    std::unique_lock rl(r.mu);
    r.cv.wait(rl, [&] { return r.pending.count(uid) == 0; });
  }
  u->BindToNode();
  return u;
}

void BaseUserMgr::RemoveUser(int64_t uid) {
  Entry e;
  {
    std::unique_lock l(mu_);
    auto it = users_.find(uid);
    if (it == users_.end()) return;
    e = std::move(it->second);
    users_.erase(it);
    if (e.counted) --online_count_;
    // Queued under mu_, so a record made again for uid right after this finds it pending.
    if (e.bound && e.user) release(uid, std::move(e.user));
  }
}

void BaseUserMgr::release(int64_t uid, UserPtr user) {
  std::shared_ptr<Releases> r = releases_;
  bool start = false;
  {
    std::lock_guard l(r->mu);
    auto& p = r->pending[uid];
    ++p.count;
    ++p.queued;
    ++r->total;
    r->queue.emplace_back(uid, std::move(user));
    if (r->workers < kReleaseWorkers && static_cast<size_t>(r->workers) < r->queue.size()) {
      ++r->workers;
      start = true;
    }
  }
  if (start) tarn::task::AddTask([r] { runReleases(r); });
}

void BaseUserMgr::runReleases(const std::shared_ptr<Releases>& r) {
  for (;;) {
    // A run of releases: their unbinds go out together (the locator sends many in one round
    // trip), then each ends as one release did alone.
    std::vector<std::pair<int64_t, UserPtr>> run;
    {
      std::lock_guard l(r->mu);
      if (r->queue.empty()) {
        --r->workers;
        r->cv.notify_all();
        // The last worker to end sums up the run's failures: one line, not one a worker.
        if (r->workers == 0) tarn::admit::Lines::Process().Flush();
        return;
      }
      // A second release of an id waits for the next run: a binding of the newer record waits
      // for the first release to end, and the second release waits for that binding.
      std::unordered_set<int64_t> ids;
      while (!r->queue.empty() && run.size() < kReleaseRun &&
             ids.insert(r->queue.front().first).second) {
        run.push_back(std::move(r->queue.front()));
        r->queue.pop_front();
      }
    }
    struct Left {
      std::mutex mu;
      std::condition_variable cv;
      size_t n;
    };
    auto left = std::make_shared<Left>();
    left->n = run.size();
    auto one = [left] {
      std::lock_guard l(left->mu);
      if (--left->n == 0) left->cv.notify_all();
    };
    for (auto& [uid, u] : run) {
      // Once the releases are given up, the rest of the queue ends without asking the locator:
      // thousands of them must not hold a stop past its bound.
      if (r->stop.stop_requested()) {
        if (auto base = std::dynamic_pointer_cast<BaseUser>(u)) base->AbandonBindings();
        one();
        continue;
      }
      bool posted = false;
      tarn::xcall::Call([&] {
        if (auto base = std::dynamic_pointer_cast<BaseUser>(u)) {
          posted = true;
          base->UnBindNodeAsync(r->stop.get_token(), one);
        } else {
          u->UnBindNode();
        }
      });
      if (!posted) one();
    }
    {
      std::unique_lock l(left->mu);
      left->cv.wait(l, [&] { return left->n == 0; });
    }
    for (auto& [uid, u] : run) {
      std::vector<std::function<void()>> binds;
      {
        std::lock_guard l(r->mu);
        --r->total;
        auto it = r->pending.find(uid);
        if (it != r->pending.end()) {
          auto& p = it->second;
          ++p.finished;
          auto ready = std::stable_partition(p.binds.begin(), p.binds.end(),
                                             [&](const auto& b) { return b.first > p.finished; });
          for (auto b = ready; b != p.binds.end(); ++b) binds.push_back(std::move(b->second));
          p.binds.erase(ready, p.binds.end());
          if (--p.count == 0) r->pending.erase(it);
        }
        r->cv.notify_all();
      }
      for (auto& b : binds) tarn::xcall::Call(b);
    }
  }
}

size_t BaseUserMgr::RemoveAll(std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (int64_t uid : GetAllUidLiist()) RemoveUser(uid);
  return WaitReleases(deadline);
}

size_t BaseUserMgr::WaitReleases(std::optional<std::chrono::steady_clock::time_point> deadline) {
  Releases& r = *releases_;
  std::unique_lock l(r.mu);
  auto idle = [&] { return r.total == 0 && r.workers == 0; };
  if (!deadline) {
    r.cv.wait(l, idle);
    return 0;
  }
  if (r.cv.wait_until(l, *deadline, idle)) return 0;
  // Out of time: what is still queued or running gives up (a write already sent is waited for).
  const size_t left = r.total;
  r.stop.request_stop();
  r.cv.wait(l, idle);
  return left;
}

size_t BaseUserMgr::ReleasesPending() {
  std::lock_guard l(releases_->mu);
  return releases_->total;
}

UserPtr BaseUserMgr::GetUserByID(int64_t uid) { return LookupUser(uid); }

UserPtr BaseUserMgr::LookupUser(int64_t uid) {
  if (uid == 0) return nullptr;
  std::shared_lock l(mu_);
  auto it = users_.find(uid);
  return it == users_.end() ? nullptr : it->second.user;
}

UserPtr BaseUserMgr::GetUser(int64_t uid) {
  if (uid == 0) return nullptr;
  log::Infof("GetUser uid %d", uid);
  return GetUserByID(uid);
}

bool BaseUserMgr::IsExist(int64_t uid) {
  std::shared_lock l(mu_);
  return users_.count(uid) != 0;
}

int BaseUserMgr::GetOnlineCount() {
  std::shared_lock l(mu_);
  return online_count_;
}

std::vector<int64_t> BaseUserMgr::GetAllUidLiist() {
  std::shared_lock l(mu_);
  std::vector<int64_t> out;
  out.reserve(users_.size());
  for (const auto& [uid, e] : users_) out.push_back(uid);
  return out;
}

Error BaseUserMgr::SendToUser(int64_t uid, int32_t route, int32_t seq, const tarn::Dyn& data) {
  if (IsExist(uid)) {
    if (UserPtr u = LookupUser(uid)) return u->SendMsg(route, seq, data);
    log::Warnf("user %d missing after existence check,route:%d,seq:%d,data_type:%T", uid, route,
               seq, data);
    return nullptr;
  }
  log::Warnf("user %d not found,route:%d,seq:%d,data_type:%T", uid, route, seq, data);
  return nullptr;
}

UserPtr BaseUserMgr::LoadUserWithFunc(int64_t uid,
                                      const std::function<std::pair<UserPtr, Error>()>& loader,
                                      const std::string& module_name) {
  std::shared_ptr<Loading> running;
  {
    std::lock_guard l(loading_mu_);
    auto it = loading_.find(uid);
    if (it != loading_.end()) {
      running = it->second;
    } else {
      loading_[uid] = std::make_shared<Loading>();
    }
  }
  if (running) {
    log::Infof("[%s] User %d is being loaded by another task, waiting", module_name, uid);
    {
      std::unique_lock l(running->mu);
      running->cv.wait(l, [&] { return running->done; });
    }
    if (UserPtr u = LookupUser(uid)) return u;
    log::Infof("[%s] User %d loaded failed", module_name, uid);
    return nullptr;
  }
  std::pair<UserPtr, Error> res{nullptr, nullptr};
  if (loader) {
    bool returned = false;
    tarn::xcall::Call([&] {
      res = loader();
      returned = true;
    });
    if (!returned) res = {nullptr, tarn::errors::New("loader failed")};
  } else {
    res.second = tarn::errors::New("nil loader");
  }
  std::shared_ptr<Loading> mine;
  {
    std::lock_guard l(loading_mu_);
    auto it = loading_.find(uid);
    mine = it->second;
    loading_.erase(it);
  }
  {
    std::lock_guard l(mine->mu);
    mine->done = true;
  }
  mine->cv.notify_all();
  if (res.second) {
    log::Errorf("[%s] Failed to load user %d: %v", module_name, uid, res.second);
    return nullptr;
  }
  return res.first;
}

}  // namespace base_admin
