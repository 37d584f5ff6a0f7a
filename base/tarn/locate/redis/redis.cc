#include "tarn/locate/redis/redis.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "tarn/encoding/json/json.h"
#include "tarn/etc/etc.h"
#include "tarn/log/log.h"
#include "tarn/utils/xsync/xsync.h"

namespace tarn::locate::redis {
namespace {

using tarn::redis::Client;
using tarn::redis::PubSub;
using xsync::ChildContext;

constexpr const char* kExpiry = "172800";  // 48 h, in seconds
constexpr size_t kQueueSize = 16;

const tarn::redis::Script& GateUnbindScript() {
  static const auto& s = *new tarn::redis::Script(R"(local v = redis.call('GET', KEYS[1])
if v == false or v == '' or v ~= ARGV[1] then
  return {'NO'}
end
redis.call('DEL', KEYS[1])
return {'OK'})");
  return s;
}

const tarn::redis::Script& NodeUnbindScript() {
  static const auto& s = *new tarn::redis::Script(R"(local v = redis.call('HGET', KEYS[1], ARGV[1])
if v == false or v == '' or v ~= ARGV[2] then
  return {'NO'}
end
redis.call('HDEL', KEYS[1], ARGV[1])
return {'OK'})");
  return s;
}

// Merges concurrent identical lookups into one request.
class Group {
 public:
  std::pair<std::string, Error> Do(const std::string& key,
                                   const std::function<std::pair<std::string, Error>()>& fn) {
    std::shared_ptr<Call> call;
    bool leader = false;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key);
      if (it != calls_.end()) {
        call = it->second;
      } else {
        call = std::make_shared<Call>();
        calls_[key] = call;
        leader = true;
      }
    }
    if (leader) {
      auto result = fn();
      {
        std::lock_guard lock(mu_);
        calls_.erase(key);
      }
      std::lock_guard lock(call->mu);
      call->result = result;
      call->done = true;
      call->cv.notify_all();
      return result;
    }
    std::unique_lock lock(call->mu);
    call->cv.wait(lock, [&] { return call->done; });
    return call->result;
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::pair<std::string, Error> result;
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
};

// A bounded queue of lists for one watcher. Both ends give up once the watcher's context ends.
using Queue = xsync::BoundedQueue<std::vector<Event>, kQueueSize>;

class LocatorImpl;
class WatcherMgr;

class WatcherImpl final : public Watcher {
 public:
  WatcherImpl(std::shared_ptr<WatcherMgr> mgr, uint64_t index, std::stop_token parent)
      : mgr_(std::move(mgr)), index_(index), ctx_(std::move(parent)) {}
  std::pair<std::vector<Event>, Error> Next() override;
  Error Stop() override;

  bool armed() const { return armed_.load(); }
  // Queues a list, waiting while the queue is full; gives up once the watcher has stopped.
  void Push(const auto& list) { queue_.Push(list, ctx_.token()); }

