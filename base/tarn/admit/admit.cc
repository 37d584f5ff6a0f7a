#include "tarn/admit/admit.h"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace tarn::admit {

Nanos SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

void Progress::Restart(Nanos now) {
  const int64_t slice = now / kSlice;
  // The slice now under way starts empty: what it held was the phase before's.
  stamp_[slice % kSlices].store(-1, std::memory_order_relaxed);
  floor_.store(slice, std::memory_order_relaxed);
  total_.store(0, std::memory_order_relaxed);
  last_.store(now, std::memory_order_relaxed);
  since_.store(now, std::memory_order_release);
}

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
  last_.store(std::max(now, last_.load(std::memory_order_relaxed)), std::memory_order_relaxed);
}

int64_t Progress::Recent(Nanos now, Nanos window) const {
  const int64_t slice = now / kSlice;
  const int64_t n = std::clamp<int64_t>((window + kSlice - 1) / kSlice, 1, kSlices);
  const int64_t lo = std::max(slice - n + 1, floor_.load(std::memory_order_relaxed));
  int64_t sum = 0;
  for (int64_t s = lo; s <= slice; ++s) {
    const int i = static_cast<int>(s % kSlices);
    if (stamp_[i].load(std::memory_order_acquire) != s) continue;
    const int64_t b = bytes_[i].load(std::memory_order_relaxed);
    if (stamp_[i].load(std::memory_order_acquire) == s) sum += b;
  }
  return sum;
}

bool Pace::Behind(const Progress& p, Nanos now) const {
  if (now - p.Since() < grace) return false;
  const __int128 moved = static_cast<__int128>(p.Recent(now, window)) * 1'000'000'000;
  return moved < static_cast<__int128>(minRate) * window;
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

// ---- Core -------------------------------------------------------------------------------------

struct Core {
  Core(Caps c, std::function<Nanos()> clock)
      : caps(std::move(c)),
        now(clock ? std::move(clock) : SteadyNow),
        pools(std::max<size_t>(caps.pools.size(), 1), 0) {}

  int PoolOf(int pool) const {
    return pool >= 0 && static_cast<size_t>(pool) < pools.size() ? pool : 0;
  }
  int64_t PoolCap(int pool, int64_t askCap) const {
    int64_t cap = static_cast<size_t>(pool) < caps.pools.size() ? caps.pools[pool] : kNoCap;
    return askCap >= 0 ? std::min(cap, askCap) : cap;
  }
  static int64_t Past(int64_t have, int64_t n, int64_t cap) {
    const __int128 would = static_cast<__int128>(have) + n;
    return would > cap ? static_cast<int64_t>(std::min<__int128>(would - cap, INT64_MAX)) : 0;
  }
  static int64_t Of(const std::unordered_map<std::string, int64_t>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }

  // How far n more units of a place of group and key in pool (moving units already held there
  // from another pool) would pass the caps.
  Over OverFor(const std::string& group, const std::string& key, int pool, int64_t poolCap,
               int64_t n, int64_t moving) const {
    Over o;
    o.total = Past(units, n, caps.total);
    o.group = Past(Of(groups, group), n, caps.perGroup);
    o.key = key.empty() ? 0 : Past(Of(keys, key), n, caps.perKey);
    o.pool = Past(pools[pool] + moving, n, PoolCap(pool, poolCap));
    return o;
  }
  static Verdict First(const Over& o) {
    return o.group > 0  ? Verdict::kGroup
           : o.key > 0  ? Verdict::kKey
           : o.pool > 0 ? Verdict::kPool
                        : Verdict::kTotal;
  }

  // Whether taking back victims frees what over asks, where it asks it.
  static bool Frees(const std::vector<Slot*>& victims, const Over& over, const std::string& group,
                    const std::string& key, int pool) {
    Over freed;
    for (const Slot* v : victims) {
      const int64_t u = v->Units();
      freed.total += u;
      if (v->group_ == group) freed.group += u;
      if (!key.empty() && v->key_ == key) freed.key += u;
      if (v->pool_ == pool) freed.pool += u;
    }
    return freed.total >= over.total && freed.group >= over.group && freed.key >= over.key &&
           freed.pool >= over.pool;
  }

  // The victims a pick named that may be taken back: listed, each once, not the asker.
  static std::vector<Slot*> Valid(std::vector<Slot*> picked, const Slot* self) {
    std::vector<Slot*> out;
    for (Slot* v : picked) {
      if (v == nullptr || v == self || !v->listed_) continue;
      if (std::find(out.begin(), out.end(), v) != out.end()) continue;
      out.push_back(v);
    }
    return out;
  }

  void Add(Slot* s, int64_t n) {
    if (n == 0) return;
    units += n;
    groups[s->group_] += n;
    if (!s->key_.empty()) keys[s->key_] += n;
    pools[s->pool_] += n;
    s->units_.store(s->Units() + n, std::memory_order_relaxed);
  }
  void Sub(Slot* s, int64_t n) {
    n = std::min(n, s->Units());
    if (n <= 0) return;
    units -= n;
    Drop(groups, s->group_, n);
    if (!s->key_.empty()) Drop(keys, s->key_, n);
    pools[s->pool_] -= n;
    s->units_.store(s->Units() - n, std::memory_order_relaxed);
  }
  static void Drop(std::unordered_map<std::string, int64_t>& m, const std::string& k, int64_t n) {
    auto it = m.find(k);
    if (it != m.end() && (it->second -= n) <= 0) m.erase(it);
  }
  void Link(Slot* s) {
    s->listed_ = true;
    s->held_.store(true, std::memory_order_release);
    s->prev_ = last;
    s->next_ = nullptr;
    (last != nullptr ? last->next_ : first) = s;
    last = s;
    ++count;
  }
  void Unlist(Slot* s) {
    if (!s->listed_) return;
    Sub(s, s->Units());
    (s->prev_ != nullptr ? s->prev_->next_ : first) = s->next_;
    (s->next_ != nullptr ? s->next_->prev_ : last) = s->prev_;
    s->prev_ = s->next_ = nullptr;
    s->listed_ = false;
    s->held_.store(false, std::memory_order_release);
    --count;
  }
  void Revoke(Slot* s, std::vector<Evicted>* evicted) {
    if (evicted != nullptr) evicted->push_back({s->address_, s->key_, s->Units()});
    Unlist(s);
    s->revoked_.store(true, std::memory_order_release);
    if (s->holder_ != nullptr) s->holder_->Revoked();
  }

  // Makes room for ask (self: the place that grows), taking back what pick names; false when it
  // cannot.
  bool MakeRoom(const Over& over, const Ask& ask, const Slot* self, const Pick& pick,
                const std::string& group, int pool, std::vector<Evicted>* evicted) {
    if (!pick) return false;
    Scan scan(this);
    std::vector<Slot*> victims = Valid(pick(over, ask, self, scan), self);
    if (victims.empty() || !Frees(victims, over, group, ask.key, pool)) return false;
    for (Slot* v : victims) Revoke(v, evicted);
    return true;
  }

  const Caps caps;
  const std::function<Nanos()> now;
  mutable std::mutex mu;
  Slot* first = nullptr;  // oldest
  Slot* last = nullptr;
  int64_t units = 0;
  int64_t count = 0;
  std::unordered_map<std::string, int64_t> groups;
  std::unordered_map<std::string, int64_t> keys;
  std::vector<int64_t> pools;  // units by pool
};

// ---- Scan -------------------------------------------------------------------------------------

Slot* Scan::First() const { return c_->first; }
int64_t Scan::Units() const { return c_->units; }
int64_t Scan::Count() const { return c_->count; }
int64_t Scan::GroupUnits(const std::string& group) const { return Core::Of(c_->groups, group); }
int64_t Scan::KeyUnits(const std::string& key) const { return Core::Of(c_->keys, key); }
int64_t Scan::PoolUnits(int pool) const { return c_->pools[c_->PoolOf(pool)]; }
Nanos Scan::Now() const { return c_->now(); }
void Scan::Note(Slot& s, int64_t bytes) { s.moved_.Note(bytes, c_->now()); }
void Scan::SetState(Slot& s, int state) {
  s.state_ = state;
  s.stateSince_ = c_->now();
}

// ---- Place ------------------------------------------------------------------------------------

Place::Place(Place&& o) noexcept : core_(std::move(o.core_)), slot_(std::move(o.slot_)) {}

Place& Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    Release();
    core_ = std::move(o.core_);
    slot_ = std::move(o.slot_);
  }
  return *this;
}

