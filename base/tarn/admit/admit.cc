/*
 * Books units of a shared resource under caps for the total, an address group, a key and a pool,
 * and takes places back when a cap is passed. Bound::Take and Place::Grow work out the overshoot
 * with Core::OverFor, turn to Core::MakeRoom if there is any, and book the units with Core::Add,
 * all under the core's mutex. A listed slot sits in the list of places, in the list of its state
 * and in the heaps of the tiers that want it, so a change of state has to go through Core::Move.
 * Progress is kept in atomics instead, so holders note bytes without that lock, and Pace judges
 * them from it.
 */
#include "tarn/admit/admit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "tarn/admit/core.h"

namespace tarn::admit {

Nanos SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Different spellings of one address must give the same text, or a peer could be counted in
// several groups; hence the parse and the rewriting by inet_ntop. Text that does not parse is
// returned unchanged, zone included.
std::string AddressGroup(std::string_view ip) {
  std::string text(ip);
  std::string zone;
  if (size_t pct = text.find('%'); pct != std::string::npos) {
    zone = text.substr(pct);
    text.resize(pct);
  }
  in_addr v4{};
  if (zone.empty() && inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &v4, buf, sizeof buf) ? std::string(buf) : text;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(ip);
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof buf)) return buf;
  }
  std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, &v6, buf, sizeof buf)) return std::string(ip);
  return std::string(buf) + "/64" + zone;
}

// ---- Progress ---------------------------------------------------------------------------------

void Progress::Begin(Nanos now) {
  born_.store(now, std::memory_order_relaxed);
  Restart(now);
}

void Progress::Restart(Nanos now) {
  const int64_t slice = now / kSlice;
  // The slice now under way starts empty: what it held was the phase before's.
  stamp_[slice % kSlices].store(-1, std::memory_order_relaxed);
  // Older slices keep their counts; Recent leaves them out by starting no earlier than this floor.
  floor_.store(slice, std::memory_order_relaxed);
  total_.store(0, std::memory_order_relaxed);
  last_.store(now, std::memory_order_relaxed);
  since_.store(now, std::memory_order_release);
}

// The arrays are a ring indexed by slice number modulo kSlices. At now = 3,250,000,000 the slice
// is 32 and the index 0, so the count of slice 0 is replaced, not added to. Zero and negative
// counts change nothing, not even the time of the last bytes.
void Progress::Note(int64_t bytes, Nanos now) {
  if (bytes <= 0) return;
  const int64_t slice = now / kSlice;
  const int i = static_cast<int>(slice % kSlices);
  if (stamp_[i].load(std::memory_order_relaxed) == slice) {
    bytes_[i].fetch_add(bytes, std::memory_order_relaxed);
  } else {
    // The count first, then the slice it is of: a reader that sees the new count under the old
    // number takes it for a slice out of its window.
    bytes_[i].store(bytes, std::memory_order_relaxed);
    stamp_[i].store(slice, std::memory_order_release);
  }
  total_.fetch_add(bytes, std::memory_order_relaxed);
  // The maximum keeps the time from going back when now is earlier than the last note. A load and
  // a store are enough because one thread notes at a time.
  last_.store(std::max(now, last_.load(std::memory_order_relaxed)), std::memory_order_relaxed);
}

int64_t Progress::Recent(Nanos now, Nanos window) const {
  const int64_t slice = now / kSlice;
  // With now at 5.05 s and a window of 1 s the slices read are 40 to 50, eleven of them, as the
  // one the window starts in counts whole. The second term stops at the ring's length, the third
  // at the start of the phase.
  const int64_t lo = std::max(
      {(now - window) / kSlice, slice - kSlices + 1, floor_.load(std::memory_order_relaxed)});
  int64_t sum = 0;
  for (int64_t s = lo; s <= slice; ++s) {
    const int i = static_cast<int>(s % kSlices);
    if (stamp_[i].load(std::memory_order_acquire) != s) continue;
    const int64_t b = bytes_[i].load(std::memory_order_relaxed);
    // The stamp is read again after the count: if the writer has moved the entry on to a newer
    // slice meanwhile, the count is dropped.
    if (stamp_[i].load(std::memory_order_acquire) == s) sum += b;
  }
  return sum;
}

