// The RPC manager: calls to the game's other services by their lower-case name ("itemapi",
// "gamedb"), over gRPC through the registry or in-process when this node serves the service, and
// asynchronous calls between nodes carried as cluster messages.
//
//   rpc_admin::NewRPCMgr(&node->GetProxy());  // before the node starts
//   auto [res, err] = rpc_admin::CallByUID<pb::GameApi::StubInterface, pb::SSGetGameRes>(
//       {}, uid, "gameapi", [&](grpc::ClientContext& cc, pb::GameApi::StubInterface& c) {
//         pb::SSGetGameRes r;
//         return rpc_admin::Reply(cc, c.SSGetUserGameInfo(&cc, req, &r), std::move(r));
//       });
//
// Typed calls (CallByService, CallByUID) live in call.h, which brings in gRPC's client headers;
// this header stays light.
//
// Lock order: RPCMgr::lock_ before nothing else (no peer call, no client creation that waits on
// the network, no callback runs under it); the async state's mutex is a leaf.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/rpc_admin/single_flight.h"
#include "tarn/errors/error.h"

namespace grpc {
class ChannelInterface;
}  // namespace grpc
namespace tarn::cluster::node {
class Context;
class Proxy;
}  // namespace tarn::cluster::node
namespace google::protobuf {
class Message;
}  // namespace google::protobuf
namespace tarn::transport {
class Client;
}  // namespace tarn::transport
namespace tarn::pbgrpc {
class BattleMgrApiServer;
struct ServiceDesc;
}  // namespace tarn::pbgrpc

namespace rpc_admin {

using tarn::Error;
using Proxy = tarn::cluster::node::Proxy;

// ---- errors ----

// The manager's failures: fixed values compared by identity. A failure with detail wraps its
// value ("<text>: <detail>") and still matches it.
class RPCError final : public tarn::ErrorNode {
 public:
  explicit RPCError(std::string message) : Message(std::move(message)) {}
  std::string Text() const override { return Message; }
  std::string Message;
};

extern const Error& ErrInvalidRPCType;             // "invalid rpc type"
extern const Error& ErrRPCClientUnavailable;       // "rpc client unavailable"
extern const Error& ErrRPCClientTypeMismatch;      // "rpc client type mismatch"
extern const Error& ErrNilRPCCallFunc;             // "nil rpc call func"
extern const Error& ErrInvalidRPCTimeout;          // "invalid rpc timeout"
extern const Error& ErrRPCManagerNotInitialized;   // "rpc manager not initialized"
extern const Error& ErrEmptyRPCNodeID;             // "empty rpc node id"
extern const Error& ErrRPCServiceNodeUnavailable;  // "rpc service node unavailable"

// value ": " detail, matching value.
Error wrapRPCError(const Error& value, std::string detail);

// ---- the service table ----

// A generated client, held as std::shared_ptr<pb::<Service>::StubInterface>.
using RPCClient = std::any;
// Wraps a connection in the generated client of one service.
using RPCConnBuilder = RPCClient (*)(std::shared_ptr<::grpc::ChannelInterface> conn);

// The 28 services called by name, from the lower-case service name to its client builder.
const std::map<std::string, RPCConnBuilder, std::less<>>& MapRPCConn();

// The client as the service's generated interface C, or null.
template <class C>
std::shared_ptr<C> ClientAs(const RPCClient& client) {
  const auto* typed = std::any_cast<std::shared_ptr<C>>(&client);
  return typed ? *typed : nullptr;
}

// A client and the connection its calls go out on (none for an in-process client, whose calls
// never leave the process).
struct ClientConn {
  RPCClient client;
  std::shared_ptr<::grpc::ChannelInterface> conn;
};

// Lower case, cut before the first "-": "BattleMgrApi-12" gives "battlemgrapi".
std::string normalizeRPCType(std::string_view name);

// "mesh_db" (a storage service, reached through discovery) or "node_api" (runs on game nodes).
using ServiceKind = std::string_view;
inline constexpr ServiceKind kMeshDB = "mesh_db";
inline constexpr ServiceKind kNodeAPI = "node_api";
// From the normalised name alone: at least 2 characters ending in "db" is mesh_db.
ServiceKind inferServiceKind(std::string_view service);

// Where a call goes.
struct resolvedRPCTarget {
  std::string service;   // normalised name
  std::string target;    // discovery://itemdb, direct://12
  std::string cacheKey;  // itemdb, itemapi-12
  std::string nid;       // empty for a mesh_db target
};

// The readable type name of a held client (for "%T" in texts).
std::string rpcTypeName(const std::type_info& t);

// ---- call options ----

struct callOptions {
  std::chrono::nanoseconds timeout{0};  // per attempt; 0: the transport's client deadline
  int retryCount = 0;                   // extra attempts after the first
  std::chrono::nanoseconds retryBackoff = std::chrono::milliseconds(50);
};
using CallOption = std::function<Error(callOptions&)>;
// Sets the deadline of each attempt; negative fails with ErrInvalidRPCTimeout ("timeout=-1s").
CallOption WithTimeout(std::chrono::nanoseconds d);
[[nodiscard]] std::pair<callOptions, Error> buildCallOptions(const std::vector<CallOption>& opts);

// ---- asynchronous RPC ----

using AsyncRPCCallback = std::function<void(const std::string& result, Error err)>;
using AsyncRPCHandler = std::function<std::pair<std::string, Error>(const std::string& args)>;
using AsyncRPCHandlers = std::map<std::string, AsyncRPCHandler, std::less<>>;

// Seq values of the asynchronous-RPC envelope.
inline constexpr int32_t kAsyncRPCCallReq = 500;
inline constexpr int32_t kAsyncRPCCallRsp = 600;
// Largest argument or result text carried; larger ones are refused on both sides.
inline constexpr size_t kMaxAsyncRPCArgs = 1 << 20;

// The route of a node: 10000 + its id read as a signed 32-bit decimal number, wrapping in 32 bits.
[[nodiscard]] std::pair<int32_t, Error> asyncRouteForNodeID(std::string_view nid);

// A service served by this node: its method table and implementation.
struct localRPCService;

// ---- the manager ----

struct RPCMgrOptions {
  std::chrono::nanoseconds serviceNodeTTL = std::chrono::seconds(17);
  std::chrono::nanoseconds asyncTimeout = std::chrono::seconds(10);
  // Deadline of an attempt without WithTimeout; 0 takes etc.transport.grpc.client.timeout.
  std::chrono::nanoseconds callTimeout{0};
};

class RPCMgr {
 public:
  // proxy may be null (then every client creation and refresh fails); it must outlive the
  // manager. Runs init: the asynchronous route is added to the node's router, so the manager is
  // made before the node starts.
  explicit RPCMgr(Proxy* proxy, RPCMgrOptions opts = {});
  // Stops and joins the background task.
  ~RPCMgr();
  RPCMgr(const RPCMgr&) = delete;
  RPCMgr& operator=(const RPCMgr&) = delete;

