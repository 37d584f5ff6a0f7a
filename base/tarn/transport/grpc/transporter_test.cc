#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/client_interceptor.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "tarn/core/endpoint/endpoint.h"
#include "tarn/core/net/net.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/transport/grpc/echo_test_service.h"
#include "tarn/transport/grpc/grpc.h"
#include "tarn/transport/grpc/listener.h"
#include "tarn/transport/grpc/mesh.h"
#include "tarn/transport/grpc/peers.h"
#include "tarn/transport/grpc/status.h"
#include "tarn/utils/xtime/xtime.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"
#include "testing/support/settings.h"

namespace tarn::transport::grpc {
namespace {

using testing::EchoService;
using testing::StringValue;

// A mesh server with the echo service, serving on its own thread until destroyed.
struct Running {
  explicit Running(std::string name, std::vector<Option> opts = {}) : echo(std::move(name)) {
    opts.insert(opts.begin(), [](Options& o) { o.Server.Addr = "127.0.0.1:0"; });
    tr = NewTransporter(opts);
    std::tie(server, err) = tr->NewServer();
    if (err) return;
    err = server->RegisterService(&echo);
    if (err) return;
    thread = std::thread([this] { startErr = server->Start(); });
  }
  ~Running() {
    if (server) tarn::IgnoreOnTeardown(server->Stop());
    if (thread.joinable()) thread.join();
  }
  std::string Addr() const { return server->Endpoint()->Address(); }

