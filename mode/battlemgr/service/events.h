// Battle events: what the battle manager tells the rest of the game about battles, through the
// service base's event queue and the Kafka event bus. Producers never block: a full queue drops
// the event with an error line.
//
//   define::Event_BattleEnter ev{uid, room.RoomName, room.RoomId, BattleModuleId(room.GameMode),
//                                room.SceneID, room.Level, room.GameMode, room.TeamMode};
//   mgr->BattleEnterEvent(uid, ev);     // topic "battle_enter_event"
//   mgr->BattleResultEvent(uid, res);   // topic "battle_event"
#pragma once

#include <cstdint>

#include "define/define.h"
#include "mode/battlemgr/service/battle_mgr.h"

namespace battlemgr::service {

inline constexpr const char* kBattleEnterTopic = "battle_enter_event";
inline constexpr const char* kBattleResultTopic = "battle_event";
inline constexpr const char* kBattleMonsterTopic = "battle_monster_event";

// The module of a battle in its events: 501 for the orchard war (game mode 4), else 101.
inline constexpr int32_t BattleModuleId(int32_t gameMode) { return gameMode == 4 ? 501 : 101; }

}  // namespace battlemgr::service
