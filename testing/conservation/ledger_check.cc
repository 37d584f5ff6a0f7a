/*
 * Reads the call ledger out of Redis and holds it against what the services applied and what each
 * battle was answered, turning every disagreement it looks for into a Finding. ReadListing walks
 * hosts, then entries, then entry fields, and gathers what is in doubt, out or owed by player and
 * room; that listing reaches Check through its input. Check goes both ways: from each applied
 * energy call or addition to a battle that could have made it, then from each battle to its counts
 * and its listing, with the items and the settlement left to CheckGoods. CheckBalances stands
 * apart and needs only energy totals and applied amounts. Most applied calls carry no battle, only
 * a player and an amount, so the counts tell a player's battles apart only while their amounts
 * differ.
 */
#include "testing/conservation/ledger_check.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string_view>

#include "tarn/utils/xfmt/xfmt.h"

namespace conservation {

using tarn::Sprintf;

namespace {

// Every battle server's host that may have a listing, each host's listing of entries (members:
// the entries' keys), and the entries' keys: "battle_<goods>:{<host>}:<uid>:<room>" for energy,
// items and settlement. An entry lists the calls whose outcome is not known and those it still
// owes (never made); one with a call out names it and its amount; an energy settle in progress
// owes the calls it has not made.
constexpr char kHosts[] = "battle_doubt_hosts";
// Left open on purpose: ReadListing appends the host and the closing brace.
constexpr char kListingPrefix[] = "battle_doubt:{";
// ReadListing tells an energy entry by comparing pointers with this very array, so kEntryPrefixes
// must hold kEnergyPrefix itself and not a second literal of the same text.
constexpr char kEnergyPrefix[] = "battle_energy:{";
constexpr const char* kEntryPrefixes[] = {kEnergyPrefix, "battle_items:{", "battle_settle:{"};
// The field-name prefixes that go before "_<operation>". A call that is out is kept differently,
// its operation being the value of the field "out", and is read apart.
constexpr const char* kListedKinds[] = {"doubt", "owed"};

int Count(const std::vector<int64_t>& calls, int64_t amount) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), amount));
}

// A player with no calls gets one shared empty vector, so a reference can be returned without
// adding to the map. Otherwise the reference points into m and lives only as long as it.
const std::vector<int64_t>& Of(const std::map<int64_t, std::vector<int64_t>>& m, int64_t uid) {
  static const std::vector<int64_t> kNone;
  auto it = m.find(uid);
  return it == m.end() ? kNone : it->second;
}

// A null list and an empty one are told apart: no entry is listed for the battle, or one is listed
// but holds nothing, which Check reports by itself.
std::string ListedText(const std::vector<Listed>* l) {
  if (l == nullptr) return "nothing";
  if (l->empty()) return "an entry holding nothing";
  std::string s;
  for (const auto& e : *l) {
    if (!s.empty()) s += ' ';
    s += e.Text();
  }
  return s;
}

const std::vector<std::string>& OfRooms(const std::map<int64_t, std::vector<std::string>>& m,
                                        int64_t uid) {
  static const std::vector<std::string> kNone;
  auto it = m.find(uid);
  return it == m.end() ? kNone : it->second;
}

// Operations of the goods beside energy: an item removal and a settlement.
bool IsGoods(const std::string& op) { return op == "remove" || op == "pay"; }

