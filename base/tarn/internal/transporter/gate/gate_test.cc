// The gate client and the link client under it, against the test gate.
#include "tarn/internal/transporter/gate/gate.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "tarn/errors/errors.h"
#include "tarn/internal/transporter/internal/testing/fixture.h"
#include "testing/link_gate/link_gate.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"

namespace tarn::transporter::gate {
namespace {

namespace linkgate = tarn::testing::linkgate;
using linkgate::Bytes;
using session::Kind;
namespace proto = protocol;

Message Body(Bytes b) {
  auto m = std::make_shared<buffer::NocopyBuffer>();
  m->Mount(std::move(b));
  return m;
}

class GateClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(gate.Start()); }

  Options Opts() {
    Options o;
    o.InsID = "node-1";
    o.InsKind = cluster::Kind::Node;
    o.Link = env.Client("");
    o.Clock = &clock;
    return o;
  }
  std::shared_ptr<Client> Build(Builder& b) {
    auto [c, err] = b.Build(gate.Addr());
    EXPECT_FALSE(err) << err.Text();
    return c;
  }

  // Stacks at the programs' level: a record that would print one says so.
  testenv::LogCapture logs{"debug", "error"};
  testing::Env env;
  xtime::ManualClock clock;
  linkgate::Gate gate;
};

TEST_F(GateClientTest, EstablishHandshakesEveryConnection) {
  Builder b(Opts());
  auto cli = Build(b);
  EXPECT_EQ(cli->Link().Conns(), 4);
  ASSERT_TRUE(gate.WaitFor(proto::route::Handshake, 4));
  for (const auto& [kind, id] : gate.Handshakes()) {
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(id, "node-1");
  }
  // A later build returns the same client.
  EXPECT_EQ(Build(b).get(), cli.get());
}

TEST_F(GateClientTest, ConcurrentFirstBuildsDialOnce) {
  Builder b(Opts());
  auto f1 = std::async(std::launch::async, [&] { return b.Build(gate.Addr()); });
  auto f2 = std::async(std::launch::async, [&] { return b.Build(gate.Addr()); });
  auto r1 = f1.get(), r2 = f2.get();
  ASSERT_FALSE(r1.second);
  ASSERT_FALSE(r2.second);
  EXPECT_EQ(r1.first.get(), r2.first.get());
  EXPECT_EQ(gate.Accepted(), 4u);
}

TEST_F(GateClientTest, CallsTurnCodesIntoResults) {
  Builder b(Opts());
  auto cli = Build(b);
  std::stop_token ctx;

  gate.SetCode(proto::route::Bind, 2);
  auto [miss, err] = cli->Bind(ctx, 1, 2);
  EXPECT_FALSE(miss);
  EXPECT_FALSE(err);
  gate.SetCode(proto::route::Bind, 1);
  EXPECT_TRUE(cli->Bind(ctx, 1, 2).first);
  gate.SetCode(proto::route::Unbind, 1);
  EXPECT_TRUE(cli->Unbind(ctx, 2).first);

  gate.SetIP({10, 1, 2, 3});
  auto [ip, ipMiss, ipErr] = cli->GetIP(ctx, Kind::User, 2);
  EXPECT_EQ(ip, "10.1.2.3");
  EXPECT_FALSE(ipMiss);
  gate.SetCode(proto::route::GetIP, 1);
  auto [ip2, ipMiss2, ipErr2] = cli->GetIP(ctx, Kind::User, 2);
  EXPECT_EQ(ip2, "");
  EXPECT_TRUE(ipMiss2);

  gate.SetCount(5);
  EXPECT_EQ(cli->Stat(ctx, Kind::Conn).first, 5);
  gate.SetShortReplies(true);
  EXPECT_EQ(cli->Stat(ctx, Kind::Conn).first, 0);

  gate.SetOnline(true);
  gate.SetCode(proto::route::IsOnline, 1);
  auto [oMiss, online, oErr] = cli->IsOnline(ctx, Kind::User, 3);
  EXPECT_TRUE(oMiss);
  EXPECT_TRUE(online);

  std::vector<int64_t> targets = {1, 2};
  gate.SetCode(proto::route::Subscribe, 1);
  EXPECT_EQ(cli->Subscribe(ctx, Kind::User, targets, "ch"), errors::ErrNotFoundSession);
  gate.SetCode(proto::route::Unsubscribe, 2);
  EXPECT_EQ(cli->Unsubscribe(ctx, Kind::User, targets, "ch"), errors::ErrUnknownError);

  gate.SetState(cluster::State::Busy);
  gate.SetCode(proto::route::GetState, 1);
  auto [state, sErr] = cli->GetState(ctx);
  EXPECT_EQ(state, cluster::State::Busy);
  EXPECT_EQ(sErr, errors::ErrNotFoundSession);
  EXPECT_FALSE(cli->SetState(ctx, cluster::State::Hang));
  auto set = gate.Frames(proto::route::SetState);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].bytes[14], 3);
  // Calls number 1, 2, 3, ... in order.
  auto all = gate.All();
  uint64_t last = 0;
  for (const auto& f : all) {
    if (f.route == proto::route::Handshake) continue;
    EXPECT_EQ(f.seq, last + 1);
    last = f.seq;
  }
}