 private:
  std::shared_ptr<WatcherMgr> mgr_;
  uint64_t index_;
  ChildContext ctx_;  // a child of the manager's
  std::atomic<bool> armed_{false};
  std::atomic<bool> stopped_{false};
  Queue queue_;
};

// One per distinct set of watched kinds. Lock order: mu_ (watchers) before sub_mu_.
class WatcherMgr : public std::enable_shared_from_this<WatcherMgr> {
 public:
  WatcherMgr(std::weak_ptr<LocatorImpl> loc, std::shared_ptr<Client> client, const Options& opts,
             std::stop_token parent, std::string key, std::vector<std::string> channels,
             std::shared_ptr<PubSub> sub)
      : loc_(std::move(loc)),
        client_(std::move(client)),
        min_(opts.ResubscribeMin),
        max_(opts.ResubscribeMax),
        ctx_(std::move(parent)),
        key_(std::move(key)),
        channels_(std::move(channels)),
        sub_(std::move(sub)) {}
  ~WatcherMgr() {
    ctx_.Cancel();
    if (auto sub = Sub()) sub->Close();
    if (thread_.joinable()) {
      // The task holds the manager, so the last reference may drop on the task itself.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  void Start() {
    thread_ = std::thread([self = shared_from_this()] { self->Run(); });
  }

  // A new watcher, or null once the manager has lost its last watcher.
  std::shared_ptr<WatcherImpl> Fork() {
    std::unique_lock lock(mu_);
    if (closed_) return nullptr;
    auto w = std::make_shared<WatcherImpl>(shared_from_this(), ++counter_, ctx_.token());
    watchers_[counter_] = w;
    return w;
  }

  Error Remove(uint64_t index);

 private:
  void Run();
  void Broadcast(const std::vector<Event>& events) {
    std::shared_lock lock(mu_);
    for (auto& [i, w] : watchers_) {
      if (w->armed()) w->Push(events);
    }
  }
  std::shared_ptr<PubSub> Sub() {
    std::lock_guard lock(sub_mu_);
    return sub_;
  }

  std::weak_ptr<LocatorImpl> loc_;
  std::shared_ptr<Client> client_;
  std::chrono::nanoseconds min_, max_;
  ChildContext ctx_;
  std::string key_;
  std::vector<std::string> channels_;
  std::mutex sub_mu_;
  std::shared_ptr<PubSub> sub_;
  std::shared_mutex mu_;
  uint64_t counter_ = 0;
  bool closed_ = false;
  std::map<uint64_t, std::shared_ptr<WatcherImpl>> watchers_;
  std::thread thread_;
};

class LocatorImpl final : public Locator, public std::enable_shared_from_this<LocatorImpl> {
 public:
  explicit LocatorImpl(Options opts);
  ~LocatorImpl() override;

  Error BindGate(std::stop_token ctx, int64_t uid, std::string_view gid) override;
  Error BindNode(std::stop_token ctx, int64_t uid, std::string_view name,
                 std::string_view nid) override;
  std::pair<std::string, Error> LocateGate(std::stop_token ctx, int64_t uid) override;
  std::pair<std::string, Error> LocateNode(std::stop_token ctx, int64_t uid,
                                           std::string_view name) override;
  std::pair<std::vector<std::string>, Error> LocateGates(std::stop_token ctx,
                                                         const std::vector<int64_t>& uids) override;
  std::string Name() const override { return "redis"; }
  Error UnbindGate(std::stop_token ctx, int64_t uid, std::string_view gid) override;
  Error UnbindNode(std::stop_token ctx, int64_t uid, std::string_view name,
                   std::string_view nid) override;
  std::pair<std::shared_ptr<Watcher>, Error> Watch(std::stop_token ctx,
                                                   std::vector<std::string>& kinds) override;

  Client& client() { return *opts_.Client; }
  // Removes the manager stored under key when it is mgr.
  void Drop(const std::string& key, const WatcherMgr* mgr) {
    std::lock_guard lock(mu_);
    auto it = mgrs_.find(key);
    if (it != mgrs_.end() && it->second.get() == mgr) mgrs_.erase(it);
  }

 private:
  std::string GateKey(int64_t uid) const {
    return opts_.Prefix + ":locate:user:" + std::to_string(uid) + ":gate";
  }
  std::string NodeKey(int64_t uid) const {
    return opts_.Prefix + ":locate:user:" + std::to_string(uid) + ":node";
  }
  std::string Channel(std::string_view kind) const {
    return opts_.Prefix + ":locate:cluster:" + std::string(kind) + ":event";
  }
  void Publish(std::stop_token ctx, EventType type, int64_t uid, std::string_view insID,
               std::string_view name);

