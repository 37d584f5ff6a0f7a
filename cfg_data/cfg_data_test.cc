/*
 * Drives the table loaders end to end: a JSON file goes to disk, a loader reads it, and the checks
 * look at the snapshot, the lookups and the captured log lines left behind. The managers and the
 * log capture are process-wide, so state carries over from one test to the next; a test that needs
 * an empty or known table sets it first, and one that counts lines clears the log before the load.
 * The fixture directory covers the whole catalogue, small inline files cover single rules, and the
 * last tests cover reloads under concurrent readers and rebuilding in place.
 */
#include "cfg_data/cfg_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "cfg_data/monitor.h"
#include "cfg_data/test_support.h"
#include "tarn/encoding/json/json.h"

namespace cfg_data {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Logs;
using testing::TempDir;

// Spelled out here rather than generated from the catalogue, so that a reordered, renamed or
// dropped catalogue entry fails the test instead of changing both sides alike.
const char* const kLoadOrder[] = {"TaskData",
                                  "TaskMain",
                                  "TaskChapter",
                                  "TaskDailyWeekly",
                                  "PublicParam",
                                  "PartnerInfo",
                                  "PartnerStar",
                                  "PartnerLevel",
                                  "AccountLvlCfg",
                                  "Item",
                                  "DropListInfo",
                                  "DropModuleInfo",
                                  "Mail",
                                  "EquipData",
                                  "EquipLevelData",
                                  "EquipQAData",
                                  "OrcharWar",
                                  "OrcharJoinReward",
                                  "OrcharRankReward",
                                  "OrchardWarData",
                                  "OrcharRewardLvl",
                                  "Consume",
                                  "Energy",
                                  "ImagesFrame",
                                  "Images",
                                  "FunModule",
                                  "FunUnlock",
                                  "AccTalentCfg",
                                  "ExchangeShop",
                                  "ExchangeShopData",
                                  "GachaPool",
                                  "GachaQaWeight",
                                  "GachaEquipWeight",
                                  "ChongZhi",
                                  "Collections",
                                  "Weapon",
                                  "WeaponSlots",
                                  "WeaponReroll",
                                  "WeaponLexicon",
                                  "WeaponSkin",
                                  "Team",
                                  "TeamTarget",
                                  "TeamTargetTypes",
                                  "Friend",
                                  "ActivityData",
                                  "QuestionnaireActivity",
                                  "LoginActivity",
                                  "RandomItemBox",
                                  "FixTimeSpace",
                                  "PartnerSkin"};

// The rows in force, written back as JSON, equal the fixture's rows key for key, in key order:
// so every record's keys, kinds and field order agree with the fixture written from the table
// descriptions.
template <class Row>
void ExpectRowsMatch(TableMgr<Row>& mgr, const std::string& file) {
  // The temporary snapshot lives until the end of this statement, which keeps the rows alive while
  // they are written out.
  auto [text, err] = tarn::json::Marshal(mgr.Snapshot()->SzItems);
  ASSERT_FALSE(err) << file;
  // The ordered variant keeps keys as they were written and compares them in that order; the plain
  // json type sorts its keys and would hide a field out of place.
  auto got = nlohmann::ordered_json::parse(text);
  auto want = nlohmann::ordered_json::parse(testing::ReadAll("testdata/all/" + file + ".json"));
  EXPECT_EQ(got, want["m_szItems"]) << file;
}

TEST(LoadCfg, FixtureLoadsEveryTableInOrder) {
  Logs().Clear();
  // The interval comes back in the expected start line below as 1h0m0s.
  ConfigMonitor monitor(std::chrono::hours(1));
  LoadCfgFrom("testdata/all/", monitor);

  ASSERT_EQ(TableFiles().size(), 50u);
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(TableFiles()[i], kLoadOrder[i]) << i;
  // The matching lines come in the order they were logged, so comparing by index checks the order
  // of registration as well as the names.
  auto registered = Logs().Starting("info Registered config file for monitoring: ");
  ASSERT_EQ(registered.size(), 50u);
  for (size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(registered[i], std::string("info Registered config file for monitoring: "
                                         "testdata/all/") +
                                 kLoadOrder[i] + ".json");
  }
  EXPECT_EQ(monitor.FileCount(), 50u);
  EXPECT_TRUE(Logs().Has("info Starting config file monitor for 50 files, interval=1h0m0s"));
  // The streamed [0] is evaluated only when the expectation fails, so an empty list is never
  // indexed.
  EXPECT_TRUE(Logs().Starting("error").empty()) << Logs().Starting("error")[0];

// Expands to one check per catalogue entry, so a table added to the catalogue is compared too and
// needs its own fixture file.
#define CFG_TABLE(file, Row, Mgr, inst, key, loader, flavour, decode, level, count) \
  ExpectRowsMatch(inst(), file);
#include "cfg_data/catalogue.def"
#undef CFG_TABLE

  // Count lines, at their levels, with the number of distinct keys.
  for (const char* line :
       {"info init task cfg 2", "info init task main cfg 2", "info init task chapter cfg 2",
        "debug InitPartnerCfg, len=2", "debug InitPartnerStarCfg, len=2",
        "debug InitPartnerLevelCfg, len=2", "info init item cfg 2", "info init drop module cfg 2",
        "info init equip qa cfg 2", "info init image frame cfg 2", "info init image cfg 2",
        "info init team cfg 6", "info init weapon lexicons cfg 2", "info total weight: 78124",
        "info PublicCfgMgr InitCfg, len=2", "info init friend cfg 2"}) {
    // The numbers count what the table indexes, not always its rows: the team table can put one
    // row under several target modes, which is how it reaches 6.
    EXPECT_TRUE(Logs().Has(line)) << line;
  }
  // The two literals join into a single string, so exactly one line is expected, holding both
  // rows.
  EXPECT_THAT(Logs().Starting("info init drop module SzItems"),
              ElementsAre("info init drop module SzItems [{12000 [12001 20000 0] [[0 11000 10000]]}"
                          " {12100 [12101 20000 0] [[0 11000 10000]]}]"));

  // The fixture has rows under 10000 and 10100 and none under 10001, so the three lookups cover a
  // hit on either row and a miss.
  ASSERT_TRUE(GetItemCfg(10000));
  EXPECT_EQ(GetItemCfg(10100)->Qa, 10103);
  EXPECT_FALSE(GetItemCfg(10001));
  EXPECT_EQ(GetDropListCfg(11000)->totalWeight, 40);
  EXPECT_EQ(GetFixTimeSpaceCfg(49100)->MaxSec, 49100 + 17 * 3);
  EXPECT_EQ(GetOrcharWarDataCfg(20000)->GetMaxSec(), 20003);
  EXPECT_EQ(GetOrcharWarDataCfg(20100)->GetStage2Sec(), 20106);
}

TEST(LoadCfg, MissingFileLeavesItsTableEmptyAndUnwatched) {
  TempDir dir;
  dir.CopyFrom("testdata/all");
  std::filesystem::remove(dir.dir() + "PartnerSkin.json");
  std::filesystem::remove(dir.dir() + "Item.json");
  // A failed load leaves the table as it was, and an earlier test may have filled these two.
  // Without the empty installs, the checks for empty tables below would see old rows.
  partnerSkinCfgMgr().Install(std::make_shared<const PartnerSkinCfgMgr::Data>());
  itemMgr().Install(std::make_shared<const ItemCfgMgr::Data>());
  Logs().Clear();

  ConfigMonitor monitor(std::chrono::hours(1));
  LoadCfgFrom(dir.dir(), monitor);

  // Two of the 50 files are gone, and a file that cannot be found is not watched.
  EXPECT_EQ(monitor.FileCount(), 48u);
  EXPECT_FALSE(Logs().Starting("info Starting config file monitor for 48 files").empty());
  // The two missing files are reported by different routes. The PartnerSkin loader returns its
  // error and the line names that loader; the Item loader logs the read failure itself, with the
  // path.
  auto failed = Logs().Starting("error LoadPartnerSkinCfg failed: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], HasSubstr("no such file or directory"));
  EXPECT_EQ(Logs()
                .Starting("error Config file does not exist or stat failed: " + dir.dir() +
                          "PartnerSkin.json, ")
                .size(),
            1u);
  EXPECT_EQ(Logs().Starting("error Read file err: " + dir.dir() + "Item.json, ").size(), 1u);
  EXPECT_TRUE(partnerSkinCfgMgr().Snapshot()->SzItems.empty());
  EXPECT_FALSE(GetItemCfg(10000));
  EXPECT_EQ(GetDropListCfg(11000)->Id, 11000);  // the others load
}

// ---- reading rules ----------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  const char* content;
  // When false, the table loaded beforehand must still be in force and exactly one decode error
  // must be logged.
  bool loads;
  int rows;  // when it loads
};

// A file counts as a whole: one value of the wrong kind or range refuses all of it, while unknown
// keys, nulls and a missing rows key are accepted.
TEST(StrictReading, FileRulesDecideWholeFile) {
  // Integers are taken by their spelling as well as their value: 1.0 and 1e2 are refused although
  // both are whole numbers. 2147483648, one above the int32 maximum, is refused rather than
  // wrapped. The last case shows that UpdateTs is decoded as part of the file, so text there
  // refuses the file even though the rows are fine.
  const ReadCase cases[] = {
      {"exact keys", R"({"m_szItems":[{"m_nTaskID":1,"m_bConsol":true}]})", true, 1},
      {"keys without case", R"({"M_SZITEMS":[{"M_NTASKID":1}]})", true, 1},
      {"unknown keys", R"({"other":{"x":[1]},"m_szItems":[{"m_nTaskID":1,"zzz":"x"}]})", true, 1},
      {"nulls", R"({"m_szItems":[{"m_nTaskID":null,"m_szOverCondition":null}]})", true, 1},
      {"top-level null", "null", true, 0},
      {"no rows key", "{}", true, 0},
      {"empty rows", R"({"m_szItems":[]})", true, 0},
      {"int32 bounds", R"({"m_szItems":[{"m_nTaskID":2147483647,"m_nTaskReward":-2147483648}]})",
       true, 1},
      {"beyond int32", R"({"m_szItems":[{"m_nTaskID":2147483648}]})", false, 0},
      {"fraction", R"({"m_szItems":[{"m_nTaskID":1.5}]})", false, 0},
      {"whole fraction", R"({"m_szItems":[{"m_nTaskID":1.0}]})", false, 0},
      {"exponent", R"({"m_szItems":[{"m_nTaskID":1e2}]})", false, 0},
      {"text for number", R"({"m_szItems":[{"m_nTaskID":"1"}]})", false, 0},
      {"number for bool", R"({"m_szItems":[{"m_nTaskID":1,"m_bConsol":1}]})", false, 0},
      {"array for number", R"({"m_szItems":[{"m_nTaskReward":[1]}]})", false, 0},
      {"number for list", R"({"m_szItems":[{"m_szTaskFixedReward":1}]})", false, 0},
      {"syntax error", R"({"m_szItems":[{"m_nTaskID":1,}]})", false, 0},
      {"empty file", "", false, 0},
      {"text after value", R"({"m_szItems":[]} x)", false, 0},
      {"top-level array", "[]", false, 0},
      {"exported value of wrong kind", R"({"m_szItems":[],"UpdateTs":"x"})", false, 0},
  };
  TempDir dir;
  for (const ReadCase& c : cases) {
    // A known table first, so a refused file shows by leaving it in place.
    LoadTaskCfg(dir.Write("known.json", R"({"m_szItems":[{"m_nTaskID":77},{"m_nTaskID":78}]})"));
    // Two rows on purpose: the accepted cases leave 0 or 1, so the row count alone tells whether
    // the old table or the new one is in force.
    ASSERT_EQ(taskCfgMgr().Snapshot()->SzItems.size(), 2u);
    // Cleared after the known load, so the error lines checked below come from the case itself.
    Logs().Clear();
    LoadTaskCfg(dir.Write("TaskData.json", c.content));
    auto d = taskCfgMgr().Snapshot();
    if (c.loads) {
      EXPECT_EQ(d->SzItems.size(), static_cast<size_t>(c.rows)) << c.name;
      EXPECT_TRUE(Logs().Starting("error").empty()) << c.name;
    } else {
      EXPECT_EQ(d->SzItems.size(), 2u) << c.name;
      EXPECT_EQ(d->SzItems[0].TaskID, 77) << c.name;
      // The prefix stops after the path, so the decoder's own wording is left open.
      EXPECT_EQ(
          Logs().Starting("error Josn To config err: " + dir.dir() + "TaskData.json, ").size(), 1u)
          << c.name;
    }
  }
}

TEST(StrictReading, ValuesLandInTheirFields) {
  TempDir dir;
  // Mixes a key in capitals, a list left out, a null inside a list and a null for a number, each
  // checked below.
  LoadTaskCfg(dir.Write("TaskData.json", R"({"m_szItems":[
    {"M_NTASKID":5,"m_szOverCondition":[{"m_nType":3},{"m_nType":4,"m_szData":[1,null,2]}],
     "m_bConsol":true,"m_nFail_NextTask":null}]})"));
  auto row = taskCfgMgr().Get(5);
  ASSERT_TRUE(row);
  ASSERT_EQ(row->OverCondition.size(), 2u);
  EXPECT_TRUE(row->OverCondition[0].SzData.empty());
  // A null element keeps its place as 0, so [1,null,2] has three elements and the 2 stays at index
  // 2.
  EXPECT_THAT(row->OverCondition[1].SzData, ElementsAre(1, 0, 2));
  EXPECT_TRUE(row->IsConsol);
  // The null leaves the number at zero.
  EXPECT_EQ(row->FaildNextTask, 0);
}

