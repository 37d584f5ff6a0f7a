// Battle events: each operation queues a copy of its record under its topic, and the service
// base's publisher hands them to the event bus in call order. The unit cases use a recording bus;
// the Kafka case reads the three topics back from the mock cluster with kcat.
#include "mode/battlemgr/service/events.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "mode/battlemgr/testing/fixture.h"
#include "tarn/cluster/node/testing.h"
#include "tarn/encoding/json/json.h"
#include "tarn/eventbus/eventbus.h"
#include "tarn/eventbus/kafka/kafka.h"
#include "testing/support/log.h"
#include "testing/support/services.h"

namespace battlemgr::service {
namespace {

namespace node = tarn::cluster::node;
using define::Event_BattleEnter;
using define::Event_BattleMonster;
using define::Event_BattleResult;

using fixture::RecordingBus;

// The cast is unchecked: T must be the very type the Dyn was built from, so tests check an event's
// topic before reading its payload. The reference points into the object the record holds, so keep
// the Dyn alive while using it.
template <class T>
const T& As(const tarn::Dyn& d) {
  return *static_cast<const T*>(d.AsRecord().object.get());
}

// Counts lines, not occurrences: a line holding part twice still adds one, because the comparison
// yields 0 or 1.
int Count(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// Each test gets a battle manager of its own, not yet started: a test calls Start for a running
// publisher, or the base's Init alone for a queue that nothing drains.
class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = std::make_unique<fixture::LocalBattle>(fixture::NodeSpec{.id = "bm-events"},
                                                fixture::BattleSpec{});
    // Borrowed from w_, so it dangles once TearDown resets w_.
    mgr_ = &w_->mgr();
  }
  void TearDown() override { w_.reset(); }
  // The base's queue and publisher, with bus as the event bus.
  void Start(std::shared_ptr<tarn::eventbus::Eventbus> bus) {
    // The qualified name runs the base's Init itself, with no dispatch to an override in
    // BattleMgr. The bus is set before Start, so the publisher has it from its first event.
    mgr_->base_admin::BaseMgr::Init();
    mgr_->SetEventBus(std::move(bus));
    mgr_->Start();
  }

  tarn::testenv::LogCapture logs_;
  std::unique_ptr<fixture::LocalBattle> w_;
  BattleMgr* mgr_ = nullptr;
};

TEST(BattleModuleId, OrchardWarIs501) {
  struct Case {
    // Only exactly 4 gives 501; -4 shows that the sign counts, and 5 that modes above 4 fall back
    // to 101.
    int32_t mode, want;
  } cases[] = {{4, 501}, {1, 101}, {0, 101}, {5, 101}, {-4, 101}};
  for (auto k : cases) EXPECT_EQ(BattleModuleId(k.mode), k.want) << k.mode;
}

// A room of three players: three entry events with the same room fields, in call order, each a
// copy taken at the call; then the results, and a monster event for a user.
TEST_F(Events, TopicsCopiesAndOrder) {
  auto bus = std::make_shared<RecordingBus>();
  Start(bus);
  // Uid 0 is a placeholder the loop overwrites. After the module id 501 come LevelId 3, LevelLv 2,
  // LevelMode 4 and TeamMode 2.
  Event_BattleEnter enter{0, "MatchRoom_7", "r-1", BattleModuleId(4), 3, 2, 4, 2};
  for (int64_t uid : {7, 8, 9}) {
    enter.Uid = uid;
    mgr_->BattleEnterEvent(uid, enter);
  }
  // If the queue referred to the caller's record, the entry events could show this text instead of
  // "r-1", and the last Uid, 9, in all three.
  enter.RoomId = "changed after the call";
  Event_BattleResult result;
  result.Uid = 7;
  result.RoomId = "r-1";
  result.ModuleId = BattleModuleId(1);
  result.BattleItems = {{1001, 2}};
  mgr_->BattleResultEvent(7, result);
  mgr_->BattleMonsterEvent(7, Event_BattleMonster{7, 11, 2, 1, 5, 3, 4});

  // The publisher runs apart from this thread, so wait for all 3 + 1 + 1 events before indexing
  // into the copy.
  ASSERT_TRUE(node::testing::Eventually([&] { return bus->Got().size() == 5; }));
  auto got = bus->Got();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].topic, "battle_enter_event");
    const auto& e = As<Event_BattleEnter>(got[i].payload);
    EXPECT_EQ(e.Uid, 7 + i);
    EXPECT_EQ(e.RoomId, "r-1");
    EXPECT_EQ(e.RoomName, "MatchRoom_7");
    EXPECT_EQ(e.ModuleId, 501);
    EXPECT_EQ(e.TeamMode, 2);
  }
  EXPECT_EQ(got[3].topic, "battle_event");
  EXPECT_EQ(As<Event_BattleResult>(got[3].payload).ModuleId, 101);
  EXPECT_EQ(As<Event_BattleResult>(got[3].payload).BattleItems.at(1001), 2);
  EXPECT_EQ(got[4].topic, "battle_monster_event");
  EXPECT_EQ(As<Event_BattleMonster>(got[4].payload).MonsterId, 11);

  auto info = logs_.Messages("info");
  // The count of 1 for Uid 8 shows that each call logs its own record once, with the values it had
  // at that call.
  EXPECT_EQ(Count(info,
                  "BattleEnterEvent: Topic battle_enter_event, {Uid:8 RoomName:MatchRoom_7 "
                  "RoomId:r-1 ModuleId:501 LevelId:3 LevelLv:2 LevelMode:4 TeamMode:2}"),
            1);
  EXPECT_EQ(Count(info, "BattleResultEvent: Topic battle_event, {Uid:7 "), 1);
  EXPECT_EQ(Count(info,
                  "BattleMonsterEvent: Topic battle_monster_event, {Uid:7 MonsterId:11 "
                  "MonsterType:2 RoomType:1 RoomLevel:5 RoomMode:3 RoomFinishNum:4}"),
            1);
}

