// A cluster node: one process's place in the game-server cluster.
//
//   auto n = node::NewNode({node::WithLocator(loc), node::WithRegistry(reg)});
//   n->GetProxy().AddRouteHandler(2, [](node::Context& ctx) { ... });
//   container.Serve({n});
//
// A node owns the route and event tables, the actor scheduler and the Proxy; it serves the link
// server through which gates and peer nodes deliver requests, registers itself in the registry,
// and runs exactly one dispatch loop over three bounded queues (requests 10240, session events
// 4096, posted functions 4096). A closing node waits for its wait count to reach zero.
//
// Lock order: destroy_mu_ first; loop queue mutex and wait-count word are leaves; hook lock
// before nothing else.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tarn/cluster/cluster.h"
#include "tarn/cluster/node/actor.h"
#include "tarn/cluster/node/context.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/cluster/node/router.h"
#include "tarn/cluster/node/trigger.h"
#include "tarn/component/component.h"
#include "tarn/core/buffer/buffer.h"
#include "tarn/crypto/crypto.h"
#include "tarn/encoding/codec.h"
#include "tarn/locate/locate.h"
#include "tarn/registry/registry.h"
#include "tarn/transport/transport.h"
#include "tarn/utils/xtime/xtime.h"

namespace tarn::transporter::io {
class Loop;
}  // namespace tarn::transporter::io

namespace tarn::cluster::node {

// The node's settings.
struct Options {
  std::stop_token ctx;  // never cancelled unless a caller gives one
  std::string id;       // etc.cluster.node.id, else a time-based UUID
  // The UUID made up when etc.cluster.node.id is not set ("" when it is): a run with it has an id
  // no earlier run had.
  std::string madeUpId;
  std::string name = "node";
  std::string addr = ":0";  // listen address of the link server
  bool expose = false;
  const encoding::Codec* codec = nullptr;  // etc.cluster.node.codec, else "proto"
  int64_t weight = 1;
  std::chrono::nanoseconds timeout = std::chrono::seconds(3);
  std::shared_ptr<locate::Locator> locator;
  std::shared_ptr<registry::Registry> registry;
  std::shared_ptr<crypto::Encryptor> encryptor;
  std::shared_ptr<crypto::Signer> signer;
  std::shared_ptr<transport::Transporter> transporter;
  std::map<std::string, std::string> metadata;
  // The clock the node's timers (AfterFunc, AfterInvoke) follow; nullptr is the system's. A
  // test's manual clock fires them as it is advanced.
  const xtime::Clock* clock = nullptr;
};

// Built-in defaults overlaid with etc.cluster.node.*.
Options DefaultOptions();

using Option = std::function<void(Options&)>;
Option WithLocator(std::shared_ptr<locate::Locator> locator);
Option WithRegistry(std::shared_ptr<registry::Registry> registry);
Option WithTransporter(std::shared_ptr<transport::Transporter> transporter);
Option WithSigner(std::shared_ptr<crypto::Signer> signer);

class Node;
class nodeProxy;

namespace internal {
class Record;
class Request;
class EventRecord;
class RecordPool;
}  // namespace internal

// The body of a delivered packet: a view into the received frame, kept alive by holder. Bytes
// without a holder are lent for the call only: a request keeps a copy of them.
struct SharedBytes {
  std::shared_ptr<const void> holder;
  buffer::ByteSpan bytes;
};

std::shared_ptr<Node> NewNode(std::initializer_list<Option> opts = {});

class Node : public component::Base, public std::enable_shared_from_this<Node> {
 public:
  ~Node() override;

  std::string Name() const override { return opts_.name; }
  node::Proxy& GetProxy();

  void Init() override;
  void Start() override;
  void Close() override;
  void Destroy() override;

  // The calls the link server makes (the node's provider). DeliverPacket unpacks and checks a
  // client packet a gate or a peer node delivered, then queues it as a request (deliver).
  Error DeliverPacket(std::stop_token ctx, std::string_view gid, std::string_view nid, int64_t cid,
                      int64_t uid, SharedBytes message);
  Error TriggerEvent(std::stop_token ctx, const std::string& gid, int64_t cid, int64_t uid,
                     cluster::Event event);
  State GetState() const { return wait_.Load(); }
  Error SetState(State state);

