#include "testing/conservation/ledger_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace conservation {
namespace {

constexpr int64_t kUid = 7;
constexpr char kRoom[] = "1_1_7_100";

// A battle of cost 1600 whose settle grants 1590 and gives 10 back.
Battle Ran(bool settled = true) {
  Battle b;
  b.uid = kUid;
  b.room = kRoom;
  b.cost = 1600;
  b.granted = 1590;
  b.started = true;
  b.settleSent = true;
  b.settled = settled;
  return b;
}

Battle Failed() {
  Battle b = Ran(false);
  b.started = false;
  b.settleSent = false;
  return b;
}

struct Case {
  std::string name;
  Battle battle;
  std::vector<int64_t> costs, grants, refunds;  // what the service applied for the player
  std::vector<Listed> listed;
  std::vector<RogueCall> rogue;
  std::string want;  // a part of a finding expected; empty: none at all
};

TEST(ConservationCheck, FindsEveryDifferenceNotListedInDoubt) {
  Battle lost = Ran();
  lost.lostData = true;
  lost.settleEpoch = 1;
  Battle refused = Ran();
  refused.ownServerRefused = true;
  Battle neverSent = Failed();
  neverSent.refusedAtConnect = {1600};
  const std::vector<Case> cases = {
      {"a clean battle", Ran(), {1600}, {1590}, {10}, {}, {}, ""},
      {"a start whose cost is in doubt", Failed(), {1600}, {}, {}, {{"cost", 1600}}, {}, ""},
      {"a start in doubt that took nothing", Failed(), {}, {}, {}, {{"cost", 1600}}, {}, ""},
      {"a start that failed and took", Failed(), {1600}, {}, {}, {}, {}, "the cost differs"},
      {"a cost taken twice", Ran(), {1600, 1600}, {1590}, {10}, {}, {}, "cost applied 2 times"},
      {"a cost given back and taken again", Ran(), {1600, 1600}, {1590}, {1600, 10}, {}, {}, ""},
      {"a start answered 0 whose cost was given back",
       Ran(),
       {1600},
       {1590},
       {1600, 10},
       {},
       {},
       "the cost differs"},
      {"a refund owed behind a grant in doubt",
       Ran(false),
       {1600},
       {},
       {},
       {{"grant", 1590}},
       {},
       "the refund differs"},
      {"a refund and a grant in doubt",
       Ran(false),
       {1600},
       {},
       {},
       {{"grant", 1590}, {"refund", 10}},
       {},
       ""},
      {"a refund given twice", Ran(), {1600}, {1590}, {10, 10}, {}, {}, "refund applied 2 times"},
      {"a refund of a start that took nothing",
       Failed(),
       {},
       {},
       {1600},
       {},
       {},
       "more given back than was taken"},
      {"a settle success whose start went with Redis's data",
       lost,
       {1600},
       {1590},
       {10},
       {},
       {},
       "whose start the ledger lost"},
      {"an amount no battle asked for",
       Ran(),
       {1600, 1234},
       {1590},
       {10},
       {},
       {},
       "matches no battle"},
      {"a rogue server's cost",
       Ran(),
       {1600, 900010},
       {1590},
       {10},
       {},
       {{kUid, "66_1_7_1", 900010, 0}},
       "does not hold the room"},
      {"the room's own server refused", refused, {1600}, {1590}, {10}, {}, {}, "own battle server"},
      {"a start that never got a connection held in doubt",
       neverSent,
       {},
       {},
       {},
       {{"cost", 1600}},
       {},
       "never got a connection is held in doubt"},
  };
  for (const Case& c : cases) {
    CheckInput in;
    in.battles = {&c.battle};
    if (!c.battle.lostData) in.listed = {&c.battle};
    in.rogue = c.rogue;
    in.applied.costs[kUid] = c.costs;
    in.applied.grants[kUid] = c.grants;
    in.applied.refunds[kUid] = c.refunds;
    if (!c.listed.empty()) in.listing[{kUid, kRoom}] = c.listed;
    std::vector<Finding> got = Check(in);
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty()) << c.name << ": " << got[0].Text();
      continue;
    }
    std::string all;
    bool found = false;
    for (const Finding& f : got) {
      all += "\n  " + f.Text();
      found = found || f.what.find(c.want) != std::string::npos;
    }
    EXPECT_TRUE(found) << c.name << ": wanted \"" << c.want << "\", found:" << all;
  }
}

// A battle Redis lost the listing of is not held to it; what it was answered still counts.
TEST(ConservationCheck, ABattleWhoseListingWentIsNotHeldToIt) {
  Battle b = Failed();
  b.lostData = true;
  CheckInput in;
  in.battles = {&b};
  in.applied.costs[kUid] = {1600};
  EXPECT_TRUE(Check(in).empty());
  in.applied.costs[kUid] = {1600, 1600};
  ASSERT_EQ(Check(in).size(), 1u);
}

TEST(ConservationCheck, BalancesFollowWhatWasApplied) {
  Applied a;
  a.costs[kUid] = {1600, 2700};
  a.refunds[kUid] = {10};
  EXPECT_TRUE(CheckBalances({{kUid, 1000 - 1600 - 2700 + 10}}, 1000, a).empty());
  auto got = CheckBalances({{kUid, 1000}}, 1000, a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].detail.find("expected -3290"), std::string::npos) << got[0].Text();
}

}  // namespace
}  // namespace conservation
