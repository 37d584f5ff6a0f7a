// The RPC manager against a fake node proxy (node list, user binding, mesh clients) and real gRPC
// on loopback: the service table, resolution, the client cache, calls with deadline and retry,
// in-process calls and the parts of asynchronous RPC that need no second node.
#include "base/rpc_admin/rpc_admin.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "base/rpc_admin/call.h"
#include "base/rpc_admin/local_conn.h"
#include "proto/pb/grpc/battlemgr_api.h"
#include "ss_battle.grpc.pb.h"
#include "ss_game.grpc.pb.h"
#include "ss_game.pb.h"
#include "tarn/cluster/node/node.h"
#include "tarn/cluster/node/testing_test.h"
#include "tarn/encoding/registry.h"
#include "tarn/errors/errors.h"
#include "tarn/task/task.h"
#include "tarn/transport/grpc/grpc.h"
#include "tarn/transport/grpc/status.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"
#include "testing/support/node.h"
#include "testing/support/proxy.h"

namespace rpc_admin {
namespace {

namespace node = tarn::cluster::node;
namespace registry = tarn::registry;
using namespace std::chrono_literals;
using tarn::cluster::State;

using tarn::testenv::FakeProxy;

// A peer ItemApi on loopback: counts calls, can fail or be slow.
class ItemApi final : public pb::ItemApi::Service {
 public:
  ::grpc::Status SSOpUserItem(::grpc::ServerContext*, const pb::OpItemReq* req,
                              pb::OpItemRes* res) override {
    // Counted before the sleep and before the failure, so slow and failed calls count as well.
    // Tests that compare this total with their attempts rely on it.
    ++calls;
    if (sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs.load()));
    if (fail) return ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "down");
    res->set_uid(req->uid());
    return ::grpc::Status::OK;
  }
  // These three are atomic because the server's threads use them while the test thread reads or
  // changes them.
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::atomic<int> sleepMs{0};
};

// The battle manager's service as this node serves it: records what reaches it.
class BattleMgr final : public tarn::pbgrpc::UnimplementedBattleMgrApiServer {
 public:
  ::grpc::Status SSOnUserLogin(::grpc::ServerContext*, const pb::SSOnUserLoginReq* req,
                               pb::SSCommonRes* res) override {
    // The address is kept to be compared with the caller's request, not to be read through: the
    // request may be gone once the call returns. The uid is copied out for that reason.
    seen = req;
    seenUID = req->uid();
    res->set_code(static_cast<int32_t>(req->uid()));
    res->set_message("hello");
    return ::grpc::Status::OK;
  }
  const pb::SSOnUserLoginReq* seen = nullptr;
  int64_t seenUID = 0;
};

// A gRPC server on 127.0.0.1 with a free port.
class Loopback {
 public:
  // Starts serving at once. When the server can't start, server_ is null or port_ stays 0, and
  // ok() reports either. The service is borrowed, so it must outlive this object.
  explicit Loopback(::grpc::Service* service, const std::string& addr = "127.0.0.1:0") {
    ::grpc::ServerBuilder b;
    b.AddListeningPort(addr, ::grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(service);
    server_ = b.BuildAndStart();
  }
  ~Loopback() {
    // A deadline of now cancels calls that still run instead of waiting for them, so a sleeping
    // handler's client does not hold up the shutdown for long.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }
  bool ok() const { return server_ && port_ > 0; }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
};

using ItemStub = pb::ItemApi::StubInterface;
using ItemCall = std::pair<pb::OpItemRes, Error>;

// Gives each test a loopback ItemApi, a node "12" with a fake proxy, and a manager on that proxy.
// A test first lists nodes with proxy_->Mesh and then calls. Whatever node the manager picks, the
// connection goes to the one loopback server, so the choice of node is read from proxy_->Targets()
// or from the resolved target, never from the server.
class RPCMgrTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tarn::testenv::InitNodeRuntime(); }

  void SetUp() override {
    // The server must run before Make, which builds the clients' target from its address.
    server_ = std::make_unique<Loopback>(&items_);
    ASSERT_TRUE(server_->ok());
    Make("12");
  }

  // Also called by tests that need another node id or other options. It replaces node, proxy and
  // manager, so mesh entries and bindings made earlier are gone and proxy_ points to the new
  // proxy, while the server and the captured logs stay.
  void Make(const std::string& id, RPCMgrOptions opts = {}) {
    // The old manager holds a bare pointer to the old node's proxy, so it has to go before node_
    // is assigned and the old node is dropped.
    mgr_.reset();
    node::Options o;
    o.id = id;
    o.name = "battle";
    o.codec = tarn::encoding::Invoke("proto");
    node_ = node::Node::Make(o, FakeProxy::Factory(&proxy_));
    // Every node is the one loopback server.
    proxy_->SetMeshClients([transporter = tarn::transport::grpc::NewTransporter(),
                            addr = server_->Address()](const std::string&) {
      std::this_thread::sleep_for(2ms);  // widens the window of concurrent first calls
      return transporter->NewClient("direct://" + addr);
    });
    mgr_ = std::make_unique<RPCMgr>(proxy_, opts);
  }

  // One SSOpUserItem call through the stub.
  static Invoke<ItemStub, pb::OpItemRes> OpItem(int64_t uid, std::atomic<int>* attempts = nullptr) {
    // The manager runs this function once for each attempt, so attempts counts tries on the
    // caller's side, while items_.calls counts what arrived at the server. The two differ when a
    // call never leaves.
    return [uid, attempts](::grpc::ClientContext& cc, ItemStub& c) -> ItemCall {
      if (attempts) ++*attempts;
      pb::OpItemReq req;
      req.set_uid(uid);
      pb::OpItemRes res;
      return Reply(cc, c.SSOpUserItem(&cc, req, &res), res);
    };
  }

  // Members are destroyed from the last to the first: the manager before the node whose proxy it
  // uses, the server before the service it borrows, and the log capture after all of them.
  tarn::testenv::LogCapture logs_;
  ItemApi items_;
  std::unique_ptr<Loopback> server_;
  std::shared_ptr<node::Node> node_;
  FakeProxy* proxy_ = nullptr;
  std::unique_ptr<RPCMgr> mgr_;
};

// Host names resolve through the system's resolver: gRPC's own (c-ares) leaves a few bytes behind
// at exit, which the leak checker reports. Set before gRPC starts.
[[maybe_unused]] const bool kNativeDns = ::setenv("GRPC_DNS_RESOLVER", "native", 1) == 0;

// A port of 127.0.0.1 nothing listens on (one a server just gave up).
int RefusedPort() {
  // The service is declared before the server so that the server stops first. The port number is
  // copied out for the caller before the server shuts down and gives the port up.
  ItemApi none;
  Loopback gone(&none);
  return gone.Port();
}

