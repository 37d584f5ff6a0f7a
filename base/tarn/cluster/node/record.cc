/*
 * Implements the contexts that handlers receive, for requests and for events, and the pool they
 * come from. A record is taken from a lock-free ring or newly made, and goes back to the pool when
 * its last reference is released. Its version says who may finish it: handing it to a task raises
 * the version, so the earlier holder's attempts to fire deferred functions or recycle it do
 * nothing. Most operations go on to the node's proxy or scheduler, while timers and queued work go
 * to the record's actor when it has one.
 */
#include "tarn/cluster/node/record.h"

#include <algorithm>
#include <iterator>

#include "tarn/cluster/node/actor.h"
#include "tarn/cluster/node/router.h"
#include "tarn/encoding/json/json.h"
#include "tarn/errors/errors.h"
#include "tarn/packet/packet.h"
#include "tarn/task/task.h"
#include "tarn/utils/xcall/xcall.h"

namespace tarn::cluster::node::internal {

// The thread that takes the count from 1 to 0 disposes of the record. The acquire-release order
// makes what other holders wrote visible before it is reset or deleted. Clones are made without a
// pool and so are deleted.
void Record::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (pool_) {
    pool_->Put(this);
  } else {
    delete this;
  }
}

void Record::compareVersionExecDefer(int32_t v) {
  // The version first: after a hand-off the chain belongs to the new holder.
  if (loadVersion() != v) return;
  if (!chain_ || chain_->Empty()) return;
  chain_->FireHead();
}

// Moves the version from v to 0 in one atomic step, so one caller wins and the hook and reset run
// once for it. If a hand-off has moved the version from 3 to 4, the caller still holding 3 gets
// false and leaves the record alone. want is a copy because a failed exchange overwrites it.
bool Record::compareVersionRecycle(int32_t v) {
  int32_t want = v;
  if (!version_.compare_exchange_strong(want, 0, std::memory_order_acq_rel)) return false;
  // The hook comes before the reset because it still reads the record's fields.
  onRecycle();
  reset();
  return true;
}

void Record::reset() {
  if (chain_) chain_->Cancel();
  // The plain flag spares records without an actor the costlier store to the atomic pointer.
  if (hasActor_.load(std::memory_order_relaxed)) {
    actor_.store(nullptr);
    hasActor_.store(false, std::memory_order_relaxed);
  }
  values_.clear();
}

void Record::Cancel() {
  if (chain_) chain_->Cancel();
}

// The chain is made on first use, so a record that defers nothing has none. Without bottom the
// newest goes in front: A then B leaves B before A.
void Record::Defer(std::function<void()> fn, bool bottom) {
  if (!chain_) chain_ = std::make_unique<xcall::Chain>();
  if (bottom) {
    chain_->AddToTail(std::move(fn));
  } else {
    chain_->AddToHead(std::move(fn));
  }
}

