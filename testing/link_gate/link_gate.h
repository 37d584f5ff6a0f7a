// A test gate that speaks the link protocol from the gate's side, on 127.0.0.1.
//
// Gate: listens for node link clients, answers the handshake and routes 2-13, 16 and 17 with
// scripted codes, echoes heartbeats (unless told to fall silent) and records every frame.
// Dialer: dials a node's link server as a gate would, to send handshake, deliver and trigger.
//
// Written on plain blocking sockets, independent of the link client and server it tests.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tarn/cluster/cluster.h"
#include "tarn/errors/error.h"
#include "tarn/registry/registry.h"

namespace tarn::testing::linkgate {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// One received frame, size field included.
struct Frame {
  uint8_t route = 0;
  uint64_t seq = 0;
  Bytes bytes;
  int conn = 0;                                // which accepted connection it came on (0, 1, ...)
  std::chrono::steady_clock::time_point at{};  // when the gate took it off the wire
};

// Field readers for recorded frames.
int64_t I64(const Bytes& f, size_t off);
uint16_t U16(const Bytes& f, size_t off);

class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Listens on 127.0.0.1, port 0 for a free one.
  Error Start(int port = 0);
  void Stop();
  std::string Addr() const;
  int Port() const { return port_; }

  // Knobs.
  void SetCode(uint8_t route, uint16_t code);  // reply code of a route (default 0)
  void SetHandshakeCode(uint16_t code);
  void SetIP(std::array<uint8_t, 4> ip);  // getIP answer
  void SetCount(int64_t count);           // stat answer
  void SetOnline(bool online);            // isOnline answer
  void SetState(cluster::State state);    // getState answer
  void SetShortReplies(bool on);          // getIP and stat answered in 16 bytes
  // Silent: heartbeats are neither echoed nor answered, and no reply is sent.
  void SetSilent(bool on);
  // Replies wait this long before they are written (late replies).
  void SetReplyDelay(std::chrono::milliseconds d);
  // Drops every accepted connection now (the listener stays).
  void CloseConnections();
  // Stops accepting new connections (the listener closes); existing ones stay.
  void CloseListener();

  // The record.
  std::vector<Frame> Frames(uint8_t route) const;
  std::vector<Frame> All() const;
  // The frames recorded after the first `from` (a reader that keeps its place copies only what
  // is new).
  std::vector<Frame> Since(size_t from) const;
  // Frames of the route recorded since the last Clear; reads a counter, takes no lock (a bench
  // may poll it on every turn without holding up the gate's readers).
  size_t Count(uint8_t route) const;
  size_t Heartbeats() const { return beats_.load(); }
  size_t Accepted() const { return accepted_.load(); }
  // (kind, id) of every handshake, in order.
  std::vector<std::pair<int, std::string>> Handshakes() const;
  // Waits until at least n frames of the route were recorded.
  bool WaitFor(uint8_t route, size_t n, std::chrono::milliseconds timeout = 5s) const;
  bool WaitHeartbeats(size_t n, std::chrono::milliseconds timeout = 5s) const;
  void Clear();

  // Registers this gate in a registry as a "gate" instance under id, with a "drpc" endpoint.
  Error Register(registry::Registry& reg, const std::string& id);

 private:
  void acceptLoop();
  void serve(int fd, int index);
  void reply(int fd, const Bytes& frame);
  Bytes answer(const Frame& f);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  std::vector<int> fds_;
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> beats_{0};
  std::array<std::atomic<size_t>, 256> counts_{};  // frames recorded, by route

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Frame> frames_;  // grows without moving what it holds
  std::vector<std::pair<int, std::string>> handshakes_;
  std::map<uint8_t, uint16_t> codes_;
  uint16_t handshakeCode_ = 0;
  std::array<uint8_t, 4> ip_{127, 0, 0, 1};
  int64_t count_ = 0;
  bool online_ = false;
  int state_ = 1;
  bool shortReplies_ = false;
  std::atomic<bool> silent_{false};
  std::chrono::milliseconds delay_{0};
  std::mutex writeMu_;
};

// A gate's connection to a node's link server.
class Dialer {
 public:
  ~Dialer();
  // addr: "host:port" or "[v6]:port". from: the local address to dial from (another loopback
  // address stands for another host; an IPv6 one may name its zone, "fe80::2%lo"); empty: any.
  [[nodiscard]] static std::pair<std::unique_ptr<Dialer>, Error> Dial(const std::string& addr,
                                                                      const std::string& from = "");

  // Sends the handshake (seq 1) and waits for its reply: (code, error). A closed connection
  // gives an error.
  [[nodiscard]] std::pair<uint16_t, Error> Handshake(cluster::Kind kind, const std::string& id,
                                                     std::chrono::milliseconds timeout = 3s);
  Error Deliver(uint64_t seq, int64_t cid, int64_t uid, const Bytes& packet);
  Error Trigger(uint64_t seq, cluster::Event event, int64_t cid, int64_t uid);
  Error GetState(uint64_t seq);
  Error SetState(uint64_t seq, uint8_t state);
  Error Heartbeat();
  Error SendRaw(const Bytes& bytes);
  // The next frame that is not a heartbeat (heartbeats are counted), or an error on time-out
  // or close.
  [[nodiscard]] std::pair<Frame, Error> Read(std::chrono::milliseconds timeout = 3s);
  size_t Heartbeats() const { return beats_; }
  // Reads until n heartbeats in all have come (other frames read meanwhile are kept for Read);
  // false on time-out or close.
  bool WaitHeartbeats(size_t n, std::chrono::milliseconds timeout = 3s);
  // True when the peer closes the connection within the time (frames read meanwhile are
  // dropped).
  bool WaitClosed(std::chrono::milliseconds timeout = 3s);

 private:
  explicit Dialer(int fd) : fd_(fd) {}
  // Reads what one receive gives: heartbeats counted, other frames kept for Read.
  Error pump(std::chrono::steady_clock::time_point deadline);
  int fd_;
  size_t beats_ = 0;
  Bytes buf_;
  std::deque<Frame> pending_;
};

// A gate's or node's handshake frame (route 1) introducing kind and id.
Bytes HandshakeFrame(cluster::Kind kind, const std::string& id, uint64_t seq = 1);

// Client packet framing with the default widths (size 4, header 1, route 2, seq 2).
Bytes ClientPacket(uint16_t route, uint16_t seq, const Bytes& body);

}  // namespace tarn::testing::linkgate