  const Options& options() const { return opts_; }
  Router& router() { return router_; }
  // The session-event handlers; trigger(event, ...) queues an event for them.
  node::Trigger& eventHandlers() { return trigger_; }
  Scheduler& scheduler() { return *scheduler_; }
  // The wait count (for tests and diagnostics).
  int64_t WaitCount() const { return wait_.Count(); }
  // The longest the dispatch loop spent on one piece of work (a request, an event or a posted
  // function) since the last call, which starts the measure anew.
  std::chrono::nanoseconds TakeLongestPiece();

  // --- inside the node package ---

  // The state and the wait count in one word, so each count change and its "not Shut" test are
  // one atomic step.
  class WaitState {
   public:
    cluster::State Load() const;
    bool CompareAndSwap(cluster::State from, cluster::State to);
    void Store(cluster::State s);
    // Raises the count unless the state is Shut; true when raised.
    bool Add();
    // Lowers the count unless the state is Shut or the count is zero.
    void Done();
    int64_t Count() const;
    // Waits until the count is zero.
    void WaitZero() const;

   private:
    std::atomic<uint64_t> word_{0};
  };

  // Raises the wait count for a new piece of work; false when it was not counted (node shut,
  // or work made by an uncounted run that hands its place on: see counting below).
  bool addWait();
  // Raises the count for work that keeps its own unit (actors); false when shut.
  bool raiseWait() { return wait_.Add(); }
  // A bind of uid to this node's id holds a unit until an unbind of uid gives it back; an unbind
  // gives back only what a bind of the same user took (a bind made while shut took nothing).
  void holdBind(int64_t uid);
  void releaseBind(int64_t uid);
  // A failed unbind of uid: its unit goes once the locator has no attempt of that unbind left
  // (at once with a locator that makes none).
  void releaseBindAfterRetries(int64_t uid, const std::string& name, const std::string& nid);
  // What an earlier run of this node left bound to it under these names (beside its own name)
  // goes once the node has started: the locator reclaims it.
  void reclaimBindings(std::vector<std::string> names);
  // At the start: says when the id is made up, and ends the process when a live node holds it.
  // False when stop ended it first.
  bool claimIdentity(std::stop_token stop);
  // At the start: opens the linkers' watches, trying again until they are open; false when stop
  // ended it first.
  bool openWatches(std::stop_token stop);
  // A start that a stop ended before it served: what it registered goes, and the loop runs what
  // was posted meanwhile, so the close that follows is not held up.
  void giveUpStart();
  // While a record of the node's id lapsed unrenewed (cut from the registry past its lease) the id
  // is in doubt: another process may claim it from then on, take the node's players for what an
  // earlier run left and bind them under the same id. So the node serves nothing meanwhile: no
  // request or session event is taken, nothing is pushed, nothing bound or unbound under its id
  // (what is bound stays as it is). Once its records are its own again it serves again; a record
  // another holder has ends the process, as a second start under a live node's id is refused.
  bool inDoubt() const { return in_doubt_.load(std::memory_order_acquire); }
  // The error of what is refused while the id is in doubt.
  static Error ErrIdInDoubt();
  void onClaim(const registry::ClaimEvent& e);
  // What the wait count still counts, for a close that ran out of time.
  std::string describeWaits();
  void doneWait(bool counted) {
    if (counted) wait_.Done();
  }
  // Runs fn as the run of a piece of work that was (not) counted. Work that an uncounted run
  // arms or posts takes its place uncounted once, so a job armed before Start that re-arms
  // itself never holds up the close.
  void runCounted(bool counted, const std::function<void()>& fn);

