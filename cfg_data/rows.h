// Row records of the 50 game tables. Member names are the names the game uses; the json tag is
// the key in the table file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarn/core/dyn/dyn.h"

namespace cfg_data {

using List = std::vector<int32_t>;
using Lists = std::vector<std::vector<int32_t>>;

// Joins adjacent literals into a json tag, so key must be a string literal: CFG_F(Id, "m_nID")
// carries json:"m_nID". Renaming a member leaves the file format alone, but changing a key breaks
// the match with the table files. The macro is undefined at the end of the header to keep it from
// includers.
#define CFG_F(member, key) TARN_FIELD(member, "json:\"" key "\"")

// ---- tasks, account, public parameters ----

struct TaskCondition {
  // Declared ahead of TaskCfg, which holds a vector of these conditions.
  int32_t Type = 0;
  List SzData;
};
TARN_RECORD(TaskCondition, CFG_F(Type, "m_nType"), CFG_F(SzData, "m_szData"))

struct TaskCfg {
  int32_t TaskID = 0;
  std::vector<TaskCondition> OverCondition;
  List TaskFixedReward;
  // A single number here, although TaskMainCfg and TaskDailyWeeklyCfg have a TaskReward that is a
  // list of lists; code cannot be moved between them unchanged.
  int32_t TaskReward = 0;
  // Member and key are spelt differently, the key being m_nFail_NextTask. Search for both when
  // tracing this value.
  int32_t FaildNextTask = 0;
  // The only bool field among these rows; other flag-like fields such as AutoUse and
  // IsClearRerollCount are int32_t.
  bool IsConsol = false;
};
TARN_RECORD(TaskCfg, CFG_F(TaskID, "m_nTaskID"), CFG_F(OverCondition, "m_szOverCondition"),
            CFG_F(TaskFixedReward, "m_szTaskFixedReward"), CFG_F(TaskReward, "m_nTaskReward"),
            CFG_F(FaildNextTask, "m_nFail_NextTask"), CFG_F(IsConsol, "m_bConsol"))

struct TaskMainCfg {
  // Reads m_nId, as does the member called ID in TaskChapterCfg. Member names for the row key vary
  // from struct to struct, so generic code must not assume one spelling.
  int32_t MnId = 0;
  int32_t Stage = 0;
  List TaskList;
  // One inner list for each outer entry, with no length fixed here. Check the size of an inner
  // list before indexing it.
  Lists TaskReward;
  List TaskBigReward;
};
TARN_RECORD(TaskMainCfg, CFG_F(MnId, "m_nId"), CFG_F(Stage, "m_nStage"),
            CFG_F(TaskList, "m_szTaskList"), CFG_F(TaskReward, "m_szTaskReward"),
            CFG_F(TaskBigReward, "m_szTaskBigReward"))

struct TaskChapterCfg {
  int32_t ID = 0;
  List TaskList;
};
TARN_RECORD(TaskChapterCfg, CFG_F(ID, "m_nId"), CFG_F(TaskList, "m_szTaskList"))

struct TaskDailyWeeklyCfg {
  int32_t MnId = 0;
  int32_t TaskType = 0;
  List TaskList;
  Lists TaskReward;
};
TARN_RECORD(TaskDailyWeeklyCfg, CFG_F(MnId, "m_nId"), CFG_F(TaskType, "m_nType"),
            CFG_F(TaskList, "m_szTaskList"), CFG_F(TaskReward, "m_szTaskReward"))

struct PublicCfg {
  int32_t Id = 0;
  // The member's spelling is what C++ code and the record line must share, while the file uses
  // m_szDefaultUnlockPartner.
  List DefaultParnter;
  List ShowPartnerIds;
  int32_t MainPartner = 0;
  List FixNick;
  int32_t DefaultFWTimes = 0;
  int32_t MaxFWTimes = 0;
  int32_t DailyFWTimes = 0;
  // Its key, weapon_Maximum, lacks the m_ prefix of the other keys in this row.
  int32_t WeaponMaxRefine = 0;