  Error err_;
  Options opts_;
  bool own_client_ = false;
  std::optional<ChildContext> ctx_;
  Group group_;
  std::mutex mu_;  // guards mgrs_
  std::map<std::string, std::shared_ptr<WatcherMgr>> mgrs_;
};

// ---- watcher ------------------------------------------------------------------------------------

std::pair<std::vector<Event>, Error> WatcherImpl::Next() {
  armed_ = true;
  auto events = queue_.Pop(ctx_.token());
  if (!events) return {{}, cluster::ErrCanceled()};
  return {std::move(*events), nullptr};
}

Error WatcherImpl::Stop() {
  if (stopped_.exchange(true)) return nullptr;
  ctx_.Cancel();  // also frees a broadcast waiting on this queue
  return mgr_->Remove(index_);
}

Error WatcherMgr::Remove(uint64_t index) {
  bool last;
  {
    std::unique_lock lock(mu_);
    watchers_.erase(index);
    last = watchers_.empty();
    if (last) closed_ = true;
  }
  if (!last) return nullptr;
  ctx_.Cancel();
  if (auto loc = loc_.lock()) loc->Drop(key_, this);
  Error err;
  if (auto sub = Sub()) err = sub->Close();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return err;
}

void WatcherMgr::Run() {
  auto token = ctx_.token();
  auto pause = min_;
  while (!token.stop_requested()) {
    auto sub = Sub();
    auto [m, err] = sub->Receive(token);
    if (err) {
      if (token.stop_requested()) return;
      log::Errorf("location subscription lost: %v", err);
      // Reopen the subscription with back-off until it is back or the manager ends.
      while (!token.stop_requested()) {
        if (!xsync::Sleep(token, pause)) return;
        pause = std::min(pause * 2, max_);
        auto next = client_->NewPubSub();
        if (Error serr = next->Subscribe(token, channels_)) {
          log::Errorf("location resubscribe failed: %v", serr);
          next->Close();
          continue;
        }
        {
          std::lock_guard lock(sub_mu_);
          if (token.stop_requested()) {
            next->Close();
            return;
          }
          sub_ = next;
        }
        sub->Close();
        pause = min_;
        break;
      }
      continue;
    }
    if (m.Kind != "message") continue;
    Event ev;
    if (Error derr = json::Unmarshal(m.Payload, &ev)) {
      log::Errorf("invalid payload, %s", m.Payload);
      continue;
    }
    Broadcast({ev});
  }
}

// ---- locator ------------------------------------------------------------------------------------

LocatorImpl::LocatorImpl(Options opts) {
  if (!opts.Client) {
    tarn::redis::Options ro;
    ro.Addrs = opts.Addrs;
    ro.DB = opts.DB;
    ro.Username = opts.Username;
    ro.Password = opts.Password;
    ro.MaxRetries = opts.MaxRetries;
    int set = !opts.CertFile.empty() + !opts.KeyFile.empty() + !opts.CaFile.empty();
    if (set == 3) {
      auto [tls, err] = tarn::tls::MakeRedisTLSConfig(opts.CertFile, opts.KeyFile, opts.CaFile);
      if (err) {
        err_ = err;
        return;
      }
      ro.TLS = tls;
    } else if (set != 0) {
      // Half a TLS configuration would silently send the password in the clear.
      const char* missing = opts.CertFile.empty()  ? "etc.locate.redis.certFile"
                            : opts.KeyFile.empty() ? "etc.locate.redis.keyFile"
                                                   : "etc.locate.redis.caFile";
      err_ =
          NewTextError(std::string("locate: TLS is partly configured: ") + missing + " is not set");
      return;
    }
    auto [client, err] = Client::New(std::move(ro));
    if (err) {
      err_ = err;
      return;
    }
    opts.Client = client;
    own_client_ = true;
  }
  opts_ = std::move(opts);
  ctx_.emplace(opts_.Ctx);
}

LocatorImpl::~LocatorImpl() {
  std::map<std::string, std::shared_ptr<WatcherMgr>> mgrs;
  {
    std::lock_guard lock(mu_);
    mgrs.swap(mgrs_);
  }
  if (ctx_) ctx_->Cancel();
}

void LocatorImpl::Publish(std::stop_token ctx, EventType type, int64_t uid, std::string_view insID,
                          std::string_view name) {
  Event ev;
  ev.UID = uid;
  ev.Type = type;
  ev.InsID = std::string(insID);
  bool gate = type == EventType::BindGate || type == EventType::UnbindGate;
  ev.InsKind = gate ? "gate" : "node";
  if (!gate) ev.InsName = std::string(name);
  auto [payload, err] = json::Marshal(ev);
  if (!err) err = client().Do(ctx, {"PUBLISH", Channel(ev.InsKind), payload}).second;
  if (err) log::Errorf("location event broadcast failed: %v", err);
}

Error LocatorImpl::BindGate(std::stop_token ctx, int64_t uid, std::string_view gid) {
  if (err_) return err_;
  std::string key = GateKey(uid);
  // Write and expiry in one transaction, so that a key never stays without its expiry.
  auto [r, err] = client().TxPipeline(
      ctx, {{"SET", key, std::string(gid), "KEEPTTL"}, {"EXPIRE", key, kExpiry}});
  if (err) return err;
  Publish(ctx, EventType::BindGate, uid, gid, "");
  return nullptr;
}

Error LocatorImpl::BindNode(std::stop_token ctx, int64_t uid, std::string_view name,
                            std::string_view nid) {
  if (err_) return err_;
  std::string key = NodeKey(uid);
  auto [r, err] = client().TxPipeline(
      ctx, {{"HSET", key, std::string(name), std::string(nid)}, {"EXPIRE", key, kExpiry}});
  if (err) return err;
  Publish(ctx, EventType::BindNode, uid, nid, name);
  return nullptr;
}

std::pair<std::string, Error> LocatorImpl::LocateGate(std::stop_token ctx, int64_t uid) {
  if (err_) return {{}, err_};
  std::string key = GateKey(uid);
  // The lookup runs under the leader's token; followers share its answer.
  return group_.Do(key, [&]() -> std::pair<std::string, Error> {
    auto [v, err] = client().String(ctx, {"GET", key});
    if (err == tarn::redis::ErrNil()) return {{}, nullptr};
    return {std::move(v), err};
  });
}

// One pipeline of GETs for all the users: a fan-out locates its receivers in one round trip
// (one per node on a cluster, where the keys lie in many slots).
std::pair<std::vector<std::string>, Error> LocatorImpl::LocateGates(
    std::stop_token ctx, const std::vector<int64_t>& uids) {
  if (err_) return {{}, err_};
  if (uids.empty()) return {{}, nullptr};
  std::vector<tarn::redis::Argv> cmds;
  cmds.reserve(uids.size());
  for (int64_t uid : uids) cmds.push_back({"GET", GateKey(uid)});
  auto [replies, err] = client().Pipeline(ctx, cmds);
  if (err) return {{}, err};
  if (replies.size() != uids.size()) return {{}, NewTextError("locate: unexpected reply count")};
  std::vector<std::string> out;
  out.reserve(uids.size());
  for (auto& r : replies) {
    if (r.type == tarn::redis::Reply::Type::Error) return {{}, NewTextError(r.str)};
    out.push_back(r.IsNil() ? std::string() : std::move(r.str));
  }
  return {std::move(out), nullptr};
}

std::pair<std::string, Error> LocatorImpl::LocateNode(std::stop_token ctx, int64_t uid,
                                                      std::string_view name) {
  if (err_) return {{}, err_};
  std::string key = NodeKey(uid);
  std::string field(name);
  return group_.Do(key + "\n" + field, [&]() -> std::pair<std::string, Error> {
    auto [v, err] = client().String(ctx, {"HGET", key, field});
    if (err == tarn::redis::ErrNil()) return {{}, nullptr};
    return {std::move(v), err};
  });
}

namespace {
// "OK" when the script removed the binding.
std::pair<bool, Error> Removed(const std::pair<tarn::redis::Reply, Error>& res) {
  if (res.second) return {false, res.second};
  const auto& r = res.first;
  if (r.type != tarn::redis::Reply::Type::Array || r.elements.size() != 1) {
    return {false, NewTextError("locate: unexpected unbind reply")};
  }
  return {r.elements[0].str == "OK", nullptr};
}
}  // namespace

Error LocatorImpl::UnbindGate(std::stop_token ctx, int64_t uid, std::string_view gid) {
  if (err_) return err_;
  auto [ok, err] =
      Removed(client().Run(ctx, GateUnbindScript(), {GateKey(uid)}, {std::string(gid)}));
  if (err) return err;
  if (ok) Publish(ctx, EventType::UnbindGate, uid, gid, "");
  return nullptr;
}

Error LocatorImpl::UnbindNode(std::stop_token ctx, int64_t uid, std::string_view name,
                              std::string_view nid) {
  if (err_) return err_;
  auto [ok, err] = Removed(
      client().Run(ctx, NodeUnbindScript(), {NodeKey(uid)}, {std::string(name), std::string(nid)}));
  if (err) return err;
  if (ok) Publish(ctx, EventType::UnbindNode, uid, nid, name);
  return nullptr;
}

std::pair<std::shared_ptr<Watcher>, Error> LocatorImpl::Watch(std::stop_token ctx,
                                                              std::vector<std::string>& kinds) {
  if (err_) return {nullptr, err_};
  std::sort(kinds.begin(), kinds.end());
  std::string key;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i) key += "&";
    key += kinds[i];
  }
  {
    std::lock_guard lock(mu_);
    auto it = mgrs_.find(key);
    if (it != mgrs_.end()) {
      if (auto w = it->second->Fork()) return {w, nullptr};
    }
  }
  std::vector<std::string> channels;
  for (const auto& k : kinds) channels.push_back(Channel(k));
  auto sub = client().NewPubSub();
  if (Error err = sub->Subscribe(ctx, channels)) {
    sub->Close();
    return {nullptr, err};
  }
  auto mgr = std::make_shared<WatcherMgr>(weak_from_this(), opts_.Client, opts_, ctx_->token(), key,
                                          channels, sub);
  std::shared_ptr<WatcherImpl> w;
  {
    std::lock_guard lock(mu_);
    auto it = mgrs_.find(key);
    if (it != mgrs_.end()) {
      // Another first Watch of these kinds won the race: use its manager.
      if (auto other = it->second->Fork()) {
        sub->Close();
        return {other, nullptr};
      }
    }
    mgrs_[key] = mgr;
    w = mgr->Fork();
  }
  mgr->Start();
  return {w, nullptr};
}

}  // namespace

