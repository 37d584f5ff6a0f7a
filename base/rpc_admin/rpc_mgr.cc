// The manager: node lists, target resolution, the client cache and served services.
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>

#include <algorithm>

#include "base/rpc_admin/call.h"
#include "base/rpc_admin/local_conn.h"
#include "base/rpc_admin/rpc_admin.h"
#include "proto/pb/grpc/battlemgr_api.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/log/log.h"
#include "tarn/transport/grpc/grpc.h"
#include "tarn/transport/transport.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "tarn/utils/xsync/xsync.h"

namespace rpc_admin {

namespace {

using Clock = std::chrono::steady_clock;
// Borrowed, not owned: nothing here deletes the manager through this pointer. Writers publish with
// release order and globalRPCMgr() loads with acquire, so a thread that sees the pointer also sees
// the manager fully constructed.
std::atomic<RPCMgr*> global{nullptr};

}  // namespace

RPCMgr::RPCMgr(Proxy* proxy, RPCMgrOptions opts) : proxy_(proxy), opts_(opts) {
  // Zero and negative both count as unset. The value must end up positive: it is the pause between
  // rounds of refreshLoop and the lifetime of a fetched list, so without it the loop would run
  // with no pause and each list would be stale at once.
  if (opts_.serviceNodeTTL.count() <= 0) opts_.serviceNodeTTL = std::chrono::seconds(17);
  if (opts_.asyncTimeout.count() <= 0) opts_.asyncTimeout = std::chrono::seconds(10);
  if (opts_.callTimeout.count() <= 0) {
    // The one client deadline of every gRPC call of the process.
    opts_.callTimeout = tarn::transport::grpc::OptionsFromSettings().Client.Timeout;
  }
  initAsyncRPCCall();
}

// Both tasks capture this, so they have to be joined while the members they use are still alive.
RPCMgr::~RPCMgr() { stop(); }

// Ends both background tasks for good: stopped_ is never reset here, so later start() and
// startTimeouts() calls do nothing. A second call finds empty jthreads and returns quickly. It
// must not run on one of the two task threads, since a thread cannot join itself.
void RPCMgr::stop() {
  std::jthread refresh, timeouts;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    // The threads are moved out under mu_ but joined after it is released, so a task that needs
    // mu_ on its way out can still finish.
    refresh = std::move(refreshTask_);
    timeouts = std::move(timeoutTask_);
  }
  // Both are asked to stop before either is joined, so they wind down side by side instead of one
  // after the other.
  for (auto* t : {&refresh, &timeouts}) t->request_stop();
  wakeup_.notify_all();
  // The jthreads join as they go.
}

void RPCMgr::start() {
  std::lock_guard lk(mu_);
  if (stopped_ || refreshTask_.joinable()) return;
  refreshTask_ = std::jthread([this](std::stop_token stop) { refreshLoop(stop); });
}

// Starts the timeout task on first need. Repeated calls return true without a second thread; false
// means the manager is stopped and no timeout task will run.
bool RPCMgr::startTimeouts() {
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  if (!timeoutTask_.joinable()) {
    timeoutTask_ = std::jthread([this](std::stop_token stop) { timeoutLoop(stop); });
  }
  return true;
}

// The sleep comes first, so the first periodic fetch happens one TTL after start(). Until then the
// lists are filled only on demand, through ensureServiceNodes.
void RPCMgr::refreshLoop(std::stop_token stop) {
  while (tarn::xsync::Sleep(stop, opts_.serviceNodeTTL)) updateAllRPCNode();
}

void RPCMgr::updateAllRPCNode() {
  // A failed round is only logged: doRefresh replaces the lists after a successful fetch, so the
  // previous ones stay in place with their old expiry. The empty stop token means stop() waits for
  // a fetch under way.
  if (Error err = refreshServiceNodes({})) tarn::log::Errorf("fetch node list failed: %v", err);
}

// ---- node lists ----

Error RPCMgr::refreshServiceNodes(std::stop_token ctx) {
  if (proxy_ == nullptr) return ErrRPCClientUnavailable;
  return refreshGroup_.Do("", [&] { return doRefresh(ctx); });
}

