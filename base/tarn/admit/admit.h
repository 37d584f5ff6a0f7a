// Bounded resources shared by outside peers: connections, bytes of bodies, look-ups or calls in
// flight. Every place in a bound is a Place, a handle that gives itself back when it goes, knows
// its holder's address (grouped: AddressGroup) and what it did recently (Progress), so that the
// rules of who gets in and who makes room read from one place.
//
//   admit::Bound conns(admit::Caps(300, 32), admit::Connections::Rules());  // 300, 32 an address
//   admit::Ask ask;
//   ask.address = ip;
//   ask.holder = session;
//   auto taken = conns.Take(ask);
//   if (!taken.place) return refuse(taken.refused);
//   session->place = std::move(taken.place);  // given back when the session goes
//   session->place.Moved().Note(n, admit::SteadyNow());  // bytes came
//
// At a cap the bound's policy (admit::Policy, each bound's in policies.h) names the places to take
// back. Those are counted out at once and their holders told (Holder::Revoked) to close; the
// place itself stays with its holder until it goes.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::admit {

// Nanoseconds of a steady clock.
using Nanos = int64_t;
Nanos SteadyNow();
constexpr Nanos ToNanos(std::chrono::nanoseconds d) { return d.count(); }

// The group an address counts in for per-address bounds: an IPv4 address (also written as an
// IPv4-mapped IPv6 one) is its own; an IPv6 address stands for its /64, what one host or home is
// usually given, written "2001:db8:1:2::/64" (with its zone, if any: "fe80::/64%eth0"). Text that
// is no IP address is its own group.
std::string AddressGroup(std::string_view ip);

// What a holder moved recently: bytes in slices of kSlice over the last kSlices of them, since
// the start of its current phase (a request, a handshake, an answer being read); and when its
// first phase began (its grace runs from there, once). Noted by one thread at a time (its
// holder's), read from any without a lock.
class Progress {
 public:
  static constexpr Nanos kSlice = 100'000'000;  // 100 ms
  static constexpr int kSlices = 32;            // 3.2 s of history

  // The holder's first phase from now.
  void Begin(Nanos now);
  // A new phase from now: nothing moved in it yet. The holder's first phase stays where it was.
  void Restart(Nanos now);
  // Bytes moved at now.
  void Note(int64_t bytes, Nanos now);
  // When the first phase began; when this one began; when its last bytes moved (its start while
  // none did); bytes in all.
  Nanos Born() const { return born_.load(std::memory_order_relaxed); }
  Nanos Since() const { return since_.load(std::memory_order_relaxed); }
  Nanos Last() const { return last_.load(std::memory_order_relaxed); }
  int64_t Total() const { return total_.load(std::memory_order_relaxed); }
  // Bytes of the phase moved in the window before now: in the slices from the one window before
  // now to now's, up to the history (a little more than the window, never less).
  int64_t Recent(Nanos now, Nanos window) const;

 private:
  std::atomic<Nanos> born_{0};
  std::atomic<Nanos> since_{0};
  std::atomic<Nanos> last_{0};
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> stamp_[kSlices] = {};  // the slice number each holds (-1: none)
  std::atomic<int64_t> bytes_[kSlices] = {};
  std::atomic<int64_t> floor_{0};  // slices before this one belong to an earlier phase
};

// The least pace a holder must keep: minRate bytes a second, judged over the last window on what
// it did recently, not its average (a client that sends a burst and then nothing falls behind one
// window after the burst, however large the burst was). The grace is given once, from the
// holder's first phase; a later phase is judged from its start, so the time a client lets pass
// before the bytes of its next request counts against it. A phase is judged against the time it
// has had: minRate times the part of the window since its grace ended or since it began,
// whichever is later, and never within its first slice.
struct Pace {
  Nanos grace = 0;
  Nanos window = 1'000'000'000;
  int64_t minRate = 0;  // bytes a second
  bool Behind(const Progress& p, Nanos now) const;
  // The first moment from `from` on at which the holder is behind if nothing more moves (a
  // moment it is behind already: from). Bytes that move later only put it off.
  Nanos DueFrom(const Progress& p, Nanos from) const;
};

// The owner of a place, told when its place was taken back for another (under the bound's lock,
// on the taker's thread): it must only hand its closing on. A holder gives its place back (Place
// destroyed or released) before anything Revoked uses goes.
class Holder {
 public:
  virtual void Revoked() = 0;
  // Bytes its client sent that it has not read yet (a socket's unread bytes): a place a tier
  // would take back for its silence has sent something after all (Tier::wake).
  virtual int64_t Waiting() const { return 0; }

 protected:
  ~Holder() = default;
};

inline constexpr int64_t kNoCap = INT64_MAX;

