// A node proxy for tests of code built on the node: the test scripts what the cluster answers
// (where users are, which nodes exist, a mesh client per target) and reads what the code did
// (pushes, states, bindings, deliveries, services), beside the recording proxy's log of link
// operations (Sends).
//
//   testenv::FakeProxy* proxy = nullptr;
//   auto n = node::Node::Make(opts, testenv::FakeProxy::Factory(&proxy));
//   proxy->SetGate(7, "g1");
//   proxy->Mesh("13", {"itemapi-13"});
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tarn/cluster/node/testing.h"
#include "tarn/errors/errors.h"
#include "tarn/registry/registry.h"

namespace tarn::testenv {

class FakeProxy : public cluster::node::testing::RecordingProxy {
 public:
  using RecordingProxy::RecordingProxy;

  using MeshClientMaker =
      std::function<std::pair<std::shared_ptr<transport::Client>, Error>(const std::string&)>;

  // The node's proxy factory; *made points at the proxy for the node's life.
  static cluster::node::Node::ProxyFactory Factory(FakeProxy** made) {
    return [made](cluster::node::Node* n) {
      auto p = std::make_unique<FakeProxy>(n);
      *made = p.get();
      return p;
    };
  }

  // ---- what the cluster answers ----

  // Where the locator finds a user's gate; without one a lookup answers "not found".
  void SetGate(int64_t uid, const std::string& gid) {
    std::lock_guard l(mu_);
    gates_[uid] = gid;
  }
  void ClearGates() {
    std::lock_guard l(mu_);
    gates_.clear();
    gateErrors_.clear();
  }
  void DropGate(int64_t uid) {
    std::lock_guard l(mu_);
    gates_.erase(uid);
  }
  // The user's gate lookup fails with another error.
  void FailGate(int64_t uid) {
    std::lock_guard l(mu_);
    gateErrors_.insert(uid);
  }
  // While on, gate lookups wait (as against a Redis that does not answer) until it is off again
  // or their caller gives up; GateLookups counts those that began.
  void HoldGates(bool on) {
    {
      std::lock_guard l(mu_);
      holdGates_ = on;
    }
    released_.notify_all();
  }
  int GateLookups() {
    std::lock_guard l(mu_);
    return gateLookups_;
  }
  // The node a user is bound to under every name (AskNode); unbound users are "not found".
  void SetNode(int64_t uid, const std::string& nid) {
    std::lock_guard l(mu_);
    nodes_[uid] = nid;
  }
  // An instance of the registry's node list.
  void Mesh(const std::string& id, std::vector<std::string> services,
            const std::string& state = "work", const std::string& kind = "mesh") {
    auto ins = std::make_shared<registry::ServiceInstance>();
    ins->ID = id;
    ins->Kind = kind;
    ins->State = state;
    ins->Services = std::move(services);
    std::lock_guard l(mu_);
    instances_.push_back(std::move(ins));
  }
  // Fetching the node list fails with err (nullptr: answers again).
  void FailFetch(Error err) {
    std::lock_guard l(mu_);
    fetchErr_ = std::move(err);
  }
  // Every push fails with err (nullptr: pushes go through again).
  void FailPush(Error err) {
    std::lock_guard l(mu_);
    pushErr_ = std::move(err);
  }
  // Every state change is recorded and then fails with err (nullptr: succeeds again).
  void FailSetState(Error err) {
    std::lock_guard l(mu_);
    stateErr_ = std::move(err);
  }
  // Mesh clients come from maker; without one NewMeshClient answers no client and no error.
  void SetMeshClients(MeshClientMaker maker) {
    std::lock_guard l(mu_);
    meshClients_ = std::move(maker);
  }
  // A push waits this long before it is taken (a slow gate).
  std::atomic<int> pushDelayMs{0};
  // From now on a node-list fetch made by any thread but the caller's waits (at most 10 s) until
  // ReleaseFetches: a registry that is slow to answer the code's own refreshes.
  void HoldOtherFetches() {
    std::lock_guard l(mu_);
    fetchHolder_ = std::this_thread::get_id();
    holdFetches_ = true;
  }
  void ReleaseFetches() {
    {
      std::lock_guard l(mu_);
      holdFetches_ = false;
    }
    released_.notify_all();
  }
  // Fetches that were held.
  int HeldFetches() {
    std::lock_guard l(mu_);
    return heldFetches_;
  }
  // Unbinds wait while on, as with a paused locator; a held unbind gives up when its caller
  // stops waiting, as one still queued would.
  void HoldUnbinds(bool on) {
    {
      std::lock_guard l(mu_);
      holdUnbinds_ = on;
    }
    released_.notify_all();
  }