  // Starts the node-list refresh every serviceNodeTTL (the asynchronous time-outs have a task of
  // their own, started by the first call that waits for a reply). Nothing once stopped.
  void start();
  // Stops and joins both background tasks for good; again changes nothing. From then on the
  // manager reaches its proxy only when called, so the proxy's node may go while the manager
  // stays, and an asynchronous call with a callback is refused ("async rpc manager stopped").
  void stop();

  Proxy* proxy() const { return proxy_; }

  // ---- resolution ----
  // Rebuilds the node lists from the node's "work" instances. One refresh runs at a time; a
  // caller that finds one running shares its result.
  Error refreshServiceNodes(std::stop_token ctx);
  // The fresh list of a service (a copy), refreshed first when stale or empty.
  [[nodiscard]] std::pair<std::vector<std::string>, Error> ensureServiceNodes(
      std::stop_token ctx, const std::string& service);
  std::string selectServiceNode(const std::string& service, const std::vector<std::string>& ids);
  [[nodiscard]] std::pair<resolvedRPCTarget, Error> resolveTargetByService(
      std::stop_token ctx, std::string_view service);
  [[nodiscard]] std::pair<resolvedRPCTarget, Error> resolveTargetByNID(std::string_view service,
                                                                       std::string_view nid);
  [[nodiscard]] std::pair<resolvedRPCTarget, Error> resolveTargetByUID(std::stop_token ctx,
                                                                       int64_t uid,
                                                                       std::string_view service);

