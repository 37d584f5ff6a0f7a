/*
 * Assembles the options of a cluster node for tests, plus the one-time process setup; the overload
 * taking addresses only builds an etcd registry and a Redis locator, then hands both to the other,
 * which fills in everything else.
 */
#include "testing/support/node.h"

#include <utility>

#include "tarn/encoding/registry.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/registry/etcd/etcd.h"
#include "tarn/task/task.h"
#include "tarn/transport/grpc/grpc.h"

namespace tarn::testenv {

void InitNodeRuntime() {
  // The initializer of a function-local static runs once even when threads race here; later calls
  // skip it.
  static bool once = [] {
    encoding::Init();
    // A pool set earlier is kept, not replaced.
    if (!task::GetPool()) task::SetPool(task::NewPool());
    return true;
  }();
  (void)once;
}

cluster::node::Options ClusterNodeOptions(const std::string& id, const std::string& etcd,
                                          const std::string& redis, const std::string& ns) {
  namespace reg = registry::etcd;
  namespace loc = locate::redis;
  return ClusterNodeOptions(id, reg::NewRegistry({reg::WithAddrs({etcd}), reg::WithNamespace(ns)}),
                            loc::NewLocator({loc::WithAddrs({redis}), loc::WithPrefix(ns)}));
}

cluster::node::Options ClusterNodeOptions(const std::string& id,
                                          std::shared_ptr<registry::Registry> registry,
                                          std::shared_ptr<locate::Locator> locator) {
  cluster::node::Options o;
  o.id = id;
  o.name = "battle";
  // Port 0 has the system pick a free port, so several nodes can run on one machine without
  // clashing.
  o.addr = "127.0.0.1:0";
  o.codec = encoding::Invoke("proto");
  o.registry = std::move(registry);
  o.locator = std::move(locator);
  o.transporter = transport::grpc::NewTransporter(
      {[](transport::grpc::Options& t) { t.Server.Addr = "127.0.0.1:0"; }});
  return o;
}

}  // namespace tarn::testenv
