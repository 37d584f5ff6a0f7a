// The transport through real sockets: what a request may cost (body, header, time), clients that
// are slow or silent, kept-alive connections and the cap on open ones.
#include "tarn/component/http/transport.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tarn/component/http/serving_test.h"
#include "tarn/etc/etc.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"

namespace tarn::http {
namespace {

using namespace std::chrono_literals;
using serving::BodyOf;
using serving::Chunk;
using serving::Compress;
using serving::Fields;
using serving::RawConn;
using serving::Running;
using serving::StatusOf;

std::string Chunk(size_t n, char c) { return Chunk(std::string(n, c)); }

std::string Get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

// A server whose POST /p answers the size of the body it got, and GET /e the path.
struct Echo {
  explicit Echo(options o = {}) : r(std::move(o)) {
    auto root = r.server->Proxy()->Router();
    root->Post("/p", [this](Ctx& c) {
      ++calls;
      return c.SendString(std::to_string(c.Body().size()));
    });
    root->Get("/e/1", [](Ctx& c) { return c.SendString("1"); });
    root->Get("/e/2", [](Ctx& c) { return c.SendString("2"); });
    root->Get("/e/3", [](Ctx& c) { return c.SendString("3"); });
    r.Start();
  }
  std::string Ask(const std::string& bytes) {
    RawConn c(r.port);
    c.Send(bytes);
    return c.ReadAnswer();
  }
  Running r;
  std::atomic<int> calls{0};
};

TEST(Transport, BodiesCountAsTheHandlerGetsThem) {
  options o;
  o.bodyLimit = 1024;
  Echo e(std::move(o));
  const std::string post = "POST /p HTTP/1.1\r\nHost: t\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string gzipped = post + "Content-Encoding: gzip\r\n";
  const std::string small = Compress(std::string(900, 'a'));
  const std::string bomb = Compress(std::string(8 << 20, 'a'));  // 8 MiB in a few KiB
  struct Case {
    std::string name, bytes;
    int status;
    std::string body;  // of a 200
  } cases[] = {
      {"chunks within the limit",
       chunked + Chunk(300, 'a') + Chunk(300, 'b') + Chunk(300, 'c') + "0\r\n\r\n", 200, "900"},
      {"chunks past the limit", chunked + Chunk(800, 'a') + Chunk(800, 'b') + "0\r\n\r\n", 413, ""},
      {"a 256 MiB chunk announced, never sent", chunked + "10000000\r\n", 413, ""},
      {"gzip within the limit once inflated",
       gzipped + "Content-Length: " + std::to_string(small.size()) + "\r\n\r\n" + small, 200,
       "900"},
      {"gzip past the limit once inflated",
       gzipped + "Content-Length: " + std::to_string(bomb.size()) + "\r\n\r\n" + bomb, 413, ""},
      {"gzip in chunks",
       post + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk(bomb) +
           "0\r\n\r\n",
       413, ""},
      {"a coding not undone", post + "Content-Encoding: br\r\nContent-Length: 4\r\n\r\nabcd", 415,
       ""},
      {"100 MB announced, never sent", post + "Content-Length: 100000000\r\n\r\n", 413, ""},
  };
  for (const auto& c : cases) {
    std::string answer = e.Ask(c.bytes);
    EXPECT_EQ(StatusOf(answer), c.status) << c.name << ": " << answer;
    if (c.status == 200) {
      EXPECT_EQ(BodyOf(answer), c.body) << c.name;
    }
    if (c.status != 200) {
      EXPECT_NE(answer.find("\r\nServer: http\r\n"), std::string::npos);
    }
  }
  EXPECT_EQ(e.calls.load(), 2);  // the refused ones never reached the handler
}

// This process's resident memory, in bytes.
int64_t Resident() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(Transport, AnEndlessBodyCostsNoMoreThanItsLimit) {
  options o;
  o.bodyLimit = 64 << 10;
  Echo e(std::move(o));
  const std::string chunk = Chunk(1 << 20, 'x');
  struct Case {
    std::string name, header;
  } cases[] = {
      {"chunked", "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"header lines", "POST /p HTTP/1.1\r\nHost: t\r\n"},
  };
  for (const auto& c : cases) {
    const int64_t before = Resident();
    RawConn conn(e.r.port);
    conn.Send(c.header);
    // 256 MiB offered; the server stops taking it in once the limit is passed.
    const std::string piece = c.name == "chunked" ? chunk : Fields(40000);
    for (size_t sent = 0; sent < (256u << 20) && conn.Send(piece);) sent += piece.size();
    EXPECT_LT(Resident() - before, 64 << 20) << c.name;
  }
  EXPECT_EQ(e.calls.load(), 0);
}

TEST(Transport, OversizedHeadersAreRefused) {
  Echo e;  // the defaults: 16 KiB, 100 fields
  struct Case {
    std::string name, bytes;
    int status;
  } cases[] = {
      {"100 fields", "GET /e/1 HTTP/1.1\r\n" + Fields(100) + "\r\n", 200},
      {"101 fields", "GET /e/1 HTTP/1.1\r\n" + Fields(101) + "\r\n", 431},
      {"20,000 fields", "GET /e/1 HTTP/1.1\r\n" + Fields(20000) + "\r\n", 431},
      {"one field of 17 KiB", Get("/e/1", "X-Big: " + std::string(17 << 10, 'x') + "\r\n"), 431},
      {"a target of 17 KiB", Get("/e/" + std::string(17 << 10, 'x')), 431},
  };
  for (const auto& c : cases) {
    RawConn conn(e.r.port);
    conn.Send(c.bytes);  // the server may close before it has read everything
    std::string answer = conn.ReadAnswer();
    EXPECT_EQ(StatusOf(answer), c.status) << c.name;
    if (c.status == 431) {
      EXPECT_TRUE(conn.ClosedWithin(10s)) << c.name;
    }
  }
}

// A GET of /e/1 whose header (request line, fields, the empty line) is n bytes long, its request
// line near 7 KiB: alone within the limit, as the fields are.
std::string HeaderOf(size_t n) {
  const std::string line = "GET /e/1?q=" + std::string(7000, 'a') + " HTTP/1.1\r\nHost: t\r\n";
  return line + "X-Pad: " + std::string(n - line.size() - 11, 'p') + "\r\n\r\n";
}

// A chunked POST of /p whose header is 57 bytes and whose trailer's fields are n bytes long.
std::string TrailerOf(size_t n) {
  return "POST /p HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunk("abc") +
         "0\r\nX-T: " + std::string(n - 7, 't') + "\r\n\r\n";
}

// A chunked body's trailer takes what the header leaves of the limit.
TEST(Transport, TheHeaderLimitHoldsHoweverTheBytesArrive) {
  Echo e;  // 16 KiB
  struct Case {
    std::string name, bytes;
    int status;
  } cases[] = {
      {"header at the limit", HeaderOf(16384), 200},
      {"header a byte over", HeaderOf(16385), 431},
      {"header 7,000 bytes over", HeaderOf(23384), 431},
      {"trailer at what the header leaves", TrailerOf(16384 - 57), 200},
      {"trailer a byte over", TrailerOf(16384 - 56), 431},
      {"trailer 4 KiB over", TrailerOf(16384 - 57 + 4096), 431},
  };
  for (const auto& c : cases) {
    for (size_t piece : {c.bytes.size(), size_t{3}}) {
      RawConn conn(e.r.port);
      for (size_t at = 0; at < c.bytes.size() && conn.Send(c.bytes.substr(at, piece));) {
        at += piece;
      }
      EXPECT_EQ(StatusOf(conn.ReadAnswer(false, 5000ms)), c.status)
          << c.name << " in pieces of " << piece;
    }
  }
}

// The transport's own answers to a HEAD request carry their header only, as every answer to HEAD.
TEST(Transport, RefusalsOfHeadRequestsCarryNoBody) {
  options o;
  o.bodyLimit = 1024;
  Echo e(std::move(o));
  const std::string head = "HEAD /p HTTP/1.1\r\nHost: t\r\n";
  const std::string bomb = Compress(std::string(1 << 20, 'a'));
  struct Case {
    std::string name, bytes;
    int status;
  } cases[] = {
      {"body over the limit", head + "Content-Length: 5000\r\n\r\n", 413},
      {"a coding not undone", head + "Content-Encoding: br\r\nContent-Length: 4\r\n\r\nabcd", 415},
      {"two lengths", head + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"too many fields", head + Fields(101) + "\r\n", 431},
      {"a transfer coding other than chunked", head + "Transfer-Encoding: gzip\r\n\r\n", 501},
      {"inflated past the limit",
       head + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
           "\r\n\r\n" + bomb,
       413},
      {"an HTTP version not served", "HEAD /p HTTP/3.0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawConn conn(e.r.port);
    conn.Send(c.bytes);
    std::string answer = conn.ReadAnswer(/*toHead=*/true);
    EXPECT_EQ(StatusOf(answer), c.status) << c.name << ": " << answer;
    EXPECT_EQ(conn.ReadToClose(), "") << c.name;
  }
}

// Connections that send a header line now and then, forever, each on a connection of its own.
class Dribblers {
 public:
  Dribblers(int port, int n, const std::string& start) {
    for (int i = 0; i < n; ++i) {
      conns_.push_back(std::make_unique<RawConn>(port));
      conns_.back()->Send(start);
    }
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (!cv_.wait_for(lock, 100ms, [this] { return stop_; })) {
        for (auto& c : conns_) c->Send("X-Slow: 1\r\n");
      }
    });
  }
  ~Dribblers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::vector<std::unique_ptr<RawConn>> conns_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

TEST(Transport, SlowClientsHoldConnectionsNeverWorkers) {
  Echo e;  // 64 workers
  Dribblers slow(e.r.port, 96, "POST /p HTTP/1.1\r\nHost: t\r\n");
  httplib::Client c("127.0.0.1", e.r.port);
  c.set_read_timeout(5);
  for (int i = 0; i < 5; ++i) {
    auto res = c.Post("/p", std::string(10, 'x'), "text/plain");
    ASSERT_TRUE(res) << "request " << i << " got no answer within 5 s";
    EXPECT_EQ(res->body, "10");
  }
}

TEST(Transport, IdleSocketsAndUnsentBodiesDoNotBlockRequests) {
  Echo e;
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 1000; ++i) held.push_back(std::make_unique<RawConn>(e.r.port));
  for (int i = 0; i < 200; ++i) {
    held.push_back(std::make_unique<RawConn>(e.r.port));
    held.back()->Send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n");
  }
  for (int i = 0; i < 20; ++i) {
    std::string answer = e.Ask(Get("/e/1"));
    ASSERT_EQ(StatusOf(answer), 200) << "request " << i;
  }
}

TEST(Transport, DeadlinesCloseWhatTheClientLeavesHanging) {
  options o;
  o.headerTimeout = 300ms;
  o.requestTimeout = 600ms;
  o.idleTimeout = 300ms;
  Echo e(std::move(o));
  struct Case {
    std::string name, bytes;
    bool answered;  // an answer comes before the close
  } cases[] = {
      {"nothing sent", "", false},
      {"half a header", "GET /e/1 HTTP/1.1\r\nHo", false},
      {"half a body", "POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", false},
      {"idle after an answer", Get("/e/1"), true},
  };
  for (const auto& c : cases) {
    RawConn conn(e.r.port);
    conn.Send(c.bytes);
    if (c.answered) {
      EXPECT_EQ(StatusOf(conn.ReadAnswer()), 200) << c.name;
    }
    EXPECT_TRUE(conn.ClosedWithin(10s)) << c.name;
  }
  // A header that keeps coming a byte at a time does not move its deadline.
  RawConn trickle(e.r.port);
  std::atomic<bool> closed{false};
  std::thread t([&] {
    trickle.Send("GET /e/1 HTTP/1.1\r\n");
    while (!closed && trickle.Send("x")) std::this_thread::sleep_for(20ms);
  });
  EXPECT_TRUE(trickle.ClosedWithin(10s));
  closed = true;
  t.join();
}

TEST(Transport, TheHandlersTimeIsNotTheClients) {
  options o;
  o.requestTimeout = 200ms;
  Running r(std::move(o));
  r.server->Proxy()->Router()->Get("/slow", [](Ctx& c) {
    std::this_thread::sleep_for(500ms);  // past the request's deadline
    return c.SendString("done");
  });
  r.Start();
  RawConn conn(r.port);
  conn.Send(Get("/slow"));
  std::string answer = conn.ReadAnswer();
  EXPECT_EQ(StatusOf(answer), 200);
  EXPECT_EQ(BodyOf(answer), "done");
}

// Each request of a kept-alive connection has its own deadlines, whatever its earlier requests
// and their handlers took: the next request, sent past the header deadline of the one before but
// within the idle limit, is answered, and an idle connection is still closed after the handler
// outlasted every deadline.
TEST(Transport, DeadlinesFollowEachRequest) {
  options o;
  o.headerTimeout = 200ms;
  o.requestTimeout = 400ms;
  o.idleTimeout = 3s;
  Running r(std::move(o));
  auto root = r.server->Proxy()->Router();
  root->Get("/slow", [](Ctx& c) {
    std::this_thread::sleep_for(600ms);  // past the header and request deadlines
    return c.SendString("slow");
  });
  root->Get("/e/1", [](Ctx& c) { return c.SendString("1"); });
  r.Start();
  RawConn conn(r.port);
  conn.Send(Get("/slow"));
  EXPECT_EQ(BodyOf(conn.ReadAnswer()), "slow");
  for (int i = 0; i < 2; ++i) {
    std::this_thread::sleep_for(500ms);  // past the header deadline, within the idle limit
    ASSERT_TRUE(conn.Send(Get("/e/1"))) << i;
    EXPECT_EQ(BodyOf(conn.ReadAnswer()), "1") << i;
  }
  EXPECT_TRUE(conn.ClosedWithin(20s));
}

// An answer larger than the socket takes at once (the client reads it only later) arrives whole
// and in order with the answers after it, and the connection goes on.
TEST(Transport, AnswersLargerThanTheSocketTakes) {
  std::string big(8 << 20, '\0');  // before the server: it outlives every handler
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Running r(options{});
  auto root = r.server->Proxy()->Router();
  root->Get("/big", [&big](Ctx& c) { return c.SendString(big); });
  root->Get("/e/1", [](Ctx& c) { return c.SendString("1"); });
  r.Start();
  RawConn conn(r.port);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(conn.Send(Get("/big") + Get("/e/1"))) << i;
    std::this_thread::sleep_for(100ms);  // the answer fills the socket's buffers meanwhile
    EXPECT_TRUE(BodyOf(conn.ReadAnswer()) == big) << i;
    EXPECT_EQ(BodyOf(conn.ReadAnswer()), "1") << i;
  }
}

// The server's end of a client's connection, found among the process's sockets: its local port
// is the server's and its peer's port the client's.
int ServerSide(const RawConn& client, int serverPort) {
  sockaddr_in self{};
  socklen_t len = sizeof self;
  if (::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&self), &len) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t l = sizeof local, p = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l) == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &p) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == serverPort &&
        peer.sin_port == self.sin_port) {
      return fd;
    }
  }
  return -1;
}