// What WaitSendable tells of a connection of each kind the transport makes: to one IP address,
// balanced over IP addresses (round robin), and to a host name. Against ports that refuse no call
// can go out: none is sendable, by the deadline. A service that stops is not sendable until it
// serves again on its port, and then is, once its connection is made again.
TEST(WaitSendable, RefusedAndRestartedEndpoints) {
  // target builds the channel's address from the port that serves and one that refuses; the
  // unbalanced cases ignore the second. balanced turns on round robin, without which a list of
  // addresses would be tried in order and one used.
  struct Case {
    const char* name;
    std::function<std::string(int port, int refused)> target;
    bool balanced;
  };
  auto p = [](int port) { return std::to_string(port); };
  const Case cases[] = {
      {"one IP", [&](int port, int) { return "ipv4:127.0.0.1:" + p(port); }, false},
      {"balanced IPs",
       [&](int port, int refused) {
         // One of the two addresses refuses even while the server runs, so this case also shows
         // that a single live endpoint is enough to make the channel sendable.
         return "ipv4:127.0.0.1:" + p(port) + ",127.0.0.1:" + p(refused);
       },
       true},
      {"host name", [&](int port, int) { return "localhost:" + p(port); }, false},
  };
  // The short limit is for waits expected to fail, which use up their whole time; the long one is
  // for waits expected to succeed, which end as soon as the connection is up.
  auto soon = [] { return std::chrono::system_clock::now() + 300ms; };
  auto later = [] { return std::chrono::system_clock::now() + 20s; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::grpc::ChannelArguments args;
    if (c.balanced) args.SetLoadBalancingPolicyName("round_robin");
    const int refused = RefusedPort();
    // Here the serving port is replaced by a second refused one, so in the balanced case both
    // addresses refuse.
    auto none = ::grpc::CreateCustomChannel(c.target(RefusedPort(), refused),
                                            ::grpc::InsecureChannelCredentials(), args);
    EXPECT_FALSE(WaitSendable(none, soon()));

    ItemApi items;
    auto server = std::make_unique<Loopback>(&items);
    ASSERT_TRUE(server->ok());
    const int port = server->Port();
    auto ch = ::grpc::CreateCustomChannel(c.target(port, refused),
                                          ::grpc::InsecureChannelCredentials(), args);
    // Makes a new stub for each call but keeps the channel, so the call after the restart proves
    // that the same channel recovered.
    auto call = [&] {
      ::grpc::ClientContext cc;
      cc.set_deadline(later());
      pb::OpItemReq req;
      pb::OpItemRes res;
      return pb::ItemApi::NewStub(ch)->SSOpUserItem(&cc, req, &res).ok();
    };
    ASSERT_TRUE(WaitSendable(ch, later()));
    EXPECT_TRUE(call());

    server.reset();
    // The channel may count as ready for a moment after the server has gone, and WaitSendable then
    // still says yes. So the question is repeated until it says no.
    EXPECT_TRUE(tarn::testenv::Eventually([&] { return !WaitSendable(ch, soon()); }));
    // Takes the same port again, since the channel's target is fixed, and serves the same items
    // object. Its counter therefore runs across both servers: one call before the stop and one
    // after make 2.
    server = std::make_unique<Loopback>(&items, "127.0.0.1:" + p(port));
    ASSERT_TRUE(server->ok());
    EXPECT_TRUE(WaitSendable(ch, later()));
    EXPECT_TRUE(call());
    EXPECT_EQ(items.calls, 2);
  }
}