// Builds the complete service-to-node map aside and swaps it in under the lock, so readers see
// either the old lists or the new ones, never a mix. A service no longer reported by any node
// disappears with the swap.
Error RPCMgr::doRefresh(std::stop_token ctx) {
  auto [list, err] = proxy_->FetchNodeList(ctx, {tarn::cluster::State::Work});
  if (err) return err;
  std::map<std::string, std::vector<std::string>, std::less<>> next;
  for (const auto& ins : list) {
    if (!ins || ins->Kind != "mesh") continue;
    for (const auto& name : ins->Services) {
      auto& ids = next[normalizeRPCType(name)];
      // An instance may list two names that normalize to the same type; a repeated ID would give
      // that node a double share in both the round robin and the uid modulo.
      if (std::find(ids.begin(), ids.end(), ins->ID) == ids.end()) ids.push_back(ins->ID);
    }
  }
  // chooseByUID indexes into this list, so its order must not depend on the order of the fetch.
  // With nodes c, a, b the list becomes a, b, c, and uid 7 gives 7 % 3 = 1, node b, each time.
  for (auto& [_, ids] : next) std::sort(ids.begin(), ids.end());
  std::unique_lock lk(lock_);
  mapRPCServer_ = std::move(next);
  serviceNodesExpireAt_ = Clock::now() + opts_.serviceNodeTTL;
  return nullptr;
}

std::pair<std::vector<std::string>, Error> RPCMgr::ensureServiceNodes(std::stop_token ctx,
                                                                      const std::string& service) {
  // Takes the list and its expiry under one lock, so the two belong to the same refresh.
  auto copy = [&] {
    std::shared_lock lk(lock_);
    auto it = mapRPCServer_.find(service);
    return std::make_pair(it == mapRPCServer_.end() ? std::vector<std::string>() : it->second,
                          serviceNodesExpireAt_);
  };
  auto [ids, expireAt] = copy();
  // An empty list is never treated as fresh: a service without nodes causes a refresh on each
  // call, so its first node is found without waiting for the TTL. An expired list is not a
  // fallback either; if the refresh fails, the caller gets the error.
  if (!ids.empty() && Clock::now() < expireAt) return {ids, nullptr};
  if (Error err = refreshServiceNodes(ctx)) return {{}, err};
  ids = copy().first;
  if (!ids.empty()) return {ids, nullptr};
  return {{}, wrapRPCError(ErrRPCServiceNodeUnavailable, "service=" + service)};
}

std::string RPCMgr::selectServiceNode(const std::string& service,
                                      const std::vector<std::string>& ids) {
  if (ids.empty()) return "";
  // Exclusive even for a lookup, because operator[] may insert the cursor and the cursor moves on.
  std::unique_lock lk(lock_);
  size_t& cursor = serviceCursor_[service];
  // Round robin that survives a change of list length. With three nodes the cursor runs 0, 1, 2,
  // 0; if it stands at 2 when the list shrinks to two, 2 % 2 = 0 picks the first node and leaves
  // the cursor at 1.
  size_t index = cursor % ids.size();
  cursor = (index + 1) % ids.size();
  return ids[index];
}

// ---- resolution ----

std::pair<resolvedRPCTarget, Error> RPCMgr::resolveTargetByNID(std::string_view service,
                                                               std::string_view nid) {
  std::string s = normalizeRPCType(service);
  if (s.empty()) return {{}, ErrInvalidRPCType};
  if (nid.empty()) return {{}, ErrEmptyRPCNodeID};
  std::string id(nid);
  return {{s, "direct://" + id, s + "-" + id, id}, nullptr};
}

std::pair<resolvedRPCTarget, Error> RPCMgr::resolveTargetByService(std::stop_token ctx,
                                                                   std::string_view service) {
  std::string s = normalizeRPCType(service);
  if (s.empty()) return {{}, ErrInvalidRPCType};
  // Other kinds share one discovery client per service, cached under the plain service name. Their
  // nid stays empty, which also rules out the in-process path in createClientForTarget.
  if (inferServiceKind(s) != kNodeAPI) return {{s, "discovery://" + s, s, ""}, nullptr};
  auto [ids, err] = ensureServiceNodes(ctx, s);
  if (err) return {{}, err};
  std::string nid = selectServiceNode(s, ids);
  if (nid.empty()) return {{}, wrapRPCError(ErrRPCServiceNodeUnavailable, "service=" + s)};
  return resolveTargetByNID(s, nid);
}