// Id 0 is the one lookupEventUser refuses, so the monster event returns before it is queued. The
// entry event has no such check and goes through with Uid 0. As the queue keeps call order, a
// monster event let through would have arrived ahead of this marker.
TEST_F(Events, MonsterEventWithoutUserPublishesNothing) {
  auto bus = std::make_shared<RecordingBus>();
  Start(bus);
  mgr_->BattleMonsterEvent(0, Event_BattleMonster{0, 11});
  mgr_->BattleEnterEvent(0, Event_BattleEnter{});  // a marker behind it
  ASSERT_TRUE(node::testing::Eventually([&] { return bus->Got().size() == 1; }));
  EXPECT_EQ(bus->Got()[0].topic, "battle_enter_event");
  EXPECT_EQ(Count(logs_.Messages("error"), "user not found: uid=0"), 1);
  EXPECT_EQ(Count(logs_.Messages("info"), "BattleMonsterEvent"), 0);
}

// Producers never wait: with the publisher not started, the 1001st event is dropped with the
// base's error line and the call returns.
TEST_F(Events, FullQueueDropsWithoutBlocking) {
  // Init without Start leaves the queue with no reader, so the size below is exact: 1000 kept out
  // of 1001 calls.
  mgr_->base_admin::BaseMgr::Init();
  Event_BattleEnter enter{1, "n", "r", 101, 1, 1, 1, 1};
  for (int i = 0; i < 1001; ++i) mgr_->BattleEnterEvent(1, enter);
  EXPECT_EQ(mgr_->GetKafkaEventChan()->Size(), 1000u);
  EXPECT_EQ(Count(logs_.Messages("error"),
                  "Kafka event channel is full, dropping event: Topic=battle_enter_event"),
            1);
}

// ---- against the Kafka mock ----

