// The transport and the process's descriptors: fewer open files allowed than connections capped,
// none left to accept with, and the descriptor of a connection closed. A process of its own:
// these tests lower the open-file limit, and watch close() and ioctl() of the whole process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarn/component/http/http.h"
#include "tarn/component/http/serving_test.h"
#include "tarn/component/http/transport.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"

namespace {

// One descriptor of the process watched: whether it was closed, and how often a FIONREAD asked it
// after. Its close holds the closing thread until let go.
struct Watch {
  std::atomic<int> fd{-1};
  std::atomic<bool> closed{false};
  std::atomic<int> askedAfterClose{0};
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;

  void Start(int watched) {
    std::lock_guard lock(mu);
    holding = true;
    closed = false;
    askedAfterClose = 0;
    fd = watched;
  }
  void Hold() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [this] { return !holding; });
  }
  void Let() {
    {
      std::lock_guard lock(mu);
      holding = false;
      fd = -1;
    }
    cv.notify_all();
  }
};

Watch& Watched() {
  static Watch* w = new Watch;
  return *w;
}

}  // namespace

// Every close() and ioctl() of the process comes here first.
extern "C" int close(int fd) {
  const long rc = ::syscall(SYS_close, fd);
  if (rc == 0 && fd == Watched().fd.load()) {
    Watched().closed = true;
    Watched().Hold();
  }
  return static_cast<int>(rc);
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (request == FIONREAD && fd == Watched().fd.load() && Watched().closed.load()) {
    ++Watched().askedAfterClose;
  }
  return static_cast<int>(::syscall(SYS_ioctl, fd, request, arg));
}

namespace tarn::http {
namespace {

using namespace std::chrono_literals;
using serving::BodyOf;
using serving::RawConn;
using serving::Running;

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

// The open-file limit of the process for the length of a test.
class FileLimit {
 public:
  FileLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool Set(rlim_t soft) {
    rlimit l = saved_;
    l.rlim_cur = std::min(soft, saved_.rlim_max);
    return l.rlim_cur == soft && ::setrlimit(RLIMIT_NOFILE, &l) == 0;
  }

