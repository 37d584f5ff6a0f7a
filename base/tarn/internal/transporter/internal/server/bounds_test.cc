// What accepted link connections may cost: a registered peer is taken only from its host and up
// to its share, every host and the server hold a bounded number, later handshakes are decided
// where they are read and refused like first ones, and a look-up that throws is given back.
#include "tarn/internal/transporter/internal/testing/bounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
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

using testing::ListRegistry;
using testing::Record;
using testing::StillOpen;
using Fixture = testing::BoundsFixture;
namespace linkgate = tarn::testing::linkgate;
using testenv::Eventually;

size_t Lines(const testenv::LogCapture& logs, const std::string& part) {
  size_t n = 0;
  for (const std::string& m : logs.Messages("warn")) n += m.find(part) != std::string::npos;
  return n;
}

TEST(LinkServerBounds, ARegisteredPeerIsTakenOnlyFromItsHost) {
  Fixture fx(std::make_shared<ListRegistry>(registry::Instances{
      Record("gate", "gate-1", "drpc://127.0.0.1:7000?is_secure=false"),
      Record("node", "node-9", "drpc://127.0.0.9:7001?is_secure=false"),
      // A record may name its host: the name stands for the addresses it resolves to.
      Record("gate", "gate-named", "drpc://localhost:7002?is_secure=false"),
      Record("node", "node-mapped", "drpc://[::ffff:127.0.0.8]:7003?is_secure=false"),
      Record("gate", "gate-nohost", "drpc://:7004?is_secure=false"),
  }));
  fx.ExpectHandshakes({
      {"gate from its host", "127.0.0.1", cluster::Kind::Gate, "gate-1", true},
      {"gate from another loopback host", "127.0.0.2", cluster::Kind::Gate, "gate-1", false},
      {"node from its host", "127.0.0.9", cluster::Kind::Node, "node-9", true},
      {"node from another host", "127.0.0.2", cluster::Kind::Node, "node-9", false},
      // A peer of this machine dials the address we listen on, and comes from it.
      {"node of this machine from our address", "127.0.0.1", cluster::Kind::Node, "node-9", true},
      {"named record from an address of its name", "127.0.0.1", cluster::Kind::Gate, "gate-named",
       true},
      {"named record from another host", "127.0.0.2", cluster::Kind::Gate, "gate-named", false},
      {"IPv4 record written IPv6-mapped", "127.0.0.8", cluster::Kind::Node, "node-mapped", true},
      {"record without a host", "127.0.0.1", cluster::Kind::Gate, "gate-nohost", false},
  });
}

// A process on a gate's host that opened the gate's whole share in its name and fell silent
// cannot lock the gate out: once silent past the serving window its places go to the gate's
// dials, the longest silent first, while those that serve stay. A handshake that is not proven
// takes nobody's place.
TEST(LinkServerBounds, AtAPeersBoundAProvenConnectionTakesOnlyThePlaceOfOneThatStoppedServing) {
  Fixture fx(std::make_shared<ListRegistry>(registry::Instances{
                 Record("gate", "gate-1", "drpc://127.0.0.1:7000?is_secure=false")}),
             [](Options& o) {
               o.ServingWindow = 2s;
               o.MaxDialsPerPeerHost = 1000;  // the dials refused while all serve count too
             });
  std::vector<std::unique_ptr<linkgate::Dialer>> held;
  for (int i = 0; i < 16; ++i) {
    auto d = fx.Link("127.0.0.1", cluster::Kind::Gate, "gate-1");
    ASSERT_TRUE(d) << "connection " << i;
    held.push_back(std::move(d));
  }
  EXPECT_FALSE(fx.Link("127.0.0.2", cluster::Kind::Gate, "gate-1")) << "not from its host";
  EXPECT_FALSE(fx.Link("127.0.0.1", cluster::Kind::Node, "gate-1")) << "not registered so";
  // The first four fall silent (a gate that restarted: its old connections half-open); the rest
  // go on serving.
  auto serve = [&] {
    for (size_t i = 4; i < held.size(); ++i) {
      ASSERT_FALSE(held[i]->Heartbeat()) << i;
      ASSERT_TRUE(held[i]->WaitHeartbeats(held[i]->Heartbeats() + 1, 5s)) << i;
    }
  };
  std::vector<std::unique_ptr<linkgate::Dialer>> gate;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (gate.size() < 4) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the silent places never went";
    serve();
    auto d = fx.Link("127.0.0.1", cluster::Kind::Gate, "gate-1");
    if (!d) {
      // Refused while every connection in its name served: the silent ones are not past the
      // window yet.
      std::this_thread::sleep_for(200ms);
      continue;
    }
    gate.push_back(std::move(d));
  }
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(held[i]->WaitClosed(5s)) << "silent " << i << " kept";
  serve();  // every serving one is still open
  EXPECT_TRUE(Eventually([&] { return fx.srv->Connections() == 16; }, 10s));
  // Now every connection serves, the gate's new ones included: a further dial is refused.
  serve();
  for (auto& d : gate) ASSERT_FALSE(d->Heartbeat());
  EXPECT_FALSE(fx.Link("127.0.0.1", cluster::Kind::Gate, "gate-1"));
}

