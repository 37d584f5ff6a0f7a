#include "testing/conservation/ledger_check.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string_view>

#include "tarn/utils/xfmt/xfmt.h"

namespace conservation {

using tarn::Sprintf;

namespace {

// The index of entries held in doubt, and the fields an entry lists its calls in: those whose
// outcome is not known, and those it still owes (never made).
constexpr char kDoubtIndex[] = "battle_energy_doubt";
constexpr char kEntryPrefix[] = "battle_energy:";
constexpr const char* kListedFields[] = {"doubt_", "owed_"};

int Count(const std::vector<int64_t>& calls, int64_t amount) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), amount));
}

const std::vector<int64_t>& Of(const std::map<int64_t, std::vector<int64_t>>& m, int64_t uid) {
  static const std::vector<int64_t> kNone;
  auto it = m.find(uid);
  return it == m.end() ? kNone : it->second;
}

std::string ListedText(const std::vector<Listed>* l) {
  if (l == nullptr || l->empty()) return "nothing";
  std::string s;
  for (const auto& e : *l) s += (s.empty() ? "" : " ") + e.op + "=" + std::to_string(e.amount);
  return s;
}

}  // namespace

std::pair<Listing, tarn::Error> ReadListing(redis::Client& rc) {
  Listing out;
  auto [keys, err] = rc.ZRange(kDoubtIndex, 0, -1);
  if (err) return {out, err};
  for (const std::string& key : keys) {
    if (key.rfind(kEntryPrefix, 0) != 0) continue;
    const size_t colon = key.find(':', sizeof kEntryPrefix - 1);
    if (colon == std::string::npos) continue;
    const int64_t uid = std::strtoll(key.c_str() + sizeof kEntryPrefix - 1, nullptr, 10);
    auto [fields, herr] = rc.HGetAll(key);
    if (herr) return {out, herr};
    auto& listed = out[{uid, key.substr(colon + 1)}];
    for (const auto& [field, value] : fields) {
      for (std::string_view prefix : kListedFields) {
        if (field.rfind(prefix, 0) != 0) continue;
        listed.push_back({field, std::strtoll(value.c_str(), nullptr, 10)});
      }
    }
  }
  return {out, nullptr};
}

std::string Finding::Text() const {
  return Sprintf("%s: uid=%d room=%s: %s", what, uid, room, detail);
}

