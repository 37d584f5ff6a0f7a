// The node's link client against the node's link server and against a raw peer: many senders,
// full queues and full sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/internal/transporter/internal/testing/fixture.h"
#include "tarn/internal/transporter/node/node_test.h"
#include "testing/link_gate/link_gate.h"
#include "testing/support/eventually.h"
#include "testing/support/gate.h"
#include "testing/support/log.h"

namespace tarn::transporter::node::nodetest {
namespace {

TEST_F(NodeServerTest, NodeClientTalksToTheServer) {
  node::Options o;
  o.InsID = "node-9";
  o.InsKind = cluster::Kind::Node;
  o.Link = env.Client("");
  auto builder = NewBuilder(o);
  auto [cli, err] = builder->Build(srv->ListenAddr());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cli->Link().Conns(), 4);
  auto msg = std::make_shared<buffer::NocopyBuffer>();
  msg->Mount(Bytes{7, 7});
  ASSERT_FALSE(cli->Deliver(std::stop_token(), 3, 4, msg));
  ASSERT_TRUE(provider->WaitDelivered(1));
  ASSERT_FALSE(cli->SetState(std::stop_token(), cluster::State::Hang));
  auto [state, serr] = cli->GetState(std::stop_token());
  ASSERT_FALSE(serr);
  EXPECT_EQ(state, cluster::State::Hang);
  // A trigger from a node is refused there; seq 0, so the sender learns nothing.
  EXPECT_FALSE(cli->Trigger(std::stop_token(), cluster::Event::Connect, 1, 2));
  std::lock_guard lock(provider->mu);
  EXPECT_EQ(provider->delivered[0].nid, "node-9");
  EXPECT_EQ(provider->delivered[0].message, (Bytes{7, 7}));
}

// Frames for an idle connection leave from the sending thread (a caller's call, a handler's
// reply); what the socket does not take at once is written after by the loop. Frames far larger
// than a socket buffer take that path: each must arrive whole and byte for byte, and what
// follows must arrive after it and intact.
TEST_F(NodeServerTest, LargeCallsFromTheCallersThreadArriveWhole) {
  // The server takes seconds over an 8 MiB frame in a sanitizer build, echoing no heartbeat
  // meanwhile: the client must not count that silence as a hung connection.
  env.hung = 60s;
  client::Options o = env.Client(srv->ListenAddr());
  o.ConnNum = 1;  // one socket: the order of arrival is the order of the calls
  o.CallTimeout = 10s;
  client::Client cli(o);
  ASSERT_FALSE(cli.Establish());
  std::vector<Bytes> sent = {Pattern(3, 1), Pattern(8 << 20, 2), Pattern(5, 3), Pattern(3 << 20, 4),
                             Pattern(1, 5)};
  uint64_t seq = 10;
  for (const auto& msg : sent) {
    SCOPED_TRACE(msg.size());
    auto [reply, err] = cli.Call(std::stop_token(), seq,
                                 protocol::EncodeDeliverReqCopy(seq, 1, 2, msg), int64_t{0});
    ASSERT_FALSE(err) << err.Text();
    auto [code, derr] = protocol::DecodeDeliverRes(reply);
    ASSERT_FALSE(derr);
    EXPECT_EQ(code, 0);
    ++seq;
  }
  // And unkeyed calls, which go out on whichever connection is idle.
  auto [reply, err] = cli.Call(std::stop_token(), seq,
                               protocol::EncodeDeliverReqCopy(seq, 1, 2, Pattern(2 << 20, 6)));
  ASSERT_FALSE(err) << err.Text();
  sent.push_back(Pattern(2 << 20, 6));
  ASSERT_TRUE(provider->WaitDelivered(sent.size()));
  std::lock_guard lock(provider->mu);
  ASSERT_EQ(provider->delivered.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(provider->delivered[i].message == sent[i]) << "call " << i << " arrived changed";
  }
  cli.Close();
}

TEST(NodeServerReplies, LargeRepliesFromTheHandlersThreadArriveWhole) {
  testing::Env env;
  // The gate below sends nothing while it reads and checks 8 MiB replies, which takes seconds in
  // a sanitizer build: the server must not count that silence as a hung peer.
  env.hung = 60s;
  auto [srv, err] = server::NewServer(env.Server());
  ASSERT_FALSE(err) << err.Text();
  // Each request is answered with a large frame and then a short one, both from the handler.
  Bytes big = Pattern(8 << 20, 7);
  srv->RegisterHandler(protocol::route::GetState, [&](server::Conn& c, buffer::ByteSpan f) {
    uint64_t seq = protocol::DecodeGetStateReq(f).first;
    Bytes frame(14);
    frame.insert(frame.end(), big.begin(), big.end());
    buffer::Store(frame.data(), buffer::BigEndian, static_cast<uint32_t>(frame.size() - 4));
    frame[4] = 0;
    frame[5] = protocol::route::GetState;
    buffer::Store(frame.data() + 6, buffer::BigEndian, seq);
    if (Error e = c.Send(protocol::FrameOf(frame))) return e;
    return c.Send(protocol::EncodeGetStateRes(seq, 0, cluster::State::Work));
  });
  std::thread runner([&] { EXPECT_FALSE(srv->Start()); });
  auto [d, derr] = Dialer::Dial(srv->ListenAddr());
  ASSERT_FALSE(derr);
  auto [code, herr] = d->Handshake(cluster::Kind::Gate, "gate-1");
  ASSERT_FALSE(herr);
  for (uint64_t seq : {3, 4}) {
    SCOPED_TRACE(seq);
    ASSERT_FALSE(d->GetState(seq));
    auto [first, ferr] = d->Read(10s);
    ASSERT_FALSE(ferr) << ferr.Text();
    EXPECT_EQ(first.seq, seq);
    ASSERT_EQ(first.bytes.size(), big.size() + 14);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), first.bytes.begin() + 14))
        << "the large reply arrived changed";
    auto [second, serr] = d->Read();
    ASSERT_FALSE(serr) << serr.Text();
    EXPECT_EQ(second.seq, seq);
    EXPECT_EQ(second.bytes.size(), protocol::getStateResBytes);
  }
  d.reset();
  tarn::IgnoreOnTeardown(srv->Stop());
  runner.join();
}

