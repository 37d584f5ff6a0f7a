/*
 * Pins the JSON form of messages in both directions. Tables pair a message built in code with its
 * text: the write table compares the text exactly and then reads it back, and the read table
 * compares the message that results. The remaining tests cover nulls, wrong types and broken text.
 * They also separate two kinds of failure: a value of the wrong type costs that value and the rest
 * is still read, while a syntax error leaves the message empty.
 */
#include "proto/pb/pbjson.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cs_base.pb.h"
#include "cs_battle_mgr.pb.h"
#include "cs_chat.pb.h"
#include "cs_friend.pb.h"
#include "cs_login_gate.pb.h"
#include "cs_shop.pb.h"
#include "cs_udata.pb.h"
#include "ss_game.pb.h"
#include "ss_rank.pb.h"

namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// The text in json is compared byte for byte, so key order and the absence of spaces are part of
// what a case fixes.
struct WriteCase {
  const char* what;
  // A factory returning the base type lets one table hold cases of different message types.
  std::function<std::unique_ptr<Message>()> make;
  const char* json;
};

// M has to be named by the caller: it can't be deduced from a generic lambda, which converts to
// std::function once M is known.
template <typename M>
std::function<std::unique_ptr<Message>()> Make(std::function<void(M&)> fill) {
  // fill is captured by value because the returned function is called long after Make's parameter
  // is gone.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<Message>(std::move(m));
  };
}