  EchoService echo;
  std::shared_ptr<Transporter> tr;
  std::shared_ptr<Server> server;
  Error err, startErr;
  std::thread thread;
};

[[nodiscard]] std::pair<std::string, Error> Say(Client& c, const std::string& text) {
  StringValue req, rsp;
  req.set_value(text);
  Error err = c.Call({}, "test.Echo", "Say", req, &rsp, {std::chrono::seconds(5)});
  return {rsp.value(), err};
}

// The server listens on its own thread: give it a bounded moment to come up.
[[nodiscard]] std::pair<std::string, Error> SayWhenUp(Client& c, const std::string& text) {
  std::pair<std::string, Error> r;
  for (int i = 0; i < 100; ++i) {
    r = Say(c, text);
    if (StatusCode(r.second) != 14 /* Unavailable */) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return r;
}

// A call through a stub built over a connection, as generated code makes it.
std::pair<std::string, ::grpc::Status> SayOn(const std::shared_ptr<::grpc::Channel>& ch,
                                             const std::string& text) {
  StringValue req, rsp;
  req.set_value(text);
  ::grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  ::grpc::internal::RpcMethod rpc("/test.Echo/Say", ::grpc::internal::RpcMethod::NORMAL_RPC);
  ::grpc::Status st =
      ::grpc::internal::BlockingUnaryCall<StringValue, StringValue>(ch.get(), rpc, &cc, req, &rsp);
  return {rsp.value(), st};
}

std::shared_ptr<Client> MustClient(Transporter& tr, const std::string& target) {
  auto [c, err] = tr.NewClient(target);
  EXPECT_FALSE(err) << err.Text();
  return c;
}

TEST(GrpcTransport, DirectAddressServesWithoutDiscovery) {
  Running s("a");
  ASSERT_FALSE(s.err) << s.err.Text();
  EXPECT_EQ(s.server->Scheme(), "grpc");
  EXPECT_FALSE(s.server->Endpoint()->IsSecure());

  auto tr = NewTransporter();
  auto c = MustClient(*tr, "direct://" + s.Addr());
  auto [reply, err] = SayWhenUp(*c, "hi");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(reply, "a:hi");
  // One client per target text, shared by every caller.
  EXPECT_EQ(MustClient(*tr, "direct://" + s.Addr()), c);
  EXPECT_NE(c->Conn(), nullptr);

  // Method paths: an empty part is left out with its "/".
  StringValue req, rsp;
  EXPECT_EQ(StatusCode(c->Call({}, "", "Say", req, &rsp)), 12 /* Unimplemented */);
  EXPECT_EQ(StatusCode(c->Call({}, "test.Echo", "Nope", req, &rsp)), 12);
  EXPECT_TRUE(c->Call({}, "", "", req, &rsp));
}

// Records the order in which the chain's interceptors see a call's metadata go out.
class Recorder final : public ::grpc::experimental::Interceptor {
 public:
  Recorder(std::string name, std::vector<std::string>* seen, std::mutex* mu)
      : name_(std::move(name)), seen_(seen), mu_(mu) {}
  void Intercept(::grpc::experimental::InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(
            ::grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      std::lock_guard lk(*mu_);
      seen_->push_back(name_);
    }
    m->Proceed();
  }

 private:
  std::string name_;
  std::vector<std::string>* seen_;
  std::mutex* mu_;
};

DialOption RecordAs(std::string name, std::vector<std::string>* seen, std::mutex* mu) {
  struct Factory final : ::grpc::experimental::ClientInterceptorFactoryInterface {
    std::string name;
    std::vector<std::string>* seen;
    std::mutex* mu;
    ::grpc::experimental::Interceptor* CreateClientInterceptor(
        ::grpc::experimental::ClientRpcInfo*) override {
      return new Recorder(name, seen, mu);
    }
  };
  return WithUnaryInterceptor([=] {
    auto f = std::make_unique<Factory>();
    f->name = name;
    f->seen = seen;
    f->mu = mu;
    return f;
  });
}

TEST(GrpcTransport, DialOptionsChainInterceptorsInOrder) {
  Running s("a");
  ASSERT_FALSE(s.err) << s.err.Text();
  std::mutex mu;
  std::vector<std::string> seen;
  auto tr = NewTransporter({WithClientDialOptions(
      {WithKeepalive(std::chrono::seconds(30), std::chrono::seconds(10), true),
       RecordAs("first", &seen, &mu), RecordAs("second", &seen, &mu)})});
  auto c = MustClient(*tr, "direct://" + s.Addr());
  ASSERT_FALSE(SayWhenUp(*c, "x").second);
  std::lock_guard lk(mu);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
            (std::vector<std::string>{"first", "second"}));
}

TEST(GrpcTransport, StartReportsATakenPortAndStopBeforeStartEndsAtOnce) {
  Running a("a");
  ASSERT_FALSE(a.err) << a.err.Text();
  auto tr = NewTransporter();
  ASSERT_FALSE(SayWhenUp(*MustClient(*tr, "direct://" + a.Addr()), "x").second);

  std::string taken = a.Addr();
  auto other = NewTransporter({[&](Options& o) { o.Server.Addr = taken; }});
  auto [b, err] = other->NewServer();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(b->Start()) << "a taken port is an error, not a shared one";

  auto [c, err2] = other->NewServer();
  ASSERT_FALSE(err2);
  EXPECT_FALSE(c->Stop());
  EXPECT_FALSE(c->Start());  // stopped first: returns at once
  EXPECT_EQ(a.server->RegisterService(nullptr), errors::ErrInvalidServiceDesc);
}

TEST(GrpcTransport, ThrowingHandlerGivesErrorStatusAndServerStaysUp) {
  testenv::LogCapture logs;
  Running s("a");
  ASSERT_FALSE(s.err) << s.err.Text();
  auto tr = NewTransporter();
  auto c = MustClient(*tr, "direct://" + s.Addr());
  ASSERT_FALSE(SayWhenUp(*c, "warm").second);

  auto [reply, err] = Say(*c, "throw");
  ASSERT_TRUE(err);
  EXPECT_NE(StatusCode(err), 0);
  EXPECT_EQ(reply, "");
  // Logged once, with the failure's own text (and, in production, the stack).
  EXPECT_EQ(logs.Messages("panic"), std::vector<std::string>{"echo handler failed"});

  auto [again, err2] = Say(*c, "still");
  EXPECT_FALSE(err2) << err2.Text();
  EXPECT_EQ(again, "a:still");
}

TEST(GrpcTransport, CallerOutsideAllowPeersIsRefused) {
  testenv::LogCapture logs;
  Running s("a", {[](Options& o) { o.Server.AllowPeers = {"10.0.0.0/8", "::1/128"}; }});
  ASSERT_FALSE(s.err) << s.err.Text();
  auto tr = NewTransporter();
  auto c = MustClient(*tr, "direct://" + s.Addr());
  auto [reply, err] = SayWhenUp(*c, "hi");
  EXPECT_EQ(StatusCode(err), 7 /* PermissionDenied */) << err.Text();
  EXPECT_EQ(s.echo.calls.load(), 0) << "the handler must not run for a refused caller";
  bool logged = false;
  for (const auto& m : logs.Messages("warn")) {
    logged = logged || m.find("not in allowPeers") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

// A connection to 127.0.0.1:port, or -1.
int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// The accept loop, with accept failing as the test says: out of descriptors it backs off and
// tries again (doubling its pause), a connection gone before it was taken is passed over, and a
// listening socket that broke is opened again on the same port. Each is logged.
TEST(GrpcListener, RetriesAfterResourceErrorsAndReopensABrokenSocket) {
  testenv::LogCapture logs;
  Listener l("127.0.0.1:0");
  ASSERT_FALSE(l.Open());
  const int port = l.Port();
  ASSERT_GT(port, 0);
  std::mutex mu;
  std::vector<int> failures = {EMFILE, ENFILE, EMFILE, ECONNABORTED};  // then EBADF, see below
  l.accept = [&](int fd) {
    std::lock_guard lk(mu);
    if (!failures.empty()) {
      errno = failures.front();
      failures.erase(failures.begin());
      return -1;
    }
    return ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  };
  std::atomic<int> taken{0};
  std::jthread run([&](std::stop_token st) {
    l.Run(st, [&](int, int fd) {
      ::close(fd);
      taken++;
    });
  });
  auto lines = [&](const std::string& level, const std::string& part) {
    int n = 0;
    for (const auto& m : logs.Messages(level)) n += m.find(part) != std::string::npos;
    return n;
  };
  int first = ConnectTo(port);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(testenv::Eventually([&] { return taken.load() == 1; }));
  EXPECT_EQ(logs.Messages("error"),
            (std::vector<std::string>{
                "grpc server 127.0.0.1:0: accept failed: Too many open files; retrying in 5ms",
                "grpc server 127.0.0.1:0: accept failed: Too many open files in system; retrying "
                "in 10ms",
                "grpc server 127.0.0.1:0: accept failed: Too many open files; retrying in 20ms"}));
  EXPECT_EQ(lines("info", "grpc server 127.0.0.1:0: accepting again after 3 failed accepts"), 1);

  {
    std::lock_guard lk(mu);
    failures = {EBADF};
  }
  int second = ConnectTo(port);  // meets the broken socket; the connection goes with it
  ASSERT_GE(second, 0);
  ASSERT_TRUE(testenv::Eventually(
      [&] { return lines("info", "grpc server 127.0.0.1:0: listener open again") == 1; }));
  EXPECT_EQ(lines("error", "listener failed: Bad file descriptor; opening it again in 5ms"), 1);
  EXPECT_EQ(l.Port(), port);
  int third = ConnectTo(port);
  ASSERT_GE(third, 0);
  EXPECT_TRUE(testenv::Eventually([&] { return taken.load() == 2; }));
  run.request_stop();
  l.Wake();
  run.join();
  for (int fd : {first, second, third}) ::close(fd);
}

// Holds the process at its open-file limit: the soft limit comes down to a little above the
// descriptors in use, and the rest up to it are taken. Everything is given back when it ends.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::atoi(e.path().filename().c_str()));
    }
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 32;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    exhausted_ = errno == EMFILE;
  }
  ~DescriptorsExhausted() { Release(); }
  void Release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool exhausted_ = false;
};

// A listener that meets EMFILE says so and takes connections again once descriptors are free:
// the connection that arrived meanwhile is served, and so are new ones.
TEST(GrpcTransport, ListenerOutOfDescriptorsRecovers) {
  testenv::LogCapture logs;
  Running s("a");
  ASSERT_FALSE(s.err) << s.err.Text();
  auto tr = NewTransporter();
  ASSERT_FALSE(SayWhenUp(*MustClient(*tr, "direct://" + s.Addr()), "warm").second);

  auto [host, port, perr] = net::SplitHostPort(s.server->Addr());
  ASSERT_FALSE(perr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // Made before the table fills: connecting it needs no new descriptor here, while the server
  // needs one to accept it.
  int early = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(early, 0);
  auto saidSo = [&] {
    for (const auto& m : logs.Messages("error")) {
      if (m.find("accept") != std::string::npos &&
          m.find("Too many open files") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  // UndefinedBehaviorSanitizer checks the first virtual call of each pair of types through a
  // pipe, which it cannot open out of descriptors: the logger's calls are made once before.
  log::Errorf("before the shortage");
  logs.Clear();
  {
    DescriptorsExhausted full;
    ASSERT_TRUE(full.exhausted());
    ASSERT_EQ(::connect(early, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The HTTP/2 client preface and an empty settings frame; the server answers them once it
    // has the connection.
    static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0";
    ASSERT_EQ(::send(early, kPreface, sizeof kPreface - 1, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof kPreface - 1));
    bool loud = testenv::Eventually(saidSo);
    full.Release();
    EXPECT_TRUE(loud) << "the failed accept must be logged at error level";
  }
  // A connection of its own (gRPC shares connections between channels unless told not to),
  // made after the descriptors came back.
  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto fresh = ::grpc::CreateCustomChannel(s.Addr(), ::grpc::InsecureChannelCredentials(), args);
  auto [reply, st] = SayOn(fresh, "after");
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(reply, "a:after");
  // The connection that waited through the shortage was accepted: its preface is answered.
  pollfd pfd{early, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 5000), 1) << "the waiting connection was never accepted";
  ::close(early);
}

TEST(GrpcTransport, UnknownTargetsAnswerNotFoundServiceAddress) {
  auto tr = NewTransporter();
  for (const char* target : {"direct://1", "direct://no-such-id"}) {
    SCOPED_TRACE(target);
    auto c = MustClient(*tr, target);
    EXPECT_EQ(Say(*c, "x").second, errors::ErrNotFoundServiceAddress);
    // A stub over the connection fails its calls the same way instead of meeting a null channel.
    auto ch = c->Conn();
    ASSERT_NE(ch, nullptr);
    auto [reply, st] = SayOn(ch, "x");
    EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "not found service address");
  }
  // Without a discovery a discovery target cannot be resolved at all.
  EXPECT_EQ(tr->NewClient("discovery://echo").second, errors::ErrMissingDiscovery);
  EXPECT_TRUE(tr->NewClient("dns://127.0.0.1:1").second);
}

// What the transport keeps is bounded: a client (by target) or connection (by address) that
// nobody used for the idle time goes, and beyond the bound those used longest ago go. What is in
// use stays the same object; a target that went gets a new client, and its connection anew.
TEST(GrpcTransport, UnusedClientsAndConnectionsGo) {
  xtime::ManualClock clock;
  auto tr = NewTransporter({[&](Options& o) {
    o.Client.Clock = &clock;
    o.Client.IdleTimeout = std::chrono::seconds(60);
    o.Client.MaxTargets = 4;
  }});
  auto target = [](int port) { return "direct://127.0.0.1:" + std::to_string(port); };
  struct Kept {
    std::shared_ptr<Client> client;
    std::shared_ptr<::grpc::Channel> conn;
  };
  auto make = [&](int port) {
    auto c = MustClient(*tr, target(port));
    return Kept{c, c->Conn()};
  };
  // Whether NewClient of the target hands out the same client and connection as before.
  auto same = [&](int port, const Kept& k) {
    auto c = MustClient(*tr, target(port));
    return c == k.client && c->Conn() == k.conn;
  };

  // Idle: 1 is used through its connection, 2 is not; the next addition sweeps.
  Kept one = make(1), two = make(2);
  clock.Advance(std::chrono::seconds(40));
  (void)one.client->Conn();
  clock.Advance(std::chrono::seconds(40));
  Kept three = make(3);
  EXPECT_TRUE(same(1, one));
  EXPECT_TRUE(same(3, three));
  EXPECT_FALSE(same(2, two)) << "an unused target was kept past the idle time";

  // Bound: 1, 2, 3 and 4 in use (1 last); the fifth target drops those used longest ago.
  clock.Advance(std::chrono::seconds(1));
  two = make(2);
  clock.Advance(std::chrono::seconds(1));
  Kept four = make(4);
  clock.Advance(std::chrono::seconds(1));
  (void)one.client->Conn();
  clock.Advance(std::chrono::seconds(1));
  Kept five = make(5);
  EXPECT_TRUE(same(5, five));
  EXPECT_TRUE(same(1, one));
  EXPECT_TRUE(same(4, four));
  EXPECT_FALSE(same(3, three)) << "the bound kept the target used longest ago";
}

// An address on this host where nothing listens: a port the system handed out, closed again.
std::string RefusingAddr() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "no port to close";
  }
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// A transporter on a manual clock that keeps connections 60 s, those failing 5 s, with one to a
// server that answers.
struct KeptConnections {
  Running live{"a"};
  xtime::ManualClock clock;
  std::shared_ptr<Transporter> tr = NewTransporter({[this](Options& o) {
    o.Client.Clock = &clock;
    o.Client.IdleTimeout = std::chrono::seconds(60);
    o.Client.FailingIdleTimeout = std::chrono::seconds(5);
  }});

  std::shared_ptr<::grpc::Channel> Conn(const std::string& addr) {
    return MustClient(*tr, "direct://" + addr)->Conn();
  }
  // The live server's connection, once it answers.
  std::shared_ptr<::grpc::Channel> LiveConn() {
    auto ch = Conn(live.Addr());
    for (int i = 0; i < 100 && !SayOn(ch, "hi").second.ok(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(SayOn(ch, "hi").second.ok());
    return ch;
  }
  // A connection refused by its address, once it knows it.
  static void Refused(const std::shared_ptr<::grpc::Channel>& ch) {
    EXPECT_EQ(SayOn(ch, "hi").second.error_code(), ::grpc::StatusCode::UNAVAILABLE);
    EXPECT_TRUE(
        testenv::Eventually([&] { return ch->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE; }));
  }
};

// A connection whose address refused it goes once nobody used it for the failing idle time, long
// before the idle time; one that answers stays unused as long, and so does a failing one in use.
TEST(GrpcTransport, ConnectionsToRefusingAddressesGoSooner) {
  KeptConnections k;
  ASSERT_FALSE(k.live.err) << k.live.err.Text();
  const std::string given = RefusingAddr(), retried = RefusingAddr();
  auto liveConn = k.LiveConn();
  auto givenConn = k.Conn(given), retriedConn = k.Conn(retried);
  for (const auto& ch : {givenConn, retriedConn}) k.Refused(ch);

  k.clock.Advance(std::chrono::seconds(3));
  EXPECT_EQ(k.Conn(retried), retriedConn);
  k.clock.Advance(std::chrono::seconds(3));
  (void)k.Conn(RefusingAddr());  // an addition sweeps
  EXPECT_EQ(k.Conn(k.live.Addr()), liveConn)
      << "a connection that answers went before the idle time";
  EXPECT_EQ(k.Conn(retried), retriedConn) << "a failing connection in use went";
  EXPECT_NE(k.Conn(given), givenConn) << "a failing connection nobody used was kept";
}

// A connection to an address given up (it refused it, and nobody used it for the failing idle
// time) goes although nothing new is added afterwards: a peer that moved for good leaves nothing
// dialling its old address. One that answers stays.
TEST(GrpcTransport, ConnectionsToAddressesGivenUpGoWithoutAnAddition) {
  KeptConnections k;
  ASSERT_FALSE(k.live.err) << k.live.err.Text();
  auto liveConn = k.LiveConn();
  std::weak_ptr<::grpc::Channel> given;
  {
    auto ch = k.Conn(RefusingAddr());
    k.Refused(ch);
    given = ch;
  }
  k.clock.Advance(std::chrono::seconds(3));
  EXPECT_FALSE(given.expired()) << "a failing connection went before the failing idle time";
  k.clock.Advance(std::chrono::seconds(4));
  EXPECT_TRUE(given.expired()) << "a connection to an address given up was kept";
  EXPECT_EQ(k.Conn(k.live.Addr()), liveConn) << "a connection that answers went";
}

TEST(GrpcTransport, PartialTlsSettingsAreConstructionErrors) {
  struct Case {
    std::function<void(Options&)> set;
    bool server;
    std::string want;
  };
  const Case cases[] = {
      {[](Options& o) { o.Server.CertFile = "x.crt"; }, true,
       "etc.transport.grpc.server.keyFile is not set"},
      {[](Options& o) { o.Server.KeyFile = "x.key"; }, true,
       "etc.transport.grpc.server.certFile is not set"},
      {[](Options& o) { o.Server.CAFile = "ca.crt"; }, true,
       "etc.transport.grpc.server.certFile is not set"},
      {[](Options& o) { o.Client.CAFile = "ca.crt"; }, false,
       "etc.transport.grpc.client.serverName is not set"},
      {[](Options& o) { o.Client.ServerName = "mesh.test"; }, false,
       "etc.transport.grpc.client.caFile is not set"},
      {[](Options& o) {
         o.Client.CAFile = "ca.crt";
         o.Client.ServerName = "mesh.test";
         o.Client.CertFile = "c.crt";
       },
       false, "etc.transport.grpc.client.keyFile is not set"},
      {[](Options& o) { o.Server.AllowPeers = {"10.0.0.0/33"}; }, true,
       "invalid CIDR range: 10.0.0.0/33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto tr = NewTransporter({[](Options& o) { o.Server.Addr = "127.0.0.1:0"; }, c.set});
    Error err = c.server ? tr->NewServer().second : tr->NewClient("direct://127.0.0.1:1").second;
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    if (!c.server) {  // the stored error comes back on every build
      EXPECT_EQ(tr->NewClient("direct://127.0.0.1:2").second.Text(), c.want);
    }
  }
}

// Certificates made by openssl for this test run: a CA, a server certificate for "mesh.test"
// and a client certificate.
class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("tarn-grpc-tls-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "san.ext") << "subjectAltName=DNS:mesh.test\n";
    std::string d = dir_.string();
    std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::string script =
        "cd " + d + " && " + "openssl req -x509" + key +
        "-keyout ca.key -out ca.crt -days 1 -subj /CN=tarn-test-ca"
        " && openssl req" +
        key +
        "-keyout server.key -out server.csr -subj /CN=mesh.test"
        " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
        " -out server.crt -days 1 -extfile san.ext"
        " && openssl req" +
        key +
        "-keyout client.key -out client.csr -subj /CN=tarn-client"
        " && openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
        " -out client.crt -days 1) >/dev/null 2>&1";
    script = "(" + script;
    ok_ = std::system(script.c_str()) == 0;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  void SetUp() override { ASSERT_TRUE(ok_) << "openssl could not make the certificates"; }
  static std::string F(const char* name) { return (dir_ / name).string(); }

  static inline std::filesystem::path dir_;
  static inline bool ok_ = false;
};

TEST_F(Tls, ServerCertificateVerifiedByName) {
  Running s("tls", {[](Options& o) {
              o.Server.CertFile = F("server.crt");
              o.Server.KeyFile = F("server.key");
            }});
  ASSERT_FALSE(s.err) << s.err.Text();
  EXPECT_TRUE(s.server->Endpoint()->IsSecure());

  auto good = NewTransporter({[](Options& o) {
    o.Client.CAFile = F("ca.crt");
    o.Client.ServerName = "mesh.test";
  }});
  auto [reply, err] = SayWhenUp(*MustClient(*good, "direct://" + s.Addr()), "sealed");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(reply, "tls:sealed");

  auto wrongName = NewTransporter({[](Options& o) {
    o.Client.CAFile = F("ca.crt");
    o.Client.ServerName = "other.test";
  }});
  EXPECT_TRUE(Say(*MustClient(*wrongName, "direct://" + s.Addr()), "x").second);
  auto plain = NewTransporter();
  EXPECT_TRUE(Say(*MustClient(*plain, "direct://" + s.Addr()), "x").second);
}

TEST_F(Tls, CaFileOnServerRequiresClientCertificates) {
  Running s("mtls", {[](Options& o) {
              o.Server.CertFile = F("server.crt");
              o.Server.KeyFile = F("server.key");
              o.Server.CAFile = F("ca.crt");
            }});
  ASSERT_FALSE(s.err) << s.err.Text();
  auto withCert = NewTransporter({[](Options& o) {
    o.Client.CAFile = F("ca.crt");
    o.Client.ServerName = "mesh.test";
    o.Client.CertFile = F("client.crt");
    o.Client.KeyFile = F("client.key");
  }});
  auto [reply, err] = SayWhenUp(*MustClient(*withCert, "direct://" + s.Addr()), "both");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(reply, "mtls:both");

  auto noCert = NewTransporter({[](Options& o) {
    o.Client.CAFile = F("ca.crt");
    o.Client.ServerName = "mesh.test";
  }});
  EXPECT_TRUE(Say(*MustClient(*noCert, "direct://" + s.Addr()), "x").second);
  EXPECT_EQ(s.echo.calls.load(), 1);
}

TEST(PeerFilter, RangesAndPeerTexts) {
  auto [f, err] = PeerFilter::Make(
      {"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "::1/128"});
  ASSERT_FALSE(err);
  const std::pair<const char*, bool> cases[] = {
      {"ipv4:127.0.0.1:5000", true},
      {"ipv4:10.255.1.2:1", true},
      {"ipv4:172.31.0.1:1", true},
      {"ipv4:172.32.0.1:1", false},
      {"ipv4:192.169.0.1:1", false},
      {"ipv4:8.8.8.8:53", false},
      {"ipv6:[::1]:5000", true},
      {"ipv6:%5B::1%5D:5000", true},
      {"ipv6:[fd12::1]:1", true},
      {"ipv6:[fe80::1%25eth0]:1", false},
      {"ipv6:[2001:db8::1]:1", false},
      {"ipv6:[::ffff:10.0.0.1]:1", true},  // mapped IPv4 reads as IPv4
      {"unix:/tmp/sock", false},
      {"ipv4:not-an-ip:1", false},
      {"", false},
  };
  for (auto [peer, want] : cases) EXPECT_EQ(f.Allowed(peer), want) << peer;

  // The caller's address as one text, whatever form the peer text gave it.
  const std::pair<const char*, const char*> hosts[] = {
      {"ipv4:127.0.0.1:5000", "127.0.0.1"},
      {"ipv6:[::ffff:10.0.0.1]:1", "10.0.0.1"},
      {"ipv6:%5B::1%5D:5000", "::1"},
      {"ipv6:[fe80::1%25eth0]:1", "fe80::1"},
      {"unix:/tmp/sock", ""},
      {"ipv4:not-an-ip:1", ""},
      {"", ""},
  };
  for (auto [peer, want] : hosts) EXPECT_EQ(PeerHost(peer), want) << peer;
  EXPECT_EQ(CanonicalIP("::ffff:127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(CanonicalIP("battle.local"), "");

  for (const char* bad : {"10.0.0.0/", "10.0.0.0/x", "::/129", "300.0.0.0/8", "host/8"}) {
    EXPECT_TRUE(ParseCidr(bad).second) << bad;
  }
}

registry::InstancePtr Mesh(std::string id, std::string endpoint, std::vector<std::string> svcs) {
  auto ins = std::make_shared<registry::ServiceInstance>();
  ins->ID = std::move(id);
  ins->Name = "mesh";
  ins->Endpoint = std::move(endpoint);
  ins->Services = std::move(svcs);
  return ins;
}

TEST(MeshTables, IdsServicesAndBadEndpoints) {
  testenv::LogCapture logs;
  auto t =
      BuildTables({Mesh("1", "grpc://10.0.0.1:7000?is_secure=false", {"a", "b"}),
                   Mesh("2", "grpc://10.0.0.2:7000", {"b"}), Mesh("3", "grpc://[::1:7000", {"a"})});
  ASSERT_EQ(t.byID.size(), 2u);
  EXPECT_EQ(*t.byID.at("1"), Addrs{"10.0.0.1:7000"});
  EXPECT_EQ(*t.byService.at("a"), Addrs{"10.0.0.1:7000"});
  EXPECT_EQ(*t.byService.at("b"), (Addrs{"10.0.0.1:7000", "10.0.0.2:7000"}));
  ASSERT_EQ(logs.Messages("error").size(), 1u);
  EXPECT_EQ(logs.Messages("error")[0].rfind("parse discovery endpoint failed: ", 0), 0u);
}

// A discovery that fails its first reads, as etcd does while it is unreachable.
class FlakyDiscovery : public registry::Discovery {
 public:
  explicit FlakyDiscovery(int failures, registry::Instances list)
      : failures_(failures), list_(std::move(list)) {}
  [[nodiscard]] std::pair<registry::Instances, Error> Services(std::stop_token,
                                                               std::string_view) override {
    if (failures_.fetch_sub(1) > 0) return {{}, NewTextError("etcd unreachable")};
    return {list_, nullptr};
  }
  [[nodiscard]] std::pair<std::shared_ptr<registry::Watcher>, Error> Watch(
      std::stop_token, std::string_view) override {
    return {std::make_shared<StillWatcher>(list_), nullptr};
  }

 private:
  class StillWatcher : public registry::Watcher {
   public:
    explicit StillWatcher(registry::Instances l) : list_(std::move(l)) {}
    [[nodiscard]] std::pair<registry::Instances, Error> Next() override {
      std::unique_lock lk(mu_);
      if (!armed_) {
        armed_ = true;
        return {list_, nullptr};
      }
      cv_.wait(lk, [&] { return stopped_; });
      return {{}, cluster::ErrCanceled()};
    }
    Error Stop() override {
      std::lock_guard lk(mu_);
      stopped_ = true;
      cv_.notify_all();
      return nullptr;
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool armed_ = false, stopped_ = false;
    registry::Instances list_;
  };
  std::atomic<int> failures_;
  registry::Instances list_;
};

// A discovery whose "mesh" list the test replaces; watchers see each new list.
class ListDiscovery : public registry::Discovery {
 public:
  void Set(registry::Instances list) {
    std::lock_guard lk(st_->mu);
    st_->list = std::move(list);
    ++st_->version;
    st_->cv.notify_all();
  }
  [[nodiscard]] std::pair<registry::Instances, Error> Services(std::stop_token,
                                                               std::string_view) override {
    std::lock_guard lk(st_->mu);
    return {st_->list, nullptr};
  }
  [[nodiscard]] std::pair<std::shared_ptr<registry::Watcher>, Error> Watch(
      std::stop_token, std::string_view) override {
    std::lock_guard lk(st_->mu);
    return {std::make_shared<ListWatcher>(st_, st_->version), nullptr};
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    registry::Instances list;
    int version = 0;
  };
  class ListWatcher : public registry::Watcher {
   public:
    ListWatcher(std::shared_ptr<State> st, int seen) : st_(std::move(st)), seen_(seen) {}
    [[nodiscard]] std::pair<registry::Instances, Error> Next() override {
      std::unique_lock lk(st_->mu);
      st_->cv.wait(lk, [&] { return stopped_ || st_->version != seen_; });
      if (stopped_) return {{}, cluster::ErrCanceled()};
      seen_ = st_->version;
      return {st_->list, nullptr};
    }
    Error Stop() override {
      std::lock_guard lk(st_->mu);
      stopped_ = true;
      st_->cv.notify_all();
      return nullptr;
    }

   private:
    std::shared_ptr<State> st_;
    int seen_;
    bool stopped_ = false;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// A stub kept over one connection of a discovery target spreads its calls over every instance,
// passes over one that stops, and a connection taken after a change reaches the newcomer.
TEST(GrpcTransport, DiscoveryConnectionSpreadsCallsOverInstances) {
  testenv::LogCapture logs;
  auto a = std::make_unique<Running>("a");
  auto b = std::make_unique<Running>("b");
  auto c = std::make_unique<Running>("c");
  for (auto* r : {a.get(), b.get(), c.get()}) ASSERT_FALSE(r->err) << r->err.Text();
  auto ins = [](const std::string& id, Running& r) {
    return Mesh(id, endpoint::NewEndpoint("grpc", r.Addr(), false).String(), {"test.Echo"});
  };
  auto disc = std::make_shared<ListDiscovery>();
  disc->Set({ins("m1", *a), ins("m2", *b), ins("m3", *c)});
  auto tr = NewTransporter();
  tr->SetDefaultDiscovery(disc);
  auto client = MustClient(*tr, "discovery://test.Echo");
  ASSERT_FALSE(SayWhenUp(*client, "warm").second);

  auto stub = client->Conn();
  // Whose names answer `calls` calls on the channel; a call may meet a connection being closed.
  auto answered = [&](const std::shared_ptr<::grpc::Channel>& ch, int calls) {
    std::map<std::string, int> by;
    for (int i = 0; i < calls; ++i) {
      auto [reply, st] = SayOn(ch, "x");
      for (int retry = 0; retry < 20 && st.error_code() == ::grpc::StatusCode::UNAVAILABLE;
           ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::tie(reply, st) = SayOn(ch, "x");
      }
      EXPECT_TRUE(st.ok()) << st.error_message();
      by[reply.substr(0, reply.find(':'))]++;
    }
    return by;
  };
  // Every instance takes calls (connections come up one by one: give them a moment).
  std::map<std::string, int> first;
  for (int round = 0; round < 200 && first.size() < 3; ++round) {
    for (auto& [k, v] : answered(stub, 9)) first[k] += v;
    if (first.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(client->Conn(), stub);  // the same set: the same connection

  // b stops; the registry has not noticed yet. The stub goes on with a and c only.
  b.reset();
  auto after = answered(stub, 30);
  EXPECT_EQ(after.count("b"), 0u);
  EXPECT_EQ(after["a"] + after["c"], 30);

  // d joins: a connection taken now reaches it.
  auto d = std::make_unique<Running>("d");
  ASSERT_FALSE(d->err) << d->err.Text();
  disc->Set({ins("m1", *a), ins("m3", *c), ins("m4", *d)});
  std::shared_ptr<::grpc::Channel> rebuilt;
  for (int i = 0; i < 100 && (rebuilt = client->Conn()) == stub; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(rebuilt, stub);
  // (A new instance may reuse a stopped one's port, whose connection is then in back-off.)
  std::map<std::string, int> later;
  for (int round = 0; round < 300 && !later.count("d"); ++round) {
    for (auto& [k, v] : answered(rebuilt, 6)) later[k] += v;
    if (!later.count("d")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(later.count("b"), 0u);
  EXPECT_GT(later["d"], 0);
  // The old stub still works over the addresses it had.
  EXPECT_TRUE(SayOn(stub, "y").second.ok());
}

// A client asked for before the node handed the transporter its discovery (a call served while
// the node is still starting) is answered "not found service address"; once the discovery is
// set, that client and every later one find their targets.
TEST(GrpcTransport, ADiscoverySetAfterTheFirstClientIsFollowed) {
  testenv::LogCapture logs;
  Running s("m1");
  ASSERT_FALSE(s.err) << s.err.Text();
  auto disc = std::make_shared<ListDiscovery>();
  disc->Set({Mesh("m1", endpoint::NewEndpoint("grpc", s.Addr(), false).String(), {"test.Echo"})});
  auto tr = NewTransporter();
  auto early = MustClient(*tr, "direct://m1");
  EXPECT_EQ(Say(*early, "early").second, errors::ErrNotFoundServiceAddress);
  EXPECT_EQ(tr->NewClient("discovery://test.Echo").second, errors::ErrMissingDiscovery);

  tr->SetDefaultDiscovery(disc);
  auto [reply, err] = SayWhenUp(*early, "later");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(reply, "m1:later");
  EXPECT_TRUE(SayOn(early->Conn(), "stub").second.ok());
  auto byName = MustClient(*tr, "discovery://test.Echo");
  std::tie(reply, err) = SayWhenUp(*byName, "by name");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(reply, "m1:by name");
}

TEST(GrpcTransport, FailingDiscoveryAtFirstBuildIsRetried) {
  testenv::LogCapture logs;
  Running s("m1");
  ASSERT_FALSE(s.err) << s.err.Text();
  auto disc = std::make_shared<FlakyDiscovery>(
      1, registry::Instances{
             Mesh("m1", endpoint::NewEndpoint("grpc", s.Addr(), false).String(), {"test.Echo"})});
  auto tr = NewTransporter();
  tr->SetDefaultDiscovery(disc);
  tr->SetDefaultDiscovery(nullptr);  // a second one does not replace the first
  auto c = MustClient(*tr, "discovery://test.Echo");
  // The first read failed: the caller is answered at once, and the process goes on.
  EXPECT_EQ(Say(*c, "early").second, errors::ErrNotFoundServiceAddress);
  EXPECT_FALSE(logs.Messages("error").empty());
  std::pair<std::string, Error> r;
  for (int i = 0; i < 100; ++i) {  // the retry comes after a short pause
    r = SayWhenUp(*c, "later");
    if (!r.second) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(r.second) << r.second.Text();
  EXPECT_EQ(r.first, "m1:later");
}

}  // namespace
}  // namespace tarn::transport::grpc

namespace tarn::transport::grpc {
namespace {

TEST(GrpcSettings, ReadFromTheStore) {
  // Before the store is opened, the allow-list is loopback and the private ranges.
  Options d = OptionsFromSettings();
  EXPECT_EQ(d.Server.Addr, ":0");
  EXPECT_EQ(d.Server.AllowPeers,
            (std::vector<std::string>{"127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12",
                                      "192.168.0.0/16", "fc00::/7"}));
  EXPECT_EQ(d.Client.Timeout, std::chrono::seconds(5));
  EXPECT_EQ(d.Client.IdleTimeout, std::chrono::seconds(60));
  EXPECT_EQ(d.Client.MaxTargets, 1024);
  Options o;
  {
    testenv::TempSettings settings("etc.json", R"({"transport": {"grpc": {
      "server": {"addr": "127.0.0.1:7001", "expose": true, "caFile": "ca.pem",
                 "allowPeers": ["10.1.0.0/16"]},
      "client": {"caFile": "c.pem", "serverName": "mesh.test", "timeout": "1500ms",
                 "idleTimeout": "5m", "maxTargets": 64}}}})");
    o = OptionsFromSettings();
  }

  EXPECT_EQ(o.Server.Addr, "127.0.0.1:7001");
  EXPECT_TRUE(o.Server.Expose);
  EXPECT_EQ(o.Server.CAFile, "ca.pem");
  EXPECT_EQ(o.Server.AllowPeers, std::vector<std::string>{"10.1.0.0/16"});
  EXPECT_EQ(o.Client.CAFile, "c.pem");
  EXPECT_EQ(o.Client.ServerName, "mesh.test");
  EXPECT_EQ(o.Client.Timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(o.Client.IdleTimeout, std::chrono::minutes(5));
  EXPECT_EQ(o.Client.MaxTargets, 64);
}

}  // namespace
}  // namespace tarn::transport::grpc
