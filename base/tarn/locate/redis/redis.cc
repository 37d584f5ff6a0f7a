#include "tarn/locate/redis/redis.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>

#include "tarn/core/redis/slots.h"
#include "tarn/encoding/json/json.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/locate/redis/locator.h"
#include "tarn/locate/redis/watcher.h"
#include "tarn/log/log.h"

namespace tarn::locate::redis::internal {
namespace {

constexpr const char* kExpiry = "172800";  // 48 h, in seconds

// The locator's writes, each one script call: atomic, and one command that a cluster routes by
// its key. A bind writes its key and renews the expiry together, so that a key never stays
// without its expiry; an unbind removes a binding only while it still names the instance and
// answers {'OK'} when it did ({'NO'} otherwise).
constexpr char kGateBindScript[] = R"(redis.call('SET', KEYS[1], ARGV[1], 'KEEPTTL')
redis.call('EXPIRE', KEYS[1], ARGV[2])
return 1)";

constexpr char kNodeBindScript[] = R"(redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
redis.call('EXPIRE', KEYS[1], ARGV[3])
return 1)";

constexpr char kGateUnbindScript[] = R"(local v = redis.call('GET', KEYS[1])
if v == false or v == '' or v ~= ARGV[1] then
  return {'NO'}
end
redis.call('DEL', KEYS[1])
return {'OK'})";

constexpr char kNodeUnbindScript[] = R"(local v = redis.call('HGET', KEYS[1], ARGV[1])
if v == false or v == '' or v ~= ARGV[2] then
  return {'NO'}
end
redis.call('HDEL', KEYS[1], ARGV[1])
return {'OK'})";

// A binding written back after the store lost it: only where the user has none under that name
// (one that names another node since is the user's newer binding).
constexpr char kNodeRestoreScript[] = R"(if redis.call('HEXISTS', KEYS[1], ARGV[1]) == 1 then
  return {'NO'}
end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
redis.call('EXPIRE', KEYS[1], ARGV[3])
return {'OK'})";

// A shard's marker: set (its time to live renewed) at every check; the answer says whether it was
// there. A marker that was set and is gone tells that the shard lost its data.
constexpr char kMarkScript[] = R"(local had = redis.call('EXISTS', KEYS[1])
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
return had)";

// Keys a step of a reclaim's scan looks at.
constexpr int64_t kReclaimScan = 1000;

// The slot of a key, as a cluster places it.
int SlotOf(const std::string& key) { return tarn::redis::CommandSlot({"GET", key}).first; }

// A text whose slot lies in the range (a marker's key tag), or "" when none is found.
std::string TagIn(const SlotRange& range) {
  for (int i = 0; i < (1 << 22); ++i) {
    std::string tag = std::to_string(i);
    int slot = SlotOf(tag);
    if (slot >= range.first && slot <= range.second) return tag;
  }
  return {};
}

// This locator's mark: random, so that markers of processes sharing a store never meet.
std::string NewMark() {
  std::random_device rd;
  uint64_t v = (static_cast<uint64_t>(rd()) << 32) | rd();
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
  return out;
}

