// What an unproven handshake may cost the server: its registry look-ups are few at once, bounded
// in time, and a peer the owner already follows needs none.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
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

// A registry that lists nobody and answers only when the caller gives up (an etcd that does not
// answer), or when the test lets it go.
class HangingRegistry final : public registry::Discovery {
 public:
  std::pair<registry::Instances, Error> Services(std::stop_token ctx, std::string_view) override {
    size_t now = ++inflight_;
    size_t seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    ++calls_;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, ctx, [&] { return released_; });
    }
    --inflight_;
    return {{}, ctx.stop_requested() ? errors::New("context canceled") : Error()};
  }
  std::pair<std::shared_ptr<registry::Watcher>, Error> Watch(std::stop_token,
                                                             std::string_view) override {
    return {nullptr, errors::New("no watch")};
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  size_t Most() const { return most_.load(); }
  size_t Calls() const { return calls_.load(); }
  size_t InFlight() const { return inflight_.load(); }

 private:
  std::atomic<size_t> inflight_{0}, most_{0}, calls_{0};
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool released_ = false;
};

// A record the owner follows, of a peer registered on loopback; null when not followed.
registry::InstancePtr Followed(bool followed, const std::string& host = "127.0.0.1") {
  if (!followed) return nullptr;
  auto ins = std::make_shared<registry::ServiceInstance>();
  ins->Endpoint = "drpc://" + host + ":7000?is_secure=false";
  return ins;
}

struct Flood {
  std::vector<std::unique_ptr<linkgate::Dialer>> conns;
};

// n connections that each send the whole handshake of a gate nobody registered, without waiting
// for an answer.
Flood SendUnknownHandshakes(const std::string& addr, int n) {
  Flood f;
  for (int i = 0; i < n; ++i) {
    auto [d, err] = linkgate::Dialer::Dial(addr);
    EXPECT_FALSE(err) << err.Text();
    if (err) break;
    protocol::FramePtr frame =
        protocol::EncodeHandshakeReq(1, cluster::Kind::Gate, "nobody-" + std::to_string(i));
    linkgate::Bytes bytes;
    frame->Visit([&](const uint8_t* p, size_t len) { bytes.insert(bytes.end(), p, p + len); });
    EXPECT_FALSE(d->SendRaw(bytes));
    f.conns.push_back(std::move(d));
  }
  return f;
}

struct Fixture {
  explicit Fixture(std::function<void(Options&)> tune = nullptr)
      : running([&] {
          Options o = env.Server();
          o.CheckPeers = true;
          o.Registry = reg;
          o.MaxUnacceptedPerHost = 1024;
          o.LookupTimeout = 300ms;
          if (tune) tune(o);
          return o;
        }()),
        srv(running.srv) {
    EXPECT_FALSE(running.error) << running.error.Text();
  }
  // The look-ups that hang are let go before the server stops.
  ~Fixture() { reg->Release(); }

  testing::Env env;
  std::shared_ptr<HangingRegistry> reg = std::make_shared<HangingRegistry>();
  testing::RunningServer running;
  std::shared_ptr<Server> srv;
};

TEST(LinkServerLookups, AFloodOfUnknownHandshakesHoldsFewLookupsAndEachEndsInTime) {
  testenv::LogCapture logs("warn");
  Fixture fx;
  Flood flood = SendUnknownHandshakes(fx.srv->ListenAddr(), 48);
  ASSERT_EQ(flood.conns.size(), 48u);
  // Every one is refused: those past the look-ups in flight at once, the others when their
  // look-up gives up.
  auto deadline = std::chrono::steady_clock::now() + 3s;
  size_t open = 0;
  for (auto& d : flood.conns) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!d->WaitClosed(std::max(left, 1ms))) ++open;
  }
  EXPECT_EQ(open, 0u);
  EXPECT_GE(fx.reg->Calls(), 1u);
  EXPECT_LE(fx.reg->Most(), 4u);
  EXPECT_TRUE(Eventually([&] { return fx.reg->InFlight() == 0; }, 2s));
  // Each look-up that gave up is one more refusal, summed up with the others.
  size_t lines = 0;
  for (const std::string& m : logs.Messages("warn")) {
    EXPECT_EQ(m.find("link peer lookup failed"), std::string::npos) << m;
    if (m.find("refused") != std::string::npos) ++lines;
  }
  EXPECT_LE(lines, 6u);
}