// Many threads deliver through one client, two senders to a key's connection, into ordered
// queues far smaller than what they send.
constexpr int kSenders = 8;

Message Numbered(int i, size_t size) {
  Bytes b(size, 0);
  b[0] = static_cast<uint8_t>(i >> 16);
  b[1] = static_cast<uint8_t>(i >> 8);
  b[2] = static_cast<uint8_t>(i);
  auto m = std::make_shared<buffer::NocopyBuffer>();
  m->Mount(std::move(b));
  return m;
}

std::shared_ptr<Client> ManySendersClient(testing::Env& env, const std::string& addr,
                                          std::shared_ptr<Builder>& builder,
                                          std::chrono::milliseconds callTimeout) {
  node::Options o;
  o.InsID = "node-9";
  o.InsKind = cluster::Kind::Node;
  o.Link = env.Client("");
  o.Link.ConnNum = 2;
  o.Link.OrderedQueue = 16;
  o.Link.CallTimeout = callTimeout;
  o.Link.HeartbeatInterval = 60s;
  o.Link.HungTimeout = 120s;  // no heartbeats: the silence is ours
  builder = NewBuilder(o);
  auto [cli, err] = builder->Build(addr);
  EXPECT_FALSE(err) << err.Text();
  return cli;
}

// A server whose handler is stuck until the test opens it, with a queue of 16 frames per
// connection, and a client of many senders to it.
struct StuckServer : HeldServer {
  explicit StuckServer(std::chrono::milliseconds callTimeout)
      : HeldServer([](server::Options& o) { o.Backlog = 16; }) {
    env.hung = 120s;
    cli = ManySendersClient(env, srv->ListenAddr(), builder, callTimeout);
  }
  std::shared_ptr<Builder> builder;
  std::shared_ptr<Client> cli;
};

// The numbers of each sender's frames, in the order the provider took them.
std::vector<std::vector<int>> NumbersBySender(FakeProvider& provider) {
  std::vector<std::vector<int>> got(kSenders);
  std::lock_guard lock(provider.mu);
  for (const auto& d : provider.delivered) {
    EXPECT_TRUE(d.cid >= 0 && d.cid < kSenders) << "cid " << d.cid;
    if (d.cid < 0 || d.cid >= kSenders) continue;
    got[d.cid].push_back((d.message[0] << 16) | (d.message[1] << 8) | d.message[2]);
  }
  return got;
}

