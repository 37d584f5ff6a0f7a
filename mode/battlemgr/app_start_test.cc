// battle_node at the edges of its start, as a process: an output that nobody reads, full before
// the program begins, and a SIGTERM while the start waits on a Redis and an etcd that take
// connections and never answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "tarn/registry/etcd/etcd.h"
#include "tarn/utils/xfile/xfile.h"
#include "testing/e2e/harness.h"
#include "testing/support/paths.h"
#include "testing/support/services.h"
#include "testing/tarnctl/settings.h"

namespace battlemgr {
namespace {

using namespace std::chrono_literals;

// A port that takes connections into its backlog and never reads them: a server that hangs (a
// stopped process, a dead peer behind a live host) as a client sees it.
class Silent {
 public:
  Silent() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 256) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no silent port";
      return;
    }
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~Silent() {
    if (fd_ >= 0) ::close(fd_);
  }
  Silent(const Silent&) = delete;
  Silent& operator=(const Silent&) = delete;
  const std::string& addr() const { return addr_; }

 private:
  int fd_ = -1;
  std::string addr_;
};

// A pipe whose reading end the test holds and never reads, full from the start.
struct FullPipe {
  FullPipe() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);
  }
  ~FullPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

// battle_node in a folder of its own, its log in a file there, its standard output on a
// descriptor the test gives.
class Program {
 public:
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool Start(std::vector<tarnctl::Override> settings, int out) {
    dir_ = e2e::TempDir("battle_node_start");
    settings.push_back({"log.terminals", "[console, file]"});
    settings.push_back({"log.file.path", "logs/node.log"});
    settings.push_back({"cluster.node.addr", "127.0.0.1:0"});
    settings.push_back({"cluster.node.addr2", "127.0.0.1:0"});
    settings.push_back({"transport.grpc.server.addr", "127.0.0.1:0"});
    settings.push_back({"web_url", "http://127.0.0.1:1"});
    ::mkdir((dir_ + "/etc").c_str(), 0700);
    ::symlink((tarn::testenv::SourceDir() + "/jsoncfg").c_str(), (dir_ + "/jsoncfg").c_str());
    auto [text, err] =
        tarnctl::RenderSettings(tarn::testenv::SourceDir() + "/etc/battle_node/etc.yaml", settings);
    if (err || tarnctl::WriteFileAtomic(dir_ + "/etc/etc.yaml", text)) return false;
    const std::string program = tarn::testenv::BuildPath(BATTLE_NODE_PROGRAM);
    const std::string err_log = dir_ + "/stderr.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    std::vector<std::string> args = {program, "--etc", "etc", "--s_env", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    log_ = dir_ + "/logs/node-" + std::to_string(pid_) + ".log";
    return rc == 0;
  }

  // The program's log file so far.
  std::string Log() const {
    auto [text, err] = tarn::xfile::ReadFile(log_);
    return text;
  }
  bool Logged(const std::string& part, std::chrono::seconds within) const {
    return e2e::Eventually([&] { return Log().find(part) != std::string::npos; }, within);
  }

  // SIGTERM, then the time until the process ended and its status; -1 when it did not end
  // within limit.
  std::pair<std::chrono::milliseconds, int> Term(std::chrono::seconds limit) {
    const auto sent = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    int status = -1;
    while (std::chrono::steady_clock::now() < sent + limit) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      status = -1;
      std::this_thread::sleep_for(20ms);
    }
    return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  sent),
            status};
  }

 private:
  std::string dir_;
  std::string log_;  // the log file's path
  pid_t pid_ = -1;
};

// A node whose standard output is a pipe already full when it starts serves (its start is not
// held by the banner or its box), and a SIGTERM then ends it within its bound, with status 0.
TEST(BattleNodeStart, OnAFullPipeTheNodeServesAndStopsWithinItsBound) {
  const std::string etcd = tarn::testenv::EtcdAddr(), redis = tarn::testenv::RedisAddr(),
                    kafka = tarn::testenv::KafkaAddr();
  TARN_REQUIRE_SERVICE(!etcd.empty() && !redis.empty() && !kafka.empty(),
                       "TARN_TEST_ETCD_ADDR, TARN_TEST_REDIS_ADDR and TARN_TEST_KAFKA_ADDR");
  const std::string ns = "bnstart" + std::to_string(::getpid());
  auto list = [](const std::string& a) { return "[\"" + a + "\"]"; };
  FullPipe out;
  Program node;
  ASSERT_TRUE(node.Start({{"cluster.node.id", "\"71\""},
                          {"shutdownMaxWaitTime", "5s"},
                          {"redis.default.addrs", list(redis)},
                          {"locate.redis.addrs", list(redis)},
                          {"locate.redis.prefix", ns + ":locate"},
                          {"registry.etcd.addrs", list(etcd)},
                          {"registry.etcd.namespace", ns},
                          {"eventbus.kafka.addrs", list(kafka)},
                          {"eventbus.kafka.prefix", ns + ":eventbus"}},
                         out.fds[1]));
  // The node serves: its record says so in etcd.
  auto reg = tarn::registry::etcd::NewRegistry(
      {tarn::registry::etcd::WithAddrs({etcd}), tarn::registry::etcd::WithNamespace(ns)});
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        auto [list, err] = reg->Services({}, "node");
        for (const auto& i : list) {
          if (i && i->ID == "71" && i->State == "work") return true;
        }
        return false;
      },
      120s))
      << node.Log();
  auto [took, status] = node.Term(60s);
  ASSERT_NE(status, -1) << "no end a minute after SIGTERM\n" << node.Log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << node.Log();
  EXPECT_LT(took, 5s + 10s) << node.Log();
}

// A SIGTERM while the start waits on a Redis and an etcd that never answer ends the process
// within the stop's bound, counted from the signal: the start is not waited for past it.
TEST(BattleNodeStart, ASigtermWhileTheStartWaitsOnSilentPeersEndsWithinTheBound) {
  Silent redis, etcd, kafka;
  auto list = [](const std::string& a) { return "[\"" + a + "\"]"; };
  FullPipe out;
  Program node;
  ASSERT_TRUE(node.Start({{"cluster.node.id", "\"72\""},
                          {"shutdownMaxWaitTime", "3s"},
                          {"redis.default.addrs", list(redis.addr())},
                          {"locate.redis.addrs", list(redis.addr())},
                          {"registry.etcd.addrs", list(etcd.addr())},
                          {"eventbus.kafka.addrs", list(kafka.addr())}},
                         out.fds[1]));
  // Past the framework's start-up: the program's own start waits on its peers now.
  ASSERT_TRUE(node.Logged("open files:", 60s)) << node.Log();
  auto [took, status] = node.Term(60s);
  ASSERT_NE(status, -1) << "no end a minute after SIGTERM\n" << node.Log();
  EXPECT_TRUE(WIFEXITED(status)) << status << "\n" << node.Log();
  EXPECT_LT(took, 3s + 10s) << node.Log();
  EXPECT_NE(node.Log().find("process got signal terminated, container will close"),
            std::string::npos)
      << node.Log();
}

}  // namespace
}  // namespace battlemgr