std::vector<Finding> Check(const CheckInput& in) {
  std::vector<Finding> out;
  std::map<int64_t, std::vector<const Battle*>> byUid;
  for (const Battle* b : in.battles) byUid[b->uid].push_back(b);
  std::map<int64_t, std::vector<const RogueCall*>> rogueOf;
  for (const RogueCall& r : in.rogue) rogueOf[r.uid].push_back(&r);

  // Every applied call belongs to one battle of its player.
  auto attribute = [&](const char* kind, const std::map<int64_t, std::vector<int64_t>>& calls,
                       auto&& ours, auto&& rogues) {
    for (const auto& [uid, amounts] : calls) {
      for (int64_t v : amounts) {
        bool rogue = false;
        for (const RogueCall* r : rogueOf[uid]) rogue = rogue || rogues(*r, v);
        if (rogue) {
          out.push_back({"a call of a server that does not hold the room was applied", uid, "",
                         Sprintf("%s of %d", kind, v)});
          continue;
        }
        bool known = false;
        for (const Battle* b : byUid[uid]) known = known || ours(*b, v);
        if (!known) {
          out.push_back({"an applied call matches no battle of the player", uid, "",
                         Sprintf("%s of %d", kind, v)});
        }
      }
    }
  };
  attribute(
      "cost", in.applied.costs, [](const Battle& b, int64_t v) { return v == b.cost; },
      [](const RogueCall& r, int64_t v) { return r.cost != 0 && v == r.cost; });
  attribute(
      "grant", in.applied.grants,
      [](const Battle& b, int64_t v) { return v == 0 || v == b.granted; },
      [](const RogueCall& r, int64_t v) { return r.cost != 0 && v == r.cost - r.refund; });
  attribute(
      "refund", in.applied.refunds,
      [](const Battle& b, int64_t v) { return v == b.cost || (b.Refund() > 0 && v == b.Refund()); },
      [](const RogueCall& r, int64_t v) {
        return (r.refund != 0 && v == r.refund) || v == r.cost;
      });

  const std::set<const Battle*> listed(in.listed.begin(), in.listed.end());
  for (const Battle* b : in.battles) {
    const auto& costs = Of(in.applied.costs, b->uid);
    const auto& grants = Of(in.applied.grants, b->uid);
    const auto& refunds = Of(in.applied.refunds, b->uid);
    const int cost = Count(costs, b->cost);
    const int givenBack = Count(refunds, b->cost);
    const int refund = b->Refund() > 0 ? Count(refunds, b->Refund()) : 0;
    const int grant = b->granted > 0 ? Count(grants, b->granted) : 0;
    auto find = [&](const std::string& what, const std::string& detail) {
      out.push_back({what, b->uid, b->room, detail + "; " + b->story});
    };
    // A cost given back (the start knew its answer) may be taken again by a later start.
    for (auto [op, n] : {std::pair<const char*, int>{"cost", cost - givenBack},
                         {"refund", refund},
                         {"grant", grant}}) {
      if (n > 1) find(Sprintf("%s applied %d times", op, n), "");
    }
    const int64_t back = int64_t{refund} * b->Refund() + int64_t{givenBack} * b->cost;
    if (back > int64_t{cost} * b->cost) {
      find("more given back than was taken",
           Sprintf("taken %d, given back %d", int64_t{cost} * b->cost, back));
    }
    if (b->lostData && b->started && b->settled && b->settleEpoch != b->startEpoch) {
      find("a settle answered success whose start the ledger lost with Redis's data", "");
    }
    if (b->ownServerRefused) find("the room's own battle server was refused", "");
    if (!listed.count(b)) continue;
    auto it = in.listing.find({b->uid, b->room});
    const std::vector<Listed>* l = it == in.listing.end() ? nullptr : &it->second;
    auto isListed = [&](int64_t amount) {
      return l &&
             std::any_of(l->begin(), l->end(), [&](const Listed& e) { return e.amount == amount; });
    };
    // A clean battle: a start answered 0 took the cost once; its settle granted the actual cost
    // once and gave the rest back once. A start that failed took nothing.
    const int wantCost = b->started ? 1 : 0;
    const int wantSettle = b->started && b->settleSent ? 1 : 0;
    const std::string numbers = Sprintf(
        "start %s, settle %s; applied: cost %d (x%d), given back x%d, grant %d (x%d), "
        "refund %d (x%d); listed in doubt: %s",
        b->started ? "answered 0" : "failed",
        !b->settleSent ? "not sent"
        : b->settled   ? "answered 0"
                       : "failed",
        b->cost, cost, givenBack, b->granted, grant, b->Refund(), refund, ListedText(l));
    if (cost - givenBack != wantCost && !isListed(b->cost)) {
      find("the cost differs from a clean battle and is not listed in doubt", numbers);
    }
    if (b->Refund() > 0 && refund != wantSettle && !isListed(b->Refund())) {
      find("the refund differs from a clean battle and is not listed in doubt", numbers);
    }
    if (b->granted > 0 && grant != wantSettle && !isListed(b->granted)) {
      find("the grant differs from a clean battle and is not listed in doubt", numbers);
    }
    for (int64_t v : b->refusedAtConnect) {
      if (isListed(v)) {
        find("a call that never got a connection is held in doubt",
             Sprintf("amount %d; ", v) + numbers);
      }
    }
  }
  return out;
}

std::vector<Finding> CheckBalances(const std::map<int64_t, int64_t>& energyNow, int64_t startEnergy,
                                   const Applied& applied) {
  std::vector<Finding> out;
  for (const auto& [uid, now] : energyNow) {
    int64_t want = startEnergy;
    for (int64_t v : Of(applied.costs, uid)) want -= v;
    for (int64_t v : Of(applied.refunds, uid)) want += v;
    if (now != want) {
      out.push_back({"energy is not start - applied costs + applied refunds", uid, "",
                     Sprintf("energy %d, expected %d", now, want)});
    }
  }
  return out;
}

}  // namespace conservation