// An in-process client goes out on no connection and is always sendable; a target without an
// address never is.
TEST(WaitSendable, InProcessAndNoAddress) {
  // A null channel stands for an in-process client. The deadline is already reached, so the answer
  // has to come without any wait.
  EXPECT_TRUE(WaitSendable(nullptr, std::chrono::system_clock::now()));
  auto [client, err] = tarn::transport::grpc::NewTransporter()->NewClient("direct://nowhere");
  ASSERT_FALSE(err) << err.Text();
  const auto before = std::chrono::steady_clock::now();
  // The deadline lies 20 s ahead but the check below allows 10 s, so the refusal must come from
  // the missing address and not from the time running out.
  EXPECT_FALSE(WaitSendable(client->Conn(), std::chrono::system_clock::now() + 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "waited for an address";
}

TEST(RPCTable, ServicesNamesAndKinds) {
  const auto& table = MapRPCConn();
  // The size is pinned, as is the number of storage services below. Adding or removing a service
  // in the table means changing 28, and 13 too if its name ends in "db".
  ASSERT_EQ(table.size(), 28u);
  int meshDB = 0;
  for (const auto& [name, build] : table) {
    if (inferServiceKind(name) == kMeshDB) ++meshDB;
    // A gRPC channel does not connect until it is used, so each builder can be tried on a port
    // without a server. What is checked is that it yields a client at all.
    EXPECT_TRUE(build(::grpc::CreateChannel("127.0.0.1:9", ::grpc::InsecureChannelCredentials()))
                    .has_value())
        << name;
  }
  EXPECT_EQ(meshDB, 13);
  auto item = table.at("itemapi")(
      ::grpc::CreateChannel("127.0.0.1:9", ::grpc::InsecureChannelCredentials()));
  // The table hands out clients with their type hidden. ClientAs gives the stub back for the right
  // interface and null for another, so callers must test the result.
  EXPECT_TRUE(ClientAs<pb::ItemApi::StubInterface>(item));
  EXPECT_FALSE(ClientAs<pb::GameApi::StubInterface>(item));

  struct Case {
    std::string in, want;
  } cases[] = {{"BattleMgrApi-12", "battlemgrapi"},
               {"ItemDB", "itemdb"},
               {"itemdb-7", "itemdb"},
               {"", ""},
               {"-12", ""},
               {"GAMEAPI", "gameapi"}};
  // The normal form is lower case without the "-id" suffix: "BattleMgrApi-12" gives
  // "battlemgrapi". "-12" has nothing before the dash and gives an empty name, which resolution
  // refuses as an invalid type.
  for (const auto& c : cases) EXPECT_EQ(normalizeRPCType(c.in), c.want) << c.in;
  // The name "db" by itself already counts as storage, while "d" is shorter than that ending and
  // must fall to the node kind without trouble.
  EXPECT_EQ(inferServiceKind("db"), kMeshDB);
  EXPECT_EQ(inferServiceKind("d"), kNodeAPI);
  EXPECT_EQ(inferServiceKind("itemapi"), kNodeAPI);
}

TEST(RPCTable, ErrorsWrapTheirValues) {
  // The detail follows the fixed text after a colon, and tarn::Is still finds the wrapped value.
  // Callers can test for the kind of error whatever the detail says.
  Error e = wrapRPCError(ErrRPCServiceNodeUnavailable, "service=teamapi");
  EXPECT_EQ(e.Text(), "rpc service node unavailable: service=teamapi");
  EXPECT_TRUE(tarn::Is(e, ErrRPCServiceNodeUnavailable));
  EXPECT_FALSE(tarn::Is(e, ErrInvalidRPCType));

  // A bad option shows up when the options are built, not when WithTimeout is called, so a call
  // can refuse it before doing any other work.
  auto [o, err] = buildCallOptions({WithTimeout(-1s)});
  EXPECT_EQ(err.Text(), "invalid rpc timeout: timeout=-1s");
  EXPECT_TRUE(tarn::Is(err, ErrInvalidRPCTimeout));
  auto [d, derr] = buildCallOptions({});
  EXPECT_FALSE(derr);
  // Zero means that no time-out was chosen; the call then uses the manager's default. A retry
  // count of 0 still leaves the one first attempt, and the backoff matters once retries are asked
  // for.
  EXPECT_EQ(d.timeout, 0ns);
  EXPECT_EQ(d.retryCount, 0);
  EXPECT_EQ(d.retryBackoff, 50ms);
}

TEST(RPCTable, AsyncRoutes) {
  struct Case {
    std::string nid;
    int32_t route;
    bool ok;
  } cases[] = {{"12", 10012, true},
               {"+7", 10007, true},
               {"-5", 9995, true},
               {"0", 10000, true},
               {"abc", 0, false},
               {"", 0, false},
               {" 12", 0, false},
               {"12a", 0, false},
               {"-", 0, false},
               {"2147483648", 0, false},
               {"99999999999999999999", 0, false},
               // 10000 + INT32_MAX wraps in 32 bits.
               {"2147483647", static_cast<int32_t>(10000u + 2147483647u), true},
               {"-2147483648", -2147473648, true}};
  // A route is 10000 plus the node id: "12" gives 10012 and "-5" gives 9995. The whole text must
  // be a number that fits 32 bits, sign allowed, so " 12", "12a" and 2147483648 fail. The largest
  // id wraps to -2147473649, while the smallest plus 10000 gives -2147473648 without wrapping. For
  // a refused id the route is not compared.
  for (const auto& c : cases) {
    auto [route, err] = asyncRouteForNodeID(c.nid);
    EXPECT_EQ(!err, c.ok) << c.nid;
    if (c.ok) {
      EXPECT_EQ(route, c.route) << c.nid;
    }
  }
}

TEST_F(RPCMgrTest, ResolvesByServiceAndByUser) {
  // The nodes are added out of order on purpose. The manager's list comes back as 11, 12, 13, and
  // the picks by uid and by turn below depend on that order.
  proxy_->Mesh("13", {"itemapi-13"});
  proxy_->Mesh("11", {"ItemApi-11", "logindb"});
  proxy_->Mesh("12", {"ItemApi-12", "itemapi-12"});
  proxy_->Mesh("14", {"itemapi-14"}, "busy");
  proxy_->Mesh("15", {"itemapi-15"}, "work", "node");

  // With three usable nodes, 7 % 3 = 1 picks the second, "12". The mixed-case name comes back
  // normalized in the service and in the cache key.
  auto [t7, e7] = mgr_->resolveTargetByUID({}, 7, "ItemApi");
  ASSERT_FALSE(e7) << e7.Text();
  EXPECT_EQ(t7.service, "itemapi");
  EXPECT_EQ(t7.target, "direct://12");
  EXPECT_EQ(t7.cacheKey, "itemapi-12");
  EXPECT_EQ(t7.nid, "12");
  // A negative uid must also give an index within the list: -1 modulo 3 is brought up to 2, which
  // is "13". A plain C++ remainder would be -1.
  EXPECT_EQ(mgr_->resolveTargetByUID({}, -1, "itemapi").first.nid, "13");

  std::vector<std::string> rr;
  // The turn starts at the first node although two lookups by uid came before, so those don't move
  // it. The fourth pick wraps back to "11".
  for (int i = 0; i < 4; ++i) rr.push_back(mgr_->resolveTargetByService({}, "itemapi").first.nid);
  EXPECT_EQ(rr, (std::vector<std::string>{"11", "12", "13", "11"}));
  auto [ids, ierr] = mgr_->ensureServiceNodes({}, "itemapi");
  EXPECT_EQ(ids, (std::vector<std::string>{"11", "12", "13"}));  // duplicates once, busy/node out
  EXPECT_EQ(proxy_->Fetches(), 1);                               // fresh for 17 s

  // The user's own binding wins, even outside the list.
  proxy_->SetNode(7, "19");
  // Without the binding, uid 7 would again go to "12". Node "19" is in no list, so the binding is
  // taken without checking it against the mesh.
  EXPECT_EQ(mgr_->resolveTargetByUID({}, 7, "itemapi").first.target, "direct://19");

  // Storage services are reached by name through discovery, not through a chosen node. The uid
  // plays no part, the node id stays empty, and the cache key is the bare service name, so all
  // users share one client.
  for (std::string name : {"ItemDB", "itemdb-7"}) {
    for (int64_t uid : {int64_t{7}, int64_t{-3}}) {
      auto [t, err] = mgr_->resolveTargetByUID({}, uid, name);
      ASSERT_FALSE(err);
      EXPECT_EQ(t.service, "itemdb");
      EXPECT_EQ(t.target, "discovery://itemdb");
      EXPECT_EQ(t.cacheKey, "itemdb");
      EXPECT_EQ(t.nid, "");
    }
  }

  EXPECT_EQ(mgr_->resolveTargetByService({}, "").second, ErrInvalidRPCType);
  EXPECT_EQ(mgr_->resolveTargetByUID({}, 1, "-x").second, ErrInvalidRPCType);
  // The type is checked before the node id: with both empty, as in the next check, the type's
  // error is the one returned.
  EXPECT_EQ(mgr_->resolveTargetByNID("itemapi", "").second, ErrEmptyRPCNodeID);
  EXPECT_EQ(mgr_->resolveTargetByNID("", "").second, ErrInvalidRPCType);
}

TEST_F(RPCMgrTest, ServiceWithoutNodesFetchesEveryTime) {
  proxy_->Mesh("11", {"itemapi-11"});
  // Taken as a base so that just the fetches of the calls below count: three by service and one by
  // user make 4. An unknown service is looked up anew each time, so one that has just started is
  // found by the next call.
  int before = proxy_->Fetches();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(mgr_->resolveTargetByService({}, "teamapi").second.Text(),
              "rpc service node unavailable: service=teamapi");
  }
  EXPECT_EQ(mgr_->resolveTargetByUID({}, 7, "teamapi").second.Text(),
            "rpc service node unavailable: service=teamapi");
  EXPECT_EQ(proxy_->Fetches(), before + 4);

  // A failed fetch is returned unchanged and the old lists stay.
  ASSERT_FALSE(mgr_->resolveTargetByService({}, "itemapi").second);
  Error boom = tarn::NewTextError("etcd down");
  proxy_->FailFetch(boom);
  // The caller gets the very error the fetch returned, not a wrapped one. The list fetched just
  // before stays in use, which the next line shows by still finding "11".
  EXPECT_EQ(mgr_->refreshServiceNodes({}), boom);
  EXPECT_EQ(mgr_->resolveTargetByService({}, "itemapi").first.nid, "11");

  // Without a proxy there is nothing to ask.
  RPCMgr bare(nullptr);
  // A manager without a proxy can be made and asked; it answers with an error instead of following
  // the null pointer.
  EXPECT_EQ(bare.refreshServiceNodes({}), ErrRPCClientUnavailable);
  EXPECT_EQ(bare.ensureServiceNodes({}, "itemapi").second, ErrRPCClientUnavailable);
}

TEST_F(RPCMgrTest, ClientLogsAndReturnsNothingWithoutNode) {
  // Client has no error to return, so an empty result is the caller's sign of failure and the
  // cause goes to the log. The log line shows the normalized name "teamapi", not the name as
  // given.
  EXPECT_FALSE(mgr_->Client(7, "TeamApi").has_value());
  auto errs = logs_.Messages("error");
  ASSERT_FALSE(errs.empty());
  EXPECT_EQ(errs.back(),
            "Failed to init rpc client: uid=7 rpcType=teamapi err=rpc service node unavailable: "
            "service=teamapi");
}

TEST_F(RPCMgrTest, CallsOnceByDefaultAndEvictsAfterFailure) {
  proxy_->Mesh("11", {"itemapi-11"});
  std::atomic<int> attempts{0};
  auto [res, err] =
      CallByUID<ItemStub, pb::OpItemRes>(mgr_.get(), {}, 42, "itemapi", OpItem(42, &attempts));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res.uid(), 42);
  // clientsBuilt is the measure of caching in these tests: it rises when a client is made and
  // stays when a kept one is used again.
  EXPECT_EQ(mgr_->clientsBuilt(), 1);
  // Cached: no new client.
  ASSERT_FALSE(
      (CallByUID<ItemStub, pb::OpItemRes>(mgr_.get(), {}, 42, "itemapi", OpItem(42)).second));
  EXPECT_EQ(mgr_->clientsBuilt(), 1);

  items_.fail = true;
  attempts = 0;
  auto [r2, e2] =
      CallByUID<ItemStub, pb::OpItemRes>(mgr_.get(), {}, 42, "itemapi", OpItem(42, &attempts));
  // One attempt although it failed: retries must be asked for. The same failure drops the cached
  // client, which shows two calls later as a second build.
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(e2.Text(), "rpc error: code = Unavailable desc = down");
  EXPECT_EQ(r2.uid(), 0);
  items_.fail = false;
  ASSERT_FALSE(
      (CallByUID<ItemStub, pb::OpItemRes>(mgr_.get(), {}, 42, "itemapi", OpItem(42)).second));
  EXPECT_EQ(mgr_->clientsBuilt(), 2);  // built afresh after the eviction

  // Retries resolve again: a call by service moves on round robin.
  proxy_->Mesh("12", {"itemapi-12"});
  // The list fetched earlier is still fresh and knows just node 11, so without this refresh node
  // 12 would not take part.
  ASSERT_FALSE(mgr_->refreshServiceNodes({}));
  items_.fail = true;
  attempts = 0;
  // Marks where the earlier targets end, so that just the clients made during the retried call are
  // compared.
  size_t before = proxy_->Targets().size();
  // An option is a function that edits the call's settings and may return an error. Two retries on
  // top of the first attempt make the three attempts checked below.
  CallOption retry2 = [](callOptions& o) -> Error {
    o.retryCount = 2;
    o.retryBackoff = 1ms;
    return nullptr;
  };
  auto [r3, e3] = CallByService<ItemStub, pb::OpItemRes>(mgr_.get(), {}, "itemapi",
                                                         OpItem(1, &attempts), {retry2});
  EXPECT_TRUE(e3);
  EXPECT_EQ(attempts, 3);
  auto targets = proxy_->Targets();
  std::vector<std::string> tried(targets.begin() + static_cast<long>(before), targets.end());
  // 11 (cached from the calls above), then 12 and 11 again, each built afresh after its failure.
  EXPECT_EQ(tried, (std::vector<std::string>{"direct://12", "direct://11"}));
  // Four calls came before the retried one, one of them failed, and its three attempts bring the
  // total to 7. Each attempt therefore reached the server once.
  EXPECT_EQ(items_.calls, 4 + 3);
}