TEST(LinkServerLookups, APeerTheOwnerFollowsIsServedWhileTheRegistryHangs) {
  std::atomic<size_t> asked{0};
  Fixture fx([&](Options& o) {
    o.LookupTimeout = 30s;
    o.Watched = [&](cluster::Kind kind, std::string_view id) {
      ++asked;
      return Followed(kind == cluster::Kind::Gate && id == "gate-1");
    };
  });
  Flood flood = SendUnknownHandshakes(fx.srv->ListenAddr(), 32);
  ASSERT_TRUE(Eventually([&] { return fx.reg->InFlight() > 0; }, 3s));

  struct Case {
    const char* name;
    cluster::Kind kind;
    std::string id;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"followed gate", cluster::Kind::Gate, "gate-1", true},
      {"followed id of another kind", cluster::Kind::Node, "gate-1", false},
      {"unknown gate", cluster::Kind::Gate, "gate-2", false},
  };
  for (const Case& c : cases) {
    auto [d, err] = linkgate::Dialer::Dial(fx.srv->ListenAddr());
    ASSERT_FALSE(err) << c.name;
    // A handshake held for a look-up would wait out its 30 s: one accepted, or refused and
    // closed, well within that was neither held nor looked up (a busy machine takes seconds).
    auto [code, herr] = d->Handshake(c.kind, c.id, 15s);
    if (c.accepted) {
      EXPECT_FALSE(herr) << c.name;
      EXPECT_EQ(code, 0) << c.name;
    } else {
      // The look-ups in flight are all taken by the flood: refused at once, not held.
      EXPECT_TRUE(herr) << c.name;
      EXPECT_TRUE(d->WaitClosed(10s)) << c.name;
    }
  }
  EXPECT_LE(fx.reg->Most(), 4u);
  EXPECT_GE(asked.load(), cases.size());
}

// The handlers' executor of a test: counts what it is given, and holds it while told to.
struct CountingExecutor {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::function<void()>>> held =
      std::make_shared<std::vector<std::function<void()>>>();
  std::shared_ptr<std::atomic<size_t>> tasks = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<bool> holding = std::make_shared<bool>(false);

  io::Executor Make(io::Executor next) const {
    return [mu = mu, held = held, tasks = tasks, holding = holding,
            next = std::move(next)](std::function<void()> fn) {
      ++*tasks;
      {
        std::lock_guard lock(*mu);
        if (*holding) {
          held->push_back(std::move(fn));
          return;
        }
      }
      next(std::move(fn));
    };
  }
  void Hold(bool on) {
    std::lock_guard lock(*mu);
    *holding = on;
  }
  std::vector<std::function<void()>> TakeHeld() {
    std::lock_guard lock(*mu);
    return std::exchange(*held, {});
  }
  size_t Held() const {
    std::lock_guard lock(*mu);
    return held->size();
  }
};

linkgate::Bytes HandshakeBytes(uint8_t kind, const std::string& id) {
  return linkgate::HandshakeFrame(static_cast<cluster::Kind>(kind), id);
}

// A handshake is decided where it is read unless it needs a registry read: a flood of them, and
// every peer the owner follows, take no task of the handlers' executor beyond the look-ups.
TEST(LinkServerLookups, OnlyALookupTakesATaskOfTheHandlersExecutor) {
  CountingExecutor exec;
  Fixture fx([&](Options& o) {
    o.LookupTimeout = 30s;
    o.MaxLookups = 2;
    o.Executor = exec.Make(o.Executor);
    o.Watched = [](cluster::Kind kind, std::string_view id) {
      return Followed(kind == cluster::Kind::Gate && id == "gate-1");
    };
  });
  Flood flood = SendUnknownHandshakes(fx.srv->ListenAddr(), 24);
  ASSERT_TRUE(Eventually([&] { return fx.reg->InFlight() == 2; }, 3s));
  size_t closed = 0;
  for (auto& d : flood.conns) closed += d->WaitClosed(100ms) ? 1 : 0;
  EXPECT_EQ(closed, flood.conns.size() - 2);  // the two whose look-ups hang stay

  struct Case {
    const char* name;
    linkgate::Bytes frame;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"followed gate", HandshakeBytes(1, "gate-1"), true},
      {"unknown gate, look-ups all taken", HandshakeBytes(1, "gate-2"), false},
      {"neither gate nor node", HandshakeBytes(3, "gate-1"), false},
      {"id too long", HandshakeBytes(1, std::string(protocol::maxInsIDBytes + 1, 'g')), false},
      {"does not decode", {0, 0, 0, 10, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, false},
  };
  for (const Case& c : cases) {
    auto [d, err] = linkgate::Dialer::Dial(fx.srv->ListenAddr());
    ASSERT_FALSE(err) << c.name;
    ASSERT_FALSE(d->SendRaw(c.frame)) << c.name;
    if (c.accepted) {
      auto [reply, rerr] = d->Read(2s);
      EXPECT_FALSE(rerr) << c.name;
      EXPECT_EQ(reply.route, 1) << c.name;
    } else {
      EXPECT_TRUE(d->WaitClosed(2s)) << c.name;
    }
  }
  EXPECT_EQ(exec.tasks->load(), 2u);
}

