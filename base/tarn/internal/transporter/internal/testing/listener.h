// Breaks a listening socket of this process, as an operator's `ss -K` or the system would: the
// socket stays open, but every accept on it fails from then on.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>

namespace tarn::transporter::testing {

// Shuts down this process's listening TCP socket on the port; false when none was found.
inline bool BreakListener(int port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof(listening);
    sockaddr_in a{};
    socklen_t la = sizeof(a);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &la) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port) {
      continue;
    }
    return ::shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

}  // namespace tarn::transporter::testing
