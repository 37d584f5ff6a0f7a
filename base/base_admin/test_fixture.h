// What the service base's tests share: a node whose link operations are recorded instead of sent,
// a manager and a user registry on it, against real Redis (database kRedisDbBaseAdmin).
#pragma once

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

#include "base/base_admin/base_admin.h"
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

using namespace std::chrono_literals;
namespace node = tarn::cluster::node;
namespace cluster = tarn::cluster;

using tarn::testenv::Eventually;

// Gives every test its own node, manager and user registry, wired together in SetUp, with time
// read from a hand-moved clock. Online puts a user in the registry and names the same gate to the
// proxy, so code under test finds the two in agreement. What that code then does is read back from
// the proxy's record through Pushes, or from the counters of TestMgr, TestUser and EventCtx. The
// clock and the global proxy are process-wide pointers, so TearDown clears them after the manager
// and the node have ended.
inline int Count(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  // The comparison adds 0 or 1, so a line counts once however often it holds part: "aa" and "b"
  // searched for "a" give 1. An empty part matches every line.
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

using tarn::testenv::FakeProxy;

// The pushes among the proxy's link operations.
inline std::vector<node::testing::RecordingProxy::Sent> Pushes(FakeProxy& proxy) {
  std::vector<node::testing::RecordingProxy::Sent> out;
  for (auto& s : proxy.Sends()) {
    // Copied out, so the result keeps its size while the proxy goes on recording.
    if (s.op == "push") out.push_back(s);
  }
  return out;
}

// The event context of a session event, as handlers see it.
class EventCtx : public node::Context {
 public:
  // The proxy is held by reference and must outlive the context. The three ids are the values
  // BaseUser::UpdateUserSession takes from a context.
  EventCtx(node::Proxy& p, int64_t uid, std::string gid, int64_t cid)
      : p_(p), uid_(uid), gid_(std::move(gid)), cid_(cid) {}
  int binds = 0;

  // Counting references does nothing here: whoever creates the context owns it, and Release never
  // deletes it.
  void AddRef() override {}
  void Release() override {}
  std::pair<std::shared_ptr<node::Actor>, bool> GetActor(const std::string&,
                                                         const std::string&) override {
    return {nullptr, false};
  }
  // The callback is dropped, so nothing scheduled through this context ever runs; Defer, Invoke
  // and Task drop theirs too.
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
  // A default token has no stop state, so it never reports a requested stop.
  std::stop_token GetContext() const override { return {}; }
  void Defer(std::function<void()>, bool) override {}
  Error Deliver(const cluster::DeliverArgs&) override { return nullptr; }
  Error Disconnect(bool) override { return nullptr; }
  cluster::Event Event() const override { return cluster::Event::Disconnect; }
  std::string GID() const override { return gid_; }
  [[nodiscard]] std::pair<std::string, Error> GetIP() override { return {"", nullptr}; }
  std::any GetValue(const std::string&) const override { return {}; }
  void Invoke(std::function<void()>) override {}
  bool Kill(const std::string&, const std::string&) override { return false; }
  node::Kind Kind() const override { return node::Kind::Event; }
  std::string NID() const override { return ""; }
  // Neither a client nor an error comes back, so a null error does not mean there is a client;
  // Spawn answers the same way.
  [[nodiscard]] std::pair<std::shared_ptr<tarn::transport::Client>, Error> NewMeshClient(
      const std::string&) override {
    return {nullptr, nullptr};
  }
  Error Next() override { return nullptr; }
  // Reports success but leaves the target as the caller had it.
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

class TestMgr : public BaseMgr {
 public:
  // The sweep and the publisher call virtual methods of this class (RetireHandler): they end
  // before its members do, as the base asks of every service built on it.
  ~TestMgr() override { StopTasks(); }
  // Replaces the base's handler without calling it and keeps the calls in order. Hold mu to read
  // retire_calls while the manager's tasks may still run.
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
  std::optional<std::map<std::string, tarn::Dyn>> UpdateDBInfo(const MgrDB& m,
                                                               int32_t op) override {
    // Counted before the base runs, so an op the base only warns about, such as 3, is counted too.
    db_ops.fetch_add(1);
    return BaseUser::UpdateDBInfo(m, op);
  }
  void ToDB() override { to_db.fetch_add(1); }
  std::atomic<int> db_ops{0}, to_db{0};
};

// Whole seconds, so NowUnix returns exactly 1800000000 until a test moves the clock.
inline const tarn::xtime::SysTime kStart{std::chrono::seconds(1'800'000'000)};

class BaseAdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tarn::testenv::InitNodeRuntime(); }

  void SetUp() override {
    std::string addr = tarn::testenv::RedisAddr();
    TARN_REQUIRE_SERVICE(!addr.empty(), "TARN_TEST_REDIS_ADDR");
    redis::Config cfg;
    cfg.Addrs = {addr};
    cfg.DB = tarn::testenv::kRedisDbBaseAdmin;  // the stop-server keys are the login tests' too
    auto [h, err] = redis::NewInstance(cfg);
    // A failed assertion leaves SetUp at once, but TearDown still runs, which is why it checks
    // mgr_ and node_ for null.
    ASSERT_FALSE(err) << err.Text();
    rc_ = std::make_shared<redis::Client>(h, std::stop_token{});
    // Redis keeps these keys between tests and runs, so leftovers are removed before the manager
    // starts.
    for (const char* k : {"vq-stop_server_ts", "vq-stop_server_white_ip_list",
                          "vq-stop_server_white_uid_list", "vq-stop_server_white_version_list"}) {
      ASSERT_FALSE(rc_->Delete(k));
    }
    SetClock(&clock_);

    node::Options o;
    // The counter gives each test in the process its own node id: n1, then n2.
    o.id = "n" + std::to_string(++seq_);
    o.name = "battle:x";
    o.codec = tarn::encoding::Invoke("json");
    // proxy_ is null until Make has run the factory, so nothing may use it earlier.
    node_ = node::Node::Make(o, FakeProxy::Factory(&proxy_));
    proxy_->KeepTimers();  // the one Init arms starts the manager; tests run it
    node_->StartLoopForTest();
    // The counter starts again with the process while Redis keeps its data, so n1 could otherwise
    // meet the key an earlier n1 left.
    ASSERT_FALSE(rc_->Delete("retire_conf:battle_" + o.id));

    mgr_ = std::make_unique<TestMgr>();
    // The proxy, mode name and Redis client are all in place before Init, which already arms a
    // timer.
    mgr_->Proxy = &node_->GetProxy();
    mgr_->ModeName = "battleapi";
    mgr_->SetRedisClient(rc_);
    mgr_->Init();
    users_ = std::make_shared<BaseUserMgr>(std::make_shared<MgrDBChan>(1000));
    users_->Init();
    mgr_->SetUserMgr(users_);
  }

  void TearDown() override {
    if (mgr_) tarn::IgnoreOnTeardown(mgr_->Close());
    // Destroying the manager stops its tasks, so this comes while the node and the registry still
    // exist.
    mgr_.reset();
    if (node_) {
      node_->Close();
      node_->Destroy();
    }
    // clock_ dies with the fixture; without this NowUnix would read a dangling pointer. With null
    // it uses the system clock.
    SetClock(nullptr);
    SetGProxy(nullptr);  // the node is gone
  }

  // A registered user with a session on gate g1.
  std::shared_ptr<TestUser> Online(int64_t uid, const std::string& gid = "g1", int64_t cid = 5) {
    auto u = std::make_shared<TestUser>(uid, mgr_->ModeName);
    // This also counts the user as online, stamps its offline time (1800000000 on an unmoved
    // clock) and starts its node binding.
    users_->AddUserToMap(uid, u);
    u->SetUserGID(gid);
    u->SetUserCID(cid);
    u->SetOnline(true);
    // SendMsg pushes by uid and only logs the gid in the user's record, so the proxy is told the
    // gate separately.
    proxy_->SetGate(uid, gid);
    return u;
  }

  // Static because gtest builds a new fixture object for each test; a plain member would give
  // every node the same id.
  static inline int seq_ = 0;
  tarn::testenv::LogCapture logs_;
  // Declared before the manager and the registry, so it is destroyed after them.
  tarn::xtime::ManualClock clock_{kStart};
  std::shared_ptr<redis::Client> rc_;
  std::shared_ptr<node::Node> node_;
  FakeProxy* proxy_ = nullptr;
  std::unique_ptr<TestMgr> mgr_;
  std::shared_ptr<BaseUserMgr> users_;
};

}  // namespace base_admin
