// The service manager base against real Redis (and the Kafka mock for the publisher), with a
// node whose link operations are recorded instead of sent.
#include "base/base_admin/base_admin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/base_admin/testing.h"
#include "base/redis/redis.h"
#include "base/rpc_admin/rpc_admin.h"
#include "cfg_data/cfg_data.h"
#include "tarn/cluster/node/node.h"
#include "tarn/encoding/registry.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/eventbus/kafka/kafka.h"
#include "tarn/task/task.h"
#include "testing/kafka_mock/mock_process.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"
#include "testing/support/node.h"
#include "testing/support/proxy.h"
#include "testing/support/services.h"
#include "testing/support/shell.h"

namespace base_admin {
namespace {

using namespace std::chrono_literals;
namespace node = tarn::cluster::node;
namespace cluster = tarn::cluster;

using tarn::testenv::Eventually;

// Number of lines that contain part, not the number of hits: the comparison binds before += and
// adds 0 or 1, so a line holding part twice still counts once. Callers pass a piece of a log line,
// so what stands before or after that piece goes unchecked.
int Count(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

using tarn::testenv::FakeProxy;

// The pushes among the proxy's link operations.
std::vector<node::testing::RecordingProxy::Sent> Pushes(FakeProxy& proxy) {
  // Keeps the order of the sends, so p[0] in a test is the earliest push. Nothing is cleared here:
  // a second call returns the earlier pushes again along with the new ones.
  std::vector<node::testing::RecordingProxy::Sent> out;
  for (auto& s : proxy.Sends()) {
    if (s.op == "push") out.push_back(s);
  }
  return out;
}

// The event context of a session event, as handlers see it.
class EventCtx : public node::Context {
 public:
  // The context keeps a reference to the proxy, so it must not outlive the node. The tests build
  // it as a local in the test body, which ends before TearDown destroys the node.
  EventCtx(node::Proxy& p, int64_t uid, std::string gid, int64_t cid)
      : p_(p), uid_(uid), gid_(std::move(gid)), cid_(cid) {}
  // Raised by BindGate. It tells the two session paths apart: a connect of a held user binds the
  // gate once, a reconnect leaves this at 0.
  int binds = 0;

  // Apart from the ids, the proxy and the bind counter these overrides keep nothing and return
  // fixed values. A null Error means success, so a handler that calls one of them carries on as if
  // the call had worked.
  void AddRef() override {}
  void Release() override {}
  std::pair<std::shared_ptr<node::Actor>, bool> GetActor(const std::string&,
                                                         const std::string&) override {
    return {nullptr, false};
  }
  // The function is dropped, as in AfterInvoke, Defer, Invoke and Task: work that a handler hands
  // over through the context does not run in these tests.
  node::Timer AfterFunc(std::chrono::nanoseconds, std::function<void()>) override { return {}; }
  node::Timer AfterInvoke(std::chrono::nanoseconds, std::function<void()>) override { return {}; }
  Error BindActor(const std::string&, const std::string&) override { return nullptr; }
  Error BindGate(std::vector<int64_t>) override {
    ++binds;
    return nullptr;
  }
  Error BindNode(std::vector<int64_t>) override { return nullptr; }
  int64_t CID() const override { return cid_; }
  void Cancel() override {}
  node::ContextRef Clone() override { return {}; }
  std::stop_token GetContext() const override { return {}; }
  void Defer(std::function<void()>, bool) override {}
  Error Deliver(const cluster::DeliverArgs&) override { return nullptr; }
  Error Disconnect(bool) override { return nullptr; }
  // Stays Disconnect even in the contexts made for the connect and reconnect tests. Those call
  // their handler directly, so the test picks the path and this value does not.
  cluster::Event Event() const override { return cluster::Event::Disconnect; }
  std::string GID() const override { return gid_; }
  [[nodiscard]] std::pair<std::string, Error> GetIP() override { return {"", nullptr}; }
  std::any GetValue(const std::string&) const override { return {}; }
  void Invoke(std::function<void()>) override {}
  bool Kill(const std::string&, const std::string&) override { return false; }
  node::Kind Kind() const override { return node::Kind::Event; }
  std::string NID() const override { return ""; }
  [[nodiscard]] std::pair<std::shared_ptr<tarn::transport::Client>, Error> NewMeshClient(
      const std::string&) override {
    return {nullptr, nullptr};
  }
  Error Next() override { return nullptr; }
  Error Parse(tarn::encoding::Target) override { return nullptr; }
  node::Proxy& GetProxy() override { return p_; }
  Error Reply(const cluster::Message&) override { return nullptr; }
  Error Response(const tarn::Dyn&) override { return nullptr; }
  int32_t Route() const override { return 0; }
  int32_t Seq() const override { return 0; }
  void SetValue(const std::string&, std::any) override {}
  [[nodiscard]] std::pair<std::shared_ptr<node::Actor>, Error> Spawn(
      node::Creator, std::vector<node::ActorOption>) override {
    return {nullptr, nullptr};
  }
  Error Subscribe(const std::string&, std::vector<int64_t>) override { return nullptr; }
  void Task(std::function<void(node::Context&)>) override {}
  int64_t UID() const override { return uid_; }
  void UnbindActor(const std::string&) override {}
  Error UnbindGate(std::vector<int64_t>) override { return nullptr; }
  Error UnbindNode(std::vector<int64_t>) override { return nullptr; }
  Error Unsubscribe(const std::string&, std::vector<int64_t>) override { return nullptr; }

 private:
  node::Proxy& p_;
  int64_t uid_;
  std::string gid_;
  int64_t cid_;
};

// Records the values passed to RetireHandler so that a test can check both how often the switch
// fired and in which direction. The mutex is there because the sweep may call the handler from its
// own thread; the retire tests run checkIsRetire themselves, with Start held back, and so read the
// vector without it.
class TestMgr : public BaseMgr {
 public:
  // The sweep and the publisher call virtual methods of this class (RetireHandler): they end
  // before its members do, as the base asks of every service built on it.
  ~TestMgr() override { StopTasks(); }
  void RetireHandler(bool on) override {
    std::lock_guard l(mu);
    retire_calls.push_back(on);
  }
  std::mutex mu;
  std::vector<bool> retire_calls;
};

// A user that records what the sweep hands it.
class TestUser : public BaseUser {
 public:
  using BaseUser::BaseUser;
  // Counts the call and then passes it on, so the base's own handling still runs. ToDB below
  // replaces the base's version and only counts.
  std::optional<std::map<std::string, tarn::Dyn>> UpdateDBInfo(const MgrDB& m,
                                                               int32_t op) override {
    db_ops.fetch_add(1);
    return BaseUser::UpdateDBInfo(m, op);
  }
  void ToDB() override { to_db.fetch_add(1); }
  // Atomic because the sweep task raises them on its thread while the test polls them.
  std::atomic<int> db_ops{0}, to_db{0};
};

// A fixed start makes ages and window ends exact: tests move the time with Advance and can hit a
// limit to the second, such as 24 h against 24 h and 1 s.
const tarn::xtime::SysTime kStart{std::chrono::seconds(1'800'000'000)};

// Gives each test a fresh node with a recording proxy, a manager and a user registry, on a real
// Redis. The manager's start timer is kept and not fired, so no sweep or publisher runs behind a
// test's back: a test calls the check methods itself, or fires Timers()[0] to start the tasks.
class BaseAdminTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once per suite, and ActorTest inherits it as a suite of its own. The call
  // is therefore made again when both suites run in one process.
  static void SetUpTestSuite() { tarn::testenv::InitNodeRuntime(); }

  void SetUp() override {
    std::string addr = tarn::testenv::RedisAddr();
    TARN_REQUIRE_SERVICE(!addr.empty(), "TARN_TEST_REDIS_ADDR");
    redis::Config cfg;
    cfg.Addrs = {addr};
    cfg.DB = tarn::testenv::kRedisDbBaseAdmin;  // the stop-server keys are the login tests' too
    auto [h, err] = redis::NewInstance(cfg);
    ASSERT_FALSE(err) << err.Text();
    rc_ = std::make_shared<redis::Client>(h, std::stop_token{});
    // The database outlives the process, so an end time or white list left by an earlier test
    // could open a stop window here. The keys are removed before the manager exists.
    for (const char* k : {"vq-stop_server_ts", "vq-stop_server_white_ip_list",
                          "vq-stop_server_white_uid_list", "vq-stop_server_white_version_list"}) {
      ASSERT_FALSE(rc_->Delete(k));
    }
    // Installs a pointer to a fixture member for the whole process, so TearDown has to take it out
    // again before the fixture is destroyed.
    SetClock(&clock_);

    node::Options o;
    // A new id per test (n1, n2 and so on) keeps the Redis keys built from the node id apart
    // within one run.
    o.id = "n" + std::to_string(++seq_);
    // Differs on purpose from the manager's ModeName: a registered user is bound under both names,
    // and the binding tests look for "battle:x" and "battleapi" separately.
    o.name = "battle:x";
    o.codec = tarn::encoding::Invoke("json");
    // Make fills proxy_ through the factory, so proxy_ can be used from here on and not earlier.
    // It is a plain pointer that the fixture does not delete.
    node_ = node::Node::Make(o, FakeProxy::Factory(&proxy_));
    proxy_->KeepTimers();  // the one Init arms starts the manager; tests run it
    node_->StartLoopForTest();
    // The ids start again at n1 in every run, so the key may still hold "1" from an earlier one,
    // which would retire this node at its first check.
    ASSERT_FALSE(rc_->Delete("retire_conf:battle_" + o.id));

    mgr_ = std::make_unique<TestMgr>();
    // The proxy, the mode name and the Redis client are set before Init, which already arms the
    // start timer on the proxy. The user registry follows after it.
    mgr_->Proxy = &node_->GetProxy();
    mgr_->ModeName = "battleapi";
    mgr_->SetRedisClient(rc_);
    mgr_->Init();
    users_ = std::make_shared<BaseUserMgr>(std::make_shared<MgrDBChan>(1000));
    users_->Init();
    mgr_->SetUserMgr(users_);
  }

  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped at a failed assertion, hence the null
    // checks. The manager goes first because it holds a pointer to the node's proxy. The result of
    // Close is ignored: a test may have closed the manager already.
    if (mgr_) tarn::IgnoreOnTeardown(mgr_->Close());
    mgr_.reset();
    if (node_) {
      node_->Close();
      node_->Destroy();
    }
    // The clock is a member of this fixture and the proxy belonged to the node just destroyed.
    // Both global pointers are cleared so that the next test does not start with dangling ones.
    SetClock(nullptr);
    SetGProxy(nullptr);  // the node is gone
  }

  // A registered user with a session on gate g1.
  std::shared_ptr<TestUser> Online(int64_t uid, const std::string& gid = "g1", int64_t cid = 5) {
    // Adding the user to the map is what counts and binds it; the gate, the connection and the
    // online flag are set afterwards, as a session would set them.
    auto u = std::make_shared<TestUser>(uid, mgr_->ModeName);
    users_->AddUserToMap(uid, u);
    u->SetUserGID(gid);
    u->SetUserCID(cid);
    u->SetOnline(true);
    // The proxy's locator must name the same gate as the user's cached one. Without it the next
    // checkUserState would find no gate for the user and mark it offline.
    proxy_->SetGate(uid, gid);
    return u;
  }

  // Shared by every suite built on this fixture, ActorTest included, so node ids do not repeat
  // within a process.
  static inline int seq_ = 0;
  tarn::testenv::LogCapture logs_;
  // Declared, like the log capture, ahead of the node and the registry. Members are destroyed in
  // reverse order, so both outlive those two.
  tarn::xtime::ManualClock clock_{kStart};
  std::shared_ptr<redis::Client> rc_;
  std::shared_ptr<node::Node> node_;
  FakeProxy* proxy_ = nullptr;
  std::unique_ptr<TestMgr> mgr_;
  std::shared_ptr<BaseUserMgr> users_;
};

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

  // Each of these reads must leave the node retired: "10" begins with a valid value and is still
  // not taken. With the deleted key below that makes four more passes, and the state list still
  // holds its single Hang entry.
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
  // Two reads of "0" add one Work after the one Hang, and the handler has seen true and then
  // false: a pass acts on a change, not on the value it reads.
  EXPECT_EQ(proxy_->States(),
            (std::vector<cluster::State>{cluster::State::Hang, cluster::State::Work}));
  EXPECT_EQ(mgr_->retire_calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(Count(logs_.Messages("info"), "BaseMgr Not Retire str_key: " + key), 1);
}

// The registry refusing the node's new state leaves its records telling the old one: that is
// logged, and the switch itself still takes effect.
TEST_F(BaseAdminTest, RetireLogsANodeStateTheRegistryRefused) {
  // The failure is not cleared again, so both the change to Hang and the later one to Work are
  // refused. Each has to leave its own error line while IsRetire and the handler follow the key.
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
  // This pass only flips the switch. The users go in checkUserState below, which sees the node
  // retired and removes them even though they are online with a valid gate.
  mgr_->checkIsRetire();
  mgr_->checkUserState();
  EXPECT_TRUE(users_->GetAllUidLiist().empty());
  EXPECT_EQ(users_->GetOnlineCount(), 0);
  users_->WaitReleases();  // their bindings go after them
  // Ten users with two bindings each held 20 waits. The count is read only after WaitReleases,
  // because a removal hands the unbinding over and returns before it is done.
  EXPECT_EQ(node_->WaitCount(), 0);
}

// ---- stop-server window ----

TEST_F(BaseAdminTest, WhiteUidListSkipsBadPiecesOncePerPass) {
  int64_t now = NowUnix();
  ASSERT_FALSE(rc_->Set("vq-stop_server_ts", std::to_string(now + 3600)));
  ASSERT_FALSE(rc_->Set("vq-stop_server_white_uid_list", "7,x,9"));
  ASSERT_FALSE(rc_->Set("vq-stop_server_white_ip_list", "1.2.3.4,5.6.7.8"));
  ASSERT_FALSE(rc_->Set("vq-stop_server_white_version_list", "1.0"));
  // The log is not cleared between passes, so the one bad piece "x" gives one line after the first
  // pass and two after the second. The list is {7, 9} both times, which shows that a pass replaces
  // it and does not append to it.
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
  // An offline age of 0 s keeps user 9 clear of the 24 h removal, so what happens to it in this
  // test comes from the stop window alone.
  offline->SetOfflineTime(now);

  // Counts pushes per user since the start of the test, so the numbers grow from pass to pass: 2
  // each after two passes, 3 for user 8 after the third. Each call also checks the kind, route and
  // seq of every push so far.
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
  // The stored end is 60 s after the start, so 61 s is past it. The pass that follows must add no
  // push, and user 8 stays at 3.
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
  // The whole text must be a number that fits: "12x" and the empty string are refused, and so is a
  // value of 20 digits, since the largest int64_t has 19. A negative number is taken as it is. A
  // refused value keeps the stored 5.
  for (const Case& c : std::vector<Case>{{"0", 0, false},
                                         {"-3", -3, false},
                                         {"12x", 5, true},
                                         {"", 5, true},
                                         {"99999999999999999999", 5, true}}) {
    SCOPED_TRACE(c.value);
    // Puts the stored value back to 5 before each case, so that "kept the old value" and "took the
    // new one" can be told apart. The log is cleared after this pass, leaving just the lines of
    // the value under test.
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
  // Offline for 86401 s, one second over the limit; user 2 below sits at exactly 86400 s and shows
  // that the comparison is strict.
  old->SetOfflineTime(now - 24 * 3600 - 1);
  auto edge = users_->AddUser(2);
  edge->SetOfflineTime(now - 24 * 3600);  // exactly 24 h: kept
  auto moved = Online(3, "g1");
  // The user's cached gate is g1 while the locator now says g2. The sweep must take over the
  // locator's answer and leave the user online.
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
  // User 2 was 24 h offline at the first pass already, so the 24 h advance put it far beyond the
  // limit. It does not need the extra second that user 4 does.
  EXPECT_FALSE(users_->IsExist(2));
}

TEST_F(BaseAdminTest, OnlineCounterOnlyForUdataapi) {
  // The key carries the date in local time, so it is built with localtime_r and not from UTC. With
  // the fixture's start in a UTC zone this gives online_20270115.
  std::string key = "online_" + [] {
    std::time_t t = static_cast<std::time_t>(NowUnix());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];  // room for any int, though a date needs 9
    std::snprintf(buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return std::string(buf);
  }();
  // The test clock starts on the same date in every run, so fields of an earlier run would sit
  // under this very key and spoil the size checks.
  ASSERT_FALSE(rc_->Delete(key));
  mgr_->checkUserState();  // empty registry: nothing
  Online(1);
  mgr_->checkUserState();  // not "udataapi": nothing
  EXPECT_EQ(rc_->HGetAll(key).first.size(), 0u);
  mgr_->ModeName = "udataapi";
  mgr_->checkUserState();
  auto [fields, err] = rc_->HGetAll(key);
  ASSERT_FALSE(err);
  // The field is the node id and the second of the write, the value the number of online users. A
  // write 181 s later gets another field, so the hash grows to two entries and the first is not
  // overwritten.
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
  // Has to be set before Start, which runs when the kept timer is fired below. The default 3 s
  // tick would make the two ToDB calls awaited here take much longer.
  mgr_->DBTick = 20ms;
  auto u = Online(1);
  // User 1 is registered and receives its entry through UpdateDBInfo. User 2 is not, so its entry
  // must end in one error line and must not stop the queue. Waiting for two ToDB calls shows that
  // the tick repeats.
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
  // The queue still holds 1000: the newcomer was dropped and no queued event was pushed out for
  // it.
  EXPECT_EQ(mgr_->GetKafkaEventChan()->Size(), 1000u);
  // Without an event bus the publisher takes them and drops them.
  proxy_->Timers()[0]();
  EXPECT_TRUE(Eventually([&] { return mgr_->GetKafkaEventChan()->Size() == 0; }));
  EXPECT_EQ(Count(logs_.Messages("info"), "PublishEvent Topic"), 0);
}

// Uses a bare BaseMgr without the fixture, so there is no proxy, Redis client, queue or registry.
// Each check and Start must return on its own, and the missing registry is reported once over all
// the calls, not once per check.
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
  // The process id makes the topic this run's own, so events of another run do not mix with it.
  std::string prefix = "t" + std::to_string(::getpid()) + ":basemgr";
  std::string topic = tarn::eventbus::kafka::TopicName(prefix, "battle_event");
  {
    // Asks for the topic by appending its name to the control file; it exists once the name shows
    // up in the file with ".done" added. The ofstream is a temporary, closed at the end of its
    // statement, so the line is written out before the polling begins.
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
  // An event with an empty topic goes in ahead of the real one. When the line for "first" appears,
  // this one has had its turn, and the count of 1 below shows that it was not published.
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
  // The format prints a bare "x" line per message whatever the payload holds, so counting line
  // breaks counts messages. The read ends at the end of the topic, or after 20 s. Errors are
  // discarded, so a broker that cannot be reached counts as 0 messages and lets a polling caller
  // try again.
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
  // An empty name tells the caller that the broker or the topic did not come up; the manager then
  // has no bus, so callers must check for it before they publish.
  if (!kafka.Start() || !kafka.Topic(topic)) return "";
  mgr.SetEventBus(kafka_bus::NewEventbus(
      {kafka_bus::WithAddrs({kafka.Addr()}), kafka_bus::WithPrefix(prefix)}));
  return topic;
}

// With the broker down the publisher still empties the queue as fast as events come (the bus
// holds them), so none is dropped; the broker that comes back at the same address gets them all.
TEST_F(BaseAdminTest, PublisherKeepsUpWhileTheBrokerIsDown) {
  tarn::testenv::MockProcess kafka(TARN_KAFKA_MOCK_PROGRAM);
  std::string topic = BusOnOwnBroker(*mgr_, kafka, "down");
  ASSERT_FALSE(topic.empty());
  // Taken down only after the topic was made, and before Start, so the publisher meets a dead
  // broker from its first event.
  ASSERT_TRUE(kafka.Down());
  proxy_->Timers()[0]();  // Start: the publisher runs
  // More than the queue holds, in steps that each leave it empty before the next.
  constexpr int kSteps = 15, kStep = 100;
  // 15 steps of 100 are 1500 events, more than the 1000 slots. Waiting for an empty queue after
  // each step keeps the test from filling it by sheer speed, so a failure here means that the
  // publisher itself waits for the broker.
  for (int step = 0; step < kSteps; ++step) {
    for (int i = 0; i < kStep; ++i) mgr_->PublishEvent("battle_event", tarn::Dyn::Int(i));
    ASSERT_TRUE(Eventually([&] { return mgr_->GetKafkaEventChan()->Size() == 0; }))
        << "the publisher is stuck behind the broker at step " << step;
  }
  EXPECT_EQ(Count(logs_.Messages("error"), "Kafka event channel is full"), 0);
  ASSERT_TRUE(kafka.Up());
  // A long wait with a slow poll: each try starts a kcat process that reads the whole topic, and
  // the bus first has to reach the broker again.
  EXPECT_TRUE(
      Eventually([&] { return KcatCount(kafka.Addr(), topic) == kSteps * kStep; }, 60s, 500ms));
  EXPECT_EQ(Count(logs_.Messages("error"), "Failed to publish kafka event"), 0);
}

// Events still queued when the tasks stop go to the bus, which delivers them as it closes.
TEST_F(BaseAdminTest, StoppingHandsQueuedEventsToTheBus) {
  tarn::testenv::MockProcess kafka(TARN_KAFKA_MOCK_PROGRAM);
  std::string topic = BusOnOwnBroker(*mgr_, kafka, "stop");
  ASSERT_FALSE(topic.empty());
  // Start has not run: the publisher never took them.
  for (int i = 0; i < 10; ++i) mgr_->PublishEvent("battle_event", tarn::Dyn::Int(i));
  mgr_->StopTasks();
  // The bus must be closed before the messages are counted, because closing is what makes it
  // deliver what it still holds.
  ASSERT_FALSE(mgr_->EventBus()->Close());
  EXPECT_EQ(KcatCount(kafka.Addr(), topic), 10);
  // Later events are refused with a line of their own.
  mgr_->PublishEvent("battle_event", tarn::Dyn::Int(10));
  EXPECT_EQ(Count(logs_.Messages("error"), "dropping event: Topic=battle_event, Payload=10"), 1);
}

// ---- session events ----

TEST_F(BaseAdminTest, DisconnectMatrix) {
  // The cached pair is what the user record holds, the other pair what the event carries. The
  // cases expect a disconnect to count when the gates are equal and not empty and the connections
  // are equal or the cached one is 0. This keeps a late event of an old session from marking a
  // user offline who has connected again.
  struct Case {
    const char* name;
    std::string cached_gid;
    int64_t cached_cid;
    std::string gid;
    int64_t cid;
    bool accepted;
  };
  std::vector<Case> cases{
      {"same gate and connection", "g1", 5, "g1", 5, true},
      {"cached connection 0", "g1", 0, "g1", 9, true},
      {"other connection", "g1", 5, "g1", 6, false},
      {"other gate", "g1", 5, "g2", 5, false},
      {"empty event gate", "", 0, "", 0, false},
  };
  int64_t uid = 100;
  int hooks = 0;
  mgr_->AddDisconnectHook([&](NodeContext&) { ++hooks; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case takes a new user, 101 to 105, so neither the registry nor the Redis hash carries
    // anything over from the case before.
    ++uid;
    ASSERT_FALSE(rc_->Delete("uid_" + std::to_string(uid)));
    auto u = Online(uid, c.cached_gid, c.cached_cid);
    // Moves the time so that each accepted case has an offline stamp of its own; a value left from
    // the case before would not match.
    clock_.Advance(1s);
    hooks = 0;
    EventCtx ctx(node_->GetProxy(), uid, c.gid, c.cid);
    // The handler does the bookkeeping and its result says whether the hooks may run. The hooks
    // are a separate step that the test makes itself here.
    bool run = mgr_->EventDisconnectHandler(&ctx);
    if (run) mgr_->runDisconnectHooks(ctx);
    EXPECT_EQ(run, c.accepted);
    EXPECT_EQ(hooks, c.accepted ? 1 : 0);
    EXPECT_EQ(u->IsOnline(), !c.accepted);
    auto [ot, err] = rc_->HGet("uid_" + std::to_string(uid), "offline_time");
    if (c.accepted) {
      EXPECT_EQ(u->GetOfflineTime(), NowUnix());
      EXPECT_EQ(ot, std::to_string(NowUnix()));
      EXPECT_EQ(u->GetUserGID(), "");
      EXPECT_EQ(u->GetUserCID(), 0);
    } else {
      // A refused event must write nothing: the hash was deleted before the case, so the field has
      // to be absent still.
      EXPECT_TRUE(tarn::Is(err, tarn::redis::ErrNil()));
      EXPECT_EQ(u->GetUserGID(), c.cached_gid);
    }
    EXPECT_TRUE(users_->IsExist(uid));  // stays registered and bound
    tarn::IgnoreOnTeardown(rc_->Delete("uid_" + std::to_string(uid)));
  }
}

TEST_F(BaseAdminTest, DisconnectOfUnheldUserFollowsTheLocator) {
  // User 50 is never put in the registry, so there is no cached session and the locator decides.
  // The hooks are held back in one case only, when the locator names a gate other than the
  // event's. An unknown location, a locator error or an event without a gate lets them run.
  struct Case {
    const char* name;
    std::optional<std::string> located;  // none: not located
    bool fail;
    std::string gid;
    bool hooks;
  };
  for (const Case& c : std::vector<Case>{{"not located", std::nullopt, false, "g1", true},
                                         {"moved to another gate", "g2", false, "g1", false},
                                         {"still on this gate", "g1", false, "g1", true},
                                         {"locator fails", std::nullopt, true, "g1", true},
                                         {"event without gate", "g2", false, "", true}}) {
    SCOPED_TRACE(c.name);
    proxy_->ClearGates();
    if (c.located) proxy_->SetGate(50, *c.located);
    if (c.fail) proxy_->FailGate(50);
    EventCtx ctx(node_->GetProxy(), 50, c.gid, 1);
    EXPECT_EQ(mgr_->EventDisconnectHandler(&ctx), c.hooks);
    EXPECT_FALSE(users_->IsExist(50));
  }
  // User id 0 and a null context are both refused, without hooks.
  EventCtx none(node_->GetProxy(), 0, "g1", 1);
  EXPECT_FALSE(mgr_->EventDisconnectHandler(&none));
  EXPECT_FALSE(mgr_->EventDisconnectHandler(nullptr));
}

TEST_F(BaseAdminTest, ConnectAndReconnectRefreshHeldUsersOnly) {
  EventCtx zero(node_->GetProxy(), 0, "g1", 1);
  mgr_->EventConnectHandler(&zero);
  EventCtx stranger(node_->GetProxy(), 77, "g1", 1);
  mgr_->EventConnectHandler(&stranger);
  // Neither event may bind a gate: id 0 is no user, and user 77 is not held here. A connect does
  // not create a record either.
  EXPECT_EQ(zero.binds + stranger.binds, 0);
  EXPECT_FALSE(users_->IsExist(77));

  auto u = std::make_shared<TestUser>(8, "battleapi");
  users_->AddUserToMap(8, u);
  EventCtx conn(node_->GetProxy(), 8, "g3", 12);
  mgr_->EventConnectHandler(&conn);
  EXPECT_EQ(conn.binds, 1);
  EXPECT_TRUE(u->IsOnline());
  EXPECT_EQ(u->GetUserGID(), "g3");
  EXPECT_EQ(u->GetUserCID(), 12);
  EXPECT_EQ(u->GetOfflineTime(), 0);

  EventCtx re(node_->GetProxy(), 8, "g4", 13);
  // A value other than 0, so that the reset to 0 by the reconnect can be seen.
  u->SetOfflineTime(9);
  mgr_->EventReconnectHandler(&re);
  EXPECT_EQ(re.binds, 0);
  EXPECT_EQ(u->GetUserGID(), "g4");
  EXPECT_EQ(u->GetUserCID(), 13);
  EXPECT_EQ(u->GetOfflineTime(), 0);
}

TEST_F(BaseAdminTest, DispatcherReachesEachManagerOnceAndRunsHooksInOrder) {
  // A second manager on the same node. Init has already entered it in the dispatcher, so the
  // explicit call below is the repeat; if that counted twice, "b1" would appear twice in the
  // order.
  TestMgr other;
  other.Proxy = &node_->GetProxy();
  other.ModeName = "second";
  other.SetRedisClient(rc_);
  other.Init();
  defaultBaseEventDispatcher().RegisterMgr(&other);  // twice: still once
  auto users2 = std::make_shared<BaseUserMgr>();
  other.SetUserMgr(users2);

  std::vector<std::string> order;
  mgr_->AddDisconnectHook([&](NodeContext&) { order.push_back("a1"); });
  mgr_->AddDisconnectHook([&](NodeContext&) { order.push_back("a2"); });
  other.AddDisconnectHook([&](NodeContext&) { order.push_back("b1"); });

  // The same user id lives in both registries, each time with gate g1 and connection 1, so one
  // event matches both records and each manager has to mark its own offline.
  auto u1 = Online(5, "g1", 1);
  auto u2 = std::make_shared<TestUser>(5, "second");
  users2->AddUserToMap(5, u2);
  u2->SetUserGID("g1");
  u2->SetUserCID(1);
  u2->SetOnline(true);

  EventCtx ctx(node_->GetProxy(), 5, "g1", 1);
  defaultBaseEventDispatcher().DispatchDisconnect(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_FALSE(u1->IsOnline());
  EXPECT_FALSE(u2->IsOnline());
  // This manager is a local that points at the fixture's node, so it is closed here, before
  // TearDown takes the node down.
  tarn::IgnoreOnTeardown(other.Close());
}

// ---- user registry ----

TEST_F(BaseAdminTest, AddThenRemoveLeavesCountAndBindingsAsTheyWere) {
  int before = users_->GetOnlineCount();
  int64_t wait_before = node_->WaitCount();
  auto u = std::make_shared<TestUser>(11, "battleapi");
  users_->AddUserToMap(11, u);
  EXPECT_EQ(users_->GetOnlineCount(), before + 1);
  EXPECT_EQ(node_->WaitCount(), wait_before + 2);  // under the node's name and the mode name
  EXPECT_EQ(proxy_->Binds(11, "battle:x"), 1);
  EXPECT_EQ(proxy_->Binds(11, "battleapi"), 1);

  users_->AddUserToMap(11, u);  // re-adding: no second count or binding
  EXPECT_EQ(users_->GetOnlineCount(), before + 1);
  EXPECT_EQ(proxy_->BindCalls(), 2);

  // Racing removals unbind once.
  std::vector<std::thread> ts;
  // Four threads remove the same user. Only one may win: the unbind count below must be 2, one per
  // name, and not 8, and the online count must fall by one.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { users_->RemoveUser(11); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(users_->GetOnlineCount(), before);
  users_->WaitReleases();
  EXPECT_EQ(node_->WaitCount(), wait_before);
  EXPECT_EQ(proxy_->Binds(11, "battle:x"), 0);
  EXPECT_EQ(proxy_->Binds(11, "battleapi"), 0);
  EXPECT_EQ(proxy_->UnbindCalls(), 2);

  users_->RemoveUser(12345);  // not held: nothing
  users_->AddUser(13);        // neither counted nor bound, so removing unbinds nothing
  users_->RemoveUser(13);
  users_->WaitReleases();
  EXPECT_EQ(proxy_->UnbindCalls(), 2);
  EXPECT_EQ(users_->GetOnlineCount(), before);
  EXPECT_EQ(users_->GetUserByID(0), nullptr);
  EXPECT_EQ(users_->GetUser(0), nullptr);
}

// A removal takes the user out at once and releases its bindings afterwards, off the caller: the
// locator holds every unbind here, and the removal returns all the same. A record made again for
// the id meanwhile binds only once that release has ended (unbind before bind in the locator), and
// its replies wait for that binding; on the caller (it waits) as without waiting (it queues).
TEST_F(BaseAdminTest, RemovalReleasesOffTheCallerAndANewRecordBindsAfterIt) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "bind without waiting" : "bind on the caller");
    users_->SetBindAsync(async);
    // A user of its own per round, because the recorded operations are compared as a whole list
    // for that id.
    const int64_t uid = async ? 32 : 31;
    users_->AddUserToMap(uid, std::make_shared<TestUser>(uid, "battleapi"));
    // Held only after the first binding is through, so the release of this removal is what gets
    // stuck.
    proxy_->HoldUnbinds(true);
    auto removed = std::async(std::launch::async, [&] { users_->RemoveUser(uid); });
    ASSERT_EQ(removed.wait_for(10s), std::future_status::ready) << "the removal waited";
    EXPECT_FALSE(users_->IsExist(uid));
    // One pending release stands for the user as a whole, although it covers two bindings.
    EXPECT_EQ(users_->ReleasesPending(), 1u);

    auto again = std::make_shared<TestUser>(uid, "battleapi");
    // Runs on a thread of its own because binding on the caller blocks here until the old release
    // ends. The test must not wait for it before it lets the unbinds go, so just the round without
    // waiting checks that the call returns at once.
    auto readded = std::async(std::launch::async, [&] { users_->AddUserToMap(uid, again); });
    std::atomic<bool> replied{false};
    if (async) {
      ASSERT_EQ(readded.wait_for(10s), std::future_status::ready) << "the new record waited";
      EXPECT_TRUE(users_->IsExist(uid));
      again->AfterBinding([&] { replied = true; });
      EXPECT_FALSE(replied.load()) << "a reply went out before the binding";
    }
    proxy_->HoldUnbinds(false);
    readded.wait();
    users_->WaitReleases();
    EXPECT_TRUE(Eventually([&] { return proxy_->Binds(uid, "battleapi") == 1; }));
    // The full list proves the order: both old bindings are undone before the first new one is
    // made. The other way round, the late unbinds could wipe out the new record's bindings.
    EXPECT_EQ(proxy_->Ops(uid), (std::vector<std::string>{
                                    "bind " + std::to_string(uid) + " battle:x",
                                    "bind " + std::to_string(uid) + " battleapi",
                                    "unbind " + std::to_string(uid) + " battle:x",
                                    "unbind " + std::to_string(uid) + " battleapi",
                                    "bind " + std::to_string(uid) + " battle:x",
                                    "bind " + std::to_string(uid) + " battleapi",
                                }));
    EXPECT_EQ(proxy_->Binds(uid, "battle:x"), 1);
    if (async) {
      EXPECT_TRUE(replied.load());
    }
    users_->RemoveUser(uid);
    users_->WaitReleases();
  }
  users_->SetBindAsync(false);
}

// A user bound without waiting keeps itself until its bindings' outcomes are in, and nothing of the
// binding holds it after: once removed and released, the record is gone.
TEST_F(BaseAdminTest, AUserBoundWithoutWaitingIsFreedOnceRemoved) {
  // Nothing holds the locator here, so the bindings are done by the time AddUserToMap returns, and
  // AfterBinding runs its function at once.
  users_->SetBindAsync(true);
  std::weak_ptr<TestUser> weak;
  {
    auto u = std::make_shared<TestUser>(41, "battleapi");
    weak = u;
    users_->AddUserToMap(41, u);
    bool replied = false;
    u->AfterBinding([&] { replied = true; });
    EXPECT_TRUE(replied);
    EXPECT_EQ(proxy_->Binds(41, "battle:x"), 1);
    EXPECT_EQ(proxy_->Binds(41, "battleapi"), 1);
  }
  // The local pointer ended with the block, so the registry's reference is now what keeps the user
  // alive. After the removal and its release a reference still held by the binding code would show
  // as a weak pointer that has not expired.
  EXPECT_FALSE(weak.expired()) << "the registry holds it";
  users_->RemoveUser(41);
  users_->WaitReleases();
  EXPECT_EQ(proxy_->Binds(41, "battleapi"), 0);
  EXPECT_TRUE(weak.expired());
  users_->SetBindAsync(false);
}

// The service's close releases its users many at a time and gives up at its deadline: with the
// locator holding every unbind, the releases still waiting end once it has passed.
TEST_F(BaseAdminTest, RemoveAllGivesUpAtItsDeadline) {
  for (int64_t uid = 60; uid < 70; ++uid) Online(uid);
  proxy_->HoldUnbinds(true);
  auto done = std::async(std::launch::async, [&] {
    // The deadline is on the steady clock, not on the fixture's manual one, so the 100 ms pass by
    // themselves.
    return users_->RemoveAll(std::chrono::steady_clock::now() + 100ms);
  });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // All ten users count as removed although no unbind went through: they leave the registry first,
  // and giving up concerns only the releases.
  EXPECT_EQ(done.get(), 10u);
  EXPECT_TRUE(users_->GetAllUidLiist().empty());
  EXPECT_EQ(users_->ReleasesPending(), 0u);
  EXPECT_EQ(proxy_->UnbindCalls(), 0);
  proxy_->HoldUnbinds(false);
  // The bindings given up on still hold the node's close wait (in a program, until the
  // container's bound): given back here so the test's node closes.
  for (int i = 0; i < 2 * 10; ++i) node_->doneWait(true);
}

TEST_F(BaseAdminTest, SendToUserOfUnknownIdIsNoError) {
  EXPECT_FALSE(users_->SendToUser(404, 2, 201, tarn::Dyn::Text("x")));
  EXPECT_EQ(Count(logs_.Messages("warn"), "user 404 not found,route:2,seq:201,data_type:string"),
            1);
  Online(3);
  EXPECT_FALSE(users_->SendToUser(3, 2, 201, tarn::Dyn::Text("x")));
  auto p = Pushes(*proxy_);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].target, 3);
  // Sent to the user without naming a gate, although g1 is cached. The manager's SendMsg differs:
  // it names the event's gate and targets the connection.
  EXPECT_EQ(p[0].id, "");
  EXPECT_EQ(p[0].kind, tarn::session::Kind::User);
}

TEST_F(BaseAdminTest, UserPushFailuresAndSlowPushesAreLogged) {
  auto u = Online(3);
  // Long enough for the push to count as slow. It still succeeds, so the call returns no error and
  // leaves only the warning.
  proxy_->pushDelayMs = 250;
  EXPECT_FALSE(u->SendMsg(2, 201, tarn::Dyn::Text("x")));
  EXPECT_EQ(Count(logs_.Messages("warn"),
                  "SendMsg slow: uid=3 route=2 seq=201 push_gid=empty kind=user push_cost="),
            1);
  proxy_->pushDelayMs = 0;
  struct Case {
    Error err;
    const char* level;
  };
  // Both errors come back to the caller unchanged and give the same "SendMsg failed" warning. They
  // differ in the second line: a user without a location is logged as info, another failure as
  // error.
  for (const Case& c : std::vector<Case>{{tarn::errors::ErrNotFoundUserLocation, "info"},
                                         {tarn::errors::New("gate down"), "error"}}) {
    logs_.Clear();
    proxy_->FailPush(c.err);
    EXPECT_EQ(u->SendMsg(2, 201, tarn::Dyn::Text("x")).Text(), c.err.Text());
    EXPECT_EQ(Count(logs_.Messages("warn"), "SendMsg failed: uid=3 route=2 seq=201"), 1);
    EXPECT_EQ(Count(logs_.Messages(c.level), "failed to send message to user 3: " + c.err.Text()),
              1);
  }
}

TEST_F(BaseAdminTest, ManagerSendMsgAnswersTheConnection) {
  EventCtx none(node_->GetProxy(), 0, "g1", 4);
  // Without a user id the call fails before it reaches the proxy, so no push is recorded.
  EXPECT_EQ(mgr_->SendMsg(none, 2, 201, tarn::Dyn::Text("x")).Text(), "user 0 not found");
  EXPECT_TRUE(Pushes(*proxy_).empty());
  EventCtx ctx(node_->GetProxy(), 9, "g1", 4);
  EXPECT_FALSE(mgr_->SendMsg(ctx, 2, 201, tarn::Dyn::Text("x")));
  auto p = Pushes(*proxy_);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].id, "g1");
  EXPECT_EQ(p[0].kind, tarn::session::Kind::Conn);
  EXPECT_EQ(p[0].target, 4);
}

