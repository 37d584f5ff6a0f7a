// What accepted link connections may cost: a registered peer is taken only from its host and up
// to its share, every host and the server hold a bounded number, later handshakes are decided
// where they are read and refused like first ones, and a look-up that throws is given back.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/internal/transporter/internal/server/server.h"
#include "tarn/internal/transporter/internal/testing/fixture.h"
#include "testing/link_gate/link_gate.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"

namespace tarn::transporter::server {
namespace {

namespace linkgate = tarn::testing::linkgate;
using testenv::Eventually;

registry::InstancePtr Record(const std::string& name, const std::string& id,
                             const std::string& endpoint) {
  auto ins = std::make_shared<registry::ServiceInstance>();
  ins->ID = id;
  ins->Name = name;
  ins->Kind = name;
  ins->Endpoint = endpoint;
  return ins;
}

// A registry that answers at once with the records it holds; with throws, it throws instead.
class ListRegistry final : public registry::Discovery {
 public:
  explicit ListRegistry(registry::Instances list, bool throws = false)
      : list_(std::move(list)), throws_(throws) {}
  std::pair<registry::Instances, Error> Services(std::stop_token, std::string_view name) override {
    ++calls_;
    if (throws_) throw std::runtime_error("registry client broke");
    registry::Instances out;
    for (const auto& ins : list_) {
      if (ins->Name == name) out.push_back(ins);
    }
    return {out, nullptr};
  }
  std::pair<std::shared_ptr<registry::Watcher>, Error> Watch(std::stop_token,
                                                             std::string_view) override {
    return {nullptr, errors::New("no watch")};
  }
  size_t Calls() const { return calls_.load(); }

 private:
  registry::Instances list_;
  bool throws_;
  std::atomic<size_t> calls_{0};
};

struct Fixture {
  explicit Fixture(std::shared_ptr<registry::Discovery> reg,
                   std::function<void(Options&)> tune = nullptr)
      : running([&] {
          Options o = env.Server();
          o.CheckPeers = reg != nullptr;
          o.Registry = std::move(reg);
          o.MaxUnacceptedPerHost = 1024;
          // The connections a test holds send nothing: none is cut for its silence meanwhile.
          o.HungTimeout = std::chrono::hours(1);
          // One refusal line in all; the rest are counted for a summary after the test.
          o.RefusalLogInterval = std::chrono::hours(1);
          if (tune) tune(o);
          return o;
        }()),
        srv(running.srv) {
    EXPECT_FALSE(running.error) << running.error.Text();
  }

  // A connection from the address given, or null when its handshake was refused.
  std::unique_ptr<linkgate::Dialer> Link(const std::string& from, cluster::Kind kind,
                                         const std::string& id) {
    auto [d, err] = linkgate::Dialer::Dial(srv->ListenAddr(), from);
    EXPECT_FALSE(err) << err.Text();
    if (err) return nullptr;
    auto [code, herr] = d->Handshake(kind, id, 5s);
    if (herr) {
      EXPECT_TRUE(d->WaitClosed(5s)) << id << " from " << from << ": refused but left open";
      return nullptr;
    }
    EXPECT_EQ(code, 0);
    return std::move(d);
  }

