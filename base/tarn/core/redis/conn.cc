/*
 * Speaks the Redis wire protocol over one socket: commands are framed as length-prefixed strings,
 * and replies are cut out of the incoming bytes by the reader. Dial sets up the wake descriptor,
 * socket, optional TLS and reader before it hands the connection out; a Write is then followed by
 * one Read per expected reply, with sent_ telling Read that an answer is still on its way. Waits
 * are a poll on socket and wake descriptor together, save for the plain-TCP recv in ReadBlocking,
 * and Interrupt ends either kind from another thread. A failed Write or Read marks the connection
 * broken, since its place in the stream is no longer known.
 */
#include "tarn/core/redis/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace tarn::redis {
namespace {

// Takes errno as an argument, so it is read before the string building here can change it.
Error SysError(const char* what, int err) {
  return NewTextError(std::string(what) + ": " + std::strerror(err));
}

Error SslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  if (e == 0) return NewTextError(std::string(what) + ": tls failure");
  ERR_error_string_n(e, buf, sizeof buf);
  // Drops the rest of this thread's error queue: SSL_get_error looks at that queue, and a leftover
  // entry would be blamed on a later call.
  ERR_clear_error();
  return NewTextError(std::string(what) + ": " + buf);
}

}  // namespace

namespace {

// Appends one length header: kind '$' with n = 5 gives "$5\r\n".
void AppendLength(std::string& out, char kind, size_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;  // 24 digits hold any size_t
  out += kind;
  out.append(digits, end);
  out.append("\r\n", 2);
}

}  // namespace

// {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Lengths are counted in bytes, so
// arguments may hold line breaks or zero bytes without escaping.
Error AppendCommand(std::string* out, const Argv& argv) {
  if (argv.empty()) return NewTextError("redis: empty command");
  // An estimate that spares regrowth, not a limit: the example above reserves 16 + 19 + 17 = 52
  // bytes and uses 20.
  size_t need = 16;
  for (const auto& a : argv) need += a.size() + 16;
  out->reserve(out->size() + need);
  AppendLength(*out, '*', argv.size());
  for (const auto& a : argv) {
    AppendLength(*out, '$', a.size());
    out->append(a);
    out->append("\r\n", 2);
  }
  return nullptr;
}

std::pair<std::string, Error> Format(const Argv& argv) {
  std::string out;
  if (Error err = AppendCommand(&out, argv)) return {{}, err};
  return {std::move(out), nullptr};
}

