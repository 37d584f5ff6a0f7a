/*
 * Opens the listening sockets of one address and runs the loop that takes connections off them.
 * Open fills sockets_ and creates the eventfd wake_; Run polls both, so it comes after a
 * successful Open. A socket whose fd is -1 is closed for the moment, and Run binds it again on the
 * address kept beside it. Nothing here takes a lock while Run changes the descriptors, so Run must
 * have returned before the object is destroyed.
 */
#include "tarn/transport/grpc/listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tarn/core/net/net.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::transport::grpc {

Listener::Listener(std::string listen) : listen_(std::move(listen)) {}

Listener::~Listener() {
  for (auto& s : sockets_) {
    if (s.fd >= 0) ::close(s.fd);
  }
  if (wake_ >= 0) ::close(wake_);
}

// Sets s.fd only once bind and listen have worked, so after a failure the socket still counts as
// closed. The descriptor must be non-blocking: Run accepts until EAGAIN.
std::string Listener::OpenOne(Socket& s) {
  int fd = ::socket(s.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  int one = 1, v6only = s.dualStack ? 0 : 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (s.addr.ss_family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&s.addr), s.len) != 0) {
    // The text is made before close, which may change errno.
    std::string err = std::string("bind: ") + std::strerror(errno);
    ::close(fd);
    return err;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    std::string err = std::string("listen: ") + std::strerror(errno);
    ::close(fd);
    return err;
  }
  // The port it got: a socket opened again takes the same one.
  s.len = sizeof s.addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s.addr), &s.len);
  s.fd = fd;
  return "";
}

Error Listener::Open() {
  auto fail = [&](const std::string& why) {
    for (auto& s : sockets_) {
      if (s.fd >= 0) ::close(s.fd);
    }
    sockets_.clear();
    return NewTextError("listen tcp " + listen_ + ": " + why);
  };
  auto [host, port, err] = net::SplitHostPort(listen_);
  if (err) return err;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  const bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";
  if (wildcard) {
    // Both families on one socket where IPv6 is there, else IPv4 alone.
    hints.ai_family = AF_INET6;
    hints.ai_flags |= AI_NUMERICHOST;
    host = host == "0.0.0.0" || host.empty() ? "::" : host;
  }
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return fail(std::string("resolve: ") + ::gai_strerror(rc));
  }
  std::string why;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Socket s;
    std::memcpy(&s.addr, ai->ai_addr, ai->ai_addrlen);
    s.len = ai->ai_addrlen;
    s.dualStack = wildcard;
    // With a fixed port, binding a repeated address would report it as in use and fail the whole
    // Open.
    bool seen = std::any_of(sockets_.begin(), sockets_.end(), [&](const Socket& o) {
      return o.len == s.len && std::memcmp(&o.addr, &s.addr, s.len) == 0;
    });
    if (seen) continue;
    std::string e = OpenOne(s);
    if (e.empty()) {
      sockets_.push_back(s);
      continue;
    }
    why = e;
    // Leaving the loop keeps this error in why, so Open fails below even if another address was
    // opened.
    if (e.find(std::strerror(EADDRINUSE)) != std::string::npos) break;  // the port is taken
  }
  ::freeaddrinfo(res);
  // Where "::" can't be opened, IPv4 is tried alone, but not when the port was taken.
  if (wildcard && sockets_.empty() && why.find(std::strerror(EADDRINUSE)) == std::string::npos) {
    Socket s;
    auto* in = reinterpret_cast<sockaddr_in*>(&s.addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    s.len = sizeof(sockaddr_in);
    why = OpenOne(s);
    if (why.empty()) sockets_.push_back(s);
  }
  // Any other error is tolerated while one socket is open: a host with an unusable IPv6 address
  // and a working IPv4 one still listens.
  if (!why.empty() &&
      (sockets_.empty() || why.find(std::strerror(EADDRINUSE)) != std::string::npos)) {
    return fail(why);
  }
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  return nullptr;
}

