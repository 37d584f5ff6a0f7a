/*
 * Draws random ports from 20000 to 31999 and keeps the first one whose lock file it can lock and
 * which can be bound on loopback. The open descriptor is the claim itself: a move hands it over,
 * and closing it drops the lock. The lock files stay in their directory for later claims.
 */
#include "testing/conservation/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <utility>

namespace conservation {

namespace {

constexpr char kClaims[] = "/tmp/tarn-port-claims";
// Below 32768, where the kernel takes no outgoing connection's port.
constexpr int kLow = 20000, kSpan = 12000;

// The probe's socket is closed before returning, so the claimed port stays bindable by the program
// meant for it.
bool Free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

PortClaim::~PortClaim() {
  if (lock_ >= 0) ::close(lock_);
}

PortClaim::PortClaim(PortClaim&& o) noexcept
    : port_(std::exchange(o.port_, 0)), lock_(std::exchange(o.lock_, -1)) {}

PortClaim& PortClaim::operator=(PortClaim&& o) noexcept {
  if (this != &o) {
    if (lock_ >= 0) ::close(lock_);
    port_ = std::exchange(o.port_, 0);
    lock_ = std::exchange(o.lock_, -1);
  }
  return *this;
}

PortClaim PortClaim::Take() {
  ::mkdir(kClaims, 01777);
  // Seeded apart in every process: runs started together try other ports first.
  std::mt19937 pick(std::random_device{}());
  // A port locked by another claim, even one of this process, costs one try. After 200 tries the
  // claim comes back empty, its port 0.
  for (int i = 0; i < 200; ++i) {
    const int port = kLow + static_cast<int>(pick() % kSpan);
    const std::string path = std::string(kClaims) + "/" + std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !Free(port)) {
      ::close(fd);
      continue;
    }
    PortClaim c;
    c.port_ = port;
    c.lock_ = fd;
    return c;
  }
  return {};
}

}  // namespace conservation
