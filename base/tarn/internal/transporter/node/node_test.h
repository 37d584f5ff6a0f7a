// What the node link tests share: a provider that records what reaches it, the server under test
// with a test gate's dialer, and a server whose handler is held until the test lets it go.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarn/errors/teardown.h"
#include "tarn/internal/transporter/internal/testing/fixture.h"
#include "tarn/internal/transporter/node/node.h"
#include "testing/link_gate/link_gate.h"
#include "testing/support/gate.h"
#include "testing/support/log.h"

namespace tarn::transporter::node::nodetest {

namespace linkgate = tarn::testing::linkgate;
using linkgate::Bytes;
using linkgate::Dialer;

// Runs a node server on a thread of its own over a provider that copies what it is handed into
// vectors and wakes whoever waits on them. A test dials the server's listen address, completes the
// handshake, sends frames, then waits until the provider's counts reach a number. The provider's
// record is shared between the server's calls and the test, so one mutex guards it. Teardown stops
// the server first and joins the thread after, as the join waits for Start to return.
struct Delivered {
  std::string gid, nid;
  int64_t cid = 0, uid = 0;
  Bytes message;
};
struct Triggered {
  std::string gid;
  int64_t cid = 0, uid = 0;
  cluster::Event event{};
};

class FakeProvider : public Provider {
 public:
  Error Deliver(std::stop_token, std::string_view gid, std::string_view nid, int64_t cid,
                int64_t uid, buffer::ByteSpan message) override {
    std::lock_guard lock(mu);
    // The arguments are views into the caller's memory, so the record takes its own copies.
    delivered.push_back(
        {std::string(gid), std::string(nid), cid, uid, Bytes(message.begin(), message.end())});
    cv.notify_all();
    // The call is recorded before deliverErr is returned, so a refused message counts in
    // WaitDelivered too.
    return deliverErr;
  }
  [[nodiscard]] std::pair<cluster::State, Error> GetState() override {
    std::lock_guard lock(mu);
    return {state, nullptr};
  }
  Error SetState(cluster::State s) override {
    std::lock_guard lock(mu);
    state = s;
    ++setCalls;
    return nullptr;
  }
  Error Trigger(std::stop_token, std::string_view gid, int64_t cid, int64_t uid,
                cluster::Event event) override {
    std::lock_guard lock(mu);
    triggered.push_back({std::string(gid), cid, uid, event});
    cv.notify_all();
    return triggerErr;
  }
  // Counts from the provider's creation, not from this call: with two delivered, waiting for 2
  // returns at once and the next one needs 3. False means the time ran out.
  bool WaitDelivered(size_t n, std::chrono::milliseconds t = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, [&] { return delivered.size() >= n; });
  }
  bool WaitTriggered(size_t n, std::chrono::milliseconds t = 5s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, [&] { return triggered.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Delivered> delivered;
  std::vector<Triggered> triggered;
  cluster::State state = cluster::State::Work;
  int setCalls = 0;
  Error deliverErr, triggerErr;
};

class NodeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) ==
        "ASilentPeerIsCut") {
      // Has to be set before env.Server() is called for the options below.
      env.hung = 300ms;
    }
    provider = std::make_shared<FakeProvider>();
    auto [s, err] = NewServer(provider, env.Server());
    ASSERT_FALSE(err) << err.Text();
    srv = s;
    runner = std::thread([this] { EXPECT_FALSE(srv->Start()); });
  }
  void TearDown() override {
    tarn::IgnoreOnTeardown(srv->Stop());
    runner.join();
  }
  std::unique_ptr<Dialer> Dial(cluster::Kind kind = cluster::Kind::Gate,
                               const std::string& id = "gate-1") {
    auto [d, err] = Dialer::Dial(srv->ListenAddr());
    EXPECT_FALSE(err);
    auto [code, herr] = d->Handshake(kind, id);
    EXPECT_FALSE(herr);
    EXPECT_EQ(code, 0);
    // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied.
    return std::move(d);
  }

  testenv::LogCapture logs;
  testing::Env env;
  std::shared_ptr<FakeProvider> provider;
  std::shared_ptr<Server> srv;
  std::thread runner;
};

// The provider of the tests below holds every deliver until the test lets it go.
class HeldProvider : public FakeProvider {
 public:
  // Waits without holding mu, so the other calls still get through, and records only once the hold
  // opens. The stop token is not watched during the wait.
  Error Deliver(std::stop_token ctx, std::string_view gid, std::string_view nid, int64_t cid,
                int64_t uid, buffer::ByteSpan message) override {
    inside = true;
    hold.Wait();
    Error err = FakeProvider::Deliver(ctx, gid, nid, cid, uid, message);
    inside = false;
    return err;
  }
  testenv::Gate hold;
  std::atomic<bool> inside{false};
};

// A deliver frame of `bytes` bytes in all (at least 30).
inline Bytes DeliverOf(size_t bytes) {
  // The first four bytes are a big-endian length that leaves itself out: 70000 bytes in all give
  // 69996, written 0, 1, 0x11, 0x6C.
  Bytes f = {0, 0, 0, static_cast<uint8_t>((bytes - 4) >> 16), 0, 15};
  f[2] = static_cast<uint8_t>((bytes - 4) >> 8);
  f[3] = static_cast<uint8_t>(bytes - 4);
  f.resize(bytes, 1);
  return f;
}

class HeldServer {
 public:
  explicit HeldServer(std::function<void(server::Options&)> tune = nullptr) {
    provider = std::make_shared<HeldProvider>();
    server::Options o = env.Server();
    if (tune) tune(o);
    auto [s, err] = NewServer(provider, o);
    EXPECT_FALSE(err);
    srv = s;
    runner = std::thread([this] { EXPECT_FALSE(srv->Start()); });
  }
  ~HeldServer() {
    // Comes before Stop, because a held Deliver is released by nothing else.
    provider->hold.Open();
    tarn::IgnoreOnTeardown(srv->Stop());
    runner.join();
  }
  std::unique_ptr<Dialer> Gate() {
    auto [d, err] = Dialer::Dial(srv->ListenAddr());
    EXPECT_FALSE(err);
    EXPECT_EQ(d->Handshake(cluster::Kind::Gate, "g").first, 0);
    return std::move(d);
  }
  // Sends a frame and a heartbeat behind it; true once the echo came back, so the server has
  // read the frame.
  static bool SendAndSync(Dialer& d, const Bytes& frame, std::chrono::milliseconds wait = 3s) {
    Bytes both = frame;
    both.insert(both.end(), {0, 0, 0, 1, 0x80});
    // Read before sending, so an echo that returns at once still counts as the new one.
    size_t beats = d.Heartbeats();
    if (d.SendRaw(both)) return false;
    return d.WaitHeartbeats(beats + 1, wait);
  }

  testing::Env env;
  std::shared_ptr<HeldProvider> provider;
  std::shared_ptr<Server> srv;
  std::thread runner;
};

// A message of n bytes that tells each of its bytes apart.
inline Bytes Pattern(size_t n, uint8_t salt) {
  Bytes b(n);
  // The product alone repeats every 256 bytes; the shift adds one per 4096-byte block, so with
  // salt 0 byte 0 is 0 and byte 4096 is 1.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + salt + (i >> 12));
  return b;
}

}  // namespace tarn::transporter::node::nodetest