// A bound's caps, in units (places, bytes): in all, for one address group, for one key (a peer
// id; places without a key are not counted by key), and for each pool (a share of the total
// that some places draw on: a reserve; none listed: one pool, no cap of its own).
struct Caps {
  Caps(int64_t total = kNoCap, int64_t perGroup = kNoCap, int64_t perKey = kNoCap,
       std::vector<int64_t> pools = {})
      : total(total), perGroup(perGroup), perKey(perKey), pools(std::move(pools)) {}
  int64_t total;
  int64_t perGroup;
  int64_t perKey;
  std::vector<int64_t> pools;
};

// What one taker asks for (fields set by name: Ask a; a.address = ip; ...).
struct Ask {
  std::string address;  // the holder's address; counted under AddressGroup of it
  std::string key;      // "" for none
  int64_t units = 1;
  int pool = 0;
  int64_t poolCap = -1;  // a cap of the ask's own on its pool, below the pool's (-1: none)
  int state = 0;         // the taker's own tag of where the place is (Place::SetState)
  Holder* holder = nullptr;
};

// How far an ask would pass each cap, in units (0: within it).
struct Over {
  int64_t total = 0, group = 0, key = 0, pool = 0;
  bool Any() const { return total > 0 || group > 0 || key > 0 || pool > 0; }
};

// Who gives way at a bound's caps: the bound's policy, data read by the bound itself. A place in
// the bound is in one of its holder's states (a small number, the holder's own tag: a connection
// silent, a request under way, a body coming in); a tier says which places in which states may be
// taken back and in which order. At a cap the tiers are read in turn, each in its order, and the
// places taken back are as few as make room, what is over first (the asker's own group when the
// ask is over its group's share). With none that makes room the ask is refused.
enum class When {
  kAlways,   // any place in the tier's states
  kQuiet,    // in its state for `after` at least, and past its grace (the policy's pace)
  kBehind,   // behind the policy's pace
  kStalled,  // holding units, and no bytes moved for `after`
};
enum class Whose {
  kAny,
  kOthers,  // never of the asker's group (with no asker, as for a descriptor: any)
  // Of another group holding clearly more than the asker's: at least twice what the asker's
  // holds with the ask (Tier::twice), and `margin` more (with no asker: none).
  kCrowd,
};
enum class Order {
  kOldest,  // in its state longest
  // Of the first few found behind their pace, the one that moved least over the window, then the
  // one whose last bytes came longest ago.
  kSlowest,
  // Of the group holding the most (the one that came first among equals), the one whose last
  // bytes came longest ago: a stalled one before those moving (with Among::kAll: the bound keeps
  // its groups in this order).
  kCrowded,
  kLargest,   // the most units, as few as make room
  kQuietest,  // the one whose last bytes came longest ago (or, none came, taken longest ago)
};
// Which cap a tier makes room at: it is read only while that cap is over; and a cap whose tiers
// found none refuses the ask, whatever later tiers would free.
enum class Cap { kAny, kKey, kGroup, kTotal };
// Whose places a tier searches.
enum class Among {
  kAll,
  kOwnKey,  // the asker's key's
  // Of the asker's group, the key holding the most there (the asker's own when none holds more);
  // among equals the one whose latest place is the newest, so that a holder that keeps asking
  // loses its places before those that hold theirs.
  kLargestKeyOfGroup,
  // Likewise of the group holding the most (the asker's own when none holds more).
  kLargestGroup,
};
// The states of a tier, a bit each: States({kSilent, kUnderWay}).
constexpr uint32_t States(std::initializer_list<int> states) {
  uint32_t mask = 0;
  for (int s : states) mask |= 1u << s;
  return mask;
}
inline constexpr int kMaxStates = 32;
struct Tier {
  const char* name = "";  // in tests and reports
  uint32_t states = 0;
  When when = When::kAlways;
  Nanos after = 0;
  Whose whose = Whose::kAny;
  int64_t margin = 0;
  Order order = Order::kOldest;
  // A place whose holder has bytes waiting (Holder::Waiting) is no candidate: it moves to this
  // state, the bytes noted, and the next is looked at (-1: holders are not asked).
  int wake = -1;
  Cap at = Cap::kAny;
  Among among = Among::kAll;
  // kCrowd: the other group must hold at least twice what the asker's would (else only margin
  // more), and it is counted among the places the tier searches when those are not all.
  bool twice = true;
};
struct Policy {
  Pace pace;
  std::vector<Tier> tiers;
  // Whether an ask over its group's (key's) share may make room there; else it is refused before
  // anybody is taken back.
  bool yieldsInGroup = false;
  bool yieldsInKey = false;
  // The pools in which room may be made (none listed: all).
  std::vector<bool> poolsYield;
};

// Which cap refused an ask (kIn: none, it is in); kGone: the place was taken back already.
enum class Verdict { kIn, kGroup, kKey, kPool, kTotal, kGone };
const char* VerdictText(Verdict v);

class Bound;
struct Core;
struct GroupRec;
class Heap;