TEST(PbJson, WriteCases) {
  // Sorted as text, the integer keys 2, 10 and -1 come out as "-1", "10", "2", since '-' sorts
  // before the digits and '1' before '2'. Likewise "W1" precedes "w2", capitals having the lower
  // codes. Protobuf maps have no fixed iteration order, so without sorting these texts could vary
  // from run to run.
  const std::vector<WriteCase> cases = {
      {"all zero is an empty object", Make<pb::CSBattlePlayerInfo>([](auto&) {}), "{}"},
      {"present message of zeros is {}, absent one is left out",
       Make<pb::CSUpdateTeamMatchRoomRes>([](auto& m) { m.mutable_room_info(); }),
       R"({"room_info":{}})"},
      {"int64 above 2^53 is a bare number with all digits", Make<pb::CSKickUserRes>([](auto& m) {
         // This is 2^53 + 1. A double would round it to 9007199254740992, so a detour through
         // floating point shows in the last digit.
         m.set_uid(9007199254740993LL);
         m.set_code(2);
       }),
       R"({"uid":9007199254740993,"code":2})"},
      {"negative int64", Make<pb::CSBuyEnergyRes>([](auto& m) { m.set_code(-5000000000LL); }),
       R"({"code":-5000000000})"},
      {"int map keys sort as text", Make<pb::CSBattlePlayerInfo>([](auto& m) {
         (*m.mutable_battle_items())[2] = 1;
         (*m.mutable_battle_items())[10] = 5;
         (*m.mutable_battle_items())[-1] = 7;
       }),
       R"({"battle_items":{"-1":7,"10":5,"2":1}})"},
      {"int64 keys, message values", Make<pb::CSBattleGameOverInfoRes>([](auto& m) {
         (*m.mutable_players())[20].set_uid(20);
         (*m.mutable_players())[100].set_name("b");
       }),
       R"({"players":{"100":{"name":"b"},"20":{"uid":20}}})"},
      {"string keys", Make<pb::CSUserInfoRes>([](auto& m) {
         (*m.mutable_weaponinfo())["w2"].set_level(2);
         (*m.mutable_weaponinfo())["W1"];
       }),
       R"({"weaponInfo":{"W1":{},"w2":{"level":2}}})"},
      {"<, > and & escaped, UTF-8 kept",
       Make<pb::CSKickUserRes>([](auto& m) { m.set_reason("<b>&停服"); }),
       R"({"reason":"\u003cb\u003e\u0026停服"})"},
      {"control characters and quotes",
       Make<pb::CSKickUserRes>([](auto& m) { m.set_reason("a\"\\\n\x01"); }),
       R"({"reason":"a\"\\\n\u0001"})"},
      {"bytes as padded standard Base64", Make<pb::RankElem>([](auto& m) {
         m.set_elem_id("e");
         // The length is given because the value holds a zero byte, at which a plain C string
         // would end. The bytes fb ff 00 become "+/8A" and the lone 01 becomes "AQ==", which
         // covers '+', '/' and the padding.
         m.set_extra(std::string("\xfb\xff\x00\x01", 4));
       }),
       R"({"elem_id":"e","extra":"+/8AAQ=="})"},
      {"schema names, camel case kept, declaration order",
       Make<pb::CSJoinMatcRoomhReq>([](auto& m) {
         // Set first but expected last: the order comes from the schema, not from the calls. The
         // generated setters are lower case, while the text keeps the schema's spelling, as in
         // sceneID.
         m.set_no_reward(1);
         m.set_sceneid(3);
         m.set_usegmnote(1);
       }),
       R"({"sceneID":3,"useGMNote":1,"no_reward":1})"},
      {"capitalised name", Make<pb::CSFriendInfoRes>([](auto& m) {
         m.set_maxcount(50);
         m.set_energy_get_count(3);
       }),
       R"({"MaxCount":50,"energy_get_count":3})"},
      {"enum as its number, declared or not", Make<pb::ChatMessageBody>([](auto& m) {
         // A proto3 enum field can hold a number that its enum doesn't declare, so the cast value
         // is kept and must be written as it is.
         m.set_type(static_cast<pb::CHAT_MESSAGE_TYPE>(999));
         m.set_send_ts(1);
       }),
       R"({"type":999,"send_ts":1})"},
      {"int32 flag stays a number", Make<pb::CSEquipInfo>([](auto& m) { m.set_is_wear(1); }),
       R"({"is_wear":1})"},
      {"bool true written, false left out", Make<pb::CSBattlePlayerInfo>([](auto& m) {
         m.set_is_first_pass(true);
         m.set_is_less_sec(false);
       }),
       R"({"is_first_pass":true})"},
      {"floats in their shortest form", Make<pb::PlayerStats>([](auto& m) {
         // The float 0.1f widened to double would print as 0.10000000149011612; the shortest text
         // that gives the same float is 0.1. The next value also fixes the exponent's form, 1e-7
         // and not 1e-07.
         m.set_win_rate(0.1f);
         m.set_kd_ratio(1e-7f);
       }),
       R"({"win_rate":0.1,"kd_ratio":1e-7})"},
      {"repeated scalars and messages", Make<pb::CSRoomInfoRes>([](auto& m) {
         m.add_users()->set_uid(1);
         // An element with nothing set is still written, as {}. Leaving it out would shorten the
         // list when it is read back.
         m.add_users();
         m.set_max_user(3);
       }),
       R"({"max_user":3,"users":[{"uid":1},{}]})"},
      {"empty list and map left out",
       Make<pb::CSGetShopBuyGoodsListRes>([](auto& m) { m.set_code(1); }), R"({"code":1})"},
      {"unknown fields never written", Make<pb::CSQueryWeaponAmountReq>([](auto& m) {
         // In the wire format 0x08 is the tag of field 1 as a varint and 0x05 is its value; the
         // message keeps the pair as an unknown field.
         m.ParseFromString(std::string("\x08\x05", 2));
       }),
       "{}"},
  };
  for (const auto& c : cases) {
    auto m = c.make();
    SCOPED_TRACE(m->GetTypeName() + ": " + c.what);
    auto [text, err] = tarn::pbjson::Marshal(*m);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(text, c.json);
    // A second, independent parser has to accept the text too, so a mistake in an expected string
    // can't pass as valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(text)) << "valid JSON";

    // New() on the base type gives an empty message of the same concrete type as m.
    std::unique_ptr<Message> back(m->New());
    ASSERT_FALSE(tarn::pbjson::Unmarshal(text, back.get()));
    // Unknown fields are not part of the JSON form; everything else reads back.
    std::unique_ptr<Message> known(m->New());
    // Equals compares unknown fields as well, so they are dropped from a copy; compared with m
    // itself, the last case would fail.
    known->CopyFrom(*m);
    known->DiscardUnknownFields();
    EXPECT_TRUE(MessageDifferencer::Equals(*back, *known)) << back->ShortDebugString();
  }
}

// JSON has no way to write NaN. The error comes with an empty text, not with the part written
// before the bad field.
TEST(PbJson, NanIsRefused) {
  pb::PlayerStats stats;
  stats.set_win_rate(std::nanf(""));
  auto [text, err] = tarn::pbjson::Marshal(stats);
  EXPECT_TRUE(err);
  EXPECT_EQ(text, "");
}

