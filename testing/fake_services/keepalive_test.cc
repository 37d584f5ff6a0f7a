// The fakes' gRPC servers keep a connection that is kept alive by pings while no call is open, as
// both programs keep theirs (a ping every 30 s); a server on gRPC's defaults ends it with GOAWAY
// "too_many_pings". The client here pings as often as gRPC lets it (once a second) so that the
// answer comes within seconds: a server on the defaults sends GOAWAY at its third ping.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_battle/fake_battle.h"
#include "testing/fake_services/fake_services.h"
#include "testing/fake_services/game_fakes.h"

namespace fake_services {
namespace {

using namespace std::chrono_literals;

// Whether a channel that pings about once a second without calls stays connected to addr for 6 s.
bool StaysConnected(const std::string& addr) {
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 100);  // gRPC sends them at most once a second
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  auto ch = ::grpc::CreateCustomChannel(addr, ::grpc::InsecureChannelCredentials(), args);
  if (!ch->WaitForConnected(std::chrono::system_clock::now() + 10s)) {
    ADD_FAILURE() << "no connection to " << addr;
    return false;
  }
  // A GOAWAY takes the channel out of READY; nothing tells when pings were judged, so the whole
  // window is watched.
  const auto end = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < end) {
    if (ch->GetState(false) != GRPC_CHANNEL_READY) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(FakeKeepalive, ServersTakePingsWithoutCalls) {
  Host host;
  host.Add(std::make_shared<LoginDB>());
  host.Add(std::make_shared<UdataApi>());
  ASSERT_FALSE(host.Start({}));
  fake_battle::FakeBattle battle;
  ASSERT_FALSE(battle.Start());
  // The same client against a server on gRPC's defaults: the fault this guards against.
  fake_battle::FakeBattle service;
  int port = 0;
  ::grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&service);
  std::unique_ptr<::grpc::Server> plain = b.BuildAndStart();
  ASSERT_TRUE(plain);

  struct Case {
    std::string name;
    std::string addr;
    bool stays;
  } cases[] = {
      {"fake_services", host.Addr(), true},
      {"fake_battle", battle.Addr(), true},
      {"a server on the defaults", "127.0.0.1:" + std::to_string(port), false},
  };
  // The windows run side by side.
  std::vector<std::future<bool>> got;
  for (const Case& c : cases) got.push_back(std::async(std::launch::async, StaysConnected, c.addr));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].get(), cases[i].stays) << cases[i].name;
  plain->Shutdown();
  battle.Stop();
  host.Stop();
}

}  // namespace
}  // namespace fake_services