TEST_F(GateClientTest, SendsCarryTheirFieldsAndRefuseWhatCannotBeFramed) {
  Builder b(Opts());
  auto cli = Build(b);
  std::stop_token ctx;
  ASSERT_FALSE(cli->Push(ctx, Kind::User, 9, Body({1, 2})));
  std::vector<int64_t> targets = {4, 5};
  ASSERT_FALSE(cli->Multicast(ctx, Kind::Conn, targets, Body({3})));
  ASSERT_FALSE(cli->Broadcast(ctx, Kind::User, Body({4})));
  ASSERT_FALSE(cli->Publish(ctx, std::string(255, 'c'), Body({5})));
  ASSERT_FALSE(cli->Disconnect(ctx, Kind::User, 9, true));
  ASSERT_TRUE(gate.WaitFor(proto::route::Disconnect, 1));
  ASSERT_TRUE(gate.WaitFor(proto::route::Publish, 1));
  ASSERT_TRUE(gate.WaitFor(proto::route::Broadcast, 1));
  ASSERT_TRUE(gate.WaitFor(proto::route::Multicast, 1));
  ASSERT_TRUE(gate.WaitFor(proto::route::Push, 1));
  auto push = gate.Frames(proto::route::Push)[0].bytes;
  EXPECT_EQ(push.size(), 25u);
  EXPECT_EQ(push[14], 2);
  EXPECT_EQ(linkgate::I64(push, 15), 9);
  EXPECT_EQ(gate.Frames(proto::route::Multicast)[0].bytes.size(), 17u + 16 + 1);
  for (const auto& f : gate.All()) {
    if (f.route >= proto::route::Disconnect && f.route <= proto::route::Publish) {
      EXPECT_EQ(f.seq, 0u);
    }
  }

  auto body = Body({1});
  EXPECT_EQ(cli->Publish(ctx, std::string(256, 'c'), body), errors::ErrInvalidArgument);
  EXPECT_TRUE(body->Released());  // consumed even when refused
  std::vector<int64_t> many(65536, 1);
  EXPECT_EQ(cli->Multicast(ctx, Kind::User, many, Body({1})), errors::ErrInvalidArgument);
  EXPECT_EQ(cli->Subscribe(ctx, Kind::User, many, "c"), errors::ErrInvalidArgument);
  EXPECT_EQ(cli->Subscribe(ctx, Kind::User, targets, std::string(256, 'c')),
            errors::ErrInvalidArgument);
}

TEST_F(GateClientTest, KeyedSendsArriveInOrder) {
  Builder b(Opts());
  auto cli = Build(b);
  constexpr int kN = 10000;
  for (int i = 0; i < kN; ++i) {
    Bytes body = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    ASSERT_FALSE(cli->Push(std::stop_token(), Kind::User, 5, Body(body)));
  }
  ASSERT_TRUE(gate.WaitFor(proto::route::Push, kN, 20s));
  auto pushes = gate.Frames(proto::route::Push);
  int conn = pushes[0].conn;
  for (int i = 0; i < kN; ++i) {
    const Bytes& f = pushes[i].bytes;
    ASSERT_EQ((f[23] << 8) | f[24], i);
    ASSERT_EQ(pushes[i].conn, conn);  // one key, one connection
  }
}

// The pushes' ordinal in their body, in the order the gate read them; every one on one connection.
std::vector<int> PushOrder(const linkgate::Gate& gate) {
  std::vector<int> order;
  auto pushes = gate.Frames(proto::route::Push);
  for (const auto& p : pushes) {
    EXPECT_EQ(p.conn, pushes[0].conn);
    order.push_back((p.bytes[23] << 8) | p.bytes[24]);
  }
  return order;
}

Error PushNth(Client& cli, int i) {
  Bytes body = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  return cli.Push(std::stop_token(), Kind::User, 5, Body(body));
}

