// A TCP relay on 127.0.0.1 in front of a server, for tests that break the road to it at a point
// they choose: refuse new connections (the port is closed), cut the ones open (reset), stall
// every byte, or hold back only the server's answers. The server behind it can move (a restart
// on another port) while its clients keep the relay's address.
//
//   testenv::Relay r({.upstream = redis.Addr()});
//   r.Start();                       // r.Addr(): what the clients are given
//   r.HoldReplies();                 // requests reach the server, answers wait in the relay
//   ... the server ran the request ...
//   r.CutClients();                  // the client loses the answer; the server sees nothing
//   r.Flow();
//
// Every control call takes effect before it returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tarn::testenv {

class Relay {
 public:
  struct Options {
    std::string upstream{};  // "host:port" of the server
    // The address the relay's connections to the server come from ("" any): a client seen by
    // the server as coming from another host (127.0.0.2, ...).
    std::string sourceHost{};
    int port = 0;  // the relay's own port on 127.0.0.1 (0: a free one below the outgoing range)
  };

  explicit Relay(Options o);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Listens; false when no port could be had.
  bool Start();
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Connections made from now on go to addr.
  void SetUpstream(const std::string& addr);
  // The port closes (a connect is refused) and every connection is cut.
  void Refuse();
  // The port opens again; false when it could not be had back.
  bool Accept();
  // Every connection is reset on both sides.
  void Cut();
  // The clients' sides are reset; the server's sides stay open, so the server goes on with what
  // it received and its answers are dropped. They close at the next Cut or Refuse.
  void CutClients();
  // No byte moves either way (the kernel's buffers fill, then the writers wait) until Flow.
  void Stall();
  // The server's bytes wait until Flow; the clients' go on.
  void HoldReplies();
  void Flow();

  // Connections taken since the start, those the server could not be reached for (and why, the
  // last time), and bytes sent on to the server.
  int64_t Accepted() const { return accepted_.load(); }
  int64_t Unreached() const { return unreached_.load(); }
  std::string LastUnreached() const;
  int64_t BytesUp() const { return bytesUp_.load(); }

 private:
  struct Impl;
  enum class Mode { kFlow, kStall, kHoldReplies };
  enum class Command { kNone, kRefuse, kAccept, kCut, kCutClients, kMode };

  void Loop();
  // Posts a command to the loop and waits until it ran.
  bool Run(Command c, Mode m = Mode::kFlow);

  Options o_;
  int port_ = 0;
  Impl* impl_ = nullptr;
  std::thread loop_;
  std::atomic<int64_t> accepted_{0}, unreached_{0}, bytesUp_{0};

  std::mutex calls_;  // one control call at a time
  mutable std::mutex mu_;
  std::condition_variable done_;
  Command pending_ = Command::kNone;
  Mode pendingMode_ = Mode::kFlow;
  bool pendingOk_ = false;
  uint64_t ran_ = 0;  // commands the loop has run
  bool stop_ = false;
  std::string upstream_;
  std::string lastUnreached_;
};

}  // namespace tarn::testenv
