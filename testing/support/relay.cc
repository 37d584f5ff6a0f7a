/*
 * Forwards TCP bytes between clients and one server from a single poll thread, and lets a test
 * break that traffic on command. Start opens the wake pipe and the listener, then launches Loop,
 * which does the socket work from there on. A control call goes through Run: it leaves a command
 * under mu_, writes a byte to the pipe to end the poll, and sleeps until Loop has carried the
 * command out. Each client taken gets its own connection to the upstream, with one bounded buffer
 * per direction that Fill loads and Drain empties.
 */
#include "testing/support/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace tarn::testenv {

namespace {

constexpr size_t kBuffer = 64 * 1024;  // per direction of a connection

// Closes with a reset, as a crashed peer or a cut cable would look to the other end.
void Reset(int& fd) {
  if (fd < 0) return;
  // Lingering on with a time of zero makes close drop unsent data and send RST instead of FIN.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
  // The -1 makes a second Reset a no-op, so CutAll can follow a cut of the clients alone, and poll
  // skips the entry.
  fd = -1;
}

bool ParseAddr(const std::string& addr, sockaddr_in* sa) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  *sa = {};
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  std::string host = addr.substr(0, colon);
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  return ::inet_pton(AF_INET, host.c_str(), &sa->sin_addr) == 1;
}

int Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets Accept bind the same port again while connections from before the Refuse linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 512) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class Read { kMore, kEnd, kBroken };

// Moves what src has into buf (up to kBuffer).
Read Fill(int src, std::string& buf) {
  char chunk[16 * 1024];
  // The buffer never grows past kBuffer, so the subtraction cannot wrap. With 60 KiB waiting, room
  // is 4 KiB, not the whole chunk. A full buffer must not reach recv: asked for zero bytes it
  // returns 0, which would read as the peer's end.
  const size_t room = std::min(sizeof chunk, kBuffer - buf.size());
  if (room == 0) return Read::kMore;  // full: read once what is there went on
  const ssize_t n = ::recv(src, chunk, room, 0);
  if (n > 0) {
    buf.append(chunk, static_cast<size_t>(n));
    return Read::kMore;
  }
  if (n == 0) return Read::kEnd;
  return errno == EAGAIN || errno == EINTR ? Read::kMore : Read::kBroken;
}

// Writes what it can of buf to dst; the count written, -1 on an error.
ssize_t Drain(int dst, std::string& buf) {
  const ssize_t n = ::send(dst, buf.data(), buf.size(), MSG_NOSIGNAL);
  if (n > 0) {
    buf.erase(0, static_cast<size_t>(n));
    return n;
  }
  // A full socket or a signal counts as 0 written and is tried again later. An empty buf would end
  // up as -1 here, so the loop asks for POLLOUT only when bytes wait.
  return n < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : -1;
}

}  // namespace

// No lock guards these: Start sets them up before the thread exists, Loop alone changes them while
// it runs, and the destructor tears them down after the join.
struct Relay::Impl {
  struct Conn {
    int client = -1, server = -1;
    std::string up, down;  // bytes on their way to the server, to the client
    bool clientEnded = false, serverEnded = false;
  };
  int listener = -1;
  int wake[2] = {-1, -1};
  std::vector<Conn> conns;
  Mode mode = Mode::kFlow;

  void CutAll() {
    for (auto& c : conns) {
      Reset(c.client);
      Reset(c.server);
    }
    conns.clear();
  }
};

Relay::Relay(Options o) : o_(std::move(o)), impl_(new Impl), upstream_(o_.upstream) {}

Relay::~Relay() {
  {
    std::lock_guard l(mu_);
    // Set before the byte is written, so that the loop, once woken, is sure to see it.
    stop_ = true;
  }
  if (impl_->wake[1] >= 0) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->wake[1], &b, 1);
  }
  if (loop_.joinable()) loop_.join();
  impl_->CutAll();
  if (impl_->listener >= 0) ::close(impl_->listener);
  for (int fd : impl_->wake) {
    if (fd >= 0) ::close(fd);
  }
  delete impl_;
}