// Computes a default node from the uid, then lets AskNode override it. The answer is used as
// given, even if it is not in ids. If the question fails or comes back empty, the default stands,
// so a non-empty list still yields a choice.
std::string RPCMgr::chooseByUID(std::stop_token ctx, int64_t uid, const std::string& service,
                                const std::vector<std::string>& ids, bool logAskFailure) {
  if (ids.empty()) return "";
  const auto n = static_cast<int64_t>(ids.size());
  int64_t index = uid % n;
  // In C++ the remainder takes the sign of the dividend: uid -7 with three nodes gives -1, and
  // adding 3 makes it index 2.
  if (index < 0) index += n;
  std::string nid = ids[static_cast<size_t>(index)];
  if (proxy_ != nullptr) {
    auto [bound, same, err] = proxy_->AskNode(ctx, uid, service, nid);
    (void)same;
    if (err) {
      if (logAskFailure) {
        tarn::log::Warnf("async rpc ask node failed: uid=%d, rpcType=%s, fallback nid=%s, err=%v",
                         uid, service, nid, err);
      }
    } else if (!bound.empty()) {
      nid = bound;
    }
  }
  return nid;
}

std::pair<resolvedRPCTarget, Error> RPCMgr::resolveTargetByUID(std::stop_token ctx, int64_t uid,
                                                               std::string_view service) {
  std::string s = normalizeRPCType(service);
  if (s.empty()) return {{}, ErrInvalidRPCType};
  // This kind is not bound to a uid, so neither the modulo nor AskNode is consulted.
  if (inferServiceKind(s) == kMeshDB) return resolveTargetByService(ctx, s);
  auto [ids, err] = ensureServiceNodes(ctx, s);
  if (err) return {{}, err};
  std::string nid = chooseByUID(ctx, uid, s, ids, false);
  if (nid.empty()) {
    return {{},
            wrapRPCError(ErrRPCServiceNodeUnavailable, tarn::Sprintf("service=%s uid=%d", s, uid))};
  }
  return resolveTargetByNID(s, nid);
}

// ---- clients ----

std::pair<RPCClient, Error> RPCMgr::clientForTarget(const resolvedRPCTarget& t) {
  auto [c, err] = clientConnForTarget(t);
  return {std::move(c.client), std::move(err)};
}

// Returns the cached client of a target, creating it on a miss and rebuilding it when the
// transport has changed connection. The connection beside it is null for an in-process client,
// which WaitSendable takes as ready.
std::pair<ClientConn, Error> RPCMgr::clientConnForTarget(const resolvedRPCTarget& t) {
  cachedRPCClient kept;
  {
    std::shared_lock lk(lock_);
    auto it = mapRPCClient_.find(t.cacheKey);
    if (it == mapRPCClient_.end()) {
      // createClientForTarget takes lock_ itself, also exclusively, so holding the shared lock
      // across this call would deadlock.
      lk.unlock();
      return clientCreateGroup_.Do(t.cacheKey, [&] { return createClientForTarget(t); });
    }
    // An entry without a transport is an in-process client, which has no changing connection to
    // follow.
    if (!it->second.transport) return {{it->second.client, nullptr}, nullptr};
    // Copied so that the client, transport and connection stay alive after the lock goes, even if
    // the entry is evicted meanwhile.
    kept = it->second;
  }
  // The transport's connection of a target follows the registry (a service that moved gets a
  // new one); a stub keeps the connection it was built on, so it is built anew on the current
  // one. Asked without a lock held: the transport looks the target up.
  std::shared_ptr<::grpc::ChannelInterface> now = kept.transport->Conn();
  if (now == kept.conn) return {{std::move(kept.client), std::move(kept.conn)}, nullptr};
  return followConn(t, kept, std::move(now));
}