// A target whose address the node does not know yet (a call served while the node starts) gets
// a client whose calls answer "not found service address"; it is not kept, so the first call
// after the address is known reaches the service.
TEST_F(RPCMgrTest, AClientOfATargetWithoutAddressIsNotKept) {
  proxy_->Mesh("11", {"itemapi-11"});
  // This transporter is never told the address, so clients can be made for the target but their
  // calls can't go out.
  auto unknown = tarn::transport::grpc::NewTransporter();
  proxy_->SetMeshClients(
      [unknown](const std::string&) { return unknown->NewClient("direct://not-yet-known"); });
  // Asks the manager for its client on each call and keeps none itself. If the manager kept the
  // useless client, the later calls would go on failing, and the test would see it.
  auto call = [&] {
    auto stub = ClientAs<ItemStub>(mgr_->Client(42, "itemapi"));
    if (!stub) return std::make_pair(pb::OpItemRes{}, tarn::errors::New("no client"));
    auto cc = NewClientContext();
    pb::OpItemReq req;
    req.set_uid(42);
    pb::OpItemRes res;
    return Reply(*cc, stub->SSOpUserItem(cc.get(), req, &res), res);
  };
  // The second round shows that a failed call changes nothing: the manager hands out a client
  // again and the answer is the same error, not a missing client.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call().second.Text(),
              "rpc error: code = Unavailable desc = not found service address");
  }
  EXPECT_EQ(items_.calls, 0);

  // The new maker is used when a client is next built. That the following call reaches the server
  // thus proves that the old client had not been cached.
  proxy_->SetMeshClients([known = tarn::transport::grpc::NewTransporter(),
                          addr = server_->Address()](const std::string&) {
    return known->NewClient("direct://" + addr);
  });
  auto [res, err] = call();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res.uid(), 42);
  const int64_t built = mgr_->clientsBuilt();
  ASSERT_FALSE(call().second);
  EXPECT_EQ(mgr_->clientsBuilt(), built);  // a client that reaches its target is kept
}

