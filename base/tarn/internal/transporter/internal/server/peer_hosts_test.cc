// IPv6 peers, in a network of the test's own: one host may hold a whole /64, so the link server
// counts IPv6 peers by their /64; and a record's link-local address is compared by address,
// whatever zone it names (the zone is the registering peer's own interface).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tarn/internal/transporter/internal/testing/bounds.h"
#include "tarn/internal/transporter/internal/testing/netns.h"
#include "testing/support/eventually.h"

namespace tarn::transporter::server {
namespace {

using testing::ListRegistry;
using testing::Record;
using testing::StillOpen;
using Fixture = testing::BoundsFixture;
namespace linkgate = tarn::testing::linkgate;
using testenv::Eventually;

// Two hosts' /64s, a third for the server, and link-local addresses on loopback.
const std::vector<std::string> kAddrs = {
    "fd63:0:0:1::1", "fd63:0:0:1::2", "fd63:0:0:1::3", "fd63:0:0:2::1",
    "fd63:0:0:9::1", "fe80::1",       "fe80::2",
};

#define ENTER_OWN_NETWORK()                                             \
  do {                                                                  \
    std::string why = transporter::testing::EnterOwnNetwork(kAddrs);    \
    if (!why.empty()) GTEST_SKIP() << "no network of our own: " << why; \
  } while (0)

TEST(LinkServerIPv6Hosts, ConnectionsWaitingForTheirHandshakeAreCountedByThe64) {
  ENTER_OWN_NETWORK();
  Fixture fx(nullptr, [](Options& o) {
    o.Addr = "[fd63:0:0:9::1]:0";
    o.MaxUnacceptedPerHost = 2;
    o.HandshakeTimeout = 60s;  // only the host's count can close one in the test's time
  });
  std::vector<std::unique_ptr<linkgate::Dialer>> held;
  for (const char* from : {"fd63:0:0:1::1", "fd63:0:0:1::2"}) {
    auto [d, err] = linkgate::Dialer::Dial(fx.srv->ListenAddr(), from);
    ASSERT_FALSE(err) << err.Text();
    held.push_back(std::move(d));
  }
  auto [third, err] = linkgate::Dialer::Dial(fx.srv->ListenAddr(), "fd63:0:0:1::3");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(third->WaitClosed(5s)) << "a third address of the /64 was not counted with it";
  auto [other, err2] = linkgate::Dialer::Dial(fx.srv->ListenAddr(), "fd63:0:0:2::1");
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_TRUE(Eventually([&] { return fx.srv->Connections() == 3; }, 5s));
  EXPECT_FALSE(other->WaitClosed(300ms));
  for (auto& d : held) EXPECT_FALSE(d->WaitClosed(10ms));
}

TEST(LinkServerIPv6Hosts, AcceptedConnectionsAreCountedByThe64) {
  ENTER_OWN_NETWORK();
  Fixture fx(nullptr, [](Options& o) {
    o.Addr = "[fd63:0:0:9::1]:0";
    o.MaxConnsPerHost = 2;
  });
  std::vector<std::unique_ptr<linkgate::Dialer>> first;
  for (const char* from : {"fd63:0:0:1::1", "fd63:0:0:1::2"}) {
    auto d = fx.Link(from, cluster::Kind::Gate, std::string("gate-") + from);
    ASSERT_TRUE(d) << from;
    first.push_back(std::move(d));
  }
  // A third address of the /64 is the same host: its place is one of the first two's.
  auto third = fx.Link("fd63:0:0:1::3", cluster::Kind::Gate, "gate-3");
  ASSERT_TRUE(third);
  size_t open = 0;
  for (auto& d : first) open += StillOpen(*d);
  EXPECT_EQ(open, 1u);
  EXPECT_TRUE(StillOpen(*third));
  // Another /64 is another host.
  auto other = fx.Link("fd63:0:0:2::1", cluster::Kind::Gate, "gate-other");
  ASSERT_TRUE(other);
  EXPECT_TRUE(Eventually([&] { return fx.srv->Connections() == 3; }, 5s));
  EXPECT_TRUE(StillOpen(*third));
}

TEST(LinkServerIPv6Hosts, ALinkLocalRecordIsComparedByAddressWhateverItsZone) {
  ENTER_OWN_NETWORK();
  Fixture fx(std::make_shared<ListRegistry>(registry::Instances{
                 Record("gate", "ll-zone", "drpc://[fe80::2%eth0]:7000?is_secure=false"),
                 Record("gate", "ll-escaped", "drpc://[fe80::2%25eth0]:7000?is_secure=false"),
                 Record("gate", "ll-bare", "drpc://[fe80::2]:7000?is_secure=false"),
                 Record("gate", "ll-other", "drpc://[fe80::3%lo]:7000?is_secure=false"),
                 Record("node", "v6", "drpc://[fd63:0:0:1::1]:7001?is_secure=false"),
             }),
             [](Options& o) { o.Addr = "[fe80::1%lo]:0"; });
  fx.ExpectHandshakes({
      {"zone of the peer's own interface", "fe80::2%lo", cluster::Kind::Gate, "ll-zone", true},
      {"zone written escaped", "fe80::2%lo", cluster::Kind::Gate, "ll-escaped", true},
      {"no zone", "fe80::2%lo", cluster::Kind::Gate, "ll-bare", true},
      {"another link-local address", "fe80::2%lo", cluster::Kind::Gate, "ll-other", false},
      {"IPv6 from its address", "fd63:0:0:1::1", cluster::Kind::Node, "v6", true},
      // Counted with its /64, but checked by its address.
      {"IPv6 from another address of its /64", "fd63:0:0:1::2", cluster::Kind::Node, "v6", false},
  });
}

}  // namespace
}  // namespace tarn::transporter::server
