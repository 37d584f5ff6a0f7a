#include "tarn/registry/etcd/etcd.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include "tarn/admit/lines.h"
#include "tarn/encoding/json/json.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/log.h"
#include "tarn/registry/etcd/claims.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "tarn/utils/xsync/xsync.h"

namespace tarn::registry::etcd {
namespace {

using internal::Assurance;
using internal::ClaimWatchers;
using xsync::ChildContext;
using xsync::Sleep;

constexpr size_t kQueueSize = 16;

std::pair<InstancePtr, Error> Decode(const std::string& value) {
  auto ins = std::make_shared<ServiceInstance>();
  if (Error err = json::Unmarshal(value, ins.get())) return {nullptr, err};
  return {ins, nullptr};
}

// A bounded queue of lists for one watcher. Both ends give up once the watcher's context ends.
using Queue = xsync::BoundedQueue<Instances>;

class RegistryImpl;
class WatcherMgr;

class WatcherImpl final : public Watcher {
 public:
  WatcherImpl(std::shared_ptr<WatcherMgr> mgr, uint64_t index, std::stop_token parent)
      : mgr_(std::move(mgr)), index_(index), ctx_(std::move(parent)) {}
  [[nodiscard]] std::pair<Instances, Error> Next() override;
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
  Queue queue_{kQueueSize};
};

// One per watched name. Lock order: mu_ (watchers) before cache_mu_ and stream_mu_.
class WatcherMgr : public std::enable_shared_from_this<WatcherMgr> {
 public:
  WatcherMgr(std::weak_ptr<RegistryImpl> reg, std::shared_ptr<Client> client, const Options& o,
             std::stop_token parent, std::string name, std::string prefix)
      : reg_(std::move(reg)),
        client_(std::move(client)),
        min_(o.RewatchMin),
        max_(o.RewatchMax),
        ctx_(std::move(parent)),
        name_(std::move(name)),
        prefix_(std::move(prefix)) {
    // The end of the registry's context ends a waiting watch read.
    on_cancel_.emplace(ctx_.token(), [this] { CloseStream(); });
  }

  ~WatcherMgr() {
    on_cancel_.reset();
    ctx_.Cancel();
    CloseStream();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the task held the last reference and is ending
      } else {
        thread_.join();
      }
    }
  }

  // Reads the name's instances and opens the watch after that read.
  Error Load(std::stop_token ctx) {
    int64_t rev = 0;
    auto [kvs, err] = client_->Prefix(ctx, prefix_, &rev);
    if (err) return err;
    std::map<std::string, InstancePtr> cache;
    for (const auto& kv : kvs) {
      auto [ins, derr] = Decode(kv.Value);
      if (derr) return derr;
      cache[ins->ID] = ins;
    }
    // From the revision after the read, so that no change between the two is missed.
    auto [stream, werr] = client_->Watch(prefix_, rev + 1, ctx);
    if (werr) return werr;
    {
      std::lock_guard lock(cache_mu_);
      cache_ = std::move(cache);
    }
    std::lock_guard lock(stream_mu_);
    stream_ = std::move(stream);
    if (ctx_.token().stop_requested()) IgnoreOnTeardown(stream_->Close());
    return nullptr;
  }

  void Start() {
    thread_ = std::thread([self = shared_from_this()] { self->Run(); });
  }

