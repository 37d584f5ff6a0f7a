// Checks of the seven server schema files: their shape as the runtime registers it, the method
// paths, the declaration order that peers rely on, and the wire facts of irregular messages.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cs_battle_mgr.pb.h"
#include "cs_team.pb.h"
#include "ss_activities.pb.h"
#include "ss_battle.pb.h"
#include "ss_chat.pb.h"
#include "ss_chat_db.pb.h"
#include "ss_game.pb.h"
#include "ss_rank.pb.h"
#include "ss_team.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

const FileDescriptor* File(const std::string& name) {
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

struct FileFacts {
  std::string name;
  std::vector<std::string> imports;
  std::string csharp_namespace;
  int messages;
  int map_entries;
  // Sum over the top-level messages: a map field counts as 1, and the key and value of its nested
  // entry type are not added.
  int fields;
  std::vector<std::string> enums;
  std::vector<std::pair<std::string, int>> services;  // name, methods
  // Length of the serialized descriptor (json names included, no source info). Descriptors
  // generated for the peers' language are 6 bytes longer (8 for a file without other options):
  // they also carry that language's 4-character package option, which this tree leaves out.
  size_t descriptor_length;
};

// Built once on first use and then shared. The order of the files and of their services is also
// the order of the lines in the golden list, so moving a row breaks that comparison. The method
// counts add up to 161 (9, 16, 4, 6, 97, 21 and 8 by file), the total asserted below; a new method
// must change its row, its file's descriptor length and the total together.
const std::vector<FileFacts>& Files() {
  static const std::vector<FileFacts> files = {
      {"ss_activities.proto",
       {},
       "",
       21,
       0,
       74,
       {},
       {{"ActivitiesApi", 2}, {"ActivitiesDB", 7}},
       3707},
      {"ss_battle.proto",
       {"ss_game.proto"},
       "Battle.Grpc",
       24,
       16,
       152,
       {},
       {{"BattleApi", 5}, {"BattleMgrApi", 11}},
       8251},
      {"ss_chat.proto", {"cs_chat.proto"}, "Battle.Grpc", 8, 0, 21, {}, {{"ChatApi", 4}}, 1187},
      {"ss_chat_db.proto",
       {"cs_chat.proto", "ss_game.proto"},
       "Battle.Grpc",
       11,
       0,
       42,
       {},
       {{"ChatDB", 6}},
       2194},
      {"ss_game.proto",
       {},
       "Battle.Grpc",
       216,
       84,
       940,
       {"SS_ARPC"},
       {{"LoginDB", 4},       {"UdataDB", 9},       {"UdataApi", 13},      {"ItemDB", 3},
        {"ItemApi", 3},       {"TaskDB", 3},        {"TaskApi", 2},        {"MailDB", 4},
        {"MailApi", 3},       {"GameDB", 16},       {"GameApi", 7},        {"EquipDB", 2},
        {"EquipApi", 3},      {"ConsumerApi", 1},   {"FriendDB", 3},       {"FriendApi", 6},
        {"ShopDB", 4},        {"CollectionsDB", 3}, {"CollectionsApi", 4}, {"RecordService", 2},
        {"RankingService", 2}},
       49445},
      {"ss_rank.proto", {}, "Rank.Grpc", 38, 0, 135, {}, {{"RankApi", 11}, {"RankDB", 10}}, 6281},
      {"ss_team.proto",
       {"cs_team.proto"},
       "Team.Grpc",
       16,
       0,
       61,
       {"TEAM_OP"},
       {{"TeamApi", 8}},
       2519},
  };
  return files;
}

TEST(SsSchemaTest, FilesHaveTheirShape) {
  int services = 0, methods = 0;
  for (const FileFacts& want : Files()) {
    SCOPED_TRACE(want.name);
    const FileDescriptor* fd = File(want.name);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->package(), "pb");
    EXPECT_EQ(fd->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < fd->dependency_count(); ++i) imports.push_back(fd->dependency(i)->name());
    EXPECT_EQ(imports, want.imports);
    EXPECT_EQ(fd->options().csharp_namespace(), want.csharp_namespace);
    EXPECT_EQ(fd->message_type_count(), want.messages);
    int map_entries = 0, fields = 0;
    for (int i = 0; i < fd->message_type_count(); ++i) {
      const Descriptor* m = fd->message_type(i);
      fields += m->field_count();
      // A proto3 optional field counts here too, as a one-field oneof, so zero means that no
      // scalar in these messages tracks presence. A zero value is therefore simply not written,
      // which the wire cases below rely on.
      EXPECT_EQ(m->oneof_decl_count(), 0) << m->name();
      for (int j = 0; j < m->nested_type_count(); ++j) {
        // protoc turns a map field into a repeated field of a nested entry message. Requiring the
        // map_entry option on each nested type makes the count equal to the number of map fields
        // and rules out hand-written nested messages.
        EXPECT_TRUE(m->nested_type(j)->options().map_entry()) << m->nested_type(j)->full_name();
        ++map_entries;
      }
    }
    EXPECT_EQ(map_entries, want.map_entries);
    EXPECT_EQ(fields, want.fields);
    std::vector<std::string> enums;
    for (int i = 0; i < fd->enum_type_count(); ++i) enums.push_back(fd->enum_type(i)->name());
    EXPECT_EQ(enums, want.enums);
    std::vector<std::pair<std::string, int>> svcs;
    for (int i = 0; i < fd->service_count(); ++i) {
      const auto* s = fd->service(i);
      svcs.emplace_back(s->name(), s->method_count());
      methods += s->method_count();
      for (int j = 0; j < s->method_count(); ++j) {
        EXPECT_FALSE(s->method(j)->client_streaming() || s->method(j)->server_streaming());
      }
    }
    services += fd->service_count();
    EXPECT_EQ(svcs, want.services);

    google::protobuf::FileDescriptorProto proto;
    // CopyTo leaves out json names and source info, and CopyJsonNameTo adds the json names; the
    // byte count needs both calls. The length reacts to changes that the counts above miss, such
    // as a field name that grows by one letter.
    fd->CopyTo(&proto);
    fd->CopyJsonNameTo(&proto);
    EXPECT_EQ(proto.ByteSizeLong(), want.descriptor_length);
    // Every method carries an empty options record, which the length above counts.
    for (const auto& s : proto.service()) {
      for (const auto& m : s.method()) EXPECT_TRUE(m.has_options()) << s.name() << "." << m.name();
    }
  }
  EXPECT_EQ(services, 30);
  EXPECT_EQ(methods, 161);
}

