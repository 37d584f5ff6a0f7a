// Checks the client schema files against the facts that the protocol states about them: counts,
// the serialized descriptor length, declaration orders that differ from numeric order, and the
// exact bytes of the wire cases.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cs_activities.pb.h"
#include "cs_base.pb.h"
#include "cs_battle_mgr.pb.h"
#include "cs_chat.pb.h"
#include "cs_code.pb.h"
#include "cs_collections.pb.h"
#include "cs_equip.pb.h"
#include "cs_friend.pb.h"
#include "cs_game_info.pb.h"
#include "cs_item.pb.h"
#include "cs_login_gate.pb.h"
#include "cs_mail.pb.h"
#include "cs_shop.pb.h"
#include "cs_task.pb.h"
#include "cs_team.pb.h"
#include "cs_udata.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

// Finds a file by its schema name, such as "cs_base.proto", among the schemas linked into this
// program. The result is null for an unknown name, so callers assert on it before use.
const FileDescriptor* File(const std::string& name) {
  return DescriptorPool::generated_pool()->FindFileByName(name);
}

// Protobuf turns each map field into a nested message marked map_entry, so counting those counts
// the maps. Only types nested directly in a top-level message are looked at, which is enough
// because the check inside shows that nothing else is nested there.
int MapEntries(const FileDescriptor* fd) {
  int n = 0;
  for (int i = 0; i < fd->message_type_count(); ++i) {
    const auto* m = fd->message_type(i);
    // map_entry() is a bool, so each nested type adds 1 or 0.
    for (int j = 0; j < m->nested_type_count(); ++j) n += m->nested_type(j)->options().map_entry();
    // A message with two maps and one ordinary nested message would have 3 nested types against 2
    // map fields and fail here. EXPECT is used because ASSERT can only return from a void
    // function.
    EXPECT_EQ(m->nested_type_count(),
              [&] {
                int maps = 0;
                for (int k = 0; k < m->field_count(); ++k) maps += m->field(k)->is_map();
                return maps;
              }())
        << m->full_name() << ": every nested type is a map entry";
  }
  return n;
}

// Counts fields of top-level messages only. The key and value fields of map entries are left out,
// so a map adds one field, not three.
int Fields(const FileDescriptor* fd) {
  int n = 0;
  for (int i = 0; i < fd->message_type_count(); ++i) n += fd->message_type(i)->field_count();
  return n;
}

// values counts declared names, zero value included; it says nothing about the largest number.
struct EnumFact {
  std::string name;
  int values;
};

// The expected shape of one schema file. Imports and enums are compared position by position, so
// they must be listed in declaration order.
struct FileFact {
  std::string file;
  std::vector<std::string> imports;
  int messages;
  // Counted apart from messages, which covers top-level types only.
  int map_entries;
  int fields;
  std::vector<EnumFact> enums;
  size_t descriptor;  // serialized length as the published table gives it
};