// Each sender's frames as the provider took them: every one once, in the order sent.
void ExpectEachOnceInOrder(FakeProvider& provider, const std::vector<int>& sent) {
  std::vector<std::vector<int>> got = NumbersBySender(provider);
  for (int t = 0; t < kSenders; ++t) {
    ASSERT_EQ(got[t].size(), static_cast<size_t>(sent[t])) << "sender " << t;
    for (int i = 0; i < sent[t]; ++i) ASSERT_EQ(got[t][i], i) << "sender " << t;
  }
}

// What arrived of each sender is a run from its first frame, in order, none twice, and none
// beyond the sent[t] frames its sender was told went in.
void ExpectRunsFromFirst(FakeProvider& provider, const std::vector<int>& sent) {
  std::vector<std::vector<int>> got = NumbersBySender(provider);
  for (int t = 0; t < kSenders; ++t) {
    ASSERT_LE(got[t].size(), static_cast<size_t>(sent[t])) << "sender " << t;
    for (size_t i = 0; i < got[t].size(); ++i) ASSERT_EQ(got[t][i], static_cast<int>(i));
  }
}

// kSenders threads, each delivering numbered frames of 1 KiB on its own key until one is
// refused: sent[t] went in, last[t] is the refusal; total counts what went in as they go.
struct SendersUntilRefused {
  explicit SendersUntilRefused(Client& cli) {
    for (int t = 0; t < kSenders; ++t) {
      threads.emplace_back([this, &cli, t] {
        for (int i = 0;; ++i) {
          // Socket buffers and the server's backlog take some thousands: a queue without its
          // bound would take them all.
          ASSERT_LT(i, 100000) << "sender " << t << " never refused";
          if (Error err = cli.Deliver(std::stop_token(), t, 0, Numbered(i, 1024))) {
            last[t] = err;
            return;
          }
          ++sent[t];
          total.fetch_add(1);
        }
      });
    }
  }
  ~SendersUntilRefused() { Join(); }
  void Join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }

  std::vector<int> sent = std::vector<int>(kSenders, 0);
  std::vector<Error> last = std::vector<Error>(kSenders);
  std::atomic<int> total{0};
  std::vector<std::thread> threads;
};

TEST_F(NodeServerTest, ManySendersOnOneClientKeepTheOrderOfEachKey) {
  std::shared_ptr<Builder> builder;
  auto cli = ManySendersClient(env, srv->ListenAddr(), builder, 5s);
  ASSERT_NE(cli, nullptr);
  constexpr int kEach = 3000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_FALSE(cli->Deliver(std::stop_token(), t, 0, Numbered(i, 8))) << t << " " << i;
      }
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(provider->WaitDelivered(kSenders * kEach, 30s));
  ExpectEachOnceInOrder(*provider, std::vector<int>(kSenders, kEach));
}

// Senders racing the client's close all return; what arrives of each is a run from its first
// frame, in order, none twice, and none that its sender was told failed.
TEST_F(NodeServerTest, SendersRacingACloseAllReturnAndNothingArrivesTwice) {
  std::shared_ptr<Builder> builder;
  auto cli = ManySendersClient(env, srv->ListenAddr(), builder, 5s);
  ASSERT_NE(cli, nullptr);
  std::vector<int> sent(kSenders, 0);
  std::atomic<int> started{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      started.fetch_add(1);
      for (int i = 0; i < 1000000; ++i) {
        if (cli->Deliver(std::stop_token(), t, 0, Numbered(i, 8))) return;
        ++sent[t];
      }
      ADD_FAILURE() << "sender " << t << " never saw the close";
    });
  }
  while (started.load() < kSenders) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  cli->Link().Close();
  for (auto& s : senders) s.join();
  std::this_thread::sleep_for(200ms);  // what was on the wire lands
  ExpectRunsFromFirst(*provider, sent);
}

