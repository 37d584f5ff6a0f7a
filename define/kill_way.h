// Kill-way counts of a room result, from the protocol messages into the event records' maps.
// Kept apart from define.h: it needs the generated protocol code.
#pragma once

#include <cstdint>
#include <map>

#include "define/define.h"
#include "ss_game.pb.h"

namespace define {

// Monster id (or type) -> level -> weapon -> kill way -> count, copied from the messages. The
// result is always a map, empty for an empty input; a present message with an empty map gives a
// present, empty map at that level.
std::map<int32_t, LevelWeaponKillWayCount> ConvertMonsterKillWayCounts(
    const google::protobuf::Map<int32_t, pb::SSLevelWeaponKillWayCount>& counts);

// The same for a map whose messages may be absent: an absent (null) message leaves its key out.
std::map<int32_t, LevelWeaponKillWayCount> ConvertMonsterKillWayCounts(
    const std::map<int32_t, const pb::SSLevelWeaponKillWayCount*>& counts);

}  // namespace define
