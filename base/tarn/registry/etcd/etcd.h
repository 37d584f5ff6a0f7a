// The service registry on etcd. A registered instance is the key "/<namespace>/<name>/<id>"
// holding the instance's JSON record under a lease of its own that a background task keeps
// alive; watchers follow every instance of a name through a watch on the prefix
// "/<namespace>/<name>" and receive the whole list at each change.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "tarn/registry/etcd/client.h"
#include "tarn/registry/registry.h"

namespace tarn::registry::etcd {

struct Options {
  std::vector<std::string> Addrs;         // etc.registry.etcd.addrs
  std::chrono::nanoseconds DialTimeout{};    // etc.registry.etcd.dialTimeout
  std::string Namespace;                     // etc.registry.etcd.namespace
  std::chrono::nanoseconds Timeout{};        // etc.registry.etcd.timeout
  int64_t RetryTimes = 0;                    // etc.registry.etcd.retryTimes
  std::chrono::nanoseconds RetryInterval{};  // etc.registry.etcd.retryInterval
  std::stop_token Ctx;                       // parent context: never ends by default
  std::shared_ptr<etcd::Client> Client;      // a ready client, used as it is
  // Pause before reopening a watch that ended on an error: doubles up to the second.
  std::chrono::nanoseconds RewatchMin = std::chrono::seconds(1);
  std::chrono::nanoseconds RewatchMax = std::chrono::seconds(30);
};

using Option = std::function<void(Options&)>;

Option WithAddrs(std::vector<std::string> addrs);
Option WithDialTimeout(std::chrono::nanoseconds d);
Option WithNamespace(std::string ns);
Option WithTimeout(std::chrono::nanoseconds d);
Option WithRetryTimes(int64_t n);
Option WithRetryInterval(std::chrono::nanoseconds d);
Option WithContext(std::stop_token ctx);
Option WithClient(std::shared_ptr<Client> client);
Option WithRewatchBackoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max);

// The lease time-to-live for a retry interval: its whole seconds plus one.
int64_t LeaseTTL(std::chrono::nanoseconds retryInterval);

class EtcdRegistry : public Registry {
 public:
  // Cancels the registry's context (ending every task) and closes a client it made itself.
  virtual Error Close() = 0;
};

// Never fails: a construction error is kept and returned by every operation.
std::shared_ptr<EtcdRegistry> NewRegistry(std::initializer_list<Option> opts = {});

}  // namespace tarn::registry::etcd
