// The listening sockets of a gRPC server and the loop that accepts on them.
//
// gRPC's own listener gives a port up for good on the first accept error it does not expect:
// out of descriptors (EMFILE), it logs "Failed accept4" once and never polls the socket again,
// while its listen queue fills and every later caller times out. Here the server owns its
// listening sockets and hands each accepted connection to gRPC. A failed accept is logged at
// error level and retried after a back-off (5 ms, doubling up to 1 s), so the connections that
// queued meanwhile are taken once descriptors are free again; a listening socket that broke is
// opened anew on the same address.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "tarn/errors/error.h"

namespace tarn::transport::grpc {

class Listener {
 public:
  // listen is "host:port"; a wildcard host ("", "0.0.0.0", "::") listens on every interface of
  // both families where the system allows it.
  explicit Listener(std::string listen);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens; an error when no socket could be opened or the port is taken.
  Error Open();

  // Accepts until stop is requested (Wake ends the wait), handing every connection to take with
  // the listening socket it came from; take owns the connection's descriptor from then on.
  void Run(std::stop_token stop, const std::function<void(int listenFd, int fd)>& take);
  // Wakes Run after a stop request.
  void Wake();

  // The port of the first listening socket (after Open), or 0.
  int Port() const;

  // Back-off after a failed accept.
  std::chrono::milliseconds firstDelay{5};
  std::chrono::milliseconds maxDelay{1000};
  // Takes one connection off a listening socket: accept4, or what a test puts in its place.
  std::function<int(int listenFd)> accept = [](int listenFd) {
    return ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  };

 private:
  struct Socket {
    sockaddr_storage addr{};
    socklen_t len = 0;
    bool dualStack = false;
    int fd = -1;
  };
  // Opens s on its address; the error text, or empty.
  std::string OpenOne(Socket& s);
  // Waits for a stop or for delay; false on a stop.
  bool Pause(std::stop_token& stop, std::chrono::milliseconds delay);

  std::string listen_;
  std::vector<Socket> sockets_;
  int wake_ = -1;  // eventfd
};

}  // namespace tarn::transport::grpc
