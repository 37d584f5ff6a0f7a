// The node's link server against the test gate's dialer, with a fake provider.
#include "tarn/internal/transporter/node/node_test.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/internal/transporter/internal/testing/fixture.h"
#include "tarn/internal/transporter/internal/testing/listener.h"
#include "testing/link_gate/link_gate.h"
#include "testing/support/eventually.h"
#include "testing/support/gate.h"
#include "testing/support/log.h"
#include "testing/support/settings.h"

// Bytes the process holds on the heap, for the memory tests: every allocation through operator
// new counts the usable size the allocator gave it, read back when it is let go. No header in
// front of the block: a block some library frees the other way (free, or an aligned delete) costs
// a miscount at worst, never a bad free.
namespace {
std::atomic<int64_t> gLiveBytes{0};
void* CountedNew(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  gLiveBytes.fetch_add(static_cast<int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void CountedDelete(void* p) noexcept {
  if (!p) return;
  gLiveBytes.fetch_sub(static_cast<int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
int64_t LiveBytes() { return gLiveBytes.load(); }
}  // namespace

void* operator new(std::size_t n) { return CountedNew(n); }
void* operator new[](std::size_t n) { return CountedNew(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return CountedNew(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return CountedNew(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { CountedDelete(p); }
void operator delete[](void* p) noexcept { CountedDelete(p); }
void operator delete(void* p, std::size_t) noexcept { CountedDelete(p); }
void operator delete[](void* p, std::size_t) noexcept { CountedDelete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { CountedDelete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { CountedDelete(p); }

namespace tarn::transporter::node::nodetest {
namespace {

// Runs a server on a thread of its own, then stops it and joins the thread however the test
// ends: an ASSERT that fails returns early, and a thread left running would abort the program.
class Serving {
 public:
  explicit Serving(Server& s) : srv_(s), thread_([this] { EXPECT_FALSE(srv_.Start()); }) {}
  ~Serving() {
    tarn::IgnoreOnTeardown(srv_.Stop());
    thread_.join();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  Server& srv_;
  std::thread thread_;
};

TEST_F(NodeServerTest, EndpointIsTheBoundPort) {
  EXPECT_EQ(srv->Scheme(), "drpc");
  EXPECT_NE(srv->ListenAddr(), "127.0.0.1:0");
  EXPECT_EQ(srv->Endpoint().String(), "drpc://" + srv->ExposeAddr() + "?is_secure=false");
  // Listening already: a dial succeeds before anything else happened.
  EXPECT_FALSE(Dialer::Dial(srv->ListenAddr()).second);
}

TEST_F(NodeServerTest, DeliverAndTriggerReachTheProviderWithTheirFields) {
  auto gate = Dial(cluster::Kind::Gate, "gate-7");
  Bytes packet = linkgate::ClientPacket(2, 9, {1, 2, 3});
  ASSERT_FALSE(gate->Deliver(0, 11, 22, packet));
  ASSERT_FALSE(gate->Trigger(0, cluster::Event::Disconnect, 11, 22));
  ASSERT_FALSE(gate->Trigger(0, cluster::Event::Connect, 12, 0));
  ASSERT_TRUE(provider->WaitDelivered(1));
  ASSERT_TRUE(provider->WaitTriggered(2));
  {
    std::lock_guard lock(provider->mu);
    const auto& d = provider->delivered[0];
    EXPECT_EQ(d.gid, "gate-7");
    EXPECT_EQ(d.nid, "");
    EXPECT_EQ(d.cid, 11);
    EXPECT_EQ(d.uid, 22);
    EXPECT_EQ(d.message, packet);
    EXPECT_EQ(provider->triggered[0].gid, "gate-7");
    EXPECT_EQ(provider->triggered[0].event, cluster::Event::Disconnect);
    EXPECT_EQ(provider->triggered[0].uid, 22);
    EXPECT_EQ(provider->triggered[1].uid, 0);
  }
  // From a node the node id is set and the gate id empty.
  auto node = Dial(cluster::Kind::Node, "node-2");
  ASSERT_FALSE(node->Deliver(0, 1, 2, packet));
  ASSERT_TRUE(provider->WaitDelivered(2));
  std::lock_guard lock(provider->mu);
  EXPECT_EQ(provider->delivered[1].gid, "");
  EXPECT_EQ(provider->delivered[1].nid, "node-2");
}

TEST_F(NodeServerTest, RepliesCarryTheProviderResult) {
  auto gate = Dial();
  provider->deliverErr = errors::ErrNotFoundSession;
  provider->triggerErr = errors::ErrInvalidArgument;
  ASSERT_FALSE(gate->Deliver(5, 1, 2, {}));
  auto [r, err] = gate->Read();
  ASSERT_FALSE(err);
  EXPECT_EQ(r.route, 15);
  EXPECT_EQ(r.seq, 5u);
  EXPECT_EQ(r.bytes.size(), 16u);
  EXPECT_EQ(linkgate::U16(r.bytes, 14), 1);
  ASSERT_FALSE(gate->Trigger(6, cluster::Event::Connect, 1, 0));
  auto [t, terr] = gate->Read();
  ASSERT_FALSE(terr);
  EXPECT_EQ(t.seq, 6u);
  EXPECT_EQ(linkgate::U16(t.bytes, 14), 2);
}

TEST_F(NodeServerTest, StateRoutes) {
  auto gate = Dial();
  ASSERT_FALSE(gate->SetState(1, 2));
  auto [a, aerr] = gate->Read();
  ASSERT_FALSE(aerr);
  EXPECT_EQ(linkgate::U16(a.bytes, 14), 0);
  ASSERT_FALSE(gate->GetState(2));
  auto [b, berr] = gate->Read();
  ASSERT_FALSE(berr);
  EXPECT_EQ(b.bytes.size(), 17u);
  EXPECT_EQ(b.bytes[16], 2);  // busy
  // Only the four states: anything else is code 2 and never reaches the node.
  ASSERT_FALSE(gate->SetState(3, 9));
  auto [c, cerr] = gate->Read();
  ASSERT_FALSE(cerr);
  EXPECT_EQ(linkgate::U16(c.bytes, 14), 2);
  std::lock_guard lock(provider->mu);
  EXPECT_EQ(provider->setCalls, 1);
  EXPECT_EQ(provider->state, cluster::State::Busy);
}

TEST_F(NodeServerTest, TriggerFromANodeIsIllegal) {
  auto node = Dial(cluster::Kind::Node, "node-2");
  ASSERT_FALSE(node->Trigger(4, cluster::Event::Connect, 1, 0));
  // No reply: the handler failed before the provider; the connection stays.
  EXPECT_TRUE(node->Read(300ms).second);
  ASSERT_FALSE(node->GetState(5));
  EXPECT_FALSE(node->Read().second);
  std::lock_guard lock(provider->mu);
  EXPECT_TRUE(provider->triggered.empty());
  bool logged = false;
  for (const auto& m : logs.Messages("warn")) {
    logged = logged || m == "process route 14 message failed: illegal request";
  }
  EXPECT_TRUE(logged);
}

// A refused handshake gets no answer: the connection closes.
TEST_F(NodeServerTest, RefusedHandshakesAreClosedUnanswered) {
  struct Case {
    const char* name;
    cluster::Kind kind;
    std::string id;
  };
  std::vector<Case> cases = {
      {"mesh kind", cluster::Kind::Mesh, "m"},
      {"kind 0", static_cast<cluster::Kind>(0), "x"},
      {"id of 256 bytes", cluster::Kind::Gate, std::string(256, 'g')},
  };
  for (const auto& c : cases) {
    auto [d, err] = Dialer::Dial(srv->ListenAddr());
    ASSERT_FALSE(err);
    EXPECT_TRUE(d->Handshake(c.kind, c.id).second) << c.name;
    EXPECT_TRUE(d->WaitClosed()) << c.name;
  }
  // 255 bytes is fine.
  Dial(cluster::Kind::Gate, std::string(255, 'g'));
}

TEST_F(NodeServerTest, EveryHeartbeatIsEchoed) {
  auto gate = Dial();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(gate->Heartbeat());
  ASSERT_FALSE(gate->GetState(1));  // the reply comes after the echoes
  ASSERT_FALSE(gate->Read().second);
  EXPECT_EQ(gate->Heartbeats(), 5u);
}

TEST_F(NodeServerTest, ASilentPeerIsCut) {
  auto gate = Dial();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(gate->WaitClosed(3s));
  // Hung after 300 ms, found at the next 50 ms tick.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(srv->Link().Connections(), 0u);
}

// A peer that stops reading fills the socket and the write queue, which pauses the reading of
// its frames; falling silent then, it is cut within about the silence limit, as a frozen gate
// must be. One that reads, however slowly, and beats keeps its connection.
TEST(NodeServerSilence, APeerThatStopsReadingIsCut) {
  for (bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "reads slowly" : "reads nothing");
    testing::Env env;
    env.hung = 500ms;
    server::Options o = env.Server();
    o.WriteQueue = 4;
    auto [srv, err] = server::NewServer(o);
    ASSERT_FALSE(err) << err.Text();
    // Every getState is answered with 16 KiB.
    srv->RegisterHandler(protocol::route::GetState, [](server::Conn& c, buffer::ByteSpan f) {
      uint64_t seq = protocol::DecodeGetStateReq(f).first;
      Bytes frame(16 << 10, 0);
      buffer::Store(frame.data(), buffer::BigEndian, static_cast<uint32_t>(frame.size() - 4));
      frame[5] = protocol::route::GetState;
      buffer::Store(frame.data() + 6, buffer::BigEndian, seq);
      return c.Send(protocol::FrameOf(frame));
    });
    std::thread runner([&] { EXPECT_FALSE(srv->Start()); });
    auto [d, derr] = Dialer::Dial(srv->ListenAddr());
    ASSERT_FALSE(derr);
    ASSERT_EQ(d->Handshake(cluster::Kind::Gate, "gate-1").first, 0);
    // More than the sockets, the writer's batch and the queue hold; once the replies wait, one
    // frame more, which finds the queue full: the server stops reading.
    Bytes requests;
    for (uint64_t seq = 2; seq < 3000; ++seq) {
      Bytes f = {0, 0, 0, 10, 0, protocol::route::GetState};
      f.resize(14, 0);
      buffer::Store(f.data() + 6, buffer::BigEndian, seq);
      requests.insert(requests.end(), f.begin(), f.end());
    }
    ASSERT_FALSE(d->SendRaw(requests));
    std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(d->GetState(3000));
    if (reads) {
      // A heartbeat and 20 replies every 50 ms, for six times the limit.
      for (int i = 0; i < 60; ++i) {
        ASSERT_FALSE(d->Heartbeat());
        for (int r = 0; r < 20; ++r) {
          ASSERT_FALSE(d->Read(3s).second) << "cut while reading, after " << i << " rounds";
        }
        std::this_thread::sleep_for(50ms);
        if (i % 10 == 9) {
          EXPECT_EQ(srv->Connections(), 1u) << "cut after " << i << " rounds";
        }
      }
    } else {
      EXPECT_TRUE(testenv::Eventually([&] { return srv->Connections() == 0; }, 5s))
          << "a peer that reads nothing is never cut";
    }
    d.reset();
    tarn::IgnoreOnTeardown(srv->Stop());
    runner.join();
  }
}

TEST_F(NodeServerTest, MalformedFramesCloseTheConnection) {
  std::vector<std::pair<const char*, Bytes>> cases = {
      {"size 0", {0, 0, 0, 0, 0}},
      {"size 4 GiB", {0xff, 0xff, 0xff, 0xff, 0, 15}},
      {"deliver shorter than its route", {0, 0, 0, 10, 0, 15, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& [name, bytes] : cases) {
    auto gate = Dial();
    ASSERT_FALSE(gate->SendRaw(bytes)) << name;
    EXPECT_TRUE(gate->WaitClosed()) << name;
  }
  // A trigger of 25 bytes fails to decode; the connection stays.
  auto gate = Dial();
  Bytes bad = {0, 0, 0, 21, 0, 14};
  bad.resize(25, 0);
  ASSERT_FALSE(gate->SendRaw(bad));
  ASSERT_FALSE(gate->GetState(9));
  EXPECT_FALSE(gate->Read().second);
}

TEST_F(NodeServerTest, ManyDeliversInOneConnectionKeepTheirOrder) {
  auto gate = Dial();
  constexpr int kN = 10000;
  Bytes all;
  for (int i = 0; i < kN; ++i) {
    // size 30: seq 0, cid 0, uid 0, a 4-byte message holding i.
    const uint8_t head[] = {0, 0, 0, 30, 0, 15};
    all.insert(all.end(), head, head + sizeof(head));
    all.resize(all.size() + 24, 0);
    for (int s = 3; s >= 0; --s) all.push_back(static_cast<uint8_t>(i >> (8 * s)));
  }
  ASSERT_FALSE(gate->SendRaw(all));
  ASSERT_TRUE(provider->WaitDelivered(kN, 20s));
  std::lock_guard lock(provider->mu);
  for (int i = 0; i < kN; ++i) {
    const Bytes& m = provider->delivered[i].message;
    int got = (m[0] << 24) | (m[1] << 16) | (m[2] << 8) | m[3];
    ASSERT_EQ(got, i);
  }
}

// A tiny backlog: reading pauses whenever four frames wait for their handler or four replies
// wait for the socket, and every frame still gets its reply, in order.
TEST(NodeServerBackPressure, ReadingPausesAndResumes) {
  testing::Env env;
  auto provider = std::make_shared<FakeProvider>();
  server::Options o = env.Server();
  o.Backlog = 4;
  o.WriteQueue = 4;
  auto [srv, err] = NewServer(provider, o);
  ASSERT_FALSE(err);
  std::thread runner([&] { EXPECT_FALSE(srv->Start()); });
  {
    auto [d, derr] = Dialer::Dial(srv->ListenAddr());
    ASSERT_FALSE(derr);
    ASSERT_EQ(d->Handshake(cluster::Kind::Gate, "g").first, 0);
    constexpr int kN = 2000;
    Bytes all;
    for (int i = 1; i <= kN; ++i) {
      Bytes f = {0, 0, 0, 26, 0, 15};
      for (int s = 7; s >= 0; --s) f.push_back(static_cast<uint8_t>(uint64_t(i) >> (8 * s)));
      f.resize(30, 0);
      all.insert(all.end(), f.begin(), f.end());
    }
    std::thread writer([&] { EXPECT_FALSE(d->SendRaw(all)); });
    for (int i = 1; i <= kN; ++i) {
      auto [r, rerr] = d->Read(10s);
      ASSERT_FALSE(rerr) << i;
      ASSERT_EQ(r.seq, uint64_t(i));
    }
    writer.join();
  }
  tarn::IgnoreOnTeardown(srv->Stop());
  runner.join();
}

// Small frames waiting for a busy handler cost about their own size, however the reads that
// brought them fell.
TEST(NodeServerMemory, WaitingFramesHoldStorageOfTheirOwnSize) {
  HeldServer s;
  auto d = s.Gate();
  ASSERT_TRUE(HeldServer::SendAndSync(*d, DeliverOf(34)));  // the handler now waits
  ASSERT_TRUE(testenv::Eventually([&] { return s.provider->inside.load(); }));
  constexpr int kFrames = 200;
  int64_t before = LiveBytes();
  // One frame per read: each waits in a read of its own.
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(HeldServer::SendAndSync(*d, DeliverOf(34))) << i;
  int64_t held = LiveBytes() - before;
  EXPECT_LT(held, kFrames * 512) << held / kFrames << " bytes a frame";
  s.provider->hold.Open();
  EXPECT_TRUE(s.provider->WaitDelivered(kFrames + 1));
}

// A frame near the ceiling needs a read block of its size; once it is handed off, the connection
// reads into a block of the normal size again. Four idle gates that each sent one such frame hold
// about what four idle gates hold.
TEST(NodeServerMemory, ALargeFrameLeavesNoLargeReadBlockBehind) {
  struct Counting : FakeProvider {
    Error Deliver(std::stop_token, std::string_view, std::string_view, int64_t, int64_t,
                  buffer::ByteSpan) override {
      n.fetch_add(1);
      return nullptr;
    }
    std::atomic<int> n{0};
  };
  testing::Env env;
  env.hung = 60s;
  auto provider = std::make_shared<Counting>();
  auto [srv, err] = NewServer(provider, env.Server());
  ASSERT_FALSE(err);
  std::thread runner([&] { EXPECT_FALSE(srv->Start()); });
  std::vector<std::unique_ptr<Dialer>> gates;
  for (int i = 0; i < 4; ++i) {
    auto [d, derr] = Dialer::Dial(srv->ListenAddr());
    ASSERT_FALSE(derr);
    ASSERT_EQ(d->Handshake(cluster::Kind::Gate, "g").first, 0);
    gates.push_back(std::move(d));
  }
  ASSERT_TRUE(HeldServer::SendAndSync(*gates[0], DeliverOf(64)));
  int64_t before = LiveBytes();
  for (auto& d : gates) {
    Bytes large = DeliverOf(64);
    large.resize(12 << 20, 1);
    buffer::Store(large.data(), buffer::BigEndian, static_cast<uint32_t>(large.size() - 4));
    ASSERT_TRUE(HeldServer::SendAndSync(*d, large, 10s));
  }
  ASSERT_TRUE(testenv::Eventually([&] { return provider->n.load() == 5; }));
  int64_t held = 0;
  EXPECT_TRUE(testenv::Eventually(
      [&] {
        held = LiveBytes() - before;
        return held < (2 << 20);
      },
      5s))
      << held / 4 << " bytes more a connection";
  gates.clear();
  tarn::IgnoreOnTeardown(srv->Stop());
  runner.join();
}

// Reading pauses once the frames waiting for the handler hold the byte bound, well before the
// bound in frames, and goes on when the handler catches up.
TEST(NodeServerMemory, ReadingPausesAtTheByteBound) {
  HeldServer s([](server::Options& o) { o.BacklogBytes = 8 << 10; });
  auto d = s.Gate();
  ASSERT_TRUE(HeldServer::SendAndSync(*d, DeliverOf(64)));
  ASSERT_TRUE(testenv::Eventually([&] { return s.provider->inside.load(); }));
  constexpr int kFrames = 40;
  int read = 0;
  for (; read < kFrames; ++read) {
    if (!HeldServer::SendAndSync(*d, DeliverOf(1024), 300ms)) break;
  }
  EXPECT_LT(read, 16);
  EXPECT_GE(read, 3);
  for (int i = read + 1; i < kFrames; ++i) ASSERT_FALSE(d->SendRaw(DeliverOf(1024)));
  s.provider->hold.Open();
  EXPECT_TRUE(s.provider->WaitDelivered(kFrames + 1));
}

// Before its handshake is accepted a peer may send one handshake of a few hundred bytes, within
// the handshake deadline; anything else closes the connection with one line.
TEST(NodeServerHandshake, AConnectionMustIntroduceItselfFirstBrieflyAndSoon) {
  testing::Env env;
  env.hung = 60s;  // the silence check never cuts in here
  testenv::LogCapture logs;
  auto provider = std::make_shared<FakeProvider>();
  server::Options o = env.Server();
  o.HandshakeTimeout = 200ms;
  o.RefusalLogInterval = 0ms;  // each case's line, however close together
  auto [srv, err] = NewServer(provider, o);
  ASSERT_FALSE(err);
  std::thread runner([&] { EXPECT_FALSE(srv->Start()); });
  Bytes manyGetStates;
  for (int i = 0; i < 100; ++i) {
    Bytes f = {0, 0, 0, 10, 0, 16};
    f.resize(14, 0);
    manyGetStates.insert(manyGetStates.end(), f.begin(), f.end());
  }
  Bytes longHandshake = {0, 0x01, 0, 0, 0, 1};  // a handshake of 64 KiB
  longHandshake.resize(600, 'x');
  struct Case {
    const char* name;
    Bytes first;  // empty: says nothing
  };
  std::vector<Case> cases = {
      {"getState", manyGetStates},
      {"deliver", DeliverOf(40)},
      {"heartbeat", {0, 0, 0, 1, 0x80}},
      {"a long handshake", longHandshake},
      {"silence", {}},
  };
  // Each case dials from a host of its own: its lines name that host, whatever another case's
  // connection logs meanwhile.
  int host = 20;
  for (const auto& c : cases) {
    const std::string from = "127.0.0." + std::to_string(++host);
    auto [d, derr] = Dialer::Dial(srv->ListenAddr(), from);
    ASSERT_FALSE(derr);
    if (!c.first.empty()) {
      ASSERT_FALSE(d->SendRaw(c.first)) << c.name;
    }
    EXPECT_TRUE(d->WaitClosed(3s)) << c.name;
    EXPECT_TRUE(testenv::Eventually([&] { return srv->Link().Connections() == 0; })) << c.name;
    std::vector<std::string> lines;
    for (auto& l : logs.Messages("warn")) {
      if (l.find("addr: " + from + ":") != std::string::npos) lines.push_back(std::move(l));
    }
    EXPECT_EQ(lines.size(), 1u) << c.name << ": " << ::testing::PrintToString(lines);
  }
  {
    std::lock_guard lock(provider->mu);
    EXPECT_TRUE(provider->delivered.empty());
  }
  tarn::IgnoreOnTeardown(srv->Stop());
  runner.join();
}

// Connections that have not introduced themselves are bounded per host and in all; accepted ones
// do not count. Past its host's share a new one is closed; past the bound in all the oldest goes
// to make room for the new one.
TEST(NodeServerHandshake, UnacceptedConnectionsAreBoundedPerHostAndInAll) {
  testing::Env env;
  auto provider = std::make_shared<FakeProvider>();
  server::Options o = env.Server();
  o.MaxUnaccepted = 3;
  o.MaxUnacceptedPerHost = 2;
  auto [srv, err] = NewServer(provider, o);
  ASSERT_FALSE(err);
  Serving serving(*srv);
  auto dial = [&](const char* from) {
    auto [d, derr] = Dialer::Dial(srv->ListenAddr(), from);
    EXPECT_FALSE(derr) << from;
    return std::move(d);
  };
  auto handshake = [](Dialer& d) { return d.Handshake(cluster::Kind::Gate, "g").first == 0; };
  {
    auto a = dial("127.0.0.1");
    auto b = dial("127.0.0.1");
    ASSERT_TRUE(testenv::Eventually([&] { return srv->Link().Connections() == 2; }));
    // The host holds its share: its third goes at once.
    auto c = dial("127.0.0.1");
    EXPECT_TRUE(c->WaitClosed());
    auto d = dial("127.0.0.2");
    ASSERT_TRUE(testenv::Eventually([&] { return srv->Link().Connections() == 3; }));
    // The bound in all is reached: a new one from a third host takes the place of the oldest.
    auto e = dial("127.0.0.3");
    EXPECT_TRUE(a->WaitClosed());
    EXPECT_TRUE(handshake(*b));
    EXPECT_TRUE(handshake(*d));
    EXPECT_TRUE(handshake(*e));
    // Accepted, they count no more: the first host has room again.
    auto f = dial("127.0.0.1");
    auto g = dial("127.0.0.1");
    EXPECT_TRUE(handshake(*f));
    EXPECT_TRUE(handshake(*g));
    ASSERT_FALSE(b->GetState(3));
    EXPECT_FALSE(b->Read().second);
  }
}

// Connections from one host that never introduce themselves, kept at a number: each one the
// server cuts is dialled again, a few hundred a second at most. Each sends two bytes.
class HalfOpenFlood {
 public:
  HalfOpenFlood(const std::string& addr, const std::string& from, size_t n)
      : thread_([this, addr, from, n](std::stop_token st) { run(st, addr, from, n); }) {}
  ~HalfOpenFlood() {
    thread_.request_stop();
    thread_.join();
  }
  // Dials made so far.
  size_t Dials() const { return dials_.load(); }

 private:
  static int dial(sockaddr_in& to, sockaddr_in& from) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 &&
         errno != EINPROGRESS)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void run(std::stop_token st, const std::string& addr, const std::string& from, size_t n) {
    sockaddr_in to{}, src{};
    to.sin_family = src.sin_family = AF_INET;
    auto colon = addr.rfind(':');
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    std::vector<pollfd> fds;
    std::vector<bool> said;
    while (!st.stop_requested()) {
      // Fills up to n; at first all at once, later a few per round.
      for (int made = 0; fds.size() < n && (dials_.load() < n || made < 5); ++made) {
        int fd = dial(to, src);
        if (fd < 0) break;
        fds.push_back(pollfd{fd, POLLOUT | POLLIN, 0});
        said.push_back(false);
        dials_.fetch_add(1);
      }
      ::poll(fds.data(), fds.size(), 10);
      for (size_t i = 0; i < fds.size();) {
        short ev = fds[i].revents;
        bool gone = ev & (POLLHUP | POLLERR);
        if (!gone && (ev & POLLIN)) {
          char b[64];
          gone = ::recv(fds[i].fd, b, sizeof b, 0) <= 0;
        }
        if (!gone && (ev & POLLOUT) && !said[i]) {
          static const char two[2] = {0, 0};
          said[i] = ::send(fds[i].fd, two, 2, MSG_NOSIGNAL) == 2;
          fds[i].events = POLLIN;
        }
        if (gone) {
          ::close(fds[i].fd);
          fds[i] = fds.back();
          fds.pop_back();
          said[i] = said.back();
          said.pop_back();
          continue;
        }
        ++i;
      }
    }
    for (auto& p : fds) ::close(p.fd);
  }

  std::atomic<size_t> dials_{0};
  std::jthread thread_;
};

// One host holding 1,024 connections that never introduce themselves, and dialling again each
// one that is cut, does not lock the gates out: a gate from another host is served at every try.
TEST(NodeServerHandshake, OneHostCannotLockTheGatesOut) {
  testing::Env env;
  env.hung = 60s;
  testenv::LogCapture logs;  // the refusals, kept out of the test's output
  auto provider = std::make_shared<FakeProvider>();
  server::Options o = env.Server();
  o.MaxDialsPerPeerHost = 1000;  // the gate dials in anew at every try
  auto [srv, err] = NewServer(provider, o);
  ASSERT_FALSE(err);
  std::thread runner([&] { EXPECT_FALSE(srv->Start()); });
  {
    HalfOpenFlood flood(srv->ListenAddr(), "127.0.0.2", 1024);
    ASSERT_TRUE(testenv::Eventually([&] { return flood.Dials() >= 1024; }));
    constexpr int kTries = 20;
    int served = 0;
    for (int i = 0; i < kTries; ++i) {
      auto [g, gerr] = Dialer::Dial(srv->ListenAddr(), "127.0.0.1");
      ASSERT_FALSE(gerr);
      // A refusal closes at once; the wait is long only for a machine so busy that the flood's
      // dials ahead of the gate's in the listen queue take seconds to accept.
      auto [code, herr] = g->Handshake(cluster::Kind::Gate, "gate-1", 15s);
      if (!herr && code == 0 && !g->GetState(7) && !g->Read(15s).second) {
        ++served;
      } else {
        ADD_FAILURE() << "try " << i << ": " << (herr ? herr.Text() : "no state answered");
      }
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(served, kTries) << "dials made by the flood: " << flood.Dials();
  }
  tarn::IgnoreOnTeardown(srv->Stop());
  runner.join();
}

// Refusals before the handshake are logged one line a second at most, the rest summed up: a
// client that connects, breaks the rules and connects again writes a few lines, not one per
// connection. A peer that closes before its handshake is one more refusal, never a close line
// with an empty id.
TEST(NodeServerHandshake, RefusalsAreLoggedAtMostOnceASecond) {
  testing::Env env;
  testenv::LogCapture logs;
  auto provider = std::make_shared<FakeProvider>();
  auto [srv, err] = NewServer(provider, env.Server());
  ASSERT_FALSE(err);
  std::thread runner([&] { EXPECT_FALSE(srv->Start()); });
  constexpr int kBadFrames = 300, kClosed = 100;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBadFrames + kClosed; ++i) {
    auto [d, derr] = Dialer::Dial(srv->ListenAddr());
    ASSERT_FALSE(derr);
    if (i < kBadFrames) {
      ASSERT_FALSE(d->Heartbeat());
      ASSERT_TRUE(d->WaitClosed()) << i;
    }
  }
  ASSERT_TRUE(testenv::Eventually([&] { return srv->Link().Connections() == 0; }));
  auto took = std::chrono::steady_clock::now() - start;
  std::this_thread::sleep_for(1500ms);  // the last summary
  auto lines = logs.Messages("warn");
  // Every refusal is in a line of its own or counted in a summary.
  size_t refusals = 0;
  for (const auto& l : lines) {
    EXPECT_FALSE(l.ends_with("InsID: ")) << l;
    size_t more = 0;
    if (std::sscanf(l.c_str(), "link refusals: %zu more", &more) == 1) {
      refusals += more;
    } else if (l.starts_with("link connection closed before its handshake was accepted")) {
      ++refusals;
    }
  }
  EXPECT_EQ(refusals, size_t{kBadFrames + kClosed});
  EXPECT_LE(lines.size(), 2 * (std::chrono::duration_cast<std::chrono::seconds>(took).count() + 2))
      << lines.size() << " lines";
  tarn::IgnoreOnTeardown(srv->Stop());
  runner.join();
}

// Stop returns only after the handlers running for its connections have returned: what they
// reach (the node) may go right after.
TEST(NodeServerStop, StopWaitsForTheHandlersInFlight) {
  HeldServer s;
  auto d = s.Gate();
  ASSERT_FALSE(d->Deliver(0, 1, 2, {}));
  ASSERT_TRUE(testenv::Eventually([&] { return s.provider->inside.load(); }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    tarn::IgnoreOnTeardown(s.srv->Stop());
    stopped = true;
  });
  EXPECT_FALSE(testenv::Eventually([&] { return stopped.load(); }, 300ms));
  s.provider->hold.Open();
  stopper.join();
  EXPECT_FALSE(s.provider->inside.load());
}

// Out of descriptors, accept fails with EMFILE; the loop backs off and goes on, and accepts
// again once descriptors are free. Run in a child process: it lowers its descriptor limit.
[[noreturn]] void AcceptChild() {
  testing::Env env;
  testenv::LogCapture logs;
  auto [srv, err] = NewServer(std::make_shared<FakeProvider>(), env.Server());
  if (err) std::_Exit(2);
  std::thread runner([&] {
    if (srv->Start()) std::_Exit(3);
  });
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  // Use up every descriptor but a few, so the server's accept fails.
  std::vector<int> fds;
  for (;;) {
    int fd = ::dup(0);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  for (int i = 0; i < 2 && !fds.empty(); ++i) {
    ::close(fds.back());
    fds.pop_back();
  }
  // The dialer's socket takes one descriptor; the accept has none left.
  auto [d, derr] = Dialer::Dial(srv->ListenAddr());
  if (derr) std::_Exit(3);
  bool backedOff = testenv::Eventually([&] {
    for (const auto& m : logs.Messages("warn")) {
      if (m.find("tcp accept connect error") == 0) return true;
    }
    return false;
  });
  for (int fd : fds) ::close(fd);
  // Descriptors are free again: the pending connection is accepted and answered.
  auto [code, herr] = d->Handshake(cluster::Kind::Gate, "g", 5s);
  bool ok = backedOff && !herr && code == 0;
  tarn::IgnoreOnTeardown(srv->Stop());
  runner.join();
  std::_Exit(ok ? 0 : 4);
}

TEST(NodeServerAccept, ErrorsOtherThanStopNeverEndTheLoop) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors of their own for their checks (UBSan probes memory
  // through a pipe): CI runs this test from the release build.
  GTEST_SKIP() << "runs in builds without sanitizers";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AcceptChild(), ::testing::ExitedWithCode(0), "");
}

// A listening socket that fails (shut down under the server, as `ss -K` does) is opened again on
// the same port, and the owner hears while none listens: gates can dial again within moments.
TEST(NodeServerAccept, AFailedListenerIsOpenedAgain) {
  testing::Env env;
  testenv::LogCapture logs;
  std::mutex mu;
  std::vector<bool> told;
  server::Options o = env.Server();
  o.OnAccepting = [&](bool up) {
    std::lock_guard lock(mu);
    told.push_back(up);
  };
  auto [srv, err] = NewServer(std::make_shared<FakeProvider>(), o);
  ASSERT_FALSE(err);
  Serving serving(*srv);
  std::string addr = srv->ListenAddr();
  int port = std::atoi(addr.c_str() + addr.rfind(':') + 1);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(testing::BreakListener(port));
    bool served = testenv::Eventually([&] {
      auto [d, derr] = Dialer::Dial(addr);
      return !derr && d->Handshake(cluster::Kind::Gate, "g", 500ms).first == 0 && !derr;
    });
    EXPECT_TRUE(served) << "no listener on " << addr;
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(told, (std::vector<bool>{false, true, false, true}));
  }
}

// The ceiling of the size field is a setting: a frame above it closes the connection before
// its body is read; one at the ceiling is delivered.
TEST(NodeServerFrameCeiling, LargerFramesAreRefused) {
  testing::Env env;
  auto provider = std::make_shared<FakeProvider>();
  server::Options o = env.Server();
  o.MaxFrameSize = 1024;
  auto [srv, err] = NewServer(provider, o);
  ASSERT_FALSE(err);
  std::thread runner([&] { EXPECT_FALSE(srv->Start()); });
  {
    auto [d, derr] = Dialer::Dial(srv->ListenAddr());
    ASSERT_FALSE(derr);
    ASSERT_EQ(d->Handshake(cluster::Kind::Gate, "g").first, 0);
    ASSERT_FALSE(d->Deliver(0, 1, 2, Bytes(1024 - 26, 1)));  // size field exactly 1024
    ASSERT_TRUE(provider->WaitDelivered(1));
    ASSERT_FALSE(d->Deliver(0, 1, 2, Bytes(1024 - 25, 1)));  // 1025
    EXPECT_TRUE(d->WaitClosed());
  }
  tarn::IgnoreOnTeardown(srv->Stop());
  runner.join();
}

TEST(NodeServerOptions, FromTheSettings) {
  server::Options o = server::DefaultOptions();
  EXPECT_TRUE(o.CheckPeers);
  EXPECT_EQ(o.MaxFrameSize, 16u << 20);

  // Each case sets etc.cluster.node.link; what is not positive, or a frame size whose length
  // field would not fit 32 bits, keeps the default.
  using std::chrono::milliseconds;
  const server::Options d;
  struct Case {
    const char* link;
    uint32_t frame;
    milliseconds handshake;
    size_t unaccepted;
  };
  const Case cases[] = {
      // A bare number of the time-out counts milliseconds.
      {R"({"maxFrameSize": 1024, "handshakeTimeout": 2000, "maxUnaccepted": 10})", 1024,
       milliseconds(2000), 10},
      {R"({"maxFrameSize": 4294967291, "handshakeTimeout": "1.5s"})", 4294967291u,
       milliseconds(1500), d.MaxUnaccepted},
      {R"({"maxFrameSize": 4294967292, "handshakeTimeout": "500us", "maxUnaccepted": 0})",
       d.MaxFrameSize, d.HandshakeTimeout, d.MaxUnaccepted},
      {R"({"maxFrameSize": 4294967296, "handshakeTimeout": 0, "maxUnaccepted": -3})",
       d.MaxFrameSize, d.HandshakeTimeout, d.MaxUnaccepted},
      {R"({"maxFrameSize": -1, "handshakeTimeout": "-1s", "checkPeers": false})", d.MaxFrameSize,
       d.HandshakeTimeout, d.MaxUnaccepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    testenv::TempSettings settings(
        "etc.json", std::string(R"({"cluster": {"node": {"link": )") + c.link + "}}}");
    server::Options r = server::DefaultOptions();
    EXPECT_EQ(r.MaxFrameSize, c.frame);
    EXPECT_EQ(r.HandshakeTimeout, c.handshake);
    EXPECT_EQ(r.MaxUnaccepted, c.unaccepted);
  }
}

}  // namespace
}  // namespace tarn::transporter::node::nodetest