TEST_F(BaseAdminTest, ConcurrentLoadsRunTheLoaderOnce) {
  std::atomic<int> runs{0};
  // Lets the eight callers go together, so that they meet in the same load.
  std::latch go(8);
  std::vector<std::future<UserPtr>> got;
  for (int i = 0; i < 8; ++i) {
    got.push_back(std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return users_->LoadUserWithFunc(
          21,
          [&]() -> std::pair<UserPtr, Error> {
            runs.fetch_add(1);
            // The load ends only once the seven others wait for it: a caller that came after
            // its end would load again (one loader at a time is all that is promised).
            EXPECT_TRUE(Eventually([&] {
              return Count(logs_.Messages("info"), "User 21 is being loaded by another task") == 7;
            }));
            auto u = std::make_shared<TestUser>(21, "battleapi");
            users_->AddUserToMap(21, u);
            return {u, nullptr};
          },
          "battle");
    }));
  }
  UserPtr first = got[0].get();
  ASSERT_NE(first, nullptr);
  // The seven that waited get the very pointer the loader returned, not a copy or a record of
  // their own.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].get(), first);
  EXPECT_EQ(runs.load(), 1);

  // A failing loader wakes its waiters with none.
  std::promise<void> entered, release;
  auto failing = std::async(std::launch::async, [&] {
    return users_->LoadUserWithFunc(
        22,
        [&]() -> std::pair<UserPtr, Error> {
          entered.set_value();
          release.get_future().wait();
          return {nullptr, tarn::errors::New("db down")};
        },
        "battle");
  });
  entered.get_future().wait();
  auto waiter = std::async(std::launch::async, [&] {
    return users_->LoadUserWithFunc(
        22,
        []() -> std::pair<UserPtr, Error> {
          return {nullptr, nullptr};
        },
        "battle");
  });
  EXPECT_TRUE(
      Eventually([&] { return Count(logs_.Messages("info"), "User 22 is being loaded") == 1; }));
  release.set_value();
  EXPECT_EQ(failing.get(), nullptr);
  EXPECT_EQ(waiter.get(), nullptr);
  // One error line for two callers: the failure is reported by the one that ran the loader, and
  // the waiter just gets null.
  EXPECT_EQ(Count(logs_.Messages("error"), "[battle] Failed to load user 22: db down"), 1);
  EXPECT_EQ(Count(logs_.Messages("info"), "[battle] User 22 loaded failed"), 1);
}