// Searches from the newest entry back, because SetValue appends and never replaces: after setting
// "hp" to 1 and then 2, this finds 2. An unknown key gives an empty any.
std::any Record::GetValue(const std::string& key) const {
  for (auto it = values_.rbegin(); it != values_.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return {};
}

void Record::SetValue(const std::string& key, std::any val) {
  values_.emplace_back(key, std::move(val));
}

node::Proxy& Record::GetProxy() { return node_->GetProxy(); }

std::pair<std::shared_ptr<Actor>, bool> Record::GetActor(const std::string& kind,
                                                         const std::string& id) {
  return node_->scheduler().doLoad(kind + "/" + id);
}

Timer Record::AfterFunc(std::chrono::nanoseconds d, std::function<void()> f) {
  // The pointer is loaded once into a local, which keeps the actor alive through the call even if
  // the record's actor is changed meanwhile.
  if (auto a = actor_.load()) return a->AfterFunc(d, std::move(f));
  return node_->GetProxy().AfterFunc(d, std::move(f));
}

Timer Record::AfterInvoke(std::chrono::nanoseconds d, std::function<void()> f) {
  if (auto a = actor_.load()) return a->AfterInvoke(d, std::move(f));
  return node_->GetProxy().AfterInvoke(d, std::move(f));
}

void Record::Invoke(std::function<void()> fn) {
  if (auto a = actor_.load()) return a->Invoke(std::move(fn));
  node_->GetProxy().Invoke(std::move(fn));
}

Error Record::BindActor(const std::string& kind, const std::string& id) {
  return node_->scheduler().bindActor(uid_, kind, id);
}

void Record::UnbindActor(const std::string& kind) { node_->scheduler().unbindActor(uid_, kind); }

bool Record::Kill(const std::string& kind, const std::string& id) {
  return node_->scheduler().kill(kind, id);
}

std::pair<std::shared_ptr<Actor>, Error> Record::Spawn(Creator creator,
                                                       std::vector<ActorOption> opts) {
  return node_->scheduler().spawn(std::move(creator), std::move(opts));
}

Error Record::Next() { return node_->scheduler().dispatch(*this); }

// Only the first uid is used. An empty stop token can never be signalled, so this call, like the
// others here that pass {}, cannot be cancelled through it.
Error Record::BindGate(std::vector<int64_t> uid) {
  if (!uid.empty()) {
    Error err = node_->GetProxy().BindGate({}, gid_, cid_, uid[0]);
    // The record takes on the user only once the gate is bound, so a failed bind leaves uid_ as it
    // was.
    if (!err) uid_ = uid[0];
    return err;
  }
  if (uid_ == 0) return errors::ErrIllegalOperation;
  return node_->GetProxy().BindGate({}, gid_, cid_, uid_);
}

// A given uid goes before the record's own, and 0 means no user and is refused. uid_ stays set
// after the unbind.
Error Record::UnbindGate(std::vector<int64_t> uid) {
  int64_t u = uid.empty() ? uid_ : uid[0];
  if (u == 0) return errors::ErrIllegalOperation;
  return node_->GetProxy().UnbindGate({}, u);
}

Error Record::BindNode(std::vector<int64_t> uid) {
  int64_t u = uid.empty() ? uid_ : uid[0];
  if (u == 0) return errors::ErrIllegalOperation;
  // No name or id is passed, so the proxy binds the user to this node itself.
  return node_->GetProxy().BindNode({}, u);
}

Error Record::UnbindNode(std::vector<int64_t> uid) {
  int64_t u = uid.empty() ? uid_ : uid[0];
  if (u == 0) return errors::ErrIllegalOperation;
  return node_->GetProxy().UnbindNode({}, u);
}

Error Record::Deliver(const DeliverArgs& args) { return node_->GetProxy().Deliver({}, args); }

std::pair<std::shared_ptr<transport::Client>, Error> Record::NewMeshClient(
    const std::string& target) {
  return node_->GetProxy().NewMeshClient(target);
}

// Given users are subscribed as users, with no gate named; without any, the subscription is for
// this record's own connection, which needs a gate id.
Error Record::Subscribe(const std::string& channel, std::vector<int64_t> uids) {
  if (!uids.empty()) {
    return node_->GetProxy().Subscribe({}, {"", session::Kind::User, std::move(uids), channel});
  }
  if (gid_.empty()) return errors::ErrIllegalOperation;
  return node_->GetProxy().Subscribe({}, {gid_, session::Kind::Conn, {cid_}, channel});
}

Error Record::Unsubscribe(const std::string& channel, std::vector<int64_t> uids) {
  if (!uids.empty()) {
    return node_->GetProxy().Unsubscribe({}, {"", session::Kind::User, std::move(uids), channel});
  }
  if (gid_.empty()) return errors::ErrIllegalOperation;
  return node_->GetProxy().Unsubscribe({}, {gid_, session::Kind::Conn, {cid_}, channel});
}

void Record::Task(std::function<void(Context&)> fn) {
  // Raising the version first takes the record from its present holder: that holder's later calls
  // with the old version do nothing. Cancel then drops what was deferred before the hand-off, so
  // only functions deferred from here on can fire.
  int32_t v = incrVersion();
  Cancel();
  bool counted = node_->addWait();
  // Keeps the record from going back to the pool while the task waits or runs.
  ContextRef hold(this);
  task::AddTask([hold = std::move(hold), fn = std::move(fn), v, counted] {
    auto* r = static_cast<Record*>(hold.get());
    Node* n = r->node_;
    n->runCounted(counted, [&] {
      xcall::Call([&] { fn(*r); });
      // The deferred functions fire before the recycle, whose reset would cancel them. If fn
      // itself called Task, v is out of date and both steps leave the record to the newer task.
      r->compareVersionExecDefer(v);
      r->compareVersionRecycle(v);
    });
    n->doneWait(counted);
  });
}

// --- requests ---

ContextRef Request::Clone() {
  // Without a pool, the clone is deleted on its last release. Deferred functions and stored values
  // stay with the original.
  auto* c = new Request(node_, nullptr);
  ContextRef ref(c);
  c->gid_ = gid_;
  c->cid_ = cid_;
  c->uid_ = uid_;
  c->nid_ = nid_;
  c->pid_ = pid_;
  c->seq_ = seq_;
  c->route_ = route_;
  c->raw_ = raw_;
  c->bytes_ = bytes_;
  if (!bytes_.holder && !bytes_.bytes.empty()) {
    // The body lives in this record: the clone gets a copy of its own.
    c->body_.assign(bytes_.bytes.begin(), bytes_.bytes.end());
    // The span copied above still points into the original's body, which is emptied when that
    // record is reset, so it must be moved to the clone's copy.
    c->bytes_.bytes = buffer::ByteSpan(c->body_);
  }
  c->value_ = value_;
  c->storeActor(actor_.load());
  return ref;
}

// The ids, seq_ and route_ keep their old values, so whoever fills a reused request must set each
// of them.
void Request::reset() {
  Record::reset();
  cursor_.reset();
  bytes_ = {};
  // clear() keeps a vector's capacity, so a body grown past kKeepBody is swapped with an empty
  // one; otherwise each pooled request could hold on to its largest body.
  if (body_.capacity() > kKeepBody) {
    std::vector<uint8_t>().swap(body_);
  } else {
    body_.clear();
  }
  value_ = Dyn();
  raw_ = true;
}

// Reached through compareVersionRecycle only: a request that is merely released goes back without
// this handler.
void Request::onRecycle() {
  const RouteHandler& post = node_->router().PostRouteHandler();
  if (post) xcall::Call([&] { post(*this); });
}

Error Request::Disconnect(bool force) {
  if (gid_.empty()) return errors::ErrIllegalOperation;
  return node_->GetProxy().Disconnect({}, {gid_, session::Kind::Conn, cid_, force});
}

std::pair<std::string, Error> Request::GetIP() {
  if (gid_.empty()) return {"", errors::ErrIllegalOperation};
  return node_->GetProxy().GetIP({}, {gid_, session::Kind::Conn, cid_});
}

Error Request::Parse(encoding::Target v) {
  const encoding::Codec* codec = node_->options().codec;
  if (!raw_) {
    // A value queued inside the process: a deep copy through the codec, or through JSON for
    // values the codec does not take.
    if (codec) {
      auto [data, err] = codec->Marshal(value_);
      // Only a failed Marshal falls through to JSON; an Unmarshal error is returned as it is.
      if (!err) return codec->Unmarshal(data, v);
    }
    auto [text, err] = json::Marshal(value_);
    if (err) return err;
    return v.FillFromJson(text);
  }
  // An empty body is no error, and v is left untouched.
  if (bytes_.bytes.empty()) return nullptr;
  std::string_view data(reinterpret_cast<const char*>(bytes_.bytes.data()), bytes_.bytes.size());
  // Only messages that came through a gate are decrypted; those from nodes and actors are read as
  // they are.
  if (!gid_.empty() && node_->options().encryptor) {
    auto [plain, err] = node_->options().encryptor->Decrypt(bytes_.bytes);
    if (err) return err;
    return codec->Unmarshal(
        std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()), v);
  }
  return codec->Unmarshal(data, v);
}