// Writes posted together and awaited together: how many took effect, and the first failure.
class PostedWrites {
 public:
  // The completion of w, which is posted next.
  static std::function<void(Error)> Then(const std::shared_ptr<PostedWrites>& self,
                                         const Write* w) {
    {
      std::lock_guard l(self->mu_);
      ++self->left_;
    }
    // A write posted without a token is completed by its batch alone: it is there while this runs.
    return [self, w](Error e) {
      std::lock_guard l(self->mu_);
      if (e && !self->err_) self->err_ = e;
      if (!e && w->took) ++self->took_;
      if (--self->left_ == 0) self->cv_.notify_all();
    };
  }
  // Waits for every write posted so far: how many took effect, and the first failure
  // (ErrCanceled when st ends first).
  std::pair<size_t, Error> Wait(std::stop_token st) {
    std::unique_lock l(mu_);
    if (!cv_.wait(l, st, [&] { return left_ == 0; })) return {took_, tarn::redis::ErrCanceled()};
    return {took_, err_};
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  size_t left_ = 0;
  size_t took_ = 0;
  Error err_;
};

// A match pattern that matches s itself.
std::string GlobQuote(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The user of a node key (head, the user id as the locator writes it, tail), or none for
// another key.
std::optional<int64_t> UserOf(std::string_view key, std::string_view head, std::string_view tail) {
  if (key.size() <= head.size() + tail.size() || !key.starts_with(head) || !key.ends_with(tail)) {
    return std::nullopt;
  }
  std::string_view id = key.substr(head.size(), key.size() - head.size() - tail.size());
  int64_t uid = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), uid);
  if (ec != std::errc() || end != id.data() + id.size() || std::to_string(uid) != id) {
    return std::nullopt;
  }
  return uid;
}

}  // namespace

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
    auto [client, err] = tarn::redis::Client::New(std::move(ro));
    if (err) {
      err_ = err;
      return;
    }
    opts.Client = client;
    own_client_ = true;
  }
  opts_ = std::move(opts);
  ctx_.emplace(opts_.Ctx);
  batch_.emplace(*opts_.Client, ctx_->token(), [this](Write& w) {
    Prepare(w, kNodeBindScript, {NodeKey(w.uid), w.name, w.nid, kExpiry}, false,
            EventType::BindNode, w.uid, w.nid, w.name);
  });
  mark_ = NewMark();
  reclaims_ = std::make_shared<Reclaims>(
      opts_.UnbindRetryMin, opts_.UnbindRetryMax,
      [this](std::stop_token st, const std::string& nid, const std::vector<std::string>& names) {
        return Sweep(st, nid, names);
      },
      [this](std::stop_token st, const Reclaims::Scope& scope) { return Restore(st, scope); },
      [this](std::stop_token st) { return Check(st); }, opts_.StoreCheck);
  unbinds_ = std::make_shared<Unbinds>(
      opts_,
      [this](const Unbinds::Item& i, std::function<void(Error)> done) {
        auto w = std::make_unique<Write>();
        if (i.gate) {
          Prepare(*w, kGateUnbindScript, {GateKey(i.uid), i.id}, true, EventType::UnbindGate, i.uid,
                  i.id, "");
        } else {
          Prepare(*w, kNodeUnbindScript, {NodeKey(i.uid), i.name, i.id}, true,
                  EventType::UnbindNode, i.uid, i.id, i.name);
        }
        w->then = std::move(done);
        batch_->Post(std::move(w));
      },
      // A retry's last attempt may end on a task after the locator has gone.
      [r = std::weak_ptr<Reclaims>(reclaims_)](const Unbinds::Item& i) {
        auto reclaims = r.lock();
        if (reclaims && !i.gate) reclaims->GivenUp(i.id, i.name);
      });
}

LocatorImpl::~LocatorImpl() {
  std::map<std::string, std::shared_ptr<WatcherMgr>> mgrs;
  {
    std::lock_guard lock(mu_);
    mgrs.swap(mgrs_);
  }
  if (ctx_) ctx_->Cancel();
  if (reclaims_) reclaims_->Close();
  if (unbinds_) unbinds_->Close();
}

void LocatorImpl::Retry(bool gate, int64_t uid, std::string_view name, std::string_view id,
                        const Error& err) {
  // Under an id another process holds, nothing is retried.
  if (ctx_->token().stop_requested() || err == Batcher::ErrIdTaken()) return;
  unbinds_->Add({gate, uid, std::string(name), std::string(id)}, err);
}

Error LocatorImpl::Apply(std::stop_token ctx, const char* script,
                         std::vector<std::string> keysAndArgs, bool conditional, EventType type,
                         int64_t uid, std::string_view insID, std::string_view name) {
  Write w;
  Prepare(w, script, std::move(keysAndArgs), conditional, type, uid, insID, name);
  return batch_->Do(ctx, w);
}

