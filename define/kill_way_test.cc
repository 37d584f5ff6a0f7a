/*
 * Checks both conversions by building messages from nested braces and comparing the resulting maps
 * whole, with empty maps and null messages as the edge cases.
 */
#include "define/kill_way.h"

#include <gtest/gtest.h>

namespace define {
namespace {

pb::SSLevelWeaponKillWayCount Levels(
    std::initializer_list<std::pair<int32_t, std::map<int32_t, KillWayCount>>> levels) {
  pb::SSLevelWeaponKillWayCount msg;
  for (const auto& [level, weapons] : levels) {
    // Indexing the mutable map adds the entry even when the loop below has nothing to add, which
    // lets a test build present but empty levels.
    auto& w = (*msg.mutable_level_counts())[level];
    for (const auto& [weapon, ways] : weapons) {
      auto& k = (*w.mutable_weapon_counts())[weapon];
      for (const auto& [way, count] : ways) (*k.mutable_kill_way_counts())[way] = count;
    }
  }
  return msg;
}

TEST(ConvertMonsterKillWayCounts, CopiesEveryLevel) {
  google::protobuf::Map<int32_t, pb::SSLevelWeaponKillWayCount> in;
  // Weapon 32 and level 2 are empty on purpose: both must survive as empty maps.
  in[1001] = Levels({{1, {{31, {{1, 4}, {2, 1}}}, {32, {}}}}, {2, {}}});
  in[1002] = Levels({});  // present with an empty level map
  auto out = ConvertMonsterKillWayCounts(in);
  const std::map<int32_t, LevelWeaponKillWayCount> want = {
      {1001, {{1, {{31, {{1, 4}, {2, 1}}}, {32, {}}}}, {2, {}}}},
      {1002, {}},
  };
  EXPECT_EQ(out, want);
  EXPECT_TRUE(
      ConvertMonsterKillWayCounts(google::protobuf::Map<int32_t, pb::SSLevelWeaponKillWayCount>())
          .empty());
}

TEST(ConvertMonsterKillWayCounts, AbsentMessagesLeaveTheirKeysOut) {
  pb::SSLevelWeaponKillWayCount present = Levels({{3, {{7, {{1, 1}}}}}});
  EXPECT_TRUE(ConvertMonsterKillWayCounts({{5, nullptr}}).empty());
  // Key 5 is dropped without disturbing key 6, whose message is only borrowed.
  auto out = ConvertMonsterKillWayCounts({{5, nullptr}, {6, &present}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.at(6), (LevelWeaponKillWayCount{{3, {{7, {{1, 1}}}}}}));
}

}  // namespace
}  // namespace define
