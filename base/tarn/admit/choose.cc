// Who gives way at a bound's caps: the policy's tiers read in turn, each in its order, through
// the indexes the bound keeps as places change state, so that a pick reads a few places however
// many the bound holds.
#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarn/admit/core.h"

namespace tarn::admit {

namespace {

// Behind-their-pace places a kSlowest pick compares; and places of the asker's own group it
// passes over looking for them, at most.
constexpr size_t kFew = 8;
constexpr size_t kPassedOver = 64;

// What is still over, where: a place helps while it frees units somewhere still over.
struct Need {
  Over over;
  const std::string* group;
  const std::string* key;
  int pool;
  bool Helps(const Slot* s) const {
    return s->Units() > 0 && (over.total > 0 || (over.group > 0 && s->Group() == *group) ||
                              (over.key > 0 && !key->empty() && s->Key() == *key) ||
                              (over.pool > 0 && s->Pool() == pool));
  }
  void Take(const Slot* s) {
    const int64_t u = s->Units();
    over.total -= u;
    if (s->Group() == *group) over.group -= u;
    if (!key->empty() && s->Key() == *key) over.key -= u;
    if (s->Pool() == pool) over.pool -= u;
  }
  // Frees units everywhere still over: one such place may do where several others would.
  bool Within(const Slot* s) const {
    return (over.group <= 0 || s->Group() == *group) &&
           (over.key <= 0 || (!key->empty() && s->Key() == *key)) &&
           (over.pool <= 0 || s->Pool() == pool);
  }
  bool Met() const { return over.total <= 0 && over.group <= 0 && over.key <= 0 && over.pool <= 0; }
};

// Whether the cap is still over.
bool Still(const Over& o, Cap c) {
  switch (c) {
    case Cap::kKey:
      return o.key > 0;
    case Cap::kGroup:
      return o.group > 0;
    case Cap::kTotal:
      return o.total > 0;
    case Cap::kAny:
      break;
  }
  return o.Any();
}

// What one holder (a key, or a group) has among some places: its places in their order, and how
// recently it took its latest (the position of that place).
struct Held {
  std::vector<Slot*> places;
  int64_t latest = -1;
  int64_t n() const { return static_cast<int64_t>(places.size()); }
  bool More(const Held& o) const { return n() > o.n() || (n() == o.n() && latest > o.latest); }
};

// The places of the key of group that holds the most there, unless key holds as many (then key's
// own), oldest first.
std::vector<Slot*> LargestKey(Slot* first, const std::string& group, const std::string& key) {
  std::unordered_map<std::string, Held> keys;
  int64_t pos = 0;
  for (Slot* s = first; s != nullptr; s = s->Next(), ++pos) {
    if (s->Group() != group) continue;
    Held& h = keys[s->Key()];
    h.places.push_back(s);
    h.latest = pos;
  }
  const Held* most = nullptr;
  for (const auto& [k, h] : keys) {
    if (k != key && (most == nullptr || h.More(*most))) most = &h;
  }
  auto own = keys.find(key);
  if (own != keys.end() && (most == nullptr || own->second.n() >= most->n())) {
    return own->second.places;
  }
  return most != nullptr ? most->places : std::vector<Slot*>{};
}

// The group holding the most, unless group holds as many (then group itself; *own says so).
std::string LargestGroup(Slot* first, const std::string& group, bool* own) {
  std::unordered_map<std::string, Held> groups;
  int64_t pos = 0;
  for (Slot* s = first; s != nullptr; s = s->Next(), ++pos) {
    Held& h = groups[s->Group()];
    h.places.push_back(s);
    h.latest = pos;
  }
  const std::string* from = nullptr;
  const Held* most = nullptr;
  for (const auto& [g, h] : groups) {
    if (g != group && (most == nullptr || h.More(*most))) {
      most = &h;
      from = &g;
    }
  }
  auto mine = groups.find(group);
  *own = mine != groups.end() && (most == nullptr || mine->second.n() >= most->n());
  if (*own) return group;
  return from != nullptr ? *from : std::string();
}

}  // namespace

template <class Holds, class Mine>
std::vector<Slot*> Core::Scoped(const Tier& tier, const Ask& ask, const std::string& group,
                                bool asker, const Holds& holds, const Mine& mine) {
  std::vector<Slot*> scope;
  switch (tier.among) {
    case Among::kAll:
      for (Slot* s = first; s != nullptr; s = s->next_) scope.push_back(s);
      break;
    case Among::kOwnKey:
      for (Slot* s = first; s != nullptr; s = s->next_) {
        if (s->key_ == ask.key) scope.push_back(s);
      }
      break;
    case Among::kLargestKeyOfGroup:
      scope = LargestKey(first, group, ask.key);
      break;
    case Among::kLargestGroup: {
      bool own = false;
      const std::string from = LargestGroup(first, group, &own);
      if (!from.empty()) scope = LargestKey(first, from, own ? ask.key : std::string());
      break;
    }
  }
  if (tier.whose == Whose::kCrowd) {
    // The oldest of the group holding the most of these, when it holds clearly more than the
    // asker's would.
    if (!asker) return {};
    std::unordered_map<std::string, Held> groups;
    int64_t pos = 0;
    for (Slot* s : scope) {
      Held& h = groups[s->group_];
      h.places.push_back(s);
      h.latest = pos++;
    }
    const Held* most = nullptr;
    for (const auto& [g, h] : groups) {
      if (g != group && (most == nullptr || h.More(*most))) most = &h;
    }
    auto own = groups.find(group);
    const int64_t theirs =
        (own == groups.end() ? 0 : own->second.n()) + std::max<int64_t>(ask.units, 0);
    const int64_t enough = std::max(tier.twice ? 2 * theirs : 0, theirs + tier.margin);
    if (most == nullptr || most->n() < enough) return {};
    scope = most->places;
  }
  std::vector<Slot*> out;
  for (Slot* s : scope) {
    if ((tier.states & (1u << s->state_)) != 0 && !mine(s) && holds(s)) out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(), [&](const Slot* a, const Slot* b) {
    return tier.order == Order::kQuietest ? a->moved_.Last() < b->moved_.Last()
                                          : a->stateSince_ < b->stateSince_;
  });
  return out;
}

std::vector<Slot*> Core::Choose(const Over& over, const Ask& ask, const std::string& group,
                                const Slot* self, bool asker) {
  const int pool = PoolOf(ask.pool);
  if (over.group > 0 && !policy.yieldsInGroup) return {};
  if (over.key > 0 && !policy.yieldsInKey) return {};
  if (over.pool > 0 && static_cast<size_t>(pool) < policy.poolsYield.size() &&
      !policy.poolsYield[static_cast<size_t>(pool)]) {
    return {};
  }
  Need need{over, &group, &ask.key, pool};
  std::vector<Slot*> chosen;
  // Takes s when it frees something still needed (in the first pass of a tier, when it frees
  // what is needed everywhere); true once enough is.
  int pass = 1;
  auto offer = [&](Slot* s) {
    if (s == self || !s->listed_ || !need.Helps(s) || (pass == 0 && !need.Within(s)) ||
        std::find(chosen.begin(), chosen.end(), s) != chosen.end()) {
      return false;
    }
    chosen.push_back(s);
    need.Take(s);
    return need.Met();
  };
  std::vector<Cap> served;  // the caps whose tiers were read
  // Over a narrower cap than the total: a first pass for the places within it.
  const int firstPass = over.group > 0 || over.key > 0 || over.pool > 0 ? 0 : 1;
  const Nanos at = now();
  for (size_t t = 0; t < policy.tiers.size(); ++t) {
    const Tier& tier = policy.tiers[t];
    if (tier.whose == Whose::kCrowd && !asker) continue;
    auto mine = [&](const Slot* s) {
      return asker && tier.whose == Whose::kOthers && s->group_ == group;
    };
    auto holds = [&](const Slot* s) {
      switch (tier.when) {
        case When::kAlways:
          return true;
        case When::kQuiet:
          return at - s->stateSince_ >= tier.after && at >= s->moved_.Born() + policy.pace.grace;
        case When::kBehind:
          return policy.pace.Behind(s->moved_, at);
        case When::kStalled:
          return s->Units() > 0 && at - s->moved_.Last() > tier.after;
      }
      return false;
    };
    if (tier.at != Cap::kAny) {
      // The tiers of a cap before this one found none while it is still over: refused.
      for (Cap c : served) {
        if (c != tier.at && Still(need.over, c)) return {};
      }
      if (!Still(need.over, tier.at)) continue;
      if (std::find(served.begin(), served.end(), tier.at) == served.end()) {
        served.push_back(tier.at);
      }
    }
    if (tier.among != Among::kAll || tier.order == Order::kQuietest ||
        (tier.whose == Whose::kCrowd && tier.order != Order::kCrowded)) {
      // Searched by walking the places: the link server's few thousand.
      std::vector<Slot*> found = Scoped(tier, ask, group, asker, holds, mine);
      for (pass = firstPass; pass < 2; ++pass) {
        for (Slot* s : found) {
          if (offer(s)) return chosen;
        }
      }
      continue;
    }
    switch (tier.order) {
      case Order::kOldest:
        for (pass = firstPass; pass < 2; ++pass) {
          // The tier's states' lists, each in the order its places came into the state, merged.
          std::array<Slot*, kMaxStates> heads{};
          for (int st = 0; st < kMaxStates; ++st) {
            if (tier.states & (1u << st)) {
              heads[static_cast<size_t>(st)] = states[static_cast<size_t>(st)].head;
            }
          }
          for (;;) {
            Slot* s = nullptr;
            size_t from = 0;
            for (size_t st = 0; st < heads.size(); ++st) {
              if (heads[st] != nullptr &&
                  (s == nullptr || heads[st]->stateSince_ < s->stateSince_)) {
                s = heads[st];
                from = st;
              }
            }
            if (s == nullptr) break;
            heads[from] = s->snext_;
            if (tier.when == When::kQuiet && at - s->stateSince_ < tier.after) {
              heads[from] = nullptr;  // the rest of its state came in later still
              continue;
            }
            if (mine(s) || !holds(s)) continue;
            if (tier.wake >= 0 && s->holder_ != nullptr) {
              if (const int64_t waiting = s->holder_->Waiting(); waiting > 0) {
                Move(s, tier.wake, false);
                s->moved_.Note(waiting, at);
                continue;
              }
            }
            if (offer(s)) return chosen;
          }
        }
        break;
      case Order::kSlowest: {
        pass = 1;
        Heap& h = slowest[t];
        std::vector<Slot*> behind, passed;
        while (behind.size() < kFew && passed.size() < kPassedOver && !h.Empty() &&
               h.TopKey() <= at) {
          Slot* s = h.Top();
          if (!policy.pace.Behind(s->moved_, at)) {
            h.Rekey(s, policy.pace.DueFrom(s->moved_, at));  // bytes came: due later
            continue;
          }
          h.Remove(s);
          (mine(s) ? passed : behind).push_back(s);
        }
        // Behind now: they are due from now on, before any that is not yet.
        for (Slot* s : behind) h.Push(s, at);
        for (Slot* s : passed) h.Push(s, at);
        const Nanos window = policy.pace.window;
        std::stable_sort(behind.begin(), behind.end(), [&](const Slot* a, const Slot* b) {
          const int64_t ma = a->moved_.Recent(at, window), mb = b->moved_.Recent(at, window);
          return ma != mb ? ma < mb : a->moved_.Last() < b->moved_.Last();
        });
        for (Slot* s : behind) {
          if (offer(s)) return chosen;
        }
        break;
      }
      case Order::kCrowded: {
        pass = 1;
        const int64_t theirs = GroupUnits(group) + std::max<int64_t>(ask.units, 0);
        const int64_t enough = std::max(2 * theirs, theirs + tier.margin);
        for (const auto& entry : byUnits) {
          GroupRec* g = entry.second;
          if (g->units < enough) break;
          if (g->name == group) continue;
          Heap& h = g->crowd[t];
          // Its first by when its last bytes came, looked at again until it is where it belongs.
          while (!h.Empty() && h.Top()->moved_.Last() != h.TopKey()) {
            h.Rekey(h.Top(), h.Top()->moved_.Last());
          }
          if (h.Empty() || !holds(h.Top())) continue;
          if (offer(h.Top())) return chosen;
        }
        break;
      }
      case Order::kQuietest:  // by Scoped
        break;
      case Order::kLargest: {
        // What is over first (the asker's own group's places while it is over its share), the
        // largest first.
        std::vector<Slot*> all;
        for (int st = 0; st < kMaxStates; ++st) {
          if ((tier.states & (1u << st)) == 0) continue;
          for (Slot* s = states[static_cast<size_t>(st)].head; s != nullptr; s = s->snext_) {
            if (!mine(s) && holds(s)) all.push_back(s);
          }
        }
        const bool own = over.group > 0;
        std::stable_sort(all.begin(), all.end(), [&](const Slot* a, const Slot* b) {
          const bool oa = own && a->group_ == *need.group, ob = own && b->group_ == *need.group;
          return oa != ob ? oa : a->Units() > b->Units();
        });
        for (pass = firstPass; pass < 2; ++pass) {
          for (Slot* s : all) {
            if (offer(s)) return chosen;
          }
        }
        break;
      }
    }
  }
  return {};
}

bool Core::MakeRoom(const Over& over, const Ask& ask, const std::string& group, const Slot* self,
                    std::vector<Evicted>* evicted) {
  const std::vector<Slot*> victims = Choose(over, ask, group, self, /*asker=*/true);
  if (victims.empty()) return false;
  for (Slot* v : victims) Revoke(v, evicted);
  return true;
}

}  // namespace tarn::admit
