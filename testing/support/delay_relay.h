// A TCP relay on 127.0.0.1 that holds what passes through it for a set time in each direction: a
// server made as far away as a network round trip of rtt, for benches (the server itself runs
// as it is; nothing of it is faked).
//
//   testenv::DelayRelay relay("127.0.0.1:6379", std::chrono::milliseconds(3));
//   if (Error err = relay.Start()) ...;
//   client.Connect(relay.Addr());
//
// Each direction of a connection holds its bytes for half of rtt and passes them on in order;
// what arrives meanwhile is not held back further (the delay is a latency, not a throughput cap).
// Passes() counts the reads it held on their way to the server: each is at most one round trip,
// so a test can tell how many round trips its writes took without timing them.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarn/errors/error.h"

namespace tarn::testenv {

class DelayRelay {
 public:
  DelayRelay(std::string upstream, std::chrono::microseconds rtt);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  // Listens on a free port of 127.0.0.1.
  Error Start();
  // "127.0.0.1:<port>".
  std::string Addr() const;
  // Closes the listener and every connection; waits for the relay's threads.
  void Stop();
  // How many times bytes from the clients (of every connection) were held and passed on: a
  // client that waits for each answer before it writes again makes one a command, a pipeline
  // one for what it wrote at once (more only when the server's side reads it in parts).
  size_t Passes() const { return passes_.load(); }

 private:
  struct Pump;
  void acceptLoop();
  void relay(int client);

  const std::string upstream_;
  const std::chrono::microseconds half_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> passes_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards fds_ and threads_
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

}  // namespace tarn::testenv