// A reply to an actor is delivered straight from the caller's message; the other ways need a
// shared copy for the proxy.
Error Request::Reply(const Message& message) {
  if (!gid_.empty() || pid_.empty()) return replyShared(std::make_shared<Message>(message));
  auto [actor, ok] = node_->scheduler().doLoad(pid_);
  if (!ok) return nullptr;
  return actor->Deliver(uid_, message);
}

// The sender is looked for in a fixed order: gate connection, then actor, then node. An actor that
// no longer exists is not an error, and the reply is dropped.
Error Request::replyShared(std::shared_ptr<Message> message) {
  if (!gid_.empty()) {
    return node_->GetProxy().Push({}, {gid_, session::Kind::Conn, cid_, std::move(message)});
  }
  if (!pid_.empty()) {
    auto [actor, ok] = node_->scheduler().doLoad(pid_);
    if (!ok) return nullptr;
    return actor->Deliver(uid_, *message);
  }
  if (nid_.empty()) return errors::ErrIllegalOperation;
  // Deliver refuses this node's own id, so a reply to the node itself ends here without an error.
  if (nid_ == node_->options().id) return nullptr;
  return node_->GetProxy().Deliver({}, {nid_, uid_, std::move(message)});
}

// Sends back the request's own seq_ and route_, so the sender can match the answer: a request with
// seq 5 on route 12 is answered with 5 and 12.
Error Request::Response(const Dyn& message) {
  return replyShared(std::make_shared<Message>(Message{seq_, route_, message}));
}