// Built once and never freed, so the reference stays valid for every test. A change to a schema
// needs its row changed here and also the sums in TotalsOfTheClientShare, which are written out
// separately.
const std::vector<FileFact>& CsFiles() {
  // Columns follow FileFact: cs_base.proto has no imports, 9 messages, 2 map entries, 40 fields,
  // no enums and a descriptor of 1459 bytes.
  static const auto* facts = new std::vector<FileFact>{
      {"cs_activities.proto", {}, 16, 0, 45, {{"ACT", 14}}, 2392},
      {"cs_base.proto", {}, 9, 2, 40, {}, 1459},
      {"cs_battle_mgr.proto", {"cs_base.proto"}, 23, 8, 93, {{"BATTLE", 20}}, 4744},
      {"cs_chat.proto",
       {},
       30,
       0,
       91,
       {{"CHAT", 14}, {"CHAT_MESSAGE_TYPE", 5}, {"CHAT_CHANNEL_TYPE", 5}},
       4547},
      {"cs_code.proto", {}, 0, 0, 0, {{"CODE", 56}}, 1804},
      {"cs_collections.proto", {}, 10, 2, 35, {{"COLLECTIONS", 11}}, 1978},
      {"cs_equip.proto", {"cs_base.proto"}, 6, 2, 28, {{"EQUIP", 8}}, 1266},
      {"cs_friend.proto", {}, 21, 11, 63, {{"FRIEND", 20}}, 4131},
      {"cs_game_info.proto", {"cs_battle_mgr.proto"}, 28, 3, 83, {{"GameInfo", 24}}, 4597},
      {"cs_item.proto", {}, 12, 3, 24, {{"ITEM", 13}}, 1487},
      {"cs_login_gate.proto", {}, 6, 0, 23, {}, 737},
      {"cs_mail.proto", {}, 10, 2, 38, {{"MAIL", 12}}, 1655},
      {"cs_shop.proto", {"cs_base.proto"}, 15, 0, 45, {{"SHOP", 15}}, 2114},
      {"cs_task.proto", {"cs_base.proto"}, 25, 6, 67, {{"TASK", 26}}, 3694},
      {"cs_team.proto",
       {},
       37,
       0,
       117,
       {{"TEAM", 32},
        {"TEAM_OP_RESULT", 21},
        {"TEAM_STATUS", 3},
        {"TEAM_INVITE_STATUS", 4},
        {"TEAM_APPLY_STATUS", 4}},
       5683},
      {"cs_udata.proto", {"cs_base.proto"}, 59, 15, 175, {{"UDATA", 73}}, 9709},
  };
  return *facts;
}

// The published lengths are those of descriptors that also carry the Go code generator's
// package option, a file-options record of 8 bytes that these files, built for C++ only, leave
// out. Everything else (names, numbers, types, labels, JSON names, order) is counted alike.
constexpr size_t kGoPackageOption = 8;

TEST(CsSchema, EachFileMatchesItsFacts) {
  for (const auto& f : CsFiles()) {
    SCOPED_TRACE(f.file);
    const FileDescriptor* fd = File(f.file);
    // A missing file ends the whole test, not just this round, so later files go unchecked until
    // it is found.
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->package(), "pb");
    EXPECT_EQ(fd->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < fd->dependency_count(); ++i) imports.push_back(fd->dependency(i)->name());
    EXPECT_EQ(imports, f.imports);
    EXPECT_EQ(fd->message_type_count(), f.messages);
    EXPECT_EQ(MapEntries(fd), f.map_entries);
    EXPECT_EQ(Fields(fd), f.fields);
    EXPECT_EQ(fd->service_count(), 0);
    // Must stop on a mismatch: the loop below indexes the descriptor's enums by the table's size
    // and would run past the end if the file had fewer.
    ASSERT_EQ(fd->enum_type_count(), static_cast<int>(f.enums.size()));
    for (size_t i = 0; i < f.enums.size(); ++i) {
      EXPECT_EQ(fd->enum_type(i)->name(), f.enums[i].name);
      EXPECT_EQ(fd->enum_type(i)->value_count(), f.enums[i].values) << f.enums[i].name;
    }
    google::protobuf::FileDescriptorProto proto;
    fd->CopyTo(&proto);
    // CopyTo leaves the JSON names out, so they are added in a second step; without them the size
    // would fall short of the published length.
    fd->CopyJsonNameTo(&proto);
    // For cs_base.proto the descriptor must take 1451 bytes here, as 1451 + 8 = 1459.
    EXPECT_EQ(proto.ByteSizeLong() + kGoPackageOption, f.descriptor);
    // Guards the constant above: an option declared in a file would add bytes of its own, and the
    // difference would no longer be the package option alone.
    EXPECT_FALSE(proto.has_options()) << "client files declare no file options";
  }
}

