// The node's interface for game code: routes, events, hooks and mesh services; the gates and
// other nodes; work on the dispatch loop or later; actors.
//
// An abstract class so that game code can be tested against a fake of it; the node's own
// implementation forwards to its router, trigger, scheduler and linkers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tarn/cluster/cluster.h"
#include "tarn/cluster/node/context.h"
#include "tarn/cluster/node/router.h"
#include "tarn/cluster/node/trigger.h"
#include "tarn/crypto/crypto.h"
#include "tarn/errors/error.h"
#include "tarn/registry/registry.h"

namespace grpc {
class Service;
}  // namespace grpc
namespace tarn::xtime {
class Clock;
}  // namespace tarn::xtime

namespace tarn::cluster::node {

using HookHandler = std::function<void(Proxy&)>;

class Proxy {
 public:
  virtual ~Proxy() = default;

  // Node facts and state.
  virtual std::string GetID() const = 0;
  virtual std::string GetName() const = 0;
  virtual State GetState() const = 0;
  // Stores any state and re-registers the node's records with its text.
  virtual Error SetState(State state) = 0;
  virtual std::shared_ptr<crypto::Signer> Signer() const = 0;
  // Null while the node's id is its own; else why the node serves nothing under it now (its
  // registry record lapsed unrenewed, so another process may hold the id). What the node serves
  // beside its links (a gRPC service of its own) refuses the calls it takes with it meanwhile.
  // This default is never in doubt.
  virtual Error IdInDoubt() const { return nullptr; }

  // Registration: before Start; refused with a warning afterwards (Destroy hooks excepted).
  virtual Router& GetRouter() = 0;
  RouterGroup RouteGroup(std::initializer_list<std::function<void(RouterGroup&)>> groups = {}) {
    return GetRouter().Group(groups);
  }
  void AddRouteHandler(int32_t route, RouteHandler handler, RouteOptions opts = {}) {
    GetRouter().AddRouteHandler(route, std::move(handler), std::move(opts));
  }
  void SetDefaultRouteHandler(RouteHandler handler) {
    GetRouter().SetDefaultRouteHandler(std::move(handler));
  }
  virtual node::Trigger& GetTrigger() = 0;
  void AddEventHandler(cluster::Event event, EventHandler handler) {
    GetTrigger().AddEventHandler(event, std::move(handler));
  }
  virtual void AddHookListener(Hook hook, HookHandler handler) = 0;
  // A gRPC service that the mesh server carries, listed under name in the "mesh" record. The
  // generated service object is both the description and the implementation.
  virtual void AddServiceProvider(const std::string& name,
                                  std::shared_ptr<::grpc::Service> provider) = 0;

