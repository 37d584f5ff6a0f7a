// The pieces the link server's bound tests share: a registry of fixed records and a server with
// the bounds under test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarn/errors/errors.h"
#include "tarn/internal/transporter/internal/server/server.h"
#include "tarn/internal/transporter/internal/testing/fixture.h"
#include "testing/link_gate/link_gate.h"

namespace tarn::transporter::testing {

namespace linkgate = tarn::testing::linkgate;

// Whether d is still open: it answers a heartbeat.
inline bool StillOpen(linkgate::Dialer& d) {
  return !d.Heartbeat() && d.WaitHeartbeats(d.Heartbeats() + 1, 2s);
}

inline registry::InstancePtr Record(const std::string& name, const std::string& id,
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
  [[nodiscard]] std::pair<registry::Instances, Error> Services(std::stop_token,
                                                               std::string_view name) override {
    ++calls_;
    if (throws_) throw std::runtime_error("registry client broke");
    registry::Instances out;
    for (const auto& ins : list_) {
      if (ins->Name == name) out.push_back(ins);
    }
    return {out, nullptr};
  }
  [[nodiscard]] std::pair<std::shared_ptr<registry::Watcher>, Error> Watch(
      std::stop_token, std::string_view) override {
    return {nullptr, errors::New("no watch")};
  }
  size_t Calls() const { return calls_.load(); }

 private:
  registry::Instances list_;
  bool throws_;
  std::atomic<size_t> calls_{0};
};

// A link server on 127.0.0.1 (or the address tune gives) that checks peers against reg, or
// takes every well-formed handshake when reg is null; the bounds as tune sets them.
struct BoundsFixture {
  explicit BoundsFixture(std::shared_ptr<registry::Discovery> reg,
                         std::function<void(server::Options&)> tune = nullptr)
      : running([&] {
          server::Options o = env.Server();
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

  // A handshake from an address as a peer, and whether it is to be accepted.
  struct Case {
    const char* name;
    std::string from;
    cluster::Kind kind;
    std::string id;
    bool accepted;
  };
  // Each case dialled in turn: accepted or refused as it says.
  void ExpectHandshakes(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      auto d = Link(c.from, c.kind, c.id);
      EXPECT_EQ(d != nullptr, c.accepted) << c.name;
    }
  }

  Env env;
  RunningServer running;
  std::shared_ptr<server::Server> srv;
};

}  // namespace tarn::transporter::testing
