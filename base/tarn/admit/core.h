// The inside of a bound: its counts, its places and the indexes its policy's picks read, all
// under its one mutex. Not part of the interface: admit.cc and choose.cc share it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarn/admit/admit.h"

namespace tarn::admit {

// Places ordered by a key that only grows while they stay in the index (the moment one falls
// behind its pace, the moment its last bytes came): each kept with its key as it was when last
// looked at, which is at most what it is now. A pick looks again at the first and puts it back
// where it now belongs until the first is where it belongs: it reads the few that moved on.
class Heap {
 public:
  explicit Heap(int id = -1) : id_(id) {}
  bool Empty() const { return v_.empty(); }
  Slot* Top() const { return v_.front().slot; }
  Nanos TopKey() const { return v_.front().key; }
  void Push(Slot* s, Nanos key);
  void Remove(Slot* s);
  // The place's key is now key (later or earlier).
  void Rekey(Slot* s, Nanos key);

 private:
  struct Entry {
    Nanos key;
    Slot* slot;
  };
  void Set(size_t i, Entry e);
  void Up(size_t i);
  void Down(size_t i);
  std::vector<Entry> v_;
  int id_;  // its position's index in Slot::pos_
};

// One address group of a bound: what it holds, and its places in each crowded tier by when their
// last bytes came.
struct GroupRec {
  std::string name;
  uint64_t seq = 0;  // the order groups came in: among equals the first gives way first
  int64_t units = 0;
  int64_t places = 0;
  std::vector<Heap> crowd;  // by tier (empty heaps for the tiers of other orders)
};

struct Core {
  Core(Caps c, Policy p, std::function<Nanos()> clock);

  int PoolOf(int pool) const {
    return pool >= 0 && static_cast<size_t>(pool) < pools.size() ? pool : 0;
  }
  int64_t PoolCap(int pool, int64_t askCap) const;
  static int64_t Past(int64_t have, int64_t n, int64_t cap);
  static int64_t Of(const std::unordered_map<std::string, int64_t>& m, const std::string& k);
  int64_t GroupUnits(const std::string& group) const;
  Over OverFor(const std::string& group, const std::string& key, int pool, int64_t poolCap,
               int64_t n, int64_t moving) const;
  static Verdict First(const Over& o);

  void Add(Slot* s, int64_t n);
  void Sub(Slot* s, int64_t n);
  GroupRec* GroupOf(const std::string& group);
  void Reorder(GroupRec* g, int64_t units);  // its units are now units
  void Link(Slot* s);
  void Unlist(Slot* s);
  void Revoke(Slot* s, std::vector<Evicted>* evicted);
  // A listed place into (out of) the indexes of its state.
  void Index(Slot* s);
  void Unindex(Slot* s);
  // Its state is now state, since now (a new phase of its progress when phase).
  void Move(Slot* s, int state, bool phase);

  // The places the policy takes back so that ask fits (group: its address group; self: the place
  // that grows; asker: false when nobody's group is known, as for a descriptor), or none when they
  // would not make room.
  std::vector<Slot*> Choose(const Over& over, const Ask& ask, const std::string& group,
                            const Slot* self, bool asker);
  // The places of a tier that searches some of the places (Tier::among) or orders them by
  // walking, in the tier's order, those the tier may take back.
  template <class Holds, class Mine>
  std::vector<Slot*> Scoped(const Tier& tier, const Ask& ask, const std::string& group, bool asker,
                            const Holds& holds, const Mine& mine);
  // Makes room for ask, taking back what the policy names; false when it cannot.
  bool MakeRoom(const Over& over, const Ask& ask, const std::string& group, const Slot* self,
                std::vector<Evicted>* evicted);

  const Caps caps;
  const Policy policy;
  const std::function<Nanos()> now;
  mutable std::mutex mu;
  Slot* first = nullptr;  // oldest
  Slot* last = nullptr;
  int64_t units = 0;
  int64_t count = 0;
  std::unordered_map<std::string, std::unique_ptr<GroupRec>> groups;
  // Groups holding units, the most first (then the first that came).
  std::set<std::pair<std::pair<int64_t, uint64_t>, GroupRec*>> byUnits;
  uint64_t groupSeq = 0;
  std::unordered_map<std::string, int64_t> keys;
  std::vector<int64_t> pools;  // units by pool
  struct StateList {
    Slot* head = nullptr;  // in its state longest
    Slot* tail = nullptr;
  };
  std::array<StateList, kMaxStates> states;
  std::vector<int> heapOf;    // by tier: its index's place in Slot::pos_, or -1
  std::vector<Heap> slowest;  // by tier: the places of a tier ordered by kSlowest, by when due
  int heaps = 0;              // Slot::pos_ of each place
};

}  // namespace tarn::admit