// The item removal's and the settlement's books of one battle whose listing is looked at.
template <class Find>
void CheckGoods(const Battle& b, const std::vector<Listed>* l, const Applied& applied,
                const std::string& energyNumbers, Find&& find) {
  // A battle without items has no removal to count. The count is of removals of exactly b.items,
  // not a sum of items.
  const int removed = b.items > 0 ? Count(Of(applied.removals, b.uid), b.items) : 0;
  const auto& paid = OfRooms(applied.settlements, b.uid);
  // Settlements are recorded by room, so they are matched to the battle directly and not by an
  // amount.
  const auto settlements = std::count(paid.begin(), paid.end(), b.room);
  const std::string numbers =
      Sprintf(
          "items %d: removal answered 0 x%d, applied x%d; game-over %s, settlement applied "
          "x%d; ",
          b.items, b.removesAnswered, removed,
          !b.overSent     ? "not sent"
          : b.overSettled ? "answered 0"
                          : "not answered 0",
          settlements) +
      energyNumbers;
  // False when the battle has no listing, so a difference that needs an entry to explain it
  // becomes a finding.
  auto listedAs = [&](const char* op, std::initializer_list<const char*> kinds) {
    return l && std::any_of(l->begin(), l->end(), [&](const Listed& e) {
             return e.op == op && std::find_if(kinds.begin(), kinds.end(), [&](const char* k) {
                                    return e.kind == k;
                                  }) != kinds.end();
           });
  };
  // Each removal answered 0 was applied (above); one more at most, in doubt or out.
  const int extra = removed - b.removesAnswered;
  // With one removal answered 0 and two applied, extra is 1 and passes only if the removal is
  // listed in doubt or out; with three applied, extra is 2 and no listing excuses it. A negative
  // extra is reported by Check, which looks at it for every battle.
  if (extra > 1) {
    find("more item removals were applied than answered 0 and one held in doubt", numbers);
  } else if (extra == 1 && !listedAs("remove", {"doubt", "out"})) {
    find("an item removal differs from what was answered and is not listed in doubt", numbers);
  }
  if (b.overSettled && settlements != 1) {
    find("a game-over answered 0 did not apply its settlement once", numbers);
  }
  if (b.overSettled && listedAs("pay", {"doubt", "out", "owed"})) {
    find("a game-over answered 0 has its settlement listed", numbers);
  }
  // Only a settlement that was not applied has to be listed. One applied whose answer did not
  // arrive may be listed or not; neither is a finding here.
  if (!b.overSettled && b.overSent && settlements == 0 &&
      !listedAs("pay", {"doubt", "out", "owed"})) {
    find("a settlement not made is not listed", numbers);
  }
  // What follows judges the entries themselves; the checks above had to run without a listing too,
  // since a missing entry may be the finding.
  if (!l) return;
  for (const Listed& e : *l) {
    if (!IsGoods(e.op)) continue;
    const bool remove = e.op == "remove";
    // A removal is listed with its number of items, a settlement with 1.
    if (e.amount != (remove ? b.items : 1)) {
      find("a listed amount is not its operation's", e.Text() + "; " + numbers);
    }
    // Owed means never made, so an applied settlement contradicts it, while one in doubt may have
    // gone either way. A removal may be in doubt or out but not owed.
    if (e.kind == "owed" && (remove || settlements > 0)) {
      find(remove ? "an item removal is listed as owed" : "a settlement listed as owed was applied",
           e.Text() + "; " + numbers);
    }
  }
}

}  // namespace