  // Queues a request; waits while the queue is full. False when the queues are closed (the
  // request is then finished here).
  bool deliver(const std::string& gid, const std::string& nid, const std::string& pid, int64_t cid,
               int64_t uid, int32_t seq, int32_t route, SharedBytes data);
  bool trigger(cluster::Event event, const std::string& gid, int64_t cid, int64_t uid);
  // Queues the requests a link handler on this thread held back (see DeliverPacket). Called
  // before anything on that thread may block, and when its run of frames ends.
  static void flushHeldRequests();
  // Queues fn for the loop (counted tells whether the wait count was raised for it).
  bool post(std::function<void()> fn, bool counted);

  // A one-shot timer on the node's I/O thread; fire runs on the blocking pool.
  Timer newTimer(std::chrono::nanoseconds d, std::function<void()> fire,
                 std::function<void()> stopped);

  internal::RecordPool& pool() { return *pool_; }
  nodeProxy& proxy() { return *proxy_; }

  // The test seam: a node whose proxy the factory makes.
  using ProxyFactory = std::function<std::unique_ptr<nodeProxy>(Node*)>;
  static std::shared_ptr<Node> Make(Options opts, ProxyFactory factory);

  void registerHook(Hook hook, HookHandler handler);
  void addServiceProvider(const std::string& name, std::shared_ptr<::grpc::Service> provider);

  explicit Node(Options opts);

  // Tests of the loop without servers or registry: moves the node to Work and starts the loop.
  void StartLoopForTest();

 private:
  friend class nodeProxy;
  struct Loop;

  // A request record filled for the loop.
  ContextRef newRequest(std::string_view gid, std::string_view nid, std::string_view pid,
                        int64_t cid, int64_t uid, int32_t seq, int32_t route, SharedBytes data);
  // A free request record. While a run of frames is open on this thread, from the second request
  // of the run on, the records come from a few taken from the pool at once and kept for the run.
  ContextRef takeRequest(internal::Request** out);
  // Queues a request a link handler made: while the thread runs a run of frames it is held back
  // and queued with the others of the run under one lock, at most a loop batch at a time.
  void queueDelivered(ContextRef ref);
  void runHookFunc(Hook hook);
  void dispatch();
  Error registerServiceInstances(std::stop_token ctx);
  // The registry calls, each bounded by 3 s and by the deadline when one is given; the
  // deregistration by the stop's (component::StopDeadline).
  Error doRegisterServiceInstances(const component::Deadline& deadline = std::nullopt,
                                   std::stop_token ctx = {});
  Error doRefreshServiceInstances(const component::Deadline& deadline = std::nullopt);
  void refreshServiceInstances(const component::Deadline& deadline = std::nullopt);
  void deregisterServiceInstances();
  // After the link listener failed or accepts again (link_up_): the node's record is withdrawn
  // while none accepts and registered again once one does.
  void applyLinkAccepting();
  void startTransportServer();
  void printBox();
  void startLoop();
  // The link server (gates and peer nodes deliver through it).
  void startLinkServer();
  void stopLinkServer();
  std::string linkExposeAddr() const;
  std::string linkEndpoint() const;

  Options opts_;
  std::stop_source cancel_;  // ended by Destroy
  WaitState wait_;
  // Held across a destroy, so a second caller returns only once it is over (neither the loop
  // nor a hook handler waits for it: the first caller is joining the one or waiting for the
  // other).
  std::mutex destroy_mu_;
  std::unique_ptr<internal::RecordPool> pool_;
  Router router_;
  node::Trigger trigger_;
  std::unique_ptr<nodeProxy> proxy_;
  std::unique_ptr<Scheduler> scheduler_;

  struct ServiceEntity {
    std::string name;
    std::shared_ptr<::grpc::Service> provider;
  };
  std::vector<ServiceEntity> services_;
  std::mutex instances_mu_;
  std::vector<registry::ServiceInstance> instances_;
  // Orders the registry calls of the node's records (start, refresh, the link listener's
  // withdrawal and return, deregistration); the flags below are under it.
  std::mutex register_mu_;
  bool registered_ = false;  // registered once
  bool withdrawn_ = false;   // deregistered for good
  bool link_listed_ = true;  // the node's record is meant to be in the registry
  // A link listener accepts; set on the I/O loop, which never holds the node itself.
  std::shared_ptr<std::atomic<bool>> link_up_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<transport::Server> transport_;
  std::thread transport_thread_;