std::vector<int> Upto(int n) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = i;
  return v;
}

// A thread that holds its writer wakes back still never waits on a writer nobody woke: a full
// queue wakes it, and so does waiting for a call; what is left goes at Flush, in order.
TEST_F(GateClientTest, HeldWakesNeverStallTheSenderAndFlushSendsTheRest) {
  env.hung = 120s;
  auto o = Opts();
  o.Link.OrderedQueue = 4;
  o.Link.HeartbeatInterval = 60s;  // no heartbeat wakes a writer within the test
  Builder b(o);
  auto cli = Build(b);
  ASSERT_NE(cli, nullptr);
  client::HeldWakes held;
  constexpr int kN = 300;
  for (int i = 0; i < kN; ++i) ASSERT_FALSE(PushNth(*cli, i)) << i;  // far past the queue
  held.Flush();
  ASSERT_TRUE(gate.WaitFor(proto::route::Push, kN, 20s));
  EXPECT_EQ(PushOrder(gate), Upto(kN));

  gate.Clear();
  ASSERT_FALSE(PushNth(*cli, 0));
  auto [state, err] = cli->GetState(std::stop_token());
  ASSERT_FALSE(err);
  EXPECT_TRUE(gate.WaitFor(proto::route::Push, 1, 20s));  // no Flush: the call's wait let it go
}

// Another thread's send wakes a writer whose wake this thread holds, and takes its frames along.
TEST_F(GateClientTest, HeldWakesHoldBackNoOtherThread) {
  env.hung = 120s;
  auto o = Opts();
  o.Link.HeartbeatInterval = 60s;
  Builder b(o);
  auto cli = Build(b);
  ASSERT_NE(cli, nullptr);
  client::HeldWakes held;
  ASSERT_FALSE(PushNth(*cli, 0));
  std::thread([&] { EXPECT_FALSE(PushNth(*cli, 1)); }).join();
  ASSERT_TRUE(gate.WaitFor(proto::route::Push, 2, 20s));
  EXPECT_EQ(PushOrder(gate), Upto(2));
}