  // Waits for the watch thread, which ends once ctx_ is cancelled (not from that thread).
  void Join() {
    std::lock_guard lock(join_mu_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  Instances List() {
    std::lock_guard lock(cache_mu_);
    Instances out;
    out.reserve(cache_.size());
    for (const auto& [id, ins] : cache_) out.push_back(ins);
    return out;
  }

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
  void Apply(const std::vector<WatchEvent>& events);
  void Broadcast() {
    std::shared_lock lock(mu_);
    Instances list = List();
    for (auto& [i, w] : watchers_) {
      if (w->armed()) w->Push(list);
    }
  }
  void CloseStream() {
    std::lock_guard lock(stream_mu_);
    if (stream_) IgnoreOnTeardown(stream_->Close());
  }

  std::weak_ptr<RegistryImpl> reg_;
  std::shared_ptr<Client> client_;
  std::chrono::nanoseconds min_, max_;
  ChildContext ctx_;
  std::string name_;
  std::string prefix_;
  std::mutex cache_mu_;
  std::map<std::string, InstancePtr> cache_;
  std::mutex stream_mu_;
  std::unique_ptr<WatchStream> stream_;
  std::shared_mutex mu_;
  uint64_t counter_ = 0;
  bool closed_ = false;
  std::map<uint64_t, std::shared_ptr<WatcherImpl>> watchers_;
  std::mutex join_mu_;  // Remove and the registry's Close may join at once
  std::thread thread_;
  std::optional<std::stop_callback<std::function<void()>>> on_cancel_;
};

// The lease this registry last put each key under. A record under it is this registry's own,
// also after a deregistration whose delete did not reach etcd. And the keys it claimed: every
// later write of those is guarded, for the registry's life.
class OwnLeases {
 public:
  // Whether the key is claimed, after claiming it when claim.
  bool Claimed(const std::string& key, bool claim) {
    std::lock_guard lock(mu_);
    if (claim) claimed_.insert(key);
    return claimed_.count(key) != 0;
  }
  int64_t Of(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = by_key_.find(key);
    return it == by_key_.end() ? 0 : it->second;
  }
  void Set(const std::string& key, int64_t lease) {
    std::lock_guard lock(mu_);
    by_key_[key] = lease;
  }
  bool Has(int64_t lease) {
    std::lock_guard lock(mu_);
    return std::any_of(by_key_.begin(), by_key_.end(),
                       [&](const auto& kv) { return kv.second == lease; });
  }

 private:
  std::mutex mu_;
  std::map<std::string, int64_t> by_key_;
  std::set<std::string> claimed_;
};

// One per registered identity. Registrations of one identity run one at a time (mu_), so the
// key always ends under the lease that its keep-alive task renews. A guarded registration (of a
// claimed key) is written only where the key is absent or under this registry's own lease, and
// so are its keep-alive's writes.
class Registrar {
 public:
  // tell: what becomes of the record once claimed (its name and id filled in by the caller).
  Registrar(std::shared_ptr<Client> client, std::shared_ptr<OwnLeases> own, const Options& o,
            std::stop_token parent, std::function<void(ClaimEvent::Kind, InstancePtr)> tell)
      : client_(std::move(client)),
        own_(std::move(own)),
        opts_(o),
        ctx_(std::move(parent)),
        tell_(std::move(tell)),
        assurance_([this](bool lapsed) {
          tell_(lapsed ? ClaimEvent::Kind::Lapsed : ClaimEvent::Kind::Back, nullptr);
        }) {}
  ~Registrar() { Close(); }

  // *held: what the key holds when another holder has it (nothing was written).
  Error Register(std::stop_token ctx, const std::string& key, const std::string& value, int64_t ttl,
                 bool guard, bool* closed, std::optional<KeyValue>* held) {
    std::lock_guard lock(mu_);
    *closed = closed_;
    if (closed_) return nullptr;
    if (ctx_.token().stop_requested()) return cluster::ErrCanceled();
    // The previous keep-alive stops first, so that it cannot put the old record back.
    StopKeepAlive();
    const bool claimedBefore = guard && own_->Of(key) != 0;
    Error err = RegisterOnce(ctx, key, value, ttl, guard, held);
    if (*held) {
      current_.reset();  // the key is another's: nothing of this identity to keep alive
      if (claimedBefore) Taken(**held);
    } else if (err && current_) {
      StartKeepAlive(*current_);
    }
    return err;
  }

  bool registered() {
    std::lock_guard lock(mu_);
    return current_.has_value();
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      ctx_.Cancel();
      StopKeepAlive();
    }
    assurance_.Stop();
  }

 private:
  struct Heartbeat {
    int64_t lease;
    std::string key, value;
    int64_t ttl;
    bool guarded;
  };

  Error RegisterOnce(std::stop_token ctx, const std::string& key, const std::string& value,
                     int64_t ttl, bool guard, std::optional<KeyValue>* held) {
    const auto sent = std::chrono::steady_clock::now();
    auto [lease, gerr] = client_->Grant(ctx, ttl);
    if (gerr) return gerr;
    Heartbeat hb{lease, key, value, ttl, guard};
    auto [there, perr] = Write(ctx, hb);
    if (perr || there) {
      *held = std::move(there);
      return perr;
    }
    if (guard) assurance_.Renewed(sent, ttl);
    current_ = std::move(hb);
    StartKeepAlive(*current_);
    return nullptr;
  }

  // Every write of the record: a guarded one only where the key is absent or under this
  // registry's own lease, else it returns what the key holds.
  std::pair<std::optional<KeyValue>, Error> Write(std::stop_token ctx, const Heartbeat& hb) {
    std::optional<KeyValue> held;
    Error err;
    if (hb.guarded) {
      std::tie(held, err) =
          client_->PutUnlessHeld(ctx, hb.key, hb.value, hb.lease, own_->Of(hb.key));
    } else {
      err = client_->Put(ctx, hb.key, hb.value, hb.lease);
    }
    if (!err && !held) own_->Set(hb.key, hb.lease);
    return {std::move(held), err};
  }

  void StartKeepAlive(Heartbeat hb) {
    keep_stop_ = std::stop_source();
    auto token = keep_stop_.get_token();
    auto parent = ctx_.token();
    keep_ = std::thread([this, hb = std::move(hb), token, parent]() mutable {
      ChildContext ctx(parent);
      std::stop_callback link(token, [&ctx] { ctx.Cancel(); });
      KeepAlive(ctx.token(), std::move(hb));
    });
  }

  void StopKeepAlive() {
    keep_stop_.request_stop();
    if (keep_.joinable()) keep_.join();
  }

  // Renews the lease; when the renewal breaks, registers the record again under a new lease,
  // retrying every retry interval for as long as the task lives. A loss is one warning and the
  // record's return one line, with the attempts that failed in between; an etcd that comes and
  // goes is summed up, never a line per attempt.
  void KeepAlive(std::stop_token ctx, Heartbeat hb) {
    auto every = std::max<std::chrono::nanoseconds>(std::chrono::seconds(hb.ttl) / 3,
                                                    std::chrono::milliseconds(100));
    Client::Renewed renewed;
    if (hb.guarded) {
      renewed = [this](auto sent, int64_t ttl) {
        if (ttl > 0) {
          assurance_.Renewed(sent, ttl);
        } else {
          assurance_.Gone(sent);  // revoked: another holder may claim the record at once
        }
      };
    }
    while (!ctx.stop_requested()) {
      Error err = client_->KeepAlive(ctx, hb.lease, every, renewed);
      if (ctx.stop_requested()) return;
      const auto lostAt = std::chrono::steady_clock::now();
      lines_.Note("lost registry keep-alives", log::kWarnLevel,
                  Sprintf("registry keep-alive of %s lost: %v; registering it again every %v",
                          hb.key, err, xfmt::DurationString(opts_.RetryInterval)));
      int64_t failed = 0;
      Error last;
      while (!ctx.stop_requested()) {
        std::stop_source attempt;
        std::stop_callback link(ctx, [&attempt] { attempt.request_stop(); });
        // Each attempt is bounded by the timeout setting (the client's call deadline).
        const auto sent = std::chrono::steady_clock::now();
        auto [lease, gerr] = client_->Grant(attempt.get_token(), hb.ttl);
        Error aerr = gerr;
        if (!aerr) {
          Heartbeat next = hb;
          next.lease = lease;
          auto [held, werr] = Write(attempt.get_token(), next);
          if (held) {
            // Another process took the identity while this one's lease was gone.
            log::Errorf(
                "registry record %s is held by another holder now (lease %x): it is not "
                "registered again",
                hb.key, held->Lease);
            Taken(*held);
            return;
          }
          aerr = werr;
        }
        if (!aerr) {
          if (hb.guarded) assurance_.Renewed(sent, hb.ttl);
          hb.lease = lease;
          auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - lostAt);
          lines_.Note("registry records back", log::kInfoLevel,
                      failed == 0 ? Sprintf("registry record %s is back after %v", hb.key,
                                            xfmt::DurationString(took))
                                  : Sprintf("registry record %s is back after %v (%d failed "
                                            "attempts, the last: %v)",
                                            hb.key, xfmt::DurationString(took), failed, last));
          break;
        }
        ++failed;
        last = aerr;
        if (!Sleep(ctx, opts_.RetryInterval)) return;
      }
    }
  }

