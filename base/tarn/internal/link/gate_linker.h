// The node's side of all gates: which gate holds each user (a cache kept in step with the user
// locator), the gates themselves (a dispatcher fed by the registry), and the session operations
// on a known gate or on a user whose gate must first be found.
//
// Fan-outs (multicast by user, broadcast, publish, subscribe by user, Stat) run on the caller:
// sends only queue their frames, and the locations of many users are looked up in one round trip.
// They are best effort: a failed target does not stop the others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarn/cluster/cluster.h"
#include "tarn/internal/dispatcher/dispatcher.h"
#include "tarn/internal/link/options.h"
#include "tarn/internal/link/tasks.h"

namespace tarn::link {

// A concurrent table from user id to gate id.
class GateCache {
 public:
  std::string Load(int64_t uid) const;
  void Store(int64_t uid, std::string gid);
  void Delete(int64_t uid);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<int64_t, std::string> sources_;
};

class GateLinker {
 public:
  // ctx: the node's base context; the watch tasks run until it ends, Close, or the linker's end.
  GateLinker(std::stop_token ctx, std::shared_ptr<const Options> opts,
             std::shared_ptr<GateBuilder> builder);
  ~GateLinker();
  GateLinker(const GateLinker&) = delete;
  GateLinker& operator=(const GateLinker&) = delete;

  // The user's gate: the cached one, else the locator's (then cached).
  [[nodiscard]] std::pair<std::string, Error> Locate(std::stop_token ctx, int64_t uid);
  // (located gate id, whether it is gid)
  [[nodiscard]] std::tuple<std::string, bool, Error> Ask(std::stop_token ctx, std::string_view gid,
                                                         int64_t uid);
  bool Has(std::string_view gid) const;
  // Whether the watched records hold this id under exactly the name "gate".
  bool Lists(std::string_view gid) const;
  // That record, or null.
  registry::InstancePtr Listed(std::string_view gid) const;
  // The registry's "gate" instances; with states, only those in one of them.
  [[nodiscard]] std::pair<registry::Instances, Error> FetchGateList(
      std::stop_token ctx, const std::vector<cluster::State>& states = {});

  Error Bind(std::stop_token ctx, std::string_view gid, int64_t cid, int64_t uid);
  Error Unbind(std::stop_token ctx, int64_t uid);
  [[nodiscard]] std::pair<cluster::State, Error> GetState(std::stop_token ctx,
                                                          std::string_view gid);
  Error SetState(std::stop_token ctx, std::string_view gid, cluster::State state);

  [[nodiscard]] std::pair<std::string, Error> GetIP(std::stop_token ctx,
                                                    const cluster::GetIPArgs& args);
  [[nodiscard]] std::pair<bool, Error> IsOnline(std::stop_token ctx,
                                                const cluster::IsOnlineArgs& args);
  Error Disconnect(std::stop_token ctx, const cluster::DisconnectArgs& args);
  Error Push(std::stop_token ctx, const cluster::PushArgs& args);
  // Push that never waits for the locator; then gets the outcome. A push to a given gate, or to a
  // user whose gate is cached, goes at once and then runs before this returns. Otherwise the push
  // waits, behind the user's earlier waiting pushes, for a look-up on the linker's own task
  // (several users in one round trip), retried while the locator fails for up to kLocateRetryFor;
  // then runs there. At most kMaxWaitingPushes wait in all and kMaxWaitingPerUser per user: a
  // push beyond either is refused at once.
  void PushAsync(const cluster::PushArgs& args, std::function<void(Error)> then);
  static constexpr std::chrono::seconds kLocateRetryFor{30};
  static constexpr std::chrono::milliseconds kLocateRetryPause{200};
  static constexpr size_t kMaxWaitingPushes = 1 << 16;
  static constexpr size_t kMaxWaitingPerUser = 256;
  static constexpr size_t kLocateBatch = 256;
  Error Multicast(std::stop_token ctx, const cluster::MulticastArgs& args);
  Error Broadcast(std::stop_token ctx, const cluster::BroadcastArgs& args);
  Error Publish(std::stop_token ctx, const cluster::PublishArgs& args);
  Error Subscribe(std::stop_token ctx, const cluster::SubscribeArgs& args);
  Error Unsubscribe(std::stop_token ctx, const cluster::UnsubscribeArgs& args);
  [[nodiscard]] std::pair<int64_t, Error> Stat(std::stop_token ctx, session::Kind kind);

