// The service manager base against real Redis (and the Kafka mock for the publisher): the retire
// switch, the stop-server window, the user sweep and the event queue.
#include <gtest/gtest.h>

#include "base/base_admin/test_fixture.h"
#include "testing/support/paths.h"

namespace base_admin {
namespace {

// ---- retire switch ----

TEST_F(BaseAdminTest, RetireFollowsTheKeyOncePerChange) {
  std::string key = mgr_->RetireKey();
  EXPECT_EQ(key, "retire_conf:battle_" + node_->GetProxy().GetID());

  ASSERT_FALSE(rc_->Set(key, "1"));
  mgr_->checkIsRetire();
  mgr_->checkIsRetire();  // read twice: one hang, one handler call
  EXPECT_TRUE(mgr_->IsRetire());
  EXPECT_EQ(proxy_->States(), std::vector<cluster::State>{cluster::State::Hang});
  EXPECT_EQ(mgr_->retire_calls, std::vector<bool>{true});
  EXPECT_EQ(Count(logs_.Messages("info"), "BaseMgr Retire str_key: " + key), 1);

  for (const char* v : {"10", "", "x"}) {  // not one byte, or not a switch value
    ASSERT_FALSE(rc_->Set(key, v));
    mgr_->checkIsRetire();
  }
  ASSERT_FALSE(rc_->Delete(key));  // a deleted key leaves the node retired
  mgr_->checkIsRetire();
  EXPECT_TRUE(mgr_->IsRetire());
  EXPECT_EQ(proxy_->States().size(), 1u);

  ASSERT_FALSE(rc_->Set(key, "0"));
  mgr_->checkIsRetire();
  mgr_->checkIsRetire();
  EXPECT_FALSE(mgr_->IsRetire());
  EXPECT_EQ(proxy_->States(),
            (std::vector<cluster::State>{cluster::State::Hang, cluster::State::Work}));
  EXPECT_EQ(mgr_->retire_calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(Count(logs_.Messages("info"), "BaseMgr Not Retire str_key: " + key), 1);
}

// The registry refusing the node's new state leaves its records telling the old one: that is
// logged, and the switch itself still takes effect.
TEST_F(BaseAdminTest, RetireLogsANodeStateTheRegistryRefused) {
  proxy_->FailSetState(tarn::errors::New("etcd unavailable"));
  ASSERT_FALSE(rc_->Set(mgr_->RetireKey(), "1"));
  mgr_->checkIsRetire();
  EXPECT_TRUE(mgr_->IsRetire());
  EXPECT_EQ(mgr_->retire_calls, std::vector<bool>{true});
  EXPECT_EQ(Count(logs_.Messages("error"), "BaseMgr set node state hang failed: etcd unavailable"),
            1);

  ASSERT_FALSE(rc_->Set(mgr_->RetireKey(), "0"));
  mgr_->checkIsRetire();
  EXPECT_FALSE(mgr_->IsRetire());
  EXPECT_EQ(Count(logs_.Messages("error"), "BaseMgr set node state work failed: etcd unavailable"),
            1);
}

TEST_F(BaseAdminTest, RetiredNodeDropsEveryUserOnItsNextPass) {
  for (int64_t uid = 1; uid <= 10; ++uid) Online(uid);
  ASSERT_FALSE(rc_->Set(mgr_->RetireKey(), "1"));
  mgr_->checkIsRetire();
  mgr_->checkUserState();
  EXPECT_TRUE(users_->GetAllUidLiist().empty());
  EXPECT_EQ(users_->GetOnlineCount(), 0);
  users_->WaitReleases();  // their bindings go after them
  EXPECT_EQ(node_->WaitCount(), 0);
}

// ---- stop-server window ----

TEST_F(BaseAdminTest, WhiteUidListSkipsBadPiecesOncePerPass) {
  int64_t now = NowUnix();
  ASSERT_FALSE(rc_->Set("vq-stop_server_ts", std::to_string(now + 3600)));
  ASSERT_FALSE(rc_->Set("vq-stop_server_white_uid_list", "7,x,9"));
  ASSERT_FALSE(rc_->Set("vq-stop_server_white_ip_list", "1.2.3.4,5.6.7.8"));
  ASSERT_FALSE(rc_->Set("vq-stop_server_white_version_list", "1.0"));
  for (int pass = 1; pass <= 2; ++pass) {
    mgr_->checkStopServerTs();
    EXPECT_EQ(mgr_->WhiteUidList(), (std::vector<int64_t>{7, 9}));
    EXPECT_EQ(Count(logs_.Messages("error"),
                    "解析停服白名单UID失败 str_key:vq-stop_server_white_uid_list"),
              pass);
  }
  EXPECT_EQ(mgr_->StopServerTs(), now + 3600);
  EXPECT_EQ(mgr_->WhiteIpList(), (std::vector<std::string>{"1.2.3.4", "5.6.7.8"}));
  EXPECT_EQ(mgr_->WhilteVersionList(), std::vector<std::string>{"1.0"});
}

TEST_F(BaseAdminTest, StopWindowKicksAllButWhiteListedUsersEveryPass) {
  int64_t now = NowUnix();
  ASSERT_FALSE(rc_->Set("vq-stop_server_ts", std::to_string(now + 60)));
  ASSERT_FALSE(rc_->Set("vq-stop_server_white_uid_list", "7"));
  mgr_->checkStopServerTs();
  Online(7);
  Online(8);
  auto offline = users_->AddUser(9);  // offline users are kicked too
  offline->SetOfflineTime(now);

  auto kicks = [&] {
    std::map<int64_t, int> n;
    for (const auto& p : Pushes(*proxy_)) {
      EXPECT_EQ(p.kind, tarn::session::Kind::User);
      EXPECT_EQ(p.route, 1);
      EXPECT_EQ(p.seq, 203);
      ++n[p.target];
    }
    return n;
  };
  mgr_->checkUserState();
  mgr_->checkUserState();
  EXPECT_EQ(kicks(), (std::map<int64_t, int>{{8, 2}, {9, 2}}));
  EXPECT_EQ(Count(logs_.Messages("info"), "User 7 is in white uid list, not kick"), 2);
  EXPECT_TRUE(users_->IsExist(8));  // the kick neither removes nor unbinds

  // The key goes away: the stored end still holds until it passes.
  ASSERT_FALSE(rc_->Delete("vq-stop_server_ts"));
  mgr_->checkStopServerTs();
  mgr_->checkUserState();
  EXPECT_EQ(kicks()[8], 3);
  clock_.Advance(61s);
  mgr_->checkUserState();
  EXPECT_EQ(kicks()[8], 3);
}

TEST_F(BaseAdminTest, StopTimestampValues) {
  struct Case {
    const char* value;
    int64_t want;  // StopServerTs afterwards (it starts at 5)
    bool parse_error;
  };
  for (const Case& c : std::vector<Case>{{"0", 0, false},
                                         {"-3", -3, false},
                                         {"12x", 5, true},
                                         {"", 5, true},
                                         {"99999999999999999999", 5, true}}) {
    SCOPED_TRACE(c.value);
    ASSERT_FALSE(rc_->Set("vq-stop_server_ts", "5"));
    mgr_->checkStopServerTs();
    logs_.Clear();
    ASSERT_FALSE(rc_->Set("vq-stop_server_ts", c.value));
    mgr_->checkStopServerTs();
    EXPECT_EQ(mgr_->StopServerTs(), c.want);
    EXPECT_EQ(Count(logs_.Messages("error"), "获取停服时间戳失败 str_key:vq-stop_server_ts"),
              c.parse_error ? 1 : 0);
    EXPECT_EQ(Count(logs_.Messages("info"), "BaseMgr StopServerTs"), 0);
  }
}

// ---- user sweep ----

TEST_F(BaseAdminTest, SweepRemovesLongOfflineUsersAndRechecksGates) {
  int64_t now = NowUnix();
  auto old = users_->AddUser(1);
  old->SetOfflineTime(now - 24 * 3600 - 1);
  auto edge = users_->AddUser(2);
  edge->SetOfflineTime(now - 24 * 3600);  // exactly 24 h: kept
  auto moved = Online(3, "g1");
  proxy_->SetGate(3, "g2");
  auto lost = Online(4, "g1");
  proxy_->DropGate(4);
  mgr_->checkUserState();
  EXPECT_FALSE(users_->IsExist(1));
  EXPECT_TRUE(users_->IsExist(2));
  EXPECT_EQ(moved->GetUserGID(), "g2");
  EXPECT_TRUE(moved->IsOnline());
  EXPECT_FALSE(lost->IsOnline());
  EXPECT_EQ(lost->GetUserGID(), "");
  EXPECT_EQ(lost->GetUserCID(), 0);
  EXPECT_EQ(Count(logs_.Messages("info"), "failed to ask gate for user 4"), 1);

  // The lost user goes on the first pass more than 24 h after it was marked offline.
  clock_.Advance(24h);
  mgr_->checkUserState();
  EXPECT_TRUE(users_->IsExist(4));
  clock_.Advance(1s);
  mgr_->checkUserState();
  EXPECT_FALSE(users_->IsExist(4));
  EXPECT_FALSE(users_->IsExist(2));
}

// Users whose gate binding is gone (a Redis wiped) while they play on: each pass finds them
// online again (their requests refresh the session) and without a gate. Their look-ups' failures
// are lines of one kind: the first logged, the rest summed up, however many users and passes.
TEST_F(BaseAdminTest, GateLookUpsThatFailForManyUsersAreSummedUp) {
  constexpr int kUsers = 200;
  for (int64_t uid = 1; uid <= kUsers; ++uid) Online(uid, "g1");
  for (int pass = 0; pass < 3; ++pass) {
    for (int64_t uid = 1; uid <= kUsers; ++uid) {
      auto u = users_->LookupUser(uid);
      u->SetUserGID("g1");  // a request of the user's came through g1
      u->SetOnline(true);
      proxy_->DropGate(uid);
    }
    mgr_->checkUserState();
    for (int64_t uid = 1; uid <= kUsers; ++uid) {
      ASSERT_FALSE(users_->LookupUser(uid)->IsOnline()) << uid;
    }
  }
  auto lines = logs_.Messages("info");
  const int logged = Count(lines, "failed to ask gate for user");
  EXPECT_GE(logged, 1);
  EXPECT_LE(logged, 3 * 2) << "a line per user";
  // What was not logged is summed up, with the last failure.
  EXPECT_TRUE(
      Eventually([&] { return Count(logs_.Messages("info"), "failed gate look-ups: ") >= 1; }));
}

// A sweep's pass over many online users whose gate look-ups hang (Redis away) ends when the
// close stops the sweep: the look-up under way gives up and the others are not made, so a stop
// does not wait a look-up's time-out per user.
TEST_F(BaseAdminTest, AStoppedSweepEndsItsPassAtOnce) {
  constexpr int kUsers = 50;
  for (int64_t uid = 1; uid <= kUsers; ++uid) {
    Online(uid, "g1");
    proxy_->SetGate(uid, "g1");
  }
  proxy_->HoldGates(true);
  mgr_->CheckTick = 10ms;
  mgr_->Start();
  ASSERT_TRUE(Eventually([&] { return proxy_->GateLookups() >= 1; }));
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    mgr_->StopSweep();
    stopped = true;
  });
  EXPECT_TRUE(Eventually([&] { return stopped.load(); }, 10s));
  proxy_->HoldGates(false);  // lets a sweep that did not stop finish, so the test ends
  stop.join();
  EXPECT_EQ(proxy_->GateLookups(), 1);
}

TEST_F(BaseAdminTest, OnlineCounterOnlyForUdataapi) {
  std::string key = "online_" + [] {
    std::time_t t = static_cast<std::time_t>(NowUnix());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];  // room for any int, though a date needs 9
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return std::string(buf);
  }();
  ASSERT_FALSE(rc_->Delete(key));
  mgr_->checkUserState();  // empty registry: nothing
  Online(1);
  mgr_->checkUserState();  // not "udataapi": nothing
  EXPECT_EQ(rc_->HGetAll(key).first.size(), 0u);
  mgr_->ModeName = "udataapi";
  mgr_->checkUserState();
  auto [fields, err] = rc_->HGetAll(key);
  ASSERT_FALSE(err);
  std::string field = node_->GetProxy().GetID() + "_" + std::to_string(NowUnix());
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{field, "1"}}));
  clock_.Advance(180s);  // not yet more than 180 s
  mgr_->checkUserState();
  EXPECT_EQ(rc_->HGetAll(key).first.size(), 1u);
  clock_.Advance(1s);
  mgr_->checkUserState();
  EXPECT_EQ(rc_->HGetAll(key).first.size(), 2u);
  tarn::IgnoreOnTeardown(rc_->Delete(key));
}