// The sums are taken from the descriptors, not from the table, which only supplies the file names.
// The 20 enums, for example, are 3 for chat, 5 for team and one for each of twelve other files.
TEST(CsSchema, TotalsOfTheClientShare) {
  int messages = 0, maps = 0, fields = 0, enums = 0, values = 0;
  for (const auto& f : CsFiles()) {
    const FileDescriptor* fd = File(f.file);
    ASSERT_NE(fd, nullptr) << f.file;
    messages += fd->message_type_count();
    maps += MapEntries(fd);
    fields += Fields(fd);
    enums += fd->enum_type_count();
    for (int i = 0; i < fd->enum_type_count(); ++i) values += fd->enum_type(i)->value_count();
  }
  EXPECT_EQ(messages, 307);
  EXPECT_EQ(maps, 54);
  EXPECT_EQ(fields, 967);
  EXPECT_EQ(enums, 20);
  EXPECT_EQ(values, 380);
}

// Each client module: its enum, zero value, route constant, route and opcode count.
TEST(CsSchema, ModuleEnums) {
  // The first two values of a module enum have fixed roles: position 0 is the zero value and
  // position 1 the route constant. What follows counts as opcodes.
  struct Case {
    const char* name;
    const char* zero;
    const char* route_name;
    int route;
    int opcodes;
  };
  const Case cases[] = {
      {"UDATA", "ORDER_UDATA_UNKNOWN", "CS_UDATA_ROUTE", 1, 71},
      {"BATTLE", "ORDER_BATTLE_UNKNOWN", "CS_BATTLE_ROUTE", 2, 18},
      {"ITEM", "ORDER_ITEM_UNKNOWN", "CS_ITEM_ROUTE", 3, 11},
      {"MAIL", "ORDER_STATUS_UNKNOWN", "CS_MAIL_ROUTE", 4, 10},
      {"TASK", "ORDER_TASK_UNKNOWN", "CS_TASK_ROUTE", 5, 24},
      {"GameInfo", "ORDER_GAMEINFO_UNKNOWN", "CS_GAMEINFO_ROUTE", 6, 22},
      {"EQUIP", "ORDER_EQUIP_UNKNOWN", "CS_EQUIP_ROUTE", 7, 6},
      {"FRIEND", "ORDER_FRIEND_UNKNOWN", "CS_FRIEND_ROUTE", 8, 18},
      {"SHOP", "ORDER_SHOP_UNKNOWN", "CS_SHOP_ROUTE", 9, 13},
      {"COLLECTIONS", "ORDER_COLLECTIONS_UNKNOWN", "CS_COLLECTIONS_ROUTE", 10, 9},
      {"CHAT", "ORDER_CHAT_UNKNOWN", "CS_CHAT_ROUTE", 11, 12},
      {"TEAM", "ORDER_TEAM_UNKNOWN", "CS_TEAM_ROUTE", 12, 30},
      {"ACT", "ORDER_STATUS_UNKNOWN2", "CS_ACTIVITIES_ROUTE", 13, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These enums sit at the top level of package pb, so the prefix and the short name make the
    // full name the pool looks up.
    const EnumDescriptor* e =
        DescriptorPool::generated_pool()->FindEnumTypeByName(std::string("pb.") + c.name);
    ASSERT_NE(e, nullptr);
    // Enum value names share the scope of the package, not of their enum, so no two enums in pb
    // can use the same one. MAIL has ORDER_STATUS_UNKNOWN, and ACT therefore needs another name,
    // ORDER_STATUS_UNKNOWN2.
    EXPECT_EQ(e->value(0)->name(), c.zero);
    EXPECT_EQ(e->value(0)->number(), 0);
    EXPECT_EQ(e->value(1)->name(), c.route_name);
    EXPECT_EQ(e->value(1)->number(), c.route);
    // The zero value and the route take two places: UDATA declares 73 values, which leaves 71
    // opcodes.
    EXPECT_EQ(e->value_count() - 2, c.opcodes);
  }
}

// Lists the numbers in declaration order, unsorted, so that tests can check which value stands
// next to which.
std::vector<int> Numbers(const EnumDescriptor* e) {
  std::vector<int> out;
  for (int i = 0; i < e->value_count(); ++i) out.push_back(e->value(i)->number());
  return out;
}

// Declaration orders that differ from numeric order, and lookups from number to name.
TEST(CsSchema, DeclarationOrderAnchors) {
  const EnumDescriptor* code = pb::CODE_descriptor();
  // value(i) goes by declaration position, while FindValueByNumber goes by number. Here -29 stands
  // directly before -27, so a position cannot be worked out from a number.
  EXPECT_EQ(code->value(28)->number(), -29);
  EXPECT_EQ(code->value(29)->number(), -27);
  EXPECT_EQ(code->FindValueByNumber(-27)->name(), "FRIEND_IS_NOT_FRIEND");
  // The last value by position, which need not have the lowest or highest number.
  EXPECT_EQ(code->value(code->value_count() - 1)->name(), "EQUIP_POS_COST_EQUIP_NOT_ENOUGH");

  // UDATA: requests, 1117, the GM requests 1001..1003, replies 200..241, then 1101 last.
  std::vector<int> udata = Numbers(pb::UDATA_descriptor());
  // Gives the position of the first n, or udata.size() when n is absent. Each check below compares
  // two positions, so it pins neighbours without fixing where the group starts.
  auto at = [&](int n) { return std::find(udata.begin(), udata.end(), n) - udata.begin(); };
  EXPECT_EQ(at(1117), at(141) + 1);
  EXPECT_EQ(at(1001), at(1117) + 1);
  EXPECT_EQ(at(1003), at(1002) + 1);
  EXPECT_EQ(at(200), at(1003) + 1);
  EXPECT_EQ(udata.back(), 1101);
  EXPECT_EQ(pb::UDATA_Name(pb::SS_LOGIN_GATE_REQ), "SS_LOGIN_GATE_REQ");
  EXPECT_EQ(pb::SS_LOGIN_GATE_REQ, 118);

  // TASK: the fourteenth value is 1002, the fifteenth 201 and the last 1001.
  std::vector<int> task = Numbers(pb::TASK_descriptor());
  // Has to stop the test on a mismatch, since fixed positions are read next.
  ASSERT_EQ(task.size(), 26u);
  EXPECT_EQ(task[13], 1002);
  EXPECT_EQ(task[14], 201);
  EXPECT_EQ(task.back(), 1001);
  pb::TASK parsed;
  // Parsing matches the exact value name. On failure parsed would stay uninitialised, hence the
  // assert before it is read.
  ASSERT_TRUE(pb::TASK_Parse("CS_REFRESH_TASK_REQ", &parsed));
  EXPECT_EQ(parsed, 1001);

  // Irregular names as the schema spells them.
  struct Named {
    // The same record serves both tables below; the second one uses only the enum and the number.
    const EnumDescriptor* e;
    int number;
    const char* name;
  };
  const Named named[] = {
      {pb::UDATA_descriptor(), 1117, "CS_GM_UNLOCK_MODULES"},
      {pb::UDATA_descriptor(), 203, "CS_KICK_USER_RES"},
      {pb::UDATA_descriptor(), 201, "CS_UPDATETOKEN_RES"},
      {pb::ITEM_descriptor(), 208, "CS_USE_ITEM_REWARD_RES"},
      {pb::EQUIP_descriptor(), 203, "CS_UPGRAD_EQUIP_RES"},
      {pb::COLLECTIONS_descriptor(), 101, "CS_GET_COLLECTTIONS_REQ"},
      {pb::COLLECTIONS_descriptor(), 1001, "CS_COMPLETE_COLLECTTIONS_REQ"},
      {pb::GameInfo_descriptor(), 202, "CS_UP_MIAN_LVL_RES"},
      {pb::GameInfo_descriptor(), 108, "CS_GM_UNLOCK_GAME_LVL_REQ"},
      {pb::GameInfo_descriptor(), 301, "CS_FIRST_WIN_INFO_PUSH_RES"},
      {pb::FRIEND_descriptor(), 303, "CS_NOTITY_DEL_FRIEND_RES"},
      {pb::MAIL_descriptor(), 0, "ORDER_STATUS_UNKNOWN"},
      {pb::MAIL_descriptor(), 201, "CS_GETMAILLIST_RES"},
      {pb::SHOP_descriptor(), 1004, "CS_GACHA_EQUIP_REWARD_TEST_REQ"},
      {pb::ACT_descriptor(), 0, "ORDER_STATUS_UNKNOWN2"},
      {pb::TEAM_OP_RESULT_descriptor(), 100, "ERR_UNKNOWN"},
  };
  // Lookup by number must find a declared value before its name can be read. The message gives
  // enum and number, because the table rows have no labels.
  for (const auto& n : named) {
    const auto* v = n.e->FindValueByNumber(n.number);
    ASSERT_NE(v, nullptr) << n.e->name() << " " << n.number;
    EXPECT_EQ(v->name(), n.name);
  }
  // Numbers the enums leave out.
  const Named undeclared[] = {
      {pb::UDATA_descriptor(), 135, ""},  {pb::UDATA_descriptor(), 205, ""},
      {pb::ITEM_descriptor(), 201, ""},   {pb::FRIEND_descriptor(), 302, ""},
      {pb::SHOP_descriptor(), 107, ""},   {pb::CODE_descriptor(), 2, ""},
      {pb::BATTLE_descriptor(), 104, ""},
  };
  for (const auto& n : undeclared) {
    // Only declared numbers are found here. A proto3 field can still carry any other number, as
    // 999 does in WireCases.
    EXPECT_EQ(n.e->FindValueByNumber(n.number), nullptr) << n.e->name() << " " << n.number;
  }
}

TEST(CsSchema, MessageOrderAnchors) {
  const FileDescriptor* battle = File("cs_battle_mgr.proto");
  ASSERT_NE(battle, nullptr);
  // index() is the zero-based place among the top-level messages of the message's own file, so
  // adding or moving a message earlier in the file shifts it.
  EXPECT_EQ(pb::CSBattlePlayerInfo::descriptor()->index(), 21);
  EXPECT_EQ(battle->message_type(21)->full_name(), "pb.CSBattlePlayerInfo");
  // The entry type of a map is named after its field, in camel case with "Entry" added, and nested
  // in the message: battle_items gives BattleItemsEntry.
  EXPECT_EQ(pb::CSBattlePlayerInfo::descriptor()
                ->FindFieldByName("battle_items")
                ->message_type()
                ->full_name(),
            "pb.CSBattlePlayerInfo.BattleItemsEntry");
  EXPECT_EQ(pb::CSUpdatePartnerRes::descriptor()->index(), 4);
  EXPECT_EQ(pb::CSUpdatePartnerReq::descriptor()->index(), 38);
  EXPECT_EQ(pb::MemberBrief::descriptor()->index(), 0);
  // Pins the two as neighbours without fixing either position.
  EXPECT_EQ(pb::CSBeKickedPush::descriptor()->index(),
            pb::CSKickMemberRes::descriptor()->index() + 1);
  // The pool matches names exactly, so spellings such as "Matc" and "Moudle" are part of what is
  // checked; a corrected spelling in the schema would fail here.
  for (const char* name : {"pb.CSJoinMatcRoomhReq", "pb.CSRecieveTaskReq", "pb.CSUnlockMoudleReq",
                           "pb.CSUnReadMailReq", "pb.OrcharWarInfo", "pb.CSTaskRmRes"}) {
    EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName(name), nullptr) << name;
  }
  // Field names keep their letters; the JSON names the descriptor derives are not used by the
  // system's JSON form, but they are part of the descriptor.
  const auto* friend_info = pb::CSFriendInfoRes::descriptor();
  // The derived JSON name drops each underscore and raises the letter after it; other letters
  // stay. MaxCount has no underscore and is unchanged, while energy_get_count becomes
  // energyGetCount.
  EXPECT_EQ(friend_info->FindFieldByName("MaxCount")->json_name(), "MaxCount");
  EXPECT_EQ(friend_info->FindFieldByName("energy_get_count")->json_name(), "energyGetCount");
}