  // Another holder has the record this registrar claimed: nothing more of it is told but that.
  void Taken(const KeyValue& held) {
    assurance_.Stop();
    auto [ins, err] = Decode(held.Value);
    if (err) {
      auto there = std::make_shared<ServiceInstance>();
      there->State = Sprintf("a record that does not read (lease %x)", held.Lease);
      ins = there;
    }
    tell_(ClaimEvent::Kind::Taken, ins);
  }

  std::shared_ptr<Client> client_;
  std::shared_ptr<OwnLeases> own_;
  Options opts_;
  std::mutex mu_;
  ChildContext ctx_;
  std::function<void(ClaimEvent::Kind, InstancePtr)> tell_;
  Assurance assurance_;  // of a claimed record's lease
  bool closed_ = false;
  std::optional<Heartbeat> current_;
  std::stop_source keep_stop_;
  admit::Lines lines_;  // keep-alives lost and back together (etcd away): a line and a sum
  std::thread keep_;
};

class RegistryImpl final : public EtcdRegistry, public std::enable_shared_from_this<RegistryImpl> {
 public:
  explicit RegistryImpl(Options opts);
  ~RegistryImpl() override { IgnoreOnTeardown(Close()); }

  Error Deregister(std::stop_token ctx, const ServiceInstance& ins) override;
  std::string Name() const override { return "etcd"; }
  Error Register(std::stop_token ctx, const ServiceInstance& ins) override;
  [[nodiscard]] std::pair<InstancePtr, Error> Claim(std::stop_token ctx,
                                                    const ServiceInstance& ins) override;
  [[nodiscard]] std::pair<Instances, Error> Services(std::stop_token ctx,
                                                     std::string_view name) override;
  [[nodiscard]] std::pair<InstancePtr, Error> Service(std::stop_token ctx, std::string_view name,
                                                      std::string_view id) override;
  [[nodiscard]] std::pair<std::shared_ptr<Watcher>, Error> Watch(std::stop_token ctx,
                                                                 std::string_view name) override;
  [[nodiscard]] std::pair<InstancePtr, Error> Holder(std::stop_token ctx, std::string_view name,
                                                     std::string_view id) override;
  uint64_t WatchClaims(std::function<void(const ClaimEvent&)> fn) override {
    return claims_->Add(std::move(fn));
  }
  void UnwatchClaims(uint64_t watch) override { claims_->Remove(watch); }
  Error Close() override;

