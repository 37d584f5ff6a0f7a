// Peer checks at the handshake against a real etcd registry.
#include "tarn/internal/transporter/internal/server/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "tarn/errors/teardown.h"
#include "tarn/internal/transporter/internal/testing/fixture.h"
#include "tarn/registry/etcd/etcd.h"
#include "testing/link_gate/link_gate.h"
#include "testing/support/services.h"

namespace tarn::transporter::server {
namespace {

namespace linkgate = tarn::testing::linkgate;

using testenv::EtcdAddr;

TEST(LinkServerPeers, HandshakesAreCheckedAgainstTheRegistry) {
  TARN_REQUIRE_SERVICE(!EtcdAddr().empty(), "TARN_TEST_ETCD_ADDR");
  // The process id keeps the records of runs that share one etcd apart.
  std::string ns = "link" + std::to_string(::getpid());
  auto reg = registry::etcd::NewRegistry(
      {registry::etcd::WithAddrs({EtcdAddr()}), registry::etcd::WithNamespace(ns),
       registry::etcd::WithTimeout(3s), registry::etcd::WithDialTimeout(5s)});
  // The test gate registers itself as a "gate" instance, as scripts do.
  linkgate::Gate gate;
  ASSERT_FALSE(gate.Start());
  ASSERT_FALSE(gate.Register(*reg, "gate-ok"));

  testing::Env env;
  Options o = env.Server();
  o.CheckPeers = true;
  o.Registry = reg;
  auto [srv, err] = NewServer(o);
  ASSERT_FALSE(err) << err.Text();
  // The handler must be in place before Start, which freezes the route table: a registration after
  // that is dropped. It echoes the number decoded from the request.
  srv->RegisterHandler(16, [](Conn& c, buffer::ByteSpan f) {
    return c.Send(
        protocol::EncodeGetStateRes(protocol::DecodeGetStateReq(f).first, 0, cluster::State::Work));
  });
  // Start blocks until Stop, so it needs a thread of its own; an Error that tests false means
  // success.
  std::thread runner([&] { EXPECT_FALSE(srv->Start()); });

  struct Case {
    const char* name;
    cluster::Kind kind;
    std::string id;
    bool accepted;
  };
  // A record under a name that only begins with "gate" names no gate.
  registry::ServiceInstance near;
  // Its Kind is "gate" but its Name is "gatex", so the "evil" case is refused only if the look-up
  // goes by the exact name, neither by the Kind field nor by a prefix.
  near.ID = "evil";
  near.Name = "gatex";
  near.Kind = "gate";
  ASSERT_FALSE(reg->Register(std::stop_token(), near));
  std::vector<Case> cases = {
      {"listed gate", cluster::Kind::Gate, "gate-ok", true},
      {"unknown id", cluster::Kind::Gate, "gate-unknown", false},
      {"listed id under the wrong kind", cluster::Kind::Node, "gate-ok", false},
      {"id listed under gatex", cluster::Kind::Gate, "evil", false},
  };
  // Each case dials afresh, because a refusal closes its connection.
  for (const auto& c : cases) {
    auto [d, derr] = linkgate::Dialer::Dial(srv->ListenAddr());
    ASSERT_FALSE(derr) << c.name;
    auto [code, herr] = d->Handshake(c.kind, c.id);
    if (c.accepted) {
      ASSERT_FALSE(herr) << c.name;
      EXPECT_EQ(code, 0) << c.name;
      // A round trip after the accepted handshake shows that the link carries frames to a route
      // handler and back, beyond the answer code of 0.
      ASSERT_FALSE(d->GetState(3));
      EXPECT_FALSE(d->Read().second) << c.name;
    } else {
      EXPECT_TRUE(herr) << c.name;  // refused: closed without an answer
      EXPECT_TRUE(d->WaitClosed()) << c.name;
    }
  }
  tarn::IgnoreOnTeardown(reg->Deregister(std::stop_token(), near));
  // Stop comes before the join, since Start returns only once the server is stopped. The registry
  // closes last because the deregistration before it still needs it.
  tarn::IgnoreOnTeardown(srv->Stop());
  runner.join();
  registry::ServiceInstance ins;
  ins.ID = "gate-ok";
  ins.Name = "gate";
  ins.Kind = "gate";
  tarn::IgnoreOnTeardown(reg->Deregister(std::stop_token(), ins));
  tarn::IgnoreOnTeardown(reg->Close());
}

}  // namespace
}  // namespace tarn::transporter::server
