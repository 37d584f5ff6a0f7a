/*
 * Checks weighted drop picks and the module draws built on them, using scripted random numbers so
 * that results can be worked out by hand. A list sums its weights once; a pick then draws an entry
 * below that sum and a count within the entry's range. The scripted generator records each draw's
 * bound, so the tests can also check how often and over what range was drawn.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cfg_data/cfg_data.h"
#include "cfg_data/test_support.h"

namespace cfg_data {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Logs;
using testing::ScriptedRand;
using testing::TempDir;

DropListCfg List(Lists data) {
  DropListCfg row;
  row.Id = 1;
  row.RandData = std::move(data);
  row.InitCfgItem();
  return row;
}

TEST(DropList, WeightedPickWalksRunningTotals) {
  DropListCfg row = List({{100, 10, 1, 1}, {200, 0, 1, 1}, {300, 30, 5, 5}});
  EXPECT_EQ(row.totalWeight, 40);
  struct Case {
    int32_t r;
    int32_t item;
  };
  // The first entry whose running total exceeds the draw wins. The totals are 10, 10 and 40, so 9
  // gives item 100, 10 gives item 300, and item 200 with weight 0 cannot come up.
  for (Case c : {Case{0, 100}, {9, 100}, {10, 300}, {39, 300}}) {
    ScriptedRand rand({c.r});
    EXPECT_EQ(row.GetDropItem(rand)[0], c.item) << c.r;
    EXPECT_EQ(rand.bounds[0], 40);
  }
  Logs().Clear();
  ScriptedRand rand({0});
  row.GetDropItem(rand);
  EXPECT_THAT(Logs().Lines(), ElementsAre("info totalWeight: 40"));
}

TEST(DropList, CountIsDrawnFromMinToMax) {
  ScriptedRand fixed({0, 0});
  EXPECT_THAT(List({{7, 5, 3, 3}}).GetDropItem(fixed), ElementsAre(7, 3));
  EXPECT_EQ(fixed.bounds[1], 1);
  // The count is min plus a draw below max - min + 1: here the bound is 6 - 2 + 1 = 5, and a draw
  // of 4 gives 2 + 4 = 6.
  ScriptedRand span({0, 4});
  EXPECT_THAT(List({{7, 5, 2, 6}}).GetDropItem(span), ElementsAre(7, 6));
  EXPECT_EQ(span.bounds[1], 5);
}

// Data no draw can be made from gives nothing instead of failing.
TEST(DropList, DegenerateDataGivesEmptyPick) {
  const Lists cases[] = {
      {},                                              // no entries: total 0
      {{7, 0, 1, 1}},                                  // total 0
      {{7, -5, 1, 1}, {8, 2, 1, 1}},                   // total below 0
      {{7, 5}},                                        // too few values to pick
      {{7, 5, 1}},                                     // too few values to pick
      {{7, 5, 4, 2}},                                  // max below min
      {{7, 5, -2147483648, 2147483647}},               // span beyond 32 bits
      {{7, 2147483647, 1, 1}, {8, 2147483647, 1, 1}},  // wrapped total
  };
  for (const Lists& data : cases) {
    ScriptedRand rand({0, 0});
    EXPECT_THAT(List(data).GetDropItem(rand), IsEmpty()) << ::testing::PrintToString(data);
    // No draw may be asked for with a bound of zero or less. In the last case the two weights of
    // 2147483647 wrap to -2 in 32 bits.
    for (int32_t b : rand.bounds) EXPECT_GT(b, 0);
  }
}

TEST(DropList, ShortEntryRefusesTheFile) {
  TempDir dir;
  LoadDropListCfg(dir.Write("d.json", R"({"m_szItems":[{"m_nListID":5,"m_szData":[[1,2,3,4]]}]})"));
  ASSERT_TRUE(GetDropListCfg(5));
  Logs().Clear();
  // The one-value entry refuses the whole load, so list 5 from the earlier load stays in place.
  LoadDropListCfg(dir.Write("d.json", R"({"m_szItems":[{"m_nListID":6,"m_szData":[[1,2],[3]]}]})"));
  EXPECT_TRUE(GetDropListCfg(5));
  EXPECT_FALSE(GetDropListCfg(6));
  EXPECT_EQ(Logs().Starting("error Josn To config err: " + dir.dir() + "d.json, ").size(), 1u);
}

class DropModule : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadDropListCfg(dir_.Write("d.json", R"({"m_szItems":[
      {"m_nListID":50,"m_szData":[[500,10,2,2]]},{"m_nListID":60,"m_szData":[[600,10,1,1]]},
      {"m_nListID":70,"m_szData":[[700,0,1,1]]}]})"));
  }
  TempDir dir_;
};

TEST_F(DropModule, FixedAmounts) {
  struct Case {
    int32_t amount;
    std::deque<int32_t> draws;
    int32_t count;
    size_t drawsMade;
  };
  // Amounts count in ten-thousandths. 25000 gives 2 whole with 5000 left over, and a draw no
  // greater than that adds one: 5000 gives 3, 5001 gives 2. Without a positive remainder nothing
  // is drawn, and -15000 truncates to -1.
  const Case cases[] = {
      {20000, {}, 2, 0}, {25000, {5000}, 3, 1}, {25000, {5001}, 2, 1}, {9999, {9999}, 1, 1},
      {0, {}, 0, 0},     {-15000, {}, -1, 0},   {10001, {1}, 2, 1},    {10001, {2}, 1, 1},
  };
  for (const Case& c : cases) {
    DropModuleCfg m;
    m.GuDingItem = {9, c.amount, 0};
    ScriptedRand rand(c.draws);
    EXPECT_THAT(m.GetRandItem(rand), ElementsAre(9, c.count)) << c.amount;
    EXPECT_EQ(rand.bounds.size(), c.drawsMade) << c.amount;
  }
  DropModuleCfg five;
  // Fixed items come in groups of three, so the trailing pair is dropped.
  five.GuDingItem = {1, 20000, 0, 2, 30000};
  ScriptedRand rand({});
  EXPECT_THAT(five.GetRandItem(rand), ElementsAre(1, 2));
}

TEST_F(DropModule, ChanceListsDrawForEveryPair) {
  DropModuleCfg m;
  m.GuDingItem = {1, 10000, 0};
  // Always (10000 and above), never (0 and below), a missing list, a half pair, and a list
  // that cannot pick.
  m.ListItem = {{0, 50, 10000}, {0, 60, 0, 60, -1}, {0, 99, 10000, 60}, {0, 70, 20000}, {0, 60}};
  ScriptedRand rand({9999, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_THAT(m.GetRandItem(rand), ElementsAre(1, 1, 500, 2));
  // One chance draw per pair: 50, 60, 60, 99, 70; list picks draw too (two for list 50).
  EXPECT_THAT(rand.bounds, ElementsAre(10000, 10, 1, 10000, 10000, 10000, 10000));

  // A chance hits only when the draw is below it: 4999 passes against 5000, but the final 5000
  // does not, so list 50 is skipped.
  ScriptedRand partial({4999, 0, 0, 5000});
  DropModuleCfg half;
  half.ListItem = {{0, 60, 5000, 50, 5000}};
  EXPECT_THAT(half.GetRandItem(partial), ElementsAre(600, 1));
}

}  // namespace
}  // namespace cfg_data
