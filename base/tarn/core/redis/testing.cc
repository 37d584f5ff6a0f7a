#include "tarn/core/redis/testing.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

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

OwnServer::OwnServer() {
  std::string dir = (std::filesystem::temp_directory_path() / "redis-own-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return;
  dir_ = dir;
  // Below the range of outgoing ports, so nothing takes it between a stop and a start.
  for (int i = 0; i < 50 && port_ == 0; ++i) {
    int p = 20000 + static_cast<int>(::random() % 12000);
    if (testenv::Shell("redis-cli -p " + std::to_string(p) + " ping 2>&1").find("PONG") ==
        std::string::npos) {
      port_ = p;
    }
  }
}

OwnServer::~OwnServer() {
  Resume();
  Stop();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

bool OwnServer::Start() {
  testenv::Shell("redis-server --port " + std::to_string(port_) + " --bind 127.0.0.1 --dir " +
                 dir_ + " --dbfilename dump.rdb --save '' --appendonly no --daemonize yes " +
                 "--logfile " + dir_ + "/log 2>&1");
  pid_ = 0;
  return testenv::Eventually([&] { return Cli("ping").find("PONG") != std::string::npos; });
}

void OwnServer::Stop() {
  if (port_ == 0) return;
  Cli("shutdown save");
  testenv::Eventually([&] { return Cli("ping").find("PONG") == std::string::npos; });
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