// A chain of accessors through absent nested records yields zero values.
TEST(CsSchema, AbsentNestedRecordsReadAsZero) {
  // Reading an absent nested record returns its shared default instance instead of null, so a
  // chain of getters of any depth can be followed. The getters do not create the record; only the
  // mutable_ accessors do.
  pb::CSUpdateTeamMatchRoomRes push;
  EXPECT_FALSE(push.has_room_info());
  EXPECT_EQ(push.room_info().room_id(), "");
  EXPECT_EQ(push.room_info().creator(), 0);
  pb::CSChatMessagePush chat;
  EXPECT_EQ(chat.chat_message().sender().uid(), 0);
  EXPECT_EQ(chat.chat_message().body().ext().weapon_share().expire_ts(), 0);
}

// Writes lower-case pairs with single spaces between them, the form used in the tables below, so a
// failed comparison shows readable bytes. Empty input gives empty text.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // unsigned char matters: where char is signed, a byte such as ac would be negative and the shift
  // would index before the digits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The inverse of Hex. It reads two digits and steps three characters, so it relies on exactly one
// space between pairs. "08 03" has length 5: i is 0, then 3, and the loop ends at 6, giving two
// bytes.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// One row of the encoding table. make builds a newly filled message on each call, so rows share no
// state.
struct WireCase {
  const char* what;
  std::function<std::unique_ptr<Message>()> make;
  const char* hex;  // exact bytes; maps with one entry only, so the order is fixed
};

