// Records the game's services share: the signed envelope, the battle-store bodies, the kill-way
// count maps and the payloads of the battle events.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tarn/core/dyn/dyn.h"
#include "tarn/crypto/envelope/envelope.h"

namespace define {

// The signed envelope of the web peers, the same records the HTTP component reads and writes.
using Request = tarn::crypto::envelope::Request;
using Resp = tarn::crypto::envelope::Resp;

// ---- battle store (bodies of the signed calls to the battle-store web service) ---------------

struct BattleGetStoreReq {
  // Travels as a JSON number, not a string, so a reader that holds numbers as doubles is exact
  // only up to 9007199254740992 (2^53).
  int64_t Uid = 0;
};
TARN_RECORD(BattleGetStoreReq, TARN_FIELD(Uid, R"(json:"uid" validate:"required")"))

struct BattleGetStoreRes {
  int32_t Code = 0;
  int64_t Uid = 0;
  std::string Content;  // the stored battle data, opaque
};
// Keys go out in the order listed here, even from the sorted writer: code 0, uid 12345 and content
// "x" give {"code":0,"uid":12345,"content":"x"}. Reading goes by key name, so a reply with content
// ahead of uid fills the same members.
TARN_RECORD(BattleGetStoreRes, TARN_FIELD(Code, R"(json:"code")"),
            TARN_FIELD(Uid, R"(json:"uid" validate:"required")"),
            TARN_FIELD(Content, R"(json:"content")"))

struct BattleSetStoreReq {
  int64_t Uid = 0;
  std::string Content;
};
TARN_RECORD(BattleSetStoreReq, TARN_FIELD(Uid, R"(json:"uid" validate:"required")"),
            TARN_FIELD(Content, R"(json:"content" validate:"required")"))

// The common reply of a store write.
struct CommWebRes {
  // The uid comes before the code here, the reverse of BattleGetStoreRes, and brace initialisation
  // follows that order: CommWebRes{7, 0} is uid 7, code 0.
  int64_t Uid = 0;
  int32_t Code = 0;
};
TARN_RECORD(CommWebRes, TARN_FIELD(Uid, R"(json:"uid" validate:"required")"),
            TARN_FIELD(Code, R"(json:"code" validate:"required")"))

// ---- kill-way counts ---------------------------------------------------------------------------

using KillWayCount = std::map<int32_t, int32_t>;                        // kill way -> count
using WeaponKillWayCount = std::map<int32_t, KillWayCount>;             // weapon id -> counts
using LevelWeaponKillWayCount = std::map<int32_t, WeaponKillWayCount>;  // level -> weapons

// ---- battle events (payloads published on the event bus) ---------------------------------------

// Topic "battle_enter_event".
struct Event_BattleEnter {
  // Brace initialisation fills the members by position. The int32_t members at the end are
  // interchangeable to the compiler, so reordering them still compiles but moves values: {42, "n",
  // "id", 101, 1, 2, 3, 0} relies on ModuleId 101 coming before LevelId 1.
  int64_t Uid = 0;
  std::string RoomName;
  std::string RoomId;
  int32_t ModuleId = 0;
  int32_t LevelId = 0;
  int32_t LevelLv = 0;
  int32_t LevelMode = 0;
  int32_t TeamMode = 0;
};
// Each field has the same name for JSON and BSON, here and in the other event records, so a rename
// has to change both tags together.
TARN_RECORD(Event_BattleEnter, TARN_FIELD(Uid, R"(json:"uid" bson:"uid")"),
            TARN_FIELD(RoomName, R"(json:"roomName" bson:"roomName")"),
            TARN_FIELD(RoomId, R"(json:"roomId" bson:"roomId")"),
            TARN_FIELD(ModuleId, R"(json:"moduleId" bson:"moduleId")"),
            TARN_FIELD(LevelId, R"(json:"levelId" bson:"levelId")"),
            TARN_FIELD(LevelLv, R"(json:"levelLv" bson:"levelLv")"),
            TARN_FIELD(LevelMode, R"(json:"levelMode" bson:"levelMode")"),
            TARN_FIELD(TeamMode, R"(json:"teamMode" bson:"teamMode")"))

struct Event_BattleWeapon {
  // An element of the UpWeapon and PickWeapon lists below, which hold it by value and so need it
  // defined first; {11, 2, 3} becomes {"weaponId":11,"weaponLv":2,"weaponQa":3}.
  int32_t WeaponId = 0;
  int32_t WeaponLv = 0;
  int32_t WeaponQa = 0;
};
TARN_RECORD(Event_BattleWeapon, TARN_FIELD(WeaponId, R"(json:"weaponId" bson:"weaponId")"),
            TARN_FIELD(WeaponLv, R"(json:"weaponLv" bson:"weaponLv")"),
            TARN_FIELD(WeaponQa, R"(json:"weaponQa" bson:"weaponQa")"))

// Topic "battle_event": the fields of Event_BattleEnter, then the result.
struct Event_BattleResult {
  // The members up to TeamMode repeat Event_BattleEnter rather than nest it, which keeps the JSON
  // one flat object. A field added to one struct does not reach the other by itself.
  int64_t Uid = 0;
  std::string RoomName;
  std::string RoomId;
  int32_t ModuleId = 0;
  int32_t LevelId = 0;
  int32_t LevelLv = 0;
  int32_t LevelMode = 0;
  int32_t TeamMode = 0;
  // A number, not a bool: 1 goes out as "isWin":1, never as true.
  int32_t IsWin = 0;
  int32_t FinishNum = 0;
  int32_t HpNum = 0;
  int32_t ReviveCount = 0;
  int32_t CritNum = 0;
  // Integer keys become decimal text in JSON, in the map's numeric order: {10, 3} and {2, 1} are
  // written as {"2":1,"10":3}. An empty map is written as {}, not left out.
  std::map<int32_t, int32_t> BattleItems;
  std::map<int32_t, int32_t> BuyItems;
  std::vector<Event_BattleWeapon> UpWeapon;
  std::vector<Event_BattleWeapon> PickWeapon;
  int32_t PartnerId = 0;
  // Four keys lead to a count: monster 1001, level 2, weapon 31, way -1, count 4 is
  // {"1001":{"2":{"31":{"-1":4}}}}. An empty inner map keeps its key, so a key alone does not
  // prove that a kill was counted.
  std::map<int32_t, LevelWeaponKillWayCount> DeadMonster;      // by monster id
  std::map<int32_t, LevelWeaponKillWayCount> DeadMonsterType;  // by monster type
  int32_t OpenMysteryBoxCount = 0;
  std::map<int32_t, std::map<int32_t, int32_t>> LexiconsDict;
  int32_t Ready = 0;
  int32_t PlayingTime = 0;
  int32_t PartnerSkinId = 0;
  // Zero is written out like other values ("hand2_weapon_id":0), so a reader cannot tell an unset
  // member from one set to 0.
  int32_t Hand1WeaponId = 0;
  int32_t Hand2WeaponId = 0;
  // Kept at 64 bits because int32_t ends at 2147483647; 1LL << 40 is written as 1099511627776.
  int64_t MaxDamage = 0;
  int64_t TotalDamage = 0;
};
// The tags, not the member names, are what a consumer sees, and they differ in style: camelCase
// first, snake_case from OpenMysteryBoxCount on, and DeadMonster under a name of its own. Making
// them uniform would break readers that look for the present keys.
TARN_RECORD(
    Event_BattleResult, TARN_FIELD(Uid, R"(json:"uid" bson:"uid")"),
    TARN_FIELD(RoomName, R"(json:"roomName" bson:"roomName")"),
    TARN_FIELD(RoomId, R"(json:"roomId" bson:"roomId")"),
    TARN_FIELD(ModuleId, R"(json:"moduleId" bson:"moduleId")"),
    TARN_FIELD(LevelId, R"(json:"levelId" bson:"levelId")"),
    TARN_FIELD(LevelLv, R"(json:"levelLv" bson:"levelLv")"),
    TARN_FIELD(LevelMode, R"(json:"levelMode" bson:"levelMode")"),
    TARN_FIELD(TeamMode, R"(json:"teamMode" bson:"teamMode")"),
    TARN_FIELD(IsWin, R"(json:"isWin" bson:"isWin")"),
    TARN_FIELD(FinishNum, R"(json:"finishNum" bson:"finishNum")"),
    TARN_FIELD(HpNum, R"(json:"hpNum" bson:"hpNum")"),
    TARN_FIELD(ReviveCount, R"(json:"reviveCount" bson:"reviveCount")"),
    TARN_FIELD(CritNum, R"(json:"critNum" bson:"critNum")"),
    TARN_FIELD(BattleItems, R"(json:"battleItems" bson:"battleItems")"),
    TARN_FIELD(BuyItems, R"(json:"buyItems" bson:"buyItems")"),
    TARN_FIELD(UpWeapon, R"(json:"upWeapon" bson:"upWeapon")"),
    TARN_FIELD(PickWeapon, R"(json:"pickWeapon" bson:"pickWeapon")"),
    TARN_FIELD(PartnerId, R"(json:"partnerId" bson:"partnerId")"),
    TARN_FIELD(DeadMonster,
               R"(json:"TotalMonsterDeadLevelWeaponWay" bson:"TotalMonsterDeadLevelWeaponWay")"),
    TARN_FIELD(
        DeadMonsterType,
        R"(json:"TotalMonsterTypeDeadLevelWeaponWay" bson:"TotalMonsterTypeDeadLevelWeaponWay")"),
    TARN_FIELD(OpenMysteryBoxCount,
               R"(json:"open_mystery_box_count" bson:"open_mystery_box_count")"),
    TARN_FIELD(LexiconsDict, R"(json:"lexicons_dict" bson:"lexicons_dict")"),
    TARN_FIELD(Ready, R"(json:"ready" bson:"ready")"),
    TARN_FIELD(PlayingTime, R"(json:"playing_time" bson:"playing_time")"),
    TARN_FIELD(PartnerSkinId, R"(json:"partner_skin_id" bson:"partner_skin_id")"),
    TARN_FIELD(Hand1WeaponId, R"(json:"hand1_weapon_id" bson:"hand1_weapon_id")"),
    TARN_FIELD(Hand2WeaponId, R"(json:"hand2_weapon_id" bson:"hand2_weapon_id")"),
    TARN_FIELD(MaxDamage, R"(json:"max_damage" bson:"max_damage")"),
    TARN_FIELD(TotalDamage, R"(json:"total_damage" bson:"total_damage")"))

// Topic "battle_monster_event".
struct Event_BattleMonster {
  // The room members have keys of their own (roomType, roomLevel, roomMode), not the level keys of
  // Event_BattleResult, so a consumer of both topics needs a separate mapping for each.
  int64_t Uid = 0;
  int32_t MonsterId = 0;
  int32_t MonsterType = 0;
  int32_t RoomType = 0;
  int32_t RoomLevel = 0;
  int32_t RoomMode = 0;
  int32_t RoomFinishNum = 0;
};
TARN_RECORD(Event_BattleMonster, TARN_FIELD(Uid, R"(json:"uid" bson:"uid")"),
            TARN_FIELD(MonsterId, R"(json:"monsterId" bson:"monsterId")"),
            TARN_FIELD(MonsterType, R"(json:"monsterType" bson:"monsterType")"),
            TARN_FIELD(RoomType, R"(json:"roomType" bson:"roomType")"),
            TARN_FIELD(RoomLevel, R"(json:"roomLevel" bson:"roomLevel")"),
            TARN_FIELD(RoomMode, R"(json:"roomMode" bson:"roomMode")"),
            TARN_FIELD(RoomFinishNum, R"(json:"roomFinishNum" bson:"roomFinishNum")"))

}  // namespace define
