// SIGTERM to a small node program: the close waits for the wait count, the destroy removes the
// etcd record and closes the link port, and the process ends within the container's bound.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tarn/registry/etcd/etcd.h"
#include "testing/support/paths.h"
#include "testing/support/services.h"

namespace tarn::cluster::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool PortOpen(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
  ::inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &a.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

TEST(NodeShutdownTest, SigtermClosesWaitsDeregistersAndEnds) {
  TARN_REQUIRE_SERVICE(!testenv::EtcdAddr().empty(), "TARN_TEST_ETCD_ADDR");
  TARN_REQUIRE_SERVICE(!testenv::RedisAddr().empty(), "TARN_TEST_REDIS_ADDR");
  const std::string ns = "node-shutdown-" + std::to_string(::getpid());
  fs::path dir = fs::temp_directory_path() / ns;
  fs::create_directories(dir / "etc");
  std::ofstream(dir / "etc" / "etc.json") << R"({
    "shutdownMaxWaitTime": "10s",
    "log": {"terminals": ["console"]},
    "cluster": {"node": {"id": "child-1", "name": "battle", "addr": "127.0.0.1:0"}},
    "registry": {"etcd": {"addrs": [")" << testenv::EtcdAddr()
                                          << R"("],
                          "namespace": ")" << ns
                                          << R"("}},
    "locate": {"redis": {"addrs": [")" << testenv::RedisAddr()
                                          << R"("],
                         "prefix": ")" << ns
                                          << R"("}}
  })";
  std::string etcArg = (dir / "etc").string();
  std::string out = (dir / "out").string();
  const std::string child = tarn::testenv::BuildPath(TARN_NODE_CHILD);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) ::_exit(127);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execl(child.c_str(), child.c_str(), "--etc", etcArg.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);

  auto reg = registry::etcd::NewRegistry(
      {registry::etcd::WithAddrs({testenv::EtcdAddr()}), registry::etcd::WithNamespace(ns)});
  std::string link;
  for (int i = 0; i < 1000 && link.empty(); ++i) {
    auto [list, err] = reg->Services({}, "node");
    for (const auto& ins : list) {
      if (ins->ID == "child-1" && ins->State == "work") {
        link = ins->Endpoint.substr(std::string("drpc://").size());
        link = link.substr(0, link.find('?'));
      }
    }
    if (link.empty()) std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(link.empty()) << "the node never registered";
  EXPECT_TRUE(PortOpen(link));
  std::this_thread::sleep_for(200ms);  // the re-arming job runs a few times

  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = -1;
  for (int i = 0; i < 1500; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    status = -1;
    std::this_thread::sleep_for(10ms);
  }
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_NE(status, -1) << "the node did not end";
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The close waited only for the bound user (unbound by the close hook), not the job armed
  // before the start, so it ended well inside the container's bound.
  EXPECT_LT(took, 8s);
  auto [list, err] = reg->Services({}, "node");
  EXPECT_FALSE(err);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(PortOpen(link));
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("failed"), std::string::npos) << text;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarn::cluster::node