// Hides the message type behind Message, so that one table can hold rows of many types. M has to
// be named at the call, because it cannot be deduced from a lambda; the lambda's auto& parameter
// then becomes M&.
template <typename M>
std::function<std::unique_ptr<Message>()> Make(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<Message>(std::move(m));
  };
}

// Encoding gives the exact bytes, and decoding them into a fresh record and encoding again gives
// the same bytes: skipped numbers, unknown fields and present empty records survive.
TEST(CsSchema, WireCases) {
  // Each field starts with a tag, its number times 8 plus the wire type: 0 for a varint, 2 for a
  // length and bytes. So 28 is number 5 as a varint (5 * 8 = 40 = 0x28), and 62 is number 12 with
  // a length (12 * 8 + 2 = 98 = 0x62). Changing a field's number or kind therefore changes the
  // expected text.
  const std::vector<WireCase> cases = {
      {"single lexicons is a plain varint under 5",
       Make<pb::CSWeaponRefineReq>([](auto& m) { m.set_lexicons(7); }), "28 07"},
      {"int32 uid", Make<pb::CSClearItemReq>([](auto& m) { m.set_uid(5); }), "08 05"},
      {"int64 uid, same bytes", Make<pb::CSUserItemRecordReq>([](auto& m) { m.set_uid(5); }),
       "08 05"},
      {"packed repeated int64", Make<pb::OrcharWarInfo>([](auto& m) {
         // Packed numbers share one tag and one length: 62, then 02 for two bytes, then 05 and 07.
         m.add_besthurt(5);
         m.add_besthurt(7);
       }),
       "62 02 05 07"},
      {"only field under number 2", Make<pb::CSTaskEnterUIReq>([](auto& m) { m.set_ui_id(3); }),
       "10 03"},
      {"packed with a two-byte varint", Make<pb::CSUnlockTaskReq>([](auto& m) {
         m.add_ids(1);
         m.add_ids(2);
         // 300 needs two varint bytes, low seven bits first: 300 = 2 * 128 + 44, so 44 with the
         // continuation bit is ac, then 02. The packed length is thus 4 for three values.
         m.add_ids(300);
       }),
       "0a 04 01 02 ac 02"},
      {"give_count under 6", Make<pb::CSFriendGiveEnergyRes>([](auto& m) { m.set_give_count(2); }),
       "30 02"},
      {"get_count under 6", Make<pb::CSFriendGetEnergyRes>([](auto& m) { m.set_get_count(2); }),
       "30 02"},
      {"is_read under 12", Make<pb::CSMailInfoRes>([](auto& m) { m.set_is_read(1); }), "60 01"},
      {"packed mail ids under 3", Make<pb::CSGetMailListReq>([](auto& m) {
         m.add_mail_idlist(10);
         m.add_mail_idlist(11);
       }),
       "1a 02 0a 0b"},
      {"hall mode under 9", Make<pb::HallTeamItem>([](auto& m) { m.set_mode(1); }), "48 01"},
      {"level-up items under 4, 3 unused", Make<pb::CSUpdateLvRes>([](auto& m) {
         // A map entry travels as a nested record with the key under 1 and the value under 2:
         // after level (10 02) come tag 22, length 04, key 08 01 and value 10 03.
         m.set_level(2);
         (*m.mutable_items())[1] = 3;
       }),
       "10 02 22 04 08 01 10 03"},
      {"weapon slots under 4 and items under 5", Make<pb::CSUnlockWeaponSlotsRes>([](auto& m) {
         m.set_weapon_slots(2);
         (*m.mutable_items())[7] = 1;
       }),
       "20 02 2a 04 08 07 10 01"},
      {"images under 3, frames under 5", Make<pb::CSWealthRes>([](auto& m) {
         // Repeated records cannot be packed; each element has its own tag and length, here 1a 02
         // for the image and 2a 02 for the frame.
         m.add_images()->set_index(1);
         m.add_images_frame()->set_index(2);
       }),
       "1a 02 08 01 2a 02 08 02"},
      {"packed survey rewards", Make<pb::CSQuestionnaireActivityInfo>([](auto& m) {
         m.add_survey_reward(1);
         m.add_survey_reward(2);
         m.add_survey_reward(3);
       }),
       "2a 03 01 02 03"},
      {"present empty ext", Make<pb::CSChatPublishRes>([](auto& m) { m.mutable_ext(); }), "2a 00"},
      {"present empty brief", Make<pb::TeamMember>([](auto& m) { m.mutable_brief(); }), "2a 00"},
      {"undeclared enum number", Make<pb::ChatMessageBody>([](auto& m) {
         // Proto3 enums are open, so a number without a name is kept and written as it is: 999 = 7
         // * 128 + 103, giving e7 and 07.
         m.set_type(static_cast<pb::CHAT_MESSAGE_TYPE>(999));
       }),
       "08 e7 07"},
      {"int64 code above int32",
       Make<pb::CSBuyEnergyRes>([](auto& m) { m.set_code(int64_t{1} << 32); }),
       "08 80 80 80 80 10"},
      {"weapon update time above int32",
       Make<pb::CSWeaponRes>([](auto& m) { m.set_updatetime(2147483648LL); }), "30 80 80 80 80 08"},
      {"wear flag is an int32", Make<pb::CSEquipInfo>([](auto& m) { m.set_is_wear(1); }), "20 01"},
      {"delete request skips number 1",
       Make<pb::CSDeleteTeamMatchRoomReq>([](auto& m) { m.set_uid(9); }), "10 09"},
      {"all zero", Make<pb::CSUpdateItemRes>([](auto&) {}), ""},
      {"no fields", Make<pb::CSQueryWeaponAmountReq>([](auto&) {}), ""},
      {"no fields", Make<pb::CSGMDeleteWeaponsReq>([](auto&) {}), ""},
      {"no fields", Make<pb::CSGetOrcharWarReq>([](auto&) {}), ""},
      {"no fields", Make<pb::CSGetOrcharWarRankReq>([](auto&) {}), ""},
      {"no fields", Make<pb::CSClaimOrcharWarPeriodRewardReq>([](auto&) {}), ""},
      {"no fields", Make<pb::CSUpgradeTimeRewardReq>([](auto&) {}), ""},
      {"no fields", Make<pb::CSPrivateSessionSyncReq>([](auto&) {}), ""},
      {"no fields", Make<pb::CSQueryInviteListReq>([](auto&) {}), ""},
      {"no fields", Make<pb::CSQueryApplyListReq>([](auto&) {}), ""},
      {"no fields", Make<pb::CSGetActivityListReq>([](auto&) {}), ""},
  };
  for (const auto& c : cases) {
    auto m = c.make();
    SCOPED_TRACE(m->GetTypeName() + ": " + c.what);
    std::string bytes;
    ASSERT_TRUE(m->SerializeToString(&bytes));
    EXPECT_EQ(Hex(bytes), c.hex);
    // New() makes an empty message of the same concrete type and hands over ownership, so no row
    // has to name its type a second time.
    std::unique_ptr<Message> back(m->New());
    ASSERT_TRUE(back->ParseFromString(bytes));
    // Compared with the written text again, so a field lost while decoding shows up even though
    // the first encoding was right.
    EXPECT_EQ(Hex(back->SerializeAsString()), c.hex);
  }
}