  // Before the locator's locks: guards lapsed_ and taken_, and keeps the standings the locator
  // is told (Locator::Stand) in the order they change.
  std::mutex claims_mu_;
  std::set<std::string> lapsed_;  // the names of the node's records that lapsed
  bool taken_ = false;            // another holder has one of them: the process ends
  std::atomic<bool> in_doubt_{false};
  uint64_t claims_watch_ = 0;  // the registry's watch of the claims (0: none)
  std::mutex reclaim_mu_;      // a leaf: guards the two below
  bool reclaiming_ = false;    // the node has started: names go to the locator at once
  std::vector<std::string> reclaim_names_;
  std::mutex binds_mu_;  // a leaf: guards binds_ and orders its changes with the count's
  std::unordered_map<int64_t, int> binds_;      // units held by binds, by user
  std::unordered_map<int64_t, int> unbinding_;  // of those, held for an unbind made again

  std::shared_mutex hooks_mu_;
  std::map<Hook, std::vector<HookHandler>> hooks_;

  struct LinkServer;
  std::shared_ptr<LinkServer> link_;
  std::unique_ptr<Loop> loop_;
  std::shared_ptr<transporter::io::Loop> io_;  // the process's I/O loop: timers
};

// The node's Proxy. Link operations go to the gate and node linkers.
class nodeProxy : public Proxy {
 public:
  explicit nodeProxy(Node* node);
  ~nodeProxy() override;

  std::string GetID() const override { return node_->opts_.id; }
  std::string GetName() const override { return node_->opts_.name; }
  State GetState() const override { return node_->GetState(); }
  Error SetState(State state) override { return node_->SetState(state); }
  std::shared_ptr<crypto::Signer> Signer() const override { return node_->opts_.signer; }
  Error IdInDoubt() const override { return node_->inDoubt() ? Node::ErrIdInDoubt() : nullptr; }
  std::chrono::nanoseconds TakeLongestPiece() override { return node_->TakeLongestPiece(); }

  Router& GetRouter() override { return node_->router_; }
  node::Trigger& GetTrigger() override { return node_->trigger_; }
  void AddHookListener(Hook hook, HookHandler handler) override {
    node_->registerHook(hook, std::move(handler));
  }
  void AddServiceProvider(const std::string& name,
                          std::shared_ptr<::grpc::Service> provider) override {
    node_->addServiceProvider(name, std::move(provider));
  }

  void Invoke(std::function<void()> fn) override;
  Timer AfterInvoke(std::chrono::nanoseconds d, std::function<void()> fn) override;
  Timer AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override;
  const xtime::Clock& GetClock() const override {
    return node_->opts_.clock ? *node_->opts_.clock : xtime::SystemClock();
  }

  Error BindGate(std::stop_token ctx, const std::string& gid, int64_t cid, int64_t uid) override;
  Error UnbindGate(std::stop_token ctx, int64_t uid) override;
  [[nodiscard]] std::pair<std::string, Error> LocateGate(std::stop_token ctx, int64_t uid) override;
  [[nodiscard]] std::tuple<std::string, bool, Error> AskGate(std::stop_token ctx,
                                                             const std::string& gid,
                                                             int64_t uid) override;
  bool HasGate(const std::string& gid) override;
  [[nodiscard]] std::pair<registry::Instances, Error> FetchGateList(
      std::stop_token ctx, std::vector<State> states) override;
  Error Push(std::stop_token ctx, const PushArgs& args) override;
  void PushAsync(const PushArgs& args, std::function<void(Error)> then) override;
  Error Multicast(std::stop_token ctx, const MulticastArgs& args) override;
  Error Broadcast(std::stop_token ctx, const BroadcastArgs& args) override;
  Error Publish(std::stop_token ctx, const PublishArgs& args) override;
  Error Subscribe(std::stop_token ctx, const SubscribeArgs& args) override;
  Error Unsubscribe(std::stop_token ctx, const UnsubscribeArgs& args) override;
  Error Disconnect(std::stop_token ctx, const DisconnectArgs& args) override;
  [[nodiscard]] std::pair<std::string, Error> GetIP(std::stop_token ctx,
                                                    const GetIPArgs& args) override;
  [[nodiscard]] std::pair<bool, Error> IsOnline(std::stop_token ctx,
                                                const IsOnlineArgs& args) override;
  [[nodiscard]] std::pair<int64_t, Error> Stat(std::stop_token ctx, session::Kind kind) override;
  [[nodiscard]] std::pair<std::vector<uint8_t>, Error> PackMessage(const Message& message) override;
  [[nodiscard]] std::pair<std::vector<uint8_t>, Error> PackBuffer(const Dyn& message) override;

