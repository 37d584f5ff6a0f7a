/*
 * Pins down what other programs see of the shared definitions: the numbers and messages of the
 * result codes, and the exact JSON text of the records. The event records go through Marshal and
 * the battle-store bodies through MarshalSorted, each compared with a literal string, so a changed
 * tag, field order or escape fails here. Two records are also read back, which covers the opposite
 * direction.
 */
#include "define/define.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "define/code.h"
#include "tarn/encoding/json/json.h"

namespace define {
namespace {

TEST(Codes, GameCodesAndFrameworkAliases) {
  struct Case {
    // A reference, so the table looks at the namespace's own code pointers instead of taking
    // copies.
    const CodePtr& code;
    int64_t number;
    const char* message;
  } cases[] = {
      {NotFoundUser, 100, "not found user"},
      {WrongAccountOrPassword, 101, "wrong account or password"},
      {AccountExists, 102, "account exists"},
      {IllegalOperation, 103, "illegal operation"},
      {UserLocationNotFound, 104, "not found user's location"},
      {LegacyLoginDisabled, -7, "legacy login disabled"},
      {OK, 0, "ok"},
      {Unknown, 2, "unknown"},
      {NotFound, 5, "not found"},
  };
  for (const Case& c : cases) {
    // Stops the test on a null code, since the next lines dereference it.
    ASSERT_TRUE(c.code) << c.message;
    EXPECT_EQ(c.code->GetCode(), c.number);
    EXPECT_EQ(c.code->Message(), c.message);
  }
  // The aliases are the framework's very objects, not copies.
  EXPECT_EQ(OK.get(), tarn::codes::OK.get());
  EXPECT_EQ(IllegalRequest.get(), tarn::codes::IllegalRequest.get());
  EXPECT_EQ(Canceled->GetCode(), 1);
  EXPECT_EQ(IllegalRequest->GetCode(), 9);
  // Code 0 yields an empty error, while code 100 yields one whose text joins number and message.
  EXPECT_FALSE(OK->Err());
  EXPECT_EQ(NotFoundUser->Err().Text(), "code error: code = 100 desc = not found user");
}

TEST(EventRecords, FrameworkCodecWritesKeysInFieldOrderAndIntegerKeysAsDecimalText) {
  Event_BattleResult ev;
  // This is 2^53 + 1; a trip through a double would turn it into 9007199254740992.
  ev.Uid = 9007199254740993;  // beyond a double: written exactly
  ev.RoomName = "r<1>";
  ev.RoomId = "room-7";
  ev.ModuleId = 501;
  ev.LevelId = 3;
  ev.LevelLv = 2;
  ev.LevelMode = 4;
  ev.TeamMode = 1;
  ev.IsWin = 1;
  ev.FinishNum = 5;
  ev.HpNum = 80;
  ev.ReviveCount = 1;
  ev.CritNum = 9;
  // Listed with 10 first, yet expected as "2" then "10": the map sorts by number, where sorting
  // the keys as text would put "10" first.
  ev.BattleItems = {{10, 3}, {2, 1}};
  ev.UpWeapon = {{11, 2, 3}};
  ev.PartnerId = 6;
  ev.DeadMonster = {{1001, {{2, {{31, {{-1, 4}}}}}}}};
  // A type with no levels must still appear, as "3":{}. BuyItems and PickWeapon stay unset to show
  // the empty forms {} and [].
  ev.DeadMonsterType = {{3, {}}};
  ev.OpenMysteryBoxCount = 2;
  ev.LexiconsDict = {{7, {{8, 9}}}};
  ev.Ready = 1;
  ev.PlayingTime = 120;
  ev.PartnerSkinId = 12;
  ev.Hand1WeaponId = 11;
  ev.Hand2WeaponId = 0;
  ev.MaxDamage = 1LL << 40;
  ev.TotalDamage = -5;
  auto [text, err] = tarn::json::Marshal(ev);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(text,
            R"({"uid":9007199254740993,"roomName":"r<1>","roomId":"room-7","moduleId":501,)"
            R"("levelId":3,"levelLv":2,"levelMode":4,"teamMode":1,"isWin":1,"finishNum":5,)"
            R"("hpNum":80,"reviveCount":1,"critNum":9,"battleItems":{"2":1,"10":3},"buyItems":{},)"
            R"("upWeapon":[{"weaponId":11,"weaponLv":2,"weaponQa":3}],"pickWeapon":[],)"
            R"("partnerId":6,"TotalMonsterDeadLevelWeaponWay":{"1001":{"2":{"31":{"-1":4}}}},)"
            R"("TotalMonsterTypeDeadLevelWeaponWay":{"3":{}},"open_mystery_box_count":2,)"
            R"("lexicons_dict":{"7":{"8":9}},"ready":1,"playing_time":120,"partner_skin_id":12,)"
            R"("hand1_weapon_id":11,"hand2_weapon_id":0,"max_damage":1099511627776,)"
            R"("total_damage":-5})");
  // An independent reader sees 29 keys, and the record reads back the same.
  EXPECT_EQ(nlohmann::json::parse(text).size(), 29u);
  // Starts from defaults, so the values compared below can only have come from the text. They
  // cover the deepest map, a flat map and the id too large for a double.
  Event_BattleResult back;
  ASSERT_FALSE(tarn::json::Unmarshal(text, &back));
  EXPECT_EQ(back.DeadMonster, ev.DeadMonster);
  EXPECT_EQ(back.BattleItems, ev.BattleItems);
  EXPECT_EQ(back.Uid, ev.Uid);

  // Positional values, mostly distinct, so that two swapped fields would show in the text.
  Event_BattleEnter enter{42, "n", "id", 101, 1, 2, 3, 0};
  EXPECT_EQ(tarn::json::Marshal(enter).first,
            R"({"uid":42,"roomName":"n","roomId":"id","moduleId":101,"levelId":1,"levelLv":2,)"
            R"("levelMode":3,"teamMode":0})");
  Event_BattleMonster monster{42, 7, 2, 1, 5, 3, 4};
  EXPECT_EQ(tarn::json::Marshal(monster).first,
            R"({"uid":42,"monsterId":7,"monsterType":2,"roomType":1,"roomLevel":5,)"
            R"("roomMode":3,"roomFinishNum":4})");
}

TEST(BattleStoreRecords, StandardWriterAndReader) {
  EXPECT_EQ(tarn::json::MarshalSorted(BattleGetStoreReq{12345}).first, R"({"uid":12345})");
  EXPECT_EQ(tarn::json::MarshalSorted(BattleSetStoreReq{7, "a&b"}).first,
            R"({"uid":7,"content":"a\u0026b"})");
  EXPECT_EQ(tarn::json::MarshalSorted(CommWebRes{7, 0}).first, R"({"uid":7,"code":0})");
  // The battle manager reads the store reply from the sorted text of the envelope's data.
  BattleGetStoreRes res;
  // The keys arrive in alphabetical order, content before uid, unlike the record's own order,
  // which the last check expects again on writing.
  ASSERT_FALSE(tarn::json::Unmarshal(R"({"code":0,"content":"x","uid":12345})", &res));
  EXPECT_EQ(res.Code, 0);
  EXPECT_EQ(res.Uid, 12345);
  EXPECT_EQ(res.Content, "x");
  EXPECT_EQ(tarn::json::MarshalSorted(res).first, R"({"code":0,"uid":12345,"content":"x"})");
}

}  // namespace
}  // namespace define
