// One link client per peer address, shared by the gate and node builders: concurrent first
// builds for an address dial once; after a client closed, builds fail for the fault window.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "tarn/errors/error.h"
#include "tarn/internal/transporter/internal/client/client.h"
#include "tarn/utils/xtime/xtime.h"

namespace tarn::transporter::client {

class ClientCache {
 public:
  // wrap makes the endpoint client (gate or node) around a new link client.
  using Wrap = std::function<std::shared_ptr<void>(std::shared_ptr<client::Client>)>;
  ClientCache(client::Options link, std::chrono::milliseconds faultTimeout,
              const xtime::Clock* clock, Wrap wrap);
  ~ClientCache();

  [[nodiscard]] std::pair<std::shared_ptr<void>, Error> Build(const std::string& addr);
  // Closes every client built so far (also one still dialling, once its dial ends); later
  // builds fail with ErrClientClosed. Idempotent.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> st_;  // shared with close handlers, which may run after the cache
};

}  // namespace tarn::transporter::client