// With the handler stuck, the queues fill and every sender is refused at the call time-out; what
// was taken arrives once and in order when the handler goes on, what was refused never.
TEST(NodeClientQueue, SendersRefusedAtAFullQueueLoseOrRepeatNothing) {
  StuckServer s(200ms);
  auto cli = s.cli;
  ASSERT_NE(cli, nullptr);
  SendersUntilRefused senders(*cli);
  senders.Join();
  for (int t = 0; t < kSenders; ++t) EXPECT_EQ(senders.last[t], client::ErrDeadlineExceeded);
  int total = senders.total.load();
  s.provider->hold.Open();
  ASSERT_TRUE(s.provider->WaitDelivered(total, 30s));
  // A refused frame that went out after all would arrive within this wait.
  std::this_thread::sleep_for(200ms);
  ExpectEachOnceInOrder(*s.provider, senders.sent);
}

// Senders refused at a full queue send again once it drains: what they were refused never
// arrives and nothing they send afterwards is held up behind it.
TEST(NodeClientQueue, SendersRefusedAtAFullQueueSendAgainOnceItDrains) {
  StuckServer s(200ms);
  auto cli = s.cli;
  ASSERT_NE(cli, nullptr);
  constexpr int kAfter = 300;
  std::vector<int> sent;
  {
    SendersUntilRefused first(*cli);
    first.Join();
    sent = first.sent;
  }
  std::vector<std::thread> senders;
  s.provider->hold.Open();
  // The refused frame goes again, and more behind it; one refused again (the queue still
  // draining) is sent again too, a few times at most.
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      int refused = 0;
      for (int i = sent[t]; i < sent[t] + kAfter;) {
        Error err = cli->Deliver(std::stop_token(), t, 0, Numbered(i, 1024));
        if (!err) {
          ++i;
          continue;
        }
        ASSERT_EQ(err, client::ErrDeadlineExceeded);
        ASSERT_LT(++refused, 20) << "sender " << t << " stuck at " << i;
      }
      sent[t] += kAfter;
    });
  }
  for (auto& t : senders) t.join();
  int total = 0;
  for (int n : sent) total += n;
  ASSERT_TRUE(s.provider->WaitDelivered(total, 30s));
  std::this_thread::sleep_for(200ms);  // a refused frame that went out after all lands
  ExpectEachOnceInOrder(*s.provider, sent);
}

// Closing the link wakes the senders waiting for room in a full queue: each returns the close,
// not its time-out, and what arrives of each is a run from its first frame, none twice.
TEST(NodeClientQueue, CloseWakesSendersWaitingForRoom) {
  StuckServer s(60s);
  auto cli = s.cli;
  ASSERT_NE(cli, nullptr);
  SendersUntilRefused senders(*cli);
  // The queues are full once no sender gets a frame in for a while.
  for (int seen = -1; seen != senders.total.load();) {
    seen = senders.total.load();
    std::this_thread::sleep_for(300ms);
  }
  cli->Link().Close();
  senders.Join();
  for (int t = 0; t < kSenders; ++t) {
    EXPECT_TRUE(senders.last[t] == errors::ErrConnectionClosed ||
                senders.last[t] == errors::ErrClientClosed)
        << "sender " << t << ": " << senders.last[t].Text();
  }
  s.provider->hold.Open();
  std::this_thread::sleep_for(300ms);  // what was on the wire lands
  ExpectRunsFromFirst(*s.provider, senders.sent);
}

