// What the end-to-end tests share: the programs as child processes with their own settings
// folders, development keys made for the run, and the outside tools used as second opinions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tarn/errors/error.h"
#include "testing/support/eventually.h"
#include "testing/tarnctl/settings.h"

namespace e2e {

// A program started with posix_spawn in its own folder, output to a log file.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // argv[0] is the program's path; cwd its working folder; log gets stdout and stderr.
  bool Start(const std::vector<std::string>& argv, const std::string& cwd, const std::string& log);
  // SIGTERM, then waits up to bound. Returns the exit status (as waitpid gives it) and whether
  // the process ended in time; a process still running then is killed.
  std::pair<int, bool> Stop(std::chrono::milliseconds bound);
  // Waits up to bound for the process to end by itself: the same result as Stop, and a process
  // still running then is killed.
  std::pair<int, bool> Wait(std::chrono::milliseconds bound);
  // SIGKILL and reap.
  void Kill();
  bool Running();
  pid_t pid() const { return pid_; }
  const std::string& log() const { return log_; }
  // The log's text.
  std::string Output() const;
  // What the process was doing when a Stop or Wait ran out and killed it (its state, signal
  // masks, where it slept, its children), for the failure's message; empty otherwise.
  const std::string& Stuck() const { return stuck_; }

 private:
  pid_t pid_ = -1;
  std::string log_;
  std::string stuck_;
};

// Writes a program's settings into dir/etc/etc.yaml from its sample (a path in the checkout,
// "etc/battle_node/etc.yaml") with the overrides, and links the game tables into dir.
tarn::Error WriteSettings(const std::string& dir, const std::string& sample,
                          const std::vector<tarnctl::Override>& overrides);

// A fresh folder under the test temp dir.
std::string TempDir(const std::string& name);

// A development RSA key pair written as dir/<name>_private.pem and dir/<name>_public.pem.
bool WriteKeyPair(const std::string& dir, const std::string& name);

// A free TCP port on 127.0.0.1.
int FreePort();
// A free port below 32768: login_web hands a gate's port to clients as a signed 16-bit number.
int FreeLowPort();

// True once something accepts on 127.0.0.1:port, within the time.
bool WaitListening(int port, std::chrono::milliseconds timeout);
// Whether the process pid holds the socket that listens on port: a port found free and handed to
// a program may have been taken meanwhile by another test's server.
bool ListensOn(pid_t pid, int port);

using tarn::testenv::Eventually;

}  // namespace e2e