// Each golden line holds a method's path, request type and response type, separated by spaces. The
// comparison is by position, so a moved service, a moved method or a renamed type fails just as a
// missing one does.
TEST(SsSchemaTest, MethodPathsMatchTheGoldenList) {
  std::ifstream in("testdata/ss_methods.txt");
  ASSERT_TRUE(in) << "run from the test's directory";
  std::vector<std::string> golden;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) golden.push_back(line);
  }
  std::vector<std::string> got;
  for (const FileFacts& f : Files()) {
    const FileDescriptor* fd = File(f.name);
    ASSERT_NE(fd, nullptr);
    for (int i = 0; i < fd->service_count(); ++i) {
      const auto* s = fd->service(i);
      for (int j = 0; j < s->method_count(); ++j) {
        const auto* m = s->method(j);
        // The full name of a type begins with "pb.", and substr(3) cuts those three characters:
        // "pb.SSCommonRes" becomes "SSCommonRes". The service in the path keeps its package,
        // because gRPC routes by the full path.
        got.push_back("/" + s->full_name() + "/" + m->name() + " " +
                      m->input_type()->full_name().substr(3) + " " +
                      m->output_type()->full_name().substr(3));
        EXPECT_EQ(m->input_type()->file()->package(), "pb");
      }
    }
  }
  ASSERT_EQ(golden.size(), 161u);
  EXPECT_EQ(got, golden);
}