// Stops at the first error and returns what was read so far with it, so the listing is whole only
// when the error is null. The host is not part of the result's key: a battle's energy, items and
// settlement entries all gather under its player and room.
std::pair<Listing, tarn::Error> ReadListing(redis::Client& rc) {
  Listing out;
  auto [hosts, err] = rc.ZRange(kHosts, 0, -1);
  if (err) return {out, err};
  for (const std::string& host : hosts) {
    auto [keys, kerr] = rc.ZRange(kListingPrefix + host + "}", 0, -1);
    if (kerr) return {out, kerr};
    for (const std::string& key : keys) {
      // battle_<goods>:{<host>}:<uid>:<room>
      const char* const* prefix = std::find_if(std::begin(kEntryPrefixes), std::end(kEntryPrefixes),
                                               [&](const char* p) { return key.rfind(p, 0) == 0; });
      if (prefix == std::end(kEntryPrefixes)) continue;
      const bool energy = *prefix == kEnergyPrefix;
      // The host is skipped by looking for its closing brace, so colons inside it do no harm. In
      // "battle_energy:{h}:42:r7" the prefix is 15 characters, close is 16, the uid starts at 18
      // and colon is 20, leaving "r7" as the room; a room keeps any further colons.
      const size_t close = key.find("}:", std::string_view(*prefix).size());
      if (close == std::string::npos) continue;
      const size_t colon = key.find(':', close + 2);
      if (colon == std::string::npos) continue;
      // strtoll stops at the colon after the uid, so the number need not be cut out first.
      const int64_t uid = std::strtoll(key.c_str() + close + 2, nullptr, 10);
      auto [fields, herr] = rc.HGetAll(key);
      if (herr) return {out, herr};
      // Creates the battle's list even if no field below adds to it; that is how Check comes to
      // see an entry that is listed but holds nothing.
      auto& listed = out[{uid, key.substr(colon + 1)}];
      auto field = [&](const std::string& name) {
        auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
      };
      // An absent field reads as 0.
      auto number = [&](const std::string& name) {
        return std::strtoll(field(name).c_str(), nullptr, 10);
      };
      for (const auto& [name, value] : fields) {
        for (std::string_view kind : kListedKinds) {
          // The name must be the kind, an underscore and at least one character more.
          // "doubt_refund" with the value 30 becomes kind "doubt", operation "refund", amount 30;
          // a bare "doubt_" is passed over.
          if (name.size() <= kind.size() + 1 || name.compare(0, kind.size(), kind) != 0 ||
              name[kind.size()] != '_') {
            continue;
          }
          // doubt_items / out_items name which items a removal's count is of.
          if (name.substr(kind.size() + 1) == "items") continue;
          listed.push_back({std::string(kind), name.substr(kind.size() + 1),
                            std::strtoll(value.c_str(), nullptr, 10)});
        }
      }
      const std::string callOut = field("out");
      if (!callOut.empty()) listed.push_back({"out", callOut, number("out_amount")});
      // Only energy entries in the settle state have calls owed by implication; what the others
      // owe is written in their own fields.
      if (!energy || field("state") != "settle") continue;
      // A settle in progress owes each call it has no answer of, none in doubt and none out.
      const int64_t give = number("give"), actual = number("actual");
      // With give 100 and actual 70 the settle makes a grant of 70 and a refund of 30. With actual
      // equal to give the refund is 0 and is not listed.
      for (auto [op, amount] :
           {std::pair<const char*, int64_t>{"grant", actual}, {"refund", give - actual}}) {
        const std::string name = op;
        // A field named after the operation holds its answer. The doubt, owed and out cases were
        // already added from their own fields above, so leaving them out here keeps a call from
        // being listed twice.
        if (amount > 0 && field(name).empty() && field("doubt_" + name).empty() &&
            field("owed_" + name).empty() && callOut != name) {
          listed.push_back({"owed", name, amount});
        }
      }
    }
  }
  return {out, nullptr};
}

// Must stay in step with kEntryPrefixes and the parsing in ReadListing. The driver reads entries
// by this key while it waits for them to be recorded, and Check looks up the server's own doubts
// by it.
std::string EntryKey(const std::string& kind, const std::string& host, int64_t uid,
                     const std::string& room) {
  return Sprintf("%s:{%s}:%d:%s", kind, host, uid, room);
}

std::string Finding::Text() const {
  return Sprintf("%s: uid=%d room=%s: %s", what, uid, room, detail);
}