// A connection closed while its look-up waited for its turn on the executor gives that look-up
// back: the next unknown peer is looked up, not refused for look-ups in flight.
TEST(LinkServerLookups, AConnectionClosedBeforeItsLookupBeganGivesItBack) {
  CountingExecutor exec;
  Fixture fx([&](Options& o) {
    o.MaxLookups = 1;
    o.HandshakeTimeout = 200ms;
    o.Executor = exec.Make(o.Executor);
  });
  exec.Hold(true);
  Flood first = SendUnknownHandshakes(fx.srv->ListenAddr(), 1);
  ASSERT_TRUE(Eventually([&] { return exec.Held() == 1; }, 3s));
  ASSERT_TRUE(first.conns.at(0)->WaitClosed(3s));  // no handshake accepted in time
  exec.Hold(false);
  for (auto& fn : exec.TakeHeld()) fn();
  EXPECT_EQ(fx.reg->Calls(), 0u);

  Flood second = SendUnknownHandshakes(fx.srv->ListenAddr(), 1);
  EXPECT_TRUE(Eventually([&] { return fx.reg->Calls() == 1; }, 3s));
}

// A followed peer whose record names its host: the name is resolved once, as a look-up on the
// handlers' executor, and its answer kept, so the next handshakes are decided where they are
// read. A name that does not resolve, or not within the look-up's time, refuses the peer.
TEST(LinkServerLookups, ANamedRecordIsResolvedOnceAsALookup) {
  CountingExecutor exec;
  auto resolved = std::make_shared<std::atomic<size_t>>(0);
  Fixture fx([&](Options& o) {
    o.Executor = exec.Make(o.Executor);
    o.Watched = [](cluster::Kind kind, std::string_view id) -> registry::InstancePtr {
      if (kind != cluster::Kind::Gate) return nullptr;
      for (const char* name : {"gate1", "slow", "gone"}) {
        if (id == std::string("gate-") + name) return Followed(true, std::string(name) + ".test");
      }
      return nullptr;
    };
    o.ResolveHost = [resolved](const std::string& name, std::stop_token stop) {
      ++*resolved;
      using Answer = std::pair<std::vector<std::string>, Error>;
      if (name == "gate1.test") return Answer{{"127.0.0.1"}, nullptr};
      if (name == "slow.test") {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        return Answer{{}, errors::New("gave up")};
      }
      return Answer{{}, errors::New("no such host")};
    };
  });
  struct Case {
    const char* name;
    std::string id;
    bool accepted;
    size_t tasks, resolutions;  // so far
  };
  const std::vector<Case> cases = {
      {"first handshake: resolved on the executor", "gate-gate1", true, 1, 1},
      {"again: decided where it is read", "gate-gate1", true, 1, 1},
      {"a name that does not resolve", "gate-gone", false, 2, 2},
      {"its failure is kept", "gate-gone", false, 2, 2},
      {"a name that does not answer in time", "gate-slow", false, 3, 3},
      {"a give-up is not kept", "gate-slow", false, 4, 4},
  };
  for (const Case& c : cases) {
    auto [d, err] = linkgate::Dialer::Dial(fx.srv->ListenAddr());
    ASSERT_FALSE(err) << c.name;
    auto [code, herr] = d->Handshake(cluster::Kind::Gate, c.id, 3s);
    EXPECT_EQ(!herr, c.accepted) << c.name << ": " << herr.Text();
    if (!c.accepted) {
      EXPECT_TRUE(d->WaitClosed(1s)) << c.name;
    }
    EXPECT_EQ(exec.tasks->load(), c.tasks) << c.name;
    EXPECT_EQ(resolved->load(), c.resolutions) << c.name;
  }
}

}  // namespace
}  // namespace tarn::transporter::server