TEST_F(BaseAdminTest, SweepTaskFeedsDatabaseQueueAndToDB) {
  mgr_->DBTick = 20ms;
  auto u = Online(1);
  users_->GetDBChan()->TryPush(MgrDB{1, tarn::Dyn::Text("equip")});
  users_->GetDBChan()->TryPush(MgrDB{2, tarn::Dyn::Text("nobody")});
  ASSERT_EQ(proxy_->Timers().size(), 1u);  // Init armed Start
  proxy_->Timers()[0]();
  EXPECT_TRUE(Eventually([&] { return u->db_ops.load() == 1 && u->to_db.load() >= 2; }));
  EXPECT_TRUE(Eventually([&] { return Count(logs_.Messages("error"), "user 2 not found") == 1; }));
}

// ---- events queue ----

TEST_F(BaseAdminTest, FullEventQueueDropsWithItsLine) {
  // Start has not run: the publisher is stalled.
  for (int i = 0; i < 1000; ++i) mgr_->PublishEvent("battle_event", tarn::Dyn::Int(i));
  EXPECT_EQ(Count(logs_.Messages("error"), "Kafka event channel is full"), 0);
  mgr_->PublishEvent("battle_event", tarn::Dyn::Int(1000));
  EXPECT_EQ(Count(logs_.Messages("error"),
                  "Kafka event channel is full, dropping event: Topic=battle_event, Payload=1000"),
            1);
  EXPECT_EQ(mgr_->GetKafkaEventChan()->Size(), 1000u);
  // Without an event bus the publisher takes them and drops them.
  proxy_->Timers()[0]();
  EXPECT_TRUE(Eventually([&] { return mgr_->GetKafkaEventChan()->Size() == 0; }));
  EXPECT_EQ(Count(logs_.Messages("info"), "PublishEvent Topic"), 0);
}