// Fields whose key prefix says one kind while the field holds another.
TEST(StrictReading, KeyPrefixesDoNotDecideKinds) {
  struct Case {
    const char* what;
    // Loads path and tells whether the table has rows afterwards. This works for loaders that
    // return nothing as well as for those that return an error. The lambdas below capture nothing,
    // which lets them convert to this plain function pointer.
    bool (*load)(const std::string& path);
    const char* good;
    const char* bad;
  };
  // The good and bad files of a case give the field the same 3, once bare and once in a list, or
  // text against a list for QaName, so it is the kind that decides.
  const Case cases[] = {
      {"PassiveSkillID is one integer",
       [](const std::string& p) {
         LoadPartnerStarCfg(p);
         return !partnerStarCfgMgr().Snapshot()->SzItems.empty();
       },
       R"({"m_szItems":[{"m_nStarID":1,"m_szPassiveSkillID":3}]})",
       R"({"m_szItems":[{"m_nStarID":1,"m_szPassiveSkillID":[3]}]})"},
      {"CheckData is one integer",
       [](const std::string& p) {
         LoadFunUnlockCfg(p);
         return !funUnlockCfgMgr().Snapshot()->SzItems.empty();
       },
       R"({"m_szItems":[{"m_nkey":1,"m_szCheckData":3}]})",
       R"({"m_szItems":[{"m_nkey":1,"m_szCheckData":[3]}]})"},
      {"gacha Cost is one integer",
       [](const std::string& p) {
         LoadGachaPoolCfg(p);
         return !gachaPoolCfgMgr().Snapshot()->SzItems.empty();
       },
       R"({"m_szItems":[{"m_nId":1,"m_szCost":3,"m_szName":"n"}]})",
       R"({"m_szItems":[{"m_nId":1,"m_szCost":[3]}]})"},
      {"WeaponSkin is a list",
       [](const std::string& p) {
         LoadCollectionsCfg(p);
         return !collectionsCfgMgr().Snapshot()->SzItems.empty();
       },
       R"({"m_szItems":[{"m_nID":1,"m_nWeaponSkin":[3]}]})",
       R"({"m_szItems":[{"m_nID":1,"m_nWeaponSkin":3}]})"},
      {"BuyItem is a list",
       [](const std::string& p) {
         LoadEnergyCfg(p);
         return !energyCfgMgr().Snapshot()->SzItems.empty();
       },
       R"({"m_szItems":[{"m_nID":1,"m_nBuyItem":[3]}]})",
       R"({"m_szItems":[{"m_nID":1,"m_nBuyItem":3}]})"},
      {"QaName is text",
       [](const std::string& p) {
         LoadEquipQaCfg(p);
         return !equipQaCfgMgr().Snapshot()->SzItems.empty();
       },
       R"({"m_szItems":[{"m_nQaId":1,"m_szQaName":"blue"}]})",
       R"({"m_szItems":[{"m_nQaId":1,"m_szQaName":[1]}]})"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string empty = dir.Write("empty.json", R"({"m_szItems":[]})");
    // Empties the table first: rows left by an earlier test would make a refused file look loaded.
    c.load(empty);
    // The bad file must come before the good one. In the other order the good rows would stay in
    // force after the refusal and the call would return true.
    EXPECT_FALSE(c.load(dir.Write("bad.json", c.bad))) << c.what;
    EXPECT_TRUE(c.load(dir.Write("good.json", c.good))) << c.what;
  }
}

// ---- indices and derived values ---------------------------------------------------------------

TEST(Index, LaterDuplicateWinsAndAbsentKeyIsZero) {
  TempDir dir;
  Logs().Clear();
  // Three rows but two keys: 4 appears twice and the row without an ID goes under 0. The log line
  // therefore says 2 while SzItems keeps all three.
  LoadTaskCfg(dir.Write("TaskData.json", R"({"m_szItems":[
    {"m_nTaskID":4,"m_nTaskReward":1},{"m_nTaskID":4,"m_nTaskReward":2},{"m_nTaskReward":3}]})"));
  auto d = taskCfgMgr().Snapshot();
  EXPECT_EQ(d->SzItems.size(), 3u);
  EXPECT_EQ(taskCfgMgr().Get(4)->TaskReward, 2);
  EXPECT_EQ(taskCfgMgr().Get(0)->TaskReward, 3);
  EXPECT_TRUE(Logs().Has("info init task cfg 2"));

  Logs().Clear();
  LoadCollectionsCfg(dir.Write(
      "Collections.json", R"({"m_szItems":[{"m_nID":9,"m_nType":1},{"m_nID":9,"m_nType":2}]})"));
  // Two rows share key 9, so this count is also of distinct keys.
  EXPECT_TRUE(Logs().Has("info init collections cfg 1"));
  EXPECT_EQ(collectionsCfgMgr().Get(9)->Type, 2);
}

