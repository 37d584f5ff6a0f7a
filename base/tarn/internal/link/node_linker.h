// The node's side of all peer nodes: which node of each name a user is bound to (a cache kept in
// step with the user locator), binding users to nodes, delivering client messages to the node
// that should take them, and sending session events to every node that listens for them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tarn/cluster/cluster.h"
#include "tarn/internal/dispatcher/dispatcher.h"
#include "tarn/internal/link/options.h"
#include "tarn/internal/link/tasks.h"

namespace tarn::link {

// The message of a delivery: a cluster message (packed without encryption), raw bytes (moved
// into the frame, not copied), a ready buffer, or a dynamic value, of which only bytes are taken.
using DeliverBuffer =
    std::variant<std::monostate, cluster::MessagePtr, std::vector<uint8_t>, BufferPtr, Dyn>;

struct DeliverArgs {
  std::string NID{};  // target node; empty: chosen by route and user
  int64_t CID = 0;    // the client's connection id on its gate
  int64_t UID = 0;
  int32_t Route = 0;
  DeliverBuffer Buffer{};
};

struct TriggerArgs {
  cluster::Event Event{};
  int64_t CID = 0;
  int64_t UID = 0;
};

class NodeLinker {
 public:
  NodeLinker(std::stop_token ctx, std::shared_ptr<const Options> opts,
             std::shared_ptr<NodeBuilder> builder);
  ~NodeLinker();
  NodeLinker(const NodeLinker&) = delete;
  NodeLinker& operator=(const NodeLinker&) = delete;

  // The user's node of that name: the cached one (even empty), else the locator's (then cached).
  [[nodiscard]] std::pair<std::string, Error> Locate(std::stop_token ctx, int64_t uid,
                                                     std::string_view name);
  // (located node id, whether it is nid)
  [[nodiscard]] std::tuple<std::string, bool, Error> Ask(std::stop_token ctx, int64_t uid,
                                                         std::string_view name,
                                                         std::string_view nid);
  bool Has(std::string_view nid) const;
  // Whether the watched records hold this id under exactly the name "node".
  bool Lists(std::string_view nid) const;
  // That record, or null.
  registry::InstancePtr Listed(std::string_view nid) const;
  Error Bind(std::stop_token ctx, int64_t uid, std::string_view name, std::string_view nid);
  // Bind without waiting: then runs with the outcome, on the locator's thread. Close and the
  // destructor wait for the bindings still in flight.
  void BindAsync(int64_t uid, std::string_view name, std::string_view nid,
                 std::function<void(Error)> then);
  Error Unbind(std::stop_token ctx, int64_t uid, std::string_view name, std::string_view nid);
  // Unbind without waiting: then runs with the outcome, on the locator's thread. Close and the
  // destructor wait for it as for a BindAsync.
  void UnbindAsync(std::stop_token ctx, int64_t uid, std::string_view name, std::string_view nid,
                   std::function<void(Error)> then);

  Error Deliver(std::stop_token ctx, DeliverArgs args);
  Error Trigger(std::stop_token ctx, const TriggerArgs& args);

  // The registry's "node" instances, then its "mesh" ones; with states, only those in one of them.
  [[nodiscard]] std::pair<registry::Instances, Error> FetchNodeList(
      std::stop_token ctx, const std::vector<cluster::State>& states = {});
  [[nodiscard]] std::pair<cluster::State, Error> GetState(std::stop_token ctx,
                                                          std::string_view nid);
  Error SetState(std::stop_token ctx, std::string_view nid, cluster::State state);

  [[nodiscard]] std::pair<BufferPtr, Error> PackMessage(const cluster::Message& message,
                                                        bool encrypt) const;
  [[nodiscard]] std::pair<std::vector<uint8_t>, Error> PackBuffer(const Dyn& data,
                                                                  bool encrypt) const;

  // Start the location watch ("node" events) and the node instance watch.
  void WatchUserLocate();
  void WatchClusterInstance();
  // The same, returning the error of opening the watch instead of ending the process (nothing is
  // followed then); stop cuts the open short.
  Error OpenUserLocate(std::stop_token stop);
  Error OpenClusterInstance(std::stop_token stop);
  // Stops and joins the watch tasks and closes the builder's clients. No watch callback runs
  // once it has returned; watches started later do not run. Idempotent; must not be called
  // from a watch callback.
  void Close();

  dispatcher::Dispatcher& Dispatcher() { return dispatcher_; }
  // The cached node of (user, name), or "" (tests and diagnostics).
  std::string Cached(int64_t uid, std::string_view name) const;

 private:
  [[nodiscard]] std::pair<std::shared_ptr<NodeClient>, Error> BuildClient(std::string_view nid);
  std::optional<std::string> Load(int64_t uid, std::string_view name) const;
  void Store(int64_t uid, std::string_view name, std::string_view nid);
  // Removes (user, name) only while it holds nid.
  void Remove(int64_t uid, std::string_view name, std::string_view nid);
  // Waits until no BindAsync or UnbindAsync is in flight.
  void WaitBinds();
  // A call by route, tried at most twice on a stateful route; (miss, error) from the call.
  Error DoRPC(std::stop_token ctx, int32_t route, int64_t uid,
              const std::function<std::pair<bool, Error>(NodeClient&)>& call);

  std::shared_ptr<const Options> opts_;
  std::shared_ptr<NodeBuilder> builder_;
  dispatcher::Dispatcher dispatcher_;
  mutable std::shared_mutex rw_;  // guards sources_
  std::unordered_map<int64_t, std::map<std::string, std::string, std::less<>>> sources_;
  std::mutex binds_mu_;  // guards binds_
  std::condition_variable binds_cv_;
  int binds_ = 0;    // BindAsync and UnbindAsync calls whose outcome has not run yet
  TaskGroup tasks_;  // last: its tasks end before the rest goes
};

}  // namespace tarn::link