// --- events ---

ContextRef EventRecord::Clone() {
  auto* c = new EventRecord(node_, nullptr);
  ContextRef ref(c);
  c->gid_ = gid_;
  c->cid_ = cid_;
  c->uid_ = uid_;
  c->event_ = event_;
  c->storeActor(actor_.load());
  return ref;
}

Error EventRecord::Disconnect(bool force) {
  return node_->GetProxy().Disconnect({}, {gid_, session::Kind::Conn, cid_, force});
}

std::pair<std::string, Error> EventRecord::GetIP() {
  return node_->GetProxy().GetIP({}, {gid_, session::Kind::Conn, cid_});
}

Error EventRecord::Parse(encoding::Target) { return errors::NewError(errors::ErrIllegalOperation); }

Error EventRecord::Reply(const Message& message) {
  auto msg = std::make_shared<Message>(message);
  // A known user is addressed as a user; before one is bound, only the connection can be named.
  if (uid_ != 0) return node_->GetProxy().Push({}, {gid_, session::Kind::User, uid_, msg});
  return node_->GetProxy().Push({}, {gid_, session::Kind::Conn, cid_, msg});
}

Error EventRecord::Response(const Dyn&) { return errors::NewError(errors::ErrIllegalOperation); }

// --- pool ---

FreeRing::FreeRing(size_t cap) : slots_(new Slot[cap]), mask_(cap - 1) {
  // cap must be a power of two, since mask_ picks the slot. A slot's turn equals a position when
  // free for the Put there, and position + 1 once written. With cap 4, slot 1 starts at 1, becomes
  // 2 when filled and 5 when taken, which frees it for position 5, one lap on.
  for (size_t i = 0; i < cap; ++i) slots_[i].turn.store(i, std::memory_order_relaxed);
}