// Threads that hold their writer wakes write their frames themselves while the writer is idle,
// one flush after each frame. With the peer not reading, the socket fills, a write ends inside a
// frame or takes nothing, and what it did not take goes to the writer. Once the peer reads,
// every frame arrives once and in order; a close while the socket is full returns every sender,
// and what arrives of each is a run from its first frame, none twice.
TEST(NodeClientQueue, FlushesFromTheSendersThreadIntoAFullSocketLoseOrRepeatNothing) {
  constexpr int kThreads = 2;
  constexpr int kEach = 12000;
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed while full" : "read once full");
    StuckServer s(60s);
    auto cli = s.cli;
    ASSERT_NE(cli, nullptr);
    std::vector<int> sent(kSenders, 0);
    std::vector<Error> last(kSenders);
    std::atomic<int> total{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        client::HeldWakes held;
        for (int i = 0; i < kEach; ++i) {
          // Sizes that do not add up to the socket's buffer: writes end inside frames.
          if (Error err = cli->Deliver(std::stop_token(), t, 0, Numbered(i, 700 + i * 37 % 3000))) {
            last[t] = err;
            return;
          }
          ++sent[t];
          total.fetch_add(1);
          held.Flush();
        }
      });
    }
    // The socket is full once no frame gets in for a while.
    for (int seen = -1; seen != total.load();) {
      seen = total.load();
      std::this_thread::sleep_for(300ms);
    }
    ASSERT_LT(total.load(), kThreads * kEach) << "the socket never filled";
    if (close) {
      cli->Link().Close();
      for (auto& t : senders) t.join();
      for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(last[t] == errors::ErrConnectionClosed || last[t] == errors::ErrClientClosed)
            << "sender " << t << ": " << last[t].Text();
      }
      s.provider->hold.Open();
      std::this_thread::sleep_for(300ms);  // what was on the wire lands
      ExpectRunsFromFirst(*s.provider, sent);
      continue;
    }
    s.provider->hold.Open();
    for (auto& t : senders) t.join();
    ASSERT_TRUE(s.provider->WaitDelivered(kThreads * kEach, 60s));
    std::this_thread::sleep_for(200ms);  // a frame sent twice lands
    ExpectEachOnceInOrder(*s.provider, sent);
  }
}

// The tests below reach, on real sockets, the states a flush from a sender's thread leaves when
// the socket does not take all it writes. The client has one connection to a peer of the test's
// own and a send buffer of a few KiB. The peer answers the handshake and then reads only when
// the test asks, so the client's socket fills within a few small frames: each write of an idle
// connection goes out at once and stays in the buffer until the peer acknowledges it, which it
// does late while it reads nothing. A write then takes nothing of a small frame; a frame far
// larger than the buffer is cut short.
class RawPeer {
 public:
  RawPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~RawPeer() {
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Accepts the next connection and answers its handshake; -1 when none came.
  int Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return -1;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return -1;
    conns_.push_back(c);
    Bytes size, rest;
    if (!Read(c, 4, size)) return -1;
    uint32_t n = buffer::Load<uint32_t>(size.data(), buffer::BigEndian);
    if (n > 4096 || !Read(c, n, rest) || rest.size() < 2 || rest[1] != protocol::route::Handshake) {
      return -1;
    }
    return Send(c, protocol::EncodeHandshakeRes(1, 0)->Bytes()) ? c : -1;
  }

  static bool Send(int c, const Bytes& b) {
    return ::send(c, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  // Appends the next n bytes to out; false when they did not come.
  static bool Read(int c, size_t n, Bytes& out) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (size_t want = out.size() + n; out.size() < want;) {
      if (std::chrono::steady_clock::now() > deadline || ReadSome(c, out, want - out.size()) <= 0) {
        return false;
      }
    }
    return true;
  }
  // Appends what comes until the client closes the connection.
  static bool ReadToEnd(int c, Bytes& out) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      ssize_t r = ReadSome(c, out, 1 << 20);
      if (r == 0) return true;
      if (r < 0) return false;
    }
    return false;
  }
  // Appends every byte the client's socket `mine` took so far: what it holds waits for the
  // peer's acknowledgement, which comes once the peer has read.
  static bool ReadTaken(int c, int mine, Bytes& out) {
    return testenv::Eventually([&] {
      int unread = 0, unacked = 0;
      ::ioctl(c, FIONREAD, &unread);
      if (unread > 0) ReadSome(c, out, static_cast<size_t>(unread));
      ::ioctl(mine, SIOCOUTQ, &unacked);
      ::ioctl(c, FIONREAD, &unread);
      return unacked == 0 && unread == 0;
    });
  }

  // The client's end of the accepted connection c, found among this process's descriptors.
  static int ClientEnd(int c) {
    sockaddr_in peer{}, self{};
    socklen_t len = sizeof(peer);
    if (::getpeername(c, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
    len = sizeof(self);
    ::getsockname(c, reinterpret_cast<sockaddr*>(&self), &len);
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::atoi(e.path().filename().c_str());
      sockaddr_in a{}, b{};
      socklen_t la = sizeof(a), lb = sizeof(b);
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) == 0 && a.sin_family == AF_INET &&
          a.sin_port == peer.sin_port && a.sin_addr.s_addr == peer.sin_addr.s_addr &&
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &lb) == 0 &&
          b.sin_port == self.sin_port) {
        return fd;
      }
    }
    return -1;
  }

 private:
  // One receive of at most n bytes within 20 s: its count, 0 at the close, -1 on time-out.
  static ssize_t ReadSome(int c, Bytes& out, size_t n) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return -1;
    size_t at = out.size();
    out.resize(at + n);
    ssize_t r = ::recv(c, out.data() + at, n, 0);
    out.resize(at + static_cast<size_t>(std::max<ssize_t>(r, 0)));
    return r;
  }

  int fd_ = -1;
  int port_ = 0;
  std::vector<int> conns_;
};