// Compares bytes times a billion with rate times nanoseconds, which avoids a division. With
// minRate 1000 and half a second since the phase began, fewer than 500 bytes is behind. The
// products need 128 bits: about 9.2 GB in the window would already overflow 64.
bool Pace::Behind(const Progress& p, Nanos now) const {
  const Nanos graceEnd = p.Born() + grace;
  const Nanos since = p.Since();
  if (now < graceEnd || now - since < Progress::kSlice) return false;
  const Nanos from = std::max({since, graceEnd, now - window});
  const __int128 moved = static_cast<__int128>(p.Recent(now, window)) * 1'000'000'000;
  return moved < static_cast<__int128>(minRate) * (now - from);
}

// Searches for the moment by bisection, to within a millisecond. A rate of zero or less can never
// be missed, so it gives kNever.
Nanos Pace::DueFrom(const Progress& p, Nanos from) const {
  constexpr Nanos kNever = INT64_MAX;
  if (minRate <= 0) return kNever;
  if (Behind(p, from)) return from;
  // Behind for sure once its grace and first slice are over and every byte noted has left the
  // window; from there back to `from`, by halves (nothing moving, it only falls further behind).
  const Nanos lastSlice = (p.Last() / Progress::kSlice + 1) * Progress::kSlice;
  Nanos hi = std::max({from, p.Born() + grace, p.Since() + Progress::kSlice,
                       lastSlice + window + Progress::kSlice}) +
             Progress::kSlice;
  if (!Behind(p, hi)) return kNever;  // a clock that went back, bytes noted ahead of it
  Nanos lo = from;
  // Throughout the loop the holder is behind at hi and not behind at lo. Returning hi means that a
  // check made at the returned time, with nothing moved since, finds it behind.
  while (hi - lo > 1'000'000) {
    const Nanos mid = lo + (hi - lo) / 2;
    (Behind(p, mid) ? hi : lo) = mid;
  }
  return hi;
}

const char* VerdictText(Verdict v) {
  switch (v) {
    case Verdict::kIn:
      return "in";
    case Verdict::kGroup:
      return "its address holds its share";
    case Verdict::kKey:
      return "its key holds its share";
    case Verdict::kPool:
      return "its pool is full";
    case Verdict::kTotal:
      return "the bound is full";
    case Verdict::kGone:
      return "taken back";
  }
  return "?";
}

// ---- Heap -------------------------------------------------------------------------------------

void Heap::Set(size_t i, Entry e) {
  // The entry and the slot's note of its position change together; Remove and Rekey find the entry
  // through that note without a search.
  v_[i] = e;
  e.slot->pos_[static_cast<size_t>(id_)] = static_cast<int32_t>(i);
}

// Smallest key on top. The entry is held aside while larger parents move down, and is written once
// at the end. That last Set also runs when nothing moved, which is how a pushed slot first learns
// its position.
void Heap::Up(size_t i) {
  const Entry e = v_[i];
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (v_[parent].key <= e.key) break;
    Set(i, v_[parent]);
    i = parent;
  }
  Set(i, e);
}

void Heap::Down(size_t i) {
  const Entry e = v_[i];
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= v_.size()) break;
    if (child + 1 < v_.size() && v_[child + 1].key < v_[child].key) ++child;
    if (e.key <= v_[child].key) break;
    Set(i, v_[child]);
    i = child;
  }
  Set(i, e);
}

void Heap::Push(Slot* s, Nanos key) {
  v_.push_back({key, s});
  Up(v_.size() - 1);
}

// A position of -1 means the slot is not in this heap, so removing it twice does nothing.
void Heap::Remove(Slot* s) {
  int32_t& pos = s->pos_[static_cast<size_t>(id_)];
  if (pos < 0) return;
  const auto i = static_cast<size_t>(pos);
  pos = -1;
  const Entry moved = v_.back();
  v_.pop_back();
  // The removed entry was the last one, so there is no gap to fill.
  if (i == v_.size()) return;
  Set(i, moved);
  // The entry filling the gap comes from the end of the heap, perhaps from another branch, so it
  // may be smaller than its new parent or larger than its children. Down starts from the position
  // Up left it at.
  Up(i);
  Down(static_cast<size_t>(moved.slot->pos_[static_cast<size_t>(id_)]));
}

void Heap::Rekey(Slot* s, Nanos key) {
  const int32_t pos = s->pos_[static_cast<size_t>(id_)];
  if (pos < 0) return;
  const auto i = static_cast<size_t>(pos);
  const Nanos was = v_[i].key;
  v_[i].key = key;
  if (key < was) {
    Up(i);
  } else {
    Down(i);
  }
}