  testing::Env env;
  testing::RunningServer running;
  std::shared_ptr<Server> srv;
};

size_t Lines(const testenv::LogCapture& logs, const std::string& part) {
  size_t n = 0;
  for (const std::string& m : logs.Messages("warn")) n += m.find(part) != std::string::npos;
  return n;
}

TEST(LinkServerBounds, ARegisteredPeerIsTakenOnlyFromItsHostAndUpToItsShare) {
  testenv::LogCapture logs("warn");
  Fixture fx(std::make_shared<ListRegistry>(registry::Instances{
      Record("gate", "gate-1", "drpc://127.0.0.1:7000?is_secure=false"),
      Record("node", "node-9", "drpc://127.0.0.9:7001?is_secure=false"),
      Record("gate", "gate-named", "drpc://gate.example:7002?is_secure=false"),
  }));
  struct Case {
    const char* name;
    std::string from;
    cluster::Kind kind;
    std::string id;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"gate from its host", "127.0.0.1", cluster::Kind::Gate, "gate-1", true},
      {"gate from another loopback host", "127.0.0.2", cluster::Kind::Gate, "gate-1", false},
      {"node from its host", "127.0.0.9", cluster::Kind::Node, "node-9", true},
      {"node from another host", "127.0.0.2", cluster::Kind::Node, "node-9", false},
      // A peer of this machine dials the address we listen on, and comes from it.
      {"node of this machine from our address", "127.0.0.1", cluster::Kind::Node, "node-9", true},
      {"record without an IP address", "127.0.0.1", cluster::Kind::Gate, "gate-named", false},
  };
  for (const Case& c : cases) {
    auto d = fx.Link(c.from, c.kind, c.id);
    EXPECT_EQ(d != nullptr, c.accepted) << c.name;
  }