// Pins the places of chosen messages, the values of two enums and one reserved number. The counts
// in FilesHaveTheirShape would not notice two messages that changed places.
TEST(SsSchemaTest, GameFileKeepsItsDeclarationOrder) {
  const FileDescriptor* fd = File("ss_game.proto");
  ASSERT_NE(fd, nullptr);
  // Place among the file's messages, counted from 1.
  const std::vector<std::pair<std::string, int>> anchors = {
      {"SSCommonRes", 1},
      {"SSKillWayCount", 2},
      {"SSWeaponKillWayCount", 3},
      {"SSLevelWeaponKillWayCount", 4},
      {"SSAsyncRpcCallReq", 5},
      {"SSAsyncRpcCallRsp", 6},
      {"SSRegisterReqDB", 7},
      {"SSLoginGateReq", 13},
      {"SSCondDataReqDB", 14},
      {"SSInt32Map", 18},
      {"SSUpdatePartnerSkinRedDotReqDB", 34},
      {"SSGetUserCommInfoReq", 35},
      {"SSPartnerRes", 39},
      {"SSWeaponRes", 43},
      {"SSGrantEnergyRewardRes", 62},
      {"GetItemReqDB", 63},
      {"SSUpdateItemRedDotResDB", 70},
      {"SSUpdateWeaponInfoReq", 71},
      {"OpItemRes", 76},
      {"SSRecordFinishiTaskReqDB", 77},
      {"TaskCondProgress", 78},
      {"TaskStateInfo", 79},
      {"TaskStageReward", 80},
      {"SSGetGameRes", 111},
      {"SSOrcharWarRes", 112},
      {"SSOrcharWarHurtRecord", 113},
      {"SSOrcharWarDailyRecord", 114},
      {"SSUpsertLatestBattleReportReq", 157},
      {"EquipInfo", 158},
      {"SSGetEquipListReqDB", 159},
      {"SSSyncUserEventRes", 168},
      {"SSFriendOp", 169},
      {"SSReferFriendsResDB", 185},
      {"SSGetShopBuyListReq", 186},
      {"SSRecordGachaEquipReq", 190},
      {"SSCollectionsInfo", 191},
      {"SSCollecWeaponSkin", 192},
      {"SSAddWeaponSkinReq", 197},
      {"SSBattleCollectionsInfo", 198},
      {"SSGetBattleCollectionsReq", 199},
      {"SSUpdateBattleCollectionsReq", 201},
      {"GetPlayerRecordsRequest", 202},
      {"GetPlayerRankResponse", 216},
  };
  // Each anchor guards the stretch before it. A message inserted right after SSGetUserCommInfoReq
  // at 35 would push SSPartnerRes from 39 to 40 and shift every later anchor too, so the first
  // failure printed points to the stretch to look at.
  for (const auto& [name, place] : anchors) {
    const Descriptor* d = fd->FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr) << name;
    // index() counts from 0 in declaration order, so SSCommonRes has index 0 and place 1. The last
    // anchor, 216, equals the file's message count.
    EXPECT_EQ(d->index() + 1, place) << name;
  }

  const auto* arpc = fd->FindEnumTypeByName("SS_ARPC");
  ASSERT_NE(arpc, nullptr);
  const std::vector<std::pair<std::string, int>> values = {{"ORDER_ARPC_UNKNOWN", 0},
                                                           {"ARPC_ROUTE", 100},
                                                           {"ASYNC_RPC_CALL_REQ", 500},
                                                           {"ASYNC_RPC_CALL_RSP", 600}};
  ASSERT_EQ(arpc->value_count(), 4);
  for (int i = 0; i < arpc->value_count(); ++i) {
    EXPECT_EQ(arpc->value(i)->name(), values[i].first);
    EXPECT_EQ(arpc->value(i)->number(), values[i].second);
  }
  EXPECT_EQ(pb::ASYNC_RPC_CALL_REQ, 500);
  EXPECT_EQ(pb::ASYNC_RPC_CALL_RSP, 600);

  const auto* team_op = File("ss_team.proto")->FindEnumTypeByName("TEAM_OP");
  ASSERT_NE(team_op, nullptr);
  ASSERT_EQ(team_op->value_count(), 8);
  EXPECT_EQ(team_op->value(7)->name(), "HANDLE_APPLY");
  EXPECT_EQ(team_op->value(7)->number(), 7);
  EXPECT_EQ(pb::CREATE, 1);

  const Descriptor* mark =
      File("ss_chat_db.proto")->FindMessageTypeByName("SSMarkPrivateSessionSyncedReqDB");
  ASSERT_NE(mark, nullptr);
  // protoc refuses a new field of this message under a reserved number.
  // UndeclaredNumbersSurviveDecodeAndEncode sends a value under this same number 3.
  EXPECT_TRUE(mark->IsReservedNumber(3));
  EXPECT_EQ(mark->reserved_range_count(), 1);
}

// A field's type as the schema writes it: "int64", "repeated SSWeaponRes",
// "map<int32, SSInt32Map>".
std::string TypeText(const FieldDescriptor* f) {
  auto scalar = [](const FieldDescriptor* x) -> std::string {
    return x->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE ? x->message_type()->name()
                                                             : x->type_name();
  };
  // Must come before the repeated case, since a map field also reports is_repeated(). MlvlInfo
  // would otherwise read as "repeated MlvlInfoEntry" instead of "map<int32, SSGameLvlRes>".
  if (f->is_map()) {
    const Descriptor* e = f->message_type();
    return "map<" + scalar(e->map_key()) + ", " + scalar(e->map_value()) + ">";
  }
  return (f->is_repeated() ? "repeated " : "") + scalar(f);
}