// The stamp is taken from the clock by the load, so the 5 in the file must not survive; reading
// the clock before and after bounds the value. A refused file publishes no snapshot and so leaves
// the earlier stamp.
TEST(Derived, TaskUpdateTsTracksSuccessfulLoads) {
  TempDir dir;
  int64_t before = std::time(nullptr);
  LoadTaskCfg(dir.Write("TaskData.json", R"({"m_szItems":[{"m_nTaskID":1}],"UpdateTs":5})"));
  int64_t ts = taskCfgMgr().Snapshot()->UpdateTs;
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, static_cast<int64_t>(std::time(nullptr)));
  LoadTaskCfg(dir.Write("TaskData.json", "{"));
  EXPECT_EQ(taskCfgMgr().Snapshot()->UpdateTs, ts);
}

TEST(Derived, PublicParamCurrentRowAndLines) {
  TempDir dir;
  Logs().Clear();
  // Keys 7, 1, 7 give six lines: one for each of the three rows in file order, the count of 2,
  // then one for each of the two index entries.
  LoadPublicCfg(dir.Write("PublicParam.json", R"({"m_szItems":[
    {"m_nId":7},{"m_nId":1,"m_szDefaultUnlockPartner":[2,3],"m_nMainPartner":2},{"m_nId":7,"m_nMaxFWTimes":4}]})"));
  auto d = publicCfgMgr().Snapshot();
  ASSERT_TRUE(d->curCfg);
  EXPECT_EQ(d->curCfg->Id, 7);
  // The first row also has Id 7, so this field is what shows that curCfg is the last one.
  EXPECT_EQ(d->curCfg->MaxFWTimes, 4);
  auto lines = Logs().Starting("info PublicCfgMgr InitCfg");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "info PublicCfgMgr InitCfg, id=1, cfg={1 [2 3] [] 2 [] 0 0 0 0}");
  EXPECT_EQ(lines[3], "info PublicCfgMgr InitCfg, len=2");
  // The index is an unordered map, so the order of its two lines is not fixed. The line for key 7
  // shows the 4, which means the later duplicate replaced the first.
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 4, lines.end()),
              ::testing::UnorderedElementsAre(
                  "info PublicCfgMgr InitCfg, id=1, cfg=&{1 [2 3] [] 2 [] 0 0 0 0}",
                  "info PublicCfgMgr InitCfg, id=7, cfg=&{7 [] [] 0 [] 0 4 0 0}"));

  // The last Id, 5, is neither the largest, the smallest nor the first, so only choosing by
  // position passes.
  LoadPublicCfg(
      dir.Write("PublicParam.json", R"({"m_szItems":[{"m_nId":7},{"m_nId":3},{"m_nId":5}]})"));
  EXPECT_EQ(publicCfgMgr().Snapshot()->curCfg->Id, 5);
  // An empty list is a valid file: it replaces the table and leaves curCfg null, so users of
  // curCfg must check it.
  LoadPublicCfg(dir.Write("PublicParam.json", R"({"m_szItems":[]})"));
  EXPECT_EQ(publicCfgMgr().Snapshot()->curCfg, nullptr);
}

