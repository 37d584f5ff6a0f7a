// The node's records in the registry: "node" and, with a mesh server, "mesh", registered at the
// start, re-registered with each change of state and withdrawn at the destroy; and the claim of
// the node's id at the start.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tarn/cluster/node/node.h"
#include "tarn/core/endpoint/endpoint.h"
#include "tarn/errors/errors.h"
#include "tarn/log/log.h"
#include "tarn/task/task.h"
#include "tarn/utils/xsync/xsync.h"

namespace tarn::cluster::node {

namespace {

constexpr auto kRegisterTimeout = std::chrono::seconds(3);

std::string HeldBy(const std::string& id, const registry::ServiceInstance& holder) {
  return Sprintf("node id %s is held by a live node (its %s record: %s, %s)", id, holder.Name,
                 holder.Endpoint, holder.State);
}

// Every write of the node's records: a record another process holds under the id is never
// overwritten, and is the error.
Error Claim(registry::Registry& r, std::stop_token ctx, const registry::ServiceInstance& ins) {
  auto [holder, err] = r.Claim(ctx, ins);
  if (err || !holder) return err;
  return errors::New(HeldBy(ins.ID, *holder));
}

}  // namespace

Error Node::registerServiceInstances(std::stop_token ctx) {
  std::vector<registry::ServiceInstance> list;
  registry::ServiceInstance n;
  n.ID = opts_.id;
  n.Name = "node";
  n.Kind = std::string(String(cluster::Kind::Node));
  n.Alias = opts_.name;
  n.State = std::string(String(GetState()));
  for (const auto& [id, e] : router_.Routes()) {
    n.Routes.push_back({id, e.options.Internal, e.options.Stateful, e.options.Authorized});
  }
  for (const auto& [ev, h] : trigger_.Events()) n.Events.push_back(ev);
  n.Endpoint = linkEndpoint();
  n.Weight = opts_.weight;
  n.Metadata = opts_.metadata;
  list.push_back(std::move(n));
  if (transport_) {
    registry::ServiceInstance m;
    m.ID = opts_.id;
    m.Name = "mesh";
    m.Kind = std::string(String(cluster::Kind::Mesh));
    m.Alias = opts_.name;
    m.State = std::string(String(GetState()));
    for (const auto& s : services_) m.Services.push_back(s.name);
    if (auto ep = transport_->Endpoint()) m.Endpoint = ep->String();
    m.Weight = opts_.weight;
    m.Metadata = opts_.metadata;
    list.push_back(std::move(m));
  }
  {
    std::lock_guard l(instances_mu_);
    instances_ = std::move(list);
  }
  return doRegisterServiceInstances(std::nullopt, ctx);
}

namespace {

// Runs op for every record in parallel under one context that the first failure cancels; each
// bounded by 3 s, and by the deadline when one is given (a stop's: etcd away must not make the
// stop outlast its bound). The first failure is the result.
Error ForEachInstance(std::stop_token parent, const std::vector<registry::ServiceInstance>& list,
                      std::function<Error(std::stop_token, const registry::ServiceInstance&)> op,
                      const component::Deadline& deadline = std::nullopt) {
  if (list.empty()) return nullptr;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    size_t left;
    Error first;
    std::stop_source cancel;
  };
  auto sh = std::make_shared<Shared>();
  sh->left = list.size();
  std::stop_callback link(parent, [sh] { sh->cancel.request_stop(); });
  for (const auto& ins : list) {
    task::AddTask([sh, ins, op] {
      Error err = op(sh->cancel.get_token(), ins);
      std::lock_guard l(sh->mu);
      if (err && !sh->first) {
        sh->first = err;
        sh->cancel.request_stop();
      }
      if (--sh->left == 0) sh->cv.notify_all();
    });
  }
  std::unique_lock l(sh->mu);
  if (!sh->cv.wait_for(l, component::Within(kRegisterTimeout, deadline),
                       [&] { return sh->left == 0; })) {
    // Past the bound: cancel the calls still running and wait for them to give up.
    sh->cancel.request_stop();
    sh->cv.wait(l, [&] { return sh->left == 0; });
    if (!sh->first) sh->first = errors::New("context deadline exceeded");
  }
  return sh->first;
}

}  // namespace