// ---- Core -------------------------------------------------------------------------------------

Core::Core(Caps c, Policy p, std::function<Nanos()> clock)
    : caps(std::move(c)),
      policy(std::move(p)),
      now(clock ? std::move(clock) : SteadyNow),
      pools(std::max<size_t>(caps.pools.size(), 1), 0) {
  // Gives the tiers that keep a heap consecutive ids and leaves the others at -1. Orders kOldest,
  // kSlowest, kCrowded give -1, 0, 1 and two heaps; a slot's pos_ then has two entries.
  heapOf.assign(policy.tiers.size(), -1);
  for (size_t t = 0; t < policy.tiers.size(); ++t) {
    const Order o = policy.tiers[t].order;
    if (o == Order::kSlowest || o == Order::kCrowded) heapOf[t] = heaps++;
  }
  for (size_t t = 0; t < policy.tiers.size(); ++t) {
    slowest.emplace_back(policy.tiers[t].order == Order::kSlowest ? heapOf[t] : -1);
  }
}

// The ask's own cap can lower the pool's but not raise it: with a pool cap of 100, asking 60 gives
// 60 and asking 200 gives 100. A negative one means none.
int64_t Core::PoolCap(int pool, int64_t askCap) const {
  int64_t cap = static_cast<size_t>(pool) < caps.pools.size() ? caps.pools[pool] : kNoCap;
  return askCap >= 0 ? std::min(cap, askCap) : cap;
}

// Holding 90 and asking 20 under a cap of 100 gives 10. The sum is made in 128 bits because the
// operands may be near INT64_MAX, and the result is cut to what fits.
int64_t Core::Past(int64_t have, int64_t n, int64_t cap) {
  const __int128 would = static_cast<__int128>(have) + n;
  return would > cap ? static_cast<int64_t>(std::min<__int128>(would - cap, INT64_MAX)) : 0;
}