// Builds a stub on the new connection outside the lock, then updates the entry only if it still
// holds the connection the caller saw. The caller gets the stub it built either way, cached or
// not.
std::pair<ClientConn, Error> RPCMgr::followConn(const resolvedRPCTarget& t,
                                                const cachedRPCClient& kept,
                                                std::shared_ptr<::grpc::ChannelInterface> conn) {
  const auto& table = MapRPCConn();
  auto builder = table.find(t.service);
  if (builder == table.end()) return {{}, ErrInvalidRPCType};
  const bool noAddress = tarn::transport::grpc::NoAddress(conn);
  RPCClient built = builder->second(conn);
  if (!built.has_value()) {
    return {{}, wrapRPCError(ErrRPCClientUnavailable, "service=" + t.service)};
  }
  clientsBuilt_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock lk(lock_);
  auto it = mapRPCClient_.find(t.cacheKey);
  // Another caller followed first, or the entry went: what is there now stands.
  if (it == mapRPCClient_.end() || it->second.conn != kept.conn) {
    return {{built, std::move(conn)}, nullptr};
  }
  if (noAddress) {
    // The target lost its address: nothing is kept, so a later call finds the new one.
    mapRPCClient_.erase(it);
    return {{built, std::move(conn)}, nullptr};
  }
  it->second.client = built;
  it->second.conn = conn;
  return {{built, std::move(conn)}, nullptr};
}

std::pair<ClientConn, Error> RPCMgr::createClientForTarget(const resolvedRPCTarget& t) {
  {
    std::shared_lock lk(lock_);
    // Looked up again because another caller may have filled the entry between the miss in
    // clientConnForTarget and this point.
    if (auto it = mapRPCClient_.find(t.cacheKey); it != mapRPCClient_.end()) {
      const cachedRPCClient& c = it->second;
      return {{c.client, c.transport ? c.conn : nullptr}, nullptr};
    }
  }
  if (proxy_ == nullptr) return {{}, ErrRPCClientUnavailable};
  const auto& table = MapRPCConn();
  auto builder = table.find(t.service);
  if (builder == table.end()) return {{}, ErrInvalidRPCType};

  std::shared_ptr<const localRPCService> local;
  // A call to this very node skips the network, but only if the service is registered locally;
  // otherwise it goes through the transport like any other target.
  if (!t.nid.empty() && t.nid == proxy_->GetID()) {
    std::shared_lock lk(lock_);
    if (auto it = mapLocalSyncRPC_.find(t.service); it != mapLocalSyncRPC_.end())
      local = it->second;
  }
  std::shared_ptr<::grpc::ChannelInterface> conn;
  std::shared_ptr<tarn::transport::Client> transport;
  if (local) {
    conn = local->conn;
  } else {
    // Made without a lock held: the transport creates connections without waiting for the
    // network, but the call is the node's and may look the target up.
    auto [client, err] = proxy_->NewMeshClient(t.target);
    if (err) return {{}, err};
    transport = client;
    if (client) conn = client->Conn();
    if (!conn) {
      return {{},
              wrapRPCError(ErrRPCClientTypeMismatch,
                           tarn::Sprintf("service=%s actual=%s", t.service,
                                         client ? rpcTypeName(typeid(*client)) : "<nil>"))};
    }
  }
  // A target the node has no address for yet (a call served while the node starts) is answered
  // "not found service address" by this client: it is not kept, so a later call finds the address.
  const bool noAddress = tarn::transport::grpc::NoAddress(conn);
  RPCClient built = builder->second(conn);
  if (!built.has_value()) {
    return {{}, wrapRPCError(ErrRPCClientUnavailable, "service=" + t.service)};
  }
  clientsBuilt_.fetch_add(1, std::memory_order_relaxed);
  // An in-process call goes out on no connection.
  std::shared_ptr<::grpc::ChannelInterface> out = local ? nullptr : conn;
  if (noAddress) return {{built, std::move(out)}, nullptr};
  std::unique_lock lk(lock_);
  // emplace leaves an existing entry alone, so the answer is read from it->second: that is the
  // client in the cache, and the moved-from locals must not be used after this line.
  auto [it, inserted] = mapRPCClient_.emplace(
      t.cacheKey, cachedRPCClient{std::move(built), std::move(transport), std::move(conn)});
  const cachedRPCClient& c = it->second;
  return {{c.client, c.transport ? c.conn : nullptr}, nullptr};
}