  // ---- clients ----
  [[nodiscard]] std::pair<RPCClient, Error> clientForTarget(const resolvedRPCTarget& t);
  [[nodiscard]] std::pair<ClientConn, Error> clientConnForTarget(const resolvedRPCTarget& t);
  void evictClient(const std::string& cacheKey);
  [[nodiscard]] std::pair<RPCClient, Error> ClientByUIDRaw(std::stop_token ctx, int64_t uid,
                                                           std::string_view service);
  // Nothing (an empty value) on failure, with one error line.
  RPCClient Client(int64_t uid, std::string_view rpcType);
  // The client ClientByUIDRaw gives, with its connection (see WaitSendable in call.h).
  [[nodiscard]] std::pair<ClientConn, Error> ClientConnByUID(std::stop_token ctx, int64_t uid,
                                                             std::string_view service);
  // Serves the service from this node: on the mesh server under name "-" node id, in-process
  // and by asynchronous RPC. Before the node starts.
  Error AddRPCServer(std::string_view name, const tarn::pbgrpc::ServiceDesc* desc,
                     std::shared_ptr<tarn::pbgrpc::BattleMgrApiServer> provider);
  // The deadline of an attempt that gives none.
  std::chrono::nanoseconds defaultCallTimeout() const { return opts_.callTimeout; }
  // How many clients were built (cache misses that created one).
  int64_t clientsBuilt() const { return clientsBuilt_.load(std::memory_order_relaxed); }

  // ---- asynchronous RPC ----
  // args: a protocol message (null: no argument), written as JSON with schema field names.
  Error AsyncRPCCall(int64_t uid, std::string_view rpcType, std::string_view funcName,
                     const google::protobuf::Message* args, AsyncRPCCallback callback);
  void AsyncRPCCallNoWait(int64_t uid, std::string_view rpcType, std::string_view funcName,
                          const google::protobuf::Message* args);
  // Serves a table of named handlers by asynchronous RPC under the service's name.
  void registerAsyncRPCService(std::string_view name, AsyncRPCHandlers handlers);
  // The route this node listens on; 0 when its id is not a 32-bit number.
  int32_t asyncRoute() const { return asyncRoute_; }
  // Calls awaiting their reply.
  size_t pendingAsyncCalls();

 private:
  struct asyncRPCContext {
    AsyncRPCCallback callback;
    int64_t createTime = 0;  // Unix ms
    int64_t deadline = 0;    // Unix ms
    std::string nid;         // the node the request went to: only its reply is taken
    std::chrono::steady_clock::time_point due;
  };
  struct deadlineItem {
    int64_t seq;
    std::chrono::steady_clock::time_point due;
    bool operator>(const deadlineItem& o) const { return due > o.due; }
  };
  using Provider = std::variant<AsyncRPCHandlers, std::shared_ptr<const localRPCService>>;

  // A kept client: the stub, and the transport's client and connection it was built on (none
  // for an in-process one).
  struct cachedRPCClient {
    RPCClient client;
    std::shared_ptr<tarn::transport::Client> transport;
    std::shared_ptr<::grpc::ChannelInterface> conn;
  };

  [[nodiscard]] std::pair<ClientConn, Error> createClientForTarget(const resolvedRPCTarget& t);
  // The kept client of t, built anew on conn, the connection its transport client hands out now.
  [[nodiscard]] std::pair<ClientConn, Error> followConn(
      const resolvedRPCTarget& t, const cachedRPCClient& kept,
      std::shared_ptr<::grpc::ChannelInterface> conn);
  [[nodiscard]] std::pair<resolvedRPCTarget, Error> resolveByList(std::stop_token ctx,
                                                                  const std::string& s, int64_t uid,
                                                                  bool byUID);
  std::string chooseByUID(std::stop_token ctx, int64_t uid, const std::string& service,
                          const std::vector<std::string>& ids, bool logAskFailure);
  Error doRefresh(std::stop_token ctx);
  void updateAllRPCNode();
  void registerLocalSyncRPCServiceLocked(const std::string& name,
                                         const tarn::pbgrpc::ServiceDesc* desc,
                                         std::shared_ptr<tarn::pbgrpc::BattleMgrApiServer> impl);

  // async
  void initAsyncRPCCall();
  void SSReqHandle(tarn::cluster::node::Context& ctx);
  void SSAsyncRPCCallReq(tarn::cluster::node::Context& ctx);
  void SSAsyncRPCCallRsp(tarn::cluster::node::Context& ctx);
  // Needs nothing of the manager: a local call's timer may fire after the manager is gone.
  [[nodiscard]] static std::pair<std::string, Error> executeAsyncRPCCall(const Provider& p,
                                                                         const std::string& func,
                                                                         const std::string& args);
  std::shared_ptr<const Provider> lookupAsyncService(std::string_view name);
  [[nodiscard]] std::pair<std::string, Error> getAsyncRPCNodeID(int64_t uid,
                                                                const std::string& service);
  Error dispatchAsyncRPCCall(int64_t uid, const std::string& service, const std::string& nid,
                             std::string_view func, std::string args, AsyncRPCCallback cb);
  Error localCall(int64_t uid, const std::string& service, std::string_view func, std::string args,
                  AsyncRPCCallback cb);
  void sendAsyncRPCReply(const std::string& sourceNID, int64_t uid, const std::string& rpcType,
                         int64_t seq, const std::string& callback, std::string args, bool isError);
  void addPendingCall(int64_t seq, const std::string& nid, AsyncRPCCallback cb);
  std::vector<std::pair<int64_t, AsyncRPCCallback>> popExpired(
      std::chrono::steady_clock::time_point now);
  // Starts the time-out task unless it runs or the manager stopped; false when stopped.
  bool startTimeouts();
  void refreshLoop(std::stop_token stop);
  void timeoutLoop(std::stop_token stop);