TEST(BaseUserItems, EveryIdIsCheckedBeforeAnyCall) {
  tarn::testenv::LogCapture logs;
  cfg_data::LoadItemrCfg(std::string(TARN_SOURCE_DIR) + "/jsoncfg/Item.json");
  // The test rests on item 10000 being in the loaded table and 999 not, so the first is checked
  // before anything is concluded from it.
  ASSERT_TRUE(cfg_data::GetItemCfg(10000));
  BaseUser u(7);
  EXPECT_FALSE(u.AddItems({}, 3));  // nothing to change: no call
  // The known item comes first in the list. Were the ids checked while the items are handed on,
  // 10000 could already be taken when 999 is refused; the whole list is checked first, so the
  // change is made for all or for none.
  EXPECT_EQ(u.SubItems({{10000, 1}, {999, 2}}, 3).Text(), "item not found");
  EXPECT_EQ(Count(logs.Messages("info"), "item 999 not found uid 7 reason 3"), 1);
  EXPECT_EQ(Count(logs.Messages("debug"), "sub items"), 0);  // stopped before the call
  // Known ids reach the item service's client (none without an RPC manager).
  EXPECT_TRUE(
      tarn::Is(u.AddItems({{10000, 1}, {10100, 2}}, 3), rpc_admin::ErrRPCClientUnavailable));
  EXPECT_EQ(Count(logs.Messages("debug"), "add items: uid=7, itemlist="), 1);
}