bool WaitSendable(const std::shared_ptr<::grpc::ChannelInterface>& conn,
                  std::chrono::system_clock::time_point deadline) {
  if (!conn) return true;
  // Fails at once instead of using up the deadline on a connection that has nowhere to go.
  if (tarn::transport::grpc::NoAddress(conn)) return false;
  // A connection that failed is tried again after a back-off that grows to minutes: a service
  // back from a restart would not be reached before the deadline. The call waiting now is tried
  // at once (then backs off afresh), so one waiting call costs at most one connect attempt
  // beyond gRPC's own.
  if (conn->GetState(true) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
    // The back-off reset accepts only the concrete Channel; another ChannelInterface
    // implementation skips it and simply waits.
    if (auto* ch = dynamic_cast<::grpc::Channel*>(conn.get())) {
      ::grpc::experimental::ChannelResetConnectionBackoff(ch);
    }
  }
  return conn->WaitForConnected(deadline);
}

// Only the cache entry goes: callers keep the clients they already hold, and the next request for
// the key builds a new one.
void RPCMgr::evictClient(const std::string& cacheKey) {
  std::unique_lock lk(lock_);
  mapRPCClient_.erase(cacheKey);
}

std::pair<RPCClient, Error> RPCMgr::ClientByUIDRaw(std::stop_token ctx, int64_t uid,
                                                   std::string_view service) {
  auto [t, err] = resolveTargetByUID(ctx, uid, service);
  if (err) return {{}, err};
  return clientForTarget(t);
}

std::pair<ClientConn, Error> RPCMgr::ClientConnByUID(std::stop_token ctx, int64_t uid,
                                                     std::string_view service) {
  auto [t, err] = resolveTargetByUID(ctx, uid, service);
  if (err) return {{}, err};
  return clientConnForTarget(t);
}

// Turns an error into a log line and an empty client, so callers must test has_value() before use.
// The empty stop token means the lookup cannot be cancelled.
RPCClient RPCMgr::Client(int64_t uid, std::string_view rpcType) {
  auto [client, err] = ClientByUIDRaw({}, uid, rpcType);
  if (err) {
    tarn::log::Errorf("Failed to init rpc client: uid=%d rpcType=%s err=%v", uid,
                      normalizeRPCType(rpcType), err);
    return {};
  }
  return client;
}

// ---- served services ----

Error RPCMgr::AddRPCServer(std::string_view name, const tarn::pbgrpc::ServiceDesc* desc,
                           std::shared_ptr<tarn::pbgrpc::BattleMgrApiServer> provider) {
  if (proxy_ == nullptr) return ErrRPCClientUnavailable;
  std::string s = normalizeRPCType(name);
  if (s.empty()) return ErrInvalidRPCType;
  // Same service-and-node form as the cache key in resolveTargetByNID.
  const std::string key = s + "-" + proxy_->GetID();
  // The service object keeps the implementation alive as long as the mesh server holds it.
  std::shared_ptr<::grpc::Service> service;
  if (provider) {
    auto raw = tarn::pbgrpc::NewBattleMgrApiService(provider.get());
    service = std::shared_ptr<::grpc::Service>(raw.release(),
                                               [keep = provider](::grpc::Service* p) { delete p; });
  }
  std::unique_lock lk(lock_);
  // Without a provider nothing is offered to the mesh, yet the local registration below is still
  // attempted.
  if (service) proxy_->AddServiceProvider(key, service);
  registerLocalSyncRPCServiceLocked(s, desc, provider);
  if (auto it = mapLocalSyncRPC_.find(s); it != mapLocalSyncRPC_.end()) {
    // Async calls get the same local service object as in-process sync calls. Registering a name
    // again replaces both entries.
    mapAsyncRPC_[s] = std::make_shared<const Provider>(it->second);
    tarn::log::Infof("register async rpc service: type=%s", s);
  }
  return nullptr;
}

// The caller must hold lock_ exclusively. On failure the map is untouched, so an earlier
// registration under the same name stays in force.
void RPCMgr::registerLocalSyncRPCServiceLocked(
    const std::string& name, const tarn::pbgrpc::ServiceDesc* desc,
    std::shared_ptr<tarn::pbgrpc::BattleMgrApiServer> impl) {
  if (name.empty()) return;
  auto [svc, err] = newLocalRPCService(desc, std::move(impl));
  if (err) {
    tarn::log::Errorf("register local sync rpc service failed: type=%s err=%v", name, err);
    return;
  }
  mapLocalSyncRPC_[name] = std::move(svc);
}

