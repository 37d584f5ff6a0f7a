#include "tarn/core/redis/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "testing/support/eventually.h"
#include "testing/support/paths.h"
#include "testing/support/services.h"
#include "testing/support/shell.h"

namespace tarn::redis::testing {

std::string Addr() { return testenv::RedisAddr(); }

std::string Cli(const std::string& args) {
  std::string addr = Addr();
  size_t colon = addr.rfind(':');
  return testenv::Shell("redis-cli -h " + addr.substr(0, colon) + " -p " + addr.substr(colon + 1) +
                        " " + args + " 2>&1");
}

namespace {

// Whether nothing listens on 127.0.0.1:port.
bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return free;
}

}  // namespace

OwnServer::OwnServer() {
  std::string dir = (std::filesystem::temp_directory_path() / "redis-own-XXXXXX").string();
  if (::mkdtemp(dir.data()) != nullptr) dir_ = dir;
}

OwnServer::~OwnServer() {
  Resume();
  Stop();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

bool OwnServer::Start() {
  if (dir_.empty()) return false;
  if (port_ != 0) return Launch();  // again: the same port and data
  // Below the range of outgoing ports, so nothing takes it between a stop and a start; tests of
  // other processes pick theirs at the same time, so a port another server took first is left.
  std::mt19937 pick(std::random_device{}());
  for (int i = 0; i < 20; ++i) {
    const int p = 20000 + static_cast<int>(pick() % 12000);
    if (!PortFree(p)) continue;
    port_ = p;
    if (Launch()) return true;
    port_ = 0;
  }
  return false;
}

bool OwnServer::Launch() {
  testenv::Shell("redis-server --port " + std::to_string(port_) + " --bind 127.0.0.1 --dir " +
                 dir_ + " --dbfilename dump.rdb --save '' --appendonly no --daemonize yes " +
                 "--logfile " + dir_ + "/log 2>&1");
  pid_ = 0;
  return testenv::Eventually([&] { return Ours(); }, std::chrono::seconds(10));
}

bool OwnServer::Ours() { return Cli("CONFIG GET dir").find(dir_) != std::string::npos; }

void OwnServer::Stop() {
  if (port_ == 0 || !Ours()) return;
  Cli("shutdown save");
  testenv::Eventually([&] { return !Ours(); });
  pid_ = 0;  // its id may go to another process: looked up again at the next signal
}

std::string OwnServer::Cli(const std::string& args) {
  return testenv::Shell("redis-cli -p " + std::to_string(port_) + " " + args + " 2>&1");
}

bool OwnServer::Pause() { return Signal(SIGSTOP); }
bool OwnServer::Resume() { return Signal(SIGCONT); }

bool OwnServer::Signal(int sig) {
  if (pid_ == 0) {
    std::string info = Cli("INFO server");
    size_t at = info.find("process_id:");
    if (at == std::string::npos) return false;
    pid_ = std::atoi(info.c_str() + at + 11);
  }
  return pid_ > 0 && ::kill(pid_, sig) == 0;
}

bool Restart() {
  return std::system(
             ("bash " + testenv::SourceDir() + "/testing/service_ctl restart redis >/dev/null 2>&1")
                 .c_str()) == 0;
}

}  // namespace tarn::redis::testing
