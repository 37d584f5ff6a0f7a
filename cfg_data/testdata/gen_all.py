#!/usr/bin/env python3
"""Writes the fixture tables: every one of the 50 table files with two rows of distinct values.

  gen_all.py              -> testdata/all/ (the tests compare the loaded rows with these files)
  gen_all.py --sample     -> jsoncfg/ at the repository root (the tables the programs load)

Keys and kinds below are written out by hand from the table descriptions, independently of the
C++ records, so a wrong key or kind in a record shows up as a mismatch in the tests.
"""
import json
import os
import sys

# record -> [(field, JSON key, kind)]; kinds: i int32, l list, ll list of lists, s text,
# b boolean, cond list of task conditions.
RECORDS = {
    'TaskCfg': [
        ('TaskID', 'm_nTaskID', 'i'),
        ('OverCondition', 'm_szOverCondition', 'cond'),
        ('TaskFixedReward', 'm_szTaskFixedReward', 'l'),
        ('TaskReward', 'm_nTaskReward', 'i'),
        ('FaildNextTask', 'm_nFail_NextTask', 'i'),
        ('IsConsol', 'm_bConsol', 'b'),
    ],
    'TaskCondition': [
        ('Type', 'm_nType', 'i'),
        ('SzData', 'm_szData', 'l'),
    ],
    'TaskMainCfg': [
        ('MnId', 'm_nId', 'i'),
        ('Stage', 'm_nStage', 'i'),
        ('TaskList', 'm_szTaskList', 'l'),
        ('TaskReward', 'm_szTaskReward', 'll'),
        ('TaskBigReward', 'm_szTaskBigReward', 'l'),
    ],
    'TaskChapterCfg': [
        ('ID', 'm_nId', 'i'),
        ('TaskList', 'm_szTaskList', 'l'),
    ],
    'TaskDailyWeeklyCfg': [
        ('MnId', 'm_nId', 'i'),
        ('TaskType', 'm_nType', 'i'),
        ('TaskList', 'm_szTaskList', 'l'),
        ('TaskReward', 'm_szTaskReward', 'll'),
    ],
    'PublicCfg': [
        ('Id', 'm_nId', 'i'),
        ('DefaultParnter', 'm_szDefaultUnlockPartner', 'l'),
        ('ShowPartnerIds', 'm_szShowPartnerIds', 'l'),
        ('MainPartner', 'm_nMainPartner', 'i'),
        ('FixNick', 'm_szFixNick', 'l'),
        ('DefaultFWTimes', 'm_nDefaultFWTimes', 'i'),
        ('MaxFWTimes', 'm_nMaxFWTimes', 'i'),
        ('DailyFWTimes', 'm_nDailyFWTimes', 'i'),
        ('WeaponMaxRefine', 'weapon_Maximum', 'i'),
    ],
    'AccCfg': [
        ('Id', 'm_nId', 'i'),
        ('LvlUpExp', 'm_nLvlUpExp', 'i'),
        ('MnMinExp', 'm_nMinExp', 'i'),
        ('MnMaxPLvl', 'm_nMaxPLvl', 'i'),
        ('MnEquipLvl', 'm_nEquipLvl', 'i'),
        ('MnStageStart', 'm_nStageStart', 'i'),
        ('MnRItems', 'm_szRItems', 'l'),
    ],
    'AccTanlentCfg': [
        ('Id', 'm_nId', 'i'),
        ('MnLvl', 'm_nLvl', 'i'),
        ('Cost', 'm_szCost', 'l'),
        ('MnTable', 'm_nTab', 'i'),
        ('TalentType', 'm_nType', 'i'),
        ('TalentLine', 'm_nTalentLine', 'i'),
    ],
    'PartnerCfg': [
        ('PartnerId', 'm_nPartnerID', 'i'),
        ('WPGroupId', 'm_nWPGroupID', 'l'),
    ],
    'PartnerStarCfg': [
        ('StarId', 'm_nStarID', 'i'),
        ('PartnerId', 'm_nPartnerID', 'i'),
        ('StarLevel', 'm_nStarLevel', 'i'),
        ('CostItems', 'm_szCostItems', 'l'),
        ('PassiveSkillID', 'm_szPassiveSkillID', 'i'),
        ('AttGroup', 'm_szAttGroup', 'l'),
    ],
    'PartnerLevelCfg': [
        ('LvId', 'm_nLvID', 'i'),
        ('PartnerId', 'm_nPartnerID', 'i'),
        ('Level', 'm_nLevel', 'i'),
        ('CostItem', 'm_szCostItem', 'll'),
        ('AttBase', 'm_szAttBase', 'll'),
        ('AttGroup', 'm_szAttGroup', 'l'),
    ],
    'PartnerSkinCfg': [
        ('Id', 'm_nID', 'i'),
        ('PartnerId', 'm_nPartnerId', 'i'),
        ('SkinAtt', 'm_szSkinAtt', 'l'),
    ],
    'TeamCfg': [
        ('ID', 'm_nID', 'i'),
        ('MaxMemberCount', 'm_nMaxNum', 'i'),
        ('TargetMode', 'm_nTargetMode', 'i'),
        ('TargetModes', 'm_szTeamTargetTypes', 'l'),
        ('MaxPullTeamNum', 'm_nTeamLobbyNum', 'i'),
        ('InviteListNum', 'm_nMaxTeamInviteNum', 'i'),
        ('InviteIgnoreTimeMS', 'm_nIgnoreInviteSec', 'i'),
        ('ApplyListNum', 'm_nMaxTeamApplyNum', 'i'),
        ('ApplyIgnoreTimeMS', 'm_nIgnoreApplySec', 'i'),
        ('ApplyCDTimeMS', 'm_nRepeateApplyCD', 'i'),
        ('MaxPullRecommendPlayerNum', 'm_nGetInvitePlayerNum', 'i'),
        ('RepeateInviteCDTimeMS', 'm_nRepeateInviteCD', 'i'),
    ],
    'TeamTargetCfg': [
        ('ID', 'm_nID', 'i'),
        ('UnlockID', 'm_nUnlockId', 'i'),
        ('Mode', 'm_nTargetMode', 'i'),
        ('InstanceID', 'm_nInstanceId', 'i'),
    ],
    'TeamTargetTypeCfg': [
        ('ID', 'm_nID', 'i'),
        ('TargetList', 'm_szTeamTarget', 'l'),
    ],
    'FriendCfg': [
        ('MnId', 'm_nId', 'i'),
        ('MaxFriend', 'm_nMaxFriend', 'i'),
        ('MaxFriendApply', 'm_nMaxFriendApply', 'i'),
        ('MaxReceiveEnergy', 'm_nMaxReceiveEnergy', 'i'),
        ('GiveEnergyNum', 'm_nGiveEnergyNum', 'i'),
        ('MaxOffLineTime', 'm_nMaxOffLineTime', 'i'),
        ('MaxMainLineDiff', 'm_nMaxMainLineDiff', 'i'),
    ],
    'FunModuleCfg': [
        ('MnId', 'm_nkey', 'i'),
        ('NType', 'm_type', 'i'),
        ('UnlockData', 'm_szUnlockData', 'll'),
    ],
    'FunUnlockCfg': [
        ('MnId', 'm_nkey', 'i'),
        ('CheckType', 'm_nCheckType', 'i'),
        ('CheckData', 'm_szCheckData', 'i'),
    ],
    'ImageFrameCfg': [
        ('MnAvatorId', 'm_nAvatorId', 'i'),
        ('MnActivce', 'm_nActivce', 'i'),
    ],
    'MailCfg': [
        ('MnId', 'm_nId', 'i'),
        ('MsName', 'm_sName', 's'),
        ('MsForm', 'm_sForm', 's'),
        ('MsContent', 'm_sContent', 's'),
        ('MnMaxTimeLong', 'm_nMaxTimeLong', 'i'),
        ('MszReward', 'm_szReward', 'l'),
    ],
    'ActivityDataCfg': [
        ('ActivityId', 'm_nActivityID', 'i'),
        ('ActivityName', 'm_sActivityName', 's'),
        ('ActType', 'm_nActType', 'i'),
        ('ActStartTime', 'm_sActStartTime', 's'),
        ('ActEndTime', 'm_sActEndTime', 's'),
        ('ActShowStartTime', 'm_sActShowStartTime', 's'),
        ('ActShowEndTime', 'm_sActShowEndTime', 's'),
        ('UnlockTaskId', 'm_nUnlockTaskID', 'i'),
    ],
    'QuestionnaireActivityCfg': [
        ('Id', 'm_nID', 'i'),
        ('SurveyTitle', 'm_sSurveyTitle', 's'),
        ('SurveyContent', 'm_sSurveyContent', 's'),
        ('SurveyURL', 'm_sSurveyURL', 's'),
        ('SurveyReward', 'm_SurveyReward', 'l'),
    ],
    'LoginActivityCfg': [
        ('Id', 'm_nID', 'i'),
        ('LoginDayCount', 'm_LoginDayCount', 'i'),
        ('LoginReward', 'm_LoginReward', 'll'),
    ],
    'RandomItemBoxCfg': [
        ('Id', 'm_nId', 'i'),
        ('NumWeight', 'm_szNumWeight', 'll'),
        ('ContentWeight', 'm_szContentWeight', 'll'),
    ],
    'FixTimeSpaceCfg': [
        ('Id', 'm_nId', 'i'),
        ('Name', 'm_sName', 's'),
        ('LvlName', 'm_sLvlName', 's'),
        ('NLvlId', 'm_nNLvlId', 'i'),
        ('Tasks', 'm_szTasks', 'l'),
        ('FightRes', 'm_szFightRes', 'l'),
        ('BossNum', 'm_szBossNum', 'i'),
        ('RoomCost', 'm_nRoomCost', 'i'),
        ('ShowTimeCoin', 'm_nShowTimeCoin', 'i'),
        ('FScore', 'm_nFScore', 'i'),
        ('ReAliveCost', 'm_szReAliveCost', 'll'),
        ('ReChangeTimes', 'm_nReChangeTimes', 'i'),
        ('BoxId', 'm_nBoxId', 'i'),
        ('ClubRWItems', 'm_szClubRWItems', 'l'),
        ('FRItems', 'm_szFRItems', 'l'),
        ('TeamItems', 'm_szTeamItems', 'l'),
        ('Items', 'm_szItems', 'l'),
        ('MaxSec', 'm_nMaxSec', 'i'),
        ('WinDealySec', 'm_nWinDealySec', 'i'),
        ('WarringSec', 'm_nWarringSec', 'i'),
        ('LeaveNote', 'm_sLeaveNote', 's'),
        ('TimeScale', 'm_nTimeScale', 'i'),
        ('LvlEntity', 'm_nLvlEntity', 'i'),
        ('Introduce', 'm_sIntroduce', 's'),
        ('BossPhaseMusic', 'm_szBossPhaseMusic', 'l'),
    ],
    'ItemCfg': [
        ('Id', 'm_nItemID', 'i'),
        ('Qa', 'm_nQa', 'i'),
        ('Type', 'm_nType', 'i'),
        ('CType', 'm_nTypeC', 'i'),
        ('AutoUse', 'm_nAutoUse', 'i'),
        ('Ability', 'm_szAbility', 'l'),
        ('UseDel', 'm_nUseDel', 'i'),
        ('RedDot', 'm_nHasRedHint', 'i'),
    ],
    'ConsumeCfg': [
        ('Id', 'm_nConsumeID', 'i'),
        ('CoinInfo', 'm_szMoney', 'l'),
    ],
    'EnergyCfg': [
        ('MnId', 'm_nID', 'i'),
        ('MnEnergyInit', 'm_nEnergyInit', 'i'),
        ('MszBuyEnergy', 'm_szBuyEnergy', 'll'),
        ('MnBuyItem', 'm_nBuyItem', 'l'),
        ('MnSpaceSec', 'm_nSpaceSec', 'i'),
        ('MnEnergyMax', 'm_nEnergyMax', 'i'),
        ('MnAddEnergy', 'm_nAddEnergy', 'i'),
        ('MszEnergyReward', 'm_szEnergyReward', 'l'),
    ],
    'DropListCfg': [
        ('Id', 'm_nListID', 'i'),
        ('RandData', 'm_szData', 'll'),
    ],
    'DropModuleCfg': [
        ('Id', 'm_nModuleID', 'i'),
        ('GuDingItem', 'm_szGuDingItem', 'l'),
        ('ListItem', 'm_szList', 'll'),
    ],
    'EquipCfg': [
        ('EquipID', 'm_nEquipID', 'i'),
        ('Name', 'm_sName', 's'),
        ('PosType', 'm_nPosType', 'i'),
        ('Special', 'm_nSpecial', 'i'),
        ('SkillList', 'm_szSkillList', 'll'),
        ('AttList', 'm_szAttList', 'll'),
        ('WordsAttList', 'm_szWordsAttList', 'll'),
    ],
    'EquipLevelCfg': [
        ('LevelId', 'm_nLvId', 'i'),
        ('PosType', 'm_nPosType', 'i'),
        ('Level', 'm_nLevel', 'i'),
        ('CostItem', 'm_szCostItem', 'll'),
        ('AttAdd', 'm_szAttAdd', 'l'),
    ],
    'EquipQaCfg': [
        ('QaId', 'm_nQaId', 'i'),
        ('QaColor', 'm_nQaColor', 'i'),
        ('QaName', 'm_szQaName', 's'),
        ('QaLevel', 'm_nQaLevel', 'i'),
        ('MaxLevel', 'm_nMaxLevel', 'i'),
        ('QaEquipList', 'm_szCmbEquipList', 'll'),
        ('QaPosList', 'm_szCmbPosList', 'll'),
        ('CommPosList', 'm_szCommPosList', 'll'),
    ],
    'WeaponCfg': [
        ('MnId', 'm_nWeaponId', 'i'),
        ('WeaponType', 'm_nWeaponType', 'i'),
        ('PinZhi', 'm_nPinZhi', 'i'),
        ('OwnerHeroID', 'm_nOwnerHeroID', 'i'),
        ('WeaponAttr', 'm_szWeaponAttr', 'l'),
        ('BaseRougeID', 'm_nBaseRougeID', 'i'),
        ('OrangeWeapLexicon', 'm_OrangeWeapLexicon', 'l'),
        ('PurpleWeapLexicon', 'm_PurpleWeapLexicon', 'l'),
        ('BlueWeapLexicon', 'm_BlueWeapLexicon', 'l'),
    ],
    'WeaponSlotsCfg': [
        ('MnId', 'm_nId', 'i'),
        ('Consume', 'm_szConsume', 'l'),
    ],
    'WeaponRefineCfg': [
        ('MnId', 'm_nId', 'i'),
        ('RerollItemId', 'm_nRerollItemId', 'i'),
        ('Consume', 'm_szConsume', 'l'),
        ('ReplaceSkillType', 'm_nReplaceSkillType', 'i'),
        ('RerollSkillType', 'm_szRerollSkillType', 'l'),
        ('IsClearRerollCount', 'm_nIsClearRerollCount', 'i'),
    ],
    'WeaponLexiconsCfg': [
        ('MnId', 'm_nQuaComb', 'i'),
        ('Blue', 'm_nBlue', 'i'),
        ('Purple', 'm_nPurple', 'i'),
        ('Orange', 'm_nOrange', 'i'),
        ('Weight', 'm_nWeight', 'i'),
    ],
    'WeaponSkinCfg': [
        ('MnId', 'm_nID', 'i'),
        ('WeaponId', 'm_nWeaponId', 'i'),
    ],
    'ExchangeShopCfg': [
        ('MnId', 'm_nId', 'i'),
        ('ShopTab', 'm_nShopTab', 'i'),
        ('Refresh', 'm_nRefresh', 'i'),
        ('Price', 'm_nPrice', 'i'),
        ('UnlockModuleID', 'm_nUnLockModelId', 'i'),
    ],
    'ExchangeShopDataCfg': [
        ('MnId', 'm_nId', 'i'),
        ('Resources', 'm_szResources', 'l'),
        ('Price', 'm_szPrice', 'l'),
        ('ShopId', 'm_nShopId', 'i'),
        ('SaleCount', 'm_nSaleCount', 'i'),
        ('TaskId', 'm_nTaskId', 'i'),
    ],
    'GachaPoolCfg': [
        ('Id', 'm_nId', 'i'),
        ('Name', 'm_szName', 's'),
        ('GachaId', 'm_nGachaId', 'i'),
        ('Cost', 'm_szCost', 'i'),
        ('Reward', 'm_szReward', 'l'),
        ('PityCount', 'm_nPityCount', 'i'),
        ('BigPityCount', 'm_nBigPityCount', 'i'),
        ('TotalProbability', 'm_szTotalProbability', 'll'),
        ('DailyLimitCount', 'm_nDailyLimitCount', 'i'),
    ],
    'GachaQaWeightCfg': [
        ('Id', 'm_nId', 'i'),
        ('QW2', 'm_nQW2', 'i'),
        ('QW3', 'm_nQW3', 'i'),
        ('QW4', 'm_nQW4', 'i'),
        ('QW5', 'm_nQW5', 'i'),
    ],
    'GachaEquipWeightCfg': [
        ('Id', 'm_nId', 'i'),
        ('QaId', 'm_nQaId', 'i'),
        ('EquipId', 'm_nEquipId', 'i'),
        ('Weight', 'm_nWeight', 'i'),
    ],
    'ChongZhiCfg': [
        ('MnId', 'm_nChongZhiID', 'i'),
        ('MsName', 'm_sName', 's'),
        ('Cost', 'm_nCost', 'i'),
        ('MoneyType', 'm_nMoneyType', 'i'),
        ('MoneyNum', 'm_nMoneyNum', 'i'),
        ('ExpItems', 'm_szExpItems', 'l'),
    ],
    'CollectionsCfg': [
        ('MnId', 'm_nID', 'i'),
        ('Type', 'm_nType', 'i'),
        ('WeaponSkin', 'm_nWeaponSkin', 'l'),
        ('ConnectId', 'm_nConnectID', 'i'),
        ('TaskId', 'm_nTaskID', 'i'),
        ('Reward', 'm_szReward', 'l'),
    ],
    'OrcharWarCfg': [
        ('Id', 'm_nID', 'i'),
        ('CircleStr', 'CircleStr', 's'),
        ('Interval', 'Interval', 'i'),
        ('BossIds', 'bossIds', 'l'),
        ('SkillIds', 'skillIds', 'l'),
        ('CircleDay', 'CircleDay', 'l'),
        ('ChallengeTimes', 'freeTimes', 'i'),
        ('BuyLimit', 'payTimes', 'i'),
        ('BuyCost', 'payCost', 'l'),
        ('SelectCTBeginStart', 'm_szSelectCTBeginStart', 'l'),
        ('GuaranteedReward', 'm_szGuaranteedReward', 'l'),
    ],
    'OrcharJoinRewardCfg': [
        ('Id', 'm_nId', 'i'),
        ('Reward', 'm_nReward', 'l'),
    ],
    'OrcharRankRewardCfg': [
        ('Id', 'm_nId', 'i'),
        ('Rank', 'm_szRank', 'l'),
        ('Reward', 'm_nReward', 'l'),
    ],
    'OrcharWarDataCfg': [
        ('Id', 'm_nId', 'i'),
        ('MaxSec', 'm_maxSec', 'i'),
        ('Stage2Sec', 'm_stage2Sec', 'i'),
    ],
    'OrcharRewardLvlCfg': [
        ('LvlId', 'm_nLvlId', 'i'),
        ('UpgradeCondition', 'm_nUpgradeCondition', 'i'),
        ('DropId', 'm_nDropId', 'i'),
        ('UpgradeReward', 'm_szUpgradeReward', 'l'),
        ('PossibleDrop', 'm_szPossibleDrop', 'l'),
    ],
    'ImageCfg': [
        ('MnAvatorId', 'm_nAvatorId', 'i'),
        ('MnActivce', 'm_nActivce', 'i'),
    ],
}