int64_t Core::Of(const std::unordered_map<std::string, int64_t>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

int64_t Core::GroupUnits(const std::string& group) const {
  auto it = groups.find(group);
  return it == groups.end() ? 0 : it->second->units;
}

// How far n more units of a place of group and key in pool (moving units already held there
// from another pool) would pass the caps.
Over Core::OverFor(const std::string& group, const std::string& key, int pool, int64_t poolCap,
                   int64_t n, int64_t moving) const {
  Over o;
  o.total = Past(units, n, caps.total);
  o.group = Past(GroupUnits(group), n, caps.perGroup);
  o.key = key.empty() ? 0 : Past(Of(keys, key), n, caps.perKey);
  // Units moved from another pool are new to this one, though not to the total, the group or the
  // key. A place of 30 growing by 20 into a pool that holds 60 of 100 is over by 10.
  o.pool = Past(pools[pool] + moving, n, PoolCap(pool, poolCap));
  return o;
}

// Meant for an Over in which something is over: kTotal is what remains when group, key and pool
// are within their caps, and is not tested itself.
Verdict Core::First(const Over& o) {
  return o.group > 0  ? Verdict::kGroup
         : o.key > 0  ? Verdict::kKey
         : o.pool > 0 ? Verdict::kPool
                      : Verdict::kTotal;
}

GroupRec* Core::GroupOf(const std::string& group) {
  auto& g = groups[group];
  if (!g) {
    // The record lives on the heap, so the pointers slots keep to it stay good when the map
    // rehashes. Its seq settles the order among groups holding equally much.
    g = std::make_unique<GroupRec>();
    g->name = group;
    g->seq = groupSeq++;
    for (size_t t = 0; t < policy.tiers.size(); ++t) {
      g->crowd.emplace_back(policy.tiers[t].order == Order::kCrowded ? heapOf[t] : -1);
    }
  }
  return g.get();
}

// The units are part of the key in byUnits, so the old entry must go before they change, or it
// could not be found again. Negated, they sort the group holding the most to the front; groups
// holding nothing are left out.
void Core::Reorder(GroupRec* g, int64_t n) {
  if (g->units > 0) byUnits.erase({{-g->units, g->seq}, g});
  g->units = n;
  if (g->units > 0) byUnits.insert({{-g->units, g->seq}, g});
}

// Needs s->rec_, so GroupOf has to come first.
void Core::Add(Slot* s, int64_t n) {
  if (n == 0) return;
  units += n;
  Reorder(s->rec_, s->rec_->units + n);
  if (!s->key_.empty()) keys[s->key_] += n;
  pools[s->pool_] += n;
  s->units_.store(s->Units() + n, std::memory_order_relaxed);
}

// Gives back no more than the slot holds, so a large n empties it and cannot drive the counts
// below zero. A key whose units reach zero leaves the map, which keeps it from growing with keys
// long gone.
void Core::Sub(Slot* s, int64_t n) {
  n = std::min(n, s->Units());
  if (n <= 0) return;
  units -= n;
  Reorder(s->rec_, s->rec_->units - n);
  if (!s->key_.empty()) {
    auto it = keys.find(s->key_);
    if (it != keys.end() && (it->second -= n) <= 0) keys.erase(it);
  }
  pools[s->pool_] -= n;
  s->units_.store(s->Units() - n, std::memory_order_relaxed);
}

void Core::Index(Slot* s) {
  // In the order they came into the state: after the last, but for a clock that went back.
  StateList& l = states[static_cast<size_t>(s->state_)];
  Slot* after = l.tail;
  while (after != nullptr && after->stateSince_ > s->stateSince_) after = after->sprev_;
  s->sprev_ = after;
  s->snext_ = after != nullptr ? after->snext_ : l.head;
  (after != nullptr ? after->snext_ : l.head) = s;
  (s->snext_ != nullptr ? s->snext_->sprev_ : l.tail) = s;
  const uint32_t bit = 1u << s->state_;
  for (size_t t = 0; t < policy.tiers.size(); ++t) {
    const Tier& tier = policy.tiers[t];
    if ((tier.states & bit) == 0) continue;
    if (tier.order == Order::kSlowest) {
      // Not behind before its grace and first slice are over: the first look finds when.
      const Progress& m = s->moved_;
      slowest[t].Push(s, std::max({s->stateSince_, m.Born() + policy.pace.grace,
                                   m.Since() + Progress::kSlice}));
    } else if (tier.order == Order::kCrowded) {
      // Filed under the time of the last bytes as it is now. Note does not touch the heap, so the
      // key can lag behind the slot's real time.
      s->rec_->crowd[t].Push(s, s->moved_.Last());
    }
  }
}

// Must run while state_ still has the value it had in Index, since that picks the list whose head
// or tail may need mending.
void Core::Unindex(Slot* s) {
  StateList& l = states[static_cast<size_t>(s->state_)];
  (s->sprev_ != nullptr ? s->sprev_->snext_ : l.head) = s->snext_;
  (s->snext_ != nullptr ? s->snext_->sprev_ : l.tail) = s->sprev_;
  s->sprev_ = s->snext_ = nullptr;
  for (size_t t = 0; t < policy.tiers.size(); ++t) {
    if (heapOf[t] < 0 || s->pos_[static_cast<size_t>(heapOf[t])] < 0) continue;
    (policy.tiers[t].order == Order::kSlowest ? slowest[t] : s->rec_->crowd[t]).Remove(s);
  }
}

// Unindex comes before the state changes and Index after, as both read state_. The restart sits
// between them because Index computes heap keys from the progress. A place no longer listed just
// has its fields changed.
void Core::Move(Slot* s, int state, bool phase) {
  const Nanos at = now();
  if (s->listed_) Unindex(s);
  if (phase) s->moved_.Restart(at);
  s->state_ = state;
  s->stateSince_ = at;
  if (s->listed_) Index(s);
}

// Expects rec_ to be set already. Places are appended, so the list runs from oldest to youngest.
void Core::Link(Slot* s) {
  s->listed_ = true;
  s->held_.store(true, std::memory_order_release);
  s->prev_ = last;
  s->next_ = nullptr;
  (last != nullptr ? last->next_ : first) = s;
  last = s;
  ++count;
  ++s->rec_->places;
  Index(s);
}

// The units go back while rec_ is still set, because Sub reorders the group. The record is erased
// with its last place, and rec_ is cleared so that it does not dangle. A second call returns at
// once.
void Core::Unlist(Slot* s) {
  if (!s->listed_) return;
  Unindex(s);
  Sub(s, s->Units());
  (s->prev_ != nullptr ? s->prev_->next_ : first) = s->next_;
  (s->next_ != nullptr ? s->next_->prev_ : last) = s->prev_;
  s->prev_ = s->next_ = nullptr;
  s->listed_ = false;
  s->held_.store(false, std::memory_order_release);
  --count;
  GroupRec* g = s->rec_;
  if (--g->places == 0 && g->units == 0) groups.erase(g->name);
  s->rec_ = nullptr;
}

// The units are copied out before Unlist brings them to zero. The flag is set before the holder is
// told, so Place::Revoked is already true inside its callback. The slot's memory still belongs to
// its Place.
void Core::Revoke(Slot* s, std::vector<Evicted>* evicted) {
  if (evicted != nullptr) evicted->push_back({s->address_, s->key_, s->Units()});
  Unlist(s);
  s->revoked_.store(true, std::memory_order_release);
  if (s->holder_ != nullptr) s->holder_->Revoked();
}

// ---- Scan -------------------------------------------------------------------------------------

Slot* Scan::First() const { return c_->first; }
int64_t Scan::Units() const { return c_->units; }
int64_t Scan::Count() const { return c_->count; }
int64_t Scan::GroupUnits(const std::string& group) const { return c_->GroupUnits(group); }
int64_t Scan::KeyUnits(const std::string& key) const { return Core::Of(c_->keys, key); }
int64_t Scan::PoolUnits(int pool) const { return c_->pools[c_->PoolOf(pool)]; }
Nanos Scan::Now() const { return c_->now(); }

// ---- Place ------------------------------------------------------------------------------------

Place::Place(Place&& o) noexcept : core_(std::move(o.core_)), slot_(std::move(o.slot_)) {}

// The old place is given back before slot_ is replaced; otherwise the slot would be freed while
// the core's lists still point to it.
Place& Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    Release();
    core_ = std::move(o.core_);
    slot_ = std::move(o.slot_);
  }
  return *this;
}