TEST_F(RPCMgrTest, RefusedCallsMakeNoAttempt) {
  proxy_->Mesh("11", {"itemapi-11"});
  std::atomic<int> attempts{0};
  auto [r, err] = CallByUID<ItemStub, pb::OpItemRes>(mgr_.get(), {}, 1, "itemapi",
                                                     OpItem(1, &attempts), {WithTimeout(-1s)});
  EXPECT_EQ(err.Text(), "invalid rpc timeout: timeout=-1s");
  EXPECT_EQ(attempts, 0);
  // No fetch at all: the options are checked before the target is resolved, so a bad time-out
  // costs no trip to the registry.
  EXPECT_EQ(proxy_->Fetches(), 0);

  EXPECT_EQ((CallByUID<ItemStub, pb::OpItemRes>(mgr_.get(), {}, 1, "itemapi", nullptr).second),
            ErrNilRPCCallFunc);
  EXPECT_EQ((CallByUID<ItemStub, pb::OpItemRes>(nullptr, {}, 1, "itemapi", OpItem(1)).second),
            ErrRPCManagerNotInitialized);

  std::stop_source stopped;
  // The token is stopped before the call starts. The call must give the cancel error without
  // running the function, which the unchanged attempts counter confirms.
  stopped.request_stop();
  EXPECT_EQ((CallByUID<ItemStub, pb::OpItemRes>(mgr_.get(), stopped.get_token(), 1, "itemapi",
                                                OpItem(1, &attempts))
                 .second),
            tarn::cluster::ErrCanceled());
  EXPECT_EQ(attempts, 0);

  // A client of another service than the one asked for: the entry stays.
  auto wrong = [](::grpc::ClientContext&,
                  pb::GameApi::StubInterface&) -> std::pair<pb::SSCommonRes, Error> { return {}; };
  // The client for "itemapi" is built and then found to be of another type than the template asks
  // for. That is the caller's mistake and not the connection's, so the entry is not evicted: the
  // correct call below uses it and the build count stays 1.
  auto [w, werr] =
      CallByUID<pb::GameApi::StubInterface, pb::SSCommonRes>(mgr_.get(), {}, 1, "itemapi", wrong);
  EXPECT_TRUE(tarn::Is(werr, ErrRPCClientTypeMismatch));
  EXPECT_EQ(werr.Text(),
            "rpc client type mismatch: actual=std::shared_ptr<pb::ItemApi::StubInterface>");
  EXPECT_EQ(mgr_->clientsBuilt(), 1);
  ASSERT_FALSE(
      (CallByUID<ItemStub, pb::OpItemRes>(mgr_.get(), {}, 1, "itemapi", OpItem(1)).second));
  EXPECT_EQ(mgr_->clientsBuilt(), 1);
}

TEST_F(RPCMgrTest, EveryAttemptHasADeadline) {
  proxy_->Mesh("11", {"itemapi-11"});
  // Without WithTimeout the transport's client deadline (5 s by default) applies: the attempt's
  // deadline lies 5 s after a moment between the call's start and its end.
  EXPECT_EQ(mgr_->defaultCallTimeout(), 5s);
  using SysClock = std::chrono::system_clock;
  SysClock::time_point deadline{};
  // Notes the deadline set on the context and returns without using the stub, so nothing goes over
  // the network and the time between start and end stays short.
  auto peek = [&](::grpc::ClientContext& cc, ItemStub&) -> ItemCall {
    deadline = cc.deadline();
    return {};
  };
  // The two rounds pass no option at all and an explicit zero time-out; both must lead to the
  // default. The trace shows 0 or 1, the number of options, to tell which round failed.
  for (std::vector<CallOption> opts : {std::vector<CallOption>{}, {WithTimeout(0s)}}) {
    SCOPED_TRACE(opts.size());
    const auto start = SysClock::now();
    ASSERT_FALSE(
        (CallByUID<ItemStub, pb::OpItemRes>(mgr_.get(), {}, 1, "itemapi", peek, opts).second));
    // The exact moment the deadline was computed is unknown, so it is boxed in: no earlier than
    // the start plus 5 s and no later than now plus 5 s.
    EXPECT_GE(deadline, start + 5s);
    EXPECT_LE(deadline, SysClock::now() + 5s);
  }

  // A silent peer: the attempt times out, counts as failed and evicts its client.
  items_.sleepMs = 400;
  int64_t built = mgr_->clientsBuilt();
  auto [r, err] = CallByUID<ItemStub, pb::OpItemRes>(mgr_.get(), {}, 1, "itemapi", OpItem(1),
                                                     {WithTimeout(50ms)});
  EXPECT_EQ(tarn::transport::grpc::StatusCode(err), ::grpc::StatusCode::DEADLINE_EXCEEDED)
      << err.Text();
  // The handler has already read its own sleep time, so this changes later calls and not the one
  // that may still be sleeping.
  items_.sleepMs = 0;
  ASSERT_FALSE(
      (CallByUID<ItemStub, pb::OpItemRes>(mgr_.get(), {}, 1, "itemapi", OpItem(1)).second));
  EXPECT_EQ(mgr_->clientsBuilt(), built + 1);
}

TEST_F(RPCMgrTest, ContextEndingDuringThePauseWins) {
  proxy_->Mesh("11", {"itemapi-11"});
  items_.fail = true;
  std::stop_source stop;
  // One retry after a pause of 5 s. The first attempt fails at once, so the stop request after 100
  // ms falls into the pause.
  CallOption retry = [](callOptions& o) -> Error {
    o.retryCount = 1;
    o.retryBackoff = 5s;
    return nullptr;
  };
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto [r, err] = CallByService<ItemStub, pb::OpItemRes>(mgr_.get(), stop.get_token(), "itemapi",
                                                         OpItem(1), {retry});
  // The thread uses the local stop source and must be joined before that goes; destroying a
  // joinable thread would also end the program.
  canceller.join();
  // The cancel error replaces the "down" of the failed attempt, so the caller learns that it was
  // stopped and not that the peer is bad.
  EXPECT_EQ(err, tarn::cluster::ErrCanceled());
}

TEST_F(RPCMgrTest, ConcurrentFirstCallsBuildOneClient) {
  proxy_->Mesh("11", {"itemapi-11"});
  constexpr int kCallers = 50;
  // Holds all 50 threads until the last has arrived. Together with the 2 ms sleep in the client
  // maker this makes them meet while the first client is still being built.
  std::barrier sync(kCallers);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  std::set<const void*> clients;
  std::mutex mu;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      sync.arrive_and_wait();
      auto [client, err] = mgr_->ClientByUIDRaw({}, 3, "itemapi");
      if (!err) {
        // Successes are counted in an atomic, while the set of pointers needs the mutex. The
        // checks read both after the joins.
        ++ok;
        std::lock_guard l(mu);
        clients.insert(ClientAs<ItemStub>(client).get());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kCallers);
  // One pointer shows that all callers share a client; the build and target counts below show that
  // no second one was made and thrown away.
  EXPECT_EQ(clients.size(), 1u);
  EXPECT_EQ(mgr_->clientsBuilt(), 1);
  EXPECT_EQ(proxy_->Targets().size(), 1u);
}