  // From now on timers armed through the proxy are kept for the test to run (Timers), not
  // armed.
  void KeepTimers() {
    std::lock_guard l(mu_);
    keepTimers_ = true;
  }

  // ---- what the code did ----

  std::vector<std::function<void()>> Timers() {
    std::lock_guard l(mu_);
    return timers_;
  }

  std::vector<cluster::State> States() {
    std::lock_guard l(mu_);
    return states_;
  }
  // Bindings minus unbindings of a user under a name.
  int Binds(int64_t uid, const std::string& name) {
    std::lock_guard l(mu_);
    auto it = binds_.find({uid, name});
    return it == binds_.end() ? 0 : it->second;
  }
  int BindCalls() {
    std::lock_guard l(mu_);
    return bindCalls_;
  }
  int UnbindCalls() {
    std::lock_guard l(mu_);
    return unbindCalls_;
  }
  // The user's bindings and unbindings in the locator's order ("bind 7 battleapi").
  std::vector<std::string> Ops(int64_t uid) {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    const std::string key = " " + std::to_string(uid) + " ";
    for (const auto& o : ops_) {
      if (o.find(key) != std::string::npos) out.push_back(o);
    }
    return out;
  }
  int Fetches() {
    std::lock_guard l(mu_);
    return fetches_;
  }
  // The targets mesh clients were asked for, in order.
  std::vector<std::string> Targets() {
    std::lock_guard l(mu_);
    return targets_;
  }
  std::vector<std::pair<std::string, std::shared_ptr<::grpc::Service>>> Providers() {
    std::lock_guard l(mu_);
    return providers_;
  }
  std::vector<cluster::DeliverArgs> Delivered() {
    std::lock_guard l(mu_);
    return delivered_;
  }

  // ---- the proxy ----

