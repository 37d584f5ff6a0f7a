// The linkers' instance tables follow the registry (a real etcd).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tarn/core/redis/testing.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/internal/link/gate_linker.h"
#include "tarn/internal/link/linker_testing.h"
#include "tarn/internal/link/node_linker.h"
#include "tarn/registry/etcd/etcd.h"
#include "testing/support/eventually.h"
#include "testing/support/services.h"
#include "testing/support/shell.h"

namespace tarn::link {
namespace {

using testenv::Shell;

using namespace std::chrono_literals;
namespace rt = tarn::redis::testing;

using testenv::EtcdAddr;

using testenv::Eventually;

// Builds a record whose name doubles as its kind and alias, so a record named "gatex" is of kind
// "gatex" too. All records share route 20, which the dispatcher test looks up, and one endpoint.
registry::ServiceInstance Ins(std::string name, std::string id, std::string state) {
  registry::ServiceInstance i;
  i.ID = std::move(id);
  i.Name = std::move(name);
  i.Kind = i.Name;
  i.Alias = i.Name;
  i.State = std::move(state);
  i.Routes = {{.ID = 20}};
  i.Endpoint = "drpc://127.0.0.1:1?is_secure=false";
  return i;
}

std::vector<std::string> IDs(const registry::Instances& list) {
  std::vector<std::string> ids;
  for (const auto& i : list) ids.push_back(i->ID);
  return ids;
}

// Each test gets its own etcd namespace, made of the process id and the test's name, so that tests
// and parallel runs do not see one another's records. ctx_ is a default token that can never be
// stopped, so the registry calls made with it are not cancelled from here.
class RegistryWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TARN_REQUIRE_SERVICE(!EtcdAddr().empty(), "TARN_TEST_ETCD_ADDR");
    ns_ = "linker" + std::to_string(::getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    namespace e = registry::etcd;
    reg_ = e::NewRegistry({e::WithAddrs({EtcdAddr()}), e::WithNamespace(ns_),
                           e::WithRetryInterval(10s), e::WithTimeout(3s), e::WithDialTimeout(5s)});
    // Only the instance id and the registry are set. Codec, locator, encryptor and signer stay
    // null, since these tests neither pack messages nor locate users.
    auto opts = std::make_shared<Options>();
    opts->InsID = "self";
    opts->Registry = reg_;
    opts_ = opts;
  }
  void TearDown() override {
    if (reg_) tarn::IgnoreOnTeardown(reg_->Close());
    // ns_ is still empty when SetUp ended before naming the namespace, and then there is nothing
    // to delete. Otherwise the keys are removed only after the registry has been closed.
    if (!ns_.empty()) {
      Shell("ETCDCTL_API=3 etcdctl --endpoints " + EtcdAddr() + " del --prefix /" + ns_ + "/ 2>&1");
    }
  }

