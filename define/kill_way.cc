/*
 * Copies nested protocol maps of kill counts into plain ordered maps that no longer depend on the
 * messages. Both public overloads walk the outer map and leave the levels below to one shared
 * helper; they differ only in whether a message may be null.
 */
#include "define/kill_way.h"

namespace define {
namespace {

// Protocol maps hold their messages by value, so below the monster level nothing is absent.
LevelWeaponKillWayCount ConvertLevels(const pb::SSLevelWeaponKillWayCount& msg) {
  LevelWeaponKillWayCount levels;
  for (const auto& [level, weapons] : msg.level_counts()) {
    // Indexing creates the entry before the inner loop runs, so a level without weapons still
    // appears, as an empty map.
    WeaponKillWayCount& byWeapon = levels[level];
    for (const auto& [weapon, ways] : weapons.weapon_counts()) {
      KillWayCount& byWay = byWeapon[weapon];
      for (const auto& [way, count] : ways.kill_way_counts()) byWay[way] = count;
    }
  }
  return levels;
}

}  // namespace

std::map<int32_t, LevelWeaponKillWayCount> ConvertMonsterKillWayCounts(
    const google::protobuf::Map<int32_t, pb::SSLevelWeaponKillWayCount>& counts) {
  std::map<int32_t, LevelWeaponKillWayCount> out;
  for (const auto& [key, msg] : counts) out.emplace(key, ConvertLevels(msg));
  return out;
}

std::map<int32_t, LevelWeaponKillWayCount> ConvertMonsterKillWayCounts(
    const std::map<int32_t, const pb::SSLevelWeaponKillWayCount*>& counts) {
  std::map<int32_t, LevelWeaponKillWayCount> out;
  for (const auto& [key, msg] : counts) {
    if (msg) out.emplace(key, ConvertLevels(*msg));
  }
  return out;
}

}  // namespace define