// ---- user actors ----

class TestActor : public BaseUserActor {
 public:
  TestActor(Actor* a, int64_t uid, ActorRegistry<TestActor>* reg, std::atomic<int>* destroyed)
      : BaseUserActor(a, uid, "[TestActor]"), reg_(reg), destroyed_(destroyed) {}
  // Counts the actors that ended. It does not take the processor out of the registry, which keeps
  // the old one until another is registered for the same user.
  void Destroy() override {
    if (destroyed_) destroyed_->fetch_add(1);
  }
  ActorRegistry<TestActor>* reg_;
  std::atomic<int>* destroyed_;
};

// Adds a registry of processors to the fixture. TearDown runs before the members are destroyed, so
// actors that end while the manager and the node close still find both reg_ and destroyed_ alive.
class ActorTest : public BaseAdminTest {
 protected:
  // Spawns the user's actor and registers its processor.
  std::shared_ptr<TestActor> Spawn(int64_t uid) {
    SpawnUserActor(
        node_->GetProxy(), "test_user", "[TestActor]",
        [this](Actor& a, const std::vector<std::any>& args) {
          // SpawnUserActor puts the user id in as the first argument, as an int64_t. any_cast
          // needs exactly that type and throws on another, even on a plain int.
          auto p = std::make_shared<TestActor>(&a, std::any_cast<int64_t>(args.at(0)), &reg_,
                                               &destroyed_);
          reg_.Register(p->UID, p);
          return p;
        },
        uid);
    // The creator has registered the new processor by now, so this finds it. After a failed spawn
    // it would be null, or the processor of an earlier actor of the same user.
    return reg_.Lookup(uid).first;
  }
  ActorRegistry<TestActor> reg_;
  std::atomic<int> destroyed_{0};
};