TEST_F(GateClientTest, ACallTimesOutAndItsLateReplyIsDropped) {
  auto o = Opts();
  // The handshake waits as long as a call: room for it on a loaded machine.
  o.Link.CallTimeout = 1s;
  Builder b(o);
  auto cli = Build(b);
  ASSERT_NE(cli, nullptr);
  gate.SetReplyDelay(2s);
  auto [state, err] = cli->GetState(std::stop_token());
  EXPECT_EQ(err, client::ErrDeadlineExceeded);
  gate.SetReplyDelay(0ms);
  gate.SetState(cluster::State::Hang);
  std::this_thread::sleep_for(1500ms);  // the late reply arrives meanwhile and finds nobody
  auto [state2, err2] = cli->GetState(std::stop_token());
  ASSERT_FALSE(err2);
  EXPECT_EQ(state2, cluster::State::Hang);
  bool logged = false;
  for (const auto& m : logs.Messages("error")) {
    logged = logged || m.rfind("client call timeout, seq: 1,", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

TEST_F(GateClientTest, ACancelledCallReturnsTheContextError) {
  Builder b(Opts());
  auto cli = Build(b);
  gate.SetSilent(true);
  std::stop_source stop;
  auto f = std::async(std::launch::async, [&] { return cli->GetState(stop.get_token()); });
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  EXPECT_EQ(f.get().second, cluster::ErrCanceled());
}

TEST_F(GateClientTest, HungConnectionsRedialOnceThenCloseAndTheFaultWindowHolds) {
  env.hung = 300ms;
  Builder b(Opts());
  auto cli = Build(b);
  // The gate stops echoing and stops accepting: every connection hangs after 300 ms of
  // silence, its one redial fails, and it closes.
  gate.SetSilent(true);
  gate.CloseListener();
  auto start = std::chrono::steady_clock::now();
  while (!cli->Link().Closed() && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(cli->Link().Closed());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  auto warns = logs.Messages("warn");
  int hung = 0;
  for (const auto& m : warns) hung += m.rfind("client connection heartbeat timeout", 0) == 0;
  EXPECT_EQ(hung, 4);
  // Each redial failed once and said so, as info: the fault was warned when it was found.
  EXPECT_TRUE(testenv::Eventually([&] {
    int retried = 0;
    for (const auto& m : logs.Messages("info")) {
      retried += m.rfind("retry dial failed, will try again in 15s: ", 0) == 0;
    }
    return retried == 4;
  }));
  // A gate that has gone fails the redial of each connection that was up: info without a stack.
  int dialFailed = 0;
  for (const auto& r : logs.Records()) {
    if (r.message.rfind("dial failed, addr: " + gate.Addr() + ", err: ", 0) != 0) continue;
    ++dialFailed;
    EXPECT_EQ(r.level, "info") << r.message;
    EXPECT_EQ(r.frames, 0u) << r.message;
  }
  EXPECT_EQ(dialFailed, 4);
  EXPECT_EQ(cli->GetState(std::stop_token()).second, errors::ErrClientClosed);

  // Within the window a build fails; after it a new client is made.
  gate.Stop();
  linkgate::Gate again;
  ASSERT_FALSE(again.Start(gate.Port()));
  // The close handler records the fault on the pool; until it has, the closed client is still
  // the one cached (a build dials nothing).
  EXPECT_TRUE(
      testenv::Eventually([&] { return b.Build(again.Addr()).second == errors::ErrServerClosed; }));
  clock.Advance(3100ms);
  auto [fresh, err] = b.Build(again.Addr());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_NE(fresh.get(), cli.get());
  EXPECT_FALSE(fresh->SetState(std::stop_token(), cluster::State::Work));
}

// A lost socket is reported with both ends' addresses (as info when the peer closed it in
// order); a socket the client lets go of says so.
TEST_F(GateClientTest, ReadLinesNameBothEnds) {
  Builder b(Opts());
  auto cli = Build(b);
  gate.CloseConnections();
  auto has = [&](const std::string& prefix, int n, const std::string& level = "warn") {
    return testenv::Eventually([&] {
      int seen = 0;
      for (const auto& m : logs.Messages(level)) {
        seen += m.rfind(prefix, 0) == 0 && m.find("localAddr: 127.0.0.1:") != std::string::npos;
      }
      return seen >= n;
    });
  };
  EXPECT_TRUE(has("client read message error: End of file", 4, "info"));
  // Every connection is back (each answers a call of its own) before the client closes.
  ASSERT_TRUE(testenv::Eventually([&] {
    for (int64_t k = 0; k < 4; ++k) {
      uint64_t seq = cli->doGenSequence();
      if (cli->Link().Call(std::stop_token(), seq, proto::EncodeGetStateReq(seq), k).second) {
        return false;
      }
    }
    return true;
  }));
  b.Close();
  EXPECT_TRUE(has("client read context done, addr: " + gate.Addr() + ", localAddr: ", 4));
}

TEST_F(GateClientTest, CloseHandlerRunsOnceAndPendingCallsFailAtOnce) {
  std::atomic<int> closes{0};
  auto o = env.Client(gate.Addr());
  o.CallTimeout = 30s;  // the call ends with the close, long before its own time-out
  o.CloseHandler = [&] { closes.fetch_add(1); };
  auto cli = std::make_shared<client::Client>(o);
  ASSERT_FALSE(cli->Establish());
  gate.SetSilent(true);
  auto f = std::async(std::launch::async, [&] {
    return cli->Call(std::stop_token(), 7, proto::EncodeGetStateReq(7)).second;
  });
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  cli->Close();
  Error err = f.get();
  EXPECT_TRUE(err == errors::ErrServerClosed || err == errors::ErrConnectionHanged) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The handler runs on the pool.
  EXPECT_TRUE(testenv::Eventually([&] { return closes.load() != 0; }));
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(cli->Send(std::stop_token(), proto::EncodeGetStateReq(0)), errors::ErrClientClosed);
}

TEST_F(GateClientTest, ClosingTheBuilderClosesItsClientsAndNoneRedials) {
  Builder b(Opts());
  auto cli = Build(b);
  ASSERT_TRUE(gate.WaitFor(proto::route::Handshake, 4));
  b.Close();
  EXPECT_TRUE(cli->Link().Closed());
  EXPECT_EQ(cli->GetState(std::stop_token()).second, errors::ErrClientClosed);
  EXPECT_EQ(b.Build(gate.Addr()).second, errors::ErrClientClosed);
  // The peer drops its side: a closed client does not dial it again.
  gate.CloseConnections();
  EXPECT_FALSE(testenv::Eventually([&] { return gate.Accepted() > 4; }, 300ms));
  b.Close();  // twice: harmless

  // A client still handshaking when the builder closes is closed too, never handed out.
  linkgate::Gate slow;
  ASSERT_FALSE(slow.Start());
  slow.SetReplyDelay(300ms);
  Builder b2(Opts());
  auto f = std::async(std::launch::async, [&] { return b2.Build(slow.Addr()); });
  ASSERT_TRUE(testenv::Eventually([&] { return slow.Accepted() == 4; }));
  b2.Close();
  auto [late, err] = f.get();
  EXPECT_EQ(err, errors::ErrClientClosed);
  EXPECT_EQ(late, nullptr);
  slow.CloseConnections();
  EXPECT_FALSE(testenv::Eventually([&] { return slow.Accepted() > 4; }, 300ms));
}

TEST_F(GateClientTest, NoConnectionComesUp) {
  std::atomic<int> closes{0};
  gate.Stop();
  auto o = env.Client(gate.Addr());
  o.CloseHandler = [&] { closes.fetch_add(1); };
  client::Client cli(o);
  EXPECT_EQ(cli.Establish(), errors::ErrUnknownError);
  EXPECT_TRUE(cli.Closed());
  EXPECT_TRUE(testenv::Eventually([&] { return closes.load() != 0; }));
  EXPECT_EQ(closes.load(), 1);
  // The builder records the fault too.
  Builder b(Opts());
  EXPECT_EQ(b.Build(gate.Addr()).second, errors::ErrUnknownError);
  EXPECT_EQ(b.Build(gate.Addr()).second, errors::ErrServerClosed);
}

TEST_F(GateClientTest, UnkeyedCallsUseAnOpenConnection) {
  auto o = env.Client(gate.Addr());
  client::Client cli(o);
  ASSERT_FALSE(cli.Establish());
  // Drop every connection; while they redial, calls go to whichever is open, and once all are
  // back every call succeeds.
  gate.CloseConnections();
  int ok = 0;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ok < 20 && std::chrono::steady_clock::now() < deadline) {
    auto [reply, err] = cli.Call(std::stop_token(), 100 + ok, proto::EncodeGetStateReq(100 + ok));
    if (!err) ++ok;
  }
  EXPECT_EQ(ok, 20);
  EXPECT_FALSE(cli.Closed());
}

// A gate's answer to the handshake is not looked at: a peer that answers with any code is taken.
TEST_F(GateClientTest, AHandshakeAnsweredWithAnyCodeIsAccepted) {
  gate.SetHandshakeCode(2);
  Builder b(Opts());
  auto cli = Build(b);
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->Link().Conns(), 4);
  EXPECT_FALSE(cli->SetState(std::stop_token(), cluster::State::Work));
}

// A blocking pool of one thread, whose tasks queue behind the one running.
class OneThread {
 public:
  OneThread() : st_(std::make_shared<State>()) {
    std::thread([st = st_] {
      std::unique_lock l(st->mu);
      for (;;) {
        st->cv.wait(l, [&] { return st->stop || !st->q.empty(); });
        if (st->q.empty()) return;
        auto fn = std::move(st->q.front());
        st->q.pop_front();
        l.unlock();
        fn();
        l.lock();
      }
    }).detach();  // a test that fails here leaves it stuck rather than hang the binary
  }
  ~OneThread() {
    std::lock_guard l(st_->mu);
    st_->stop = true;
    st_->cv.notify_all();
  }
  io::Executor Exec() {
    return [st = st_](std::function<void()> fn) {
      std::lock_guard l(st->mu);
      st->q.push_back(std::move(fn));
      st->cv.notify_all();
    };
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> q;
    bool stop = false;
  };
  std::shared_ptr<State> st_;
};

// Building a client on the only thread of the pool: its dials must not wait for that pool.
TEST_F(GateClientTest, AClientBuiltOnTheOnlyPoolThreadComesUp) {
  OneThread pool;
  Options o = Opts();
  o.Link.Executor = pool.Exec();
  auto b = std::make_shared<Builder>(o);
  auto done = std::make_shared<std::promise<Error>>();
  auto result = done->get_future();
  pool.Exec()([b, done, addr = gate.Addr()] { done->set_value(b->Build(addr).second); });
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the build waits for its pool";
  EXPECT_FALSE(result.get());
  // Closed here: left open, its client redials the fixture's gate once it stops, on a loop that
  // then runs on into the process's exit and meets its static errors destroyed.
  b->Close();
}

TEST(GateClientSequence, RunsFromOneAndSkipsZero) {
  Client c(nullptr);
  EXPECT_EQ(c.doGenSequence(), 1u);
  EXPECT_EQ(c.doGenSequence(), 2u);
  EXPECT_EQ(c.doGenSequence(), 3u);
  c.SetSequence(UINT64_MAX);
  EXPECT_EQ(c.doGenSequence(), 1u);
}

}  // namespace
}  // namespace tarn::transporter::gate