// Names travel letter for letter in the descriptors and the JSON form, irregular ones included.
TEST(SsSchemaTest, IrregularFieldNamesKeepTheirLetters) {
  struct Want {
    const char* message;
    const char* field;
    int number;
    const char* type;
  };
  // Several rows hold near twins that must not be made alike: clientIP is field 4 of
  // SSRegisterReqDB while client_ip is field 5 of SSExternalLoginReqDB, and weaponInfo is a map in
  // SSGetUdataInfoRes but a list in SSMainlineRankDetail.
  const Want wants[] = {
      {"SSOrcharWarRes", "PlayTick", 8, "int64"},
      {"SSOrcharWarRes", "startTick", 4, "int64"},
      {"SSFriendInfo", "MaxCount", 4, "int32"},
      {"SSFriendInfo", "max_energy_count", 10, "int32"},
      {"SSUpdateFriendReqDB", "friendinfo_list", 1, "repeated SSFriendInfo"},
      {"SSGetGameRes", "MLevel", 2, "int32"},
      {"SSGetGameRes", "MlvlInfo", 3, "map<int32, SSGameLvlRes>"},
      {"SSGetGameRes", "changeGameInfo", 4, "SSOrcharWarRes"},
      {"SSFirstWinInfo", "lastRefresh5AM", 3, "int64"},
      {"GameOverWeaponRes", "gagazine_size", 6, "int32"},
      {"GameOverWeaponRes", "wId", 1, "string"},
      {"SSBattleWeaponRes", "gagazine_size", 6, "int32"},
      {"RoomPlayer", "dead_monstertype", 11, "map<int32, SSLevelWeaponKillWayCount>"},
      {"RoomPlayer", "lexicons_dict", 17, "map<int32, SSInt32Map>"},
      {"RoomPlayer", "hands_weaponInfo", 19, "repeated GameOverWeaponRes"},
      {"SSRoomUserInfoRes", "mPId", 2, "int32"},
      {"SSRoomUserInfoRes", "talentAbilId", 8, "int32"},
      {"SSRoomUserInfoRes", "unlock_collec_list", 10, "map<int32, SSBattleCollectionsInfo>"},
      {"SSCreateRoomReq", "useGMNote", 6, "int32"},
      {"SSCreateRoomReq", "orcharWarInfo", 7, "SSOrcharWarRes"},
      {"SSCreateRoomReq", "userlist", 5, "repeated SSRoomUserInfoRes"},
      {"SSBattleOrcharWarTimeRewardLevelReq", "rewardLevel", 3, "int32"},
      {"GameOverPlayerInfo", "bring_weaponInfo", 12, "repeated SSWeaponRes"},
      {"SSSyncRoomGameOverInfoReq", "players", 15, "map<int64, GameOverPlayerInfo>"},
      {"SSRegisterReqDB", "clientIP", 4, "string"},
      {"SSExternalLoginReqDB", "client_ip", 5, "string"},
      {"SSUserCommInfoRes", "last_login_ts", 10, "int32"},
      {"SSUserCommInfoRes", "mlevel", 14, "int32"},
      {"SSBasicRes", "scnId", 5, "int32"},
      {"SSCostCoinRes", "errCode", 2, "int32"},
      {"SSCondDataResDB", "refine_weapon", 34, "map<string, int32>"},
      {"SSCondDataResDB", "equip_uplv_qa", 28, "map<int32, int32>"},
      {"SSGetUdataInfoRes", "weaponInfo", 4, "map<string, SSWeaponRes>"},
      {"SSRecordUserGameInfoReqDB", "hands1_weapon_id", 18, "int32"},
      {"SSBattleSettlePlayerInfo", "weapon_info", 5, "repeated SSBattleWeaponRes"},
      {"SSBattleSettlePlayerInfo", "bring_weapon_info", 11, "repeated SSWeaponRes"},
      {"SSMainlineRankDetail", "weaponInfo", 2, "repeated SSBattleWeaponRes"},
      {"SSSettleMainlineBattleReq", "left_sec", 10, "int64"},
      {"UserTaskInfo", "finishedInfo", 5, "map<int32, int32>"},
      {"TaskStageReward", "update_time", 4, "int32"},
      {"ConsoleMailInfo", "uidlist", 5, "repeated int64"},
      {"SSGetConsoleMailListResDB", "delmail_list", 4, "repeated int64"},
      {"SSRewardMailTaskItem", "itemId", 1, "int32"},
      {"TaskCondProgress", "cIndex", 4, "int32"},
      {"SSPartnerRes", "pId", 1, "int32"},
      {"PlayerStats", "kd_ratio", 9, "float"},
      {"BattleRecord", "is_win", 3, "bool"},
      {"RankElem", "extra", 6, "bytes"},
      {"SSChatPublishReq", "chat_message", 1, "ChatMessage"},
      {"SSSendInviteRes", "invite", 4, "TeamInvite"},
  };
  const auto* pool = DescriptorPool::generated_pool();
  for (const Want& w : wants) {
    const Descriptor* d = pool->FindMessageTypeByName(std::string("pb.") + w.message);
    ASSERT_NE(d, nullptr) << w.message;
    // The lookup goes by exact letters. Generated C++ accessors are lower-cased (MaxCount gives
    // set_maxcount), so code that still compiles would not reveal a change of case.
    const FieldDescriptor* f = d->FindFieldByName(w.field);
    ASSERT_NE(f, nullptr) << w.message << "." << w.field;
    EXPECT_EQ(f->number(), w.number) << w.message << "." << w.field;
    EXPECT_EQ(TypeText(f), w.type) << w.message << "." << w.field;
  }
}

