// A Kafka mock of a test's own, in a child process on 127.0.0.1: a test takes its broker down,
// brings it back at the same address, hangs it and resumes it, without touching the shared mock
// that the other tests use.
//
//   MockProcess kafka(BuildPath(TARN_KAFKA_MOCK_PROGRAM));   // the tarn_kafka_mock binary
//   ASSERT_TRUE(kafka.Start());
//   ASSERT_TRUE(kafka.Topic("t"));
//   kafka.Down(); ... kafka.Up();                 // connections refused, then taken again
//   kafka.Hang(); ... kafka.Resume();             // SIGSTOP, SIGCONT
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace tarn::testenv {

class MockProcess {
 public:
  explicit MockProcess(std::string program) : program_(std::move(program)) {}
  ~MockProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  MockProcess(const MockProcess&) = delete;
  MockProcess& operator=(const MockProcess&) = delete;

  // Starts the mock and waits (at most 10 s) for its address.
  bool Start() {
    std::string dir = (std::filesystem::temp_directory_path() / "kafka-mock-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return false;
    dir_ = dir;
    std::ofstream(Control()).flush();
    std::string addrFile = dir_ + "/addr", log = dir_ + "/log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string control = Control();
    char* argv[] = {program_.data(), addrFile.data(), control.data(), nullptr};
    int rc = ::posix_spawn(&pid_, program_.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    return Wait([&] {
      std::ifstream in(addrFile);
      return static_cast<bool>(std::getline(in, addr_)) && !addr_.empty();
    });
  }

  const std::string& Addr() const { return addr_; }

  // Creates a topic and waits until it exists.
  bool Topic(const std::string& name, int partitions = 1) {
    return Ask(name + " " + std::to_string(partitions), name);
  }
  // Closes the broker's connections and refuses new ones; Up takes them again.
  bool Down() { return Ask("!down", "!down"); }
  bool Up() { return Ask("!up", "!up"); }
  // The broker stops answering (connections stay open) until Resume.
  void Hang() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

 private:
  std::string Control() const { return dir_ + "/control"; }

  template <class F>
  static bool Wait(F&& cond) {
    for (int i = 0; i < 200; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
  }

  // Appends a control line and waits until the mock lists `mark` once more than before.
  bool Ask(const std::string& line, const std::string& mark) {
    auto count = [&] {
      std::ifstream in(Control() + ".done");
      int n = 0;
      for (std::string l; std::getline(in, l);) n += l == mark;
      return n;
    };
    int before = count();
    std::ofstream(Control(), std::ios::app) << line << "\n";
    return Wait([&] { return count() > before; });
  }

  std::string program_;
  std::string dir_, addr_;
  pid_t pid_ = -1;
};

}  // namespace tarn::testenv