TEST_F(RPCMgrTest, ServedServiceIsCalledInProcessWithCopies) {
  auto impl = std::make_shared<BattleMgr>();
  ASSERT_FALSE(mgr_->AddRPCServer("BattleMgrApi", &tarn::pbgrpc::BattleMgrApi_ServiceDesc(), impl));
  ASSERT_EQ(proxy_->Providers().size(), 1u);
  // Registration also announces the service to the node, under the normalized name joined with
  // this node's id.
  EXPECT_EQ(proxy_->Providers()[0].first, "battlemgrapi-12");
  // The order gives index 0 to node 12 and index 1 to node 13, so an even uid stays on this node
  // and an odd one leaves it.
  proxy_->Mesh("12", {"battlemgrapi-12"});
  proxy_->Mesh("13", {"battlemgrapi-13"});

  using Stub = pb::BattleMgrApi::StubInterface;
  pb::SSOnUserLoginReq req;
  req.set_uid(12);  // 12 % 2 -> node 12, this node
  auto login = [&](::grpc::ClientContext& cc, Stub& c) -> std::pair<pb::SSCommonRes, Error> {
    pb::SSCommonRes res;
    return Reply(cc, c.SSOnUserLogin(&cc, req, &res), res);
  };
  auto [res, err] = CallByUID<Stub, pb::SSCommonRes>(mgr_.get(), {}, 12, "battlemgrapi", login);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res.code(), 12);
  EXPECT_EQ(res.message(), "hello");
  EXPECT_EQ(impl->seenUID, 12);
  EXPECT_NE(impl->seen, &req);  // the callee got its own copy
  // No mesh client was asked for, so the call stayed in the process even though the node is in the
  // mesh list like any other.
  EXPECT_TRUE(proxy_->Targets().empty());
  // What the implementation answers comes back unchanged.
  auto reg = [&](::grpc::ClientContext& cc, Stub& c) -> std::pair<pb::SSCommonRes, Error> {
    pb::SSRegisterBattleReq r;
    pb::SSCommonRes out;
    return Reply(cc, c.SSRegisterBattle(&cc, r, &out), out);
  };
  // BattleMgr does not override this method, so the answer comes from its base class and must read
  // like a gRPC error from a remote peer.
  EXPECT_EQ(
      (CallByUID<Stub, pb::SSCommonRes>(mgr_.get(), {}, 12, "battlemgrapi", reg).second.Text()),
      "rpc error: code = Unimplemented desc = method SSRegisterBattle not implemented");

  // The same service on another node goes over gRPC.
  req.set_uid(13);
  auto [r2, e2] = CallByUID<Stub, pb::SSCommonRes>(mgr_.get(), {}, 13, "battlemgrapi", login);
  // The call's own result is not checked: the loopback server offers ItemApi, not this service.
  // What counts is that a client for node 13 was asked for.
  EXPECT_EQ(proxy_->Targets(), (std::vector<std::string>{"direct://13"}));
}

TEST_F(RPCMgrTest, InProcessConnectionFindsMethodsAndChecksRecords) {
  auto impl = std::make_shared<BattleMgr>();
  auto [svc, err] = newLocalRPCService(&tarn::pbgrpc::BattleMgrApi_ServiceDesc(), impl);
  ASSERT_FALSE(err);
  // The bare name, the full path and a path with another service name all find the method, so the
  // part after the last slash decides. An empty part finds nothing, as the check after the loop
  // shows.
  for (std::string m : {"SSSyncRoomInfo", "/pb.BattleMgrApi/SSSyncRoomInfo", "x/SSSyncRoomInfo"}) {
    ASSERT_NE(svc->Find(m), nullptr) << m;
    EXPECT_EQ(svc->Find(m)->name, "SSSyncRoomInfo");
  }
  EXPECT_EQ(svc->Find("/pb.BattleMgrApi/"), nullptr);

  // Calls below the level of the generated stubs, with plain message types. That allows what a
  // stub would not compile: an unknown method, or a request and reply of the wrong kind. The
  // request is the login one in each case, so the path and the reply type decide the outcome.
  auto call = [&](const char* path, google::protobuf::Message& out) {
    ::grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 5s);
    pb::SSOnUserLoginReq req;
    req.set_uid(5);
    ::grpc::internal::RpcMethod method(path, ::grpc::internal::RpcMethod::NORMAL_RPC);
    ::grpc::Status st = ::grpc::internal::BlockingUnaryCall<google::protobuf::MessageLite,
                                                            google::protobuf::MessageLite>(
        svc->conn.get(), method, &cc, req, &out);
    return callError(cc, st);
  };
  pb::SSCommonRes ok;
  // The matching case comes first and returns the uid as code, which shows that the helper itself
  // works before the mismatches are tried.
  EXPECT_FALSE(call("/pb.BattleMgrApi/SSOnUserLogin", ok));
  EXPECT_EQ(ok.code(), 5);

  pb::SSCommonRes unused;
  Error missing = call("/pb.BattleMgrApi/", unused);
  EXPECT_EQ(missing.Text(),
            "invalid rpc type: local method=/pb.BattleMgrApi/ service=pb.BattleMgrApi");
  EXPECT_TRUE(tarn::Is(missing, ErrInvalidRPCType));

  pb::SSPingRes wrongReply;
  // The reply types are compared by message type, and the error names both: what the method
  // answers and what the caller supplied. The caller gets an error instead of a record filled from
  // the wrong type.
  Error mismatch = call("/pb.BattleMgrApi/SSOnUserLogin", wrongReply);
  EXPECT_EQ(mismatch.Text(),
            "rpc client type mismatch: local reply actual=*pb.SSCommonRes expected=*pb.SSPingRes");
  EXPECT_TRUE(tarn::Is(mismatch, ErrRPCClientTypeMismatch));

  // A request of another method's kind never reaches the implementation.
  pb::SSCommonRes other;
  Error wrongRequest = call("/pb.BattleMgrApi/SSRegisterBattle", other);
  EXPECT_EQ(wrongRequest.Text(),
            "rpc client type mismatch: local request actual=*pb.SSOnUserLoginReq "
            "expected=*pb.SSRegisterBattleReq");

  // Registration refusals.
  EXPECT_EQ(newLocalRPCService(nullptr, impl).second.Text(),
            "rpc client type mismatch: nil local service desc");
  // A missing provider and a missing description give different errors: the first means that
  // nothing can serve, the second that the types can't be matched.
  EXPECT_EQ(newLocalRPCService(&tarn::pbgrpc::BattleMgrApi_ServiceDesc(), nullptr).second.Text(),
            "rpc client unavailable: nil local provider");
}

TEST_F(RPCMgrTest, AddRPCServerChecks) {
  auto impl = std::make_shared<BattleMgr>();
  // The name is normalized before use, so "-12" ends up empty and is refused even though the
  // description and the implementation are good.
  EXPECT_EQ(mgr_->AddRPCServer("-12", &tarn::pbgrpc::BattleMgrApi_ServiceDesc(), impl),
            ErrInvalidRPCType);
  RPCMgr bare(nullptr);
  EXPECT_EQ(bare.AddRPCServer("battlemgrapi", &tarn::pbgrpc::BattleMgrApi_ServiceDesc(), impl),
            ErrRPCClientUnavailable);
  // A failed in-process registration is logged; the call itself succeeds.
  EXPECT_FALSE(mgr_->AddRPCServer("battlemgrapi", nullptr, impl));
  // The failure reaches the log and not the caller, so a caller that sees no error can't conclude
  // that in-process calls will work.
  auto errs = logs_.Messages("error");
  ASSERT_FALSE(errs.empty());
  EXPECT_EQ(errs.back(),
            "register local sync rpc service failed: type=battlemgrapi err=rpc client type "
            "mismatch: nil local service desc");
}