# Table files in load order, with their row records.
FILES = [
    ("TaskData", "TaskCfg"), ("TaskMain", "TaskMainCfg"), ("TaskChapter", "TaskChapterCfg"),
    ("TaskDailyWeekly", "TaskDailyWeeklyCfg"), ("PublicParam", "PublicCfg"),
    ("PartnerInfo", "PartnerCfg"), ("PartnerStar", "PartnerStarCfg"),
    ("PartnerLevel", "PartnerLevelCfg"), ("AccountLvlCfg", "AccCfg"), ("Item", "ItemCfg"),
    ("DropListInfo", "DropListCfg"), ("DropModuleInfo", "DropModuleCfg"), ("Mail", "MailCfg"),
    ("EquipData", "EquipCfg"), ("EquipLevelData", "EquipLevelCfg"),
    ("EquipQAData", "EquipQaCfg"), ("OrcharWar", "OrcharWarCfg"),
    ("OrcharJoinReward", "OrcharJoinRewardCfg"), ("OrcharRankReward", "OrcharRankRewardCfg"),
    ("OrchardWarData", "OrcharWarDataCfg"), ("OrcharRewardLvl", "OrcharRewardLvlCfg"),
    ("Consume", "ConsumeCfg"), ("Energy", "EnergyCfg"), ("ImagesFrame", "ImageFrameCfg"),
    ("Images", "ImageCfg"), ("FunModule", "FunModuleCfg"), ("FunUnlock", "FunUnlockCfg"),
    ("AccTalentCfg", "AccTanlentCfg"), ("ExchangeShop", "ExchangeShopCfg"),
    ("ExchangeShopData", "ExchangeShopDataCfg"), ("GachaPool", "GachaPoolCfg"),
    ("GachaQaWeight", "GachaQaWeightCfg"), ("GachaEquipWeight", "GachaEquipWeightCfg"),
    ("ChongZhi", "ChongZhiCfg"), ("Collections", "CollectionsCfg"), ("Weapon", "WeaponCfg"),
    ("WeaponSlots", "WeaponSlotsCfg"), ("WeaponReroll", "WeaponRefineCfg"),
    ("WeaponLexicon", "WeaponLexiconsCfg"), ("WeaponSkin", "WeaponSkinCfg"),
    ("Team", "TeamCfg"), ("TeamTarget", "TeamTargetCfg"),
    ("TeamTargetTypes", "TeamTargetTypeCfg"), ("Friend", "FriendCfg"),
    ("ActivityData", "ActivityDataCfg"), ("QuestionnaireActivity", "QuestionnaireActivityCfg"),
    ("LoginActivity", "LoginActivityCfg"), ("RandomItemBox", "RandomItemBoxCfg"),
    ("FixTimeSpace", "FixTimeSpaceCfg"), ("PartnerSkin", "PartnerSkinCfg"),
]