// The top-level fields of an encoding: number and, for varints, the value (-1 otherwise).
std::vector<std::pair<int, int64_t>> WireFields(const std::string& bytes) {
  // An UnknownFieldSet has no schema, so every field of the input lands in it under its number, in
  // wire order. Nested messages, strings and map entries stay opaque bytes and are reported as -1.
  UnknownFieldSet set;
  // EXPECT, because gtest's ASSERT macros return void and cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(set.ParseFromString(bytes));
  std::vector<std::pair<int, int64_t>> out;
  for (int i = 0; i < set.field_count(); ++i) {
    const UnknownField& f = set.field(i);
    // The cast turns a varint with all 64 bits set into -1 as well, so the cases here use small
    // positive values, which cannot be mistaken for the marker.
    out.emplace_back(f.number(),
                     f.type() == UnknownField::TYPE_VARINT ? static_cast<int64_t>(f.varint()) : -1);
  }
  return out;
}

struct WireCase {
  std::string name;
  std::function<std::string()> encode;
  std::vector<std::pair<int, int64_t>> fields;
};

// Each case sets a few fields and states the numbers they must take. The expected lists rise by
// field number, the order in which the C++ serializer writes declared fields, and unset fields
// leave no entry.
TEST(SsSchemaTest, IrregularMessagesUseTheirFieldNumbers) {
  const std::vector<WireCase> cases = {
      {"battle collections: task_cond alone is field 7",
       [] {
         // Setting a field inside task_cond creates the submessage. Its taskid lies within the
         // bytes of field 7, so the top level shows only {7, -1}.
         pb::SSBattleCollectionsInfo m;
         m.mutable_task_cond()->set_taskid(3);
         return m.SerializeAsString();
       },
       {{7, -1}}},
      {"weapon update: the map is field 4",
       [] {
         pb::SSUpdateWeaponInfoReq m;
         m.set_uid(9);
         (*m.mutable_weaponinfo())["w1"].set_wid("w1");
         return m.SerializeAsString();
       },
       {{1, 9}, {4, -1}}},
      {"item op: reason is field 7",
       [] {
         pb::OpItem m;
         m.set_id("2001");
         m.set_item_id(2001);
         m.set_item_num(3);
         m.set_op(1);
         m.set_reason(5);
         return m.SerializeAsString();
       },
       {{1, -1}, {2, 2001}, {3, 3}, {4, 1}, {7, 5}}},
      {"task list reply: taskInfo is field 7",
       [] {
         pb::SSGetUserTaskRes m;
         m.set_code(1);
         m.add_taskinfo()->set_uid(4);
         return m.SerializeAsString();
       },
       {{1, 1}, {7, -1}}},
      {"console mail numbers id, title, type 1, 2, 4",
       [] {
         pb::ConsoleMailInfo m;
         m.set_mail_id(11);
         m.set_title("t");
         m.set_mail_type(2);
         return m.SerializeAsString();
       },
       {{1, 11}, {2, -1}, {4, 2}}},
      {"mail numbers id, title, type 2, 4, 5",
       [] {
         // The same three values as in the console case, under other numbers: field 2 holds the
         // mail id here and the title there, so the two messages cannot stand in for each other on
         // the wire.
         pb::MailInfo m;
         m.set_mail_id(11);
         m.set_title("t");
         m.set_mail_type(2);
         return m.SerializeAsString();
       },
       {{2, 11}, {4, -1}, {5, 2}}},
      {"reward mail task skips 6, 9, 14 to 16 and 19",
       [] {
         // The integers set at the top level all differ, so two swapped numbers would show: uid 1
         // is under 4, expiresec 2 under 10, status 4 under 12, and so on to sentat 8 under 20.
         pb::SSRewardMailTask m;
         m.set_id("i");
         m.set_sourcetype("s");
         m.set_sourcekey("k");
         m.set_uid(1);
         m.set_title("t");
         m.set_content("c");
         m.set_sendname("n");
         m.set_expiresec(2);
         m.add_items()->set_itemid(3);
         m.set_status(4);
         m.set_mailid(5);
         m.set_createdat(6);
         m.set_updatedat(7);
         m.set_sentat(8);
         return m.SerializeAsString();
       },
       {{1, -1},
        {2, -1},
        {3, -1},
        {4, 1},
        {5, -1},
        {7, -1},
        {8, -1},
        {10, 2},
        {11, -1},
        {12, 4},
        {13, 5},
        {17, 6},
        {18, 7},
        {20, 8}}},
      {"server kick reply: version is field 4",
       [] {
         pb::SSKickMemberRes m;
         m.set_version(6);
         return m.SerializeAsString();
       },
       {{4, 6}}},
      {"client kick reply: version is field 3",
       [] {
         pb::CSKickMemberRes m;
         m.set_version(6);
         return m.SerializeAsString();
       },
       {{3, 6}}},
      {"backfill: redis 5, mongo 6",
       [] {
         pb::SSBackfillActiveRankRes m;
         m.set_redis_item_count(3);
         m.set_mongo_item_count(4);
         return m.SerializeAsString();
       },
       {{5, 3}, {6, 4}}},
      {"restore: mongo 5, redis 6",
       [] {
         // The values equal those of the backfill case, 3 for redis and 4 for mongo, yet the
         // numbers are crossed. Bytes of one message read as the other would parse without error
         // and swap the two counts.
         pb::SSRestoreActiveRankRes m;
         m.set_redis_item_count(3);
         m.set_mongo_item_count(4);
         return m.SerializeAsString();
       },
       {{5, 4}, {6, 3}}},
      {"activities reply: lists 2 and 5 around code and message",
       [] {
         pb::SSActivitiesResDB m;
         m.set_uid(8);
         m.add_login_activity_list()->set_activity_id(1);
         return m.SerializeAsString();
       },
       {{1, 8}, {5, -1}}},
      {"equipment list request always carries status",
       [] {
         pb::SSGetEquipListReq m;
         m.set_uid(8);
         // Status shows up because it is 1; a 0 would not be written, just like the false is_win
         // below.
         m.set_status(1);
         return m.SerializeAsString();
       },
       {{1, 8}, {2, 1}}},
      {"rank element with only an id",
       [] {
         pb::RankElem m;
         m.set_elem_id("e");
         return m.SerializeAsString();
       },
       {{1, -1}}},
      {"battle record: a false is_win is not written",
       [] {
         pb::BattleRecord m;
         m.set_battle_id("b");
         // Assigning the default has the same effect as not assigning at all: the field has no
         // presence, so a reader cannot tell false from unset.
         m.set_is_win(false);
         return m.SerializeAsString();
       },
       {{1, -1}}},
      {"friend info with empty maps",
       [] {
         pb::SSFriendInfo m;
         m.mutable_friend_list()->clear();
         return m.SerializeAsString();
       },
       {}},
      {"friend info: max_energy_count is 10, after the unused 9",
       [] {
         pb::SSFriendInfo m;
         m.set_maxcount(2);
         m.set_max_energy_count(3);
         return m.SerializeAsString();
       },
       {{4, 2}, {10, 3}}},
      {"chat publish without a message",
       [] { return pb::SSChatPublishReq().SerializeAsString(); },
       {}},
      {"collections update with no maps carries only uid",
       [] {
         pb::SSUpdateBattleCollectionsReq m;
         m.set_uid(5);
         return m.SerializeAsString();
       },
       {{1, 5}}},
  };
  for (const WireCase& c : cases) {
    EXPECT_EQ(WireFields(c.encode()), c.fields) << c.name;
  }

  // Two types with the same layout for these fields. The values 7 and 2 differ, so equal bytes
  // mean that the id and the count use the same numbers in both messages.
  pb::SSRewardMailTaskItem item;
  item.set_itemid(7);
  item.set_itemnum(2);
  pb::ItemInfoDB twin;
  twin.set_item_id(7);
  twin.set_item_num(2);
  EXPECT_EQ(item.SerializeAsString(), twin.SerializeAsString());
}