  void Drop(const std::string& name, const WatcherMgr* mgr) {
    std::lock_guard lock(mu_);
    auto it = mgrs_.find(name);
    if (it != mgrs_.end() && it->second.get() == mgr) mgrs_.erase(it);
  }

 private:
  std::string Key(const ServiceInstance& ins) const {
    return "/" + opts_.Namespace + "/" + ins.Name + "/" + ins.ID;
  }
  std::string Prefix(std::string_view name) const {
    return "/" + opts_.Namespace + "/" + std::string(name);
  }
  static std::string Identity(const ServiceInstance& ins) { return ins.Kind + "-" + ins.ID; }
  // Register and Claim (guard): the record another holder has, when that stopped the write.
  std::pair<InstancePtr, Error> Write(std::stop_token ctx, const ServiceInstance& ins, bool guard);

  Error err_;
  Options opts_;
  bool own_client_ = false;
  std::optional<ChildContext> ctx_;
  std::mutex mu_;  // guards mgrs_ and registrars_
  std::map<std::string, std::shared_ptr<WatcherMgr>> mgrs_;
  std::map<std::string, std::shared_ptr<Registrar>> registrars_;
  std::shared_ptr<OwnLeases> own_ = std::make_shared<OwnLeases>();
  std::shared_ptr<ClaimWatchers> claims_ = std::make_shared<ClaimWatchers>();
};

// ---- watchers -----------------------------------------------------------------------------------

std::pair<Instances, Error> WatcherImpl::Next() {
  if (ctx_.token().stop_requested()) return {{}, cluster::ErrCanceled()};
  if (!armed_.exchange(true)) return {mgr_->List(), nullptr};
  auto list = queue_.Pop(ctx_.token());
  if (!list) return {{}, cluster::ErrCanceled()};
  return {std::move(*list), nullptr};
}

Error WatcherImpl::Stop() {
  if (stopped_.exchange(true)) return nullptr;
  ctx_.Cancel();
  return mgr_->Remove(index_);
}