// A row is indexed under its target mode and its target types, not under its ID, and only values
// above 0 become keys. The first row takes 1, 2 and 3; the second then takes 3 over, and its 0 and
// -1 are dropped, which leaves three keys.
TEST(Derived, TeamIndexByTargetModes) {
  TempDir dir;
  Logs().Clear();
  LoadTeamCfg(dir.Write("Team.json", R"({"m_szItems":[
    {"m_nID":10,"m_nTargetMode":1,"m_szTeamTargetTypes":[2,3]},
    {"m_nID":20,"m_nTargetMode":3,"m_szTeamTargetTypes":[0,-1]}]})"));
  auto d = teamCfgMgr().Snapshot();
  EXPECT_TRUE(Logs().Has("info init team cfg 3"));
  EXPECT_EQ(teamCfgMgr().Get(1)->ID, 10);
  EXPECT_EQ(teamCfgMgr().Get(2)->ID, 10);
  EXPECT_EQ(teamCfgMgr().Get(3)->ID, 20);
  EXPECT_FALSE(teamCfgMgr().Get(0));
  EXPECT_FALSE(teamCfgMgr().Get(-1));
  ASSERT_TRUE(d->defaultCfg);
  EXPECT_EQ(d->defaultCfg->ID, 10);

  Logs().Clear();
  // Mode 0 gives no key, so the index is empty, yet defaultCfg is still set because it follows the
  // rows and not the index.
  LoadTeamCfg(dir.Write("Team.json", R"({"m_szItems":[{"m_nID":30,"m_nTargetMode":0}]})"));
  d = teamCfgMgr().Snapshot();
  EXPECT_TRUE(Logs().Has("info init team cfg 0"));
  EXPECT_TRUE(d->allCfg.empty());
  ASSERT_TRUE(d->defaultCfg);
  EXPECT_EQ(d->defaultCfg->ID, 30);
  // defaultCfg is a bare pointer into the snapshot. Hold ties the row to the ownership of d, so it
  // stays valid after d is released or the table is reloaded.
  auto held = TeamCfgMgr::Hold(d, d->defaultCfg);
  EXPECT_EQ(held->ID, 30);
}

