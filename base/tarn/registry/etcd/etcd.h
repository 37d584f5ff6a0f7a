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

#include "tarn/core/dyn/dyn.h"
#include "tarn/registry/etcd/client.h"
#include "tarn/registry/registry.h"

namespace tarn::registry::etcd {

// The registry's options; the tagged ones are read from etc.registry.etcd.<tag> (etc::ReadInto),
// the member initialisers being their defaults.
struct Options {
  std::vector<std::string> Addrs = {"127.0.0.1:2379"};
  std::chrono::nanoseconds DialTimeout = std::chrono::seconds(5);
  std::string Namespace = "services";
  std::chrono::nanoseconds Timeout = std::chrono::seconds(3);
  int64_t RetryTimes = 3;
  std::chrono::nanoseconds RetryInterval = std::chrono::seconds(10);
  std::stop_token Ctx;                   // parent context: never ends by default
  std::shared_ptr<etcd::Client> Client;  // a ready client, used as it is
  // Pause before reopening a watch that ended on an error: doubles up to the second.
  std::chrono::nanoseconds RewatchMin = std::chrono::seconds(1);
  std::chrono::nanoseconds RewatchMax = std::chrono::seconds(30);
};

TARN_RECORD(Options, TARN_FIELD(Addrs, R"(etc:"addrs")"),
            TARN_FIELD(DialTimeout, R"(etc:"dialTimeout")"),
            TARN_FIELD(Namespace, R"(etc:"namespace")"), TARN_FIELD(Timeout, R"(etc:"timeout")"),
            TARN_FIELD(RetryTimes, R"(etc:"retryTimes")"),
            TARN_FIELD(RetryInterval, R"(etc:"retryInterval")"))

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
