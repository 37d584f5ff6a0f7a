// The cost of refusing an unknown peer's handshake while many peers stay linked, beside the
// baseline of the same exchange with a bare loopback listener that reads the handshake and
// closes: a connection, one handshake frame, the close. A flood of handshakes pays this once per
// connection, and the linked peers (gates, nodes) must not make each close dearer.
//   Refusal/N    refusals by the link server with N accepted connections open beside
//   RawBaseline  the same dial, send and wait for the close against the bare listener
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarn/errors/teardown.h"
#include "tarn/internal/transporter/internal/server/server.h"
#include "tarn/internal/transporter/internal/testing/fixture.h"
#include "testing/link_gate/link_gate.h"

namespace {

using namespace tarn::transporter;
namespace linkgate = tarn::testing::linkgate;

const linkgate::Bytes kUnknown = linkgate::HandshakeFrame(tarn::cluster::Kind::Gate, "nobody");

int Port(const std::string& addr) { return std::atoi(addr.c_str() + addr.rfind(':') + 1); }

// Dials 127.0.0.1:port, sends the unknown gate's handshake and waits until the peer closes.
void RefusedOnce(int port, benchmark::State& state) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::send(fd, kUnknown.data(), kUnknown.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(kUnknown.size())) {
    state.SkipWithError("dial or send failed");
  }
  char b[64];
  while (::recv(fd, b, sizeof(b), 0) > 0) {
  }
  ::close(fd);
}

void BM_Refusal(benchmark::State& state) {
  testing::Env env;
  server::Options o = env.Server();
  o.CheckPeers = true;
  o.HungTimeout = std::chrono::minutes(10);
  o.CheckInterval = std::chrono::minutes(1);
  // Peers linked beside each other, each a gate of its own as the record names it.
  o.Watched = [](tarn::cluster::Kind, std::string_view id) -> tarn::registry::InstancePtr {
    if (id.rfind("gate-", 0) != 0) return nullptr;
    auto ins = std::make_shared<tarn::registry::ServiceInstance>();
    ins->Endpoint = "drpc://127.0.0.1:1";
    return ins;
  };
  o.MaxConnsPerHost = o.MaxConns;
  auto [srv, err] = server::NewServer(o);
  if (err) return state.SkipWithError(err.Text().c_str());
  std::thread runner([s = srv] { IgnoreOnTeardown(s->Start()); });
  // The linked peers, accepted and left open.
  std::vector<std::unique_ptr<linkgate::Dialer>> linked;
  for (int64_t i = 0; i < state.range(0); ++i) {
    auto [d, derr] = linkgate::Dialer::Dial(srv->ListenAddr());
    if (derr) break;
    auto [code, herr] = d->Handshake(tarn::cluster::Kind::Gate, "gate-" + std::to_string(i));
    if (herr || code != 0) break;
    linked.push_back(std::move(d));
  }
  if (static_cast<int64_t>(linked.size()) != state.range(0)) {
    state.SkipWithError("the linked peers did not all get in");
  }
  const int port = Port(srv->ListenAddr());
  for (auto _ : state) RefusedOnce(port, state);
  state.SetItemsProcessed(state.iterations());
  linked.clear();
  IgnoreOnTeardown(srv->Stop());
  runner.join();
}
BENCHMARK(BM_Refusal)->Arg(0)->Arg(4096)->UseRealTime();

// A listener that reads what a connection sends until the handshake's length, then closes it.
void BM_RawBaseline(benchmark::State& state) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(lfd, 4096) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(lfd);
    return state.SkipWithError("listen failed");
  }
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop.load()) {
      int fd = ::accept(lfd, nullptr, nullptr);
      if (fd < 0) continue;
      char b[256];
      size_t got = 0;
      while (got < kUnknown.size()) {
        ssize_t r = ::recv(fd, b, sizeof(b), 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      ::close(fd);
    }
  });
  const int port = ntohs(sa.sin_port);
  for (auto _ : state) RefusedOnce(port, state);
  state.SetItemsProcessed(state.iterations());
  stop = true;
  RefusedOnce(port, state);  // wakes the acceptor
  acceptor.join();
  ::close(lfd);
}
BENCHMARK(BM_RawBaseline)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