// Two rows are identical and both stay: the list has one entry per row in file order, and the
// logged count is of rows, not of distinct IDs.
TEST(Derived, ImagesKeepEveryRow) {
  TempDir dir;
  Logs().Clear();
  LoadImageCfg(dir.Write("Images.json", R"({"m_szItems":[
    {"m_nAvatorId":1,"m_nActivce":1},{"m_nAvatorId":1,"m_nActivce":1},{"m_nAvatorId":2}]})"));
  auto d = imageCfgMgr().Snapshot();
  EXPECT_TRUE(Logs().Has("info init image cfg 3"));
  ASSERT_EQ(d->list.size(), 3u);
  EXPECT_EQ(d->list[2]->MnAvatorId, 2);
}

TEST(Derived, LargestKeysAndTotalWeight) {
  struct Case {
    const char* rows;
    int32_t maxId;
  };
  TempDir dir;
  // The largest key stands in the middle of the first list, so taking the first or last row would
  // fail. An empty list gives 0, and so do the keys -2 and 0.
  for (const Case& c : {Case{R"([{"m_nQaId":3},{"m_nQaId":7},{"m_nQaId":5}])", 7}, Case{"[]", 0},
                        Case{R"([{"m_nQaId":-2},{"m_nQaId":0}])", 0}}) {
    LoadEquipQaCfg(dir.Write("q.json", std::string(R"({"m_szItems":)") + c.rows + "}"));
    EXPECT_EQ(equipQaCfgMgr().Snapshot()->MaxQaId, c.maxId) << c.rows;
    std::string gacha = c.rows;
    // Turns the same rows into gacha rows by renaming the key; 7 is the length of m_nQaId. The
    // loop ends because the new name does not contain the old one.
    for (size_t p; (p = gacha.find("m_nQaId")) != std::string::npos;) gacha.replace(p, 7, "m_nId");
    LoadGachaQaWeightCfg(dir.Write("g.json", std::string(R"({"m_szItems":)") + gacha + "}"));
    EXPECT_EQ(gachaQaWeightCfgMgr().Snapshot()->MaxWeight, c.maxId) << gacha;
  }
  // A value under the manager's own key never survives the load.
  LoadEquipQaCfg(
      dir.Write("q.json", R"({"m_nMaxQaId":99,"m_szItems":[{"m_nQaId":1},{"m_nQaId":2}]})"));
  EXPECT_EQ(equipQaCfgMgr().Snapshot()->MaxQaId, 2);
  // Three candidates for the result: 99 from the file's own MaxWeight, 50 as the largest weight
  // and 9 as the largest key. The key must win.
  LoadGachaQaWeightCfg(dir.Write(
      "g.json",
      R"({"MaxWeight":99,"m_szItems":[{"m_nId":4,"m_nQW2":50},{"m_nId":9},{"m_nId":2}]})"));
  EXPECT_EQ(gachaQaWeightCfgMgr().Snapshot()->MaxWeight, 9);
  // A refused file leaves the derived values alone.
  LoadEquipQaCfg(dir.Write("q.json", R"({"m_szItems":[{"m_nQaId":"x"}]})"));
  EXPECT_EQ(equipQaCfgMgr().Snapshot()->MaxQaId, 2);

  Logs().Clear();
  LoadWeaponLexiconsCfg(dir.Write("l.json", R"({"m_szItems":[
    {"m_nQuaComb":1,"m_nWeight":10},{"m_nQuaComb":2,"m_nWeight":20},{"m_nQuaComb":1,"m_nWeight":5}]})"));
  // The sum runs over all rows, 10 + 20 + 5 = 35, including the first row for key 1 that the index
  // no longer reaches. The count line gives the two distinct keys.
  EXPECT_THAT(Logs().Lines(),
              ElementsAre("info init weapon lexicons cfg 2", "info total weight: 35"));
  EXPECT_EQ(weaponLexiconsCfgMgr().Get(1)->Weight, 5);
  // The 32-bit sum wraps instead of overflowing.
  LoadWeaponLexiconsCfg(dir.Write("l.json", R"({"m_szItems":[
    {"m_nQuaComb":1,"m_nWeight":2147483647},{"m_nQuaComb":2,"m_nWeight":2}]})"));
  // 2147483647 + 2 is 2147483649, and less 2^32 that is -2147483647.
  EXPECT_EQ(weaponLexiconsCfgMgr().Snapshot()->totalWeight, -2147483647);
}

