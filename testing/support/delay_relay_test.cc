#include "testing/support/delay_relay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tarn/core/redis/redis.h"
#include "testing/support/services.h"

namespace tarn::testenv {
namespace {

using namespace std::chrono_literals;

// A client of the test Redis through the started relay; none when either fails.
std::shared_ptr<redis::Client> Through(DelayRelay& relay) {
  if (relay.Start()) return nullptr;
  redis::Options o;
  o.Addrs = {relay.Addr()};
  // Megabytes through a relay that waits at every pass take their time on a loaded machine; how
  // long the client waits is not what these tests are about.
  o.ReadTimeout = o.WriteTimeout = std::chrono::minutes(2);
  auto [client, err] = redis::Client::New(o);
  return err ? nullptr : client;
}

// What goes through the relay arrives whole and in order both ways: pipelines whose commands and
// replies span many reads.
TEST(DelayRelayTest, PassesBothWaysInOrder) {
  TARN_REQUIRE_SERVICE(!RedisAddr().empty(), "TARN_TEST_REDIS_ADDR");
  DelayRelay relay(RedisAddr(), 2ms);
  auto client = Through(relay);
  ASSERT_TRUE(client);
  std::stop_token none;
  const std::string key = "tarn-relay-test-" + std::to_string(::getpid());
  const std::string big(300 * 1024, 'v');
  std::vector<redis::Argv> cmds;
  for (int i = 0; i < 200; ++i) {
    cmds.push_back({"SET", key + std::to_string(i), std::to_string(i) + big.substr(0, i * 1000)});
    cmds.push_back({"GET", key + std::to_string(i)});
  }
  for (int round = 0; round < 2; ++round) {
    auto [replies, perr] = client->Pipeline(none, cmds);
    ASSERT_FALSE(perr) << perr.Text();
    ASSERT_EQ(replies.size(), cmds.size());
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(replies[2 * i + 1].str, std::to_string(i) + big.substr(0, i * 1000)) << i;
    }
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(client->Do(none, {"DEL", key + std::to_string(i)}).second);
  }
  EXPECT_FALSE(client->Close());
  relay.Stop();
}

// Passes counts round trips, not commands: a client waiting for each answer takes one a command,
// a pipeline of small commands one for all of them (written at once, read by the relay in one).
TEST(DelayRelayTest, CountsRoundTripsNotCommands) {
  TARN_REQUIRE_SERVICE(!RedisAddr().empty(), "TARN_TEST_REDIS_ADDR");
  DelayRelay relay(RedisAddr(), 1ms);
  auto client = Through(relay);
  ASSERT_TRUE(client);
  std::stop_token none;
  ASSERT_FALSE(client->Do(none, {"PING"}).second);  // the connection is up
  size_t before = relay.Passes();
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(client->Do(none, {"PING"}).second);
  EXPECT_EQ(relay.Passes() - before, 20u) << "one round trip per command waited for";
  before = relay.Passes();
  std::vector<redis::Argv> pings(200, redis::Argv{"PING"});
  auto [replies, perr] = client->Pipeline(none, pings);
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(replies.size(), pings.size());
  EXPECT_GE(relay.Passes() - before, 1u);
  EXPECT_LE(relay.Passes() - before, 10u) << "a pipeline counted per command";
  EXPECT_FALSE(client->Close());
  relay.Stop();
}

}  // namespace
}  // namespace tarn::testenv