  // Work on the node.
  // Raises the wait count and queues fn for the dispatch loop; waits while the queue is full.
  virtual void Invoke(std::function<void()> fn) = 0;
  // After d, fn is queued for the dispatch loop.
  virtual Timer AfterInvoke(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
  // After d, fn runs on a pool thread, beside the dispatch loop.
  virtual Timer AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
  // The clock the timers above follow: work that reads the time to arm them reads it here. The
  // system's unless the node was given another.
  virtual const xtime::Clock& GetClock() const;
  // The longest the dispatch loop spent on one piece of work since the last call, which starts
  // the measure anew (for the node's periodic report); zero without a loop.
  virtual std::chrono::nanoseconds TakeLongestPiece() { return {}; }

  // Gates and sessions.
  virtual Error BindGate(std::stop_token ctx, const std::string& gid, int64_t cid, int64_t uid) = 0;
  virtual Error UnbindGate(std::stop_token ctx, int64_t uid) = 0;
  [[nodiscard]] virtual std::pair<std::string, Error> LocateGate(std::stop_token ctx,
                                                                 int64_t uid) = 0;
  // (located gate id, whether it is gid, error)
  [[nodiscard]] virtual std::tuple<std::string, bool, Error> AskGate(std::stop_token ctx,
                                                                     const std::string& gid,
                                                                     int64_t uid) = 0;
  virtual bool HasGate(const std::string& gid) = 0;
  [[nodiscard]] virtual std::pair<registry::Instances, Error> FetchGateList(
      std::stop_token ctx, std::vector<State> states = {}) = 0;
  virtual Error Push(std::stop_token ctx, const PushArgs& args) = 0;
  // Push that never waits for the locator: then gets the outcome, before this returns when the
  // push could go at once (a given gate, a user whose gate is known), else later on another
  // thread. This default pushes on the caller.
  virtual void PushAsync(const PushArgs& args, std::function<void(Error)> then) {
    Error err = Push({}, args);
    if (then) then(std::move(err));
  }
  virtual Error Multicast(std::stop_token ctx, const MulticastArgs& args) = 0;
  virtual Error Broadcast(std::stop_token ctx, const BroadcastArgs& args) = 0;
  virtual Error Publish(std::stop_token ctx, const PublishArgs& args) = 0;
  virtual Error Subscribe(std::stop_token ctx, const SubscribeArgs& args) = 0;
  virtual Error Unsubscribe(std::stop_token ctx, const UnsubscribeArgs& args) = 0;
  virtual Error Disconnect(std::stop_token ctx, const DisconnectArgs& args) = 0;
  [[nodiscard]] virtual std::pair<std::string, Error> GetIP(std::stop_token ctx,
                                                            const GetIPArgs& args) = 0;
  [[nodiscard]] virtual std::pair<bool, Error> IsOnline(std::stop_token ctx,
                                                        const IsOnlineArgs& args) = 0;
  [[nodiscard]] virtual std::pair<int64_t, Error> Stat(std::stop_token ctx, session::Kind kind) = 0;
  // The client packet of a message, as bytes the caller owns.
  [[nodiscard]] virtual std::pair<std::vector<uint8_t>, Error> PackMessage(
      const Message& message) = 0;
  // The body of a message: nothing gives no bytes, bytes pass as they are, any other value is
  // encoded with the node's codec (and encrypted when the node has an encryptor).
  [[nodiscard]] virtual std::pair<std::vector<uint8_t>, Error> PackBuffer(const Dyn& message) = 0;

  // Nodes. nameAndNID: a node name and id, both non-empty, else this node's.
  virtual Error BindNode(std::stop_token ctx, int64_t uid,
                         std::vector<std::string> nameAndNID = {}) = 0;
  // BindNode without waiting: then runs with the outcome once the binding is made or failed,
  // on the locator's thread (bindings of many users then share round trips).
  virtual void BindNodeAsync(int64_t uid, std::vector<std::string> nameAndNID,
                             std::function<void(Error)> then) = 0;
  virtual Error UnbindNode(std::stop_token ctx, int64_t uid,
                           std::vector<std::string> nameAndNID = {}) = 0;
  // UnbindNode without waiting: then runs with the outcome on the locator's thread (unbinds of
  // many users then share round trips); one still queued when ctx ends is not made.
  virtual void UnbindNodeAsync(std::stop_token ctx, int64_t uid,
                               std::vector<std::string> nameAndNID,
                               std::function<void(Error)> then) = 0;
  // Users are bound to this node under these names too (a service's own name): what an earlier
  // run of the node left bound to it under them, as under the node's name, is removed once the
  // node has started (by the locator, in the background). This default does nothing.
  virtual void ReclaimBindings(std::vector<std::string> /*names*/) {}
  [[nodiscard]] virtual std::pair<std::string, Error> LocateNode(std::stop_token ctx, int64_t uid,
                                                                 const std::string& name) = 0;
  [[nodiscard]] virtual std::tuple<std::string, bool, Error> AskNode(std::stop_token ctx,
                                                                     int64_t uid,
                                                                     const std::string& name,
                                                                     const std::string& nid) = 0;
  virtual bool HasNode(const std::string& nid) = 0;
  [[nodiscard]] virtual std::pair<registry::Instances, Error> FetchNodeList(
      std::stop_token ctx, std::vector<State> states = {}) = 0;
  // Sends a message to another node for a user; this node's own id is "illegal operation".
  virtual Error Deliver(std::stop_token ctx, const DeliverArgs& args) = 0;
  [[nodiscard]] virtual std::pair<std::shared_ptr<transport::Client>, Error> NewMeshClient(
      const std::string& target) = 0;

  // Actors.
  [[nodiscard]] virtual std::pair<std::shared_ptr<Actor>, Error> Spawn(
      Creator creator, std::vector<ActorOption> opts = {}) = 0;
  virtual bool Kill(const std::string& kind, const std::string& id) = 0;
  virtual std::pair<std::shared_ptr<Actor>, bool> GetActor(const std::string& kind,
                                                           const std::string& id) = 0;
  virtual Error BindActor(int64_t uid, const std::string& kind, const std::string& id) = 0;
  virtual void UnbindActor(int64_t uid, const std::string& kind) = 0;
};

}  // namespace tarn::cluster::node