def value(kind, base):
    if kind == "i":
        return base
    if kind == "l":
        return [base, base + 1]
    if kind == "ll":
        return [[base, base + 1], [base + 2]]
    if kind == "s":
        return "t%d" % base
    if kind == "b":
        return base % 2 == 0
    if kind == "cond":
        return [{"m_nType": base, "m_szData": [base + 1, base + 2]}]
    raise ValueError(kind)


def row(table_no, row_no, record):
    base = table_no * 1000 + row_no * 100
    out = {}
    for j, (_, key, kind) in enumerate(RECORDS[record]):
        out[key] = value(kind, base + j * 3)
    return out


def special(file, table_no, row_no, r):
    # Rows whose values must obey the table's rules.
    base = table_no * 1000 + row_no * 100
    if file == "OrcharWar":
        r.update({"CircleStr": "" if row_no == 0 else "2026:06:01 05:00:00", "Interval": 7,
                  "bossIds": [base + 1, base + 2], "skillIds": [base + 3, base + 4],
                  "CircleDay": [3, 4]})
    elif file == "DropListInfo":
        r["m_szData"] = [[base + 1, 10, 1, 3], [base + 2, 30, 2, 2]]
    elif file == "DropModuleInfo":
        r["m_szGuDingItem"] = [base + 1, 20000, 0]
        r["m_szList"] = [[0, 11000, 10000]]
    return r


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    if "--sample" in sys.argv:
        out_dir = os.path.join(here, "..", "..", "jsoncfg")
    else:
        out_dir = os.path.join(here, "all")
    os.makedirs(out_dir, exist_ok=True)
    for n, (file, record) in enumerate(FILES, start=1):
        rows = [special(file, n, k, row(n, k, record)) for k in range(2)]
        with open(os.path.join(out_dir, file + ".json"), "w") as f:
            f.write('{"m_szItems": [\n')
            f.write(",\n".join(json.dumps(r) for r in rows))
            f.write("\n]}\n")


if __name__ == "__main__":
    main()