  // Four connections per link client, and room for its redials: past the share the new one is
  // refused and those open stay; one that closes makes room again.
  std::vector<std::unique_ptr<linkgate::Dialer>> open;
  for (int i = 0; i < 16; ++i) {
    auto d = fx.Link("127.0.0.1", cluster::Kind::Gate, "gate-1");
    ASSERT_TRUE(d) << "connection " << i;
    open.push_back(std::move(d));
  }
  EXPECT_FALSE(fx.Link("127.0.0.1", cluster::Kind::Gate, "gate-1"));
  ASSERT_FALSE(open.front()->Heartbeat());
  EXPECT_TRUE(open.front()->WaitHeartbeats(1, 5s)) << "an open one was cut";
  open.erase(open.begin());
  EXPECT_TRUE(Eventually([&] { return fx.srv->Connections() == open.size(); }, 10s));
  EXPECT_TRUE(fx.Link("127.0.0.1", cluster::Kind::Gate, "gate-1"));
  EXPECT_GE(Lines(logs, "refused"), 1u);
}

TEST(LinkServerBounds, AHostHoldsABoundedNumberOfAcceptedConnections) {
  Fixture fx(nullptr);  // every well-formed handshake is taken, so only the bounds hold
  std::vector<std::unique_ptr<linkgate::Dialer>> open;
  for (int i = 0; i < 512; ++i) {
    auto d = fx.Link("127.0.0.3", cluster::Kind::Gate, "gate-" + std::to_string(i));
    ASSERT_TRUE(d) << "connection " << i;
    open.push_back(std::move(d));
  }
  EXPECT_FALSE(fx.Link("127.0.0.3", cluster::Kind::Gate, "gate-past"));
  EXPECT_TRUE(fx.Link("127.0.0.4", cluster::Kind::Gate, "gate-elsewhere"));
}

TEST(LinkServerBounds, TheServerHoldsABoundedNumberOfAcceptedConnections) {
  Fixture fx(nullptr, [](Options& o) {
    o.MaxConns = 6;
    o.MaxConnsPerHost = 4;
  });
  std::vector<std::unique_ptr<linkgate::Dialer>> open;
  for (const char* from : {"127.0.0.5", "127.0.0.6"}) {
    for (int i = 0; i < 3; ++i) {
      auto d = fx.Link(from, cluster::Kind::Node, std::string(from) + "-" + std::to_string(i));
      ASSERT_TRUE(d) << from << " " << i;
      open.push_back(std::move(d));
    }
  }
  EXPECT_FALSE(fx.Link("127.0.0.7", cluster::Kind::Node, "one-more"));
  open.pop_back();
  EXPECT_TRUE(Eventually([&] { return fx.srv->Connections() == open.size(); }, 10s));
  EXPECT_TRUE(fx.Link("127.0.0.7", cluster::Kind::Node, "one-more"));
}

// The handlers' executor of a test, counting what it is given.
io::Executor Counting(io::Executor next, std::shared_ptr<std::atomic<size_t>> tasks) {
  return [next = std::move(next), tasks = std::move(tasks)](std::function<void()> fn) {
    ++*tasks;
    next(std::move(fn));
  };
}

TEST(LinkServerBounds, LaterHandshakesAreDecidedWhereTheyAreReadAndRefusalsAreCounted) {
  testenv::LogCapture logs("warn");
  auto tasks = std::make_shared<std::atomic<size_t>>(0);
  Fixture fx(std::make_shared<ListRegistry>(registry::Instances{
                 Record("gate", "gate-1", "drpc://127.0.0.1:7000?is_secure=false")}),
             [&](Options& o) { o.Executor = Counting(o.Executor, tasks); });

  // The same peer again is answered each time, without a task of the handlers' executor.
  auto same = fx.Link("127.0.0.1", cluster::Kind::Gate, "gate-1");
  ASSERT_TRUE(same);
  const size_t before = tasks->load();  // the first handshake's look-up
  linkgate::Bytes burst;
  for (int i = 0; i < 200; ++i) {
    linkgate::Bytes f = linkgate::HandshakeFrame(cluster::Kind::Gate, "gate-1", 100 + i);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  ASSERT_FALSE(same->SendRaw(burst));
  for (int i = 0; i < 200; ++i) {
    auto [reply, err] = same->Read(5s);
    ASSERT_FALSE(err) << "reply " << i;
    EXPECT_EQ(reply.route, protocol::route::Handshake);
  }
  EXPECT_EQ(tasks->load(), before);

  // Another peer, or a frame that does not decode, on an accepted connection is refused: the
  // connection closes and the refusals share the one limited line.
  const std::vector<std::pair<const char*, linkgate::Bytes>> later = {
      {"another gate", linkgate::HandshakeFrame(cluster::Kind::Gate, "nobody")},
      {"a node of the same id", linkgate::HandshakeFrame(cluster::Kind::Node, "gate-1")},
      {"does not decode", {0, 0, 0, 10, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9}},
  };
  for (const auto& [name, frame] : later) {
    for (int i = 0; i < 20; ++i) {
      auto d = fx.Link("127.0.0.1", cluster::Kind::Gate, "gate-1");
      ASSERT_TRUE(d) << name;
      ASSERT_FALSE(d->SendRaw(frame)) << name;
      EXPECT_TRUE(d->WaitClosed(5s)) << name;
    }
  }
  EXPECT_EQ(tasks->load(), before + 60);  // the first handshakes' look-ups, nothing more
  EXPECT_EQ(Lines(logs, "refused"), 1u);
  EXPECT_EQ(Lines(logs, "process route 1"), 0u);
}

TEST(LinkServerBounds, ALookupThatThrowsIsGivenBackAndStopEnds) {
  auto reg = std::make_shared<ListRegistry>(registry::Instances{}, true);
  auto fx = std::make_unique<Fixture>(reg, [](Options& o) {
    o.MaxLookups = 1;
    o.HandshakeTimeout = 60s;  // only the refusal can close it in the test's time
  });
  for (int i = 1; i <= 2; ++i) {
    auto [d, err] = linkgate::Dialer::Dial(fx->srv->ListenAddr());
    ASSERT_FALSE(err);
    ASSERT_FALSE(d->SendRaw(linkgate::HandshakeFrame(cluster::Kind::Gate, "gate-x")));
    EXPECT_TRUE(d->WaitClosed(5s)) << "handshake " << i << " left waiting";
    // The second is looked up too: the first one's look-up was given back.
    EXPECT_TRUE(Eventually([&] { return reg->Calls() == static_cast<size_t>(i); }, 5s));
  }
  // Stop waits for handlers under way: none may be left counted.
  auto stopped = std::make_shared<std::promise<void>>();
  std::thread stopper([srv = fx->srv, stopped] {
    IgnoreOnTeardown(srv->Stop());
    stopped->set_value();
  });
  const bool ended = stopped->get_future().wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "Stop waits for ever";
  if (!ended) {
    stopper.detach();  // stuck for good: leave it, and the server with it
    fx.release();
    return;
  }
  stopper.join();
}

}  // namespace
}  // namespace tarn::transporter::server