TEST_F(ActorTest, WaitInsideTheSameActorTimesOutWithTheDeadlockRecord) {
  auto a = Spawn(31);
  ASSERT_NE(a, nullptr);
  std::vector<std::string> order;
  std::mutex mu;
  auto note = [&](const char* s) {
    std::lock_guard l(mu);
    order.push_back(s);
  };
  bool inner_result = true;
  bool outer = a->InvokeAndWaitWithTimeout(
      [&] {
        // The actor is busy with the outer function, so the inner one waits behind it in the queue
        // and cannot start. After 200 ms the inner wait gives up with false, the outer function
        // notes "outer" and ends, and only then does the actor run the inner one.
        inner_result = a->InvokeAndWaitWithTimeout([&] { note("inner"); }, 200ms);
        note("outer");
      },
      // Room for the inner wait and its deadlock record (a stack) on a loaded machine.
      10s);
  EXPECT_TRUE(outer);
  EXPECT_FALSE(inner_result);
  // The outer call may return before the actor has run the inner function, which uses locals of
  // this test. Waiting for both notes also keeps those locals alive long enough.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return order.size() == 2;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
  auto errs = logs_.Messages("error");
  // At that moment both calls count, the outer one running and the inner one queued, so
  // invoke_count is 2. The compared text stops just before the number.
  ASSERT_EQ(Count(errs,
                  "[DeadlockDetect] [TestActor] uid=31 InvokeAndWait timeout (>200ms), "
                  "invoke_count="),
            1);
  for (const auto& e : errs) {
    if (e.find("[DeadlockDetect]") == std::string::npos) continue;
    EXPECT_NE(e.find("possible deadlock!"), std::string::npos);
    EXPECT_NE(e.find("current thread:"), std::string::npos);
    EXPECT_NE(e.find("threads:"), std::string::npos);
    // The dump is cut at 64 * 1024 = 65536 bytes; the extra 1024 leave room for the text around
    // it.
    EXPECT_LE(e.size(), kStackDumpSize + 1024);
  }
  // Polled because the queued wrapper wakes its waiter before it lowers the counter, so the count
  // can lag behind the result for a moment.
  EXPECT_TRUE(Eventually([&] { return a->InvokeCount() == 0; }));
}