bool Relay::Start() {
  if (::pipe2(impl_->wake, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  if (o_.port != 0) {
    impl_->listener = Listen(o_.port);
    port_ = o_.port;
  } else {
    // Below the kernel's range for outgoing connections: the port can be had back after Refuse.
    std::mt19937 pick(std::random_device{}());
    for (int i = 0; i < 200 && impl_->listener < 0; ++i) {
      // Gives 20000 to 31999: a remainder of 11999 is the highest port tried. A port already taken
      // just costs one of the 200 tries.
      port_ = 20000 + static_cast<int>(pick() % 12000);
      impl_->listener = Listen(port_);
    }
  }
  if (impl_->listener < 0) return false;
  loop_ = std::thread([this] { Loop(); });
  return true;
}

std::string Relay::LastUnreached() const {
  std::lock_guard l(mu_);
  return lastUnreached_;
}

void Relay::SetUpstream(const std::string& addr) {
  std::lock_guard l(mu_);
  upstream_ = addr;
}

void Relay::Refuse() { Run(Command::kRefuse); }
bool Relay::Accept() { return Run(Command::kAccept); }
void Relay::Cut() { Run(Command::kCut); }
void Relay::CutClients() { Run(Command::kCutClients); }
void Relay::Stall() { Run(Command::kMode, Mode::kStall); }
void Relay::HoldReplies() { Run(Command::kMode, Mode::kHoldReplies); }
void Relay::Flow() { Run(Command::kMode, Mode::kFlow); }

bool Relay::Run(Command c, Mode m) {
  // Held for the whole call, so a second caller cannot overwrite pending_ before the loop has run
  // it.
  std::lock_guard one(calls_);
  std::unique_lock l(mu_);
  if (!loop_.joinable()) return false;
  pending_ = c;
  pendingMode_ = m;
  // With one command outstanding at a time, the next increment of ran_ is this one's: if ran_ is
  // 4, the wait ends at 5. The loop needs mu_ to run it, and gets it only when the wait lets go.
  const uint64_t want = ran_ + 1;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->wake[1], &b, 1);
  done_.wait(l, [&] { return ran_ >= want || stop_; });
  return pendingOk_;
}

void Relay::Loop() {
  Impl& im = *impl_;
  std::vector<pollfd> fds;
  for (;;) {
    // Rebuilt every round with fixed places: 0 the wake pipe, 1 the listener, then client and
    // server of each connection in the order of conns.
    fds.clear();
    fds.push_back({im.wake[0], POLLIN, 0});
    const bool accepting = im.listener >= 0 && im.mode != Mode::kStall;
    // poll ignores a negative descriptor, so the entry keeps its place while closed or stalled.
    // During a stall new clients wait in the kernel's backlog.
    fds.push_back({accepting ? im.listener : -1, POLLIN, 0});
    const bool upFlows = im.mode != Mode::kStall;
    const bool downFlows = im.mode == Mode::kFlow;
    for (auto& c : im.conns) {
      short cev = 0, sev = 0;
      // A full buffer stops the reading, and TCP then holds the sender back.
      if (upFlows && !c.clientEnded && c.up.size() < kBuffer) cev |= POLLIN;
      if (downFlows && !c.down.empty()) cev |= POLLOUT;
      if (downFlows && !c.serverEnded && c.down.size() < kBuffer) sev |= POLLIN;
      if (upFlows && !c.up.empty()) sev |= POLLOUT;
      fds.push_back({c.client, cev, 0});
      fds.push_back({c.server, sev, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }

    if (fds[0].revents != 0) {
      char drain[64];
      while (::read(im.wake[0], drain, sizeof drain) > 0) {
      }
      std::lock_guard l(mu_);
      if (stop_) {
        done_.notify_all();
        return;
      }
      if (pending_ != Command::kNone) {
        bool ok = true;
        switch (pending_) {
          case Command::kRefuse:
            if (im.listener >= 0) ::close(im.listener);
            im.listener = -1;
            im.CutAll();
            break;
          case Command::kAccept:
            if (im.listener < 0) im.listener = Listen(port_);
            ok = im.listener >= 0;
            break;
          case Command::kCut:
            im.CutAll();
            break;
          case Command::kCutClients:
            for (auto& c : im.conns) {
              Reset(c.client);
              // The up buffer is left alone, so request bytes already taken still reach the
              // server.
              c.clientEnded = true;
              c.down.clear();
            }
            break;
          case Command::kMode:
            im.mode = pendingMode_;
            break;
          case Command::kNone:
            break;
        }
        pendingOk_ = ok;
        pending_ = Command::kNone;
        ++ran_;
        done_.notify_all();
      }
      continue;  // the sets polled may have changed
    }

    if (fds[1].revents & POLLIN) {
      for (;;) {
        int client = ::accept4(im.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // The listener does not block, so this loop empties the backlog and ends on the first
        // failure.
        if (client < 0) break;
        ++accepted_;
        std::string upstream;
        {
          // Copied out so that mu_ is not held during the connect.
          std::lock_guard l(mu_);
          upstream = upstream_;
        }
        sockaddr_in to{};
        // Left blocking so that connect gives its result here; it is made non-blocking once
        // connected.
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = server >= 0 && ParseAddr(upstream, &to);
        if (ok && !o_.sourceHost.empty()) {
          sockaddr_in from{};
          // The port stays 0, which lets the kernel choose one for each connection.
          from.sin_family = AF_INET;
          ok = ::inet_pton(AF_INET, o_.sourceHost.c_str(), &from.sin_addr) == 1 &&
               ::bind(server, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
        }
        // A loopback connect is answered at once: taken, or refused.
        ok = ok && ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        if (!ok) {
          const int why = errno;
          ++unreached_;
          {
            std::lock_guard l(mu_);
            lastUnreached_ = upstream + ": " + std::strerror(why);
          }
          Reset(server);
          // The kernel had already completed this client's connect, so an unreachable server shows
          // up as a reset, not a refusal.
          Reset(client);
          continue;
        }
        ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
        Impl::Conn c;
        c.client = client;
        c.server = server;
        im.conns.push_back(std::move(c));
      }
    }

    // Connections taken above have no entry in fds: they are served from the next round on.
    const size_t polled = (fds.size() - 2) / 2;
    // With 6 entries in fds, polled is 2, and connection 1 has entries 4 and 5. Nothing may be
    // erased from conns inside this loop, or the indexes would no longer match.
    for (size_t i = 0; i < polled; ++i) {
      auto& c = im.conns[i];
      const short cre = fds[2 + 2 * i].revents, sre = fds[3 + 2 * i].revents;
      bool broken = false;
      // A reset on one side is passed on as a reset.
      if (cre & (POLLIN | POLLHUP | POLLERR)) {
        const Read r = Fill(c.client, c.up);
        c.clientEnded = r != Read::kMore;
        broken = r == Read::kBroken;
      }
      if (sre & (POLLIN | POLLHUP | POLLERR)) {
        const Read r = Fill(c.server, c.down);
        c.serverEnded = r != Read::kMore;
        broken = broken || r == Read::kBroken;
        // Emptying it each time also keeps room for the next read, so the server is not held back
        // by answers nobody takes.
        if (c.client < 0) c.down.clear();  // its client was cut: answers go nowhere
      }
      if ((sre & POLLOUT) && c.server >= 0) {
        const ssize_t n = Drain(c.server, c.up);
        if (n < 0) broken = true;
        bytesUp_ += n > 0 ? n : 0;
      }
      if ((cre & POLLOUT) && c.client >= 0 && Drain(c.client, c.down) < 0) broken = true;
      // An end is passed on once what came before it is through.
      if (c.clientEnded && c.up.empty() && c.server >= 0 && c.client >= 0) {
        ::shutdown(c.server, SHUT_WR);
      }
      // Only the writing half closes: a client that still has something to send can go on.
      if (c.serverEnded && c.down.empty() && c.client >= 0) ::shutdown(c.client, SHUT_WR);
      const bool through = c.up.empty() && c.down.empty();
      if (broken || (c.clientEnded && c.serverEnded && through) ||
          (c.client < 0 && c.serverEnded)) {
        Reset(c.client);
        Reset(c.server);
      }
    }
    // Connections with just the client cut stay, since their server side is still open.
    std::erase_if(im.conns, [](const Impl::Conn& c) { return c.client < 0 && c.server < 0; });
  }
}

}  // namespace tarn::testenv
