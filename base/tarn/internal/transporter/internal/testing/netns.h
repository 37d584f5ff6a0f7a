// A network of a test's own, for hosts that loopback IPv4 cannot stand for (IPv6 addresses of
// one /64, link-local addresses with their zone).
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace tarn::transporter::testing {

// Moves the calling thread, and the threads it starts from then on, into a new network namespace
// whose loopback is up and also holds the IPv6 addresses given (each with a /64 prefix). Nothing
// sent there leaves it. The reason when that is not possible (no CAP_SYS_ADMIN, say); empty on
// success. A thread enters once: later calls add the addresses in the namespace it is in.
inline std::string EnterOwnNetwork(const std::vector<std::string>& v6) {
  thread_local bool entered = false;
  auto fail = [](const char* what) { return std::string(what) + ": " + std::strerror(errno); };
  if (!entered) {
    if (::unshare(CLONE_NEWNET) != 0) return fail("unshare(CLONE_NEWNET)");
    entered = true;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    std::string why = up ? "" : fail("bringing lo up");
    ::close(fd);
    if (!why.empty()) return why;
  }
  // The kernel's in6_ifreq, which <linux/ipv6.h> would clash with <netinet/in.h> to give.
  struct {
    in6_addr addr;
    uint32_t prefixlen;
    int ifindex;
  } req{};
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket(AF_INET6)");
  std::string why;
  for (const std::string& a : v6) {
    if (::inet_pton(AF_INET6, a.c_str(), &req.addr) != 1) {
      why = "not an IPv6 address: " + a;
      break;
    }
    req.prefixlen = 64;
    req.ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (::ioctl(fd, SIOCSIFADDR, &req) != 0 && errno != EEXIST) {
      why = fail(("adding " + a + " to lo").c_str());
      break;
    }
  }
  ::close(fd);
  return why;
}

}  // namespace tarn::transporter::testing
