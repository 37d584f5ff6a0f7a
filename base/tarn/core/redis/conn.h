// One connection to a Redis server: a socket (optionally under TLS; without TLS it blocks only in
// the wait for an answer), hiredis's reply reader, and an event descriptor that wakes any other
// wait, so another thread can interrupt a blocked read (Close of a subscription, a cancelled
// token).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "tarn/core/redis/reader.h"
#include "tarn/core/redis/redis.h"

struct ssl_st;

namespace tarn::redis {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

inline Deadline After(Duration d) {
  if (d <= Duration::zero()) return kNoDeadline;
  return std::chrono::steady_clock::now() + std::chrono::duration_cast<Deadline::duration>(d);
}

// The earlier of two deadlines.
inline Deadline Min(Deadline a, Deadline b) { return a < b ? a : b; }

// The RESP form of a command.
[[nodiscard]] std::pair<std::string, Error> Format(const Argv& argv);
// The RESP form of a command, appended to out (unchanged on an error).
[[nodiscard]] Error AppendCommand(std::string* out, const Argv& argv);

class Conn {
 public:
  // Connects to host:port and, with a TLS context, runs the handshake checking the host name.
  [[nodiscard]] static std::pair<std::shared_ptr<Conn>, Error> Dial(const std::string& host,
                                                                    const std::string& port,
                                                                    const TLSContext& tls,
                                                                    Deadline deadline,
                                                                    std::stop_token ctx);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Error Write(const std::string& data, Deadline deadline, std::stop_token ctx);
  // The next reply; an error reply is a Reply of type Error, not an error. The whole reply
  // must arrive before the deadline, however it is cut into pieces.
  [[nodiscard]] std::pair<Reply, Error> Read(Deadline deadline, std::stop_token ctx);

  // Wakes every wait; the connection is broken from then on.
  void Interrupt();
  // After an I/O failure or an interruption the connection must not be reused.
  bool broken() const { return broken_.load(); }
  // An idle connection is fit for reuse: not broken, not closed by the server and holding no
  // unread bytes (one non-blocking peek).
  bool Idle() const;

 private:
  Conn() = default;
  // Waits until the socket is ready for `events` (POLLIN/POLLOUT).
  Error Wait(short events, Deadline deadline, const std::stop_token& ctx);
  Error Fail(Error err) {
    broken_ = true;
    return err;
  }

  // Waits in a blocking recv for the answer to a command just sent, when the connection and the
  // deadline allow: one system call instead of a poll and a read. False: not waited that way.
  bool ReadBlocking(char* buf, size_t size, Deadline deadline, ssize_t* n);

  int fd_ = -1;
  int wake_ = -1;  // eventfd
  // A plain TCP connection's socket blocks (each call but the answer's wait says MSG_DONTWAIT),
  // and Interrupt shuts it down to end that wait. Set once, before the connection is used.
  std::atomic<bool> blocking_{false};
  // The socket's receive time-out (SO_RCVTIMEO) as set last; zero: none set.
  std::chrono::steady_clock::duration rcvTimeout_{0};
  ssl_st* ssl_ = nullptr;
  std::unique_ptr<ReplyReader> reader_;
  // A command was written since the last read from the socket: its reply cannot be there yet, so
  // the next read waits for the socket before it reads.
  bool sent_ = false;
  std::atomic<bool> broken_{false};
  std::atomic<bool> interrupted_{false};
};

}  // namespace tarn::redis