  std::string ns_;
  std::shared_ptr<registry::etcd::EtcdRegistry> reg_;
  std::shared_ptr<const Options> opts_;
  testing::Net net_;
  std::stop_source stop_;
  std::stop_token ctx_;
};

// The instances are registered before the watch starts, so the table has to pick up those already
// there and not just later changes. The lists from FetchGateList are then compared with the table,
// and one gate is taken away to see it leave while the other stays.
TEST_F(RegistryWatchTest, GateTablesFollowRegistrations) {
  GateLinker linker(stop_.get_token(), opts_,
                    std::make_shared<testing::RecordingGateBuilder>(net_));
  ASSERT_FALSE(reg_->Register(ctx_, Ins("gate", "g1", "work")));
  ASSERT_FALSE(reg_->Register(ctx_, Ins("gate", "g2", "hang")));
  ASSERT_FALSE(reg_->Register(ctx_, Ins("node", "n1", "work")));
  linker.WatchClusterInstance();
  EXPECT_TRUE(Eventually([&] { return linker.Has("g1") && linker.Has("g2"); }));
  EXPECT_FALSE(linker.Has("n1"));

  auto [all, err] = linker.FetchGateList(ctx_);
  ASSERT_FALSE(err);
  EXPECT_THAT(IDs(all), ::testing::UnorderedElementsAre("g1", "g2"));
  // The states are alternatives: g2 is in "hang" and matches the first, while g1 in "work" matches
  // neither and is left out.
  auto [hung, herr] = linker.FetchGateList(ctx_, {cluster::State::Hang, cluster::State::Busy});
  ASSERT_FALSE(herr);
  EXPECT_THAT(IDs(hung), ::testing::ElementsAre("g2"));

  ASSERT_FALSE(reg_->Deregister(ctx_, Ins("gate", "g1", "work")));
  EXPECT_TRUE(Eventually([&] { return !linker.Has("g1"); }));
  EXPECT_TRUE(linker.Has("g2"));
}

TEST_F(RegistryWatchTest, NodeTablesFollowRegistrationsAndListsNodesThenMesh) {
  NodeLinker linker(stop_.get_token(), opts_,
                    std::make_shared<testing::RecordingNodeBuilder>(net_));
  ASSERT_FALSE(reg_->Register(ctx_, Ins("mesh", "m1", "work")));
  ASSERT_FALSE(reg_->Register(ctx_, Ins("node", "n1", "work")));
  ASSERT_FALSE(reg_->Register(ctx_, Ins("node", "n2", "busy")));
  linker.WatchClusterInstance();
  EXPECT_TRUE(Eventually([&] { return linker.Has("n1") && linker.Has("n2"); }));
  EXPECT_FALSE(linker.Has("m1"));  // mesh instances are listed, never dispatched to

  auto [all, err] = linker.FetchNodeList(ctx_);
  ASSERT_FALSE(err);
  auto ids = IDs(all);
  // An ASSERT, because the iterator range of two and the index 2 below would run past the end of a
  // shorter list.
  ASSERT_EQ(ids.size(), 3u);
  // The two nodes may come in either order, but both must stand before the mesh instance, which is
  // third.
  EXPECT_THAT(std::vector<std::string>(ids.begin(), ids.begin() + 2),
              ::testing::UnorderedElementsAre("n1", "n2"));
  EXPECT_EQ(ids[2], "m1");
  auto [working, werr] = linker.FetchNodeList(ctx_, {cluster::State::Work});
  ASSERT_FALSE(werr);
  // The state filter applies to both kinds: n2 is "busy" and drops out, while the mesh instance m1
  // is in "work" and stays.
  EXPECT_THAT(IDs(working), ::testing::UnorderedElementsAre("n1", "m1"));

  // A state change re-registers the instance: the route's choice follows.
  ASSERT_FALSE(reg_->Register(ctx_, Ins("node", "n1", "hang")));
  // The new state arrives through the watch, so the route is looked up afresh on each try. An
  // error from the lookup or the choice counts as not yet. Once n1 is in "hang", n2 is the one
  // node the choice may give.
  EXPECT_TRUE(Eventually([&] {
    auto [route, rerr] = linker.Dispatcher().FindRoute(20);
    if (rerr) return false;
    auto [id, name, merr] = route->ModuloOneNode(1);
    return !merr && id == "n2";
  }));
}

// What a linker lists vouches for a peer's handshake: only a record under exactly its kind's name
// counts, not one under a name that only begins with it.
TEST_F(RegistryWatchTest, ListsOnlyRecordsUnderExactlyTheKindsName) {
  GateLinker gate(stop_.get_token(), opts_, std::make_shared<testing::RecordingGateBuilder>(net_));
  NodeLinker node(stop_.get_token(), opts_, std::make_shared<testing::RecordingNodeBuilder>(net_));
  for (const char* name : {"gate", "gatex", "node", "nodex"}) {
    ASSERT_FALSE(reg_->Register(ctx_, Ins(name, std::string(name) + "-1", "work")));
  }
  // A record whose id does not resemble its name, so the result for it cannot come from matching
  // the id.
  ASSERT_FALSE(reg_->Register(ctx_, Ins("gatex", "shared", "work")));
  gate.WatchClusterInstance();
  node.WatchClusterInstance();
  // Has answers true for these longer names as well, because the table takes what the watch
  // delivers. Waiting for them makes sure the look-alike records have arrived before Lists is
  // expected to refuse them; otherwise a false below could just mean they were still on their way.
  ASSERT_TRUE(Eventually([&] { return gate.Has("gatex-1") && node.Has("nodex-1"); }));
  struct Case {
    const char* id;
    bool gateLists, nodeLists;
  };
  // The expected answers differ by linker: "gate-1" is listed by the gate linker alone and
  // "node-1" by the node linker alone. The "gatex" and "nodex" records are listed by neither, and
  // "nobody" was never registered.
  for (const Case& c : std::vector<Case>{{"gate-1", true, false},
                                         {"gatex-1", false, false},
                                         {"shared", false, false},
                                         {"node-1", false, true},
                                         {"nodex-1", false, false},
                                         {"nobody", false, false}}) {
    EXPECT_EQ(gate.Lists(c.id), c.gateLists) << c.id;
    EXPECT_EQ(node.Lists(c.id), c.nodeLists) << c.id;
  }
  ASSERT_FALSE(reg_->Deregister(ctx_, Ins("gate", "gate-1", "work")));
  // Lists follows removals too, so an instance that has deregistered stops being vouched for.
  EXPECT_TRUE(Eventually([&] { return !gate.Lists("gate-1"); }));
}

// Runs the same steps on both linkers: watch, see one instance, close, register a second, and
// check that the closed linker's table stays as it was. A separate watcher on the same registry
// shows that the second registration really was sent out.
TEST_F(RegistryWatchTest, CloseEndsTheInstanceWatchesOfBothLinkers) {
  GateLinker gate(stop_.get_token(), opts_, std::make_shared<testing::RecordingGateBuilder>(net_));
  NodeLinker node(stop_.get_token(), opts_, std::make_shared<testing::RecordingNodeBuilder>(net_));
  struct Case {
    std::string kind;
    std::function<void()> watch, close;
    std::function<bool(const std::string&)> has;
  };
  // Wraps the two linkers, which are of different types, behind the same three functions so that
  // one loop can drive both.
  std::vector<Case> cases = {
      {"gate", [&] { gate.WatchClusterInstance(); }, [&] { gate.Close(); },
       [&](const std::string& id) { return gate.Has(id); }},
      {"node", [&] { node.WatchClusterInstance(); }, [&] { node.Close(); },
       [&](const std::string& id) { return node.Has(id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_FALSE(reg_->Register(ctx_, Ins(c.kind, c.kind + "1", "work")));
    c.watch();
    ASSERT_TRUE(Eventually([&] { return c.has(c.kind + "1"); }));
    // A second watcher of the same kind sees what the registry sends after the close.
    auto [witness, werr] = reg_->Watch(ctx_, c.kind);
    ASSERT_FALSE(werr);
    // Takes the list that exists now off the witness, so that the Next after the close returns the
    // one with the second instance.
    ASSERT_FALSE(witness->Next().second);  // the current list

    c.close();
    // Closed twice on purpose: a repeated Close has to be harmless, and the count after the loop
    // includes it.
    c.close();
    ASSERT_FALSE(reg_->Register(ctx_, Ins(c.kind, c.kind + "2", "work")));
    // Once this returns both ids, the registry has sent the change, so an absent second instance
    // in the linker's table is not just a registration still under way.
    auto [list, nerr] = witness->Next();
    ASSERT_FALSE(nerr);
    EXPECT_THAT(IDs(list), ::testing::UnorderedElementsAre(c.kind + "1", c.kind + "2"));
    EXPECT_FALSE(c.has(c.kind + "2"));  // the closed linker's table no longer follows
    // Closing stops the updates but does not empty the table, so the first instance is still
    // there.
    EXPECT_TRUE(c.has(c.kind + "1"));
    c.watch();  // after the close: starts nothing, and is not fatal
    tarn::IgnoreOnTeardown(witness->Stop());
  }
  // Two linkers closed twice each make 2 * 2 = 4. Both builders count into the shared net_, and
  // the linkers' destructors have not run yet at this point.
  EXPECT_EQ(net_.closes, 4);  // every Close closes the builder again; it does nothing then
}

}  // namespace
}  // namespace tarn::link