 private:
  rlimit saved_{};
};

// A transport of its own config: GET /e/1 answers "1"; set-ups counted.
struct Plain {
  explicit Plain(TransportConfig cfg) : app(false, false, "t") {
    app.AddRoute("GET", "/e/1", {[](Ctx& c) { return c.SendString("1"); }});
    cfg.limits = Limits{1024, 16 * 1024, 100};
    if (cfg.headerTimeout.count() == 0) cfg.headerTimeout = cfg.requestTimeout = 60s;
    cfg.idleTimeout = 60s;
    if (cfg.workers == 0) cfg.workers = 2;
    cfg.onSetUp = [this](const std::string&) { ++setUps; };
    auto [t, err] = Transport::Listen(app, cfg, "127.0.0.1:0");
    EXPECT_FALSE(err) << err.Text();
    transport = std::move(t);
  }
  int Port() const { return transport->Port(); }
  App app;
  std::atomic<int> setUps{0};
  std::unique_ptr<Transport> transport;
};

// At start the cap of open connections is set to what the open-file limit leaves, with one line
// saying so; with enough files allowed it stays as set.
TEST(HttpDescriptors, FewerOpenFilesThanMaxConnsLowerTheCap) {
  FileLimit limit;
  rlimit hard{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &hard), 0);
  if (hard.rlim_max < 16384) GTEST_SKIP() << "the hard limit of open files is below 16384";
  struct Case {
    rlim_t files;
    bool lowered;
  } cases[] = {{1024, true}, {hard.rlim_max, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(limit.Set(c.files)) << c.files;
    testenv::LogCapture logs("warn");
    options o;
    o.maxConns = 10000;
    Running r(std::move(o));
    r.Start();
    const int64_t cap = r.server->opts().maxConns;
    const auto warnings = logs.Messages("warn");
    if (c.lowered) {
      EXPECT_GT(cap, 0) << c.files;
      EXPECT_LT(cap, 1024) << c.files;
      ASSERT_EQ(warnings.size(), 1u) << c.files;
      EXPECT_EQ(warnings[0].rfind("http: etc.http.maxConns 10000 lowered to " +
                                      std::to_string(cap) + ": 1024 open files allowed",
                                  0),
                0u)
          << warnings[0];
    } else {
      EXPECT_EQ(cap, 10000) << c.files;
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    }
    r.server->Destroy();
  }
}

// Sockets made before the process runs out of descriptors: connecting them needs none more.
std::vector<int> Sockets(int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fds;
}

bool Connect(int fd, int port, const char* from = nullptr) {
  if (from != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return false;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
}

// The descriptors the process may still open: every free one below the highest in use is taken
// (and held), and the limit set n above it.
class Shortage {
 public:
  explicit Shortage(int n) {
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::atoi(e.path().filename().c_str()));
    }
    // Free descriptors are handed out lowest first: once one above the highest comes, none is
    // left below it.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
      held_.push_back(fd);
      if (fd >= highest) {
        highest = fd;
        break;
      }
    }
    ok_ = limit_.Set(static_cast<rlim_t>(highest) + 1 + static_cast<rlim_t>(n));
  }
  ~Shortage() {
    for (int fd : held_) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  FileLimit limit_;
  std::vector<int> held_;
  bool ok_ = false;
};

// Once the process has no descriptor left to accept with, a connection that has sent nothing is
// closed to make room, and the connections waiting to be taken are taken: a request among them is
// answered long before the silent ones' header time-out.
TEST(HttpDescriptors, OutOfDescriptorsASilentConnectionMakesRoom) {
  TransportConfig cfg;
  cfg.maxConns = 100000;
  Plain p(cfg);
  // What the shortage's paths call for the first time, made before it: the sanitizers' first
  // check of a virtual call opens a pipe, and so does the logger's first line. An eviction at a
  // cap of one makes those calls.
  {
    TransportConfig one;
    one.maxConns = 1;
    Plain small(one);
    RawConn first(small.Port());
    ASSERT_TRUE(testenv::Eventually([&] { return small.setUps.load() == 1; }));
    std::this_thread::sleep_for(1100ms);  // silent a while, past its connection's grace
    RawConn second(small.Port());
    second.Send(Get("/e/1"));
    ASSERT_EQ(BodyOf(second.ReadAnswer()), "1");
    ASSERT_TRUE(first.ClosedWithin(10s));
    log::Warnf("before the shortage");
  }
  RawConn warm(p.Port());
  warm.Send(Get("/e/1"));
  ASSERT_EQ(BodyOf(warm.ReadAnswer()), "1");

  constexpr int kSilent = 48;
  std::vector<int> silent = Sockets(kSilent);
  std::vector<int> probe = Sockets(1);
  {
    Shortage shortage(16);
    ASSERT_TRUE(shortage.ok());
    for (int fd : silent) ASSERT_TRUE(Connect(fd, p.Port()));
    ASSERT_TRUE(Connect(probe[0], p.Port(), "127.0.0.2"));
    const std::string request = Get("/e/1");
    ASSERT_EQ(::send(probe[0], request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    pollfd pf{probe[0], POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 20000), 1) << "no answer while the silent connections stay";
    char buf[256];
    const ssize_t n = ::recv(probe[0], buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(BodyOf(std::string(buf, static_cast<size_t>(n))), "1");
  }
  for (int fd : silent) ::close(fd);
  ::close(probe[0]);
}

// A connection the server closed (its client went) leaves the bookkeeping of open connections as
// it closes: the cap never asks its descriptor, which another connection may hold by then, for
// bytes waiting, and a newcomer finds its place free.
TEST(HttpDescriptors, AClosedConnectionsDescriptorIsNeverAskedForBytes) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  if (CPU_COUNT(&set) < 4) {
    GTEST_SKIP() << "one I/O thread: its close, held here, would hold the listener too";
  }
  TransportConfig cfg;
  cfg.maxConns = 2;
  Plain p(cfg);
  // Connections go to the I/O threads in turn: the first to the listener's, the second to
  // another one.
  RawConn underWay(p.Port(), "127.0.0.2");
  underWay.Send("GET /e/1 HTTP/1.1\r\nHo");
  ASSERT_TRUE(testenv::Eventually([&] { return p.setUps.load() == 1; }));
  RawConn leaving(p.Port(), "127.0.0.3");
  ASSERT_TRUE(testenv::Eventually([&] { return p.setUps.load() == 2; }));
  // The server's end of the leaving connection.
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(::getsockname(leaving.fd(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
  int serverEnd = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (fd != leaving.fd() && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0 &&
        peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
      serverEnd = fd;
    }
  }
  ASSERT_GE(serverEnd, 0);
  Watched().Start(serverEnd);
  struct Letter {
    ~Letter() { Watched().Let(); }
  } letter;
  leaving.CloseWrite();  // the server reads the end and closes; its thread stays in close()
  ASSERT_TRUE(testenv::Eventually([] { return Watched().closed.load(); }));

  RawConn late(p.Port(), "127.0.0.4");
  late.Send(Get("/e/1"));
  EXPECT_EQ(BodyOf(late.ReadAnswer()), "1");
  EXPECT_EQ(Watched().askedAfterClose.load(), 0);
  Watched().Let();
  underWay.Send("st: t\r\n\r\n");
  EXPECT_EQ(BodyOf(underWay.ReadAnswer()), "1") << "a request under way was closed in its place";
}

}  // namespace
}  // namespace tarn::http