// The seqs of the frames in a byte stream, for a failure's message; a frame cut short or
// garbled ends the list with a 0.
std::string SeqsOf(const Bytes& b) {
  std::string out;
  size_t at = 0;
  for (; at + protocol::deliverReqBytes <= b.size();) {
    size_t len = buffer::Load<uint32_t>(b.data() + at, buffer::BigEndian) + size_t{4};
    if (b[at + 5] != protocol::route::Deliver || at + len > b.size()) break;
    out += std::to_string(buffer::Load<uint64_t>(b.data() + at + 6, buffer::BigEndian)) + " ";
    at += len;
  }
  if (at != b.size()) out += "0 (" + std::to_string(b.size() - at) + " bytes)";
  return out;
}

void ExpectStream(const Bytes& got, const Bytes& want) {
  EXPECT_TRUE(got == want) << "frames arrived: " << SeqsOf(got)
                           << "\nframes sent:    " << SeqsOf(want);
}

// A link client with one connection to a RawPeer, its socket's send buffer made small, and the
// run of frames the test sends on it: frame i is a deliver of seq i + 1 on key 0 whose message is
// its own, so the peer's bytes tell which frames came, whole, in which order.
struct SmallBufferClient {
  SmallBufferClient() {
    client::Options o = env.Client(peer.Addr());
    o.ConnNum = 1;
    o.CallTimeout = 20s;
    o.HeartbeatInterval = 60s;  // nothing but the test's frames on the wire
    o.HungTimeout = 120s;
    o.Loop = loop;
    cli = std::make_unique<client::Client>(o);
    Error err;
    std::thread dial([&] { err = cli->Establish(); });
    conn = peer.Accept();
    dial.join();
    EXPECT_FALSE(err) << err.Text();
    mine = RawPeer::ClientEnd(conn);
    int small = 4096;
    EXPECT_EQ(::setsockopt(mine, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  }
  bool Up() const { return conn >= 0 && mine >= 0; }

  protocol::FramePtr Next(size_t bytes) {
    uint64_t seq = frames.size() + 1;
    auto f = protocol::EncodeDeliverReqCopy(seq, 1, 2, Pattern(bytes, static_cast<uint8_t>(seq)));
    frames.push_back(f->Bytes());
    return f;
  }
  // Sends the next frame and flushes: with the writer idle this thread writes it itself.
  void SendAndFlush(client::HeldWakes& held, size_t bytes) {
    EXPECT_FALSE(cli->Send(std::stop_token(), Next(bytes), int64_t{0}));
    held.Flush();
  }
  // Frames [from, to) back to back.
  Bytes Run(size_t from, size_t to) const {
    Bytes b;
    for (size_t i = from; i < to; ++i) b.insert(b.end(), frames[i].begin(), frames[i].end());
    return b;
  }
  // Reads what the socket took of the run straight from the sender's thread: the frames before
  // frame `whole` whole, and then nothing of it, or only part of it when `cut`.
  void ReadFilled(bool cut, Bytes& got, size_t& whole) const {
    ASSERT_TRUE(RawPeer::ReadTaken(conn, mine, got));
    size_t into = got.size();
    for (whole = 0; whole < frames.size() && into >= frames[whole].size(); ++whole) {
      into -= frames[whole].size();
    }
    ASSERT_LT(whole, frames.size()) << "the socket never filled";
    if (cut) {
      ASSERT_GT(into, 0u) << "the socket took nothing of frame " << whole << " instead";
    } else {
      ASSERT_EQ(into, 0u) << "the socket cut frame " << whole << " short instead";
      ASSERT_GT(whole, 0u) << "the sender's thread wrote nothing itself";
    }
    Bytes sent = Run(0, whole + 1);
    sent.resize(got.size());
    ASSERT_TRUE(got == sent) << "the socket took: " << SeqsOf(got);
  }

  testing::Env env;
  std::shared_ptr<io::Loop> loop = std::make_shared<io::Loop>(1);
  RawPeer peer;
  std::unique_ptr<client::Client> cli;
  int conn = -1;  // the peer's end
  int mine = -1;  // the client's end
  std::vector<Bytes> frames;
};

// Holds the loop's only thread until Release: nothing of the connection's writer runs meanwhile.
class LoopHold {
 public:
  explicit LoopHold(io::Loop& loop) {
    asio::post(loop.Context(), [g = gate_] { g->Wait(); });
    EXPECT_TRUE(testenv::Eventually([&] { return gate_->Entered(); }));
  }
  ~LoopHold() { Release(); }
  void Release() { gate_->Open(); }

 private:
  std::shared_ptr<testenv::Gate> gate_ = std::make_shared<testenv::Gate>();
};

constexpr size_t kRunFrames = 64;
size_t SmallFrame(size_t i) { return 200 + i * 53 % 500; }

// The writer idle, a sender flushes a run of frames one by one into a filling socket; the loop is
// held meanwhile, so the writer takes over only once the run is queued behind what the socket did
// not take. The socket takes nothing of the frame it is full at (the frame waits for the writer)
// or only part of a frame too large for it (the writer finishes that frame first). Every frame
// arrives once, whole and in order.
TEST(NodeClientFlush, WhatAFullSocketDidNotTakeGoesOutFirstAndOnce) {
  struct Case {
    const char* name;
    size_t first;  // bytes of frame 0's message
    bool cut;      // the socket cuts a frame short, rather than taking nothing of it
  };
  for (const Case& c : {Case{"takes nothing of a frame", SmallFrame(0), false},
                        Case{"cuts a frame short", size_t{128} << 10, true}}) {
    SCOPED_TRACE(c.name);
    SmallBufferClient s;
    ASSERT_TRUE(s.Up());
    LoopHold hold(*s.loop);
    {
      client::HeldWakes held;
      for (size_t i = 0; i < kRunFrames; ++i) {
        s.SendAndFlush(held, i == 0 ? c.first : SmallFrame(i));
      }
    }
    Bytes got;
    size_t whole = 0;
    ASSERT_NO_FATAL_FAILURE(s.ReadFilled(c.cut, got, whole));
    hold.Release();
    Bytes all = s.Run(0, kRunFrames);
    bool came = RawPeer::Read(s.conn, all.size() - got.size(), got);
    s.cli->Close();  // a frame written twice arrives before the close
    if (came) {
      EXPECT_TRUE(RawPeer::ReadToEnd(s.conn, got));
    }
    ExpectStream(got, all);
  }
}

// Opens a gate when the scope ends, however it ends: a thread held at it must not outlive the
// test.
struct OpenAtEnd {
  testenv::Gate& gate;
  ~OpenAtEnd() { gate.Open(); }
};

// The connection hangs and redials while the socket is full: the client's reader meets a
// malformed frame and is held at its log line, before the connection hangs, while a sender
// flushes a run. What the sender's thread wrote whole stays with the lost socket. The frames the
// socket took nothing of, and those queued behind them, go out on the new one, once and in
// order. A frame begun on the lost socket cannot be finished on another: it is not sent again,
// and a call it carries fails with the hang.
TEST(NodeClientFlush, ARedialWhileTheSocketIsFullSendsWhatWasNotBegunOnTheNewSocket) {
  struct Case {
    const char* name;
    size_t first;  // bytes of frame 0's message
    bool cut;      // the socket cuts frame 0 short, rather than taking nothing of a frame
    bool call;     // frame 0 is a call, sent by the caller's thread
  };
  for (const Case& c : {Case{"a flush the socket takes nothing of", SmallFrame(0), false, false},
                        Case{"a flush cut short", size_t{128} << 10, true, false},
                        Case{"a call cut short", size_t{128} << 10, true, true}}) {
    SCOPED_TRACE(c.name);
    testenv::LogCapture logs;
    testenv::Gate reader;
    logs.PauseAt("client read message error", &reader);
    SmallBufferClient s;
    OpenAtEnd open{reader};
    ASSERT_TRUE(s.Up());
    ASSERT_TRUE(RawPeer::Send(s.conn, Bytes{0, 0, 0, 0, 0}));  // a frame of length 0
    ASSERT_TRUE(testenv::Eventually([&] { return reader.Entered(); }));
    std::unique_ptr<client::PendingCall> call;
    {
      client::HeldWakes held;
      if (c.call) {
        call = s.cli->Begin(std::stop_token(), 1, s.Next(c.first), int64_t{0});
      } else {
        s.SendAndFlush(held, c.first);
      }
      for (size_t i = 1; i < kRunFrames; ++i) s.SendAndFlush(held, SmallFrame(i));
    }
    Bytes lost;
    size_t whole = 0;
    ASSERT_NO_FATAL_FAILURE(s.ReadFilled(c.cut, lost, whole));
    size_t taken = lost.size();
    reader.Open();
    if (call) {
      EXPECT_EQ(call->Wait(std::stop_token()).second, errors::ErrConnectionHanged);
    }
    ASSERT_TRUE(RawPeer::ReadToEnd(s.conn, lost));
    EXPECT_EQ(lost.size(), taken) << "the lost socket took more";
    int next = s.peer.Accept();
    ASSERT_GE(next, 0);
    Bytes want = s.Run(c.cut ? whole + 1 : whole, kRunFrames);
    Bytes got;
    bool came = RawPeer::Read(next, want.size(), got);
    s.cli->Close();  // a frame written twice arrives before the close
    if (came) {
      EXPECT_TRUE(RawPeer::ReadToEnd(next, got));
    }
    ExpectStream(got, want);
  }
}

// A peer that closes its link connections in order and goes away (a gate that stops) is an
// event of that peer: both sides log it without a warning, the client's one redial per
// connection included. A peer that cannot be reached at all is still warned about.
TEST_F(NodeServerTest, APeerThatLeavesInOrderIsNoWarning) {
  testenv::LogCapture logs;
  auto count = [&](const std::string& level, const std::string& part) {
    auto all = logs.Messages(level);
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& m) { return m.find(part) != std::string::npos; });
  };
  node::Options o;
  o.InsID = "node-9";
  o.InsKind = cluster::Kind::Node;
  o.Link = env.Client("");
  auto builder = NewBuilder(o);
  {
    linkgate::Gate gate;
    ASSERT_FALSE(gate.Start());
    auto [cli, err] = builder->Build(gate.Addr());
    ASSERT_FALSE(err) << err.Text();
    const int conns = cli->Link().Conns();
    const std::string addr = gate.Addr();
    gate.Stop();
    EXPECT_TRUE(testenv::Eventually(
        [&] { return count("info", "dial failed, addr: " + addr) == conns; }, 10s))
        << ::testing::PrintToString(logs.Messages());
    EXPECT_EQ(count("info", "client read message error: End of file"), conns);
  }
  {
    auto gate = Dial(cluster::Kind::Gate, "gate-8");
    gate.reset();
    EXPECT_TRUE(testenv::Eventually(
        [&] {
          return count("info", "server close connection") + count("warn", "server close") > 0;
        },
        10s));
  }
  EXPECT_EQ(logs.Messages("warn"), std::vector<std::string>{});

  logs.Clear();
  std::string nobody;
  {
    linkgate::Gate gone;
    ASSERT_FALSE(gone.Start());
    nobody = gone.Addr();
    gone.Stop();
  }
  EXPECT_TRUE(builder->Build(nobody).second);
  EXPECT_GE(count("warn", "dial failed, addr: " + nobody), 1)
      << ::testing::PrintToString(logs.Messages());
}

TEST(NodeClientSequence, RunsFromOneAndSkipsZero) {
  Client c(nullptr);
  EXPECT_EQ(c.doGenSequence(), 1u);
  EXPECT_EQ(c.doGenSequence(), 2u);
  c.SetSequence(UINT64_MAX - 1);
  EXPECT_EQ(c.doGenSequence(), UINT64_MAX);
  EXPECT_EQ(c.doGenSequence(), 1u);
}

}  // namespace
}  // namespace tarn::transporter::node::nodetest