// One place as the bound knows it. Its policy's picks and reports read it under the bound's
// lock; its holder reads its progress and units at any time.
class Slot {
 public:
  const std::string& Address() const { return address_; }
  const std::string& Group() const { return group_; }
  const std::string& Key() const { return key_; }
  int64_t Units() const { return units_.load(std::memory_order_relaxed); }
  int Pool() const { return pool_; }
  int State() const { return state_; }
  Nanos StateSince() const { return stateSince_; }
  Nanos TakenAt() const { return takenAt_; }
  const Progress& Moved() const { return moved_; }
  Holder* holder() const { return holder_; }
  // The next younger place of the bound (under its lock), or none.
  Slot* Next() const { return next_; }

 private:
  friend class Bound;
  friend class Place;
  friend class Scan;
  friend struct Core;
  friend class Heap;
  std::string address_, group_, key_;
  std::atomic<int64_t> units_{0};
  int pool_ = 0;
  int state_ = 0;
  Nanos stateSince_ = 0;
  Nanos takenAt_ = 0;
  Holder* holder_ = nullptr;
  Progress moved_;
  std::atomic<bool> revoked_{false};
  std::atomic<bool> held_{false};  // listed: neither given back nor taken back
  bool listed_ = false;
  Slot* prev_ = nullptr;
  Slot* next_ = nullptr;
  // Where the policy's picks find it: its group's record, its neighbours among the places in its
  // state (oldest in it first), its positions in the ordered indexes of the tiers.
  GroupRec* rec_ = nullptr;
  Slot* sprev_ = nullptr;
  Slot* snext_ = nullptr;
  std::vector<int32_t> pos_;
};

// The places of a bound as a report sees them (Bound::Inspect), under the bound's lock, oldest
// first.
class Scan {
 public:
  Slot* First() const;
  int64_t Units() const;
  int64_t Count() const;
  int64_t GroupUnits(const std::string& group) const;
  int64_t KeyUnits(const std::string& key) const;
  int64_t PoolUnits(int pool) const;
  Nanos Now() const;

 private:
  friend struct Core;
  friend class Bound;
  explicit Scan(Core* c) : c_(c) {}
  Core* c_;
};

// A place taken back: whose it was, for the taker's line.
struct Evicted {
  std::string address;
  std::string key;
  int64_t units = 0;
};

// A place in a bound: given back when it is released, destroyed or assigned to. What its holder
// reads of it (its progress) stays until the handle itself goes, given back or not: a completion
// that comes after its holder gave it back still notes into it. Empty when made by default, given
// back, taken back, or refused.
class Place {
 public:
  Place() = default;
  Place(Place&& o) noexcept;
  Place& operator=(Place&& o) noexcept;
  ~Place();
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

  // Holds its place: not given back, not taken back.
  explicit operator bool() const;
  // Taken back for another (its holder was told).
  bool Revoked() const;
  // n units more (in pool, moving what it holds there; -1: its own pool), within the ask's own
  // poolCap (-1: none); at a cap the bound's policy takes places back. kIn when they were taken;
  // otherwise nothing changed.
  Verdict Grow(int64_t n, int pool = -1, int64_t poolCap = -1,
               std::vector<Evicted>* evicted = nullptr);
  // Gives n of its units back, keeping the place.
  void Shrink(int64_t n);
  // Its holder's tag of where it is, and since when (the bound's clock).
  void SetState(int state);
  // A new phase of its progress from now, in state (an answer out, waiting for the next request).
  void Enter(int state);
  int State() const;
  Progress& Moved();
  const Slot* slot() const { return slot_.get(); }
  const std::string& Address() const;
  const std::string& Group() const;
  const std::string& Key() const;
  int64_t Units() const;
  // Gives it back now; the handle stays as it is (empty).
  void Release();

 private:
  friend class Bound;
  std::shared_ptr<Core> core_;
  std::unique_ptr<Slot> slot_;
};

// Units of a resource under caps. Thread-safe; its places may outlive it.
class Bound {
 public:
  // policy: who gives way at its caps (each bound's is in policies.h); now: the clock of states
  // and of picks (tests), steady by default.
  Bound(Caps caps, Policy policy, std::function<Nanos()> now = {});
  ~Bound();
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  struct Taken {
    Place place;  // empty when refused
    Verdict refused = Verdict::kIn;
    Over over;                     // how far the ask passed each cap (all 0: it fit)
    std::vector<Evicted> evicted;  // places taken back for it
  };
  // A place for ask; at a cap, what the policy names is taken back to make room, or it is refused.
  Taken Take(Ask ask);
  // Takes back one place the policy would name for an asker of no known group: room for
  // something that is not counted here (a descriptor). None when there is none such.
  std::vector<Evicted> Shed();
  // Runs fn under the lock over the places (a report: who holds the most).
  void Inspect(const std::function<void(Scan&)>& fn) const;

  const Caps& caps() const;
  const Policy& policy() const;
  int64_t Units() const;
  int64_t Count() const;
  // Units of the group of address.
  int64_t AddressUnits(std::string_view address) const;
  int64_t KeyUnits(const std::string& key) const;
  int64_t PoolUnits(int pool) const;
  Nanos Now() const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tarn::admit