// The proven dials of one peer from one host that meet a cap (to take a place, or be refused for
// want of one) are bounded over a window; another host's dials in the same name, and another
// peer's from the same host, have their own count. A dial that finds room cuts nobody: it is
// neither counted nor refused.
TEST(LinkServerBounds, ThePeersDialsFromOneHostThatMeetACapAreBounded) {
  Fixture fx(nullptr, [](Options& o) {
    o.MaxConnsPerPeer = 1;
    o.ServingWindow = 0ms;  // a place whose peer sent nothing since it was taken is silent
    o.MaxDialsPerPeerHost = 3;
    o.DialWindow = std::chrono::hours(1);
  });
  std::vector<std::unique_ptr<linkgate::Dialer>> held;
  auto d = fx.Link("127.0.0.3", cluster::Kind::Gate, "gate-a");
  ASSERT_TRUE(d) << "into room";
  held.push_back(std::move(d));
  for (int i = 0; i < 3; ++i) {
    d = fx.Link("127.0.0.3", cluster::Kind::Gate, "gate-a");
    ASSERT_TRUE(d) << "at the cap, in the silent one's place: " << i;
    EXPECT_TRUE(held.back()->WaitClosed(5s)) << i;
    held.push_back(std::move(d));
  }
  EXPECT_FALSE(fx.Link("127.0.0.3", cluster::Kind::Gate, "gate-a")) << "past the bound";
  EXPECT_TRUE(StillOpen(*held.back())) << "cut for a dial past the bound";
  EXPECT_TRUE(fx.Link("127.0.0.3", cluster::Kind::Gate, "gate-b")) << "another peer";
  d = fx.Link("127.0.0.4", cluster::Kind::Gate, "gate-a");
  EXPECT_TRUE(d) << "another host";
  EXPECT_TRUE(held.back()->WaitClosed(5s));
  // With room again the first host's dial in that name is served.
  d.reset();
  held.clear();
  ASSERT_TRUE(Eventually([&] { return fx.srv->Connections() == 0; }, 10s));
  EXPECT_TRUE(fx.Link("127.0.0.3", cluster::Kind::Gate, "gate-a")) << "into room past the bound";
}

// A gate's dials that find room are served however often it dials and whoever else dialled in
// its name: one that probes the node again and again, and one that restarts (its connections
// closed) after another process on its host dialled in its name many times.
TEST(LinkServerBounds, AGatesDialsThatFindRoomAreServedHoweverManyWereMadeInItsName) {
  Fixture fx(std::make_shared<ListRegistry>(registry::Instances{
                 Record("gate", "gate-1", "drpc://127.0.0.1:7000?is_secure=false")}),
             [](Options& o) { o.DialWindow = std::chrono::hours(1); });
  {
    SCOPED_TRACE("probes, each closed after its answer");
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(fx.Link("127.0.0.1", cluster::Kind::Gate, "gate-1")) << i;
  }
  SCOPED_TRACE("a restart after another process on its host dialled in its name");
  ASSERT_TRUE(Eventually([&] { return fx.srv->Connections() == 0; }, 10s));
  std::vector<std::unique_ptr<linkgate::Dialer>> gate, squatter;
  auto dialGate = [&] {
    for (int i = 0; i < 4; ++i) {
      auto d = fx.Link("127.0.0.1", cluster::Kind::Gate, "gate-1");
      ASSERT_TRUE(d) << "the gate's dial " << i;
      gate.push_back(std::move(d));
    }
  };
  dialGate();
  for (int i = 0; i < 40; ++i) {
    if (auto d = fx.Link("127.0.0.1", cluster::Kind::Gate, "gate-1"))
      squatter.push_back(std::move(d));
  }
  EXPECT_EQ(squatter.size(), 12u);
  gate.clear();
  ASSERT_TRUE(Eventually([&] { return fx.srv->Connections() == 12; }, 10s));
  dialGate();
}

