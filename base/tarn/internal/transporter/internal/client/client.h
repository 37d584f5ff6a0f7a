// The link client: the sending side of the link protocol towards one peer address. It holds up
// to four connections, introduces itself on each with a handshake, keeps them alive with
// heartbeats, redials a silent one once and tells its owner when the last one has gone.
//
// Any answer to the handshake completes it; its code is not looked at. A peer that refuses a
// handshake closes the connection instead. Dials and handshakes run on the I/O loop: building a
// client never waits for a pool of blocking threads.
//
// Frames with a key keep their order per key (key mod n picks the connection); frames without
// one go out on whichever connection is free. Writers gather every ready frame into one
// vectored write; readers take many frames out of one read. A call that finds its connection
// idle leaves from the caller's own thread, without waiting for a loop thread to wake.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "tarn/cluster/cluster.h"
#include "tarn/cluster/held_wakes.h"
#include "tarn/errors/error.h"
#include "tarn/internal/transporter/internal/io/io.h"
#include "tarn/internal/transporter/internal/protocol/protocol.h"
#include "tarn/utils/xtime/xtime.h"

namespace tarn::transporter::client {

using namespace std::chrono_literals;

// A call (or a handshake) got no reply in time.
extern const Error& ErrDeadlineExceeded;

inline constexpr int defaultConnNum = 4;
inline constexpr int maxRetryTimes = 3;

struct Options {
  std::string Addr;  // host and port of the peer's link server
  std::string InsID;
  cluster::Kind InsKind{};
  // Called once, after the client has closed (on the blocking executor).
  std::function<void()> CloseHandler;

  int ConnNum = defaultConnNum;
  size_t SharedQueue = 10240;
  size_t OrderedQueue = 4096;
  uint32_t MaxFrameSize = protocol::defaultMaxFrameSize;
  std::chrono::milliseconds DialTimeout = 500ms;
  std::chrono::milliseconds CallTimeout = 3s;  // a call's and a handshake's longest wait
  std::chrono::milliseconds HeartbeatInterval = 6s;
  std::chrono::milliseconds HungTimeout = 20s;
  // null: the process-wide loop. A loop handed in must outlive everything built on it.
  std::shared_ptr<io::Loop> Loop;
  io::Executor Executor;  // runs the close handler; null: the process-wide task pool
};

// The reply frame of a call, size field included.
using Reply = std::vector<uint8_t>;
using Key = std::optional<int64_t>;

// A call under way. Many can be under way at once, from one caller.
class PendingCall {
 public:
  virtual ~PendingCall() = default;
  // Waits for the reply: the call time-out counts from when the call began; ctx may end the
  // wait sooner. Called once.
  [[nodiscard]] virtual std::pair<Reply, Error> Wait(std::stop_token ctx) = 0;
};

// The link client holds back the writer wake-ups of the frames a thread sends with a key (Send,
// not Call) while a cluster::HeldWakes is active on it, until its Flush: a thread that sends many
// frames in a run wakes each connection's writer once per run instead of once per frame. Frames
// keep their order; a call is never held back (it wakes the writer, which takes what is queued
// before it too); a sender on another thread wakes the writer as it would without one; a sender
// that finds the queue full wakes it before it waits for room. The thread must Flush before it
// sleeps and at least every few frames: a held-back frame waits for it. A flush that finds a
// writer idle with a single frame waiting writes it from this thread, without waking a loop
// thread. The first client made registers this with the cluster.
using HeldWakes = cluster::HeldWakes;

class Client {
 public:
  explicit Client(Options opts);
  // Closes what is still open.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials every connection at once; fails with ErrUnknownError when none came up (the close
  // handler runs then too). Called once.
  Error Establish();
  // Sends the frame and waits for the reply with the same seq (not 0). Without a key the first
  // open connection is used.
  [[nodiscard]] std::pair<Reply, Error> Call(std::stop_token ctx, uint64_t seq,
                                             protocol::FramePtr frame, Key key = std::nullopt);
  // Call in two steps: Begin queues the frame, Wait on the result takes the reply.
  std::unique_ptr<PendingCall> Begin(std::stop_token ctx, uint64_t seq, protocol::FramePtr frame,
                                     Key key = std::nullopt);
  // Queues the frame and returns without waiting.
  Error Send(std::stop_token ctx, protocol::FramePtr frame, Key key = std::nullopt);
  // Closes every connection; queued frames are released and pending calls fail at once.
  void Close();
  bool Closed() const;
  // Connections that came up in Establish.
  int Conns() const;
  const Options& options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarn::transporter::client