Place::~Place() { Release(); }

Place::operator bool() const { return slot_ && slot_->held_.load(std::memory_order_acquire); }

bool Place::Revoked() const { return slot_ && slot_->revoked_.load(std::memory_order_acquire); }

Verdict Place::Grow(int64_t n, const Pick& pick, int pool, int64_t poolCap,
                    std::vector<Evicted>* evicted) {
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
    if (!c.MakeRoom(over, ask, s, pick, s->group_, target, evicted)) return Core::First(over);
  }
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
  if (slot_->listed_) core_->Sub(slot_.get(), n);
}

void Place::SetState(int state) {
  if (!slot_) return;
  std::lock_guard lock(core_->mu);
  slot_->state_ = state;
  slot_->stateSince_ = core_->now();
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

void Place::Release() {
  if (!slot_ || !slot_->held_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(core_->mu);
  core_->Unlist(slot_.get());
}

// ---- Bound ------------------------------------------------------------------------------------

Bound::Bound(Caps caps, std::function<Nanos()> now)
    : core_(std::make_shared<Core>(std::move(caps), std::move(now))) {}

Bound::~Bound() = default;

Bound::Taken Bound::Take(Ask ask, const Pick& pick) {
  Core& c = *core_;
  auto slot = std::make_unique<Slot>();
  Slot* s = slot.get();
  s->address_ = ask.address;
  s->group_ = AddressGroup(ask.address);
  s->key_ = ask.key;
  s->pool_ = c.PoolOf(ask.pool);
  s->state_ = ask.state;
  s->holder_ = ask.holder;
  Taken out;
  std::lock_guard lock(c.mu);
  const Nanos now = c.now();
  s->takenAt_ = s->stateSince_ = now;
  s->moved_.Restart(now);
  const int64_t n = std::max<int64_t>(ask.units, 0);
  const Over over = c.OverFor(s->group_, s->key_, s->pool_, ask.poolCap, n, 0);
  if (over.Any() && !c.MakeRoom(over, ask, nullptr, pick, s->group_, s->pool_, &out.evicted)) {
    out.refused = Core::First(over);
    return out;
  }
  c.Link(s);
  c.Add(s, n);
  out.place.core_ = core_;
  out.place.slot_ = std::move(slot);
  return out;
}

std::vector<Evicted> Bound::Shed(const Pick& pick) {
  std::vector<Evicted> evicted;
  if (!pick) return evicted;
  Core& c = *core_;
  std::lock_guard lock(c.mu);
  Scan scan(&c);
  for (Slot* v : Core::Valid(pick(Over{}, Ask{}, nullptr, scan), nullptr)) c.Revoke(v, &evicted);
  return evicted;
}

void Bound::Inspect(const std::function<void(Scan&)>& fn) const {
  std::lock_guard lock(core_->mu);
  Scan scan(core_.get());
  fn(scan);
}

const Caps& Bound::caps() const { return core_->caps; }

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
  return Core::Of(core_->groups, group);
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