TEST(Lookup, CanUseByItemType) {
  // Types 1 and 6 are usable, and their neighbours 0 and 7 are not. Only the first pair spells out
  // its type, because the element type of the list is deduced from it.
  for (auto [type, want] :
       {std::pair{0, false}, {7, false}, {-1, false}, {1, true}, {6, true}, {3, true}}) {
    ItemCfg item;
    item.Type = type;
    EXPECT_EQ(item.CanUse(), want) << type;
  }
}

TEST(Lookup, FixTimeSpaceBeforeLoadAndDuplicates) {
  // Puts the table in the state it has before any load, as an earlier test may have filled it.
  fixTimeSpaceCfgMgr().Install(std::make_shared<const FixTimeSpaceCfgMgr::Data>());
  EXPECT_FALSE(GetFixTimeSpaceCfg(5));
  TempDir dir;
  // An error that tests false means success. The m_szItems inside the row is a field of that row
  // and must not be confused with the top-level list of the same name.
  EXPECT_FALSE(LoadFixTimeSpaceCfg(dir.Write("f.json", R"({"m_szItems":[
    {"m_nId":5,"m_nMaxSec":10,"m_szItems":[1,2]},{"m_nId":5,"m_nMaxSec":20}]})")));
  EXPECT_EQ(GetFixTimeSpaceCfg(5)->MaxSec, 20);
  EXPECT_FALSE(GetFixTimeSpaceCfg(6));
  // The unfinished object is refused: the caller gets the error and the rows of the load before
  // stay in force.
  tarn::Error err = LoadFixTimeSpaceCfg(dir.Write("f.json", "{"));
  EXPECT_TRUE(err);
  EXPECT_EQ(GetFixTimeSpaceCfg(5)->MaxSec, 20);
}

}  // namespace
}  // namespace cfg_data

