// A node that closes with many users bound: the service's close releases their bindings in the
// locator within the shutdown bound, Redis being a few milliseconds away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base_admin/base_admin.h"
#include "tarn/cluster/node/node.h"
#include "tarn/encoding/registry.h"
#include "tarn/locate/redis/redis.h"
#include "testing/support/eventually.h"
#include "testing/support/log.h"
#include "testing/support/node.h"
#include "testing/support/services.h"
#include "testing/support/shell.h"

namespace base_admin {
namespace {

using namespace std::chrono_literals;
namespace node = tarn::cluster::node;

// A Redis farther away: a relay on 127.0.0.1 that holds what the client writes for a few
// milliseconds before passing it on, as a network between them would.
class FarRedis {
 public:
  FarRedis(const std::string& redis, std::chrono::milliseconds delay)
      : redis_(redis), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof(sa);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accepter_ = std::jthread([this](std::stop_token st) { accept(st); });
  }
  ~FarRedis() {
    accepter_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    pipes_.clear();
    for (int fd : fds_) ::close(fd);
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void accept(std::stop_token st) {
    auto colon = redis_.rfind(':');
    sockaddr_in up{};
    up.sin_family = AF_INET;
    up.sin_port = htons(static_cast<uint16_t>(std::atoi(redis_.c_str() + colon + 1)));
    ::inet_pton(AF_INET, redis_.substr(0, colon).c_str(), &up.sin_addr);
    while (!st.stop_requested()) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(s, reinterpret_cast<sockaddr*>(&up), sizeof(up)) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      fds_.push_back(c);
      fds_.push_back(s);
      pipes_.emplace_back([this, c, s] { pass(c, s, delay_); });
      pipes_.emplace_back([this, c, s] { pass(s, c, 0ms); });
    }
  }
  static void pass(int from, int to, std::chrono::milliseconds delay) {
    char buf[64 << 10];
    for (;;) {
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  std::string redis_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fds_;
  std::vector<std::jthread> pipes_;
  std::jthread accepter_;
};

// Unbound one at a time, or a few at a time, the users would take the round trips of all their
// unbinds; with Redis 5 ms away that is far past the bound.
TEST(BaseAdminRelease, ManyUsersAreReleasedWithinTheShutdownBound) {
  std::string redis = tarn::testenv::RedisAddr();
  TARN_REQUIRE_SERVICE(!redis.empty(), "TARN_TEST_REDIS_ADDR");
  FarRedis far(redis, 5ms);
  std::string addr = far.Addr();
  tarn::testenv::InitNodeRuntime();
  tarn::testenv::LogCapture logs;  // a line per user: kept out of the output
  std::string prefix = "release-" + std::to_string(::getpid());
  node::Options o;
  o.id = "n-release";
  o.name = "battle:x";
  o.codec = tarn::encoding::Invoke("json");
  o.locator = tarn::locate::redis::NewLocator(
      {tarn::locate::redis::WithAddrs({addr}), tarn::locate::redis::WithPrefix(prefix)});
  auto n = node::Node::Make(o, nullptr);
  n->StartLoopForTest();
  SetGProxy(&n->GetProxy());
  auto users = std::make_shared<BaseUserMgr>(std::make_shared<MgrDBChan>(1000));
  users->Init();
  users->SetBindAsync(true);  // as the battle node's
  // Each user holds two bindings to this node: the node's name and the service's.
  constexpr int64_t kUsers = 10000;
  for (int64_t uid = 1; uid <= kUsers; ++uid) {
    users->AddUserToMap(uid, std::make_shared<BaseUser>(uid, "battleapi"));
  }
  ASSERT_TRUE(tarn::testenv::Eventually([&] { return n->WaitCount() == 2 * kUsers; }, 120s))
      << n->WaitCount();
  // The service's close has three quarters of the 10 s bound.
  auto start = std::chrono::steady_clock::now();
  size_t left = users->RemoveAll(start + 7500ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(left, 0u) << "users left bound after the bound";
  EXPECT_EQ(n->WaitCount(), 0);
  std::string keys = tarn::testenv::Shell("redis-cli -u redis://" + redis + " --scan --pattern '" +
                                          prefix + ":locate:user:*' | wc -l");
  EXPECT_EQ(std::stoi(keys), 0) << "bindings left in Redis";
  std::cerr << "released " << kUsers << " users in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  n->Close();
  n->Destroy();
  SetGProxy(nullptr);
}

}  // namespace
}  // namespace base_admin