Conn::~Conn() {
  // SSL_free leaves the descriptor open, because SSL_set_fd does not hand over its ownership; the
  // close below is the only one.
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

void Conn::Interrupt() {
  broken_ = true;
  // Set before the wake-ups below, so that a woken waiter finds the flag and reports the
  // interruption, not an end of stream.
  interrupted_ = true;
  if (wake_ >= 0) {
    uint64_t one = 1;
    // The count is not read back anywhere, so the descriptor stays readable and later polls return
    // at once too.
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }
  // A blocking recv ends with the socket's shut-down.
  if (blocking_.load(std::memory_order_acquire)) ::shutdown(fd_, SHUT_RDWR);
}

bool Conn::Idle() const {
  if (broken_ || fd_ < 0) return false;
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // Only "would block" means open and quiet. A result of 0 is the server's close, and 1 is an
  // unread byte that the next command would take for its own answer.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// False means that nothing was read and the caller must poll instead. True leaves recv's result in
// *n and its errno for the caller to judge.
bool Conn::ReadBlocking(char* buf, size_t size, Deadline deadline, ssize_t* n) {
  using Clock = std::chrono::steady_clock;
  // A time-out under this is not worth a system call of its own to set.
  constexpr auto kShortest = std::chrono::milliseconds(10);
  // Without a deadline there is nothing to derive a time-out from, and left * 9 would overflow.
  if (!blocking_.load(std::memory_order_relaxed) || deadline == kNoDeadline) return false;
  const auto left = deadline - Clock::now();
  // With 3 s left the time-out becomes 2.7 s; the next command with 3 s left finds 2.7 s short
  // enough and skips the system call. With 11 ms left, 9.9 ms is under kShortest and the poll is
  // used.
  if (rcvTimeout_ <= Clock::duration::zero() || rcvTimeout_ > left) {
    // The recv may wait no longer than the deadline allows; a little less, so that the next
    // commands' deadlines (as far off as this one) find it short enough without setting it again.
    const auto want = left * 9 / 10;
    if (want < kShortest) return false;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(want).count();
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    rcvTimeout_ = std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(us));
  }
  *n = ::recv(fd_, buf, size, 0);
  return true;
}

// Success means that poll reported something on the socket, which may also be an error or hang-up;
// the caller's next socket call brings that out.
Error Conn::Wait(short events, Deadline deadline, const std::stop_token& ctx) {
  while (true) {
    if (interrupted_) return ctx.stop_requested() ? ErrCanceled() : ErrClosed();
    int timeout = -1;
    if (deadline != kNoDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ErrTimeout();
      // Round up so that a deadline a fraction of a millisecond away is not spun on.
      timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("poll", errno);
    }
    // Looked at before the socket, so an interruption wins when both are ready.
    if (fds[1].revents) return ctx.stop_requested() ? ErrCanceled() : ErrClosed();
    if (n == 0) continue;  // the deadline check above ends the wait
    if (fds[0].revents) return nullptr;
  }
}

std::pair<std::shared_ptr<Conn>, Error> Conn::Dial(const std::string& host, const std::string& port,
                                                   const TLSContext& tls, Deadline deadline,
                                                   std::stop_token ctx) {
  std::shared_ptr<Conn> c(new Conn());
  // Made before the stop callback is registered: a token already stopped runs Interrupt right
  // there, and it needs this descriptor.
  c->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->wake_ < 0) return {nullptr, SysError("eventfd", errno)};
  // The raw pointer stays valid because wake is declared after c and so destroyed first, and its
  // destructor waits for a callback running on another thread.
  std::stop_callback wake(ctx, [raw = c.get()] { raw->Interrupt(); });

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return {nullptr, NewTextError("dial tcp " + host + ":" + port + ": " + gai_strerror(rc))};
  }
  Error last = NewTextError("dial tcp " + host + ":" + port + ": no address");
  // Tries the addresses in the resolver's order under one shared deadline; if none connects, the
  // last error is returned.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = SysError("socket", errno);
      continue;
    }
    c->fd_ = fd;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 || errno == EINPROGRESS) {
      // A non-blocking connect has settled once the socket turns writable; SO_ERROR then holds the
      // outcome, 0 for success.
      Error err = c->Wait(POLLOUT, deadline, ctx);
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (!err && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) {
        last = nullptr;
        break;
      }
      last = err ? err : SysError(("dial tcp " + host + ":" + port).c_str(), soerr);
    } else {
      last = SysError(("dial tcp " + host + ":" + port).c_str(), errno);
    }
    ::close(fd);
    // Forgets the closed number, or the destructor would close it again, perhaps after another
    // thread has been given it.
    c->fd_ = -1;
    // The remaining addresses would meet the same expired deadline or stopped token.
    if (last == ErrTimeout() || last == ErrCanceled()) break;
  }
  ::freeaddrinfo(res);
  if (last) return {nullptr, last};
  int one = 1;
  ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  if (tls) {
    c->ssl_ = SSL_new(tls.get());
    if (!c->ssl_) return {nullptr, SslError("tls")};
    SSL_set_fd(c->ssl_, c->fd_);
    SSL_set_tlsext_host_name(c->ssl_, host.c_str());
    // Verify the server by name (or by address when dialled by address).
    X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl_);
    in6_addr a6;
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      SSL_set1_host(c->ssl_, host.c_str());
    }
    // Makes a certificate that does not verify fail the handshake; like the name check, it must be
    // set before SSL_connect.
    SSL_set_verify(c->ssl_, SSL_VERIFY_PEER, nullptr);
    // On a non-blocking socket the handshake stops whenever it lacks data or buffer space, and the
    // same call is repeated after the wait.
    while (true) {
      int r = SSL_connect(c->ssl_);
      if (r == 1) break;
      int e = SSL_get_error(c->ssl_, r);
      Error err;
      if (e == SSL_ERROR_WANT_READ) {
        err = c->Wait(POLLIN, deadline, ctx);
      } else if (e == SSL_ERROR_WANT_WRITE) {
        err = c->Wait(POLLOUT, deadline, ctx);
      } else {
        return {nullptr, SslError("tls handshake")};
      }
      if (err) return {nullptr, err};
    }
  }
  if (!tls) {
    // Plain TCP: the socket blocks, so that the wait for an answer is the read itself.
    int flags = ::fcntl(c->fd_, F_GETFL);
    if (flags >= 0 && ::fcntl(c->fd_, F_SETFL, flags & ~O_NONBLOCK) == 0) {
      // Release pairs with the acquire in Interrupt, so a thread that sees true also sees fd_. If
      // fcntl fails the flag stays false and answers are awaited by poll.
      c->blocking_.store(true, std::memory_order_release);
    }
  }
  c->reader_ = std::make_unique<ReplyReader>();
  return {c, nullptr};
}

