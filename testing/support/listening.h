// Waiting for a server started on another thread to accept connections on 127.0.0.1 (a server
// whose address is known before it listens: a client that calls at once is refused).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace tarn::testenv {

// Whether a TCP connection to 127.0.0.1:port is accepted within timeout.
inline bool WaitListening(int port, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The same for an address "host:port" (the port is what counts: servers here bind 127.0.0.1).
inline bool WaitListening(const std::string& addr, std::chrono::milliseconds timeout) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  return WaitListening(std::stoi(addr.substr(colon + 1)), timeout);
}

}  // namespace tarn::testenv