#define TARN_OPTION(Name, Field, Type)       \
  Option Name(Type v) {                      \
    return [v](Options& o) { o.Field = v; }; \
  }
TARN_OPTION(WithAddrs, Addrs, std::vector<std::string>)
TARN_OPTION(WithDB, DB, int64_t)
TARN_OPTION(WithUsername, Username, std::string)
TARN_OPTION(WithPassword, Password, std::string)
TARN_OPTION(WithCertFile, CertFile, std::string)
TARN_OPTION(WithKeyFile, KeyFile, std::string)
TARN_OPTION(WithCaFile, CaFile, std::string)
TARN_OPTION(WithMaxRetries, MaxRetries, int64_t)
TARN_OPTION(WithPrefix, Prefix, std::string)
TARN_OPTION(WithContext, Ctx, std::stop_token)
TARN_OPTION(WithClient, Client, std::shared_ptr<tarn::redis::Client>)
#undef TARN_OPTION

Option WithResubscribeBackoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max) {
  return [min, max](Options& o) {
    o.ResubscribeMin = min;
    o.ResubscribeMax = max;
  };
}

std::shared_ptr<Locator> NewLocator(std::initializer_list<Option> opts) {
  Options o;
  o.Addrs =
      etc::Get("etc.locate.redis.addrs", Dyn(std::vector<std::string>{"127.0.0.1:6379"})).Strings();
  o.DB = etc::Get("etc.locate.redis.db", Dyn(int64_t{0})).Int();
  o.Username = etc::Get("etc.locate.redis.username", Dyn(std::string())).String();
  o.Password = etc::Get("etc.locate.redis.password", Dyn(std::string())).String();
  o.CertFile = etc::Get("etc.locate.redis.certFile", Dyn(std::string())).String();
  o.KeyFile = etc::Get("etc.locate.redis.keyFile", Dyn(std::string())).String();
  o.CaFile = etc::Get("etc.locate.redis.caFile", Dyn(std::string())).String();
  o.MaxRetries = etc::Get("etc.locate.redis.maxRetries", Dyn(int64_t{3})).Int();
  o.Prefix = etc::Get("etc.locate.redis.prefix", Dyn(std::string("tarn:locate"))).String();
  for (const auto& opt : opts) opt(o);
  return std::make_shared<LocatorImpl>(std::move(o));
}

}  // namespace tarn::locate::redis