  Error BindNode(std::stop_token ctx, int64_t uid, std::vector<std::string> nameAndNID) override;
  void BindNodeAsync(int64_t uid, std::vector<std::string> nameAndNID,
                     std::function<void(Error)> then) override;
  Error UnbindNode(std::stop_token ctx, int64_t uid, std::vector<std::string> nameAndNID) override;
  void UnbindNodeAsync(std::stop_token ctx, int64_t uid, std::vector<std::string> nameAndNID,
                       std::function<void(Error)> then) override;
  void ReclaimBindings(std::vector<std::string> names) override;
  [[nodiscard]] std::pair<std::string, Error> LocateNode(std::stop_token ctx, int64_t uid,
                                                         const std::string& name) override;
  [[nodiscard]] std::tuple<std::string, bool, Error> AskNode(std::stop_token ctx, int64_t uid,
                                                             const std::string& name,
                                                             const std::string& nid) override;
  bool HasNode(const std::string& nid) override;
  [[nodiscard]] std::pair<registry::Instances, Error> FetchNodeList(
      std::stop_token ctx, std::vector<State> states) override;
  Error Deliver(std::stop_token ctx, const DeliverArgs& args) override;
  [[nodiscard]] std::pair<std::shared_ptr<transport::Client>, Error> NewMeshClient(
      const std::string& target) override;

  [[nodiscard]] std::pair<std::shared_ptr<Actor>, Error> Spawn(
      Creator creator, std::vector<ActorOption> opts) override;
  bool Kill(const std::string& kind, const std::string& id) override;
  std::pair<std::shared_ptr<Actor>, bool> GetActor(const std::string& kind,
                                                   const std::string& id) override;
  Error BindActor(int64_t uid, const std::string& kind, const std::string& id) override;
  void UnbindActor(int64_t uid, const std::string& kind) override;

  // The node linker's raw bind and unbind (without the wait count).
  virtual Error linkBindNode(std::stop_token ctx, int64_t uid, const std::string& name,
                             const std::string& nid);
  virtual void linkBindNodeAsync(int64_t uid, const std::string& name, const std::string& nid,
                                 std::function<void(Error)> then);
  virtual Error linkUnbindNode(std::stop_token ctx, int64_t uid, const std::string& name,
                               const std::string& nid);
  virtual void linkUnbindNodeAsync(std::stop_token ctx, int64_t uid, const std::string& name,
                                   const std::string& nid, std::function<void(Error)> then);
  virtual Error linkDeliver(std::stop_token ctx, const DeliverArgs& args);
  // Opens the linkers' watches, in order; the first failure ends the call and the next call opens
  // what is not open yet. stop cuts an open short.
  virtual Error watch(std::stop_token stop);
  // The record the linkers' watchers hold of a gate or node of this id under its kind's name,
  // or null.
  virtual registry::InstancePtr follows(cluster::Kind kind, std::string_view id) const;
  // Stops and joins the linkers' watchers and closes their link clients; later link operations
  // fail instead of dialling. Idempotent.
  virtual void closeLinks();

 protected:
  Node* node_;

 private:
  struct Links;
  std::shared_ptr<Links> links_;
};

}  // namespace tarn::cluster::node