  // Returns a copy of the field, which is 0 in a row where it was not set.
  int32_t GetMainPartner() const { return MainPartner; }
};
TARN_RECORD(PublicCfg, CFG_F(Id, "m_nId"), CFG_F(DefaultParnter, "m_szDefaultUnlockPartner"),
            CFG_F(ShowPartnerIds, "m_szShowPartnerIds"), CFG_F(MainPartner, "m_nMainPartner"),
            CFG_F(FixNick, "m_szFixNick"), CFG_F(DefaultFWTimes, "m_nDefaultFWTimes"),
            CFG_F(MaxFWTimes, "m_nMaxFWTimes"), CFG_F(DailyFWTimes, "m_nDailyFWTimes"),
            CFG_F(WeaponMaxRefine, "weapon_Maximum"))

struct AccCfg {
  int32_t Id = 0;
  int32_t LvlUpExp = 0;
  int32_t MnMinExp = 0;
  int32_t MnMaxPLvl = 0;
  int32_t MnEquipLvl = 0;
  int32_t MnStageStart = 0;
  List MnRItems;
};
TARN_RECORD(AccCfg, CFG_F(Id, "m_nId"), CFG_F(LvlUpExp, "m_nLvlUpExp"),
            CFG_F(MnMinExp, "m_nMinExp"), CFG_F(MnMaxPLvl, "m_nMaxPLvl"),
            CFG_F(MnEquipLvl, "m_nEquipLvl"), CFG_F(MnStageStart, "m_nStageStart"),
            CFG_F(MnRItems, "m_szRItems"))

struct AccTanlentCfg {
  int32_t Id = 0;
  int32_t MnLvl = 0;
  List Cost;
  // Filled from m_nTab; the shorter key is the one to look for in the table file.
  int32_t MnTable = 0;
  // Reads the general key m_nType, which TaskCondition, ItemCfg and others map to their own
  // members.
  int32_t TalentType = 0;
  int32_t TalentLine = 0;
};
TARN_RECORD(AccTanlentCfg, CFG_F(Id, "m_nId"), CFG_F(MnLvl, "m_nLvl"), CFG_F(Cost, "m_szCost"),
            CFG_F(MnTable, "m_nTab"), CFG_F(TalentType, "m_nType"),
            CFG_F(TalentLine, "m_nTalentLine"))

// ---- partners, teams, friends ----

struct PartnerCfg {
  int32_t PartnerId = 0;
  // Holds a list although its key starts with m_n, a prefix mostly seen on single numbers. Go by
  // the member's type and not by the key's prefix when preparing data.
  List WPGroupId;
};
TARN_RECORD(PartnerCfg, CFG_F(PartnerId, "m_nPartnerID"), CFG_F(WPGroupId, "m_nWPGroupID"))

struct PartnerStarCfg {
  int32_t StarId = 0;
  int32_t PartnerId = 0;
  int32_t StarLevel = 0;
  List CostItems;
  // The reverse case: a single number under an m_sz key, a prefix mostly seen on lists.
  int32_t PassiveSkillID = 0;
  List AttGroup;
};
TARN_RECORD(PartnerStarCfg, CFG_F(StarId, "m_nStarID"), CFG_F(PartnerId, "m_nPartnerID"),
            CFG_F(StarLevel, "m_nStarLevel"), CFG_F(CostItems, "m_szCostItems"),
            CFG_F(PassiveSkillID, "m_szPassiveSkillID"), CFG_F(AttGroup, "m_szAttGroup"))

struct PartnerLevelCfg {
  int32_t LvId = 0;
  int32_t PartnerId = 0;
  int32_t Level = 0;
  Lists CostItem;
  // AttBase is a list of lists while AttGroup below is flat, so the two need different loops.
  Lists AttBase;
  List AttGroup;
};
TARN_RECORD(PartnerLevelCfg, CFG_F(LvId, "m_nLvID"), CFG_F(PartnerId, "m_nPartnerID"),
            CFG_F(Level, "m_nLevel"), CFG_F(CostItem, "m_szCostItem"),
            CFG_F(AttBase, "m_szAttBase"), CFG_F(AttGroup, "m_szAttGroup"))

struct PartnerSkinCfg {
  int32_t Id = 0;
  int32_t PartnerId = 0;
  List SkinAtt;
};
TARN_RECORD(PartnerSkinCfg, CFG_F(Id, "m_nID"), CFG_F(PartnerId, "m_nPartnerId"),
            CFG_F(SkinAtt, "m_szSkinAtt"))

struct TeamCfg {
  int32_t ID = 0;
  int32_t MaxMemberCount = 0;
  int32_t TargetMode = 0;
  // Comes from m_szTeamTargetTypes and is separate from TargetMode, which is one number under its
  // own key. Setting one does not change the other.
  List TargetModes;
  // The key is m_nTeamLobbyNum, which shares little with the member name, so take the pairing from
  // the record line.
  int32_t MaxPullTeamNum = 0;
  int32_t InviteListNum = 0;
  int32_t InviteIgnoreTimeMS = 0;
  int32_t ApplyListNum = 0;
  int32_t ApplyIgnoreTimeMS = 0;
  int32_t ApplyCDTimeMS = 0;
  // Paired with m_nGetInvitePlayerNum in the record line, another key that a search for the member
  // name would miss.
  int32_t MaxPullRecommendPlayerNum = 0;
  int32_t RepeateInviteCDTimeMS = 0;
};
TARN_RECORD(TeamCfg, CFG_F(ID, "m_nID"), CFG_F(MaxMemberCount, "m_nMaxNum"),
            CFG_F(TargetMode, "m_nTargetMode"), CFG_F(TargetModes, "m_szTeamTargetTypes"),
            CFG_F(MaxPullTeamNum, "m_nTeamLobbyNum"), CFG_F(InviteListNum, "m_nMaxTeamInviteNum"),
            CFG_F(InviteIgnoreTimeMS, "m_nIgnoreInviteSec"),
            CFG_F(ApplyListNum, "m_nMaxTeamApplyNum"),
            CFG_F(ApplyIgnoreTimeMS, "m_nIgnoreApplySec"),
            CFG_F(ApplyCDTimeMS, "m_nRepeateApplyCD"),
            CFG_F(MaxPullRecommendPlayerNum, "m_nGetInvitePlayerNum"),
            CFG_F(RepeateInviteCDTimeMS, "m_nRepeateInviteCD"))

struct TeamTargetCfg {
  int32_t ID = 0;
  int32_t UnlockID = 0;
  // Reads m_nTargetMode, the same key as TeamCfg::TargetMode in a different table.
  int32_t Mode = 0;
  int32_t InstanceID = 0;
};
TARN_RECORD(TeamTargetCfg, CFG_F(ID, "m_nID"), CFG_F(UnlockID, "m_nUnlockId"),
            CFG_F(Mode, "m_nTargetMode"), CFG_F(InstanceID, "m_nInstanceId"))

struct TeamTargetTypeCfg {
  int32_t ID = 0;
  List TargetList;
};
TARN_RECORD(TeamTargetTypeCfg, CFG_F(ID, "m_nID"), CFG_F(TargetList, "m_szTeamTarget"))

struct FriendCfg {
  int32_t MnId = 0;
  int32_t MaxFriend = 0;
  int32_t MaxFriendApply = 0;
  int32_t MaxReceiveEnergy = 0;
  int32_t GiveEnergyNum = 0;
  int32_t MaxOffLineTime = 0;
  int32_t MaxMainLineDiff = 0;
};
TARN_RECORD(FriendCfg, CFG_F(MnId, "m_nId"), CFG_F(MaxFriend, "m_nMaxFriend"),
            CFG_F(MaxFriendApply, "m_nMaxFriendApply"),
            CFG_F(MaxReceiveEnergy, "m_nMaxReceiveEnergy"),
            CFG_F(GiveEnergyNum, "m_nGiveEnergyNum"), CFG_F(MaxOffLineTime, "m_nMaxOffLineTime"),
            CFG_F(MaxMainLineDiff, "m_nMaxMainLineDiff"))

// ---- functions, images, mail, activities ----

struct FunModuleCfg {
  // The key is m_nkey with a small k, here and in FunUnlockCfg; letter case matters when the key
  // is edited.
  int32_t MnId = 0;
  int32_t NType = 0;
  // A list of lists, whereas FunUnlockCfg::CheckData holds one number, so the two unlock records
  // are not interchangeable.
  Lists UnlockData;
};
TARN_RECORD(FunModuleCfg, CFG_F(MnId, "m_nkey"), CFG_F(NType, "m_type"),
            CFG_F(UnlockData, "m_szUnlockData"))

struct FunUnlockCfg {
  int32_t MnId = 0;
  int32_t CheckType = 0;
  // One number in spite of the m_sz key.
  int32_t CheckData = 0;
};
TARN_RECORD(FunUnlockCfg, CFG_F(MnId, "m_nkey"), CFG_F(CheckType, "m_nCheckType"),
            CFG_F(CheckData, "m_szCheckData"))

struct ImageFrameCfg {
  int32_t MnAvatorId = 0;
  int32_t MnActivce = 0;
};
TARN_RECORD(ImageFrameCfg, CFG_F(MnAvatorId, "m_nAvatorId"), CFG_F(MnActivce, "m_nActivce"))

struct ImageCfg {
  // Same members and keys as ImageFrameCfg, but a distinct type, so the compiler stops a row of
  // one table from being passed as the other.
  int32_t MnAvatorId = 0;
  int32_t MnActivce = 0;
};
TARN_RECORD(ImageCfg, CFG_F(MnAvatorId, "m_nAvatorId"), CFG_F(MnActivce, "m_nActivce"))

struct MailCfg {
  int32_t MnId = 0;
  std::string MsName;
  std::string MsForm;
  std::string MsContent;
  int32_t MnMaxTimeLong = 0;
  List MszReward;
};
TARN_RECORD(MailCfg, CFG_F(MnId, "m_nId"), CFG_F(MsName, "m_sName"), CFG_F(MsForm, "m_sForm"),
            CFG_F(MsContent, "m_sContent"), CFG_F(MnMaxTimeLong, "m_nMaxTimeLong"),
            CFG_F(MszReward, "m_szReward"))

struct ActivityDataCfg {
  int32_t ActivityId = 0;
  std::string ActivityName;
  int32_t ActType = 0;
  // The four times of this row are kept as text. Nothing here parses or checks them, so code that
  // compares instants has to convert them first and handle text that does not parse.
  std::string ActStartTime;
  std::string ActEndTime;
  std::string ActShowStartTime;
  std::string ActShowEndTime;
  int32_t UnlockTaskId = 0;
};
TARN_RECORD(ActivityDataCfg, CFG_F(ActivityId, "m_nActivityID"),
            CFG_F(ActivityName, "m_sActivityName"), CFG_F(ActType, "m_nActType"),
            CFG_F(ActStartTime, "m_sActStartTime"), CFG_F(ActEndTime, "m_sActEndTime"),
            CFG_F(ActShowStartTime, "m_sActShowStartTime"),
            CFG_F(ActShowEndTime, "m_sActShowEndTime"), CFG_F(UnlockTaskId, "m_nUnlockTaskID"))

struct QuestionnaireActivityCfg {
  int32_t Id = 0;
  std::string SurveyTitle;
  std::string SurveyContent;
  std::string SurveyURL;
  // The key m_SurveyReward has no type letters, unlike the m_s keys beside it.
  List SurveyReward;
};
TARN_RECORD(QuestionnaireActivityCfg, CFG_F(Id, "m_nID"), CFG_F(SurveyTitle, "m_sSurveyTitle"),
            CFG_F(SurveyContent, "m_sSurveyContent"), CFG_F(SurveyURL, "m_sSurveyURL"),
            CFG_F(SurveyReward, "m_SurveyReward"))

struct LoginActivityCfg {
  int32_t Id = 0;
  int32_t LoginDayCount = 0;
  Lists LoginReward;
};
TARN_RECORD(LoginActivityCfg, CFG_F(Id, "m_nID"), CFG_F(LoginDayCount, "m_LoginDayCount"),
            CFG_F(LoginReward, "m_LoginReward"))

struct RandomItemBoxCfg {
  int32_t Id = 0;
  // NumWeight and ContentWeight are separate lists of lists; nothing in the row ties their lengths
  // together.
  Lists NumWeight;
  Lists ContentWeight;
};
TARN_RECORD(RandomItemBoxCfg, CFG_F(Id, "m_nId"), CFG_F(NumWeight, "m_szNumWeight"),
            CFG_F(ContentWeight, "m_szContentWeight"))

struct FixTimeSpaceCfg {
  int32_t Id = 0;
  std::string Name;
  std::string LvlName;
  // The doubled N in the key m_nNLvlId is not a slip to tidy: the member's own name begins with N.
  int32_t NLvlId = 0;
  List Tasks;
  List FightRes;
  // A count held as one number, although the key is m_szBossNum.
  int32_t BossNum = 0;
  int32_t RoomCost = 0;
  int32_t ShowTimeCoin = 0;
  int32_t FScore = 0;
  Lists ReAliveCost;
  int32_t ReChangeTimes = 0;
  int32_t BoxId = 0;
  List ClubRWItems;
  List FRItems;
  List TeamItems;
  List Items;
  int32_t MaxSec = 0;
  // The key has the same spelling, m_nWinDealySec, so correcting one side alone would either break
  // the record line or lose the match with the file.
  int32_t WinDealySec = 0;
  int32_t WarringSec = 0;
  std::string LeaveNote;
  int32_t TimeScale = 0;
  int32_t LvlEntity = 0;
  std::string Introduce;
  List BossPhaseMusic;
};
TARN_RECORD(FixTimeSpaceCfg, CFG_F(Id, "m_nId"), CFG_F(Name, "m_sName"),
            CFG_F(LvlName, "m_sLvlName"), CFG_F(NLvlId, "m_nNLvlId"), CFG_F(Tasks, "m_szTasks"),
            CFG_F(FightRes, "m_szFightRes"), CFG_F(BossNum, "m_szBossNum"),
            CFG_F(RoomCost, "m_nRoomCost"), CFG_F(ShowTimeCoin, "m_nShowTimeCoin"),
            CFG_F(FScore, "m_nFScore"), CFG_F(ReAliveCost, "m_szReAliveCost"),
            CFG_F(ReChangeTimes, "m_nReChangeTimes"), CFG_F(BoxId, "m_nBoxId"),
            CFG_F(ClubRWItems, "m_szClubRWItems"), CFG_F(FRItems, "m_szFRItems"),
            CFG_F(TeamItems, "m_szTeamItems"), CFG_F(Items, "m_szItems"),
            CFG_F(MaxSec, "m_nMaxSec"), CFG_F(WinDealySec, "m_nWinDealySec"),
            CFG_F(WarringSec, "m_nWarringSec"), CFG_F(LeaveNote, "m_sLeaveNote"),
            CFG_F(TimeScale, "m_nTimeScale"), CFG_F(LvlEntity, "m_nLvlEntity"),
            CFG_F(Introduce, "m_sIntroduce"), CFG_F(BossPhaseMusic, "m_szBossPhaseMusic"))

// ---- items, consume, energy, drops ----

struct ItemCfg {
  int32_t Id = 0;
  int32_t Qa = 0;
  // Decides CanUse, which accepts 1 to 6 inclusive. The default 0 is outside that range, so a row
  // without a type cannot be used from the bag.
  int32_t Type = 0;
  // Reads m_nTypeC, one letter longer than Type's m_nType. CanUse ignores it.
  int32_t CType = 0;
  int32_t AutoUse = 0;
  List Ability;
  int32_t UseDel = 0;
  int32_t RedDot = 0;