// A client that pipelines requests and never reads the answers leaves little of them in the
// kernel: its requests wait while more than a little of its answers is unsent, rather than their
// answers filling a send buffer that grows to megabytes. Once it reads, every answer comes, in
// order.
TEST(Transport, AClientThatNeverReadsLeavesLittleUnsent) {
  const std::string big(16 << 10, 'a');  // before the server: it outlives every handler
  Running r(options{});
  auto root = r.server->Proxy()->Router();
  root->Get("/a", [&big](Ctx& c) { return c.SendString(big); });
  r.Start();
  RawConn conn(r.port);
  std::string requests;
  for (int i = 0; i < 400; ++i) requests += Get("/a");  // 6.4 MB of answers
  ASSERT_TRUE(conn.Send(requests));
  int server = -1;
  ASSERT_TRUE(testenv::Eventually([&] { return (server = ServerSide(conn, r.port)) >= 0; }));
  // The server's end stops taking answers once the client's window is shut.
  ASSERT_TRUE(testenv::Eventually([&] {
    pollfd p{server, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
  }));
  // What is sent and not yet taken is the client's window, the client's own to bound.
  int unsent = 0, queued = 0;
  ASSERT_EQ(::ioctl(server, SIOCOUTQNSD, &unsent), 0);
  ASSERT_EQ(::ioctl(server, TIOCOUTQ, &queued), 0);
  EXPECT_LE(unsent, 128 << 10) << queued << " bytes queued in all";
  for (int i = 0; i < 400; ++i) ASSERT_EQ(BodyOf(conn.ReadAnswer()), big) << i;
}

TEST(Transport, KeptAliveConnections) {
  Echo e;
  {
    RawConn conn(e.r.port);
    for (int i = 0; i < 20; ++i) {  // the old transport closed after 5
      ASSERT_TRUE(conn.Send(Get("/e/1"))) << i;
      std::string answer = conn.ReadAnswer();
      ASSERT_EQ(StatusOf(answer), 200) << i;
      EXPECT_EQ(answer.find("Connection:"), std::string::npos) << answer;
    }
    // Pipelined: answered in order.
    conn.Send(Get("/e/1") + Get("/e/2") + Get("/e/3"));
    for (std::string want : {"1", "2", "3"}) EXPECT_EQ(BodyOf(conn.ReadAnswer()), want);
    EXPECT_FALSE(conn.ClosedWithin(100ms));
  }
  struct Case {
    std::string name, bytes, connection;
    bool closes;
  } cases[] = {
      {"asked to close", Get("/e/1", "Connection: close\r\n"), "Connection: close", true},
      {"HTTP/1.0", "GET /e/1 HTTP/1.0\r\n\r\n", "Connection: close", true},
      {"HTTP/1.0 kept alive", "GET /e/1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "Connection: keep-alive", false},
  };
  for (const auto& c : cases) {
    RawConn conn(e.r.port);
    conn.Send(c.bytes);
    std::string answer = conn.ReadAnswer();
    EXPECT_EQ(StatusOf(answer), 200) << c.name;
    EXPECT_NE(answer.find(c.connection + "\r\n"), std::string::npos) << c.name << ": " << answer;
    if (c.closes) {
      EXPECT_TRUE(conn.ClosedWithin(10s)) << c.name;
    } else {
      conn.Send(c.bytes);
      EXPECT_EQ(StatusOf(conn.ReadAnswer()), 200) << c.name;
    }
  }
}

TEST(Transport, HeadAndContinue) {
  options o;
  o.bodyLimit = 1024;
  Echo e(std::move(o));
  RawConn conn(e.r.port);
  conn.Send("HEAD /e/1 HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string head = conn.ReadAnswer(/*toHead=*/true);
  EXPECT_EQ(StatusOf(head), 200);
  EXPECT_NE(head.find("Content-Length: 1\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(head), "");

  // The body goes out only after "100 Continue"; one over the limit is refused before it.
  conn.Send("POST /p HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(StatusOf(conn.ReadAnswer()), 100);
  conn.Send("abcde");
  EXPECT_EQ(BodyOf(conn.ReadAnswer()), "5");
  conn.Send("POST /p HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n");
  EXPECT_EQ(StatusOf(conn.ReadAnswer()), 413);
  EXPECT_EQ(e.calls.load(), 1);
}

// Settings under etc.http for the length of a test.
class HttpSettings {
 public:
  HttpSettings(std::initializer_list<std::pair<const char*, Dyn>> settings) {
    for (const auto& [key, value] : settings) {
      EXPECT_FALSE(etc::Configurator()->Set(std::string("etc.http.") + key, value)) << key;
    }
  }
  ~HttpSettings() { EXPECT_FALSE(etc::Configurator()->Set("etc.http", Dyn::Map(DynMap{}))); }
};

// A route whose handlers wait until let go, so that their connections stay busy.
struct Gate {
  void Enter() {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    cv.wait_for(lock, 20s, [this] { return open; });
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return inside >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
};

// A server whose GET /wait waits at the gate until it opens, so that its connection stays busy,
// and GET /e/1 answers "1". The gate opens before the server waits for its handlers.
struct Gated {
  explicit Gated(options o) : r(std::move(o)) {
    auto root = r.server->Proxy()->Router();
    root->Get("/wait", [this](Ctx& c) {
      gate.Enter();
      return c.SendString("waited");
    });
    root->Get("/e/1", [](Ctx& c) { return c.SendString("1"); });
    r.Start();
  }
  ~Gated() { gate.Open(); }
  Gate gate;
  Running r;
};

// A whole request waits for a worker no longer than its deadline (its first byte and
// requestTimeout): past it, it is answered 503 while every worker is still busy.
TEST(Transport, ARequestThatFindsNoWorkerBeforeItsDeadlineIsAnswered503) {
  options o;
  o.workers = 1;
  o.requestTimeout = 300ms;
  Gated g(std::move(o));
  Gate& gate = g.gate;
  Running& r = g.r;
  RawConn busy(r.port);
  busy.Send(Get("/wait"));
  ASSERT_TRUE(gate.WaitInside(1));

  RawConn waiting(r.port);
  waiting.Send(Get("/e/1"));
  const std::string answer = waiting.ReadAnswer(false, 10000ms);
  EXPECT_EQ(StatusOf(answer), 503) << answer;
  EXPECT_NE(answer.find("\r\nRetry-After: "), std::string::npos) << answer;
  EXPECT_TRUE(waiting.ClosedWithin(10s));
  gate.Open();
  EXPECT_EQ(BodyOf(busy.ReadAnswer()), "waited");
  RawConn after(r.port);
  after.Send(Get("/e/1"));
  EXPECT_EQ(BodyOf(after.ReadAnswer()), "1");
}

// At the cap a new connection closes the oldest idle one (one with no whole request in since
// its accept or its last answer) to take its place; with none idle it is closed at once.
TEST(Transport, AtTheCapTheOldestIdleConnectionMakesRoom) {
  options o;
  o.maxConns = 3;
  Gated g(std::move(o));
  Gate& gate = g.gate;
  Running& r = g.r;

  RawConn busy(r.port);
  busy.Send(Get("/wait"));
  ASSERT_TRUE(gate.WaitInside(1));
  RawConn silent(r.port);               // idle since its accept, the oldest
  std::this_thread::sleep_for(1100ms);  // silent a while, past its connection's grace
  RawConn halfway(r.port);              // idle: half a header
  halfway.Send("GET /e/1 HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(300ms);  // no longer just taken

  RawConn late(r.port);
  late.Send(Get("/e/1"));
  EXPECT_EQ(BodyOf(late.ReadAnswer()), "1");
  EXPECT_TRUE(silent.ClosedWithin(10s));
  halfway.Send("st: t\r\n\r\n");
  EXPECT_EQ(BodyOf(halfway.ReadAnswer()), "1") << "a younger idle connection was closed";

  // Every connection busy: a new one is closed at once.
  halfway.Send(Get("/wait"));
  late.Send(Get("/wait"));
  ASSERT_TRUE(gate.WaitInside(3));
  RawConn refused(r.port);
  refused.Send(Get("/e/1"));
  EXPECT_EQ(refused.ReadAnswer(), "");
  EXPECT_TRUE(refused.ClosedWithin(10s));
  gate.Open();
  for (RawConn* c : {&busy, &halfway, &late}) EXPECT_EQ(BodyOf(c->ReadAnswer()), "waited");
}

// At the cap a connection that has sent nothing (since its accept or its last answer) goes first,
// the oldest of them; then a request from the address holding the most connections, a stalled
// one before one making progress, whatever their age.
TEST(Transport, AtTheCapSilentConnectionsGoFirstAndProgressLast) {
  options o;
  o.maxConns = 4;
  Echo e(std::move(o));
  const std::string post = "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n";
  RawConn halfway(e.r.port, "127.0.0.2");  // the oldest: half a header
  halfway.Send("GET /e/1 HTTP/1.1\r\nHo");
  RawConn body(e.r.port, "127.0.0.2");  // part of its body
  body.Send(post + "abc");
  RawConn silent(e.r.port, "127.0.0.3");
  RawConn kept(e.r.port, "127.0.0.4");  // answered, then silent
  kept.Send(Get("/e/1"));
  ASSERT_EQ(BodyOf(kept.ReadAnswer()), "1");
  std::this_thread::sleep_for(1100ms);  // silent a while, past the connections' grace

  RawConn n1(e.r.port, "127.0.0.5");
  n1.Send(Get("/e/2"));
  EXPECT_EQ(BodyOf(n1.ReadAnswer()), "2");
  EXPECT_TRUE(silent.ClosedWithin(5s));
  std::this_thread::sleep_for(300ms);
  RawConn n2(e.r.port, "127.0.0.5");
  n2.Send(Get("/e/2"));
  EXPECT_EQ(BodyOf(n2.ReadAnswer()), "2");
  EXPECT_TRUE(kept.ClosedWithin(5s));
  halfway.Send("st: t\r\n\r\n");
  EXPECT_EQ(BodyOf(halfway.ReadAnswer()), "1") << "a request under way was closed";
  body.Send("defghij");
  EXPECT_EQ(BodyOf(body.ReadAnswer()), "10") << "a body under way was closed";
}

// The first piece of a request whose client then pauses (a client on a poor link sends its header
// at once, if its body a second later): while the piece is within the window its pace is kept
// (Conns::kPace), and the pause is no crawl.
const std::string kFirstPiece = "GET /e/1 HTTP/1.1\r\nX-Pad: " + std::string(700, 'p') + "\r\nHo";
// How long it pauses here: past a second (stalled, for the crowd rule) and well within the window.
constexpr auto kPause = 1300ms;

// Requests under way from one address that never end: each sends a header line of 64 bytes every
// 100 ms (keeping its pace) or, crawling, a byte every 200 ms (a client that only holds its
// connection).
class Crowd {
 public:
  Crowd(int port, const char* from, int n, bool crawling = false) {
    for (int i = 0; i < n; ++i) {
      conns_.push_back(std::make_unique<RawConn>(port, from));
      conns_.back()->Send("GET /e/1 HTTP/1.1\r\nHo");
    }
    thread_ = std::thread([this, crawling] {
      std::unique_lock lock(mu_);
      while (!cv_.wait_for(lock, crawling ? 200ms : 100ms, [this] { return stop_; })) {
        for (auto& c : conns_)
          c->Send(crawling ? "x" : "X-Moving: " + std::string(52, 'm') + "\r\n");
      }
    });
  }
  ~Crowd() { Stop(); }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Once stopped: how many the server has closed.
  int Closed() {
    int n = 0;
    for (auto& c : conns_) n += c->ClosedWithin(0ms);
    return n;
  }

 private:
  std::vector<std::unique_ptr<RawConn>> conns_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// From the address holding clearly the most connections, a stalled request goes before those
// making progress.
TEST(Transport, AtTheCapStalledRequestsGoFromTheAddressHoldingMost) {
  options o;
  o.maxConns = 12;
  o.headerTimeout = 60s;  // none of them is closed by its deadline here
  Echo e(std::move(o));
  RawConn other(e.r.port, "127.0.0.3");  // the oldest, stalled, from an address of one
  other.Send(kFirstPiece);
  RawConn stalled(e.r.port, "127.0.0.2");
  stalled.Send(kFirstPiece);
  Crowd moving(e.r.port, "127.0.0.2", 10);
  std::this_thread::sleep_for(kPause);  // the two lone requests stall; the crowd moves on

  RawConn n1(e.r.port, "127.0.0.5");
  n1.Send(Get("/e/2"));
  EXPECT_EQ(BodyOf(n1.ReadAnswer()), "2");
  EXPECT_TRUE(stalled.ClosedWithin(5s));
  moving.Stop();
  EXPECT_EQ(moving.Closed(), 0) << "a request making progress was closed";
  other.Send("st: t\r\n\r\n");
  EXPECT_EQ(BodyOf(other.ReadAnswer()), "1") << "the one of another address was closed";
}

// At the cap a request keeping its pace, stalled a while or not, is closed only for a newcomer
// from an address holding clearly fewer connections than the request's own (half as many or
// fewer, and 8 fewer); else the newcomer is refused. A request crawling (a byte every 200 ms) goes
// for any newcomer. A client pausing on a poor link within its window, alone on its address,
// outlasts newcomers from fresh addresses however the cap is held.
TEST(Transport, AtTheCapARequestGoesOnlyForAnAddressHoldingClearlyFewer) {
  struct Case {
    std::string name;
    int crowd;      // requests from 127.0.0.2, making progress
    int singles;    // requests from addresses of one each, making progress
    bool crawling;  // the singles crawl
    bool served;    // the newcomer from a fresh address
  } cases[] = {
      {"every request alone on its address", 0, 3, false, false},
      {"an address of 3 is no crowd", 3, 0, false, false},
      {"an address of 10", 10, 0, false, true},
      {"requests crawling, each alone on its address", 0, 3, true, true},
  };
  for (const auto& c : cases) {
    options o;
    o.maxConns = 1 + c.crowd + c.singles;
    o.headerTimeout = 60s;  // none of them is closed by its deadline here
    Echo e(std::move(o));
    RawConn lone(e.r.port, "127.0.0.3");
    lone.Send(kFirstPiece);
    std::vector<std::unique_ptr<Crowd>> others;
    if (c.crowd > 0) others.push_back(std::make_unique<Crowd>(e.r.port, "127.0.0.2", c.crowd));
    const char* singles[] = {"127.0.0.4", "127.0.0.5", "127.0.0.6"};
    for (int i = 0; i < c.singles; ++i) {
      others.push_back(std::make_unique<Crowd>(e.r.port, singles[i], 1, c.crawling));
    }
    std::this_thread::sleep_for(kPause);  // the lone client pauses

    RawConn late(e.r.port, "127.0.0.9");
    late.Send(Get("/e/2"));
    const std::string answer = late.ReadAnswer();
    EXPECT_EQ(BodyOf(answer), c.served ? "2" : "") << c.name << ": " << answer;
    for (auto& m : others) m->Stop();
    int closed = 0;
    auto count = [&] {
      closed = 0;
      for (auto& m : others) closed += m->Closed();
      return closed;
    };
    if (c.served) testenv::Eventually([&] { return count() > 0; }, 5s);
    EXPECT_EQ(count(), c.served ? 1 : 0) << c.name;
    lone.Send("st: t\r\n\r\n");
    EXPECT_EQ(BodyOf(lone.ReadAnswer()), "1") << c.name << ": the lone slow client was closed";
  }
}

// Players behind one address (a home or carrier NAT): a newcomer never closes a request of its
// own address, however many that address holds; at the cap it is refused instead.
TEST(Transport, AtTheCapANewcomerNeverClosesARequestOfItsOwnAddress) {
  options o;
  o.maxConns = 2;
  Echo e(std::move(o));
  RawConn first(e.r.port, "127.0.0.2"), second(e.r.port, "127.0.0.2");
  for (RawConn* c : {&first, &second}) c->Send("GET /e/1 HTTP/1.1\r\nHo");
  RawConn third(e.r.port, "127.0.0.2");
  third.Send(Get("/e/2"));
  EXPECT_EQ(third.ReadAnswer(), "");
  for (RawConn* c : {&first, &second}) {
    c->Send("st: t\r\n\r\n");
    EXPECT_EQ(BodyOf(c->ReadAnswer()), "1") << "a request of the newcomer's own address was closed";
  }
}

// A connection whose answer is out, lingering only so that its client reads it before the close
// (Connection: close), holds nothing anybody waits for: at the cap it goes first.
TEST(Transport, AtTheCapAnAnsweredConnectionLingeringGoesFirst) {
  options o;
  o.maxConns = 3;
  Echo e(std::move(o));
  RawConn first(e.r.port, "127.0.0.2");
  first.Send("GET /e/1 HTTP/1.1\r\nHo");
  // Its client reads the answer and the end of it, then neither sends nor closes.
  RawConn closing(e.r.port, "127.0.0.3");
  closing.Send(Get("/e/1", "Connection: close\r\n"));
  ASSERT_EQ(BodyOf(closing.ReadAnswer()), "1");
  ASSERT_TRUE(closing.ClosedWithin(10s));  // the server's side is done: it lingers
  RawConn second(e.r.port, "127.0.0.4");
  second.Send("GET /e/1 HTTP/1.1\r\nHo");

  RawConn late(e.r.port, "127.0.0.5");
  late.Send(Get("/e/2"));
  EXPECT_EQ(BodyOf(late.ReadAnswer()), "2");
  for (RawConn* c : {&first, &second}) {
    c->Send("st: t\r\n\r\n");
    EXPECT_EQ(BodyOf(c->ReadAnswer()), "1") << "a request under way was closed";
  }
}

// A TLS client in its handshake has sent something: at the cap it is no silent connection, and
// one that never sent a byte goes before it, whatever their ages.
TEST(Transport, AtTheCapATlsHandshakeUnderWayIsNotSilent) {
  serving::TlsFiles tls;
  ASSERT_TRUE(tls.ok());
  options o;
  o.maxConns = 2;
  o.headerTimeout = 60s;  // none of them is closed by its deadline here
  o.certFile = tls.cert;
  o.keyFile = tls.key;
  Running r(std::move(o));
  r.server->Proxy()->Router()->Get("/e/1", [](Ctx& c) { return c.SendString("1"); });
  r.Start();
  serving::SteppedTls slow(r.port, "127.0.0.2");
  ASSERT_TRUE(slow.Begin());  // the client hello goes out; the rest waits on the client's link
  RawConn silent(r.port, "127.0.0.3");
  std::this_thread::sleep_for(1100ms);  // both a while without a byte, past their grace

  RawConn late(r.port, "127.0.0.4");
  // The cap's choice is made before the handshake goes on: the silent one goes.
  EXPECT_TRUE(silent.ClosedWithin(10s)) << "the connection that never sent a byte stayed";
  ASSERT_TRUE(slow.Finish(10s)) << "the handshake under way was closed";
  ASSERT_TRUE(slow.Send(Get("/e/1")));
  EXPECT_EQ(BodyOf(slow.ReadAnswer(10s)), "1");
}

// Connections that stopped, or nearly: a request that sent its header and a part of its body at
// once and then nothing, one whose body comes at 70 bytes a second (above an average that a
// client holding its connection would keep), a TLS handshake that stopped after its first 5
// bytes, a client that pipelines requests and never reads their answers. Each alone on its
// address, they hold the cap however much they sent before; once they have made too little
// progress a while, a newcomer from another address closes one rather than be refused.
TEST(Transport, AtTheCapAConnectionThatStoppedGoesForANewcomer) {
  enum Kind { kFrontLoaded, kTrickling, kTlsFiveBytes, kNeverReads };
  struct Case {
    std::string name;
    Kind kind;
  } cases[] = {
      {"a header and 2 KB of its body at once, then nothing", kFrontLoaded},
      {"a header, then its body at 70 bytes a second", kTrickling},
      {"a TLS handshake that stopped after 5 bytes", kTlsFiveBytes},
      {"a pipelining client that never reads", kNeverReads},
  };
  const char* holders[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  // Outlives each server: a worker may still be sending it while the case ends.
  const std::string big(1 << 20, 'b');
  for (const auto& c : cases) {
    serving::TlsFiles tls;
    ASSERT_TRUE(tls.ok());
    options o;
    o.maxConns = 3;
    o.headerTimeout = 60s;  // none of them is closed by its deadline here
    o.requestTimeout = 60s;
    if (c.kind == kTlsFiveBytes) {
      o.certFile = tls.cert;
      o.keyFile = tls.key;
    }
    Running r(std::move(o));
    auto root = r.server->Proxy()->Router();
    root->Get("/e/1", [](Ctx& x) { return x.SendString("1"); });
    root->Get("/big", [&big](Ctx& x) { return x.SendString(big); });
    r.Start();
    std::vector<std::unique_ptr<RawConn>> held;
    std::atomic<bool> stop{false};
    std::vector<std::thread> trickles;
    for (const char* from : holders) {
      held.push_back(std::make_unique<RawConn>(r.port, from));
      RawConn& h = *held.back();
      switch (c.kind) {
        case kFrontLoaded:
          h.Send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" +
                 std::string(2048, 'x'));
          break;
        case kTrickling:
          h.Send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n");
          trickles.emplace_back([&h, &stop] {
            while (!stop && h.Send("x")) std::this_thread::sleep_for(14ms);
          });
          break;
        case kTlsFiveBytes:
          h.Send(std::string("\x16\x03\x01\x02\x00", 5));  // a record header, no record
          break;
        case kNeverReads:
          h.Send(Get("/big") + Get("/big") + Get("/big") + Get("/big"));
          break;
      }
    }
    // Once they have made no progress a while (how soon on a loaded machine is its own), a
    // newcomer is served: tried every half second, each refused one closed at once.
    std::string answer;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (BodyOf(answer) != "1" && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(500ms);
      if (c.kind == kTlsFiveBytes) {
        serving::SteppedTls late(r.port, "127.0.0.9");
        if (late.Begin() && late.Finish(10s) && late.Send(Get("/e/1"))) {
          answer = late.ReadAnswer(10s);
        }
      } else {
        RawConn late(r.port, "127.0.0.9");
        late.Send(Get("/e/1"));
        answer = late.ReadAnswer(false, 10000ms);
      }
    }
    EXPECT_EQ(BodyOf(answer), "1") << c.name << ": every newcomer was refused";
    stop = true;
    for (auto& t : trickles) t.join();
    int closed = 0;
    testenv::Eventually(
        [&] {
          closed = 0;
          for (auto& h : held) closed += h->ClosedWithin(0ms);
          return closed > 0;
        },
        10s);
    EXPECT_EQ(closed, 1) << c.name;
  }
}

// A connection whose set-up throws (no memory, a TLS stream that cannot be made) is closed and
// leaves nothing behind: the listener goes on accepting, and the connection's count comes back.
TEST(Transport, AConnectionWhoseSetUpThrowsLeavesTheListenerServing) {
  App app(false, false, "t");
  app.AddRoute("GET", "/e/1", {[](Ctx& c) { return c.SendString("1"); }});
  TransportConfig cfg;
  cfg.limits = Limits{1024, 4096, 20};
  cfg.headerTimeout = cfg.requestTimeout = cfg.idleTimeout = 10s;
  cfg.maxConns = 2;
  cfg.maxConnsPerIP = 1;
  cfg.workers = 2;
  std::atomic<int> setUps{0};
  cfg.onSetUp = [&setUps](const std::string&) {
    if (setUps.fetch_add(1) < 3) throw std::bad_alloc();
  };
  auto [transport, err] = Transport::Listen(app, cfg, "127.0.0.1:0");
  ASSERT_FALSE(err) << err.Text();
  for (int i = 0; i < 3; ++i) {
    RawConn failed(transport->Port());
    failed.Send(Get("/e/1"));
    EXPECT_TRUE(failed.ClosedWithin(5s)) << i;
  }
  RawConn served(transport->Port());
  served.Send(Get("/e/1"));
  EXPECT_EQ(BodyOf(served.ReadAnswer(false, 5000ms)), "1");
  EXPECT_EQ(setUps.load(), 4);
}

// The refusals logged: one line each, or counted in a line a second ("connections over ...: 5
// more in the last second; the last: ..."), none forgotten.
int64_t RefusalsLogged(const std::vector<std::string>& lines, const std::string& line,
                       const std::string& kind) {
  int64_t n = 0;
  const std::string summed = kind + ": ";
  for (const std::string& l : lines) {
    if (l == line) {
      ++n;
    } else if (l.rfind(summed, 0) == 0 && l.find(" more in the last second") != std::string::npos) {
      n += std::atoll(l.c_str() + summed.size());
    }
  }
  return n;
}

// One address holds at most its share of the connections; other addresses are served. Each
// refusal is logged, in a line a second while they repeat.
TEST(Transport, ConnectionsPerAddressAreBounded) {
  HttpSettings settings{{"maxConnsPerIP", Dyn::Int(2)}};
  testenv::LogCapture logs("warn");
  Echo e(DefaultOptions());
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawConn>(e.r.port));
    held.back()->Send(Get("/e/1"));
    ASSERT_EQ(StatusOf(held.back()->ReadAnswer()), 200) << i;  // kept alive, so counted
  }
  for (int i = 0; i < 6; ++i) {
    RawConn refused(e.r.port);
    refused.Send(Get("/e/1"));
    EXPECT_EQ(refused.ReadAnswer(), "") << i;
    EXPECT_TRUE(refused.ClosedWithin(10s)) << i;
  }
  const std::string line =
      "http: connection from 127.0.0.1 refused: it holds 2 connections (etc.http.maxConnsPerIP)";
  ASSERT_TRUE(testenv::Eventually(
      [&] {
        return RefusalsLogged(logs.Messages("warn"), line,
                              "connections over etc.http.maxConnsPerIP") == 6;
      },
      5s, 50ms));
  const auto warnings = logs.Messages("warn");
  EXPECT_EQ(warnings.front(), line);
  EXPECT_LT(warnings.size(), 6u);

  RawConn other(e.r.port, "127.0.0.2");
  ASSERT_TRUE(other.ok());
  other.Send(Get("/e/1"));
  EXPECT_EQ(StatusOf(other.ReadAnswer()), 200);

  held.pop_back();
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    served = StatusOf(e.Ask(Get("/e/1"))) == 200;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

// The bodies held at once share one budget: a body is answered 503 as soon as what it holds
// would pass it (every body held making progress), chunked or not. Small bodies draw on their own
// reserve (here 16 of 4 KiB), so they go on while large ones fill the rest; bodies over 64 KiB
// leave the last eighth of it. What a request held comes back when it ends, answered or not.
TEST(Transport, BodiesInFlightShareOneBudget) {
  HttpSettings settings{{"bodyBudget", Dyn::Text("1M")},
                        {"bodyLimit", Dyn::Text("512K")},
                        {"maxConns", Dyn::Int(16)}};
  Echo e(DefaultOptions());
  const std::string post = "POST /p HTTP/1.1\r\nHost: t\r\n";
  const std::string big = post + "Content-Length: 409600\r\n\r\n";  // 400 KiB
  RawConn a(e.r.port);
  auto b = std::make_unique<RawConn>(e.r.port);
  a.Send(big + std::string(307200, 'a'));  // each holds what it sent: 300 KiB
  b->Send(big + std::string(307200, 'b'));
  std::this_thread::sleep_for(200ms);

  RawConn c(e.r.port);
  c.Send(big + std::string(409600, 'c'));
  std::string refused = c.ReadAnswer(false, 5000ms);
  EXPECT_EQ(StatusOf(refused), 503) << refused;
  EXPECT_NE(refused.find("\r\nRetry-After: "), std::string::npos) << refused;
  EXPECT_TRUE(c.ClosedWithin(10s));
  RawConn chunked(e.r.port);
  chunked.Send(post + "Transfer-Encoding: chunked\r\n\r\n");
  for (int i = 0; i < 8 && chunked.Send(Chunk(64 << 10, 'c'));) ++i;
  chunked.Send("0\r\n\r\n");
  EXPECT_EQ(StatusOf(chunked.ReadAnswer(false, 5000ms)), 503);

  // A small body fits beside them.
  EXPECT_EQ(BodyOf(e.Ask(post + "Content-Length: 1024\r\n\r\n" + std::string(1024, 's'))), "1024");

  // A finished request gives its share back, and so does a connection that goes.
  a.Send(std::string(409600 - 307200, 'a'));
  EXPECT_EQ(BodyOf(a.ReadAnswer()), "409600");
  b.reset();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    served = BodyOf(e.Ask(big + std::string(409600, 'd'))) == "409600";
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(e.calls.load(), 3);
}

// What a header announces is a promise: it holds nothing of the budget until its bytes come.
// Headers announcing far more than the budget, from two addresses, leave a third one served.
TEST(Transport, AHeaderAloneHoldsNoneOfTheBodyBudget) {
  HttpSettings settings{{"bodyBudget", Dyn::Text("1M")},
                        {"bodyLimit", Dyn::Text("512K")},
                        {"maxConns", Dyn::Int(16)}};
  Echo e(DefaultOptions());
  const std::string header = "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 409600\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> promised;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 4; ++i) {
      promised.push_back(std::make_unique<RawConn>(e.r.port, from));
      ASSERT_TRUE(promised.back()->ok());
      promised.back()->Send(header);
    }
  }
  std::this_thread::sleep_for(200ms);
  RawConn other(e.r.port, "127.0.0.4");
  other.Send(header + std::string(409600, 'o'));
  EXPECT_EQ(BodyOf(other.ReadAnswer(false, 5000ms)), "409600");
  for (auto& p : promised) EXPECT_EQ(p->ReadAnswer(false, 50ms), "") << "a promise was refused";
  // A promise kept is served.
  promised.front()->Send(std::string(409600, 'p'));
  EXPECT_EQ(BodyOf(promised.front()->ReadAnswer(false, 5000ms)), "409600");
}

// With the budget full, a new body is refused while every body held makes progress, and the
// refusal names who holds the most. Once bodies stall, they are closed to make room instead,
// the largest first, as few as needed.
TEST(Transport, AFullBudgetClosesStalledBodiesRatherThanRefuseANewOne) {
  HttpSettings settings{{"bodyBudget", Dyn::Text("1M")},
                        {"bodyLimit", Dyn::Text("512K")},
                        {"maxConns", Dyn::Int(16)}};
  testenv::LogCapture logs("warn");
  Echo e(DefaultOptions());
  const std::string header = "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 409600\r\n\r\n";
  std::unique_ptr<RawConn> held[2];
  for (auto& h : held) {
    h = std::make_unique<RawConn>(e.r.port, "127.0.0.2");
    ASSERT_TRUE(h->ok());
    h->Send(header + std::string(307200, 'h'));  // 300 KiB of 400
  }
  std::this_thread::sleep_for(200ms);

  RawConn fresh(e.r.port, "127.0.0.3");
  fresh.Send(header + std::string(409600, 'f'));
  EXPECT_EQ(StatusOf(fresh.ReadAnswer(false, 5000ms)), 503);
  ASSERT_TRUE(testenv::Eventually(
      [&] {
        for (const auto& l : logs.Messages("warn")) {
          if (l.rfind("http: request from 127.0.0.3 refused (503)", 0) == 0) return true;
        }
        return false;
      },
      5s, 50ms));
  std::string refusal;
  for (const auto& l : logs.Messages("warn")) {
    if (l.rfind("http: request from 127.0.0.3 refused (503)", 0) == 0) refusal = l;
  }
  EXPECT_NE(refusal.find("127.0.0.2 holds the most"), std::string::npos) << refusal;

  std::this_thread::sleep_for(1500ms);  // both held bodies stall
  RawConn late(e.r.port, "127.0.0.3");
  late.Send(header + std::string(409600, 'l'));
  EXPECT_EQ(BodyOf(late.ReadAnswer(false, 5000ms)), "409600");
  // The body taken back is answered 503 before its connection closes, as any refused one.
  std::string answers[2];
  for (auto end = std::chrono::steady_clock::now() + 10s;
       answers[0].empty() && answers[1].empty() && std::chrono::steady_clock::now() < end;) {
    for (int i = 0; i < 2; ++i) answers[i] = held[i]->ReadAnswer(false, 50ms);
  }
  const bool first = !answers[0].empty(), second = !answers[1].empty();
  ASSERT_NE(first, second) << "one stalled body makes room enough, and is answered";
  EXPECT_EQ(StatusOf(first ? answers[0] : answers[1]), 503);
  EXPECT_TRUE((first ? held[0] : held[1])->ClosedWithin(10s));
  RawConn& kept = first ? *held[1] : *held[0];
  kept.Send(std::string(409600 - 307200, 'k'));
  EXPECT_EQ(BodyOf(kept.ReadAnswer(false, 5000ms)), "409600");
}

// One address holds at most its share of the budget (as it holds at most its share of the
// connections: here a fifth); other addresses are served.
TEST(Transport, AnAddressHoldsAtMostItsShareOfTheBudget) {
  HttpSettings settings{{"bodyBudget", Dyn::Text("2M")},
                        {"bodyLimit", Dyn::Text("64K")},
                        {"maxConns", Dyn::Int(100)},
                        {"maxConnsPerIP", Dyn::Int(20)}};
  Echo e(DefaultOptions());
  const std::string header = "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 65536\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 10; ++i) {
    conns.push_back(std::make_unique<RawConn>(e.r.port, "127.0.0.2"));
    conns.back()->Send(header + std::string(60000, 'a'));  // holds 60 KiB: 15 blocks
    std::this_thread::sleep_for(30ms);
  }
  int refused = 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    const int status = StatusOf(conns[i]->ReadAnswer(false, i < 6 ? 50ms : 5000ms));
    if (i < 6) {
      EXPECT_EQ(status, 0) << i << ": within the share";  // 6 x 60 KiB < 2 MiB / 5
    } else {
      refused += status == 503;
    }
  }
  EXPECT_EQ(refused, 4);
  RawConn other(e.r.port, "127.0.0.3");
  other.Send(header + std::string(65536, 'o'));
  EXPECT_EQ(BodyOf(other.ReadAnswer(false, 5000ms)), "65536");
}

// A login is a few hundred bytes: bodies that small draw on a share of the budget that the
// connections' small bodies can never fill, so no number of large bodies refuses one. Here six
// addresses hold the rest of the budget with half-sent bodies, each fed a byte at a time well
// within a second (never stalled), and logins from a fresh address are served.
TEST(Transport, LargeBodiesHeldByOthersNeverRefuseASmallOne) {
  HttpSettings settings{{"bodyBudget", Dyn::Text("1M")},
                        {"bodyLimit", Dyn::Text("64K")},
                        {"maxConns", Dyn::Int(64)},
                        {"maxConnsPerIP", Dyn::Int(64)}};
  Echo e(DefaultOptions());
  const std::string header = "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 65536\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> held;
  for (int address = 10; address < 16; ++address) {
    const std::string from = "127.0.0." + std::to_string(address);
    for (int i = 0; i < 6; ++i) {
      held.push_back(std::make_unique<RawConn>(e.r.port, from.c_str()));
      ASSERT_TRUE(held.back()->ok());
      held.back()->Send(header + std::string(32769, 'h'));  // half and a byte
    }
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop.load()) {
      for (auto& h : held) h->Send("h");
      std::this_thread::sleep_for(200ms);
    }
  });
  // The budget is full once a large body from elsewhere is refused. (On a machine so busy that
  // the trickle stalls, bodies are closed to make room instead: the logins are served all the
  // same.)
  testenv::Eventually(
      [&] {
        RawConn probe(e.r.port, "127.0.0.20");
        probe.Send(header + std::string(65536, 'p'));
        return StatusOf(probe.ReadAnswer()) == 503;
      },
      20s, 50ms);
  const std::string login = "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 600\r\n\r\n";
  for (int i = 0; i < 5; ++i) {
    RawConn player(e.r.port, "127.0.0.30");
    player.Send(login + std::string(600, 'l'));
    const std::string answer = player.ReadAnswer();
    EXPECT_EQ(StatusOf(answer), 200) << i << ": " << answer;
    EXPECT_EQ(BodyOf(answer), "600") << i;
  }
  stop = true;
  trickle.join();
}

// A budget in which a body at the limit would never fit beside the reserve for small bodies (one
// of 4 KiB a connection) is raised to the least that takes one.
TEST(Transport, ABudgetWithNoRoomForABodyAtTheLimitIsRaised) {
  HttpSettings settings{
      {"bodyLimit", Dyn::Int(7000)}, {"bodyBudget", Dyn::Int(48959)}, {"maxConns", Dyn::Int(10)}};
  testenv::LogCapture logs("warn");
  Running r(DefaultOptions());
  r.Start();
  EXPECT_EQ(r.server->opts().bodyBudget, 48960);  // 10 x 4 KiB, and 7/8 of the rest for 7000
  EXPECT_EQ(logs.Messages("warn"),
            std::vector<std::string>{"http: etc.http.bodyBudget 48959 has no room for a body of "
                                     "etc.http.bodyLimit beside the small bodies of "
                                     "etc.http.maxConns; 48960 is used"});
}

TEST(Transport, LimitsOfZeroOrLessFallBackToTheirDefaults) {
  auto store = etc::Configurator();
  const std::pair<const char*, Dyn> settings[] = {
      {"bodyLimit", Dyn::Text("0K")},      {"headerLimit", Dyn::Int(-1)},
      {"headerCountLimit", Dyn::Int(0)},   {"headerTimeout", Dyn::Text("-1s")},
      {"requestTimeout", Dyn::Text("0s")}, {"idleTimeout", Dyn::Int(0)},
      {"maxConns", Dyn::Int(-5)},          {"workers", Dyn::Int(0)},
      {"addr", Dyn::Text("127.0.0.1:0")}};
  for (const auto& [key, value] : settings) {
    ASSERT_FALSE(store->Set(std::string("etc.http.") + key, value)) << key;
  }
  testenv::LogCapture logs("warn");
  auto server = NewServer();
  EXPECT_EQ(server->opts().bodyLimit, 0);  // as read; settled at start
  server->Start();
  const options d;
  EXPECT_EQ(server->opts().bodyLimit, d.bodyLimit);
  EXPECT_EQ(server->opts().headerLimit, d.headerLimit);
  EXPECT_EQ(server->opts().headerCountLimit, d.headerCountLimit);
  EXPECT_EQ(server->opts().headerTimeout, d.headerTimeout);
  EXPECT_EQ(server->opts().requestTimeout, d.requestTimeout);
  EXPECT_EQ(server->opts().idleTimeout, d.idleTimeout);
  EXPECT_EQ(server->opts().maxConns, d.maxConns);
  EXPECT_EQ(server->opts().workers, d.workers);
  auto warnings = logs.Messages("warn");
  ASSERT_EQ(warnings.size(), 8u);
  EXPECT_EQ(warnings[0], "http: etc.http.bodyLimit is 0 or negative; the default 4194304 is used");
  EXPECT_EQ(warnings[3], "http: etc.http.headerTimeout is 0 or negative; the default 10s is used");
  server->Destroy();
  ASSERT_FALSE(store->Set("etc.http", Dyn::Map(DynMap{})));
}

}  // namespace
}  // namespace tarn::http