  [[nodiscard]] std::pair<std::string, Error> LocateGate(std::stop_token ctx,
                                                         int64_t uid) override {
    std::unique_lock l(mu_);
    ++gateLookups_;
    if (!released_.wait(l, ctx, [&] { return !holdGates_; })) {
      return {"", errors::New("context canceled")};
    }
    if (gateErrors_.count(uid)) return {"", errors::New("locator down")};
    auto it = gates_.find(uid);
    if (it == gates_.end()) return {"", errors::ErrNotFoundUserLocation};
    return {it->second, nullptr};
  }
  [[nodiscard]] std::tuple<std::string, bool, Error> AskGate(std::stop_token ctx,
                                                             const std::string& gid,
                                                             int64_t uid) override {
    auto [g, err] = LocateGate(ctx, uid);
    return {g, g == gid, err};
  }
  Error BindGate(std::stop_token, const std::string&, int64_t, int64_t) override { return nullptr; }
  Error Push(std::stop_token ctx, const cluster::PushArgs& a) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(pushDelayMs.load()));
    {
      std::lock_guard l(mu_);
      if (pushErr_) return pushErr_;
    }
    return RecordingProxy::Push(ctx, a);
  }
  cluster::node::Timer AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override {
    {
      std::lock_guard l(mu_);
      if (keepTimers_) {
        timers_.push_back(std::move(fn));
        return {};
      }
    }
    return RecordingProxy::AfterFunc(d, std::move(fn));
  }
  Error SetState(cluster::State s) override {
    std::lock_guard l(mu_);
    states_.push_back(s);
    return stateErr_;
  }
  [[nodiscard]] std::tuple<std::string, bool, Error> AskNode(std::stop_token, int64_t uid,
                                                             const std::string&,
                                                             const std::string& nid) override {
    std::lock_guard l(mu_);
    auto it = nodes_.find(uid);
    if (it == nodes_.end()) return {"", false, errors::ErrNotFoundUserLocation};
    return {it->second, it->second == nid, nullptr};
  }
  [[nodiscard]] std::pair<registry::Instances, Error> FetchNodeList(
      std::stop_token, std::vector<cluster::State> states) override {
    std::unique_lock l(mu_);
    ++fetches_;
    if (holdFetches_ && std::this_thread::get_id() != fetchHolder_) {
      ++heldFetches_;
      released_.wait_for(l, std::chrono::seconds(10), [&] { return !holdFetches_; });
    }
    if (fetchErr_) return {{}, fetchErr_};
    registry::Instances out;
    for (const auto& ins : instances_) {
      bool keep = states.empty();
      for (cluster::State s : states) keep = keep || ins->State == cluster::String(s);
      if (keep) out.push_back(ins);
    }
    return {out, nullptr};
  }
  [[nodiscard]] std::pair<std::shared_ptr<transport::Client>, Error> NewMeshClient(
      const std::string& target) override {
    MeshClientMaker maker;
    {
      std::lock_guard l(mu_);
      targets_.push_back(target);
      maker = meshClients_;
    }
    if (!maker) return {nullptr, nullptr};
    return maker(target);
  }
  void AddServiceProvider(const std::string& name,
                          std::shared_ptr<::grpc::Service> provider) override {
    std::lock_guard l(mu_);
    providers_.emplace_back(name, std::move(provider));
  }
  Error linkDeliver(std::stop_token ctx, const cluster::DeliverArgs& a) override {
    {
      std::lock_guard l(mu_);
      delivered_.push_back(a);
    }
    return RecordingProxy::linkDeliver(ctx, a);
  }
  Error linkBindNode(std::stop_token ctx, int64_t uid, const std::string& name,
                     const std::string& nid) override {
    {
      std::lock_guard l(mu_);
      ++binds_[{uid, name}];
      ++bindCalls_;
      ops_.push_back("bind " + std::to_string(uid) + " " + name);
    }
    return RecordingProxy::linkBindNode(ctx, uid, name, nid);
  }
  // Answered at once on the caller, as by a locator that has already written it: the order of
  // bindings is the order of the calls.
  void linkBindNodeAsync(int64_t uid, const std::string& name, const std::string& nid,
                         std::function<void(Error)> then) override {
    Error err = linkBindNode({}, uid, name, nid);
    if (then) then(std::move(err));
  }
  Error linkUnbindNode(std::stop_token ctx, int64_t uid, const std::string& name,
                       const std::string& nid) override {
    {
      std::unique_lock l(mu_);
      if (!released_.wait(l, ctx, [&] { return !holdUnbinds_; })) {
        return errors::New("unbind given up");
      }
      --binds_[{uid, name}];
      ++unbindCalls_;
      ops_.push_back("unbind " + std::to_string(uid) + " " + name);
    }
    return RecordingProxy::linkUnbindNode(ctx, uid, name, nid);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any released_;  // a hold was lifted
  bool holdFetches_ = false, holdUnbinds_ = false, holdGates_ = false;
  int gateLookups_ = 0;
  std::thread::id fetchHolder_;
  int heldFetches_ = 0;
  bool keepTimers_ = false;
  std::vector<std::function<void()>> timers_;
  std::vector<std::string> ops_;
  std::map<int64_t, std::string> gates_;
  std::set<int64_t> gateErrors_;
  std::map<int64_t, std::string> nodes_;
  registry::Instances instances_;
  Error fetchErr_, pushErr_, stateErr_;
  MeshClientMaker meshClients_;
  std::vector<cluster::State> states_;
  std::map<std::pair<int64_t, std::string>, int> binds_;
  int bindCalls_ = 0, unbindCalls_ = 0, fetches_ = 0;
  std::vector<std::string> targets_;
  std::vector<std::pair<std::string, std::shared_ptr<::grpc::Service>>> providers_;
  std::vector<cluster::DeliverArgs> delivered_;
};

}  // namespace tarn::testenv