namespace cfg_data {
namespace {

// Readers never see a mix of two loads, and rows they hold survive every later reload.
TEST(Snapshot, ReadersSeeWholeTablesWhileReloading) {
  TempDir dir;
  // Every row of a file carries the same version in m_nQa, so two different values within one
  // snapshot would reveal a mix of two loads.
  auto file = [](int version) {
    std::string s = R"({"m_szItems":[)";
    for (int id = 1; id <= 50; ++id) {
      if (id > 1) s += ",";
      s += R"({"m_nItemID":)" + std::to_string(id) + R"(,"m_nQa":)" + std::to_string(version) + "}";
    }
    return s + "]}";
  };
  std::string path = dir.Write("Item.json", file(0));
  LoadItemrCfg(path);
  std::atomic<bool> done{false};
  // Readers only count what goes wrong; the main thread checks the total once, after joining them.
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      std::vector<RowRef<ItemCfg>> held;
      while (!done.load()) {
        // One snapshot serves the whole pass. Fetching it again for each row could legitimately
        // show two versions.
        auto d = itemMgr().Snapshot();
        for (const ItemCfg& row : d->SzItems) {
          if (row.Qa != d->SzItems[0].Qa || d->allCfg.size() != 50) ++mixed;
        }
        // Held rows keep their old snapshots alive through later reloads. The cap of 200 bounds
        // how many a reader collects.
        if (held.size() < 200) held.push_back(GetItemCfg(7));
      }
      for (size_t i = 1; i < held.size(); ++i) {
        if (held[i]->Qa < held[i - 1]->Qa) ++mixed;  // loads only move forward
      }
    });
  }
  for (int v = 1; v <= 30; ++v) LoadItemrCfg(dir.Write("Item.json", file(v)));
  // Set only after the last load, so the readers run through all 30 reloads.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(GetItemCfg(50)->Qa, 30);
}

