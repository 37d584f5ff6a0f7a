// Waiting for a server started on another thread to accept connections on 127.0.0.1 (a server
// whose address is known before it listens: a client that calls at once is refused).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace tarn::testenv {

// Whether a TCP connection to host:port (an IPv4 address, 127.0.0.1 by default) is accepted
// within timeout.
inline bool WaitListening(int port, std::chrono::milliseconds timeout,
                          const std::string& host = "127.0.0.1") {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The same for an address "host:port" (a host that is no IPv4 address is taken as 127.0.0.1:
// servers here bind the loopback).
inline bool WaitListening(const std::string& addr, std::chrono::milliseconds timeout) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  return WaitListening(std::stoi(addr.substr(colon + 1)), timeout, addr.substr(0, colon));
}

}  // namespace tarn::testenv