TEST_F(ActorTest, RespawnKillsTheOldActorAndKilledActorsRefuseAtOnce) {
  auto first = Spawn(32);
  // The id is still taken, so SpawnUserActor kills the first actor and spawns again. That is the
  // one Destroy counted below.
  auto second = Spawn(32);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(destroyed_.load(), 1);
  EXPECT_TRUE(second->InvokeAndWaitWithTimeout([] {}, 0ns));  // 0: the default 3 s

  auto start = std::chrono::steady_clock::now();
  // The first processor can no longer reach a working actor, so the hand-over fails at once and
  // the 2 s are not spent. The limit of 1 s is real time and also covers the stack dump written
  // with the error.
  EXPECT_FALSE(first->InvokeAndWaitWithTimeout([] {}, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(Count(logs_.Messages("error"), "InvokeAndWait enqueue timeout (>2s)"), 1);
  // A refused call raises the counter and lowers it again before it logs, which is why the line
  // shows invoke_count=0.
  first->InvokeAsync([] {});
  EXPECT_EQ(Count(logs_.Messages("error"),
                  "InvokeAsync enqueue timeout (>3s), invoke_count=0, "
                  "possible actor queue blocked!"),
            1);
  EXPECT_EQ(first->InvokeCount(), 0);
}

TEST_F(ActorTest, InvokeWithoutActorRunsOnTheCaller) {
  bool ran = false;
  // False although the function ran: the result tells whether it ran in the actor, so a caller
  // must not run it again on false.
  EXPECT_FALSE(InvokeActorWithTimeout(reg_, "[TestActor]", 404, 1s, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(
      Count(logs_.Messages("warn"), "[TestActor] actor not found uid=404, executing directly"), 1);
  Spawn(33);
  std::thread::id where;
  // True means that the function has finished, so reading its result afterwards is in order. The
  // thread differs from the caller's, which shows that the actor ran it.
  EXPECT_TRUE(InvokeActorWithTimeout(reg_, "[TestActor]", 33, 1s,
                                     [&] { where = std::this_thread::get_id(); }));
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST_F(ActorTest, RegistryRangeStopsWhenAsked) {
  // Null processors are enough here, since Range and Len never look inside them.
  for (int64_t uid : {41, 42, 43}) reg_.Register(uid, nullptr);
  EXPECT_EQ(reg_.Len(), 3u);
  int visits = 0;
  // Range walks a copy of the entries, so erasing one during the walk does no harm; with the lock
  // held, Unregister would block on it for good. The false ends the walk after one visit, and two
  // of the three entries remain.
  reg_.Range([&](int64_t, const std::shared_ptr<TestActor>&) {
    ++visits;
    reg_.Unregister(41);  // the lock is not held while fn runs
    return false;
  });
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(reg_.Len(), 2u);
}

// The close ends the actors still running; those that ended before (their users removed) are not
// kept for it, so a node that saw many users holds only about as many entries as live actors.
TEST_F(ActorTest, ActorsThatEndedAreNotKeptForTheClose) {
  NodeProxy& proxy = node_->GetProxy();
  // Each new actor finds the list full with an entry that has ended, which is dropped before the
  // new one goes in. The list so stays at one entry through 300 users.
  for (int64_t uid = 1000; uid < 1300; ++uid) {
    ASSERT_NE(Spawn(uid), nullptr);
    ASSERT_TRUE(proxy.Kill("test_user", std::to_string(uid)));  // the user's removal
  }
  for (int64_t uid : {61, 62, 63}) Spawn(uid);
  // The three live actors cannot be dropped, so the list grows to 3 with them; 8 leaves some
  // slack.
  EXPECT_LE(KeptUserActors(proxy), 8u);
  // The 300 kills above were counted too, so the counter starts again for the close.
  destroyed_ = 0;
  KillUserActors(proxy);
  EXPECT_EQ(destroyed_.load(), 3);  // the live ones end, each once
  EXPECT_EQ(KeptUserActors(proxy), 0u);
  for (int64_t uid : {61, 62, 63}) {
    // The actors must be gone from the node as well, not just from the list that was emptied.
    EXPECT_FALSE(proxy.GetActor("test_user", std::to_string(uid)).second);
  }
}

TEST_F(ActorTest, ServiceCloseReleasesUsersAndActorsSoTheNodeWaitEnds) {
  // The node may hold waits of its own, so the test compares with this value and does not expect
  // 0.
  int64_t wait_before = node_->WaitCount();
  for (int64_t uid : {51, 52}) {
    Online(uid);
    Spawn(uid);
  }
  EXPECT_EQ(node_->WaitCount(), wait_before + 6);  // two bindings and one actor each
  tarn::IgnoreOnTeardown(mgr_->Close());
  // Polled because bindings and actors may give back their waits after Close has returned. A wait
  // that stayed would hold up the node's own close.
  EXPECT_TRUE(Eventually([&] { return node_->WaitCount() == wait_before; }));
  EXPECT_EQ(destroyed_.load(), 2);
  EXPECT_TRUE(users_->GetAllUidLiist().empty());
}

}  // namespace
}  // namespace base_admin
