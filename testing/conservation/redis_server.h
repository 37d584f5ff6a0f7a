// A redis-server of the test's own, its data in an append-only file written at every command,
// which the test pauses (SIGSTOP), and restarts with its data or without it (as a Redis without
// persistence comes back empty). Each start takes a new free port: the clients reach it through
// a relay that follows it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include "base/redis/redis.h"
#include "tarn/errors/error.h"

namespace conservation {

class RedisServer {
 public:
  // dir holds its data and its log.
  explicit RedisServer(std::string dir) : dir_(std::move(dir)) {}
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts on a free port and waits until it answers (its data loaded).
  tarn::Error Start();
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // The process stops and continues: connections stay open and go unanswered meanwhile.
  void Pause();
  void Resume();
  // keep: SHUTDOWN (the file has every write) and a start on the same data. Otherwise SHUTDOWN
  // NOSAVE, the files go, and it starts empty.
  tarn::Error Restart(bool keep);

  // A client of its own, whose replies wait long enough for a server that is slow to come back.
  [[nodiscard]] std::pair<std::shared_ptr<redis::Client>, tarn::Error> Client();

 private:
  tarn::Error spawn();
  void Shutdown(bool save);

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool paused_ = false;
  std::shared_ptr<redis::Client> client_;
};

}  // namespace conservation