// Appends a varint field to `out`.
void PutVarint(std::string* out, int number, uint64_t value) {
  // StringOutputStream hands out spare room at the end of the string, and CodedOutputStream gives
  // back what it did not use when it is destroyed. The string is therefore exact only after this
  // function returns.
  google::protobuf::io::StringOutputStream stream(out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  // A tag is the field number shifted left by 3 plus the wire type, which is 0 for a varint.
  // Number 3 gives 24, so a call with number 3 and value 103 appends the bytes 0x18 0x67.
  coded.WriteTag(static_cast<uint32_t>(number) << 3);
  coded.WriteVarint64(value);
}

// Fields that the schema lacks must pass through decode and encode without loss; a program that
// relays these messages would otherwise drop a peer's data.
TEST(SsSchemaTest, UndeclaredNumbersSurviveDecodeAndEncode) {
  // A peer's task list reply with fields under the skipped numbers 3 to 6.
  std::string peer;
  PutVarint(&peer, 1, 2);
  for (int n = 3; n <= 6; ++n) PutVarint(&peer, n, 100 + n);
  pb::SSGetUserTaskRes res;
  ASSERT_TRUE(res.ParseFromString(peer));
  EXPECT_EQ(res.code(), 2);
  EXPECT_EQ(res.GetReflection()->GetUnknownFields(res).field_count(), 4);
  // The encoder writes unknown fields after the declared ones. The list still rises because the
  // only declared field set is 1.
  EXPECT_EQ(WireFields(res.SerializeAsString()),
            (std::vector<std::pair<int, int64_t>>{{1, 2}, {3, 103}, {4, 104}, {5, 105}, {6, 106}}));

  // The reserved number of the chat storage request decodes without error and is kept.
  std::string mark;
  PutVarint(&mark, 1, 4);
  PutVarint(&mark, 3, 1);
  pb::SSMarkPrivateSessionSyncedReqDB req;
  ASSERT_TRUE(req.ParseFromString(mark));
  EXPECT_EQ(req.uid(), 4);
  EXPECT_EQ(WireFields(req.SerializeAsString()),
            (std::vector<std::pair<int, int64_t>>{{1, 4}, {3, 1}}));

  // Rank extras are bytes: zero bytes and invalid UTF-8 travel unchanged.
  pb::RankElem elem;
  // The length 3 is needed, since a plain literal would end at the leading zero byte. 0xff does
  // not occur in UTF-8, so parsing would fail if extra were a proto3 string.
  elem.set_extra(std::string("\0\xff\xfe", 3));
  pb::RankElem back;
  ASSERT_TRUE(back.ParseFromString(elem.SerializeAsString()));
  EXPECT_EQ(back.extra(), std::string("\0\xff\xfe", 3));
}

// Sets every field of `m` to a non-zero value, two elements per list and map, recursing into
// message fields up to `depth` levels.
void FillAll(Message* m, int depth, int* counter) {
  // Walks the fields by reflection, so a field added to a message is filled with no change here.
  // The counter is shared through the recursion, which keeps the numbers and strings distinct
  // across the whole tree.
  const auto* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Maps report is_repeated() too and receive two entry messages. Their keys come from the
    // counter and so differ, which keeps the second entry from replacing the first.
    const int times = f->is_repeated() ? 2 : 1;
    for (int t = 0; t < times; ++t) {
      // Incremented before use, so a counter that starts at 0 gives 1 first. A field set to 0
      // would be left out of the encoding.
      const int v = ++*counter;
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          f->is_repeated() ? r->AddInt32(m, f, v) : r->SetInt32(m, f, v);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          // The shift moves the value above the low 32 bits: 1 becomes 8589934592. A field read as
          // 32 bits on the other side would come out as 0 and fail the comparison.
          f->is_repeated() ? r->AddInt64(m, f, int64_t{v} << 33)
                           : r->SetInt64(m, f, int64_t{v} << 33);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(m, f, true) : r->SetBool(m, f, true);
          break;
        case FieldDescriptor::CPPTYPE_STRING:
          f->is_repeated() ? r->AddString(m, f, "s" + std::to_string(v))
                           : r->SetString(m, f, "s" + std::to_string(v));
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          f->is_repeated() ? r->AddFloat(m, f, v + 0.5f) : r->SetFloat(m, f, v + 0.5f);
          break;
        case FieldDescriptor::CPPTYPE_ENUM:
          f->is_repeated() ? r->AddEnumValue(m, f, v) : r->SetEnumValue(m, f, v);
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // At depth 0 no submessage is added at all. With a starting depth of 3, the push has its
          // map entries filled at 2, the players at 1 and their weapons at 0, where message fields
          // stay unset.
          if (depth > 0) {
            FillAll(f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f), depth - 1,
                    counter);
          }
          break;
        default:
          // Unsigned and double fields end up here: a type that is not filled fails the test
          // instead of passing unnoticed.
          ADD_FAILURE() << "unexpected field type in " << f->full_name();
      }
    }
  }
}