std::string Env(const char* name) {
  // getenv gives null for an unset variable, which must not reach std::string; unset and empty
  // look the same to callers.
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Asks for a topic through files: the name is appended to the control file, then awaited in the
// matching ".done" file. The temporary stream closes at the end of its statement, so the line is
// written out before polling starts.
bool MakeTopic(const std::string& topic) {
  std::string control = Env("TARN_TEST_KAFKA_TOPICS");
  std::ofstream(control, std::ios::app) << topic << "\n";
  return node::testing::Eventually([&] {
    // Reopened on each poll to see lines added since; a file not there yet just yields no lines.
    std::ifstream done(control + ".done");
    for (std::string line; std::getline(done, line);) {
      // The whole line must match, so a longer topic name starting with this one does not count.
      if (line == topic) return true;
    }
    return false;
  });
}

// Returns only standard output; the exit status is dropped, so a command that fails without
// printing gives an empty string, as does a failed popen.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

TEST_F(Events, ThreeTopicsReadBackFromKafka) {
  std::string addr = Env("TARN_TEST_KAFKA_ADDR");
  TARN_REQUIRE_SERVICE(!addr.empty() && !Env("TARN_TEST_KAFKA_TOPICS").empty(),
                       "TARN_TEST_KAFKA_ADDR");
  namespace kafka = tarn::eventbus::kafka;
  // The process id keeps runs sharing a cluster apart: the read below takes the first message of
  // each topic, which must be this run's.
  std::string prefix = "t" + std::to_string(::getpid()) + ":battle";
  for (const char* t : {kBattleEnterTopic, kBattleResultTopic, kBattleMonsterTopic}) {
    ASSERT_TRUE(MakeTopic(kafka::TopicName(prefix, t))) << t;
  }
  Start(kafka::NewEventbus({kafka::WithAddrs({addr}), kafka::WithPrefix(prefix)}));

  mgr_->BattleEnterEvent(7, Event_BattleEnter{7, "MatchRoom_7", "r-1", 501, 3, 2, 4, 1});
  Event_BattleResult result;
  result.Uid = 7;
  result.RoomName = "MatchRoom_7";
  result.RoomId = "r-1";
  result.ModuleId = 101;
  result.LevelId = 3;
  result.IsWin = 1;
  result.BattleItems = {{1001, 2}};
  result.UpWeapon = {{5, 2, 1}};
  // Four nested keys, 9, 1, 2 and 3, lead to the value 4; in the JSON they become nested objects
  // with string keys.
  result.DeadMonster[9][1][2][3] = 4;
  result.LexiconsDict = {{4, {{6, 1}}}};
  // Too large for 32 bits, so a narrowed field would show in the payload.
  result.MaxDamage = 12345678901;
  mgr_->BattleResultEvent(7, result);
  mgr_->BattleMonsterEvent(7, Event_BattleMonster{7, 11, 2, 1, 5, 3, 4});
  // The publisher hands them over in order; the third handed over means all three are, and
  // closing the bus delivers them.
  ASSERT_TRUE(node::testing::Eventually(
      [&] { return Count(logs_.Messages("info"), "PublishEvent Topic battle_monster_event") == 1; },
      std::chrono::seconds(20)));
  ASSERT_FALSE(mgr_->EventBus()->Close());
  EXPECT_EQ(Count(logs_.Messages("error"), "Failed to publish kafka event"), 0);

  // Payloads are compared as text, so key names, field order and the writing of zero and empty
  // fields are all pinned.
  struct Case {
    const char* topic;
    std::string payload;
  } cases[] = {
      {kBattleEnterTopic,
       R"({"uid":7,"roomName":"MatchRoom_7","roomId":"r-1","moduleId":501,"levelId":3,)"
       R"("levelLv":2,"levelMode":4,"teamMode":1})"},
      {kBattleResultTopic,
       R"({"uid":7,"roomName":"MatchRoom_7","roomId":"r-1","moduleId":101,"levelId":3,)"
       R"("levelLv":0,"levelMode":0,"teamMode":0,"isWin":1,"finishNum":0,"hpNum":0,)"
       R"("reviveCount":0,"critNum":0,"battleItems":{"1001":2},"buyItems":{},)"
       R"("upWeapon":[{"weaponId":5,"weaponLv":2,"weaponQa":1}],"pickWeapon":[],)"
       R"("partnerId":0,"TotalMonsterDeadLevelWeaponWay":{"9":{"1":{"2":{"3":4}}}},)"
       R"("TotalMonsterTypeDeadLevelWeaponWay":{},"open_mystery_box_count":0,)"
       R"("lexicons_dict":{"4":{"6":1}},"ready":0,"playing_time":0,"partner_skin_id":0,)"
       R"("hand1_weapon_id":0,"hand2_weapon_id":0,"max_damage":12345678901,"total_damage":0})"},
      {kBattleMonsterTopic,
       R"({"uid":7,"monsterId":11,"monsterType":2,"roomType":1,"roomLevel":5,"roomMode":3,)"
       R"("roomFinishNum":4})"},
  };
  for (const auto& k : cases) {
    // One message is read from the start of the topic; -e ends the read at the end of an empty
    // topic and timeout bounds a hang, so a missing message shows as empty output.
    std::string out =
        Shell("timeout 20 kcat -q -b " + addr + " -C -t " + kafka::TopicName(prefix, k.topic) +
              " -o beginning -c 1 -e -f '%s\\n' 2>/dev/null");
    ASSERT_FALSE(out.empty()) << k.topic;
    kafka::Envelope env;
    ASSERT_FALSE(tarn::json::Unmarshal(out.substr(0, out.find('\n')), &env)) << out;
    // The envelope carries the topic without the prefix, though the Kafka topic read from has it.
    EXPECT_EQ(env.Topic, k.topic);
    EXPECT_EQ(env.Payload, k.payload) << k.topic;
  }
}

}  // namespace
}  // namespace battlemgr::service