// Write adds the message as one value inside a document that the caller has open. The key "b"
// after it shows that the writer is left ready for the next member, comma included.
TEST(PbJson, WriteIntoAnOuterDocument) {
  pb::CSBattlePlayerInfo info;
  (*info.mutable_money_list())[10] = 1;
  (*info.mutable_money_list())[9] = 2;
  // Both styles must give the same text here, with "10" sorted before "9".
  for (auto style : {tarn::json::Style::kStandard, tarn::json::Style::kFramework}) {
    std::string out;
    tarn::json::Writer w(&out, style);
    w.BeginObject();
    w.Key("a");
    ASSERT_FALSE(tarn::pbjson::Write(w, info));
    w.Key("b");
    w.Int(1);
    w.EndObject();
    EXPECT_EQ(out, R"({"a":{"money_list":{"10":1,"9":2}},"b":1})");
  }
}

// Each case reads into a fresh message of the wanted type and compares whole messages, so a field
// filled by mistake fails as much as a missing one.
TEST(PbJson, ReadCases) {
  struct Case {
    const char* what;
    const char* json;
    std::function<std::unique_ptr<Message>()> want;
  };
  const std::vector<Case> cases = {
      {"unknown keys skipped, whatever their value",
       R"({"uid":5,"nope":1,"deep":{"x":[1,{"y":null}]},"reason":"r"})",
       Make<pb::CSKickUserRes>([](auto& m) {
         m.set_uid(5);
         m.set_reason("r");
       })},
      {"int64 above 2^53 exact", R"({"uid":9007199254740993})",
       Make<pb::CSKickUserRes>([](auto& m) { m.set_uid(9007199254740993LL); })},
      {"empty object gives empty lists and maps", "{}", Make<pb::CSBattlePlayerInfo>([](auto&) {})},
      {"map keys as text", R"({"battle_items":{"10":5,"2":1}})",
       Make<pb::CSBattlePlayerInfo>([](auto& m) {
         (*m.mutable_battle_items())[10] = 5;
         (*m.mutable_battle_items())[2] = 1;
       })},
      {"undeclared enum number", R"({"type":999})", Make<pb::ChatMessageBody>([](auto& m) {
         m.set_type(static_cast<pb::CHAT_MESSAGE_TYPE>(999));
       })},
      {"escaped text", R"({"reason":"\u003cb\u003e\u0026"})",
       Make<pb::CSKickUserRes>([](auto& m) { m.set_reason("<b>&"); })},
      {"base64 bytes", R"({"extra":"+/8AAQ=="})",
       Make<pb::RankElem>([](auto& m) { m.set_extra(std::string("\xfb\xff\x00\x01", 4)); })},
  };
  for (const auto& c : cases) {
    auto want = c.want();
    SCOPED_TRACE(want->GetTypeName() + ": " + c.what);
    std::unique_ptr<Message> got(want->New());
    ASSERT_FALSE(tarn::pbjson::Unmarshal(c.json, got.get()));
    EXPECT_TRUE(MessageDifferencer::Equals(*got, *want)) << got->ShortDebugString();
  }
}

// Keys that differ from a field name only in case still find it; null leaves scalars alone and
// clears lists, maps and messages.
TEST(PbJson, ReadLikeThePeersReader) {
  pb::CSJoinMatcRoomhReq req;
  ASSERT_FALSE(tarn::pbjson::Unmarshal(R"({"SCENEID":4,"Uid":7,"room_id":"x"})", &req));
  EXPECT_EQ(req.sceneid(), 4);
  EXPECT_EQ(req.uid(), 7);

  pb::CSBattlePlayerInfo info;
  // A null inside a list still takes a place: [1,null,3] gives three elements with 0 in the
  // middle.
  ASSERT_FALSE(tarn::pbjson::Unmarshal(
      R"({"uid":null,"name":"a","weaponInfo":null,"battle_items":null,"liu_pai_list":[1,null,3]})",
      &info));
  EXPECT_EQ(info.uid(), 0);
  EXPECT_EQ(info.name(), "a");
  EXPECT_EQ(info.weaponinfo_size(), 0);
  // Stops the test on a wrong size, because the next line indexes the list.
  ASSERT_EQ(info.liu_pai_list_size(), 3);
  EXPECT_EQ(info.liu_pai_list(1), 0);

  pb::CSBattleGameOverInfoRes over;
  // Key 5 appears twice and key 9 holds null. The result has two entries: 5 with the later uid of
  // 6, and 9 with a default message.
  ASSERT_FALSE(tarn::pbjson::Unmarshal(
      R"({"players":{"5":{"uid":5},"5":{"uid":6},"9":null},"room_id":"r"})", &over));
  ASSERT_EQ(over.players().size(), 2u);
  EXPECT_EQ(over.players().at(5).uid(), 6) << "a repeated key keeps its last value";
  EXPECT_EQ(over.players().at(9).uid(), 0);
  EXPECT_EQ(over.room_id(), "r");
}