// A row outlives the thread that looked it up and every reload after: the thread's hold on its
// snapshot goes with the last row it handed out, wherever that is let go.
TEST(Snapshot, RowsOutliveTheThreadThatLookedThemUp) {
  TempDir dir;
  auto file = [](int qa) {
    return R"({"m_szItems":[{"m_nItemID":1,"m_nQa":)" + std::to_string(qa) + "}]}";
  };
  LoadItemrCfg(dir.Write("Item.json", file(1)));
  RowRef<ItemCfg> first, second;
  // The first lookup fills this thread's cached slot with version 1. The load changes the
  // generation, so the second lookup replaces the slot, and from then on only the row in first
  // keeps version 1 alive. When the thread ends its slot is gone too.
  std::thread([&] {
    first = GetItemCfg(1);
    LoadItemrCfg(dir.Write("Item.json", file(2)));
    second = GetItemCfg(1);  // the thread moves on to the new snapshot
  }).join();
  LoadItemrCfg(dir.Write("Item.json", file(3)));
  // The main thread has a slot of its own and sees the newest load, whatever the other thread had
  // cached.
  EXPECT_EQ(GetItemCfg(1)->Qa, 3);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Qa, 1);
  EXPECT_EQ(second->Qa, 2);
  // Moves the row into another thread, which checks it and lets it go there. The row in second
  // belongs to a different snapshot and must not be affected.
  std::thread([row = std::move(first)] { EXPECT_EQ(row->Qa, 1); }).join();
  EXPECT_EQ(second->Qa, 2);
}

}  // namespace
}  // namespace cfg_data

namespace cfg_data {
namespace {

// A rebuild reads no file: it derives index and totals again from the rows in force and publishes
// the result as a new snapshot.
TEST(Rebuild, InPlaceRebuildKeepsRowsAndRecomputes) {
  TempDir dir;
  LoadWeaponLexiconsCfg(dir.Write(
      "l.json",
      R"({"m_szItems":[{"m_nQuaComb":1,"m_nWeight":10},{"m_nQuaComb":2,"m_nWeight":5}]})"));
  // Holding the old snapshot also keeps its address in use, so the comparison of pointers below
  // cannot match by chance.
  auto before = weaponLexiconsCfgMgr().Snapshot();
  Logs().Clear();
  weaponLexiconsCfgMgr().InitCfg();
  auto after = weaponLexiconsCfgMgr().Snapshot();
  EXPECT_NE(before, after);
  // 10 + 5 again: the sum starts afresh, as adding to the old total would give 30.
  EXPECT_EQ(after->totalWeight, 15);
  EXPECT_EQ(after->allCfg.size(), 2u);
  EXPECT_EQ(weaponLexiconsCfgMgr().Get(2)->Weight, 5);
  EXPECT_THAT(Logs().Lines(),
              ElementsAre("info init weapon lexicons cfg 2", "info total weight: 15"));

  LoadPartnerStarCfg(dir.Write("s.json", R"({"m_szItems":[{"m_nStarID":4}]})"));
  // The other names, InitStarCfg and Init, lead to the same rebuild, and the rows must still be
  // found afterwards.
  partnerStarCfgMgr().InitStarCfg();
  EXPECT_TRUE(partnerStarCfgMgr().Get(4));
  LoadOrcharRankRewardCfg(dir.Write("r.json", R"({"m_szItems":[{"m_nId":6}]})"));
  Logs().Clear();
  orcharRankRewardCfgMgr().Init();
  EXPECT_TRUE(orcharRankRewardCfgMgr().Get(6));
  // This table has no log lines of its own, so its rebuild stays silent.
  EXPECT_TRUE(Logs().Lines().empty());
}

}  // namespace
}  // namespace cfg_data
