/*
 * Checks the registration of the real generated schema: the import order, the size of the whole
 * package, and the errors for a missing file and for a name clash. The clash is tried in a
 * separate pool, so the generated one that the other tests use stays unchanged.
 */
#include "proto/pb/registry.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

TEST(Registry, ImportsRegisterBeforeTheirImporters) {
  // This differs from the order of the names in one place: ss_game.proto moves ahead of
  // ss_battle.proto, which imports it.
  const std::vector<std::string> want = {
      "cs_activities.proto", "cs_base.proto",        "cs_battle_mgr.proto", "cs_chat.proto",
      "cs_code.proto",       "cs_collections.proto", "cs_equip.proto",      "cs_friend.proto",
      "cs_game_info.proto",  "cs_item.proto",        "cs_login_gate.proto", "cs_mail.proto",
      "cs_shop.proto",       "cs_task.proto",        "cs_team.proto",       "cs_udata.proto",
      "ss_activities.proto", "ss_game.proto",        "ss_battle.proto",     "ss_chat.proto",
      "ss_chat_db.proto",    "ss_rank.proto",        "ss_team.proto",
  };
  EXPECT_EQ(tarn::pbreg::RegistrationOrder(), want);

  const auto order = tarn::pbreg::RegistrationOrder();
  for (size_t i = 0; i < order.size(); ++i) {
    const FileDescriptor* fd = DescriptorPool::generated_pool()->FindFileByName(order[i]);
    ASSERT_NE(fd, nullptr) << order[i];
    for (int d = 0; d < fd->dependency_count(); ++d) {
      auto at = std::find(order.begin(), order.end(), fd->dependency(d)->name());
      // Checks the rule itself, apart from the list above. An import missing from the order makes
      // find return end(), whose position is past every index, so that fails here as well.
      EXPECT_LT(at - order.begin(), static_cast<long>(i)) << order[i];
    }
  }
}

TEST(Registry, RegisterBuildsTheWholePackage) {
  ASSERT_FALSE(tarn::pbreg::Register()) << tarn::pbreg::Register().Text();
  EXPECT_FALSE(tarn::pbreg::Register()) << "a second call is harmless";

  // The totals pin the schema as a whole: a message, enum value or method added or removed has to
  // be matched by a change to the numbers below. maps counts nested types, because protobuf makes
  // a nested entry type for each map field, such as BattleItemsEntry for battle_items.
  int messages = 0, maps = 0, enums = 0, values = 0, services = 0, methods = 0;
  std::set<std::string> value_names;
  for (const auto& name : tarn::pbreg::FileNames()) {
    const FileDescriptor* fd = DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(fd, nullptr) << name;
    messages += fd->message_type_count();
    for (int i = 0; i < fd->message_type_count(); ++i)
      maps += fd->message_type(i)->nested_type_count();
    enums += fd->enum_type_count();
    for (int i = 0; i < fd->enum_type_count(); ++i) {
      values += fd->enum_type(i)->value_count();
      for (int v = 0; v < fd->enum_type(i)->value_count(); ++v) {
        // One set serves all the files, so a name used twice is found even when the two enums are
        // in different files.
        EXPECT_TRUE(value_names.insert(fd->enum_type(i)->value(v)->name()).second)
            << "enum value names share the package scope: " << fd->enum_type(i)->value(v)->name();
      }
    }
    services += fd->service_count();
    for (int i = 0; i < fd->service_count(); ++i) methods += fd->service(i)->method_count();
  }
  EXPECT_EQ(messages, 641);
  EXPECT_EQ(maps, 154);
  EXPECT_EQ(enums, 22);
  EXPECT_EQ(values, 392);
  EXPECT_EQ(services, 30);
  EXPECT_EQ(methods, 161);
  for (const char* full : {"pb.CSJoinMatcRoomhReq", "pb.CSBattlePlayerInfo.BattleItemsEntry"}) {
    EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName(full), nullptr) << full;
  }
  EXPECT_NE(DescriptorPool::generated_pool()->FindEnumTypeByName("pb.BATTLE"), nullptr);
  EXPECT_NE(DescriptorPool::generated_pool()->FindServiceByName("pb.BattleMgrApi"), nullptr);
}

TEST(Registry, MissingFileIsNamed) {
  // The unknown name stands between two good ones, so the error must pick out the right file.
  tarn::Error err = tarn::pbreg::Check({"cs_base.proto", "cs_nothing.proto", "ss_game.proto"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "pb: schema file cs_nothing.proto is not registered");
  // ss_battle.proto passes without ss_game.proto in the list, because the pool resolves imports by
  // itself.
  EXPECT_FALSE(tarn::pbreg::Check({"cs_udata.proto", "ss_battle.proto"}));
}

// Enum value names live in the package scope: ACT could not take MAIL's zero value name.
TEST(Registry, ClashingEnumValueNameIsRefused) {
  // A new pool knows none of the generated files, so both are copied into it as protos and built
  // there.
  DescriptorPool pool;
  google::protobuf::FileDescriptorProto mail, act;
  DescriptorPool::generated_pool()->FindFileByName("cs_mail.proto")->CopyTo(&mail);
  DescriptorPool::generated_pool()->FindFileByName("cs_activities.proto")->CopyTo(&act);
  ASSERT_NE(pool.BuildFile(mail), nullptr);
  auto* zero = act.mutable_enum_type(0)->mutable_value(0);
  // Makes sure that the first enum is the expected one before its value is renamed to the name
  // cs_mail.proto already uses.
  ASSERT_EQ(zero->name(), "ORDER_STATUS_UNKNOWN2");
  zero->set_name("ORDER_STATUS_UNKNOWN");
  act.set_name("cs_activities_clash.proto");
  // Gathers the pool's error texts. A null result alone wouldn't tell the clash from some other
  // reason for refusing the file.
  struct Collector : DescriptorPool::ErrorCollector {
    void AddError(const std::string&, const std::string&, const google::protobuf::Message*,
                  ErrorLocation, const std::string& message) override {
      errors += message + "\n";
    }
    std::string errors;
  } collector;
  EXPECT_EQ(pool.BuildFileCollectingErrors(act, &collector), nullptr);
  EXPECT_NE(collector.errors.find(
                "\"pb.ORDER_STATUS_UNKNOWN\" is already defined in file \"cs_mail.proto\""),
            std::string::npos)
      << collector.errors;
}

}  // namespace
