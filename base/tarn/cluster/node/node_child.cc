// A small node program run by node_shutdown_test: a node with one route, a user bound to it
// until its close hook unbinds them, and a job armed before the start that re-arms itself.
// Settings come from the --etc directory. With --close-hangs the close hook never returns (a
// close that ignores the stop's bound); what the process's exit destroys says so on the standard
// error as it goes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "tarn/boot.h"
#include "tarn/cluster/node/node.h"
#include "tarn/container.h"
#include "tarn/errors/teardown.h"
#include "tarn/flag/flag.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/log/log.h"
#include "tarn/registry/etcd/etcd.h"

using namespace tarn;
using namespace std::chrono_literals;

namespace {

// Stands for what the node's threads use and the process's exit destroys.
struct Destroyed {
  ~Destroyed() { std::fprintf(stderr, "exit destroyed what the node uses\n"); }
} g_used;

}  // namespace

int main(int argc, char** argv) {
  Boot(argc, argv);
  const bool closeHangs = flag::Lookup("close-hangs").has_value();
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
  p.AddHookListener(cluster::Hook::Close, [closeHangs](cluster::node::Proxy& px) {
    if (Error err = px.UnbindNode({}, 42)) log::Errorf("unbind failed: %v", err);
    if (closeHangs) std::this_thread::sleep_for(60s);
  });
  auto c = NewContainer();
  c->Add(n);
  // A stop that overran its bound leaves the node's threads running: the process ends as the
  // programs end then, without destroying what they use.
  if (!c->Serve()) std::_Exit(0);
  return 0;
}