// The body runs before the members go, so the slot is unlinked first. The shared core is still
// there even when the Bound has gone.
Place::~Place() { Release(); }

Place::operator bool() const { return slot_ && slot_->held_.load(std::memory_order_acquire); }

bool Place::Revoked() const { return slot_ && slot_->revoked_.load(std::memory_order_acquire); }

Verdict Place::Grow(int64_t n, int pool, int64_t poolCap, std::vector<Evicted>* evicted) {
  if (!slot_) return Verdict::kGone;
  Core& c = *core_;
  Slot* s = slot_.get();
  std::lock_guard lock(c.mu);
  if (!s->listed_) return Verdict::kGone;
  const int target = pool < 0 ? s->pool_ : c.PoolOf(pool);
  const int64_t moving = target != s->pool_ ? s->Units() : 0;
  const Over over = c.OverFor(s->group_, s->key_, target, poolCap, n, moving);
  if (over.Any()) {
    Ask ask{s->address_, s->key_, n, target, poolCap, s->state_, s->holder_};
    if (!c.MakeRoom(over, ask, s->group_, s, evicted)) return Core::First(over);
  }
  // What the place already holds moves first, then Add books n in the new pool. A place of 30 in
  // pool 0 that grows by 20 into pool 1 leaves 30 fewer in pool 0 and 50 more in pool 1.
  if (moving > 0) {
    c.pools[s->pool_] -= moving;
    c.pools[target] += moving;
  }
  s->pool_ = target;
  c.Add(s, n);
  return Verdict::kIn;
}

void Place::Shrink(int64_t n) {
  if (!slot_ || n <= 0) return;
  std::lock_guard lock(core_->mu);
  // The place may have been taken back before the lock was got; its rec_ would then be null and
  // Sub must not run.
  if (slot_->listed_) core_->Sub(slot_.get(), n);
}

void Place::SetState(int state) {
  if (!slot_) return;
  std::lock_guard lock(core_->mu);
  core_->Move(slot_.get(), state, false);
}

void Place::Enter(int state) {
  if (!slot_) return;
  std::lock_guard lock(core_->mu);
  core_->Move(slot_.get(), state, true);
}

int Place::State() const {
  if (!slot_) return 0;
  std::lock_guard lock(core_->mu);
  return slot_->state_;
}

Progress& Place::Moved() {
  static Progress none;  // an empty place's: nothing reads it
  return slot_ ? slot_->moved_ : none;
}