// Bytes under numbers a message does not declare are kept and written back.
TEST(CsSchema, UnknownNumbersSurviveARoundTrip) {
  // Holds the message itself, not a factory, so the row is changed by the test and the loop takes
  // it by reference.
  struct Case {
    std::unique_ptr<Message> m;
    const char* hex;
  };
  // In the first row, 08 is number 1, while this message declares only number 2. In the third, the
  // declared number 2 comes first because unknown fields are written after the known ones; the
  // reverse order would not come back byte for byte.
  Case cases[] = {
      {std::make_unique<pb::CSTaskEnterUIReq>(), "08 03"},
      {std::make_unique<pb::CSRoomInfoRes>(), "28 05 32 01 78"},
      {std::make_unique<pb::CSDeleteTeamMatchRoomReq>(), "10 02 08 01"},
      {std::make_unique<pb::CSQueryWeaponAmountReq>(), "0a 03 61 62 63"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.m->GetTypeName());
    ASSERT_TRUE(c.m->ParseFromString(Unhex(c.hex)));
    EXPECT_EQ(Hex(c.m->SerializeAsString()), c.hex);
    // Shows that the bytes were really held as unknown. If the schema later declared these
    // numbers, the round trip above could still pass and only this check would fail.
    EXPECT_FALSE(c.m->GetReflection()->GetUnknownFields(*c.m).empty());
    c.m->Clear();
    EXPECT_EQ(c.m->SerializeAsString(), "") << "reset drops unknown fields";
  }
  pb::CSTaskEnterUIReq req;
  ASSERT_TRUE(req.ParseFromString(Unhex("08 03")));
  // The value 3 arrived under number 1 and must not show up in ui_id, which is number 2.
  EXPECT_EQ(req.ui_id(), 0);
}

// Map fields travel as one entry per key, also with message values and string keys.
TEST(CsSchema, MapsWriteOneEntryPerKey) {
  // With two entries the order on the wire is not fixed, so this test compares the decoded
  // contents and not the bytes.
  pb::CSGetCollectionsRes res;
  (*res.mutable_collec_list())[1].set_num(1);
  (*res.mutable_collec_list())[2].set_num(2);
  pb::CSGetCollectionsRes back;
  ASSERT_TRUE(back.ParseFromString(res.SerializeAsString()));
  // Two keys must give two entries; an entry lost or merged on the way changes the size.
  EXPECT_EQ(back.collec_list().size(), 2u);
  EXPECT_EQ(back.collec_list().at(2).num(), 2);

  pb::CSUserInfoRes info;
  (*info.mutable_weaponinfo())["w1"].set_level(1);
  (*info.mutable_weaponinfo())["w2"].set_level(2);
  pb::CSUserInfoRes info_back;
  ASSERT_TRUE(info_back.ParseFromString(info.SerializeAsString()));
  // Reads the second key, so an encoding that kept only the first entry would not pass.
  EXPECT_EQ(info_back.weaponinfo().at("w2").level(), 2);
}

}  // namespace