Error WatcherMgr::Remove(uint64_t index) {
  {
    std::unique_lock lock(mu_);
    watchers_.erase(index);
    if (!watchers_.empty()) return nullptr;
    closed_ = true;
  }
  ctx_.Cancel();
  if (auto reg = reg_.lock()) reg->Drop(name_, this);
  CloseStream();
  Join();
  return nullptr;
}

void WatcherMgr::Apply(const std::vector<WatchEvent>& events) {
  std::lock_guard lock(cache_mu_);
  for (const auto& e : events) {
    if (e.type == WatchEvent::Type::Put) {
      auto [ins, err] = Decode(e.kv.Value);
      if (!err) cache_[ins->ID] = ins;
      continue;
    }
    // "/<namespace>/<name>/<id>": exactly four parts, the first empty.
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t slash = e.kv.Key.find('/', start);
      parts.push_back(e.kv.Key.substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (parts.size() == 4) cache_.erase(parts[3]);
  }
}

void WatcherMgr::Run() {
  auto token = ctx_.token();
  auto pause = min_;
  while (!token.stop_requested()) {
    WatchStream* stream;
    {
      std::lock_guard lock(stream_mu_);
      stream = stream_.get();
    }
    auto [events, err] = stream->Next();
    if (!err) {
      Apply(events);
      Broadcast();
      continue;
    }
    if (token.stop_requested()) return;
    log::Errorf("registry watch of %s ended: %v", name_, err);
    // Reopen with back-off; the fresh read replaces the cache and goes to the watchers whole.
    while (true) {
      if (!Sleep(token, pause)) return;
      pause = std::min(pause * 2, max_);
      std::unique_ptr<WatchStream> old;
      {
        std::lock_guard lock(stream_mu_);
        old = std::move(stream_);
      }
      if (Error lerr = Load(token)) {
        log::Errorf("registry watch of %s not reopened: %v", name_, lerr);
        std::lock_guard lock(stream_mu_);
        if (!stream_) stream_ = std::move(old);
        continue;
      }
      pause = min_;
      Broadcast();
      break;
    }
  }
}

// ---- registry -----------------------------------------------------------------------------------

RegistryImpl::RegistryImpl(Options opts) : opts_(std::move(opts)) {
  ctx_.emplace(opts_.Ctx);
  if (!opts_.Client) {
    auto [client, err] = Client::New(opts_.Addrs, opts_.DialTimeout, opts_.Timeout);
    if (err) {
      err_ = err;
      return;
    }
    opts_.Client = client;
    own_client_ = true;
  }
}

Error RegistryImpl::Register(std::stop_token ctx, const ServiceInstance& ins) {
  auto [held, err] = Write(ctx, ins, false);
  if (held && !err) {
    // The key was claimed before: its writes stay guarded.
    return NewTextError(Sprintf("registry record %s is held by another holder (%s, %s)", Key(ins),
                                held->Endpoint, held->State));
  }
  return err;
}

std::pair<InstancePtr, Error> RegistryImpl::Claim(std::stop_token ctx, const ServiceInstance& ins) {
  return Write(ctx, ins, true);
}

std::pair<InstancePtr, Error> RegistryImpl::Write(std::stop_token ctx, const ServiceInstance& ins,
                                                  bool guard) {
  if (err_) return {nullptr, err_};
  auto [value, jerr] = json::Marshal(ins);
  if (jerr) return {nullptr, jerr};
  std::string id = Identity(ins);
  const std::string key = Key(ins);
  guard = own_->Claimed(key, guard);
  while (true) {
    std::shared_ptr<Registrar> r;
    {
      std::lock_guard lock(mu_);
      if (ctx_->token().stop_requested()) return {nullptr, cluster::ErrCanceled()};
      auto& slot = registrars_[id];
      if (!slot) {
        slot = std::make_shared<Registrar>(
            opts_.Client, own_, opts_, ctx_->token(),
            [claims = claims_, name = ins.Name, id = ins.ID](ClaimEvent::Kind kind,
                                                             InstancePtr holder) {
              claims->Tell(ClaimEvent{kind, name, id, std::move(holder)});
            });
      }
      r = slot;
    }
    bool closed = false;
    std::optional<KeyValue> held;
    Error err = r->Register(ctx, key, value, LeaseTTL(opts_.RetryInterval), guard, &closed, &held);
    if (closed) continue;  // deregistered meanwhile: start anew
    InstancePtr holder;
    if (held && !err) {
      auto [there, derr] = Decode(held->Value);
      if (derr) {
        err =
            NewTextError(Sprintf("registry record %s is held by another holder (lease %x) and "
                                 "does not read: %v",
                                 Key(ins), held->Lease, derr));
      }
      holder = there;
    }
    if ((err || holder) && !r->registered()) {
      // A registrar that never registered is discarded.
      std::lock_guard lock(mu_);
      auto it = registrars_.find(id);
      if (it != registrars_.end() && it->second == r && !r->registered()) {
        registrars_.erase(it);
        r->Close();
      }
    }
    return {err ? nullptr : holder, err};
  }
}

Error RegistryImpl::Deregister(std::stop_token ctx, const ServiceInstance& ins) {
  if (err_) return err_;
  std::shared_ptr<Registrar> r;
  {
    std::lock_guard lock(mu_);
    auto it = registrars_.find(Identity(ins));
    if (it == registrars_.end()) return nullptr;
    r = std::move(it->second);
    registrars_.erase(it);
  }
  r->Close();
  // The lease is left to expire by its time-to-live. A claimed record goes only from under this
  // registry's lease: once another holder has the key, the record is theirs.
  const std::string key = Key(ins);
  if (own_->Claimed(key, false)) {
    const int64_t lease = own_->Of(key);
    return lease == 0 ? nullptr : opts_.Client->DeleteUnder(ctx, key, lease);
  }
  return opts_.Client->Delete(ctx, key);
}

std::pair<Instances, Error> RegistryImpl::Services(std::stop_token ctx, std::string_view name) {
  if (err_) return {{}, err_};
  {
    std::lock_guard lock(mu_);
    auto it = mgrs_.find(std::string(name));
    if (it != mgrs_.end()) return {it->second->List(), nullptr};
  }
  auto [kvs, err] = opts_.Client->Prefix(ctx, Prefix(name), nullptr);
  if (err) return {{}, err};
  Instances out;
  out.reserve(kvs.size());
  for (const auto& kv : kvs) {
    auto [ins, derr] = Decode(kv.Value);
    if (derr) return {{}, derr};
    out.push_back(std::move(ins));
  }
  return {std::move(out), nullptr};
}

std::pair<InstancePtr, Error> RegistryImpl::Service(std::stop_token ctx, std::string_view name,
                                                    std::string_view id) {
  if (err_) return {nullptr, err_};
  // The one key "/namespace/name/id", read from etcd: the watch caches know records by id only.
  const std::string key = Prefix(name) + "/" + std::string(id);
  auto [kvs, err] = opts_.Client->Prefix(ctx, key, nullptr);
  if (err) return {nullptr, err};
  for (const auto& kv : kvs) {
    if (kv.Key != key) continue;
    auto [ins, derr] = Decode(kv.Value);
    if (derr) return {nullptr, derr};
    return {std::move(ins), nullptr};
  }
  return {nullptr, nullptr};
}

// A holder that lives renews its lease (every third of its time-to-live) or registers again
// under a new one; one that has gone does neither, and its record goes when the lease runs out.
// So the record is looked at twice a second until one of those shows: at most for twice what the
// lease had left when first seen and two seconds more, since etcd ends a lease a little late when
// it is busy.
std::pair<InstancePtr, Error> RegistryImpl::Holder(std::stop_token ctx, std::string_view name,
                                                   std::string_view id) {
  if (err_) return {nullptr, err_};
  constexpr auto kLook = std::chrono::milliseconds(500);
  const std::string key = Prefix(name) + "/" + std::string(id);
  std::optional<std::chrono::steady_clock::time_point> until;
  int64_t lease = 0, left = 0;
  for (;;) {
    // A call its caller cut short answers as the caller gave up.
    auto failed = [&](Error e) -> std::pair<InstancePtr, Error> {
      return {nullptr, ctx.stop_requested() ? cluster::ErrCanceled() : e};
    };
    auto [kvs, err] = opts_.Client->Prefix(ctx, key, nullptr);
    if (err) return failed(err);
    auto kv = std::find_if(kvs.begin(), kvs.end(), [&](const KeyValue& k) { return k.Key == key; });
    if (kv == kvs.end()) return {nullptr, nullptr};
    auto [ins, derr] = Decode(kv->Value);
    if (derr) return {nullptr, derr};
    if (kv->Lease != 0 && own_->Has(kv->Lease)) return {nullptr, nullptr};
    // A record put without a lease never lapses.
    if (kv->Lease == 0) return {ins, nullptr};
    auto [ttl, terr] = opts_.Client->TimeToLive(ctx, kv->Lease);
    if (terr) return failed(terr);
    const auto now = std::chrono::steady_clock::now();
    if (!until) {
      const auto wait = std::chrono::seconds(2 * std::max<int64_t>(ttl, 0) + 2);
      until = now + wait;
      log::Infof(
          "registry record %s is there: waiting up to %s for it to lapse, as it does when "
          "its holder has gone",
          key, xfmt::DurationString(wait));
    } else if (kv->Lease != lease || ttl > left) {
      return {ins, nullptr};  // renewed, or registered again: its holder lives
    }
    lease = kv->Lease;
    left = ttl;
    if (now >= *until) return {ins, nullptr};
    if (!Sleep(ctx, kLook)) return {nullptr, cluster::ErrCanceled()};
  }
}

std::pair<std::shared_ptr<Watcher>, Error> RegistryImpl::Watch(std::stop_token ctx,
                                                               std::string_view name) {
  if (err_) return {nullptr, err_};
  std::string key(name);
  {
    std::lock_guard lock(mu_);
    auto it = mgrs_.find(key);
    if (it != mgrs_.end()) {
      if (auto w = it->second->Fork()) return {w, nullptr};
    }
  }
  auto mgr = std::make_shared<WatcherMgr>(weak_from_this(), opts_.Client, opts_, ctx_->token(), key,
                                          Prefix(name));
  if (Error err = mgr->Load(ctx)) return {nullptr, err};
  std::shared_ptr<WatcherImpl> w;
  {
    std::lock_guard lock(mu_);
    auto it = mgrs_.find(key);
    if (it != mgrs_.end()) {
      if (auto other = it->second->Fork()) return {other, nullptr};  // lost the race
    }
    mgrs_[key] = mgr;
    w = mgr->Fork();
  }
  mgr->Start();
  return {w, nullptr};
}

Error RegistryImpl::Close() {
  if (err_) return err_;
  ctx_->Cancel();
  std::map<std::string, std::shared_ptr<Registrar>> regs;
  std::map<std::string, std::shared_ptr<WatcherMgr>> mgrs;
  {
    std::lock_guard lock(mu_);
    regs.swap(registrars_);
    mgrs.swap(mgrs_);
  }
  for (auto& [id, r] : regs) r->Close();
  // No watch thread outlives the registry's close: one still applying a change would otherwise
  // run on while the program that closed it ends.
  for (auto& [name, m] : mgrs) m->Join();
  if (own_client_) return opts_.Client->Close();
  return nullptr;
}

}  // namespace

