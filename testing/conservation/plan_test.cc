#include "testing/conservation/plan.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace conservation {
namespace {

// Each fault a step can meet is drawn as often as the run's cycles ask, at starts, item removals,
// game-overs and settles; a refusal with the service's own code meets no energy settle.
TEST(ConservationPlan, EveryFaultIsDrawnAtEveryStepItCanMeet) {
  for (int cycles : {1, 3}) {
    const Plan p = MakePlan({.seed = 11, .battles = 1, .cycles = cycles});
    for (Fault f : AllFaults()) {
      EXPECT_GE(p.starts.count(f) ? p.starts.at(f) : 0, cycles) << FaultName(f);
      if (f == Fault::kUdataCode) {
        EXPECT_EQ(p.settles.count(f), 0u);
      } else {
        EXPECT_GE(p.settles.count(f) ? p.settles.at(f) : 0, cycles) << FaultName(f);
      }
      // Item removals and game-overs meet every fault but those of the user-data road alone.
      for (const auto* drawn : {&p.removes, &p.overs}) {
        if (MeetsAnyService(f)) {
          EXPECT_GE(drawn->count(f) ? drawn->at(f) : 0, cycles) << FaultName(f);
        } else {
          EXPECT_EQ(drawn->count(f), 0u) << FaultName(f);
        }
      }
    }
    EXPECT_GT(p.giveUpRounds, 0);
    EXPECT_GT(p.rogueRounds, 0);
  }
  const Plan only =
      MakePlan({.seed = 11, .battles = 30, .only = {Fault::kUdataCode}, .rogue = false});
  EXPECT_EQ(only.starts, (std::map<Fault, int>{{Fault::kUdataCode, int(only.rounds.size())}}));
  EXPECT_EQ(only.settles, (std::map<Fault, int>{{Fault::kNone, int(only.rounds.size())}}));
  EXPECT_EQ(only.rogueRounds, 0);
}

// The service's calls carry no room: the checker tells a player's battles apart by their amounts,
// so no two battles of a player share a cost, a grant or a refund over a long run.
TEST(ConservationPlan, APlayersBattlesNeverShareAnAmount) {
  const Plan p = MakePlan({.seed = 5, .battles = 5000});
  std::map<int64_t, std::set<int32_t>> costs, grants, refunds;
  int battles = 0;
  for (const RoundPlan& r : p.rounds) {
    for (const SlotPlan& s : r.slots) {
      ++battles;
      const int32_t granted = std::min(s.actual, s.cost);
      EXPECT_TRUE(costs[s.uid].insert(s.cost).second) << "cost " << s.cost;
      EXPECT_TRUE(grants[s.uid].insert(granted).second) << "grant " << granted;
      if (s.cost > granted) {
        EXPECT_TRUE(refunds[s.uid].insert(s.cost - granted).second) << "refund";
        // A refund is never a give-back (which is a cost) of another battle.
        EXPECT_LT(s.cost - granted, 1000);
      }
    }
  }
  EXPECT_GE(battles, 5000);
}

TEST(ConservationPlan, TheSeedAloneDecidesThePath) {
  auto text = [](uint64_t seed) {
    std::string s;
    for (const RoundPlan& r : MakePlan({.seed = seed, .battles = 40}).rounds) s += r.Text() + "\n";
    return s;
  };
  EXPECT_EQ(text(3), text(3));
  EXPECT_NE(text(3), text(4));
}

}  // namespace
}  // namespace conservation
