// A small node program run by node_shutdown_test: a node with one route, a user bound to it
// until its close hook unbinds them, and a job armed before the start that re-arms itself.
// Settings come from the --etc directory.
#include <chrono>
#include <functional>

#include "tarn/boot.h"
#include "tarn/cluster/node/node.h"
#include "tarn/container.h"
#include "tarn/errors/teardown.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/log/log.h"
#include "tarn/registry/etcd/etcd.h"

using namespace tarn;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  Boot(argc, argv);
  auto n = cluster::node::NewNode({cluster::node::WithRegistry(registry::etcd::NewRegistry()),
                                   cluster::node::WithLocator(locate::redis::NewLocator())});
  auto& p = n->GetProxy();
  // A reply that is lost shows as the caller's time-out.
  p.AddRouteHandler(2, [](cluster::node::Context& ctx) { IgnoreBestEffort(ctx.Response(Dyn())); });
  std::function<void()> job = [&] { p.AfterInvoke(50ms, job); };
  p.AfterInvoke(50ms, job);
  p.AddHookListener(cluster::Hook::Start, [](cluster::node::Proxy& px) {
    if (Error err = px.BindNode({}, 42)) log::Errorf("bind failed: %v", err);
  });
  p.AddHookListener(cluster::Hook::Close, [](cluster::node::Proxy& px) {
    if (Error err = px.UnbindNode({}, 42)) log::Errorf("unbind failed: %v", err);
  });
  auto c = NewContainer();
  c->Add(n);
  c->Serve();
  return 0;
}