const std::string& Place::Address() const {
  static const std::string none;
  return slot_ ? slot_->address_ : none;
}

const std::string& Place::Group() const {
  static const std::string none;
  return slot_ ? slot_->group_ : none;
}

const std::string& Place::Key() const {
  static const std::string none;
  return slot_ ? slot_->key_ : none;
}

int64_t Place::Units() const { return slot_ ? slot_->Units() : 0; }

// The look without the lock is a shortcut. Unlist tests listed_ again under it, so a release that
// meets a revocation takes the units off once. The slot is kept, so Moved still returns its own
// progress.
void Place::Release() {
  if (!slot_ || !slot_->held_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(core_->mu);
  core_->Unlist(slot_.get());
}

// ---- Bound ------------------------------------------------------------------------------------

Bound::Bound(Caps caps, Policy policy, std::function<Nanos()> now)
    : core_(std::make_shared<Core>(std::move(caps), std::move(policy), std::move(now))) {}

Bound::~Bound() = default;

// The slot is allocated and its address parsed before the lock is taken, which keeps that work out
// of other takers' way.
Bound::Taken Bound::Take(Ask ask) {
  Core& c = *core_;
  auto slot = std::make_unique<Slot>();
  Slot* s = slot.get();
  s->address_ = ask.address;
  s->group_ = AddressGroup(ask.address);
  s->key_ = ask.key;
  s->pool_ = c.PoolOf(ask.pool);
  // The state is used as a bit number and as an index into states, so it is held within 0 to
  // kMaxStates - 1.
  s->state_ = std::clamp(ask.state, 0, kMaxStates - 1);
  s->holder_ = ask.holder;
  s->pos_.assign(static_cast<size_t>(c.heaps), -1);
  Taken out;
  std::lock_guard lock(c.mu);
  const Nanos now = c.now();
  s->takenAt_ = s->stateSince_ = now;
  s->moved_.Begin(now);
  // Negative units count as zero; such a place still adds to Count.
  const int64_t n = std::max<int64_t>(ask.units, 0);
  const Over over = c.OverFor(s->group_, s->key_, s->pool_, ask.poolCap, n, 0);
  out.over = over;
  if (over.Any() && !c.MakeRoom(over, ask, s->group_, nullptr, &out.evicted)) {
    out.refused = Core::First(over);
    return out;
  }
  // Looked up after MakeRoom, since taking back the last place of a group erases its record. Link
  // then needs rec_, and Add follows.
  s->rec_ = c.GroupOf(s->group_);
  c.Link(s);
  c.Add(s, n);
  out.place.core_ = core_;
  out.place.slot_ = std::move(slot);
  return out;
}

// Poses as an ask one unit over the total, with no asker, and revokes what Choose names. The
// result is empty if it names nothing.
std::vector<Evicted> Bound::Shed() {
  std::vector<Evicted> evicted;
  Core& c = *core_;
  std::lock_guard lock(c.mu);
  Over one;
  one.total = 1;
  for (Slot* v : c.Choose(one, Ask{}, std::string(), nullptr, /*asker=*/false)) {
    c.Revoke(v, &evicted);
  }
  return evicted;
}

// fn should read totals through the Scan: Bound's own Units, Count and the like would take the
// same lock again. The Scan lives just as long as the call.
void Bound::Inspect(const std::function<void(Scan&)>& fn) const {
  std::lock_guard lock(core_->mu);
  Scan scan(core_.get());
  fn(scan);
}

const Caps& Bound::caps() const { return core_->caps; }

const Policy& Bound::policy() const { return core_->policy; }

int64_t Bound::Units() const {
  std::lock_guard lock(core_->mu);
  return core_->units;
}

int64_t Bound::Count() const {
  std::lock_guard lock(core_->mu);
  return core_->count;
}

int64_t Bound::AddressUnits(std::string_view address) const {
  const std::string group = AddressGroup(address);
  std::lock_guard lock(core_->mu);
  return core_->GroupUnits(group);
}

int64_t Bound::KeyUnits(const std::string& key) const {
  std::lock_guard lock(core_->mu);
  return Core::Of(core_->keys, key);
}

int64_t Bound::PoolUnits(int pool) const {
  std::lock_guard lock(core_->mu);
  return core_->pools[core_->PoolOf(pool)];
}

Nanos Bound::Now() const { return core_->now(); }

}  // namespace tarn::admit
