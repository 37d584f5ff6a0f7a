// Helpers for tests against the Redis server that scripts/test starts (TARN_TEST_REDIS_ADDR).
#pragma once

#include <sys/types.h>

#include <string>

namespace tarn::redis::testing {

// A Redis server of the test's own that keeps its data across a stop (written at shutdown and
// read back at start), so a test may take it away and bring it back as it was, or pause it,
// without touching the server other tests share.
class OwnServer {
 public:
  OwnServer();
  ~OwnServer();
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Starts it, on a free port the first time and on the same port after a Stop.
  bool Start();
  // Saves and stops; Start brings the same data back.
  void Stop();
  std::string Cli(const std::string& args);
  // Stops and continues the server's process: connections stay open and go unanswered.
  bool Pause();
  bool Resume();

 private:
  bool Launch();
  // Whether the server on the port is this one.
  bool Ours();
  bool Signal(int sig);

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// The test server's address, or "" when none runs (the test then skips).
std::string Addr();
// Runs redis-cli against the test server with the given arguments; returns its output.
std::string Cli(const std::string& args);
// Restarts the test server (same port, same data); true on success.
bool Restart();

}  // namespace tarn::redis::testing