TEST_F(RPCMgrTest, AsyncCallsThatCannotBeSent) {
  EXPECT_EQ(mgr_->asyncRoute(), 10012);
  // A storage service has no node and so no route.
  Error err =
      mgr_->AsyncRPCCall(1, "ItemDB", "SSOpUserItem", nullptr, [](const std::string&, Error) {});
  EXPECT_EQ(err.Text(), "rpc node error: itemdb");
  // A refused call must leave no entry behind, or its callback would later be run by the time-out
  // although the caller already had the error.
  EXPECT_EQ(mgr_->pendingAsyncCalls(), 0u);
  // No node serves teamapi: nothing is sent.
  mgr_->AsyncRPCCallNoWait(1, "teamapi", "X", nullptr);
  // Here the failed resolution comes back to the caller with its cause. The variant above returns
  // nothing, so it has no way to tell the caller.
  EXPECT_EQ(mgr_->AsyncRPCCall(1, "teamapi", "X", nullptr, nullptr).Text(),
            "get rpc node failed: rpc service node unavailable: service=teamapi");
  EXPECT_TRUE(proxy_->Delivered().empty());
  // The free function uses the process-wide manager. The fixture makes its manager directly, which
  // does not set that one.
  EXPECT_EQ(AsyncRPCCall(1, "itemapi", "X", nullptr, nullptr).Text(), "RPCMgr is nil");

  // A node whose id is no number has no route.
  Make("abc");
  // Route 0 marks a node that has none. Making the manager still succeeds, with a warning in the
  // log, so the fault does not stop the node from coming up.
  EXPECT_EQ(mgr_->asyncRoute(), 0);
  auto warns = logs_.Messages("warn");
  EXPECT_NE(std::find(warns.begin(), warns.end(), "AsyncRPCCall Init error node:abc"), warns.end());
}

TEST_F(RPCMgrTest, AsyncCallToThisNodeRunsLocally) {
  auto impl = std::make_shared<BattleMgr>();
  ASSERT_FALSE(mgr_->AddRPCServer("battlemgrapi", &tarn::pbgrpc::BattleMgrApi_ServiceDesc(), impl));
  proxy_->Mesh("12", {"battlemgrapi-12"});
  pb::SSOnUserLoginReq req;
  req.set_uid(77);
  // The callback may run on another thread, so the answer is handed over through a promise.
  // Waiting for it also keeps the locals alive that the callback refers to.
  std::promise<std::pair<std::string, std::string>> got;
  ASSERT_FALSE(mgr_->AsyncRPCCall(77, "BattleMgrApi", "SSOnUserLogin", &req,
                                  [&](const std::string& r, Error e) {
                                    got.set_value({r, e.Text()});
                                  }));
  auto f = got.get_future();
  // The wait must stop the test on failure, since get() would otherwise block for good if no
  // callback came.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto [result, etext] = f.get();
  // The callback gets the reply as JSON text, not as a message: the uid 77 returns as code, next
  // to the fixed text.
  EXPECT_EQ(result, R"({"code":77,"message":"hello"})");
  EXPECT_EQ(etext, "");
  EXPECT_TRUE(proxy_->Delivered().empty());
  EXPECT_EQ(mgr_->pendingAsyncCalls(), 0u);

  // A method outside the service's table is refused; the callback gets the failure itself.
  std::promise<std::string> refused;
  // The call itself is accepted. An unknown method is found later, when the call is carried out,
  // so the caller must look at the callback's error as well as at the returned one.
  ASSERT_FALSE(
      mgr_->AsyncRPCCall(77, "battlemgrapi", "testEmbeddedByValue", &req,
                         [&](const std::string&, Error e) { refused.set_value(e.Text()); }));
  auto rf = refused.get_future();
  ASSERT_EQ(rf.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(rf.get(), "method not found: testEmbeddedByValue");
}

TEST_F(RPCMgrTest, DirectClientsNeedNoManager) {
  // Only something that turns a target into a client is needed: no mesh list, no cache and no
  // manager. The address given is used as a direct target.
  MeshClientMaker maker = [this](const std::string& target) {
    return proxy_->NewMeshClient(target);
  };
  auto [client, err] = GetDirectRPCClient(maker, "ItemApi", "127.0.0.1:1");
  ASSERT_FALSE(err);
  auto stub = ClientAs<ItemStub>(client);
  ASSERT_TRUE(stub);
  EXPECT_EQ(proxy_->Targets(), (std::vector<std::string>{"direct://127.0.0.1:1"}));
  // (The fake proxy sends every target to the loopback server.)
  ::grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 5s);
  pb::OpItemReq req;
  req.set_uid(3);
  pb::OpItemRes res;
  ASSERT_TRUE(stub->SSOpUserItem(&cc, req, &res).ok());
  EXPECT_EQ(res.uid(), 3);

  // A name that is not in the service table is refused, as there is no builder for its stub.
  EXPECT_EQ(GetDirectRPCClient(maker, "nosuchapi", "127.0.0.1:1").second, ErrInvalidRPCType);
  Error down = tarn::NewTextError("dial refused");
  MeshClientMaker failing = [&](const std::string&) {
    return std::pair<std::shared_ptr<tarn::transport::Client>, Error>{nullptr, down};
  };
  // The maker's error comes back unchanged, and the log adds the service and the target. The name
  // is logged as the caller wrote it, unlike in the manager's own client error.
  EXPECT_EQ(GetDirectRPCClient(failing, "BattleApi", "10.1.1.1:9").second, down);
  auto errs = logs_.Messages("error");
  ASSERT_FALSE(errs.empty());
  EXPECT_EQ(errs.back(),
            "Failed to connect to BattleApi service at direct://10.1.1.1:9: dial refused");
}