// A value of the wrong type is an error in the reader's words; the rest of the document is read.
TEST(PbJson, ReadTypeErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Each document puts the bad value first and a good field after it, so the good one is filled
  // only if reading goes on past the error. 2147483648 is one more than int32 holds, and twenty
  // nines are too many for int64.
  const Case cases[] = {
      {R"({"uid":"5","reason":"r"})",
       "json: cannot unmarshal string into Go struct field CSKickUserRes.uid of type int64"},
      {R"({"code":1.5,"reason":"r"})",
       "json: cannot unmarshal number 1.5 into Go struct field CSKickUserRes.code of type int32"},
      {R"({"code":2147483648,"reason":"r"})",
       "json: cannot unmarshal number 2147483648 into Go struct field CSKickUserRes.code of type "
       "int32"},
      {R"({"uid":99999999999999999999,"reason":"r"})",
       "json: cannot unmarshal number 99999999999999999999 into Go struct field CSKickUserRes.uid "
       "of type int64"},
      {R"({"code":true,"reason":"r"})",
       "json: cannot unmarshal bool into Go struct field CSKickUserRes.code of type int32"},
      {R"({"reason":5,"uid":1})",
       "json: cannot unmarshal number into Go struct field CSKickUserRes.reason of type string"},
  };
  for (const auto& c : cases) {
    pb::CSKickUserRes m;
    tarn::Error err = tarn::pbjson::Unmarshal(c.json, &m);
    ASSERT_TRUE(err) << c.json;
    // Only the start of the message is compared; whatever follows the type name is left open.
    EXPECT_EQ(err.Text().substr(0, std::string(c.error).size()), c.error) << err.Text();
    EXPECT_TRUE(m.reason() == "r" || m.uid() == 1) << "the rest is read: " << c.json;
  }

  pb::CSBattlePlayerInfo info;
  // The key "x" is no int32, so its entry is dropped and reported while "2":3 is kept.
  tarn::Error err =
      tarn::pbjson::Unmarshal(R"({"battle_items":{"x":1,"2":3},"weaponInfo":{}})", &info);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("of type int32"), std::string::npos) << err.Text();
  EXPECT_EQ(info.battle_items().size(), 1u);
  EXPECT_EQ(info.battle_items().at(2), 3);

  pb::PlayerStats stats;
  // 1e39 fits a double but is above the largest float, about 3.4e38, so the range check has to use
  // the field's own type.
  EXPECT_TRUE(tarn::pbjson::Unmarshal(R"({"win_rate":1e39})", &stats));
  pb::RankElem elem;
  EXPECT_TRUE(tarn::pbjson::Unmarshal(R"({"extra":"***"})", &elem));
  pb::CSRoomInfoRes room;
  // An object where a list belongs: the error names the list type, not the element's.
  err = tarn::pbjson::Unmarshal(R"({"users":{}})", &room);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("of type []*pb.RoomUser"), std::string::npos) << err.Text();
  // At the top level there is no field to name, so the error gives the message type itself.
  err = tarn::pbjson::Unmarshal("[1]", &room);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("of type pb.CSRoomInfoRes"), std::string::npos) << err.Text();
}

// Text that is not JSON leaves the record empty.
TEST(PbJson, ReadSyntaxErrors) {
  // The brackets balance, so nothing but the depth of nesting can get this document refused.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const std::string bad[] = {"",
                             "{",
                             R"({"uid":5,})",
                             R"({"uid":5} x)",
                             "nul",
                             R"({"reason":"a)",
                             R"({"users":[)" + deep + "]}"};
  for (const auto& json : bad) {
    pb::CSKickUserRes m;
    EXPECT_TRUE(tarn::pbjson::Unmarshal(json, &m)) << json.substr(0, 40);
    // In some of these texts a valid uid comes before the error. A size of 0 shows that it wasn't
    // left behind in the message.
    EXPECT_EQ(m.ByteSizeLong(), 0u) << json.substr(0, 40);
  }
  pb::CSKickUserRes m;
  // A bare null with spaces around it is valid JSON and is accepted for a message.
  EXPECT_FALSE(tarn::pbjson::Unmarshal(" null ", &m));
}

}  // namespace
