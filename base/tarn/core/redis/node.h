// One server's pool of command connections, the slot map of a cluster, and the exchange of
// commands on a pooled connection.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "tarn/core/redis/conn.h"
#include "tarn/core/redis/redis.h"
#include "tarn/core/redis/slots.h"

namespace tarn::redis {

// Whether a failed try may be made again: a broken connection, not an error reply of the server,
// a time-out, a cancel or a closed client.
bool Retryable(const Error& err);

// The wait before the first retry of a command that got no answer; each later one waits twice as
// long as the one before.
constexpr auto kFirstBackoff = std::chrono::milliseconds(8);
// How recently a connection answered for the pool to hand it out unchecked to a caller that
// retries. Under the first retry's wait, so that a retry never gets an unchecked connection that
// sat idle through that wait; long enough that at a thousand commands a second under one in a
// hundred is peeked at first (a system call each).
constexpr auto kFresh = std::chrono::milliseconds(5);
static_assert(kFresh < kFirstBackoff);

// The connections to one server. Lock: mu_ guards idle_, total_ and closed_; never held across
// I/O.
class Node {
 public:
  Node(const Options& opts, std::string addr, std::string host, std::string port)
      : opts_(opts), addr_(std::move(addr)), host_(std::move(host)), port_(std::move(port)) {}

  const std::string& addr() const { return addr_; }
  const std::string& host() const { return host_; }

  // A dialled, authenticated connection on the database; `cap` bounds the whole set-up.
  [[nodiscard]] std::pair<std::shared_ptr<Conn>, Error> Dial(std::stop_token ctx,
                                                             Deadline cap = kNoDeadline) {
    Deadline deadline = Min(After(opts_.DialTimeout), cap);
    auto [dialed, err] = Conn::Dial(host_, port_, opts_.TLS, deadline, ctx);
    if (err) return {nullptr, err};
    auto conn = std::move(dialed);  // a plain variable: the lambdas below capture it
    auto hello = [&](const Argv& argv) -> Error {
      auto [cmd, ferr] = Format(argv);
      if (ferr) return ferr;
      if (Error e = conn->Write(cmd, Min(After(opts_.WriteTimeout), cap), ctx)) return e;
      auto [r, rerr] = conn->Read(Min(After(opts_.ReadTimeout), cap), ctx);
      if (rerr) return rerr;
      return r.type == Reply::Type::Error ? ReplyError(r) : nullptr;
    };
    if (!opts_.Password.empty()) {
      Argv auth = opts_.Username.empty() ? Argv{"AUTH", opts_.Password}
                                         : Argv{"AUTH", opts_.Username, opts_.Password};
      if (Error e = hello(auth)) return {nullptr, e};
    }
    if (opts_.DB != 0) {
      if (Error e = hello({"SELECT", std::to_string(opts_.DB)})) return {nullptr, e};
    }
    return {conn, nullptr};
  }

  // A connection from the pool, else a new one. An idle connection is checked for a close by the
  // server (one peek) before it is handed out, unless `retried` (the caller makes a try that got no
  // answer again) and it answered its last command under kFresh ago: a close found on such a
  // connection costs a retry, and the retry, which waits longer than kFresh, gets a checked one.
  [[nodiscard]] std::pair<std::shared_ptr<Conn>, Error> Get(std::stop_token ctx,
                                                            Deadline cap = kNoDeadline,
                                                            bool retried = false) {
    // Waiting for a free connection is bounded: the read time-out and 1 s.
    auto deadline =
        Min(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::max(opts_.ReadTimeout, Duration::zero()) + std::chrono::seconds(1)),
            cap);
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_) return {nullptr, ErrClosed()};
      if (ctx.stop_requested()) return {nullptr, ErrCanceled()};
      while (!idle_.empty()) {
        Idle it = std::move(idle_.back());
        idle_.pop_back();
        const auto now = std::chrono::steady_clock::now();
        if (opts_.IdleTimeout > Duration::zero() && now - it.since > opts_.IdleTimeout) {
          --total_;
          ++stale_;
          continue;
        }
        const bool fresh = retried && now - it.since < kFresh;
        // A server that restarted or closed the connection meanwhile.
        if (!fresh && !it.conn->Idle()) {
          --total_;
          ++stale_;
          continue;
        }
        ++hits_;
        return {std::move(it.conn), nullptr};
      }
      if (total_ < opts_.PoolSize) {
        ++total_;
        ++misses_;
        lock.unlock();
        auto [conn, err] = Dial(ctx, cap);
        if (err) {
          lock.lock();
          --total_;
          freed_.notify_one();
        }
        return {conn, err};
      }
      if (freed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        ++timeouts_;
        return {nullptr, ErrPoolTimeout()};
      }
    }
  }

  // Returns true when the connection was dropped (broken or closed pool).
  bool Put(std::shared_ptr<Conn> conn) {
    bool dropped = false;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      if (conn->broken() || closed_) {
        --total_;
        dropped = true;
      } else {
        idle_.push_back({std::move(conn), now});
      }
    }
    freed_.notify_one();
    return dropped;
  }

  // Dials one idle connection ahead when fewer than `want` are idle and the pool has room.
  // True when one was added.
  bool FillOne(std::stop_token st, int64_t want) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || static_cast<int64_t>(idle_.size()) >= want || total_ >= opts_.PoolSize) {
        return false;
      }
      ++total_;
    }
    auto [conn, err] = Dial(st);
    if (err) {
      std::lock_guard lock(mu_);
      --total_;
      return false;
    }
    Put(std::move(conn));
    return true;
  }

  void AddStats(PoolStats* s) const {
    s->Hits += hits_;
    s->Misses += misses_;
    s->Timeouts += timeouts_;
    s->StaleConns += stale_;
    std::lock_guard lock(mu_);
    s->TotalConns += static_cast<uint32_t>(total_);
    s->IdleConns += static_cast<uint32_t>(idle_.size());
  }

  void Close() {
    std::vector<Idle> idle;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      idle.swap(idle_);
      total_ -= static_cast<int64_t>(idle.size());
    }
    freed_.notify_all();
  }

 private:
  const Options& opts_;
  std::string addr_, host_, port_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  struct Idle {
    std::shared_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Idle> idle_;
  int64_t total_ = 0;
  bool closed_ = false;
  std::atomic<uint32_t> hits_{0}, misses_{0}, timeouts_{0}, stale_{0};
};

// Which master serves each slot.
struct SlotMap {
  std::vector<std::shared_ptr<Node>> masters;
  std::array<int16_t, kSlots> owner;  // index into masters, -1 when no node serves the slot
};

// One write of the commands and their replies on a pooled connection of the node.
Error Exchange(Node& node, Conn& conn, const Options& opts, const std::string& payload, size_t n,
               std::vector<Reply>* out, std::stop_token ctx, Deadline cap = kNoDeadline);

void Pause(std::stop_token ctx, std::chrono::milliseconds d);

// Sends payload, n commands, on a connection of node, trying again what got no answer.
[[nodiscard]] std::pair<std::vector<Reply>, Error> ExchangeRetrying(Node& node, const Options& opts,
                                                                    const std::string& payload,
                                                                    size_t n, std::stop_token ctx);

}  // namespace tarn::redis