  // Items of types 1 to 6 can be used from the bag.
  bool CanUse() const { return Type >= 1 && Type <= 6; }
};
TARN_RECORD(ItemCfg, CFG_F(Id, "m_nItemID"), CFG_F(Qa, "m_nQa"), CFG_F(Type, "m_nType"),
            CFG_F(CType, "m_nTypeC"), CFG_F(AutoUse, "m_nAutoUse"), CFG_F(Ability, "m_szAbility"),
            CFG_F(UseDel, "m_nUseDel"), CFG_F(RedDot, "m_nHasRedHint"))

struct ConsumeCfg {
  int32_t Id = 0;
  // Filled from m_szMoney; the record line is the only place that links the two names.
  List CoinInfo;
};
TARN_RECORD(ConsumeCfg, CFG_F(Id, "m_nConsumeID"), CFG_F(CoinInfo, "m_szMoney"))

struct EnergyCfg {
  int32_t MnId = 0;
  int32_t MnEnergyInit = 0;
  // A list of lists, while MnBuyItem next to it is flat even though its key starts with m_n.
  Lists MszBuyEnergy;
  List MnBuyItem;
  int32_t MnSpaceSec = 0;
  int32_t MnEnergyMax = 0;
  int32_t MnAddEnergy = 0;
  List MszEnergyReward;
};
TARN_RECORD(EnergyCfg, CFG_F(MnId, "m_nID"), CFG_F(MnEnergyInit, "m_nEnergyInit"),
            CFG_F(MszBuyEnergy, "m_szBuyEnergy"), CFG_F(MnBuyItem, "m_nBuyItem"),
            CFG_F(MnSpaceSec, "m_nSpaceSec"), CFG_F(MnEnergyMax, "m_nEnergyMax"),
            CFG_F(MnAddEnergy, "m_nAddEnergy"), CFG_F(MszEnergyReward, "m_szEnergyReward"))

class RandSource;

// Each load must run InitCfgItem after RandData is filled and before the row is shared as const,
// since the pick methods are const and cannot set the sum. With entries [5, 30, 1, 1] and [6, 70,
// 2, 4] the sum is 100. Any later change to RandData needs another InitCfgItem.
struct DropListCfg {
  int32_t Id = 0;
  Lists RandData;           // entries [item id, weight, min count, max count]
  int32_t totalWeight = 0;  // not in the file: the sum of the weights, set at load

