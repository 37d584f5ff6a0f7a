#include "testing/conservation/plan.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace conservation {
namespace {

// Each fault a step can meet is drawn as often as the run's cycles ask at that step, and no other
// (a settle's call refused once, then made when asked again, among them), and a rogue server in
// as many rounds.
TEST(ConservationPlan, EveryFaultIsDrawnAtEveryStepItCanMeet) {
  for (int cycles : {1, 3}) {
    const Plan p = MakePlan({.seed = 11, .battles = 1, .cycles = cycles});
    const std::pair<Step, const std::map<Fault, int>*> steps[] = {
        {Step::kStart, &p.starts}, {Step::kAdd, &p.adds},       {Step::kRemove, &p.removes},
        {Step::kOver, &p.overs},   {Step::kResult, &p.results}, {Step::kSettle, &p.settles},
    };
    for (Fault f : AllFaults()) {
      for (const auto& [step, drawn] : steps) {
        if (Meets(step, f)) {
          EXPECT_GE(drawn->count(f) ? drawn->at(f) : 0, cycles) << FaultName(f);
        } else {
          EXPECT_EQ(drawn->count(f), 0u) << FaultName(f);
        }
      }
    }
    EXPECT_GT(p.giveUpRounds, 0);
    EXPECT_GE(p.rogueRounds, cycles);
  }
  // The faults a finding names, and those alone.
  EXPECT_TRUE(Meets(Step::kSettle, Fault::kUdataCode));
  EXPECT_FALSE(Meets(Step::kSettle, Fault::kGiveBackRefused));
  EXPECT_FALSE(Meets(Step::kResult, Fault::kUdataLate));
  // An addition never reaches the user-data service: none of the faults of its road alone meet it.
  for (Fault f : AllFaults()) {
    if (Meets(Step::kAdd, f)) {
      EXPECT_TRUE(MeetsAnyService(f)) << FaultName(f);
    }
  }
  EXPECT_TRUE(Meets(Step::kAdd, Fault::kAnswerLost));
  const Plan only =
      MakePlan({.seed = 11, .battles = 30, .only = {Fault::kUdataCode}, .rogue = false});
  EXPECT_EQ(only.starts, (std::map<Fault, int>{{Fault::kUdataCode, int(only.rounds.size())}}));
  EXPECT_EQ(only.settles, (std::map<Fault, int>{{Fault::kUdataCode, int(only.rounds.size())}}));
  EXPECT_EQ(only.results, (std::map<Fault, int>{{Fault::kNone, int(only.rounds.size())}}));
  EXPECT_EQ(only.rogueRounds, 0);
}

// The service's calls carry no room: the checker tells a player's battles apart by their amounts,
// so no two battles of a player share a cost, a grant or a refund over a long run.
TEST(ConservationPlan, APlayersBattlesNeverShareAnAmount) {
  const Plan p = MakePlan({.seed = 5, .battles = 5000});
  std::map<int64_t, std::set<int32_t>> costs, grants, refunds, adds;
  int battles = 0;
  for (const RoundPlan& r : p.rounds) {
    for (const SlotPlan& s : r.slots) {
      ++battles;
      const int32_t granted = std::min(s.actual, s.cost);
      EXPECT_TRUE(costs[s.uid].insert(s.cost).second) << "cost " << s.cost;
      EXPECT_TRUE(grants[s.uid].insert(granted).second) << "grant " << granted;
      EXPECT_TRUE(adds[s.uid].insert(s.adds).second) << "addition " << s.adds;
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