bool FreeRing::Put(Record* r) {
  size_t pos = tail_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& s = slots_[pos & mask_];
    size_t turn = s.turn.load(std::memory_order_acquire);
    // Zero means the slot is free for pos, and a positive value that another thread has already
    // used pos. With cap 4 and tail 4, an untaken slot 0 still has turn 1, so the difference is -3
    // and the ring is full. The signed difference also holds when the counters wrap.
    auto d = static_cast<std::ptrdiff_t>(turn - pos);
    if (d == 0) {
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        s.r.store(r, std::memory_order_relaxed);
        // The release store publishes the record: a Take that reads this turn with acquire also
        // sees s.r. The exchange on the tail only claims the position.
        s.turn.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (d < 0) {
      return false;  // a lap behind: full
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
}

Record* FreeRing::Take(Record** upcoming) {
  if (upcoming) *upcoming = nullptr;
  size_t pos = head_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& s = slots_[pos & mask_];
    size_t turn = s.turn.load(std::memory_order_acquire);
    auto d = static_cast<std::ptrdiff_t>(turn - (pos + 1));
    if (d == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        Record* r = s.r.load(std::memory_order_relaxed);
        // pos + mask_ + 1 is pos plus the capacity, the turn that the Put one lap later waits for.
        // Until this store, such a Put finds the ring full.
        s.turn.store(pos + mask_ + 1, std::memory_order_release);
        if (upcoming) {
          // Only a peek: another thread may take that record at once, so the pointer is no more
          // than a hint.
          const Slot& n = slots_[(pos + 1) & mask_];
          *upcoming = n.turn.load(std::memory_order_relaxed) == pos + 2
                          ? n.r.load(std::memory_order_relaxed)
                          : nullptr;
        }
        return r;
      }
    } else if (d < 0) {
      return nullptr;  // not yet written: empty
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
}

// Takes a run of written slots with one exchange instead of one for each record. With capacity 8
// and head 6, turns 7 and 8 followed by an 8 in slot 0 give n = 2, as position 8 would need 9. max
// must be at least 1. The run cannot exceed the capacity, because a slot met again one lap later
// does not match.
size_t FreeRing::TakeSome(Record** out, size_t max) {
  size_t pos = head_.load(std::memory_order_relaxed);
  for (;;) {
    size_t n = 0;
    while (n < max) {
      size_t turn = slots_[(pos + n) & mask_].turn.load(std::memory_order_acquire);
      if (turn == pos + n + 1) {
        ++n;
        continue;
      }
      if (n == 0 && static_cast<std::ptrdiff_t>(turn - (pos + 1)) < 0) return 0;  // empty
      break;
    }
    if (n == 0) {
      pos = head_.load(std::memory_order_relaxed);  // taken meanwhile: a newer head
      continue;
    }
    // The slots seen written stay so until the head moves past them: claiming the head from pos
    // claims them all.
    if (head_.compare_exchange_weak(pos, pos + n, std::memory_order_relaxed)) {
      for (size_t i = 0; i < n; ++i) {
        Slot& s = slots_[(pos + i) & mask_];
        out[i] = s.r.load(std::memory_order_relaxed);
        s.turn.store(pos + i + mask_ + 1, std::memory_order_release);
      }
      return n;
    }
  }
}

// Frees only the records lying in the rings. Those still referenced return through their pool
// pointer, so the pool must outlive them.
RecordPool::~RecordPool() {
  while (Record* r = requests_.Take()) delete r;
  while (Record* e = events_.Take()) delete e;
}

ContextRef RecordPool::TakeRequest(Request** out) {
  Record* upcoming = nullptr;
  // The cast holds because Put sorts records by kind, so this ring has only requests.
  auto* r = static_cast<Request*>(requests_.Take(&upcoming));
  if (upcoming) {
    // The next request is most likely taken by this thread for the next frame of its run, and
    // was last written by the dispatch loop: its lines are fetched for writing while this one is
    // filled. Only a hint: the address is never dereferenced here.
    auto at = reinterpret_cast<uintptr_t>(upcoming);
    // The extra 63 bytes cover an object that starts inside a cache line: 128 bytes starting 16
    // into a line touch three lines, and off takes 0, 64 and 128.
    for (uintptr_t off = 0; off < sizeof(Request) + 63; off += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(at + off), 1);
    }
  }
  // An empty ring is no failure: a new request is made with this pool, so it joins the ring later.
  if (!r) r = new Request(node_, this);
  *out = r;
  return ContextRef(r);
}

// Gives at most 64 requests a call, the size of the local array, and makes none, so the caller
// must be ready for fewer than it asked for. They come as bare pointers with no reference held;
// those not used go back through PutUnused.
size_t RecordPool::TakeSpareRequests(Request** out, size_t max) {
  Record* got[64];
  size_t n = requests_.TakeSome(got, std::min(max, std::size(got)));
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<Request*>(got[i]);
  return n;
}

// Neither resets the request nor counts it as returned, so it is only for spares that were never
// filled.
void RecordPool::PutUnused(Request* spare) {
  if (!requests_.Put(spare)) delete spare;
}

ContextRef RecordPool::TakeEvent(EventRecord** out) {
  auto* e = static_cast<EventRecord*>(events_.Take());
  if (!e) e = new EventRecord(node_, this);
  *out = e;
  return ContextRef(e);
}

void RecordPool::Put(Record* r) {
  // Reset here as well, since a record can be released without having been recycled. It must come
  // before the ring takes the record, because another thread may own it from then on.
  r->reset();
  r->version_.store(0, std::memory_order_relaxed);
  bool kept = r->Kind() == node::Kind::Request ? requests_.Put(r) : events_.Put(r);
  // Counts each record that comes back, including one the full ring refused and that is deleted
  // next.
  returned_.fetch_add(1, std::memory_order_release);
  if (!kept) delete r;
}

}  // namespace tarn::cluster::node::internal
