/*
 * Carries session calls to the gates that hold the connections. A call that names a gate goes
 * straight to it through BuildClient; a user call without one first finds the user's gate, from
 * the sources_ cache or else the locator, and DoRPC tries once more if that gate reports a miss.
 * Calls for every gate walk the dispatcher's endpoints and merge the results. PushAsync queues
 * pushes per user for a lookup task instead of blocking on the locator. Two watches feed the cache
 * and the dispatcher's table.
 */
#include "tarn/internal/link/gate_linker.h"

#include <chrono>
#include <mutex>

#include "tarn/errors/errors.h"
#include "tarn/errors/fixed.h"
#include "tarn/internal/link/pack.h"
#include "tarn/log/log.h"
#include "tarn/utils/xcall/xcall.h"

namespace tarn::link {

using namespace std::chrono_literals;

namespace {
// Keeps the first error of a fan-out.
void Keep(Error& first, const Error& err) {
  if (err && !first) first = err;
}
}  // namespace

// An empty string means that the user's gate is not cached, so callers test for that.
std::string GateCache::Load(int64_t uid) const {
  std::shared_lock lock(mu_);
  auto it = sources_.find(uid);
  return it == sources_.end() ? std::string() : it->second;
}

void GateCache::Store(int64_t uid, std::string gid) {
  std::unique_lock lock(mu_);
  sources_[uid] = std::move(gid);
}

void GateCache::Delete(int64_t uid) {
  std::unique_lock lock(mu_);
  sources_.erase(uid);
}

// The dispatcher is set up through the opts_ member because the parameter has already been moved
// from, so opts_ must stay declared before dispatcher_.
GateLinker::GateLinker(std::stop_token ctx, std::shared_ptr<const Options> opts,
                       std::shared_ptr<GateBuilder> builder)
    : opts_(std::move(opts)),
      builder_(std::move(builder)),
      dispatcher_(opts_->Dispatch),
      tasks_(ctx) {}

GateLinker::~GateLinker() { tasks_.Close(); }

// Tasks are closed first, since their pushes use the builder. The closed flag keeps a BuildClient
// call under way from filling the list again after it was cleared.
void GateLinker::Close() {
  tasks_.Close();
  {
    std::lock_guard l(recent_.mu);
    recent_.closed = true;
    recent_.list.clear();
  }
  builder_->Close();
}

// Returns a cached gate without checking that it still holds the user; DoRPC drops the entry on a
// miss. Only a gate that was found is cached, so an unknown user is looked up anew.
std::pair<std::string, Error> GateLinker::Locate(std::stop_token ctx, int64_t uid) {
  if (!opts_->Locator) return {{}, errors::ErrNotFoundLocator};
  if (std::string gid = sources_.Load(uid); !gid.empty()) return {gid, nullptr};
  auto [gid, err] = opts_->Locator->LocateGate(ctx, uid);
  if (err) return {{}, err};
  if (gid.empty()) return {{}, errors::ErrNotFoundUserLocation};
  sources_.Store(uid, gid);
  return {gid, nullptr};
}

// Fills one result per uid in the order given, with a single locator call for those not cached.
// For uids 7, 8 and 9 with only 8 cached, ask is {7, 9} and where is {0, 2}, so the locator's
// second answer lands in out[2].
std::vector<GateLinker::Located> GateLinker::LocateMany(std::stop_token ctx,
                                                        const std::vector<int64_t>& uids) {
  std::vector<Located> out(uids.size());
  if (!opts_->Locator) {
    for (auto& l : out) l.second = errors::ErrNotFoundLocator;
    return out;
  }
  std::vector<int64_t> ask;
  std::vector<size_t> where;
  for (size_t i = 0; i < uids.size(); ++i) {
    out[i].first = sources_.Load(uids[i]);
    if (out[i].first.empty()) {
      ask.push_back(uids[i]);
      where.push_back(i);
    }
  }
  if (ask.empty()) return out;
  auto [gids, err] = opts_->Locator->LocateGates(ctx, ask);
  // Answers are matched by position, so with another length none can be assigned: every asked user
  // gets the error, while results from the cache stand.
  if (!err && gids.size() != ask.size()) err = errors::NewError("locate: answer of another length");
  for (size_t k = 0; k < ask.size(); ++k) {
    Located& l = out[where[k]];
    if (err) {
      l.second = err;
    } else if (gids[k].empty()) {
      l.second = errors::ErrNotFoundUserLocation;
    } else {
      sources_.Store(ask[k], gids[k]);
      l.first = std::move(gids[k]);
    }
  }
  return out;
}

std::tuple<std::string, bool, Error> GateLinker::Ask(std::stop_token ctx, std::string_view gid,
                                                     int64_t uid) {
  auto [located, err] = Locate(ctx, uid);
  if (err) return {{}, false, err};
  bool same = located == gid;
  return {std::move(located), same, nullptr};
}

bool GateLinker::Has(std::string_view gid) const { return !dispatcher_.FindEndpoint(gid).second; }

bool GateLinker::Lists(std::string_view gid) const { return Listed(gid) != nullptr; }

// An instance found under this id but with another kind's name counts as absent, so a node's id
// gives null.
registry::InstancePtr GateLinker::Listed(std::string_view gid) const {
  registry::InstancePtr ins = dispatcher_.FindInstance(gid);
  return ins && ins->Name == cluster::String(cluster::Kind::Gate) ? ins : nullptr;
}

std::pair<registry::Instances, Error> GateLinker::FetchGateList(
    std::stop_token ctx, const std::vector<cluster::State>& states) {
  if (!opts_->Registry) return {{}, errors::NewError("link: no registry configured")};
  auto [list, err] = opts_->Registry->Services(ctx, cluster::String(cluster::Kind::Gate));
  if (err) return {std::move(list), err};
  return {InStates(std::move(list), states), nullptr};
}

// Resolves the gate id to an address and has the builder make the client, after first trying a
// short list of recent results. A remembered client is reused only if the dispatcher's version is
// unchanged, the weak pointer still locks and the connection is open.
std::pair<std::shared_ptr<GateClient>, Error> GateLinker::BuildClient(std::string_view gid) {
  if (gid.empty()) return {nullptr, errors::ErrInvalidGID};
  // The version first: tables published after it make the entry found under it stale.
  uint64_t version = dispatcher_.Version();
  {
    std::lock_guard l(recent_.mu);
    if (!recent_.closed && recent_.version == version) {
      for (const Resolved& r : recent_.list) {
        if (r.gid != gid) continue;
        if (auto cli = r.cli.lock(); cli && cli->Open()) return {std::move(cli), nullptr};
        break;
      }
    }
  }
  auto [ep, err] = dispatcher_.FindEndpoint(gid);
  if (err) return {nullptr, err};
  auto [cli, berr] = builder_->Build(ep.Address());
  if (berr) return {nullptr, berr};
  std::lock_guard l(recent_.mu);
  if (recent_.closed) return {std::move(cli), nullptr};
  // An id may lead to another address under another version, so the whole list goes and the
  // overwrite position returns to the front.
  if (recent_.version != version) {
    recent_.version = version;
    recent_.list.clear();
    recent_.next = 0;
  }
  // The gid may be listed already, with a client that closed or expired or one added while the
  // lock was free. Replacing it keeps one entry per gate, which the search above relies on.
  for (Resolved& r : recent_.list) {
    if (r.gid == gid) {
      r.cli = cli;
      return {std::move(cli), nullptr};
    }
  }
  if (recent_.list.size() < kRecent) {
    recent_.list.push_back({std::string(gid), cli});
  } else {
    recent_.list[recent_.next] = {std::string(gid), cli};
    recent_.next = (recent_.next + 1) % kRecent;
  }
  return {std::move(cli), nullptr};
}

// Makes the call at the user's gate and, after a miss, once more at the gate the next lookup
// names. With gate a cached but the user moved to b, the first pass calls a and drops the cache
// entry, and the second calls b. A result passed as first replaces only the first lookup; an error
// in it ends the call.
GateLinker::Reply GateLinker::DoRPC(std::stop_token ctx, int64_t uid, const Call& call,
                                    std::optional<Located> first) {
  std::string tried;
  Reply last;
  for (int i = 0; i < 2; ++i) {
    auto [gid, err] = (i == 0 && first) ? std::move(*first) : Locate(ctx, uid);
    if (err) return Reply{.err = err};
    // The fresh lookup names the gate that just missed, so calling it again would gain nothing.
    // Its reply is returned with the error cleared, which lets an Unbind of a user already gone
    // succeed.
    if (gid == tried) {
      last.err = nullptr;
      return last;
    }
    auto [cli, berr] = BuildClient(gid);
    if (berr) return Reply{.err = berr};
    last = call(*cli);
    tried = std::move(gid);
    // A reply without a miss is final, errors included, so a failed call is not repeated.
    if (!last.miss) return last;
    // The gate no longer holds the user: ask the locator again.
    sources_.Delete(uid);
  }
  return last;
}

// The caller chooses the gate, so no lookup is made, and the cache learns of it only after the
// bind succeeded.
Error GateLinker::Bind(std::stop_token ctx, std::string_view gid, int64_t cid, int64_t uid) {
  auto [cli, err] = BuildClient(gid);
  if (err) return err;
  auto [miss, cerr] = cli->Bind(ctx, cid, uid);
  (void)miss;
  if (cerr) return cerr;
  sources_.Store(uid, std::string(gid));
  return nullptr;
}

Error GateLinker::Unbind(std::stop_token ctx, int64_t uid) {
  Reply r = DoRPC(ctx, uid, [&](GateClient& c) {
    auto [miss, err] = c.Unbind(ctx, uid);
    return Reply{.miss = miss, .err = err};
  });
  if (r.err) return r.err;
  // DoRPC may have cached the gate during its own lookup, so the entry is removed after the call,
  // and here only on success.
  sources_.Delete(uid);
  return nullptr;
}

std::pair<cluster::State, Error> GateLinker::GetState(std::stop_token ctx, std::string_view gid) {
  auto [cli, err] = BuildClient(gid);
  if (err) return {cluster::State::Shut, err};
  return cli->GetState(ctx);
}

Error GateLinker::SetState(std::stop_token ctx, std::string_view gid, cluster::State state) {
  auto [cli, err] = BuildClient(gid);
  if (err) return err;
  return cli->SetState(ctx, state);
}

namespace {
enum class Road { Direct, ByUser };

// conn: the given gate; user: the given gate, else each user's own; any other kind: refused.
[[nodiscard]] std::pair<Road, Error> RoadOf(session::Kind kind, const std::string& gid) {
  switch (kind) {
    case session::Kind::Conn:
      if (gid.empty()) return {Road::Direct, errors::ErrInvalidGID};
      return {Road::Direct, nullptr};
    case session::Kind::User:
      return {gid.empty() ? Road::ByUser : Road::Direct, nullptr};
    default:
      return {Road::Direct, errors::ErrInvalidSessionKind};
  }
}
}  // namespace

std::pair<std::string, Error> GateLinker::GetIP(std::stop_token ctx,
                                                const cluster::GetIPArgs& args) {
  auto [road, err] = RoadOf(args.Kind, args.GID);
  if (err) return {{}, err};
  if (road == Road::Direct) {
    auto [cli, berr] = BuildClient(args.GID);
    if (berr) return {{}, berr};
    auto [ip, miss, cerr] = cli->GetIP(ctx, args.Kind, args.Target);
    (void)miss;
    return {std::move(ip), cerr};
  }
  Reply r = DoRPC(ctx, args.Target, [&](GateClient& c) {
    auto [ip, miss, cerr] = c.GetIP(ctx, session::Kind::User, args.Target);
    return Reply{.miss = miss, .err = cerr, .ip = std::move(ip)};
  });
  return {std::move(r.ip), r.err};
}

std::pair<bool, Error> GateLinker::IsOnline(std::stop_token ctx,
                                            const cluster::IsOnlineArgs& args) {
  auto [road, err] = RoadOf(args.Kind, args.GID);
  if (err) return {false, err};
  if (road == Road::Direct) {
    auto [cli, berr] = BuildClient(args.GID);
    if (berr) return {false, berr};
    auto [miss, online, cerr] = cli->IsOnline(ctx, args.Kind, args.Target);
    (void)miss;
    return {online, cerr};
  }
  // Here the miss flag is the first of the two bools, and setting it in the reply is what triggers
  // the second attempt.
  Reply r = DoRPC(ctx, args.Target, [&](GateClient& c) {
    auto [miss, online, cerr] = c.IsOnline(ctx, args.Kind, args.Target);
    return Reply{.miss = miss, .err = cerr, .online = online};
  });
  return {r.online, r.err};
}

Error GateLinker::Disconnect(std::stop_token ctx, const cluster::DisconnectArgs& args) {
  auto [road, err] = RoadOf(args.Kind, args.GID);
  if (err) return err;
  if (road == Road::Direct) {
    auto [cli, berr] = BuildClient(args.GID);
    if (berr) return berr;
    return cli->Disconnect(ctx, args.Kind, args.Target, args.Force);
  }
  return DoRPC(
             ctx, args.Target,
             [&](GateClient& c) {
               return Reply{.err = c.Disconnect(ctx, session::Kind::User, args.Target, args.Force)};
             })
      .err;
}

Error GateLinker::Push(std::stop_token ctx, const cluster::PushArgs& args) {
  auto [road, err] = RoadOf(args.Kind, args.GID);
  if (err) return err;
  if (!args.Message) return errors::ErrInvalidMessage;
  if (road == Road::Direct) {
    auto [cli, berr] = BuildClient(args.GID);
    if (berr) return berr;
    auto [pkt, perr] = PackPacket(*opts_, *args.Message, true);
    if (perr) return perr;
    return cli->PushCopy(ctx, args.Kind, args.Target, pkt);
  }
  auto [gid, lerr] = Locate(ctx, args.Target);
  if (lerr) return lerr;
  return PushTo(ctx, args.Target, gid, *args.Message);
}

// Starts DoRPC with the gate already known, which saves a second lookup. The message is packed
// only once a client for the gate exists.
Error GateLinker::PushTo(std::stop_token ctx, int64_t uid, const std::string& gid,
                         const cluster::Message& message) {
  return DoRPC(
             ctx, uid,
             [&](GateClient& c) {
               auto [pkt, perr] = PackPacket(*opts_, message, true);
               if (perr) return Reply{.err = perr};
               return Reply{.err = c.PushCopy(ctx, session::Kind::User, uid, pkt)};
             },
             Located{gid, nullptr})
      .err;
}

namespace {
// Never destroyed: a push's outcome may still be handed on at exit.
TARN_NEVER_DESTROYED(Error, ErrPushBacklog,
                     errors::NewError("link: too many pushes wait for their users' gates"));
}  // namespace

// Sends at once when a gate is named or cached; otherwise the push waits for RunLookups. Refusals
// and immediate sends call then on this thread before returning, a queued push leaves it to the
// lookup task. A null then is allowed.
void GateLinker::PushAsync(const cluster::PushArgs& args, std::function<void(Error)> then) {
  // Holds then by reference, so it must not be used once then has been moved into the queue.
  auto done = [&then](Error err) {
    if (then) xcall::Call([&] { then(std::move(err)); });
  };
  auto [road, err] = RoadOf(args.Kind, args.GID);
  if (!err && !args.Message) err = errors::ErrInvalidMessage;
  if (err) return done(err);
  if (road == Road::Direct) return done(Push({}, args));
  if (!opts_->Locator) return done(errors::ErrNotFoundLocator);
  const int64_t uid = args.Target;
  {
    std::unique_lock l(waiting_.mu);
    if (waiting_.closed) {
      // The lock is released before the callback, which may itself push and would block on the
      // same mutex.
      l.unlock();
      return done(errors::ErrClientClosed);
    }
    auto it = waiting_.users.find(uid);
    // A listed user must queue even when its gate is cached, since RunLookups stores the gate
    // before the waiting pushes have gone and a direct send would overtake them.
    if (it == waiting_.users.end()) {
      // Nothing of this user waits: a cached gate takes the push now.
      if (std::string gid = sources_.Load(uid); !gid.empty()) {
        l.unlock();
        return done(PushTo({}, uid, gid, *args.Message));
      }
    }
    // Either limit refuses the new push and leaves the queue as it is. Pushes that FinishWaiting
    // has taken out no longer count.
    if (waiting_.pushes >= kMaxWaitingPushes ||
        (it != waiting_.users.end() && it->second.pushes.size() >= kMaxWaitingPerUser)) {
      l.unlock();
      return done(ErrPushBacklog);
    }
    if (it == waiting_.users.end()) {
      // One lookup task serves all users and starts with the first push that has to wait. Its
      // wake-up takes the mutex so that it cannot fall between the worker's check for a stop and
      // its sleep, where it would be lost.
      if (!waiting_.started) {
        waiting_.started = tasks_.Go([this](std::stop_token st) { RunLookups(st); },
                                     [this] {
                                       std::lock_guard wl(waiting_.mu);
                                       waiting_.cv.notify_all();
                                     });
        if (!waiting_.started) {
          l.unlock();
          return done(errors::ErrClientClosed);
        }
      }
      // Only a user's first waiting push adds a lookup and sets the deadline. Three pushes to user
      // 7 before the lookup give one entry in lookup and three in its pushes.
      it = waiting_.users.emplace(uid, UserWaiting{}).first;
      it->second.giveUp = std::chrono::steady_clock::now() + kLocateRetryFor;
      waiting_.lookup.push_back(uid);
    }
    it->second.pushes.push_back({args.Message, std::move(then)});
    ++waiting_.pushes;
  }
  waiting_.cv.notify_one();
}

// Takes users in batches, asks the locator without holding the lock, so pushes can still queue
// meanwhile, and passes each outcome to FinishWaiting. On a stop it fails what is left.
void GateLinker::RunLookups(std::stop_token st) {
  for (;;) {
    std::vector<int64_t> batch;
    {
      std::unique_lock l(waiting_.mu);
      waiting_.cv.wait(l, [&] { return st.stop_requested() || !waiting_.lookup.empty(); });
      if (st.stop_requested()) break;
      while (!waiting_.lookup.empty() && batch.size() < kLocateBatch) {
        batch.push_back(waiting_.lookup.front());
        waiting_.lookup.pop_front();
      }
    }
    auto [gids, err] = opts_->Locator->LocateGates(st, batch);
    if (!err && gids.size() != batch.size())
      err = errors::NewError("locate: answer of another length");
    if (err) {
      // The locator failed: each user is asked again after a pause, until its time is up.
      const auto now = std::chrono::steady_clock::now();
      std::vector<int64_t> giveUp, again;
      {
        std::lock_guard l(waiting_.mu);
        // Users past their deadline fail with the locator's error; the rest return to the front in
        // their old order, ahead of newer ones. With batch {7, 8, 9}, only 8 late and 10 queued,
        // lookup becomes {7, 9, 10}.
        for (int64_t uid : batch) {
          auto it = waiting_.users.find(uid);
          if (it == waiting_.users.end()) continue;
          (now >= it->second.giveUp ? giveUp : again).push_back(uid);
        }
        waiting_.lookup.insert(waiting_.lookup.begin(), again.begin(), again.end());
      }
      for (int64_t uid : giveUp) FinishWaiting(st, uid, "", err);
      std::unique_lock l(waiting_.mu);
      // The predicate looks at the stop alone, so new pushes do not cut the pause short.
      waiting_.cv.wait_for(l, kLocateRetryPause, [&] { return st.stop_requested(); });
      continue;
    }
    for (size_t k = 0; k < batch.size(); ++k) {
      if (gids[k].empty()) {
        FinishWaiting(st, batch[k], "", errors::ErrNotFoundUserLocation);
        continue;
      }
      // Cached before the pushes go, so that once the user leaves the list the next push can find
      // the gate at once.
      sources_.Store(batch[k], gids[k]);
      FinishWaiting(st, batch[k], gids[k], nullptr);
    }
  }
  // Closed: what still waits fails.
  std::unordered_map<int64_t, UserWaiting> left;
  {
    // Setting closed and taking the users under one lock means that a push is either in left or
    // refused by PushAsync. The callbacks then run without the lock.
    std::lock_guard l(waiting_.mu);
    waiting_.closed = true;
    left.swap(waiting_.users);
    waiting_.lookup.clear();
    waiting_.pushes = 0;
  }
  for (auto& [uid, u] : left) {
    for (auto& w : u.pushes) {
      if (w.then) xcall::Call([&] { w.then(errors::ErrClientClosed); });
    }
  }
}

// Takes a user's pushes in rounds and sends them in the order they were queued, without the lock.
// If two wait and a third arrives while they go, the rounds take two, then one, then none, and the
// last removes the user.
void GateLinker::FinishWaiting(std::stop_token st, int64_t uid, const std::string& gid,
                               const Error& err) {
  // On success the user stays listed while its pushes go, so one made meanwhile queues behind
  // them; on failure the user leaves at once, and a later push is looked up anew.
  for (;;) {
    std::deque<WaitingPush> take;
    {
      std::lock_guard l(waiting_.mu);
      auto it = waiting_.users.find(uid);
      if (it == waiting_.users.end()) return;
      take.swap(it->second.pushes);
      waiting_.pushes -= take.size();
      // The empty check and the removal share the lock, so a new push either joins before the
      // check or finds the user no longer listed; none is left behind unsent.
      if (err || take.empty()) waiting_.users.erase(it);
    }
    if (take.empty()) return;
    for (auto& w : take) {
      Error e = err ? err : PushTo(st, uid, gid, *w.message);
      if (w.then) xcall::Call([&] { w.then(std::move(e)); });
    }
    if (err) return;
  }
}

// A named gate gets all targets in one call; otherwise each user gets a push at its own gate.
// There one success is enough: with three targets and one failure the result is null, and the
// first error comes back only if all fail.
Error GateLinker::Multicast(std::stop_token ctx, const cluster::MulticastArgs& args) {
  if (args.Targets.empty()) return errors::ErrReceiveTargetEmpty;
  auto [road, err] = RoadOf(args.Kind, args.GID);
  if (err) return err;
  if (!args.Message) return errors::ErrInvalidMessage;
  if (road == Road::Direct) {
    auto [cli, berr] = BuildClient(args.GID);
    if (berr) return berr;
    auto [buf, perr] = PackMessage(*args.Message, true);
    if (perr) return perr;
    return cli->Multicast(ctx, args.Kind, args.Targets, std::move(buf));
  }

  // Marshalled, encrypted and framed once; each push then carries a chain of its own.
  auto [frame, perr] = PackFrame(*opts_, *args.Message, true);
  if (perr) return perr;
  std::vector<Located> located = LocateMany(ctx, args.Targets);
  int ok = 0;
  Error first;
  for (size_t i = 0; i < args.Targets.size(); ++i) {
    int64_t uid = args.Targets[i];
    Reply r = DoRPC(
        ctx, uid,
        [&](GateClient& c) {
          return Reply{.err = c.Push(ctx, session::Kind::User, uid, CopyFrame(*frame))};
        },
        std::move(located[i]));
    if (r.err) {
      Keep(first, r.err);
    } else {
      ++ok;
    }
  }
  return ok > 0 ? nullptr : first;
}

// The given call starts a request and returns a function that waits for its answer. Unlike in
// Multicast, one failed user makes the result an error, though the others are still asked.
Error GateLinker::Subscription(std::stop_token ctx, session::Kind kind, const std::string& gid,
                               const std::vector<int64_t>& targets, const SubscriptionCall& call) {
  if (targets.empty()) return errors::ErrReceiveTargetEmpty;
  auto [road, err] = RoadOf(kind, gid);
  if (err) return err;
  if (road == Road::Direct) {
    auto [cli, berr] = BuildClient(gid);
    if (berr) return berr;
    return call(*cli, targets)();
  }
  // Every user's gate is asked at once; the answers are waited for together. These calls report
  // no miss, so each is made once.
  std::vector<Located> located = LocateMany(ctx, targets);
  std::vector<std::function<Error()>> answers;
  Error first;
  for (size_t i = 0; i < targets.size(); ++i) {
    auto& [where, lerr] = located[i];
    if (lerr) {
      Keep(first, lerr);
      continue;
    }
    auto [cli, berr] = BuildClient(where);
    if (berr) {
      Keep(first, berr);
      continue;
    }
    answers.push_back([cli = cli, wait = call(*cli, {targets[i]})] { return wait(); });
  }
  for (auto& answer : answers) Keep(first, answer());
  return first;
}

Error GateLinker::Subscribe(std::stop_token ctx, const cluster::SubscribeArgs& args) {
  return Subscription(ctx, args.Kind, args.GID, args.Targets,
                      [&](GateClient& c, const std::vector<int64_t>& targets) {
                        return c.StartSubscribe(ctx, args.Kind, targets, args.Channel);
                      });
}

Error GateLinker::Unsubscribe(std::stop_token ctx, const cluster::UnsubscribeArgs& args) {
  return Subscription(ctx, args.Kind, args.GID, args.Targets,
                      [&](GateClient& c, const std::vector<int64_t>& targets) {
                        return c.StartUnsubscribe(ctx, args.Kind, targets, args.Channel);
                      });
}

// Sends to each endpoint in the dispatcher's table, building by address since no id needs
// resolving. Having no gates counts as success, even without a message. Otherwise one gate that
// takes the message is enough.
Error GateLinker::EveryGate(const cluster::MessagePtr& message,
                            const std::function<Error(GateClient&, BufferPtr)>& send) {
  auto endpoints = dispatcher_.Endpoints();
  if (endpoints->empty()) return nullptr;
  if (!message) return errors::ErrInvalidMessage;
  auto [frame, perr] = PackFrame(*opts_, *message, true);
  if (perr) return perr;
  int ok = 0;
  Error first;
  for (const auto& [id, ep] : *endpoints) {
    auto [cli, berr] = builder_->Build(ep.Address());
    if (berr) {
      Keep(first, berr);
      continue;
    }
    if (Error serr = send(*cli, CopyFrame(*frame))) {
      Keep(first, serr);
      continue;
    }
    ++ok;
  }
  return ok > 0 ? nullptr : first;
}

Error GateLinker::Broadcast(std::stop_token ctx, const cluster::BroadcastArgs& args) {
  return EveryGate(args.Message, [&](GateClient& c, BufferPtr buf) {
    return c.Broadcast(ctx, args.Kind, std::move(buf));
  });
}

Error GateLinker::Publish(std::stop_token ctx, const cluster::PublishArgs& args) {
  return EveryGate(args.Message, [&](GateClient& c, BufferPtr buf) {
    return c.Publish(ctx, args.Channel, std::move(buf));
  });
}

// Returns the sum of the gates that answered. Answers of 5, an error and 7 give 12 with no error;
// the first error is returned only when the sum is not positive, along with 0.
std::pair<int64_t, Error> GateLinker::Stat(std::stop_token ctx, session::Kind kind) {
  // Every gate is asked at once; the answers are added up as they are waited for.
  auto endpoints = dispatcher_.Endpoints();
  std::vector<std::function<std::pair<int64_t, Error>()>> answers;
  Error first;
  for (const auto& [id, ep] : *endpoints) {
    auto [cli, berr] = builder_->Build(ep.Address());
    if (berr) {
      Keep(first, berr);
      continue;
    }
    answers.push_back([cli = cli, wait = cli->StartStat(ctx, kind)] { return wait(); });
  }
  // Unsigned, because overflow then wraps, where signed overflow would be undefined.
  uint64_t total = 0;
  for (auto& answer : answers) {
    auto [n, err] = answer();
    if (err) {
      Keep(first, err);
      continue;
    }
    total += static_cast<uint64_t>(n);
  }
  auto sum = static_cast<int64_t>(total);
  if (sum > 0) return {sum, nullptr};
  return {0, first};
}

std::pair<BufferPtr, Error> GateLinker::PackMessage(const cluster::Message& message,
                                                    bool encrypt) const {
  return link::PackMessage(*opts_, message, encrypt);
}

std::pair<std::vector<uint8_t>, Error> GateLinker::PackBuffer(const Dyn& data, bool encrypt) const {
  return link::PackBuffer(*opts_, data, encrypt);
}

void GateLinker::WatchUserLocate() {
  if (Error err = OpenUserLocate({})) log::Fatalf("user locate event watch failed: %v", err);
}

// Without a locator, or once the tasks are stopped, nothing is opened and null is returned. Bind
// and unbind events update the cache, so a moved user can be found without a miss first.
Error GateLinker::OpenUserLocate(std::stop_token stop) {
  if (!opts_->Locator || tasks_.token().stop_requested()) return nullptr;
  xsync::ChildContext open(tasks_.token());
  // Either the caller's stop or the tasks' own cancels the opening. Declared after open, cut is
  // destroyed first, so its callback cannot touch a dead context.
  std::stop_callback cut(stop, [&open] { open.Cancel(); });
  return FollowUserLocate(open.token(), tasks_, *opts_->Locator, cluster::Kind::Gate,
                          [this](const locate::Event& ev) {
                            switch (ev.Type) {
                              case locate::EventType::BindGate:
                                sources_.Store(ev.UID, ev.InsID);
                                break;
                              case locate::EventType::UnbindGate:
                                sources_.Delete(ev.UID);
                                break;
                              default:
                                break;
                            }
                          });
}

void GateLinker::WatchClusterInstance() {
  if (Error err = OpenClusterInstance({}))
    log::Fatalf("the dispatcher instance watch failed: %v", err);
}

Error GateLinker::OpenClusterInstance(std::stop_token stop) {
  if (!opts_->Registry || tasks_.token().stop_requested()) return nullptr;
  xsync::ChildContext open(tasks_.token());
  std::stop_callback cut(stop, [&open] { open.Cancel(); });
  // Each list received goes to the dispatcher, from which BuildClient and the calls to every gate
  // take their addresses.
  return FollowInstances(
      open.token(), tasks_, *opts_->Registry, cluster::Kind::Gate,
      [this](const registry::Instances& list) { dispatcher_.ReplaceServices(list); });
}

}  // namespace tarn::link