  Proxy* proxy_;
  RPCMgrOptions opts_;

  std::shared_mutex lock_;
  std::unordered_map<std::string, cachedRPCClient> mapRPCClient_;
  std::map<std::string, std::vector<std::string>, std::less<>> mapRPCServer_;
  std::map<std::string, std::shared_ptr<const localRPCService>, std::less<>> mapLocalSyncRPC_;
  std::map<std::string, std::shared_ptr<const Provider>, std::less<>> mapAsyncRPC_;
  std::chrono::steady_clock::time_point serviceNodesExpireAt_{};
  std::map<std::string, size_t, std::less<>> serviceCursor_;

  SingleFlight<std::pair<ClientConn, Error>> clientCreateGroup_;
  SingleFlight<Error> refreshGroup_;
  std::atomic<int64_t> clientsBuilt_{0};

  // asynchronous state; mu_ is a leaf
  int32_t asyncRoute_ = 0;
  std::atomic<int64_t> globalRPCSeq_{0};
  std::mutex mu_;
  std::condition_variable_any wakeup_;
  std::unordered_map<int64_t, asyncRPCContext> pendingCalls_;
  std::vector<deadlineItem> deadlineHeap_;  // min-heap on due
  bool stopped_ = false;                    // under mu_

  // The node-list refresh and the asynchronous time-outs: apart, so that a registry that is
  // slow to answer never holds up a time-out. Both under mu_.
  std::jthread refreshTask_;
  std::jthread timeoutTask_;
};

// ---- the process-wide manager ----

// Creates the process-wide manager for the node's proxy and starts it; later calls change
// nothing. Before the node starts.
void NewRPCMgr(Proxy* proxy);
// Makes m, which its owner keeps (a program's App), the process-wide manager and starts it;
// false, changing nothing, when one is in place. UninstallRPCMgr stops it and takes it back.
bool InstallRPCMgr(RPCMgr* m);
void UninstallRPCMgr(RPCMgr* m);
// The process-wide manager, or null.
RPCMgr* globalRPCMgr();
// Stops the process-wide manager's background task (RPCMgr::stop), if there is a manager. The
// manager lives as long as the process, its node does not: a program calls this once its node
// has closed, before the node is freed.
void StopRPCMgr();

// The process-wide forms; without a manager they fail with ErrRPCManagerNotInitialized
// (asynchronous calls with "RPCMgr is nil").
[[nodiscard]] std::pair<RPCClient, Error> ClientByUIDRaw(std::stop_token ctx, int64_t uid,
                                                         std::string_view service);
RPCClient Client(int64_t uid, std::string_view rpcType);
[[nodiscard]] std::pair<ClientConn, Error> ClientConnByUID(std::stop_token ctx, int64_t uid,
                                                           std::string_view service);
Error AddRPCServer(std::string_view name, const tarn::pbgrpc::ServiceDesc* desc,
                   std::shared_ptr<tarn::pbgrpc::BattleMgrApiServer> provider);
Error AsyncRPCCall(int64_t uid, std::string_view rpcType, std::string_view funcName,
                   const google::protobuf::Message* args, AsyncRPCCallback callback);
void AsyncRPCCallNoWait(int64_t uid, std::string_view rpcType, std::string_view funcName,
                        const google::protobuf::Message* args);

// An uncached client for a fixed "host:port"; needs no manager. makeMeshClient is the node's
// NewMeshClient (target -> transport client).
using MeshClientMaker = std::function<std::pair<std::shared_ptr<tarn::transport::Client>, Error>(
    const std::string& target)>;
[[nodiscard]] std::pair<RPCClient, Error> GetDirectRPCClient(const MeshClientMaker& makeMeshClient,
                                                             std::string_view rpcType,
                                                             std::string_view hosts);

}  // namespace rpc_admin
