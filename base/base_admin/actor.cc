// User actors: bounded hand-over to a user's actor, the deadlock report, (re)spawning.
#include "base/base_admin/actor.h"

#include <dirent.h>

#include <fstream>
#include <vector>

#include "base/base_admin/testing.h"
#include "tarn/core/stack/stack.h"
#include "tarn/errors/errors.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace base_admin {

namespace log = tarn::log;
namespace node = tarn::cluster::node;

namespace {

std::string DurText(std::chrono::nanoseconds d) {
  return tarn::Sprintf("%v", tarn::Dyn::Signed(tarn::Type::Duration, d.count()));
}

// Completion of one waited call, shared by the caller and the queued wrapper.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// The user actors SpawnUserActor made, per node, so the service's close can end them. Actors
// that ended are dropped whenever a list is full, before it grows: a list holds at most about
// twice the actors that ran at once, not one entry per user ever seen.
std::mutex g_spawned_mu;
// Never destroyed: a loop or an actor may still spawn while the process exits.
tarn::NeverDestroyed<std::map<NodeProxy*, std::vector<std::weak_ptr<Actor>>>> g_spawnedStorage{};
auto& g_spawned = g_spawnedStorage.value;

void keepSpawned(NodeProxy& proxy, const std::shared_ptr<Actor>& actor) {
  std::lock_guard l(g_spawned_mu);
  auto& list = g_spawned[&proxy];
  if (list.size() == list.capacity()) {
    std::erase_if(list, [](const std::weak_ptr<Actor>& w) {
      auto a = w.lock();
      return !a || !a->acceptsWork();
    });
  }
  list.push_back(actor);
}

}  // namespace

std::string DumpStacks(size_t max) {
  std::string out = "current thread:\n";
  if (auto st = tarn::stack::Callers(1, tarn::stack::Depth::Full)) out += st->String();
  out += "\nthreads:\n";
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::getline(f, comm);
      out += tarn::Sprintf("thread %s [%s]\n", e->d_name, comm);
      if (out.size() >= max) break;
    }
    ::closedir(d);
  }
  if (out.size() > max) out.resize(max);
  return out;
}

void BaseUserActor::logActorTimeout(const std::string& action, std::chrono::nanoseconds timeout,
                                    const std::string& reason) {
  std::string dump = DumpStacks(kStackDumpSize);
  log::Errorf("[DeadlockDetect] %s uid=%d %s timeout (>%s), invoke_count=%d, %s!\n%s\n%s", ActorTag,
              UID, action, DurText(timeout), invoke_cnt_->load(), reason,
              "=== stack dump of all threads ===", dump);
}

void BaseUserActor::InvokeAsync(std::function<void()> fn) {
  auto cnt = invoke_cnt_;
  cnt->fetch_add(1);
  // The wrapper owns fn and the counter: it may run after this processor is gone.
  auto wrapper = [cnt, fn = std::move(fn)] {
    struct Lower {
      std::atomic<int64_t>* c;
      ~Lower() { c->fetch_sub(1); }
    } lower{cnt.get()};
    if (fn) fn();
  };
  auto actor = actor_.lock();
  if (!actor || !actor->InvokeWithTimeout(std::move(wrapper), kDefaultInvokeTimeout)) {
    cnt->fetch_sub(1);
    logActorTimeout("InvokeAsync enqueue", kDefaultInvokeTimeout, "possible actor queue blocked");
  }
}

bool BaseUserActor::InvokeAndWaitWithTimeout(std::function<void()> fn,
                                             std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultInvokeTimeout;
  auto cnt = invoke_cnt_;
  auto done = std::make_shared<Done>();
  cnt->fetch_add(1);
  auto wrapper = [cnt, done, fn = std::move(fn)] {
    struct Finish {
      std::atomic<int64_t>* c;
      Done* d;
      ~Finish() {
        {
          std::lock_guard l(d->mu);
          d->done = true;
        }
        d->cv.notify_all();
        c->fetch_sub(1);
      }
    } finish{cnt.get(), done.get()};
    if (fn) fn();
  };
  auto actor = actor_.lock();
  if (!actor || !actor->InvokeWithTimeout(std::move(wrapper), timeout)) {
    cnt->fetch_sub(1);
    logActorTimeout("InvokeAndWait enqueue", timeout, "possible actor queue blocked");
    return false;
  }
  std::unique_lock l(done->mu);
  if (done->cv.wait_for(l, timeout, [&] { return done->done; })) return true;
  l.unlock();
  logActorTimeout("InvokeAndWait", timeout, "possible deadlock");
  return false;
}

void SpawnUserActor(NodeProxy& proxy, const std::string& kind, const char* tag, Creator creator,
                    int64_t uid) {
  const std::string id = std::to_string(uid);
  // One option that fills in kind, id and uid from here (Spawn applies it before it returns), so
  // a spawn copies neither into options of its own: this runs for every new user.
  struct Wanted {
    const std::string& kind;
    const std::string& id;
    int64_t uid;
  } wanted{kind, id, uid};
  auto spawn = [&] {
    return proxy.Spawn(creator, {[&wanted](node::ActorOptions& o) {
                         o.kind = wanted.kind;
                         o.id = wanted.id;
                         o.args.emplace_back(wanted.uid);
                       }});
  };
  auto [actor, err] = spawn();
  // An actor left under the id (a user made again) gives way to the new one.
  if (tarn::errors::Is(err, tarn::errors::ErrActorExists)) {
    proxy.Kill(kind, id);
    std::tie(actor, err) = spawn();
  }
  if (err && !tarn::errors::Is(err, tarn::errors::ErrActorExists)) {
    log::Errorf("%s spawn failed uid=%d: %v", tag, uid, err);
    return;
  }
  // Spawned here, or by another caller for the same user meanwhile.
  if (!actor) actor = proxy.GetActor(kind, id).first;
  if (actor) keepSpawned(proxy, actor);
  if (Error berr = proxy.BindActor(uid, kind, id)) {
    log::Errorf("%s bind actor failed uid=%d: %v", tag, uid, berr);
  }
  log::Infof("%s spawned uid=%d", tag, uid);
}

void KillUserActors(NodeProxy& proxy) {
  std::vector<std::weak_ptr<Actor>> mine;
  {
    std::lock_guard l(g_spawned_mu);
    auto it = g_spawned.find(&proxy);
    if (it == g_spawned.end()) return;
    mine = std::move(it->second);
    g_spawned.erase(it);
  }
  // Each ends only itself: an actor made since under the same id is not this list's.
  for (const auto& w : mine) {
    if (auto a = w.lock()) a->Destroy();
  }
}

size_t KeptUserActors(NodeProxy& proxy) {
  std::lock_guard l(g_spawned_mu);
  auto it = g_spawned.find(&proxy);
  return it == g_spawned.end() ? 0 : it->second.size();
}

void logActorNotFound(const std::string& tag, int64_t uid) {
  log::Warnf("%s actor not found uid=%d, executing directly", tag, uid);
}

}  // namespace base_admin