Error Node::doRegisterServiceInstances(const component::Deadline& deadline, std::stop_token ctx) {
  std::lock_guard reg(register_mu_);
  if (withdrawn_) return nullptr;  // deregistered for good: nothing comes back
  std::vector<registry::ServiceInstance> list;
  {
    std::lock_guard l(instances_mu_);
    list = instances_;
  }
  // While no link listener accepts, the node's record stays withdrawn: gates would dial in vain.
  bool up = link_up_->load();
  if (!up) std::erase_if(list, [](const auto& ins) { return ins.Name == "node"; });
  const bool first = !registered_;
  registered_ = true;
  link_listed_ = up;
  auto r = opts_.registry;
  if (!r) return nullptr;
  auto claim = [r](std::stop_token ctx, const registry::ServiceInstance& ins) {
    return Claim(*r, ctx, ins);
  };
  xsync::ChildContext calls(cancel_.get_token());
  std::stop_callback cut(ctx, [&calls] { calls.Cancel(); });
  // The first registration is the claim of the id: its first record alone, so that of two
  // processes claiming at once one has all records and the other none.
  if (first && list.size() > 1) {
    if (Error err = ForEachInstance(calls.token(), {list.front()}, claim, deadline)) return err;
    list.erase(list.begin());
  }
  return ForEachInstance(calls.token(), list, claim, deadline);
}

void Node::applyLinkAccepting() {
  std::lock_guard reg(register_mu_);
  bool up = link_up_->load();
  auto r = opts_.registry;
  // Before the first registration the start registers what holds then; after the last
  // deregistration nothing comes back.
  if (!r || up == link_listed_ || !registered_ || withdrawn_) return;
  std::vector<registry::ServiceInstance> list;
  {
    std::lock_guard l(instances_mu_);
    for (const auto& ins : instances_) {
      if (ins.Name == "node") list.push_back(ins);
    }
  }
  Error err = ForEachInstance(cancel_.get_token(), list,
                              [r, up](std::stop_token ctx, const registry::ServiceInstance& ins) {
                                return up ? Claim(*r, ctx, ins) : r->Deregister(ctx, ins);
                              });
  if (up) {
    if (err) {
      log::Errorf("refresh cluster instances failed: %v", err);
      return;
    }
    log::Infof("the link listener accepts again: the node's record is registered again");
  } else {
    if (err) log::Errorf("deregister cluster instances failed: %v", err);
    log::Warnf("no link listener accepts: the node's record is withdrawn until one does");
  }
  link_listed_ = up;
}

Error Node::doRefreshServiceInstances(const component::Deadline& deadline) {
  {
    std::lock_guard l(instances_mu_);
    std::string s(String(GetState()));
    for (auto& ins : instances_) ins.State = s;
  }
  return doRegisterServiceInstances(deadline);
}

void Node::refreshServiceInstances(const component::Deadline& deadline) {
  if (Error err = doRefreshServiceInstances(deadline)) {
    log::Errorf("refresh cluster instances failed: %v", err);
  }
}

void Node::deregisterServiceInstances() {
  std::lock_guard reg(register_mu_);
  withdrawn_ = true;
  std::vector<registry::ServiceInstance> list;
  {
    std::lock_guard l(instances_mu_);
    list = instances_;
  }
  auto r = opts_.registry;
  if (!r) return;
  // Within three quarters of what the stop has left: with etcd away, the link server, the
  // transport and the loop still end inside the bound after it.
  component::Deadline by = component::StopDeadline();
  if (by) {
    const auto now = std::chrono::steady_clock::now();
    by = now + std::max(std::chrono::steady_clock::duration::zero(), *by - now) * 3 / 4;
  }
  Error err = ForEachInstance(
      cancel_.get_token(), list,
      [r](std::stop_token ctx, const registry::ServiceInstance& ins) {
        return r->Deregister(ctx, ins);
      },
      by);
  if (err) log::Errorf("deregister cluster instances failed: %v", err);
}

