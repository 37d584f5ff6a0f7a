/*
 * Relays TCP connections from a loopback port to an upstream address and delays the bytes in both
 * directions. One thread accepts clients; relay dials the upstream for each and starts two Pump
 * threads, one per direction, each with its own queue of held chunks. The threads watch stopping_,
 * and Stop joins them before it closes the sockets they share. Start must succeed before Addr
 * gives a usable port.
 */
#include "testing/support/delay_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

namespace tarn::testenv {
namespace {

using Clock = std::chrono::steady_clock;

Error Errno(const std::string& what) {
  return NewTextError("relay: " + what + ": " + std::strerror(errno));
}

// Writes all of data; false once the peer has gone.
bool WriteAll(int fd, const char* data, size_t n) {
  // send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
  // turns a vanished peer into an error instead of a SIGPIPE that would end the process.
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Takes a numeric IPv4 address and a port, and returns a connected socket that the caller owns, or
// -1.
int Dial(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Without this the kernel may hold small writes back for an acknowledgement, adding latency beyond
// the set delay.
void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// One direction of a connection: reads from `from` as bytes come, holds each read for the delay,
// then writes it to `to`, in order. Ends at the end of `from` (passing the end on once what it
// holds is written) or when `to` fails.
struct DelayRelay::Pump {
  // Both pumps of a connection use the same two sockets, so neither closes them. stopping and
  // passes point into the relay, which must outlive the pump's thread.
  int from, to;
  std::chrono::microseconds delay;
  const std::atomic<bool>& stopping;
  std::atomic<size_t>* passes;  // counts the reads held; none for the server's answers

  void Run() {
    struct Chunk {
      Clock::time_point due;
      std::string bytes;
    };
    // Every chunk gets the same delay, so the front is the earliest due. With 1.5 ms, reads at 0
    // and 1 ms leave at 1.5 and 2.5 ms.
    std::deque<Chunk> held;
    bool ended = false;
    char buf[64 * 1024];
    while (!stopping.load()) {
      const auto now = Clock::now();
      while (!held.empty() && held.front().due <= now) {
        if (!WriteAll(to, held.front().bytes.data(), held.front().bytes.size())) return;
        held.pop_front();
      }
      // Only the write side is shut, so the answers in the other direction can still flow.
      if (ended && held.empty()) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      // Wake for the next due chunk, for new bytes, or every 100 ms to see a stop.
      auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(100));
      if (!held.empty()) wait = std::min(wait, held.front().due - now);
      wait = std::max(wait, std::chrono::nanoseconds(0));
      // A chunk due in 1.5 ms gives 0 s and 1500000 ns; poll would have to round that to whole
      // milliseconds.
      timespec ts{static_cast<time_t>(wait.count() / 1000000000),
                  static_cast<long>(wait.count() % 1000000000)};
      // At its end a socket counts as readable at once, so POLLIN is dropped then to let the wait
      // last until the next chunk is due.
      pollfd p{from, static_cast<short>(ended ? 0 : POLLIN), 0};
      int r = ::ppoll(&p, 1, &ts, nullptr);
      if (r < 0 && errno != EINTR) return;
      if (r <= 0 || ended) continue;
      ssize_t n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // A read error is treated like the end: what is already held still goes out first.
      if (n <= 0) {
        ended = true;
        continue;
      }
      // The clock is read again because the wait may have made now up to 100 ms old.
      held.push_back({Clock::now() + delay, std::string(buf, static_cast<size_t>(n))});
      if (passes) passes->fetch_add(1);
    }
  }
};

DelayRelay::DelayRelay(std::string upstream, std::chrono::microseconds rtt)
    : upstream_(std::move(upstream)), half_(rtt / 2) {}

DelayRelay::~DelayRelay() { Stop(); }

// Port 0 lets the kernel pick a free one, which getsockname reads back. The accepting thread
// starts last, once listen_ and port_ are set.
Error DelayRelay::Start() {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) return Errno("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listen_, 128) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // Built before the close, which could overwrite errno.
    Error err = Errno("listen");
    ::close(listen_);
    listen_ = -1;
    return err;
  }
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return nullptr;
}

std::string DelayRelay::Addr() const { return "127.0.0.1:" + std::to_string(port_); }

void DelayRelay::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listen_, POLLIN, 0};
    // The 100 ms limit lets the loop notice stopping_ when no client comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    relay(client);
  }
}

// Takes over client: it is closed here if the dial fails, and otherwise stays open with server
// until Stop.
void DelayRelay::relay(int client) {
  int server = Dial(upstream_);
  if (server < 0) {
    ::close(client);
    return;
  }
  NoDelay(client);
  NoDelay(server);
  std::lock_guard l(mu_);
  fds_.push_back(client);
  fds_.push_back(server);
  threads_.emplace_back([this, client, server] {
    Pump{client, server, half_, stopping_, &passes_}.Run();
  });
  threads_.emplace_back([this, client, server] {
    Pump{server, client, half_, stopping_, nullptr}.Run();
  });
}

// Only the first call does the work, and stopping_ is never reset. The acceptor is joined first so
// that no connection can be added after the lists are taken.
void DelayRelay::Stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_ >= 0) ::close(listen_);
  listen_ = -1;
  std::vector<std::thread> threads;
  std::vector<int> fds;
  {
    std::lock_guard l(mu_);
    threads.swap(threads_);
    fds.swap(fds_);
  }
  // The shutdown wakes pumps blocked in a send or a wait. Closing comes after the joins, or a
  // descriptor number could be reused while a pump still works with it.
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : threads) t.join();
  for (int fd : fds) ::close(fd);
}

}  // namespace tarn::testenv