  [[nodiscard]] std::pair<BufferPtr, Error> PackMessage(const cluster::Message& message,
                                                        bool encrypt) const;
  [[nodiscard]] std::pair<std::vector<uint8_t>, Error> PackBuffer(const Dyn& data,
                                                                  bool encrypt) const;

  // Start the location watch ("gate" events) and the gate instance watch.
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
  const GateCache& Sources() const { return sources_; }

 private:
  struct Reply {
    bool miss = false;
    Error err;
    std::string ip{};
    bool online = false;
  };
  using Located = std::pair<std::string, Error>;
  using Call = std::function<Reply(GateClient&)>;

  [[nodiscard]] std::pair<std::shared_ptr<GateClient>, Error> BuildClient(std::string_view gid);
  // A call by user, tried at most twice; first, when given, is the user's first location.
  Reply DoRPC(std::stop_token ctx, int64_t uid, const Call& call,
              std::optional<Located> first = std::nullopt);
  // The locations of many users: cached ones at once, the rest in one locator round trip.
  std::vector<Located> LocateMany(std::stop_token ctx, const std::vector<int64_t>& uids);
  // Starts a subscribe or unsubscribe on a gate; the function returned waits for the answer.
  using SubscriptionCall =
      std::function<std::function<Error()>(GateClient&, const std::vector<int64_t>&)>;
  // Subscribe or unsubscribe: on the given gate for all targets at once, else one call per user
  // on the user's own gate.
  Error Subscription(std::stop_token ctx, session::Kind kind, const std::string& gid,
                     const std::vector<int64_t>& targets, const SubscriptionCall& call);
  // A push by user to the user's gate gid, tried once.
  Error PushTo(std::stop_token ctx, int64_t uid, const std::string& gid,
               const cluster::Message& message);
  // The look-up task of PushAsync; FinishWaiting runs the waiting pushes of uid: to gid when
  // err is null, else each then gets err.
  void RunLookups(std::stop_token st);
  void FinishWaiting(std::stop_token st, int64_t uid, const std::string& gid, const Error& err);
  // Broadcast or publish: one send per known gate.
  Error EveryGate(const cluster::MessagePtr& message,
                  const std::function<Error(GateClient&, BufferPtr)>& send);

  // The clients that gates resolved to lately, so that a push to a gate needs no endpoint
  // look-up and no builder call: an entry holds while the dispatcher's tables are those it was
  // found under and its client is alive and open. Entries do not keep their client.
  struct Resolved {
    std::string gid;
    std::weak_ptr<GateClient> cli;
  };
  struct Recent {
    std::mutex mu;
    bool closed = false;
    uint64_t version = 0;
    std::vector<Resolved> list;  // at most kRecent
    size_t next = 0;             // the entry a new gate replaces once the list is full
  };
  static constexpr size_t kRecent = 8;

  // The pushes of PushAsync that wait for their user's gate.
  struct WaitingPush {
    cluster::MessagePtr message;
    std::function<void(Error)> then;
  };
  struct UserWaiting {
    std::deque<WaitingPush> pushes;
    std::chrono::steady_clock::time_point giveUp;  // when a failing locator is no more retried
  };
  struct Waiting {
    std::mutex mu;
    std::condition_variable cv;                      // users to look up, or the end
    std::unordered_map<int64_t, UserWaiting> users;  // a user here is looked up or being flushed
    std::deque<int64_t> lookup;                      // users to look up, in order
    size_t pushes = 0;                               // waiting in all
    bool started = false;                            // the look-up task runs
    bool closed = false;
  };

  std::shared_ptr<const Options> opts_;
  GateCache sources_;
  Waiting waiting_;
  std::shared_ptr<GateBuilder> builder_;
  dispatcher::Dispatcher dispatcher_;
  Recent recent_;
  TaskGroup tasks_;  // last: its tasks end before the rest goes
};

}  // namespace tarn::link