// Asks the kernel, so a listener on ":0" reports the port it was given; 0 also while the first
// socket is closed.
int Listener::Port() const {
  if (sockets_.empty() || sockets_[0].fd < 0) return 0;
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(sockets_[0].fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Nothing reads the eventfd, so after one Wake it stays readable: a Wake that comes before the
// poll is not lost. The stop must be requested first, or Run would find no stop and poll again
// without ever sleeping.
void Listener::Wake() {
  if (wake_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

// Polls only the eventfd, so a stop cuts the delay short. The loop goes on after an interrupted
// poll until the deadline.
bool Listener::Pause(std::stop_token& stop, std::chrono::milliseconds delay) {
  pollfd p{wake_, POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + delay;
  while (!stop.stop_requested()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return false;
}

void Listener::Run(std::stop_token stop, const std::function<void(int, int)>& take) {
  std::chrono::milliseconds delay{0};
  int64_t failed = 0;
  std::vector<pollfd> polled;
  std::vector<Socket*> owners;
  while (!stop.stop_requested()) {
    // Entry 0 is the eventfd and has no owner; from 1 on, polled[i] belongs to owners[i]. The
    // pointers stay valid because Run never adds or removes sockets.
    polled.assign(1, pollfd{wake_, POLLIN, 0});
    owners.assign(1, nullptr);
    bool closed = false;
    for (auto& s : sockets_) {
      if (s.fd < 0) {
        closed = true;
        continue;
      }
      polled.push_back(pollfd{s.fd, POLLIN, 0});
      owners.push_back(&s);
    }
    // A socket waiting to be opened again is retried after the back-off.
    int timeout = closed ? static_cast<int>(std::max(delay, firstDelay).count()) : -1;
    int n = ::poll(polled.data(), polled.size(), timeout);
    if (stop.stop_requested()) break;
    // After EINTR the code goes on: revents are still zero, so nothing is accepted.
    if (n < 0 && errno != EINTR) {
      log::Errorf("grpc server %s: poll failed: %s", listen_, std::strerror(errno));
      if (!Pause(stop, maxDelay)) break;
      continue;
    }
    bool backOff = false;
    for (size_t i = 1; i < polled.size() && !backOff; ++i) {
      if (polled[i].revents == 0) continue;
      Socket& s = *owners[i];
      while (true) {
        int fd = accept(s.fd);
        if (fd >= 0) {
          if (failed > 0) {
            log::Infof("grpc server %s: accepting again after %d failed accepts", listen_, failed);
            failed = 0;
            delay = std::chrono::milliseconds(0);
          }
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          take(s.fd, fd);
          continue;
        }
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if (net::AcceptErrorPasses(e)) continue;
        ++failed;
        // Gives 5, 10, 20 and so on to 640 ms, then 1000; only a successful accept sets it back to
        // zero.
        delay = delay.count() == 0 ? firstDelay : std::min(delay * 2, maxDelay);
        if (net::AcceptErrorExhausted(e)) {
          log::Errorf("grpc server %s: accept failed: %s; retrying in %s", listen_,
                      std::strerror(e), xfmt::DurationString(delay));
        } else {
          log::Errorf("grpc server %s: listener failed: %s; opening it again in %s", listen_,
                      std::strerror(e), xfmt::DurationString(delay));
          ::close(s.fd);
          s.fd = -1;
        }
        // Sockets not yet looked at lose nothing: poll reports them again after the pause.
        backOff = true;
        break;
      }
    }
    if (backOff && !Pause(stop, delay)) break;
    for (auto& s : sockets_) {
      if (s.fd >= 0) continue;
      if (std::string e = OpenOne(s); !e.empty()) {
        // delay can be zero here, when another socket's accept reset it, hence the lower bound.
        delay = std::min(std::max(delay * 2, firstDelay), maxDelay);
        log::Errorf("grpc server %s: opening the listener again failed: %s; retrying in %s",
                    listen_, e, xfmt::DurationString(delay));
      } else {
        log::Infof("grpc server %s: listener open again", listen_);
      }
    }
  }
}

}  // namespace tarn::transport::grpc
