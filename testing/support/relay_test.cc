/*
 * Checks the relay over real loopback sockets, with blocking clients in front of it and an echo
 * server behind. Echo runs one thread that accepts and one per connection, and records under a
 * mutex what the tests compare. The tests look at both ends: Receive shows what a client got,
 * while Got, Peers and Ended show what the server saw. Where nothing tells the client that the
 * server has acted, they poll with Eventually.
 */
#include "testing/support/relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/eventually.h"

namespace tarn::testenv {
namespace {

using namespace std::chrono_literals;

// An echo server on 127.0.0.1 that keeps what it got, where it came from, and how many of its
// connections the other end closed.
class Echo {
 public:
  // Binds port 0 and asks getsockname which port the kernel chose, so several servers can run at
  // once.
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        sockaddr_in from{};
        socklen_t n = sizeof from;
        int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&from), &n);
        // The destructor's shutdown of the listening socket brings the thread here.
        if (c < 0) return;
        char host[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
        std::lock_guard l(mu_);
        peers_.push_back(host);
        conns_.push_back(c);
        serving_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    {
      std::lock_guard l(mu_);
      // Shut down but not closed yet: that wakes each recv, while the descriptor numbers stay
      // taken until the threads are joined.
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    // Joined without mu_, because Serve takes it on its way out and would otherwise deadlock.
    // serving_ can no longer grow, as the accepting thread is gone.
    for (auto& t : serving_) t.join();
    for (int c : conns_) ::close(c);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Got() {
    std::lock_guard l(mu_);
    return got_;
  }
  std::vector<std::string> Peers() {
    std::lock_guard l(mu_);
    return peers_;
  }
  int Ended() {
    std::lock_guard l(mu_);
    return ended_;
  }

 private:
  // Stores the bytes before echoing them, so a client that has its answer can check Got at once.
  // An orderly end and a reset both count in ended_.
  void Serve(int c) {
    char buf[256];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      {
        std::lock_guard l(mu_);
        got_.append(buf, static_cast<size_t>(n));
      }
      ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    std::lock_guard l(mu_);
    ++ended_;
  }

  int fd_ = -1, port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::string got_;
  std::vector<std::string> peers_;
  std::vector<int> conns_;
  std::vector<std::thread> serving_;
  int ended_ = 0;
};

// A client connection to 127.0.0.1:port; -1 with errno when refused.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Kept aside because close may change errno, which the caller reads.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// What arrives within wait: the bytes, "" when nothing did, "<end>" when the connection ended.
std::string Receive(int fd, std::chrono::milliseconds wait) {
  // Splits into seconds and microseconds: 100ms gives 0 and 100000, 10s gives 10 and 0.
  timeval tv{static_cast<time_t>(wait.count() / 1000),
             static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  // The relay cuts with resets, so ECONNRESET counts as an end too. A timeout fails with another
  // errno and gives the empty string.
  if (n == 0 || errno == ECONNRESET) return "<end>";
  return "";
}

void Send(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

TEST(Relay, CarriesBytesAndHoldsTheServersUntilFlow) {
  Echo echo;
  Relay r({.upstream = echo.Addr()});
  ASSERT_TRUE(r.Start());
  int c = Connect(r.Port());
  ASSERT_GE(c, 0);
  Send(c, "a");
  EXPECT_EQ(Receive(c, 10s), "a");

  r.HoldReplies();
  // HoldReplies has already taken effect in the loop, so this answer cannot slip through.
  Send(c, "b");
  EXPECT_TRUE(Eventually([&] { return echo.Got() == "ab"; }));  // the request went through
  EXPECT_EQ(Receive(c, 100ms), "");                             // its answer waits
  r.Flow();
  EXPECT_EQ(Receive(c, 10s), "b");

  r.Stall();
  Send(c, "c");
  EXPECT_EQ(Receive(c, 100ms), "");
  // The "c" is still on the relay's side of the road, unlike the "b" above, which had reached the
  // server.
  EXPECT_EQ(echo.Got(), "ab");
  r.Flow();
  EXPECT_EQ(Receive(c, 10s), "c");
  // Needs no polling: the echo just received proves the server had stored the byte.
  EXPECT_EQ(echo.Got(), "abc");
  ::close(c);
}

// A client cut while its answer is held loses the answer; the server goes on until a full cut.
TEST(Relay, CutClientsLeavesTheServerItsConnection) {
  Echo echo;
  Relay r({.upstream = echo.Addr()});
  ASSERT_TRUE(r.Start());
  int c = Connect(r.Port());
  ASSERT_GE(c, 0);
  r.HoldReplies();
  Send(c, "x");
  ASSERT_TRUE(Eventually([&] { return echo.Got() == "x"; }));
  r.CutClients();
  EXPECT_EQ(Receive(c, 10s), "<end>");
  // The held answer is now read from the server and dropped, which must not close the server's
  // connection.
  r.Flow();
  EXPECT_EQ(echo.Ended(), 0);
  r.Cut();
  // The cut resets the server side left open, so its recv fails and Serve counts the end.
  EXPECT_TRUE(Eventually([&] { return echo.Ended() == 1; }));
  ::close(c);
}

TEST(Relay, RefusesThenAcceptsOnItsPort) {
  Echo echo;
  Relay r({.upstream = echo.Addr()});
  ASSERT_TRUE(r.Start());
  int open = Connect(r.Port());
  ASSERT_GE(open, 0);
  // A connect succeeds as soon as the kernel queues it; a full round trip proves that the relay
  // has taken the connection.
  Send(open, "1");
  ASSERT_EQ(Receive(open, 10s), "1");

  r.Refuse();
  EXPECT_EQ(Receive(open, 10s), "<end>");  // the connection open was cut
  EXPECT_EQ(Connect(r.Port()), -1);
  EXPECT_EQ(errno, ECONNREFUSED);

  ASSERT_TRUE(r.Accept());
  // Port() still gives the same number, since Accept listens on the port kept from Start.
  int again = Connect(r.Port());
  ASSERT_GE(again, 0);
  Send(again, "2");
  EXPECT_EQ(Receive(again, 10s), "2");
  ::close(again);
  ::close(open);
}

// Connections come from the source host asked for, to the server set last.
TEST(Relay, ConnectsFromItsSourceToTheServerSetLast) {
  Echo first, second;
  Relay r({.upstream = first.Addr(), .sourceHost = "127.0.0.2"});
  ASSERT_TRUE(r.Start());
  int a = Connect(r.Port());
  Send(a, "a");
  ASSERT_EQ(Receive(a, 10s), "a");
  EXPECT_EQ(first.Peers(), std::vector<std::string>{"127.0.0.2"});

  // Affects connections taken later; the one behind a stays with the first server.
  r.SetUpstream(second.Addr());
  int b = Connect(r.Port());
  Send(b, "b");
  ASSERT_EQ(Receive(b, 10s), "b");
  EXPECT_EQ(second.Got(), "b");
  // Still just "a": the second client's byte went to the new server alone.
  EXPECT_EQ(first.Got(), "a");
  EXPECT_EQ(r.Accepted(), 2);
  ::close(a);
  ::close(b);
}

}  // namespace
}  // namespace tarn::testenv