// ---- process-wide ----

void NewRPCMgr(Proxy* proxy) {
  // The flag is spent by the first call, even when that call finds a manager in place. Later calls
  // do nothing, whatever proxy they bring and even after UninstallRPCMgr.
  static std::once_flag once;
  std::call_once(once, [proxy] {
    if (globalRPCMgr() != nullptr) return;  // a program's own is in place
    // Lives for the process, like the node it serves.
    auto* m = new RPCMgr(proxy);
    global.store(m, std::memory_order_release);
    m->start();
  });
}

bool InstallRPCMgr(RPCMgr* m) {
  RPCMgr* none = nullptr;
  // Succeeds only when no manager is installed. On false, m has not been started and remains the
  // caller's to deal with.
  if (m == nullptr || !global.compare_exchange_strong(none, m, std::memory_order_acq_rel)) {
    return false;
  }
  m->start();
  return true;
}

void UninstallRPCMgr(RPCMgr* m) {
  if (m == nullptr) return;
  // Stopped before it is unpublished, so for a short while callers can still reach a stopped
  // manager. The exchange clears the pointer only if it is still m; another installed manager is
  // left alone. m is not deleted.
  m->stop();
  RPCMgr* cur = m;
  global.compare_exchange_strong(cur, nullptr, std::memory_order_acq_rel);
}

RPCMgr* globalRPCMgr() { return global.load(std::memory_order_acquire); }

// Leaves the pointer in place: the free functions below still find the manager, with its
// background tasks ended.
void StopRPCMgr() {
  if (RPCMgr* m = globalRPCMgr()) m->stop();
}

std::pair<RPCClient, Error> ClientByUIDRaw(std::stop_token ctx, int64_t uid,
                                           std::string_view service) {
  RPCMgr* m = globalRPCMgr();
  if (m == nullptr) return {{}, ErrRPCManagerNotInitialized};
  return m->ClientByUIDRaw(ctx, uid, service);
}

std::pair<ClientConn, Error> ClientConnByUID(std::stop_token ctx, int64_t uid,
                                             std::string_view service) {
  RPCMgr* m = globalRPCMgr();
  if (m == nullptr) return {{}, ErrRPCManagerNotInitialized};
  return m->ClientConnByUID(ctx, uid, service);
}

RPCClient Client(int64_t uid, std::string_view rpcType) {
  RPCMgr* m = globalRPCMgr();
  if (m == nullptr) {
    tarn::log::Errorf("Failed to init rpc client: uid=%d rpcType=%s err=%v", uid,
                      normalizeRPCType(rpcType), ErrRPCManagerNotInitialized);
    return {};
  }
  return m->Client(uid, rpcType);
}

Error AddRPCServer(std::string_view name, const tarn::pbgrpc::ServiceDesc* desc,
                   std::shared_ptr<tarn::pbgrpc::BattleMgrApiServer> provider) {
  RPCMgr* m = globalRPCMgr();
  if (m == nullptr) return ErrRPCManagerNotInitialized;
  return m->AddRPCServer(name, desc, std::move(provider));
}

// Works without a manager: no node lists, no cache, and makeMeshClient is called each time, so a
// caller should keep the result for reuse. The connection is made before rpcType is checked, so an
// unknown type is reported only after that succeeds.
std::pair<RPCClient, Error> GetDirectRPCClient(const MeshClientMaker& makeMeshClient,
                                               std::string_view rpcType, std::string_view hosts) {
  std::string target = "direct://" + std::string(hosts);
  if (!makeMeshClient) return {{}, ErrRPCClientUnavailable};
  auto [client, err] = makeMeshClient(target);
  if (err) {
    tarn::log::Errorf("Failed to connect to %s service at %s: %v", rpcType, target, err);
    return {{}, err};
  }
  const auto& table = MapRPCConn();
  auto builder = table.find(normalizeRPCType(rpcType));
  if (builder == table.end()) return {{}, ErrInvalidRPCType};
  std::shared_ptr<::grpc::ChannelInterface> conn = client ? client->Conn() : nullptr;
  if (!conn) return {{}, ErrRPCClientUnavailable};
  return {builder->second(std::move(conn)), nullptr};
}

}  // namespace rpc_admin