void LocatorImpl::Prepare(Write& w, const char* script, std::vector<std::string> keysAndArgs,
                          bool conditional, EventType type, int64_t uid, std::string_view insID,
                          std::string_view name) const {
  Event ev;
  ev.UID = uid;
  ev.Type = type;
  ev.InsID = std::string(insID);
  bool gate = type == EventType::BindGate || type == EventType::UnbindGate;
  ev.InsKind = gate ? "gate" : "node";
  if (!gate) {
    ev.InsName = std::string(name);
    w.nid = std::string(insID);  // what the node id's standing decides (a copy: insID may view it)
  }
  w.argv = {"EVAL", script, "1"};
  for (auto& s : keysAndArgs) w.argv.push_back(std::move(s));
  w.conditional = conditional;
  auto [payload, err] = json::Marshal(ev);
  if (err) {
    log::Errorf("location event broadcast failed: %v", err);
  } else {
    w.channel = Channel(ev.InsKind);
    w.payload = std::move(payload);
  }
}

Error LocatorImpl::BindGate(std::stop_token ctx, int64_t uid, std::string_view gid) {
  if (err_) return err_;
  unbinds_->Cancel(true, uid, "");
  return Apply(ctx, kGateBindScript, {GateKey(uid), std::string(gid), kExpiry}, false,
               EventType::BindGate, uid, gid, "");
}

Error LocatorImpl::BindNode(std::stop_token ctx, int64_t uid, std::string_view name,
                            std::string_view nid) {
  if (err_) return err_;
  unbinds_->Cancel(false, uid, name);
  const uint64_t gen = Hold(uid, name, nid);
  Write w;
  Prepare(w, kNodeBindScript, {NodeKey(uid), std::string(name), std::string(nid), kExpiry}, false,
          EventType::BindNode, uid, nid, name);
  w.err = batch_->Do(ctx, w);
  return Settle(uid, std::string(name), gen, w);
}

Error LocatorImpl::Settle(int64_t uid, const std::string& name, uint64_t gen, const Write& w) {
  if (!w.err) return nullptr;
  if (!w.unreached) {
    Unhold(uid, name, gen);
    return w.err;
  }
  Owe(uid, name, gen, true);
  reclaims_->Kept(w.err);
  return nullptr;
}

void LocatorImpl::Owe(int64_t uid, const std::string& name, uint64_t gen, bool owed) {
  std::lock_guard l(held_mu_);
  auto it = held_.find({uid, name});
  if (it != held_.end() && it->second.gen == gen) it->second.owed = owed;
}