// Battles in in.listed get every check. The others get only those that hold without knowing what
// the ledger lists.
std::vector<Finding> Check(const CheckInput& in) {
  std::vector<Finding> out;
  std::map<int64_t, std::vector<const Battle*>> byUid;
  for (const Battle* b : in.battles) byUid[b->uid].push_back(b);
  std::map<int64_t, std::vector<const RogueCall*>> rogueOf;
  for (const RogueCall& r : in.rogue) rogueOf[r.uid].push_back(&r);

  // Every applied call belongs to one battle of its player.
  auto attribute = [&](const char* kind, const std::map<int64_t, std::vector<int64_t>>& calls,
                       auto&& ours, auto&& rogues) {
    // Rogue calls are tried first, so an amount that fits one is reported as such and not matched
    // to a battle as well. Each amount is judged alone: a second copy of a battle's call passes
    // here and is caught by the counts further down.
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
  // A grant of 0 fits any battle of the player. A rogue settle grants its cost less its refund:
  // 500001000 taken and 501 given back would show as a grant of 500000499.
  attribute(
      "grant", in.applied.grants,
      [](const Battle& b, int64_t v) { return v == 0 || v == b.granted; },
      [](const RogueCall& r, int64_t v) { return r.cost != 0 && v == r.cost - r.refund; });
  attribute(
      "addition", in.applied.additions, [](const Battle& b, int64_t v) { return v == b.adds; },
      [](const RogueCall& r, int64_t v) { return r.adds != 0 && v == r.adds; });
  // Two kinds of giving back arrive as the same call: the whole cost, when a start is undone, and
  // the part a settle did not use.
  attribute(
      "refund", in.applied.refunds,
      [](const Battle& b, int64_t v) { return v == b.cost || (b.Refund() > 0 && v == b.Refund()); },
      [](const RogueCall& r, int64_t v) {
        return (r.refund != 0 && v == r.refund) || v == r.cost;
      });

  // An entry listed holds something.
  for (const auto& [entry, calls] : in.listing) {
    if (calls.empty()) {
      out.push_back({"an entry is listed that holds nothing in doubt or owed", entry.first,
                     entry.second, ""});
    }
  }

  // Compared by address, so in.listed must point at the same Battle objects as in.battles; a copy
  // would quietly miss the listing checks.
  const std::set<const Battle*> listed(in.listed.begin(), in.listed.end());
  for (const Battle* b : in.battles) {
    const auto& costs = Of(in.applied.costs, b->uid);
    const auto& grants = Of(in.applied.grants, b->uid);
    const auto& refunds = Of(in.applied.refunds, b->uid);
    // Unlike the cost, the refund and the grant can be 0 for a battle; they are then counted as 0
    // rather than matched against other calls of amount 0.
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
      // The cost is counted net: taken twice and given back once is 1 and passes, taken twice with
      // nothing given back is 2 and does not.
      if (n > 1) find(Sprintf("%s applied %d times", op, n), "");
    }
    // With a cost of 100 taken once, a refund of 30 and a whole give-back make 130, more than was
    // taken, though each applied only once. The counts are widened before multiplying so the
    // products do not overflow an int.
    const int64_t back = int64_t{refund} * b->Refund() + int64_t{givenBack} * b->cost;
    if (back > int64_t{cost} * b->cost) {
      find("more given back than was taken",
           Sprintf("taken %d, given back %d", int64_t{cost} * b->cost, back));
    }
    if (b->lostData && b->started && b->settled && b->settleEpoch != b->startEpoch) {
      find("a settle answered success whose start the ledger lost with Redis's data", "");
    }
    if (b->ownServerRefused) find("the room's own battle server was refused", "");
    // The result's goods: made at most once, and once when it was answered 0.
    auto results = [&](const char* what, int made) {
      if (made > 1) find(Sprintf("a result's %s was made %d times", what, made), "");
      if (b->resultMade && made != 1) {
        find(Sprintf("a result answered 0 did not make its %s once", what),
             Sprintf("made x%d", made));
      }
    };
    if (!b->weapon.empty()) {
      // The two arms differ in value category, so the result is a temporary copy, which the const
      // reference keeps alive to the end of the block.
      const auto& w = in.applied.weapons.count(b->uid) ? in.applied.weapons.at(b->uid)
                                                       : std::vector<std::string>{};
      results("weapon", static_cast<int>(std::count(w.begin(), w.end(), b->weapon)));
    }
    if (b->collection != 0)
      results("collection", Count(Of(in.applied.collections, b->uid), b->collection));
    // A slow service's doubt is not the server's own.
    if (!b->lostData) {
      // The driver adds an entry kind here when it gave the step's calls the node's own deadline
      // and made the service answer late.
      for (const std::string& kind : b->deadlineEqual) {
        const std::string key = EntryKey(kind, in.serverHost, b->uid, b->room);
        if (in.ownDoubts.count(key)) {
          find("a doubt a slow service made is charged to the battle server", key);
        }
      }
    }
    // Too few removals is wrong whatever the ledger says, so it is checked for every battle; too
    // many may be explained by a listing and waits for CheckGoods.
    const int removed = b->items > 0 ? Count(Of(in.applied.removals, b->uid), b->items) : 0;
    if (removed < b->removesAnswered) {
      find("an item removal answered 0 was not applied",
           Sprintf("answered 0 x%d, applied x%d", b->removesAnswered, removed));
    }
    const auto& paid = OfRooms(in.applied.settlements, b->uid);
    const auto settlements = std::count(paid.begin(), paid.end(), b->room);
    if (settlements > 1) find(Sprintf("the settlement applied %d times", settlements), "");
    // The addition keeps no books: what was added lies between the attempts a live node answered
    // 0 and those that may have made one.
    if (b->adds > 0) {
      // With three attempts, two that may have made an addition and one answered 0 by a live node,
      // one or two additions pass; none or three is a finding.
      const int added = Count(Of(in.applied.additions, b->uid), b->adds);
      const std::string numbers = Sprintf(
          "addition of %d: %d attempts, %d may have made one, %d answered 0 by a live "
          "node; added x%d",
          b->adds, b->addAttempts, b->addsMayHaveMade, b->addsAnsweredLive, added);
      if (b->addsMayHaveMade == 0 && added > 0) {
        find("an item addition every attempt of which was refused added items", numbers);
      } else if (added > b->addsMayHaveMade) {
        find("more item additions were made than attempts that may have made one", numbers);
      }
      if (added < b->addsAnsweredLive) {
        find("an item addition a live node answered 0 was not made", numbers);
      }
    }
    // The checks above hold whatever is listed; those below take a missing entry as evidence, so
    // they are only for battles the caller named.
    if (!listed.count(b)) continue;
    auto it = in.listing.find({b->uid, b->room});
    const std::vector<Listed>* l = it == in.listing.end() ? nullptr : &it->second;
    const std::string numbers = Sprintf(
        "start %s, settle %s; applied: cost %d (x%d), given back x%d, grant %d (x%d), "
        "refund %d (x%d); listed: %s",
        b->started ? "answered 0" : "failed",
        !b->settleSent ? "not sent"
        : b->settled   ? "answered 0"
                       : "failed",
        b->cost, cost, givenBack, b->granted, grant, b->Refund(), refund, ListedText(l));

    // Each operation: its amount, how often it was applied, how often a clean battle applies it,
    // and whether the node answered it 0 (then nothing of it may differ or be listed).
    struct Op {
      const char* name;
      std::vector<const char*> listedAs;  // the names it may be listed under
      int64_t amount;
      int applied, want;
      // For the cost this is the start's answer alone; for the grant and the refund both the start
      // and the settle must have been answered 0.
      bool answered;
    };
    // A settle its server gave up on while every answer said to ask again, nothing of it
    // applied, is the server's to make: as one that never reached a node.
    const bool leftToServer = b->gaveUp && b->settleOnlyAskAgain && grant == 0 && refund == 0;
    // With 0 wanted, a grant or refund that was applied anyway counts as a difference and has to
    // be listed.
    const int wantSettle = b->started && b->settleSent && !leftToServer ? 1 : 0;
    // A failed start wants a net cost of 0: taken once and given back once is clean, while taken
    // once and not given back differs and must be listed as a cost or as a give-back.
    const std::vector<Op> ops = {
        {"cost", {"cost", "giveback"}, b->cost, cost - givenBack, b->started ? 1 : 0, b->started},
        {"grant", {"grant"}, b->granted, grant, wantSettle, b->started && b->settled},
        {"refund", {"refund"}, b->Refund(), refund, wantSettle, b->started && b->settled},
    };
    auto listedUnder = [&](const Op& op) {
      return l && std::any_of(l->begin(), l->end(), [&](const Listed& e) {
               return std::find_if(op.listedAs.begin(), op.listedAs.end(),
                                   [&](const char* n) { return e.op == n; }) != op.listedAs.end();
             });
    };
    for (const Op& op : ops) {
      if (op.amount <= 0) continue;  // a grant of nothing, no refund: nothing to tell apart
      const bool differs = op.applied != op.want;
      // An operation answered 0 is finished, so a listing is itself a finding and does not excuse
      // a difference. Without that answer, a difference is allowed as long as the ledger lists it.
      if (op.answered) {
        if (differs) find(Sprintf("the %s was answered 0 but not applied once", op.name), numbers);
        if (listedUnder(op)) find(Sprintf("the %s was answered 0 but is listed", op.name), numbers);
      } else if (differs && !listedUnder(op)) {
        find(Sprintf("the %s differs from a clean battle and is not listed under it", op.name),
             numbers);
      }
    }
    // Now from the ledger's side: each energy entry must name an operation of the battle, carry
    // its amount and not contradict what was applied.
    if (l) {
      for (const Listed& e : *l) {
        if (IsGoods(e.op)) continue;  // items' and settlement's books, below
        const bool giveback = e.op == "giveback";
        const Op* op = nullptr;
        for (const Op& o : ops) {
          // A give-back returns the whole cost, so it is held to the cost's amount.
          if (e.op == o.name || (giveback && std::string_view(o.name) == "cost")) op = &o;
        }
        if (op == nullptr) {
          find("an operation is listed that a battle does not make", e.Text() + "; " + numbers);
          continue;
        }
        // A settle of a start that stood nowhere grants what the start took: nothing.
        const bool grantOfNothing = e.op == "grant" && e.amount == 0 && !b->started;
        if (e.amount != op->amount && !grantOfNothing) {
          find("a listed amount is not its operation's", e.Text() + "; " + numbers);
        }
        // Uses raw counts for the cost and its give-back, as op->applied is net for them: a cost
        // taken once and given back once would read as 0 and hide that both were made.
        const int made = giveback ? givenBack : e.op == "cost" ? cost : op->applied;
        if (e.kind == "owed" && made > 0) {
          find("an operation listed as owed was applied", e.Text() + "; " + numbers);
        }
      }
    }
    // Passing find along gives the findings made there the same uid, room and story.
    CheckGoods(*b, l, in.applied, numbers, find);
    // Each good whose faults could not reach its service ends clean: nothing of it listed.
    auto listedOf = [&](auto&& which) {
      return l && std::any_of(l->begin(), l->end(), [&](const Listed& e) { return which(e.op); });
    };
    // Stricter than the checks above, which accept a difference once it is listed: here any energy
    // entry is a finding, and a start answered 0 must have ended settled.
    if (b->clean) {
      if (listedOf([](const std::string& op) { return !IsGoods(op); })) {
        find("a battle whose faults could not reach the service is listed", numbers);
      }
      if (b->started && !b->settled) {
        find("a battle whose faults could not reach the service did not end settled", numbers);
      }
    }
    if (b->removeClean && listedOf([](const std::string& op) { return op == "remove"; })) {
      find("an item removal whose faults could not reach the service is listed", numbers);
    }
    if (b->overClean) {
      if (listedOf([](const std::string& op) { return op == "pay"; })) {
        find("a settlement whose faults could not reach the service is listed", numbers);
      }
      if (b->overSent && !b->overSettled) {
        find("a game-over whose faults could not reach the service did not end settled", numbers);
      }
    }
    for (int64_t v : b->refusedAtConnect) {
      if (l && std::any_of(l->begin(), l->end(), [&](const Listed& e) { return e.amount == v; })) {
        find("a call that never got a connection is held in doubt",
             Sprintf("amount %d; ", v) + numbers);
      }
    }
  }
  return out;
}

// Checks the totals without reference to battles or the ledger. From 1000, costs of 100 and 50 and
// a refund of 30 leave 880. Whole costs given back count among the refunds, and grants do not
// enter the sum. Only players in energyNow are looked at.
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