  // Recomputes totalWeight from RandData (wrapping 32-bit sum).
  void InitCfgItem();
  // One weighted pick: [item id, count], or empty when the list cannot give one.
  List GetDropItem() const;
  // Takes the random source from the caller, so a test can supply known draws. RandSource appears
  // only as a reference, which is why the forward declaration above is enough.
  List GetDropItem(RandSource& rand) const;
};
// The tag "-" gives totalWeight no key in the file, so it remains 0 until InitCfgItem computes it.
TARN_RECORD(DropListCfg, CFG_F(Id, "m_nListID"), CFG_F(RandData, "m_szData"),
            TARN_FIELD(totalWeight, R"(json:"-")"))

struct DropModuleCfg {
  int32_t Id = 0;
  // One flat list read in steps of three: [7, 10000, 0, 9, 25000, 0] is two groups, item 7 with an
  // amount of 1 and item 9 with 2.5. A length that is not a multiple of three leaves an incomplete
  // group.
  List GuDingItem;  // groups [item id, amount in ten-thousandths, unused]
  // Pairs start at position 1, not 0: in [0, 12, 300, 15, 700] the lists are 12 and 15, with
  // chances 300 and 700.
  Lists ListItem;   // [unused, list id, chance, list id, chance, ...]

  // Rolls the module: pairs [item id, count, ...], fixed items first.
  List GetRandItem() const;
  // Returns one flat list, so callers step by two: the item id, then its count. The caller's
  // source supplies the draws, as in DropListCfg.
  List GetRandItem(RandSource& rand) const;
};
TARN_RECORD(DropModuleCfg, CFG_F(Id, "m_nModuleID"), CFG_F(GuDingItem, "m_szGuDingItem"),
            CFG_F(ListItem, "m_szList"))

// ---- equipment, weapons ----

struct EquipCfg {
  int32_t EquipID = 0;
  std::string Name;
  int32_t PosType = 0;
  int32_t Special = 0;
  Lists SkillList;
  Lists AttList;
  // The third of three lists of lists, each with its own key; the row does not promise equal
  // lengths, so do not use one index for all of them.
  Lists WordsAttList;
};
TARN_RECORD(EquipCfg, CFG_F(EquipID, "m_nEquipID"), CFG_F(Name, "m_sName"),
            CFG_F(PosType, "m_nPosType"), CFG_F(Special, "m_nSpecial"),
            CFG_F(SkillList, "m_szSkillList"), CFG_F(AttList, "m_szAttList"),
            CFG_F(WordsAttList, "m_szWordsAttList"))

struct EquipLevelCfg {
  int32_t LevelId = 0;
  int32_t PosType = 0;
  int32_t Level = 0;
  Lists CostItem;
  // Flat, unlike CostItem above it, which holds one inner list per entry.
  List AttAdd;
};
TARN_RECORD(EquipLevelCfg, CFG_F(LevelId, "m_nLvId"), CFG_F(PosType, "m_nPosType"),
            CFG_F(Level, "m_nLevel"), CFG_F(CostItem, "m_szCostItem"), CFG_F(AttAdd, "m_szAttAdd"))

struct EquipQaCfg {
  int32_t QaId = 0;
  int32_t QaColor = 0;
  // Plain text under an m_sz key, where most such keys in this header hold lists.
  std::string QaName;
  int32_t QaLevel = 0;
  int32_t MaxLevel = 0;
  Lists QaEquipList;
  // The keys m_szCmbPosList and m_szCommPosList differ by only two letters. This member takes Cmb
  // and CommPosList takes Comm; swapping them would still compile, since both are lists of lists.
  Lists QaPosList;
  Lists CommPosList;
};
TARN_RECORD(EquipQaCfg, CFG_F(QaId, "m_nQaId"), CFG_F(QaColor, "m_nQaColor"),
            CFG_F(QaName, "m_szQaName"), CFG_F(QaLevel, "m_nQaLevel"),
            CFG_F(MaxLevel, "m_nMaxLevel"), CFG_F(QaEquipList, "m_szCmbEquipList"),
            CFG_F(QaPosList, "m_szCmbPosList"), CFG_F(CommPosList, "m_szCommPosList"))

struct WeaponCfg {
  // Here m_nWeaponId fills MnId, while in WeaponSkinCfg the same key fills WeaponId and MnId comes
  // from m_nID.
  int32_t MnId = 0;
  int32_t WeaponType = 0;
  int32_t PinZhi = 0;
  int32_t OwnerHeroID = 0;
  List WeaponAttr;
  int32_t BaseRougeID = 0;
  // The three lexicon keys have no type letters after m_, and all three members are flat lists.
  List OrangeWeapLexicon;
  List PurpleWeapLexicon;
  List BlueWeapLexicon;
};
TARN_RECORD(WeaponCfg, CFG_F(MnId, "m_nWeaponId"), CFG_F(WeaponType, "m_nWeaponType"),
            CFG_F(PinZhi, "m_nPinZhi"), CFG_F(OwnerHeroID, "m_nOwnerHeroID"),
            CFG_F(WeaponAttr, "m_szWeaponAttr"), CFG_F(BaseRougeID, "m_nBaseRougeID"),
            CFG_F(OrangeWeapLexicon, "m_OrangeWeapLexicon"),
            CFG_F(PurpleWeapLexicon, "m_PurpleWeapLexicon"),
            CFG_F(BlueWeapLexicon, "m_BlueWeapLexicon"))

struct WeaponSlotsCfg {
  int32_t MnId = 0;
  List Consume;
};
TARN_RECORD(WeaponSlotsCfg, CFG_F(MnId, "m_nId"), CFG_F(Consume, "m_szConsume"))

struct WeaponRefineCfg {
  int32_t MnId = 0;
  int32_t RerollItemId = 0;
  List Consume;
  // A single number, whereas RerollSkillType below is a list; compare against one value here and
  // search the list there.
  int32_t ReplaceSkillType = 0;
  List RerollSkillType;
  int32_t IsClearRerollCount = 0;
};
TARN_RECORD(WeaponRefineCfg, CFG_F(MnId, "m_nId"), CFG_F(RerollItemId, "m_nRerollItemId"),
            CFG_F(Consume, "m_szConsume"), CFG_F(ReplaceSkillType, "m_nReplaceSkillType"),
            CFG_F(RerollSkillType, "m_szRerollSkillType"),
            CFG_F(IsClearRerollCount, "m_nIsClearRerollCount"))

struct WeaponLexiconsCfg {
  // Its key is m_nQuaComb, so the row is not keyed by an id field in the file as most others are.
  int32_t MnId = 0;
  int32_t Blue = 0;
  int32_t Purple = 0;
  int32_t Orange = 0;
  int32_t Weight = 0;
};
TARN_RECORD(WeaponLexiconsCfg, CFG_F(MnId, "m_nQuaComb"), CFG_F(Blue, "m_nBlue"),
            CFG_F(Purple, "m_nPurple"), CFG_F(Orange, "m_nOrange"), CFG_F(Weight, "m_nWeight"))

struct WeaponSkinCfg {
  int32_t MnId = 0;
  int32_t WeaponId = 0;
};
TARN_RECORD(WeaponSkinCfg, CFG_F(MnId, "m_nID"), CFG_F(WeaponId, "m_nWeaponId"))

// ---- shop, gacha, recharge, collections ----

struct ExchangeShopCfg {
  int32_t MnId = 0;
  int32_t ShopTab = 0;
  int32_t Refresh = 0;
  // One number here, but a list in ExchangeShopDataCfg, so code for one shop table's price does
  // not fit the other.
  int32_t Price = 0;
  // The member says Module and the key m_nUnLockModelId says Model, with a capital L; copy the key
  // exactly.
  int32_t UnlockModuleID = 0;
};
TARN_RECORD(ExchangeShopCfg, CFG_F(MnId, "m_nId"), CFG_F(ShopTab, "m_nShopTab"),
            CFG_F(Refresh, "m_nRefresh"), CFG_F(Price, "m_nPrice"),
            CFG_F(UnlockModuleID, "m_nUnLockModelId"))

struct ExchangeShopDataCfg {
  int32_t MnId = 0;
  List Resources;
  List Price;
  int32_t ShopId = 0;
  int32_t SaleCount = 0;
  int32_t TaskId = 0;
};
TARN_RECORD(ExchangeShopDataCfg, CFG_F(MnId, "m_nId"), CFG_F(Resources, "m_szResources"),
            CFG_F(Price, "m_szPrice"), CFG_F(ShopId, "m_nShopId"), CFG_F(SaleCount, "m_nSaleCount"),
            CFG_F(TaskId, "m_nTaskId"))

struct GachaPoolCfg {
  int32_t Id = 0;
  std::string Name;
  int32_t GachaId = 0;
  // A single number under m_szCost. AccTanlentCfg maps the same key to a list.
  int32_t Cost = 0;
  List Reward;
  int32_t PityCount = 0;
  int32_t BigPityCount = 0;
  // A list of lists, so both the outer and inner sizes need a check before indexing.
  Lists TotalProbability;
  int32_t DailyLimitCount = 0;
};
TARN_RECORD(GachaPoolCfg, CFG_F(Id, "m_nId"), CFG_F(Name, "m_szName"), CFG_F(GachaId, "m_nGachaId"),
            CFG_F(Cost, "m_szCost"), CFG_F(Reward, "m_szReward"), CFG_F(PityCount, "m_nPityCount"),
            CFG_F(BigPityCount, "m_nBigPityCount"), CFG_F(TotalProbability, "m_szTotalProbability"),
            CFG_F(DailyLimitCount, "m_nDailyLimitCount"))

struct GachaQaWeightCfg {
  int32_t Id = 0;
  int32_t QW2 = 0;
  int32_t QW3 = 0;
  int32_t QW4 = 0;
  int32_t QW5 = 0;
};
TARN_RECORD(GachaQaWeightCfg, CFG_F(Id, "m_nId"), CFG_F(QW2, "m_nQW2"), CFG_F(QW3, "m_nQW3"),
            CFG_F(QW4, "m_nQW4"), CFG_F(QW5, "m_nQW5"))

struct GachaEquipWeightCfg {
  int32_t Id = 0;
  int32_t QaId = 0;
  int32_t EquipId = 0;
  int32_t Weight = 0;
};
TARN_RECORD(GachaEquipWeightCfg, CFG_F(Id, "m_nId"), CFG_F(QaId, "m_nQaId"),
            CFG_F(EquipId, "m_nEquipId"), CFG_F(Weight, "m_nWeight"))

struct ChongZhiCfg {
  // Filled from m_nChongZhiID, not from the m_nId or m_nID seen in most tables.
  int32_t MnId = 0;
  std::string MsName;
  int32_t Cost = 0;
  int32_t MoneyType = 0;
  int32_t MoneyNum = 0;
  List ExpItems;
};
TARN_RECORD(ChongZhiCfg, CFG_F(MnId, "m_nChongZhiID"), CFG_F(MsName, "m_sName"),
            CFG_F(Cost, "m_nCost"), CFG_F(MoneyType, "m_nMoneyType"),
            CFG_F(MoneyNum, "m_nMoneyNum"), CFG_F(ExpItems, "m_szExpItems"))

struct CollectionsCfg {
  int32_t MnId = 0;
  int32_t Type = 0;
  // A list in spite of the m_n key, so one row can name several values.
  List WeaponSkin;
  int32_t ConnectId = 0;
  int32_t TaskId = 0;
  List Reward;
};
TARN_RECORD(CollectionsCfg, CFG_F(MnId, "m_nID"), CFG_F(Type, "m_nType"),
            CFG_F(WeaponSkin, "m_nWeaponSkin"), CFG_F(ConnectId, "m_nConnectID"),
            CFG_F(TaskId, "m_nTaskID"), CFG_F(Reward, "m_szReward"))

// ---- orchard war ----

struct OrcharWarCfg {
  int32_t Id = 0;
  // Local time such as "2026:06:01 5:07:09": colons in the date, two-digit month and day, one or
  // two digits for the hour. Empty selects the built-in default. BaseStartTime parses it again on
  // each call, and validateCfgLocked refuses a row whose text does not parse.
  std::string CircleStr;
  // Must be positive and equal to the sum of CircleDay, so days 3 and 4 need an interval of 7.
  int32_t Interval = 0;
  // BossIds, SkillIds and CircleDay are parallel: entry i of each describes segment i. Validation
  // demands a non-empty boss list and equal lengths, so add or remove entries in all three
  // together.
  List BossIds;
  List SkillIds;
  // Calendar days per segment, each above 0. A zero would make an empty segment that no moment
  // could fall into.
  List CircleDay;
  // Reads freeTimes, while BuyLimit and BuyCost read payTimes and payCost; these names differ
  // completely from the members.
  int32_t ChallengeTimes = 0;
  int32_t BuyLimit = 0;
  List BuyCost;
  List SelectCTBeginStart;
  List GuaranteedReward;
};
// The keys mix styles: bossIds and skillIds start small, CircleStr, Interval and CircleDay start
// with a capital, and the last two have the m_sz prefix.
TARN_RECORD(OrcharWarCfg, CFG_F(Id, "m_nID"), CFG_F(CircleStr, "CircleStr"),
            CFG_F(Interval, "Interval"), CFG_F(BossIds, "bossIds"), CFG_F(SkillIds, "skillIds"),
            CFG_F(CircleDay, "CircleDay"), CFG_F(ChallengeTimes, "freeTimes"),
            CFG_F(BuyLimit, "payTimes"), CFG_F(BuyCost, "payCost"),
            CFG_F(SelectCTBeginStart, "m_szSelectCTBeginStart"),
            CFG_F(GuaranteedReward, "m_szGuaranteedReward"))

struct OrcharJoinRewardCfg {
  int32_t Id = 0;
  // A list although the key is m_nReward, as in OrcharRankRewardCfg below.
  List Reward;
};
TARN_RECORD(OrcharJoinRewardCfg, CFG_F(Id, "m_nId"), CFG_F(Reward, "m_nReward"))

struct OrcharRankRewardCfg {
  int32_t Id = 0;
  List Rank;
  List Reward;
};
TARN_RECORD(OrcharRankRewardCfg, CFG_F(Id, "m_nId"), CFG_F(Rank, "m_szRank"),
            CFG_F(Reward, "m_nReward"))

struct OrcharWarDataCfg {
  int32_t Id = 0;
  // The key is m_maxSec, without the n that FixTimeSpaceCfg has in m_nMaxSec.
  int32_t MaxSec = 0;
  int32_t Stage2Sec = 0;

  // Rows never change after load, so the fields are read without a lock.
  int32_t GetMaxSec() const { return MaxSec; }
  // Returns a copy, so the caller may keep the value after letting go of the row.
  int32_t GetStage2Sec() const { return Stage2Sec; }
};
TARN_RECORD(OrcharWarDataCfg, CFG_F(Id, "m_nId"), CFG_F(MaxSec, "m_maxSec"),
            CFG_F(Stage2Sec, "m_stage2Sec"))

struct OrcharRewardLvlCfg {
  int32_t LvlId = 0;
  int32_t UpgradeCondition = 0;
  // One number, while PossibleDrop is a separate list; nothing in this row keeps the two in
  // agreement.
  int32_t DropId = 0;
  List UpgradeReward;
  List PossibleDrop;
};
TARN_RECORD(OrcharRewardLvlCfg, CFG_F(LvlId, "m_nLvlId"),
            CFG_F(UpgradeCondition, "m_nUpgradeCondition"), CFG_F(DropId, "m_nDropId"),
            CFG_F(UpgradeReward, "m_szUpgradeReward"), CFG_F(PossibleDrop, "m_szPossibleDrop"))

#undef CFG_F

}  // namespace cfg_data
