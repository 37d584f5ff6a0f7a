/*
 * Checks the log text of messages by looking for fragments, so the exact layout stays free. The
 * masking test looks both for the absence of the secret and for the presence of its neighbours,
 * since an empty text would pass the first check alone.
 */
#include "proto/pb/pbtext.h"

#include <gtest/gtest.h>

#include <string>

#include "cs_battle_mgr.pb.h"
#include "cs_chat.pb.h"
#include "cs_code.pb.h"
#include "cs_login_gate.pb.h"
#include "cs_shop.pb.h"
#include "ss_game.pb.h"

namespace {

TEST(PbText, OneLineWithNamesAndValues) {
  pb::CSRoomInfoRes room;
  room.set_room_id("r1");
  room.set_creator(7);
  room.add_users()->set_uid(7);
  room.add_users()->set_uid(8);
  const std::string text = tarn::pbtext::Format(room);
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_NE(text.find("room_id: \"r1\""), std::string::npos) << text;
  EXPECT_NE(text.find("creator: 7"), std::string::npos) << text;
  // The uid of the second element shows that nested messages are printed in full on the same line.
  EXPECT_NE(text.find("uid: 8"), std::string::npos) << text;
  // A message with nothing set gives an empty text, with no stray space.
  EXPECT_EQ(tarn::pbtext::Format(pb::CSRoomInfoRes()), "");

  pb::CSKickUserRes kick;
  // The line break inside the value must come out escaped, or one record would spread over two log
  // lines.
  kick.set_reason("line\nbreak");
  EXPECT_EQ(tarn::pbtext::Format(kick).find('\n'), std::string::npos) << "text is escaped";
}

TEST(PbText, SecretsAreMasked) {
  pb::CSLoginGateReq login;
  login.set_token("tok-123");
  login.set_uid(42);
  std::string text = tarn::pbtext::Format(login);
  EXPECT_EQ(text.find("tok-123"), std::string::npos) << text;
  // The field name stays, with the mask in quotes as its value: token: "***".
  EXPECT_NE(text.find(std::string("token: \"") + tarn::pbtext::kMasked + "\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("uid: 42"), std::string::npos) << text;

  // The server messages of the login storage service carry both.
  pb::SSLoginReqDB req;
  req.set_account("ann");
  req.set_password("hunter2");
  text = tarn::pbtext::Format(req);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("password"), std::string::npos) << text;
  EXPECT_NE(text.find("account: \"ann\""), std::string::npos) << text;
  pb::SSLoginResDB res;
  res.set_token("t-9");
  res.set_gate("g");
  text = tarn::pbtext::Format(res);
  EXPECT_EQ(text.find("t-9"), std::string::npos) << text;
  EXPECT_NE(text.find("gate: \"g\""), std::string::npos) << text;
}

TEST(PbText, EnumNames) {
  EXPECT_EQ(tarn::pbtext::EnumName(pb::FRIEND_IS_NOT_FRIEND), "FRIEND_IS_NOT_FRIEND");
  // -27 is the declared number of this name, so the lookup has to handle negative values.
  EXPECT_EQ(tarn::pbtext::EnumName(static_cast<pb::CODE>(-27)), "FRIEND_IS_NOT_FRIEND");
  // CODE declares no value 2, so the number itself comes back as text.
  EXPECT_EQ(tarn::pbtext::EnumName(static_cast<pb::CODE>(2)), "2");
  EXPECT_EQ(tarn::pbtext::EnumName(pb::CS_SHOP_ROUTE), "CS_SHOP_ROUTE");
  EXPECT_EQ(tarn::pbtext::EnumName(static_cast<pb::SHOP>(107)), "107");
  EXPECT_EQ(tarn::pbtext::EnumName(static_cast<pb::BATTLE>(-1)), "-1");

  pb::ChatMessageBody body;
  body.set_type(static_cast<pb::CHAT_MESSAGE_TYPE>(999));
  // Format follows the same rule for an undeclared number inside a message.
  EXPECT_NE(tarn::pbtext::Format(body).find("type: 999"), std::string::npos)
      << tarn::pbtext::Format(body);
}

}  // namespace