int64_t LeaseTTL(std::chrono::nanoseconds retryInterval) {
  return std::chrono::duration_cast<std::chrono::seconds>(retryInterval).count() + 1;
}

#define TARN_OPTION(Name, Field, Type)       \
  Option Name(Type v) {                      \
    return [v](Options& o) { o.Field = v; }; \
  }
TARN_OPTION(WithAddrs, Addrs, std::vector<std::string>)
TARN_OPTION(WithDialTimeout, DialTimeout, std::chrono::nanoseconds)
TARN_OPTION(WithNamespace, Namespace, std::string)
TARN_OPTION(WithTimeout, Timeout, std::chrono::nanoseconds)
TARN_OPTION(WithRetryTimes, RetryTimes, int64_t)
TARN_OPTION(WithRetryInterval, RetryInterval, std::chrono::nanoseconds)
TARN_OPTION(WithContext, Ctx, std::stop_token)
TARN_OPTION(WithClient, Client, std::shared_ptr<etcd::Client>)
#undef TARN_OPTION

Option WithRewatchBackoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max) {
  return [min, max](Options& o) {
    o.RewatchMin = min;
    o.RewatchMax = max;
  };
}

std::shared_ptr<EtcdRegistry> NewRegistry(std::initializer_list<Option> opts) {
  Options o;
  etc::ReadInto("etc.registry.etcd", &o);
  for (const auto& opt : opts) opt(o);
  return std::make_shared<RegistryImpl>(std::move(o));
}

}  // namespace tarn::registry::etcd