// The node's id is its identity in the registry and in the locator: bindings to it are its own,
// and a start reclaims those it does not hold as what an earlier run left. A second process under
// an id a live node holds (a double start, a restart that overlaps the run before) would sweep
// that node's bindings and overwrite its records: it does not start. An earlier run's record
// that lapses (its process killed) is waited for here; the first registration then claims the
// records in one step each, which settles two starts that looked at once (the reclaim follows it).
bool Node::claimIdentity(std::stop_token stop) {
  if (!opts_.madeUpId.empty() && opts_.id == opts_.madeUpId) {
    log::Warnf(
        "etc.cluster.node.id is not set: this run's id %s is new, so what an earlier run left "
        "bound to its own id cannot be reclaimed (it expires 48 h after its last bind); set it to "
        "keep one id across runs",
        opts_.id);
  }
  if (!opts_.registry) return true;
  // Its mesh record too: it stays while the node record is withdrawn (no link listener up).
  for (const char* name : {"node", "mesh"}) {
    auto [holder, err] = opts_.registry->Holder(stop, name, opts_.id);
    if (stop.stop_requested()) return false;
    if (err) {
      log::Fatalf("node id %s: whether a live node holds it cannot be told: %v", opts_.id, err);
    }
    if (holder) log::Fatalf("%s: the start stops", HeldBy(opts_.id, *holder));
  }
  return true;
}

Error Node::ErrIdInDoubt() {
  static const Error err = NewTextError(
      "the node's id is in doubt: its registry record lapsed unrenewed, and the node serves "
      "nothing under it until the record is its own again");
  return err;
}

void Node::onClaim(const registry::ClaimEvent& e) {
  if (e.id != opts_.id) return;
  using Kind = registry::ClaimEvent::Kind;
  bool was, now;
  {
    std::lock_guard l(claims_mu_);
    if (taken_) return;  // the process is ending: nothing brings the id back
    if (e.kind == Kind::Taken) {
      // Its bindings are the other's now (one id, one binding): nothing is unbound, nothing
      // deregistered, and what the locator had yet to write under the id is dropped.
      taken_ = true;
      in_doubt_.store(true, std::memory_order_release);
      if (opts_.locator) opts_.locator->Stand(opts_.id, locate::IdStanding::Taken);
    }
    was = !lapsed_.empty();
    if (e.kind == Kind::Lapsed) {
      lapsed_.insert(e.name);
    } else if (e.kind == Kind::Back) {
      lapsed_.erase(e.name);
    }
    now = !lapsed_.empty();
    // The locator follows the id's standing with the node, in the order they change: what it
    // writes under the id in the background (retried unbinds, reclaims, write-backs) waits while
    // the id is in doubt, and what waited goes before anything the node binds once it serves.
    if (opts_.locator && !taken_ && now != was) {
      opts_.locator->Stand(opts_.id, now ? locate::IdStanding::Lapsed : locate::IdStanding::Own);
    }
    if (!taken_) in_doubt_.store(now, std::memory_order_release);
  }
  if (e.kind == Kind::Taken) {
    // The process ends as a start under a live node's id does.
    registry::ServiceInstance holder;
    if (e.holder) holder = *e.holder;
    log::Fatalf("%s: the node stops", HeldBy(opts_.id, holder));
  }
  if (now && !was) {
    log::Warnf(
        "node %s: its %s record lapsed unrenewed (the registry cannot be reached): another process "
        "may take the id now, so the node serves nothing until the record is its own again",
        opts_.id, e.name);
  } else if (was && !now) {
    log::Infof("node %s: its records are its own again: it serves again", opts_.id);
    // Had another process held the id meanwhile, its start removed the bindings this node holds.
    if (opts_.locator) opts_.locator->StoreBack();
  }
}

Error Node::SetState(State state) {
  wait_.Store(state);
  return doRefreshServiceInstances();
}

}  // namespace tarn::cluster::node
