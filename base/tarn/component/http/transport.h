// The HTTP component's transport: the listener and its connections on asio, the worker pool that
// runs handlers. Connections cost no thread; every wait on a client has a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "tarn/component/http/http.h"
#include "tarn/errors/error.h"

namespace tarn::http {

// What one request may cost.
struct Limits {
  uint64_t body = 0;         // bytes the handler gets: after the chunks, after inflating
  uint32_t headerBytes = 0;  // the request line and the header fields
  uint32_t headerCount = 0;  // header fields
};

struct TransportConfig {
  Limits limits;
  std::chrono::nanoseconds headerTimeout{};   // a new connection: its accept to its header's
                                              // end; later requests: first byte to header's end
  std::chrono::nanoseconds requestTimeout{};  // a request's first byte to its last; an answer's
                                              // writing
  std::chrono::nanoseconds idleTimeout{};     // a kept-alive connection waiting for a request
  int64_t maxConns = 0;       // open connections; at the cap the oldest idle one makes room
  int64_t maxConnsPerIP = 0;  // open connections from one address (0: no bound)
  uint64_t bodyBudget = 0;    // bytes of request bodies held at once (0: no bound)
  int64_t workers = 0;
  std::string certFile;  // both set: TLS
  std::string keyFile;
  // Runs as each admitted connection is set up, before its session is built (tests: a set-up
  // that throws).
  std::function<void(const std::string& ip)> onSetUp;
};

class Transport {
 public:
  // Binds and listens on addr ("host:port", the host an IP address or empty for all), then
  // serves. The error reads as the system's: "listen tcp 127.0.0.1:80: bind: permission denied".
  [[nodiscard]] static std::pair<std::unique_ptr<Transport>, Error> Listen(App& app,
                                                                           TransportConfig cfg,
                                                                           const std::string& addr);
  // Stops, then closes every connection.
  ~Transport();
  // Stops accepting and reading; waits for the handlers running; idempotent.
  void Stop();
  // The port bound.
  int Port() const;

  struct Impl;

 private:
  explicit Transport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::http