TEST_F(RPCMgrTest, RepliesCountOnlyFromTheNodeAsked) {
  proxy_->Mesh("13", {"itemapi-13"});
  // Replies handed to the node are worked off by its loop, so without it the callbacks below would
  // not run.
  node_->StartLoopForTest();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> answers;
  // Runs on another thread than the test, hence the mutex here and in count below.
  auto cb = [&](const std::string& r, Error e) {
    std::lock_guard l(mu);
    answers.emplace_back(r, e.Text());
  };
  auto count = [&] {
    std::lock_guard l(mu);
    return answers.size();
  };
  pb::OpItemReq req;
  req.set_uid(1);
  // The two calls get the numbers 1 and 2, which the replies below must repeat to find their
  // callbacks.
  ASSERT_FALSE(mgr_->AsyncRPCCall(1, "itemapi", "SSOpUserItem", &req, cb));
  ASSERT_FALSE(mgr_->AsyncRPCCall(1, "itemapi", "SSOpUserItem", &req, cb));
  auto delivered = proxy_->Delivered();
  ASSERT_EQ(delivered.size(), 2u);
  // With one node in the list each uid goes to "13", and the message's route is that node's: 10000
  // + 13.
  EXPECT_EQ(delivered[0].NID, "13");
  EXPECT_EQ(delivered[0].Message->Route, 10013);
  EXPECT_EQ(delivered[0].Message->Seq, 500);
  EXPECT_EQ(mgr_->pendingAsyncCalls(), 2u);

  // Plays an answer into the node as if it came from the gate gid or the node nid. The sequence
  // number picks the waiting call, and the sender must be the node that was asked. It goes to
  // 10012, this node's own route.
  auto reply = [&](const std::string& gid, const std::string& nid, int64_t seq,
                   const std::string& args) {
    pb::SSAsyncRpcCallRsp rsp;
    rsp.set_rpc_type("itemapi");
    rsp.set_rpc_seq(seq);
    rsp.set_uid(1);
    rsp.set_callback("async");
    rsp.set_args(args);
    auto bytes = std::make_shared<const std::string>(rsp.SerializeAsString());
    // The span points into the string, so the shared pointer travels with it to keep the bytes
    // alive until the loop has handled them.
    node_->deliver(gid, nid, "", 0, 1, 600, 10012,
                   {bytes, tarn::buffer::ByteSpan(reinterpret_cast<const uint8_t*>(bytes->data()),
                                                  bytes->size())});
  };
  reply("gate-1", "", 1, "{}");  // relayed by a gate: not even looked at
  reply("", "14", 1, "{}");      // another node than the one asked
  ASSERT_TRUE(node::testing::Eventually([&] {
    auto w = logs_.Messages("warn");
    // Both stray replies carry number 1, so exactly one warning shows that the gate's reply was
    // dropped earlier and that the other node's was looked up and refused.
    return std::count(w.begin(), w.end(), "async rpc callback not found or timeout: seq=1") == 1;
  }));
  // A reply from the wrong sender must not use up the waiting call, or the true answer below would
  // find nothing.
  EXPECT_EQ(mgr_->pendingAsyncCalls(), 2u);
  EXPECT_EQ(count(), 0u);

  reply("", "13", 1, R"({"uid":1})");
  // An error field inside the answer becomes the callback's error, while the raw text is still
  // passed along.
  reply("", "13", 2, R"({"error":"boom"})");
  ASSERT_TRUE(node::testing::Eventually([&] { return count() == 2; }));
  // Taken after the wait, not before: count locks the same mutex, which can't be locked twice by
  // one thread.
  std::lock_guard l(mu);
  EXPECT_EQ(answers[0], (std::pair<std::string, std::string>{R"({"uid":1})", ""}));
  EXPECT_EQ(answers[1], (std::pair<std::string, std::string>{R"({"error":"boom"})", "boom"}));
  EXPECT_EQ(mgr_->pendingAsyncCalls(), 0u);
}

// A stopped manager reaches its proxy only when called: the node may go while the manager stays
// (as the process-wide one does). A refresh still running would touch the freed proxy, which the
// sanitizer builds report.
TEST_F(RPCMgrTest, StopEndsTheRefreshAndTheNodeMayGoFirst) {
  // The list goes stale after 5 ms, so several refreshes fit into the short waits of this test.
  Make("12", {.serviceNodeTTL = std::chrono::milliseconds(5)});
  mgr_->start();
  // Two fetches, not one, show that the refresh repeats by itself.
  ASSERT_TRUE(node::testing::Eventually([&] { return proxy_->Fetches() >= 2; }));
  mgr_->stop();
  // Read after stop has returned. From then on the count must not move, so stop may not return
  // while a refresh is still under way.
  const int fetched = proxy_->Fetches();
  // About ten refresh periods, long enough for a task that was still running to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(proxy_->Fetches(), fetched);
  mgr_->stop();  // again: nothing

  // Takes the node down before the manager, the reverse of the fixture's order. The manager now
  // holds a dangling proxy pointer, and its destructor must not use it.
  node_->Close();
  node_.reset();
  proxy_ = nullptr;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  mgr_.reset();
}

// A stopped manager stays stopped: an asynchronous call with a callback afterwards is refused
// at once (nothing would time it out) and brings back no background task that would reach the
// node's proxy.
TEST_F(RPCMgrTest, AStoppedManagerStaysStopped) {
  Make("12", {.serviceNodeTTL = std::chrono::milliseconds(5)});
  proxy_->Mesh("13", {"itemapi-13"});
  mgr_->start();
  // Makes sure that the background task really ran before it is stopped; otherwise the test would
  // say nothing about a task being brought back.
  ASSERT_TRUE(node::testing::Eventually([&] { return proxy_->Fetches() >= 1; }));
  mgr_->stop();
  std::atomic<int> answered{0};
  pb::OpItemReq req;
  req.set_uid(1);
  Error err = mgr_->AsyncRPCCall(1, "itemapi", "SSOpUserItem", &req,
                                 [&](const std::string&, Error) { ++answered; });
  EXPECT_EQ(err.Text(), "async rpc manager stopped");
  // The refusal comes before sending, so the other node does no work for an answer nobody would
  // take.
  EXPECT_TRUE(proxy_->Delivered().empty());
  EXPECT_EQ(mgr_->pendingAsyncCalls(), 0u);
  // A call without callback needs no time-out: it is still sent.
  mgr_->AsyncRPCCallNoWait(1, "itemapi", "SSOpUserItem", &req);
  EXPECT_EQ(proxy_->Delivered().size(), 1u);
  mgr_->start();  // nor does a later start bring the task back
  const int fetched = proxy_->Fetches();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(proxy_->Fetches(), fetched);
  // The refusal was the returned error alone; the callback must not run as well, or the caller
  // would handle one failure twice.
  EXPECT_EQ(answered, 0);
}

// The node-list refresh waits on the registry; the 10 s time-outs of asynchronous calls must not
// wait with it.
TEST_F(RPCMgrTest, ASlowNodeListRefreshDoesNotHoldUpTimeouts) {
  // The time-out is cut from 10 s to 200 ms to keep the test short, and the 5 ms list age makes a
  // refresh start almost at once.
  Make("12", {.serviceNodeTTL = std::chrono::milliseconds(5),
              .asyncTimeout = std::chrono::milliseconds(200)});
  proxy_->Mesh("13", {"itemapi-13"});
  proxy_->HoldOtherFetches();  // this thread's own fetch (inside the call) goes through
  std::atomic<int> answered{0};
  // A plain string, written before the atomic counter goes up. A reader that has seen the counter
  // at 1 therefore sees the finished text.
  std::string got;
  pb::OpItemReq req;
  req.set_uid(1);
  ASSERT_FALSE(
      mgr_->AsyncRPCCall(1, "itemapi", "SSOpUserItem", &req, [&](const std::string&, Error e) {
        got = e.Text();
        ++answered;
      }));
  mgr_->start();
  // Waits until a background refresh is really stuck in its fetch; without that the time-out would
  // prove nothing.
  ASSERT_TRUE(node::testing::Eventually([&] { return proxy_->HeldFetches() >= 1; }));
  // The time-out must arrive while the refresh is still held. This check does not end the test on
  // failure, so the release below runs in any case and no fetch stays blocked during teardown.
  EXPECT_TRUE(node::testing::Eventually([&] { return answered == 1; }, std::chrono::seconds(5)));
  proxy_->ReleaseFetches();
  // After the release the callback must have run at the latest, so that got can be read and no
  // callback still refers to the locals.
  ASSERT_TRUE(node::testing::Eventually([&] { return answered == 1; }));
  EXPECT_EQ(got, "async rpc timeout");
}

}  // namespace
}  // namespace rpc_admin