void LocatorImpl::BindNodeAsync(int64_t uid, std::string_view name, std::string_view nid,
                                std::function<void(Error)> then) {
  if (!then) then = [](Error) {};
  if (err_) {
    then(err_);
    return;
  }
  unbinds_->Cancel(false, uid, name);
  auto w = std::make_unique<Write>();
  w->described = true;
  w->uid = uid;
  w->name = name;
  w->nid = nid;
  // The write is there while its completion runs.
  w->then = [self = weak_from_this(), raw = w.get(), uid, name = std::string(name),
             gen = Hold(uid, name, nid), then = std::move(then)](Error err) {
    if (err) {
      auto loc = self.lock();
      raw->err = err;
      if (loc) {
        err = loc->Settle(uid, name, gen, *raw);
      }
    }
    then(std::move(err));
  };
  batch_->Post(std::move(w));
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

// A failed unbind is also handed to the retries: the caller hears of the failure, and the binding
// goes once Redis answers again (or is left when it names another instance by then). One that
// its caller cancelled is not.
Error LocatorImpl::UnbindGate(std::stop_token ctx, int64_t uid, std::string_view gid) {
  if (err_) return err_;
  Error err = Apply(ctx, kGateUnbindScript, {GateKey(uid), std::string(gid)}, true,
                    EventType::UnbindGate, uid, gid, "");
  if (err && !ctx.stop_requested()) Retry(true, uid, "", gid, err);
  return err;
}

Error LocatorImpl::UnbindNode(std::stop_token ctx, int64_t uid, std::string_view name,
                              std::string_view nid) {
  if (err_) return err_;
  Release(uid, name, nid);
  Error err = Apply(ctx, kNodeUnbindScript, {NodeKey(uid), std::string(name), std::string(nid)},
                    true, EventType::UnbindNode, uid, nid, name);
  if (err && !ctx.stop_requested()) Retry(false, uid, name, nid, err);
  if (err && ctx.stop_requested()) GivenUp(name, nid);
  return err;
}

// Posted: many callers' unbinds (a closing node's users) go in batches of many. A failed one is
// handed to the retries, as a waiting caller's is, before its outcome runs.
void LocatorImpl::UnbindNodeAsync(std::stop_token ctx, int64_t uid, std::string_view name,
                                  std::string_view nid, std::function<void(Error)> then) {
  if (!then) then = [](Error) {};
  if (err_) {
    then(err_);
    return;
  }
  Release(uid, name, nid);
  // Made here, on the poster's thread: the posters of many unbinds (a close's workers) share
  // the work of the batcher's thread.
  auto w = std::make_unique<Write>();
  Prepare(*w, kNodeUnbindScript, {NodeKey(uid), std::string(name), std::string(nid)}, true,
          EventType::UnbindNode, uid, nid, name);
  w->ctx = ctx;
  w->then = [self = weak_from_this(), ctx, uid, name = std::string(name), nid = std::string(nid),
             then = std::move(then)](Error err) {
    if (err) {
      if (auto loc = self.lock()) {
        if (!ctx.stop_requested()) {
          loc->Retry(false, uid, name, nid, err);
        } else {
          loc->GivenUp(name, nid);
        }
      }
    }
    then(std::move(err));
  };
  batch_->Post(std::move(w));
}

void LocatorImpl::AfterUnbindNode(int64_t uid, std::string_view name, std::string_view nid,
                                  std::function<void()> done) {
  if (err_) {
    done();
    return;
  }
  unbinds_->After(false, uid, name, nid, std::move(done));
}

void LocatorImpl::Stand(std::string_view nid, IdStanding standing) {
  if (err_ || nid.empty()) return;
  batch_->Stand(nid, standing);
  if (standing != IdStanding::Taken) return;
  // The bindings under nid are the other process's now: none is reclaimed or written back here.
  reclaims_->Disown(nid);
  std::lock_guard l(held_mu_);
  std::erase_if(held_, [&](const auto& e) { return e.second.nid == nid; });
}

void LocatorImpl::Reclaim(std::string_view nid, std::vector<std::string> names) {
  if (err_ || nid.empty() || names.empty()) return;
  reclaims_->Own(nid, names);
}

uint64_t LocatorImpl::Hold(int64_t uid, std::string_view name, std::string_view nid) {
  uint64_t gen;
  bool first;
  {
    std::lock_guard l(held_mu_);
    Held& h = held_[{uid, std::string(name)}];
    h.nid = nid;
    h.gen = gen = ++held_gen_;
    h.owed = false;
    first = gen == 1;
  }
  if (first) reclaims_->Held();  // the checks of the store begin
  return gen;
}

void LocatorImpl::Unhold(int64_t uid, const std::string& name, uint64_t gen) {
  std::lock_guard l(held_mu_);
  auto it = held_.find({uid, name});
  if (it != held_.end() && it->second.gen == gen) held_.erase(it);
}

void LocatorImpl::Release(int64_t uid, std::string_view name, std::string_view nid) {
  std::lock_guard l(held_mu_);
  auto it = held_.find({uid, std::string(name)});
  if (it != held_.end() && it->second.nid == nid) held_.erase(it);
}

void LocatorImpl::GivenUp(std::string_view name, std::string_view nid) {
  reclaims_->GivenUp(nid, name);
}

// Reads a step's keys, then queues the removals under held_mu_, where a bind notes itself before
// it is queued: a binding this locator holds is never removed, and one it makes after the check
// is written after the removal. Each removal compares before it deletes, so a binding another
// node wrote since the read stays too. A step's removals are through before the next step.
std::pair<size_t, Error> LocatorImpl::Sweep(std::stop_token st, const std::string& nid,
                                            const std::vector<std::string>& names) {
  const std::string head = opts_.Prefix + ":locate:user:", tail = ":node";
  size_t removed = 0;
  Error err = client().Scan(
      st, GlobQuote(head) + "*" + GlobQuote(tail), kReclaimScan,
      [&](const std::vector<std::string>& keys) -> Error {
        std::vector<tarn::redis::Argv> reads;
        std::vector<int64_t> uids;
        for (const auto& key : keys) {
          std::optional<int64_t> uid = UserOf(key, head, tail);
          if (!uid) continue;
          tarn::redis::Argv read{"HMGET", key};
          read.insert(read.end(), names.begin(), names.end());
          reads.push_back(std::move(read));
          uids.push_back(*uid);
        }
        if (reads.empty()) return nullptr;
        auto [replies, rerr] = client().Pipeline(st, reads);
        if (replies.size() != reads.size()) {
          return rerr ? rerr : NewTextError("locate: unexpected reply count");
        }
        auto step = std::make_shared<PostedWrites>();
        {
          std::lock_guard hl(held_mu_);
          for (size_t i = 0; i < replies.size(); ++i) {
            const tarn::redis::Reply& r = replies[i];
            // Another key that looks like a node key: not a binding.
            if (r.type != tarn::redis::Reply::Type::Array || r.elements.size() != names.size()) {
              continue;
            }
            for (size_t j = 0; j < names.size(); ++j) {
              if (r.elements[j].IsNil() || r.elements[j].str != nid) continue;
              auto h = held_.find({uids[i], names[j]});
              if (h != held_.end() && h->second.nid == nid) continue;
              auto w = std::make_unique<Write>();
              Prepare(*w, kNodeUnbindScript, {NodeKey(uids[i]), names[j], nid}, true,
                      EventType::UnbindNode, uids[i], nid, names[j]);
              w->then = PostedWrites::Then(step, w.get());
              batch_->Post(std::move(w));
            }
          }
        }
        auto [took, werr] = step->Wait(st);
        removed += took;
        return werr;
      });
  return {removed, err};
}

// The bindings kept, and those held in scope, when it begins, a batch at a time: each is checked
// and its write queued under held_mu_, as a reclaim's removals are, so an unbind or a new bind of
// the user made meanwhile is written after it. One unbound or bound again since is left to its own
// write. A kept binding is written as its bind would have been; one written before is written
// back only where the user has none under that name.
Reclaims::Restored LocatorImpl::Restore(std::stop_token st, const Reclaims::Scope& scope) {
  auto inScope = [&](const HeldKey& key, const Held& h) {
    if (h.owed || scope.all) return true;
    const int slot = SlotOf(NodeKey(key.uid));
    return std::any_of(scope.slots.begin(), scope.slots.end(),
                       [&](const SlotRange& r) { return slot >= r.first && slot <= r.second; });
  };
  std::vector<std::pair<HeldKey, Held>> held;
  {
    std::lock_guard hl(held_mu_);
    for (const auto& [key, h] : held_) {
      if (h.owed || scope.all || !scope.slots.empty()) held.emplace_back(key, h);
    }
  }
  std::erase_if(held, [&](const auto& e) { return !inScope(e.first, e.second); });
  Reclaims::Restored out;
  for (const auto& e : held) ++(e.second.owed ? out.kept : out.held);
  auto keptWritten = std::make_shared<std::atomic<size_t>>(0);
  for (size_t at = 0; at < held.size(); at += kMaxBatch) {
    auto step = std::make_shared<PostedWrites>();
    {
      std::lock_guard hl(held_mu_);
      for (size_t i = at; i < std::min(held.size(), at + kMaxBatch); ++i) {
        const auto& [key, was] = held[i];
        auto h = held_.find(key);
        if (h == held_.end() || h->second.gen != was.gen) continue;
        auto w = std::make_unique<Write>();
        Prepare(*w, was.owed ? kNodeBindScript : kNodeRestoreScript,
                {NodeKey(key.uid), key.name, was.nid, kExpiry}, !was.owed, EventType::BindNode,
                key.uid, was.nid, key.name);
        auto counted = PostedWrites::Then(step, w.get());
        if (was.owed) {
          w->then = [self = weak_from_this(), raw = w.get(), key, gen = was.gen, keptWritten,
                     counted = std::move(counted)](Error err) {
            if (!err && raw->took) {
              ++*keptWritten;
              if (auto loc = self.lock()) loc->Owe(key.uid, key.name, gen, false);
            }
            counted(std::move(err));
          };
        } else {
          w->then = std::move(counted);
        }
        batch_->Post(std::move(w));
      }
    }
    auto [took, err] = step->Wait(st);
    out.written += took;
    if (err) {
      out.err = err;
      break;
    }
  }
  out.keptWritten = keptWritten->load();
  out.written -= out.keptWritten;
  return out;
}

std::pair<std::vector<SlotRange>, Error> LocatorImpl::Check(std::stop_token st) {
  std::vector<SlotRange> ranges;
  if (client().IsCluster()) {
    auto [slots, err] = client().Do(st, {"CLUSTER", "SLOTS"});
    if (err) return {{}, err};
    for (const auto& r : slots.elements) {
      if (r.elements.size() < 2 || r.elements[0].type != tarn::redis::Reply::Type::Integer ||
          r.elements[1].type != tarn::redis::Reply::Type::Integer) {
        continue;
      }
      ranges.emplace_back(static_cast<int>(r.elements[0].integer),
                          static_cast<int>(r.elements[1].integer));
    }
  } else {
    ranges.emplace_back(0, tarn::redis::kSlots - 1);
  }
  const std::string ttl = std::to_string(std::max<int64_t>(
      60, 10 * std::chrono::duration_cast<std::chrono::seconds>(opts_.StoreCheck).count()));
  std::vector<tarn::redis::Argv> marks;
  std::vector<std::string> keys;
  std::vector<SlotRange> marked;
  for (const SlotRange& r : ranges) {
    auto tag = tags_.find(r);
    if (tag == tags_.end()) tag = tags_.emplace(r, TagIn(r)).first;
    if (tag->second.empty()) continue;
    keys.push_back(opts_.Prefix + ":locate:alive:" + mark_ + ":{" + tag->second + "}");
    marks.push_back({"EVAL", kMarkScript, "1", keys.back(), "1", ttl});
    marked.push_back(r);
  }
  if (marks.empty()) return {{}, NewTextError("locate: no slots to check")};
  auto [replies, err] = client().Pipeline(st, marks);
  std::vector<SlotRange> lost;
  for (size_t i = 0; i < replies.size() && i < marks.size(); ++i) {
    if (replies[i].type != tarn::redis::Reply::Type::Integer) continue;
    // A marker never set here is set now: nothing was lost that this locator knew of.
    if (replies[i].integer == 0 && marked_.count(keys[i])) lost.push_back(marked[i]);
    marked_.insert(keys[i]);
  }
  if (!err && replies.size() < marks.size()) err = NewTextError("locate: unexpected reply count");
  return {std::move(lost), err};
}

void LocatorImpl::StoreBack() {
  if (reclaims_) reclaims_->StoreBack();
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
  // Open once Redis confirmed it: one that takes the connection and never answers is away.
  if (Error err = sub->SubscribeConfirmed(ctx, channels, client().options().ReadTimeout)) {
    IgnoreOnTeardown(sub->Close());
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
        IgnoreOnTeardown(sub->Close());
        return {other, nullptr};
      }
    }
    mgrs_[key] = mgr;
    w = mgr->Fork();
  }
  mgr->Start();
  return {w, nullptr};
}

}  // namespace tarn::locate::redis::internal

namespace tarn::locate::redis {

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

Option WithStoreCheck(std::chrono::nanoseconds every) {
  return [every](Options& o) { o.StoreCheck = every; };
}

Option WithUnbindRetry(int64_t retries, std::chrono::nanoseconds min,
                       std::chrono::nanoseconds max) {
  return [retries, min, max](Options& o) {
    o.UnbindRetries = retries;
    o.UnbindRetryMin = min;
    o.UnbindRetryMax = max;
  };
}

std::shared_ptr<Locator> NewLocator(std::initializer_list<Option> opts) {
  Options o;
  etc::ReadInto("etc.locate.redis", &o);
  for (const auto& opt : opts) opt(o);
  return std::make_shared<internal::LocatorImpl>(std::move(o));
}

}  // namespace tarn::locate::redis