// A gate's connections that serve (heartbeats answered) keep their places while another process
// dials in the gate's name, from the gate's host or, with the host check off, from anywhere: the
// dials past the gate's share are refused, never served in the gate's place.
TEST(LinkServerBounds, AServingGateKeepsItsConnectionsWhileAnotherDialsInItsName) {
  struct Case {
    const char* name;
    bool checkHost;
    const char* squatterFrom;
  } cases[] = {
      {"from the gate's host", true, "127.0.0.1"},
      {"from anywhere, the host check off", false, "127.0.0.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx(std::make_shared<ListRegistry>(registry::Instances{
                   Record("gate", "gate-1", "drpc://127.0.0.1:7000?is_secure=false")}),
               [&](Options& o) { o.CheckHost = c.checkHost; });
    std::vector<std::unique_ptr<linkgate::Dialer>> gate;
    for (int i = 0; i < 4; ++i) {
      auto d = fx.Link("127.0.0.1", cluster::Kind::Gate, "gate-1");
      ASSERT_TRUE(d);
      ASSERT_FALSE(d->Heartbeat());
      ASSERT_TRUE(d->WaitHeartbeats(1, 5s));
      gate.push_back(std::move(d));
    }
    std::vector<std::unique_ptr<linkgate::Dialer>> squatter;
    int served = 0;
    for (int i = 0; i < 40; ++i) {
      if (auto d = fx.Link(c.squatterFrom, cluster::Kind::Gate, "gate-1")) {
        ++served;
        squatter.push_back(std::move(d));
      }
    }
    EXPECT_LE(served, 12) << "dials served past the gate's share";
    for (size_t i = 0; i < gate.size(); ++i) {
      EXPECT_TRUE(StillOpen(*gate[i])) << "the gate's connection " << i << " was cut";
    }
  }
}

// When many peers of one host fill its places, each peer's share shrinks: a further peer of that
// host is served in the place of the largest holder's oldest connection.
TEST(LinkServerBounds, APeersShareOfItsHostGivesWayToAnotherPeerOfTheHost) {
  Fixture fx(nullptr, [](Options& o) {
    o.MaxConnsPerHost = 8;
    o.MaxConnsPerPeer = 4;
  });
  std::map<std::string, std::vector<std::unique_ptr<linkgate::Dialer>>> held;
  for (const char* id : {"gate-a", "gate-b"}) {
    for (int i = 0; i < 4; ++i) {
      auto d = fx.Link("127.0.0.3", cluster::Kind::Gate, id);
      ASSERT_TRUE(d) << id << " " << i;
      held[id].push_back(std::move(d));
    }
  }
  // Open: what still answers a heartbeat; the rest was closed for a newer one.
  auto open = [&](const std::string& id) {
    size_t n = 0;
    for (auto& d : held[id]) n += StillOpen(*d);
    return n;
  };
  for (int i = 0; i < 4; ++i) {
    auto d = fx.Link("127.0.0.3", cluster::Kind::Gate, "gate-c");
    ASSERT_TRUE(d) << "gate-c's dial " << i << " was refused";
    held["gate-c"].push_back(std::move(d));
  }
  EXPECT_TRUE(Eventually([&] { return fx.srv->Connections() == 8; }, 10s));
  const size_t a = open("gate-a"), b = open("gate-b"), c = open("gate-c");
  // The host's places end up shared out evenly.
  EXPECT_EQ(a + b + c, 8u);
  EXPECT_LE(std::max({a, b, c}) - std::min({a, b, c}), 1u) << a << " " << b << " " << c;
  // Another host's places are its own.
  EXPECT_TRUE(fx.Link("127.0.0.4", cluster::Kind::Gate, "gate-a"));
}

TEST(LinkServerBounds, AHostHoldsABoundedNumberOfAcceptedConnections) {
  Fixture fx(nullptr);  // every well-formed handshake is taken, so only the bounds hold
  std::vector<std::unique_ptr<linkgate::Dialer>> open;
  for (int i = 0; i < 512; ++i) {
    auto d = fx.Link("127.0.0.3", cluster::Kind::Gate, "gate-" + std::to_string(i));
    ASSERT_TRUE(d) << "connection " << i;
    open.push_back(std::move(d));
  }
  // One more peer of the host is served in another's place: the host's count stays.
  auto past = fx.Link("127.0.0.3", cluster::Kind::Gate, "gate-past");
  EXPECT_TRUE(past);
  EXPECT_TRUE(Eventually([&] { return fx.srv->Connections() == 512; }, 10s));
  auto elsewhere = fx.Link("127.0.0.4", cluster::Kind::Gate, "gate-elsewhere");
  EXPECT_TRUE(elsewhere);
  EXPECT_TRUE(Eventually([&] { return fx.srv->Connections() == 513; }, 10s));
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
  // A further host is served in the place of one of the hosts that hold the most.
  auto more = fx.Link("127.0.0.7", cluster::Kind::Node, "one-more");
  ASSERT_TRUE(more);
  EXPECT_TRUE(Eventually([&] { return fx.srv->Connections() == 6; }, 10s));
  size_t closed = 0;
  for (auto& d : open) closed += !StillOpen(*d);
  EXPECT_EQ(closed, 1u);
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
             [&](Options& o) {
               o.Executor = Counting(o.Executor, tasks);
               o.MaxDialsPerPeerHost = 1000;
             });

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