// The top-level unknown field numbers of `m`.
std::set<int> UnknownNumbers(const Message& m) {
  // Only this message's own unknown fields are read; nested messages keep theirs. An unknown
  // repeated message field occurs once per element, and the set folds these into one number.
  const UnknownFieldSet& u = m.GetReflection()->GetUnknownFields(m);
  std::set<int> out;
  for (int i = 0; i < u.field_count(); ++i) out.insert(u.field(i).number());
  return out;
}

// The client push and the server report share field numbers, so the bytes of one must read as the
// other. The test decodes the push as a report, compares the shared part, then encodes the report
// again and expects the whole push back, first directly and then from inside a storing request.
TEST(SsSchemaTest, ClientGameOverPushReadsAsTheServerReport) {
  pb::CSBattleGameOverInfoRes push;
  int counter = 0;
  FillAll(&push, 3, &counter);
  ASSERT_EQ(push.players_size(), 2);
  ASSERT_EQ(push.players().begin()->second.weaponinfo_size(), 2);
  ASSERT_EQ(push.players().begin()->second.bring_weaponinfo_size(), 2);

  pb::SSBattleGameOverInfo report;
  ASSERT_TRUE(report.ParseFromString(push.SerializeAsString()));
  // Numbers that the push declares and the report does not: is_store_node and gf_reason. The
  // players' 19 to 21 are likewise bring_weaponinfo, orchar_war_reward_items and exp, and all five
  // are cleared from the expected message further down.
  EXPECT_EQ(UnknownNumbers(report), (std::set<int>{12, 13}));
  ASSERT_EQ(report.players_size(), 2);
  for (const auto& [uid, player] : report.players()) {
    EXPECT_EQ(player.uid(), push.players().at(uid).uid());
    EXPECT_EQ(UnknownNumbers(player), (std::set<int>{19, 20, 21}));
  }

  // Fields 1 to 11, and each player's 1 to 18, carry the push's values.
  pb::SSBattleGameOverInfo known = report;
  // Works on a copy, as report must keep its unknown fields for the round trip below. The call
  // also goes down into nested messages, so the players lose 19 to 21 here too.
  known.DiscardUnknownFields();
  pb::CSBattleGameOverInfoRes shared;
  ASSERT_TRUE(shared.ParseFromString(known.SerializeAsString()));
  pb::CSBattleGameOverInfoRes expected = push;
  expected.clear_is_store_node();
  expected.clear_gf_reason();
  for (auto& [uid, player] : *expected.mutable_players()) {
    player.clear_bring_weaponinfo();
    player.clear_orchar_war_reward_items();
    player.clear_exp();
  }
  // Compares by content, not by bytes, because the order in which map entries are serialized is
  // not fixed.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(shared, expected));

  // Encoding the report again, also inside the stored-report request, gives back the client-only
  // fields unchanged.
  pb::CSBattleGameOverInfoRes again;
  ASSERT_TRUE(again.ParseFromString(report.SerializeAsString()));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(again, push));

  pb::SSUpsertLatestBattleReportReq upsert;
  upsert.set_uid(push.players().begin()->first);
  *upsert.mutable_report() = report;
  // A second encode and decode, now with the report as a submessage. The nested message holds its
  // own unknown fields, which must survive both the copy into upsert and this parse.
  pb::SSUpsertLatestBattleReportReq stored;
  ASSERT_TRUE(stored.ParseFromString(upsert.SerializeAsString()));
  pb::CSBattleGameOverInfoRes from_store;
  ASSERT_TRUE(from_store.ParseFromString(stored.report().SerializeAsString()));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(from_store, push));
}

// The getter of an absent submessage returns a shared default instance, so chained calls give 0
// and empty lists with no null check. Reading this way does not create the submessage; the
// mutable_ form would.
TEST(SsSchemaTest, AbsentNestedRecordsReadAsZero) {
  pb::SSGetGameRes res;
  EXPECT_FALSE(res.has_changegameinfo());
  EXPECT_EQ(res.changegameinfo().starttick(), 0);
  EXPECT_EQ(res.changegameinfo().dailyrecords_size(), 0);
  pb::SSChatPublishReq publish;
  EXPECT_FALSE(publish.has_chat_message());
  // An unset submessage writes no bytes, whereas one that is set but empty would write a tag and a
  // zero length.
  EXPECT_EQ(publish.SerializeAsString(), "");
  pb::SSLoginResDB login;
  EXPECT_EQ(login.player().uid(), 0);
}

}  // namespace