TEST(BaseMgrAlone, UnsetQueueAndRegistryAreLoggedAndSkipped) {
  tarn::testenv::LogCapture logs;
  BaseMgr mgr;
  mgr.PublishEvent("t", tarn::Dyn::Text("p"));  // before Init: no queue
  EXPECT_EQ(Count(logs.Messages("error"), "event queue is not set"), 1);
  mgr.checkUserState();
  mgr.checkToDB();
  mgr.checkIsRetire();
  mgr.checkStopServerTs();
  mgr.Start();
  EXPECT_EQ(Count(logs.Messages("error"), "user registry is not set"), 1);
}

TEST_F(BaseAdminTest, PublisherSendsToTheEventBus) {
  std::string kafka = tarn::testenv::KafkaAddr();
  TARN_REQUIRE_SERVICE(!kafka.empty() && !tarn::testenv::KafkaTopicsFile().empty(),
                       "TARN_TEST_KAFKA_ADDR");
  std::string prefix = "t" + std::to_string(::getpid()) + ":basemgr";
  std::string topic = tarn::eventbus::kafka::TopicName(prefix, "battle_event");
  {
    std::string control = tarn::testenv::KafkaTopicsFile();
    std::ofstream(control, std::ios::app) << topic << "\n";
    ASSERT_TRUE(Eventually([&] {
      std::ifstream done(control + ".done");
      for (std::string line; std::getline(done, line);) {
        if (line == topic) return true;
      }
      return false;
    }));
  }
  mgr_->SetEventBus(tarn::eventbus::kafka::NewEventbus(
      {tarn::eventbus::kafka::WithAddrs({kafka}), tarn::eventbus::kafka::WithPrefix(prefix)}));
  mgr_->PublishEvent("", tarn::Dyn::Text("never"));
  mgr_->PublishEvent("battle_event", tarn::Dyn::Text("first"));
  proxy_->Timers()[0]();
  EXPECT_TRUE(Eventually([&] {
    return Count(logs_.Messages("info"), "PublishEvent Topic battle_event, Payload first");
  }));
  EXPECT_EQ(Count(logs_.Messages("info"), "PublishEvent Topic"), 1);
  EXPECT_EQ(Count(logs_.Messages("error"), "Failed to publish kafka event"), 0);
  tarn::IgnoreOnTeardown(mgr_->EventBus()->Close());
}

