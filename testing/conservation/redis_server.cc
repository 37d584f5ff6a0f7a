#include "testing/conservation/redis_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "tarn/errors/errors.h"
#include "testing/e2e/harness.h"
#include "testing/support/eventually.h"

extern char** environ;

namespace conservation {

using namespace std::chrono_literals;

namespace {
constexpr char kShutdown[] = "CONSERVATION-SHUTDOWN";
}  // namespace

RedisServer::~RedisServer() {
  if (pid_ <= 0) return;
  Resume();
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

tarn::Error RedisServer::Start() {
  std::filesystem::create_directories(dir_);
  // A port taken between the pick and the bind ends the server at once: another one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (tarn::Error err = spawn(); !err) return nullptr;
  }
  return tarn::errors::New("redis-server did not come up (" + dir_ + "/redis.log)");
}

tarn::Error RedisServer::spawn() {
  // A port of the kernel's outgoing range: other tests pick theirs below it by chance and may
  // talk to (or shut down) a server they find on one they picked.
  port_ = e2e::FreePort();
  std::vector<std::string> args{"redis-server", "--port", std::to_string(port_), "--bind",
                                "127.0.0.1", "--dir", dir_,
                                // Every write is on disk before it is answered.
                                "--appendonly", "yes", "--appendfsync", "always", "--save", "",
                                "--logfile", dir_ + "/redis.log", "--loglevel", "warning",
                                // Only this run stops or empties it, whoever else finds its port.
                                "--rename-command", "SHUTDOWN", kShutdown, "--rename-command",
                                "FLUSHALL", "", "--rename-command", "FLUSHDB", ""};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
    return tarn::errors::New("redis-server could not be run");
  }
  pid_ = pid;
  client_.reset();
  redis::Config cfg;
  cfg.Addrs = {Addr()};
  cfg.PoolSize = 4;
  cfg.MinIdleConns = 0;
  cfg.ReadTimeout = 30s;
  cfg.WriteTimeout = 30s;
  // It answers once its file is read back.
  bool exited = false;
  bool up = tarn::testenv::Eventually(
      [&] {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          exited = true;
          return true;
        }
        auto [h, err] = redis::NewInstance(cfg);
        if (err) return false;
        auto c = std::make_shared<redis::Client>(h, std::stop_token{});
        auto [r, perr] = c->Do({"PING"});
        if (perr) return false;
        client_ = std::move(c);
        return true;
      },
      60s, 50ms);
  if (exited) {
    pid_ = -1;
    return tarn::errors::New("redis-server ended at its start");
  }
  if (!up) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return tarn::errors::New("redis-server at " + Addr() + " does not answer");
  }
  return nullptr;
}

void RedisServer::Pause() {
  if (pid_ > 0 && !paused_) ::kill(pid_, SIGSTOP);
  paused_ = true;
}

void RedisServer::Resume() {
  if (pid_ > 0 && paused_) ::kill(pid_, SIGCONT);
  paused_ = false;
}

void RedisServer::Shutdown(bool save) {
  if (pid_ <= 0) return;
  Resume();
  if (client_) {
    // The connection ends with the server: the command has no answer.
    auto [r, err] = client_->Do({kShutdown, save ? "SAVE" : "NOSAVE"});
  }
  client_.reset();
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

tarn::Error RedisServer::Restart(bool keep) {
  Shutdown(keep);
  if (!keep) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      if (e.path().filename() != "redis.log") std::filesystem::remove_all(e.path(), ec);
    }
  }
  return Start();
}

std::pair<std::shared_ptr<redis::Client>, tarn::Error> RedisServer::Client() {
  if (!client_) return {nullptr, tarn::errors::New("redis-server is not running")};
  return {client_, nullptr};
}

}  // namespace conservation