Error Conn::Write(const std::string& data, Deadline deadline, std::stop_token ctx) {
  if (broken_) return ErrClosed();
  std::stop_callback wake(ctx, [this] { Interrupt(); });
  size_t off = 0;
  while (off < data.size()) {
    if (interrupted_) return Fail(ctx.stop_requested() ? ErrCanceled() : ErrClosed());
    Error err;
    if (ssl_) {
      size_t n = 0;
      // After a wait the call is repeated with the same pointer and length, as OpenSSL requires of
      // an unfinished write; off moves only on success.
      int r = SSL_write_ex(ssl_, data.data() + off, data.size() - off, &n);
      if (r == 1) {
        off += n;
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_WRITE)
        err = Wait(POLLOUT, deadline, ctx);
      else if (e == SSL_ERROR_WANT_READ)
        err = Wait(POLLIN, deadline, ctx);
      else
        return Fail(SslError("write"));
    } else {
      // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end
      // the process. MSG_DONTWAIT keeps a blocking socket from outlasting the deadline here.
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        err = Wait(POLLOUT, deadline, ctx);
      else
        return Fail(SysError("write", errno));
    }
    if (err) return Fail(err);
  }
  sent_ = true;
  return nullptr;
}

std::pair<Reply, Error> Conn::Read(Deadline deadline, std::stop_token ctx) {
  if (broken_) return {{}, ErrClosed()};
  std::stop_callback wake(ctx, [this] { Interrupt(); });
  char buf[16384];
  while (true) {
    // Buffered bytes come first: one read may bring several replies to a batch, and the later
    // calls then return without touching the socket.
    auto [reply, perr] = reader_->Next();
    if (perr) return {{}, Fail(perr)};
    if (reply) return {std::move(*reply), nullptr};
    if (interrupted_) return {{}, Fail(ctx.stop_requested() ? ErrCanceled() : ErrClosed())};
    // A server that keeps sending never makes the socket wait: check the clock on every round.
    if (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline) {
      return {{}, Fail(ErrTimeout())};
    }
    if (sent_) {
      // Nothing read since the command went out: wait for the answer instead of first reading
      // an empty socket (a TLS record already taken off the socket is read at once).
      sent_ = false;
      ssize_t n = 0;
      if (!ssl_ && ReadBlocking(buf, sizeof buf, deadline, &n)) {
        if (n > 0) {
          if (Error e = reader_->Feed({buf, static_cast<size_t>(n)})) return {{}, Fail(e)};
          continue;
        }
        // Checked before n == 0, because the shut-down in Interrupt also makes recv return 0 and
        // would pass for the server's EOF.
        if (interrupted_) return {{}, Fail(ctx.stop_requested() ? ErrCanceled() : ErrClosed())};
        if (n == 0) return {{}, Fail(NewTextError("EOF"))};
        // Its time-out (EAGAIN) or a signal: the rest of the wait is the poll's below.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return {{}, Fail(SysError("read", errno))};
        }
        // With sent_ now false, the next round tries a non-blocking recv and then polls: after a
        // 2.7 s time-out under a 3 s deadline, for the last 0.3 s.
        continue;
      }
      if (!ssl_ || SSL_has_pending(ssl_) == 0) {
        if (Error err = Wait(POLLIN, deadline, ctx)) return {{}, Fail(err)};
      }
    }
    Error err;
    if (ssl_) {
      size_t n = 0;
      int r = SSL_read_ex(ssl_, buf, sizeof buf, &n);
      if (r == 1) {
        if (Error e = reader_->Feed({buf, n})) return {{}, Fail(e)};
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ)
        err = Wait(POLLIN, deadline, ctx);
      else if (e == SSL_ERROR_WANT_WRITE)
        err = Wait(POLLOUT, deadline, ctx);
      else if (e == SSL_ERROR_ZERO_RETURN)
        return {{}, Fail(NewTextError("EOF"))};
      else
        return {{}, Fail(SslError("read"))};
    } else {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (Error e = reader_->Feed({buf, static_cast<size_t>(n)})) return {{}, Fail(e)};
        continue;
      }
      if (n == 0) return {{}, Fail(NewTextError("EOF"))};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        err = Wait(POLLIN, deadline, ctx);
      else
        return {{}, Fail(SysError("read", errno))};
    }
    // A time-out breaks the connection too: the late reply would otherwise be read as the answer
    // to the next command.
    if (err) return {{}, Fail(err)};
  }
}

}  // namespace tarn::redis