// What kcat reads of a topic from its beginning: one line per message.
int KcatCount(const std::string& addr, const std::string& topic) {
  std::string out = tarn::testenv::Shell("timeout 20 kcat -q -b " + addr + " -C -t " + topic +
                                         " -o beginning -e -f 'x\\n' 2>/dev/null");
  return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

// A broker of the test's own with the topic "<prefix>.battle_event", which the manager's event
// bus publishes to; the topic's name.
std::string BusOnOwnBroker(BaseMgr& mgr, tarn::testenv::MockProcess& kafka,
                           const std::string& prefix) {
  namespace kafka_bus = tarn::eventbus::kafka;
  std::string topic = kafka_bus::TopicName(prefix, "battle_event");
  if (!kafka.Start() || !kafka.Topic(topic)) return "";
  mgr.SetEventBus(kafka_bus::NewEventbus(
      {kafka_bus::WithAddrs({kafka.Addr()}), kafka_bus::WithPrefix(prefix)}));
  return topic;
}

// With the broker down the publisher still empties the queue as fast as events come (the bus
// holds them), so none is dropped; the broker that comes back at the same address gets them all.
TEST_F(BaseAdminTest, PublisherKeepsUpWhileTheBrokerIsDown) {
  tarn::testenv::MockProcess kafka(tarn::testenv::BuildPath(TARN_KAFKA_MOCK_PROGRAM));
  std::string topic = BusOnOwnBroker(*mgr_, kafka, "down");
  ASSERT_FALSE(topic.empty());
  ASSERT_TRUE(kafka.Down());
  proxy_->Timers()[0]();  // Start: the publisher runs
  // More than the queue holds, in steps that each leave it empty before the next.
  constexpr int kSteps = 15, kStep = 100;
  for (int step = 0; step < kSteps; ++step) {
    for (int i = 0; i < kStep; ++i) mgr_->PublishEvent("battle_event", tarn::Dyn::Int(i));
    ASSERT_TRUE(Eventually([&] { return mgr_->GetKafkaEventChan()->Size() == 0; }))
        << "the publisher is stuck behind the broker at step " << step;
  }
  EXPECT_EQ(Count(logs_.Messages("error"), "Kafka event channel is full"), 0);
  ASSERT_TRUE(kafka.Up());
  EXPECT_TRUE(
      Eventually([&] { return KcatCount(kafka.Addr(), topic) == kSteps * kStep; }, 60s, 500ms));
  EXPECT_EQ(Count(logs_.Messages("error"), "Failed to publish kafka event"), 0);
}

// Events still queued when the tasks stop go to the bus, which delivers them as it closes.
TEST_F(BaseAdminTest, StoppingHandsQueuedEventsToTheBus) {
  tarn::testenv::MockProcess kafka(tarn::testenv::BuildPath(TARN_KAFKA_MOCK_PROGRAM));
  std::string topic = BusOnOwnBroker(*mgr_, kafka, "stop");
  ASSERT_FALSE(topic.empty());
  // Start has not run: the publisher never took them.
  for (int i = 0; i < 10; ++i) mgr_->PublishEvent("battle_event", tarn::Dyn::Int(i));
  mgr_->StopTasks();
  ASSERT_FALSE(mgr_->EventBus()->Close());
  EXPECT_EQ(KcatCount(kafka.Addr(), topic), 10);
  // Later events are refused with a line of their own.
  mgr_->PublishEvent("battle_event", tarn::Dyn::Int(10));
  EXPECT_EQ(Count(logs_.Messages("error"), "dropping event: Topic=battle_event, Payload=10"), 1);
}

}  // namespace
}  // namespace base_admin
