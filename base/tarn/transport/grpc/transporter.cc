#include <arpa/inet.h>
#include <cxxabi.h>
#include <google/protobuf/message_lite.h>
#include <grpc/byte_buffer.h>
#include <grpc/grpc.h>
#include <grpc/support/alloc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/server_interceptor.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "tarn/core/endpoint/endpoint.h"
#include "tarn/core/net/net.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/log.h"
#include "tarn/transport/grpc/grpc.h"
#include "tarn/transport/grpc/listener.h"
#include "tarn/transport/grpc/mesh.h"
#include "tarn/transport/grpc/peers.h"
#include "tarn/transport/grpc/status.h"
#include "tarn/utils/xcall/xcall.h"
#include "tarn/utils/xsync/xsync.h"
#include "tarn/utils/xtime/xtime.h"

namespace tarn::transport::grpc {

// gRPC keeps a service's method table private, and its sync handlers swallow a handler's failure
// into a status before any interceptor could veto the call. The caller check has to sit in the
// handler itself, so the mesh server reaches the table through the one access-neutral route the
// language offers: explicit instantiation.
namespace {
using GrpcService = ::grpc::Service;
using GrpcMethod = ::grpc::internal::RpcServiceMethod;
using GrpcMethods = std::vector<std::unique_ptr<GrpcMethod>>;
using GrpcHandlerPtr = std::unique_ptr<::grpc::internal::MethodHandler>;
template <class Tag, typename Tag::type M>
struct Expose {
  friend typename Tag::type Get(Tag) { return M; }
};
struct ServiceMethodsTag {
  using type = GrpcMethods GrpcService::*;
  friend type Get(ServiceMethodsTag);
};
struct MethodHandlerTag {
  using type = GrpcHandlerPtr GrpcMethod::*;
  friend type Get(MethodHandlerTag);
};
// Instantiated in the template's own namespace (clang insists).
template struct Expose<ServiceMethodsTag, &GrpcService::methods_>;
template struct Expose<MethodHandlerTag, &GrpcMethod::handler_>;
}  // namespace

namespace {

using std::chrono::milliseconds;

std::pair<std::string, Error> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", NewTextError("open " + path + ": no such file or not readable")};
  std::ostringstream ss;
  ss << in.rdbuf();
  return {ss.str(), nullptr};
}

// ---- server ----

// Refuses callers outside the allow-list before the request is even decoded: gRPC then answers
// with the status set here and never runs the handler.
// gRPC's sync handlers turn a handler's exception into this status; the recovery interceptor
// logs it at the panic level, and the caller sees an error status, never success.
constexpr const char* kHandlerFailed = "Unexpected error in RPC handling";

// Set while the guarded handler answers a failure it has logged itself, so the recovery
// interceptor (on the same thread) does not log it again.
thread_local bool answeringLoggedFailure = false;

class GuardedHandler final : public ::grpc::internal::MethodHandler {
 public:
  GuardedHandler(std::unique_ptr<::grpc::internal::MethodHandler> inner,
                 std::shared_ptr<const PeerFilter> filter, std::string method, bool unary)
      : inner_(std::move(inner)),
        filter_(std::move(filter)),
        method_(std::move(method)),
        unary_(unary) {}

  // The handlers of the generated services are built with GRPC_ALLOW_EXCEPTIONS=0, so a failure
  // in a unary handler comes out here with its own text and is logged with the stack of the
  // call, as Call logs one; the caller gets the status gRPC would have sent.
  void RunHandler(const HandlerParameter& param) override {
    if (!unary_) {
      inner_->RunHandler(param);
      return;
    }
    try {
      inner_->RunHandler(param);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      xcall::LogFailure(xcall::CurrentFailure());
      // The failure skipped the request's destructor. The mesh server serves generated
      // protobuf services only, whose requests are messages.
      if (param.request) static_cast<google::protobuf::MessageLite*>(param.request)->~MessageLite();
      ::grpc::Status st(::grpc::StatusCode::UNKNOWN, kHandlerFailed);
      answeringLoggedFailure = true;
      ::grpc::internal::UnaryRunHandlerHelper<google::protobuf::MessageLite>(param, nullptr, st);
      answeringLoggedFailure = false;
    }
  }

  void* Deserialize(grpc_call* call, grpc_byte_buffer* req, ::grpc::Status* status,
                    void** handlerData) override {
    char* raw = grpc_call_get_peer(call);
    std::string peer = raw ? raw : "";
    gpr_free(raw);
    if (!filter_->Allowed(peer)) {
      log::Warnf("grpc call %s refused: caller %s is not in allowPeers", method_, peer);
      *status = ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, "caller not allowed");
      if (req) grpc_byte_buffer_destroy(req);  // the handler owns the payload it is handed
      return nullptr;
    }
    return inner_->Deserialize(call, req, status, handlerData);
  }

 private:
  std::unique_ptr<::grpc::internal::MethodHandler> inner_;
  std::shared_ptr<const PeerFilter> filter_;
  std::string method_;
  bool unary_;
};

class RecoveryInterceptor final : public ::grpc::experimental::Interceptor {
 public:
  explicit RecoveryInterceptor(std::string method) : method_(std::move(method)) {}
  void Intercept(::grpc::experimental::InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(
            ::grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
      ::grpc::Status st = m->GetSendStatus();
      // Handlers built with exceptions caught by gRPC itself: the failure's text is lost.
      if (st.error_code() == ::grpc::StatusCode::UNKNOWN && st.error_message() == kHandlerFailed &&
          !answeringLoggedFailure) {
        log::Panicf("panic error: %v", "grpc handler " + method_ + " failed abruptly");
      }
    }
    m->Proceed();
  }

 private:
  std::string method_;
};

class RecoveryFactory final : public ::grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  ::grpc::experimental::Interceptor* CreateServerInterceptor(
      ::grpc::experimental::ServerRpcInfo* info) override {
    return new RecoveryInterceptor(info->method() ? info->method() : "");
  }
};

class GrpcServer final : public transport::Server {
 public:
  GrpcServer(std::string listen, endpoint::Endpoint ep,
             std::shared_ptr<::grpc::ServerCredentials> creds,
             std::shared_ptr<const PeerFilter> filter, std::vector<ServerOption> opts)
      : listen_(std::move(listen)),
        endpoint_(std::make_shared<const endpoint::Endpoint>(std::move(ep))),
        creds_(std::move(creds)),
        filter_(std::move(filter)),
        opts_(std::move(opts)) {}

  ~GrpcServer() override { IgnoreOnTeardown(Stop()); }

  std::string Addr() const override { return listen_; }
  std::shared_ptr<const endpoint::Endpoint> Endpoint() const override { return endpoint_; }
  std::string Scheme() const override { return "grpc"; }

  Error RegisterService(::grpc::Service* service) override {
    if (!service) return errors::ErrInvalidServiceDesc;
    std::lock_guard lk(mu_);
    if (server_ || stopped_) return NewTextError("grpc server already started");
    for (auto& method : service->*Get(ServiceMethodsTag{})) {
      if (!method) continue;
      auto& handler = (*method).*Get(MethodHandlerTag{});
      if (!handler || dynamic_cast<GuardedHandler*>(handler.get())) continue;
      bool unary = method->method_type() == ::grpc::internal::RpcMethod::NORMAL_RPC;
      handler =
          std::make_unique<GuardedHandler>(std::move(handler), filter_, method->name(), unary);
    }
    services_.push_back(service);
    return nullptr;
  }

  // Listens on its own sockets (see Listener) and serves until stopped.
  Error Start() override {
    ::grpc::Server* built = nullptr;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return nullptr;
      if (server_) return NewTextError("grpc server already started");
      auto listener = std::make_unique<Listener>(listen_);
      if (Error err = listener->Open()) return err;
      ::grpc::ServerBuilder b;
      for (const auto& o : opts_) {
        if (o) o(b);
      }
      acceptor_ = b.experimental().AddExternalConnectionAcceptor(
          ::grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, creds_);
      for (auto* s : services_) b.RegisterService(s);
      std::vector<std::unique_ptr<::grpc::experimental::ServerInterceptorFactoryInterface>> ics;
      ics.push_back(std::make_unique<RecoveryFactory>());
      b.experimental().SetInterceptorCreators(std::move(ics));
      server_ = b.BuildAndStart();
      if (!server_) {
        acceptor_.reset();
        return NewTextError("listen tcp " + listen_ + ": grpc server failed to start");
      }
      listener_ = std::move(listener);
      accepting_ = std::jthread([l = listener_.get(), a = acceptor_.get()](std::stop_token st) {
        l->Run(st, [a](int listenFd, int fd) {
          ::grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
          p.listener_fd = listenFd;
          p.fd = fd;
          a->HandleNewConnection(&p);  // owns fd from here, also when it refuses it
        });
      });
      built = server_.get();
    }
    built->Wait();
    return nullptr;
  }

  Error Stop() override {
    std::lock_guard lk(mu_);
    stopped_ = true;
    // No connection is handed over once the listening sockets are closed.
    if (accepting_.joinable()) {
      accepting_.request_stop();
      listener_->Wake();
      accepting_.join();
    }
    listener_.reset();
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    return nullptr;
  }

 private:
  std::string listen_;
  std::shared_ptr<const endpoint::Endpoint> endpoint_;
  std::shared_ptr<::grpc::ServerCredentials> creds_;
  std::shared_ptr<const PeerFilter> filter_;
  std::vector<ServerOption> opts_;
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<::grpc::Service*> services_;
  std::unique_ptr<::grpc::Server> server_;
  std::unique_ptr<::grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<Listener> listener_;
  std::jthread accepting_;
};

// ---- client ----

// Answers every call on its channel with "not found service address", without sending
// anything: the connection of a target that has no address yet.
class NotFoundInterceptor final : public ::grpc::experimental::Interceptor {
 public:
  void Intercept(::grpc::experimental::InterceptorBatchMethods* m) override {
    using Hook = ::grpc::experimental::InterceptionHookPoints;
    if (m->QueryInterceptionHookPoint(Hook::PRE_RECV_MESSAGE)) m->FailHijackedRecvMessage();
    if (m->QueryInterceptionHookPoint(Hook::PRE_RECV_STATUS)) {
      *m->GetRecvStatus() =
          ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, errors::ErrNotFoundServiceAddress.Text());
    }
    if (m->QueryInterceptionHookPoint(Hook::PRE_SEND_INITIAL_METADATA)) {
      m->Hijack();
    } else {
      m->Proceed();
    }
  }
};

class NotFoundFactory final : public ::grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  ::grpc::experimental::Interceptor* CreateClientInterceptor(
      ::grpc::experimental::ClientRpcInfo*) override {
    return new NotFoundInterceptor();
  }
};

// The gRPC target that balances over a set of addresses: "ipv4:a:1,b:2" or "ipv6:[a]:1,[b]:2"
// with the round-robin policy. Empty when the set mixes families or holds a host name, which
// such a target can't carry.
std::string BalancedTarget(const Addrs& addrs) {
  std::string v4 = "ipv4:", v6 = "ipv6:";
  bool all4 = true, all6 = true;
  for (size_t i = 0; i < addrs.size(); ++i) {
    auto [host, port, err] = net::SplitHostPort(addrs[i]);
    if (err) return std::string();
    unsigned char buf[sizeof(in6_addr)];
    all4 = all4 && inet_pton(AF_INET, host.c_str(), buf) == 1;
    all6 = all6 && inet_pton(AF_INET6, host.c_str(), buf) == 1;
    const char* sep = i == 0 ? "" : ",";
    v4 += sep + host + ":" + port;
    v6 += std::string(sep) + "[" + host + "]:" + port;
  }
  return all4 ? v4 : all6 ? v6 : std::string();
}

// Steady time in nanoseconds, of clock (the system's when null).
int64_t SteadyNs(const xtime::Clock* clock) {
  auto t = clock ? clock->Steady() : std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The bound of what the transport keeps (clients by target, connections by address), swept when
// something is added: entries unused for idle go (failing ones already after failingIdle), then,
// beyond max, those used longest ago, down to three quarters of max so that a table at its bound
// is not swept again at the next add. The connections are also swept on a timer (Expire), so that
// those to addresses given up go although nothing new comes.
struct KeepBound {
  int64_t idle = 0;         // nanoseconds
  int64_t failingIdle = 0;  // nanoseconds, at most idle
  size_t max = 1;
  int64_t swept = 0;  // when the table was last swept for an addition

  // Drops the entries unused for idle, and the failing ones unused for failingIdle, but fresh (the
  // key just added, when there is one). used(value) reads an entry's last use and failing(value)
  // whether it is failing.
  template <class Map, class Used, class Failing>
  void Expire(Map& table, const std::string* fresh, int64_t now, Used used, Failing failing) {
    for (auto it = table.begin(); it != table.end();) {
      const int64_t unused = now - used(it->second);
      if ((!fresh || it->first != *fresh) &&
          (unused > idle || (unused > failingIdle && failing(it->second)))) {
        it = table.erase(it);
      } else {
        ++it;
      }
    }
  }

  template <class Map, class Used, class Failing>
  void Add(Map& table, const std::string& fresh, int64_t now, Used used, Failing failing) {
    if (table.size() <= max && now - swept < failingIdle / 2) return;
    swept = now;
    Expire(table, &fresh, now, used, failing);
    if (table.size() <= max) return;
    const size_t keep = std::max<size_t>(1, max - max / 4);
    std::vector<std::pair<int64_t, typename Map::iterator>> byUse;
    byUse.reserve(table.size());
    for (auto it = table.begin(); it != table.end(); ++it) {
      byUse.emplace_back(it->first == fresh ? now : used(it->second), it);
    }
    const size_t drop = table.size() - keep;
    std::nth_element(byUse.begin(), byUse.begin() + static_cast<std::ptrdiff_t>(drop), byUse.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < drop; ++i) table.erase(byUse[i].second);
  }
};

// The bound of the clients (failing: never) or of the connections.
KeepBound BoundOf(const ClientOptions& o, bool connections) {
  KeepBound b;
  b.idle = std::chrono::duration_cast<std::chrono::nanoseconds>(o.IdleTimeout).count();
  b.failingIdle = b.idle;
  if (connections) {
    b.failingIdle = std::min(
        b.idle, std::chrono::duration_cast<std::chrono::nanoseconds>(o.FailingIdleTimeout).count());
  }
  b.max = o.MaxTargets > 0 ? static_cast<size_t>(o.MaxTargets) : 1;
  return b;
}

struct ClientBase : std::enable_shared_from_this<ClientBase> {
  Error err;  // TLS setup error, returned by every build
  std::shared_ptr<::grpc::ChannelCredentials> creds;
  std::string serverName;
  ClientOptions opts;

  // The registry's mesh list, once the transporter has a discovery: a node hands it over when it
  // starts, which may come after its first clients were made (calls served while it starts).
  Mesh* mesh() const { return mesh_.load(std::memory_order_acquire); }
  void Follow(std::shared_ptr<registry::Discovery> discovery) {
    if (!discovery) return;
    std::lock_guard lk(mu);
    if (meshOwner_) return;
    meshOwner_ = std::make_unique<Mesh>(std::move(discovery));
    mesh_.store(meshOwner_.get(), std::memory_order_release);
  }

  int64_t Now() const { return SteadyNs(opts.Clock); }

  // A connection to one address and its last use.
  struct Kept {
    std::shared_ptr<::grpc::Channel> ch;
    mutable std::atomic<int64_t> used{0};
  };

  std::shared_mutex mu;
  std::unordered_map<std::string, Kept> channels;  // by address
  KeepBound channelsBound;                         // under mu
  std::atomic<Mesh*> mesh_{nullptr};
  std::unique_ptr<Mesh> meshOwner_;  // under mu; set once

  // A channel with the dial options; `balanced` spreads its calls over the target's addresses.
  std::shared_ptr<::grpc::Channel> Make(const std::string& target, bool balanced) {
    ::grpc::ChannelArguments args;
    if (!serverName.empty()) args.SetSslTargetNameOverride(serverName);
    std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>> ics;
    for (const auto& o : opts.DialOpts) {
      if (o.args) o.args(args);
      if (o.interceptor) {
        if (auto f = o.interceptor()) ics.push_back(std::move(f));
      }
    }
    if (balanced) args.SetLoadBalancingPolicyName("round_robin");
    // Channels come and go with the targets (see KeepBound): no channelz record outlives them.
    args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
    return ::grpc::experimental::CreateCustomChannelWithInterceptors(target, creds, args,
                                                                     std::move(ics));
  }

  std::shared_ptr<::grpc::Channel> Channel(const std::string& addr) {
    const int64_t now = Now();
    {
      std::shared_lock lk(mu);
      if (auto it = channels.find(addr); it != channels.end()) {
        it->second.used.store(now, std::memory_order_relaxed);
        return it->second.ch;
      }
    }
    std::shared_ptr<::grpc::Channel> ch;
    {
      std::lock_guard lk(mu);
      auto [it, made] = channels.try_emplace(addr);
      it->second.used.store(now, std::memory_order_relaxed);
      ch = it->second.ch;
      if (!made) return ch;
      // An address literal needs no name resolution: "ipv4:" or "ipv6:" takes it as it is.
      std::string literal = BalancedTarget({addr});
      ch = it->second.ch = Make(literal.empty() ? addr : literal, false);
      channelsBound.Add(channels, addr, now, UsedAt, Failing);
    }
    std::call_once(sweeping_, [this] { StartSweeping(); });
    return ch;
  }

 private:
  static int64_t UsedAt(const Kept& k) { return k.used.load(std::memory_order_relaxed); }
  static bool Failing(const Kept& k) {
    return k.ch->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE;
  }

  // A connection whose address is given up goes although nothing new is added: the connections
  // are swept every half failingIdle from the first one on, on the clock's own timers when it
  // keeps them (a test's), else on a thread of the transport's. A connection left alone would go
  // on reconnecting to its address for as long as the process lives.
  void StartSweeping() {
    const std::chrono::nanoseconds every = std::max<std::chrono::nanoseconds>(
        std::chrono::nanoseconds(channelsBound.failingIdle / 2), milliseconds(1));
    if (opts.Clock && SweepAfter(every)) return;
    sweeper_ = std::jthread([this, every](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "grpc-sweep");
      while (xsync::Sleep(stop, every)) Sweep();
    });
  }

  // Sweeps once the clock has moved on by every, and then again; false when the clock keeps no
  // timers of its own.
  bool SweepAfter(std::chrono::nanoseconds every) {
    std::weak_ptr<ClientBase> self = weak_from_this();
    return opts.Clock->RunAt(opts.Clock->Steady() + every, [self, every] {
      if (auto base = self.lock()) {
        base->Sweep();
        base->SweepAfter(every);
      }
    });
  }

  void Sweep() {
    const int64_t now = Now();
    std::lock_guard lk(mu);
    channelsBound.Expire(channels, nullptr, now, UsedAt, Failing);
  }

  std::once_flag sweeping_;
  std::jthread sweeper_;  // last: stopped before what it sweeps goes
};

// One channel for every target without an address, in the whole process. It never connects: its
// calls are answered by the interceptor. Never destroyed: a health check or a peer call may still
// ask for it while the process exits.
const std::shared_ptr<::grpc::Channel>& NotFoundChannel() {
  static const NeverDestroyed<std::shared_ptr<::grpc::Channel>> ch([] {
    std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>> ics;
    ics.push_back(std::make_unique<NotFoundFactory>());
    return ::grpc::experimental::CreateCustomChannelWithInterceptors(
        "ipv4:127.0.0.1:9", ::grpc::InsecureChannelCredentials(), ::grpc::ChannelArguments(),
        std::move(ics));
  }());
  return ch.value;
}

class GrpcClient final : public transport::Client {
 public:
  enum class Kind { Fixed, ByID, ByService };
  GrpcClient(std::shared_ptr<ClientBase> base, Kind kind, std::string host)
      : base_(std::move(base)), kind_(kind), host_(std::move(host)) {
    Touch(base_->Now());
  }

  // Its last use: a NewClient of its target, a call or a connection handed out.
  int64_t Used() const { return used_.load(std::memory_order_relaxed); }
  void Touch(int64_t now) { used_.store(now, std::memory_order_relaxed); }

  Error Call(std::stop_token ctx, std::string_view service, std::string_view method,
             const google::protobuf::Message& request, google::protobuf::Message* reply,
             const CallOptions& opts) override {
    auto ch = Resolve();
    if (!ch) return errors::ErrNotFoundServiceAddress;
    std::string path;
    if (!service.empty()) path.append("/").append(service);
    if (!method.empty()) path.append("/").append(method);
    ::grpc::ClientContext cc;
    auto timeout = opts.timeout.count() > 0 ? opts.timeout : base_->opts.Timeout;
    cc.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
    if (ctx.stop_requested()) return StatusError(::grpc::Status::CANCELLED);
    std::stop_callback cancel(ctx, [&cc] { cc.TryCancel(); });
    ::grpc::internal::RpcMethod rpc(path.c_str(), ::grpc::internal::RpcMethod::NORMAL_RPC);
    ::grpc::Status st =
        ::grpc::internal::BlockingUnaryCall<google::protobuf::Message, google::protobuf::Message>(
            ch.get(), rpc, &cc, request, reply);
    return st.ok() ? Error() : StatusError(st);
  }

  // Never null: a target without an address gets a channel whose calls fail with "not found
  // service address". A stub may keep what it gets: its calls rotate over the addresses the
  // target had then, skipping those that stop answering; addresses that join later are reached
  // by a channel taken after the change.
  std::shared_ptr<::grpc::Channel> Conn() override {
    auto ch = Resolve();
    return ch ? ch : NotFoundChannel();
  }

 private:
  // The channel over the target's current addresses, or null when it has none.
  std::shared_ptr<::grpc::Channel> Resolve() {
    Touch(base_->Now());
    if (kind_ == Kind::Fixed) return base_->Channel(host_);
    std::shared_ptr<const Addrs> addrs;
    if (Mesh* mesh = base_->mesh()) {
      addrs = kind_ == Kind::ByID ? mesh->ByID(host_) : mesh->ByService(host_);
    }
    if (!addrs || addrs->empty()) return nullptr;
    {
      // The mesh hands out the same list until the service's addresses change: its channel then
      // is the one built for it last.
      std::lock_guard lk(mu_);
      if (addrs == addrs_ && channel_) return channel_;
    }
    Addrs sorted = *addrs;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::string target = BalancedTarget(sorted);
    if (target.empty()) {
      // Host names: round robin here, one address's channel per use.
      uint64_t i = next_.fetch_add(1, std::memory_order_relaxed);
      return base_->Channel(sorted[i % sorted.size()]);
    }
    std::lock_guard lk(mu_);
    if (target != target_) {
      // The old channel lives on in the stubs that hold it.
      channel_ = base_->Make(target, true);
      target_ = std::move(target);
    }
    addrs_ = std::move(addrs);
    return channel_;
  }

  std::shared_ptr<ClientBase> base_;
  Kind kind_;
  std::string host_;
  std::atomic<int64_t> used_{0};
  std::atomic<uint64_t> next_{0};
  std::mutex mu_;
  std::string target_;  // the balanced target of channel_
  std::shared_ptr<::grpc::Channel> channel_;
  std::shared_ptr<const Addrs> addrs_;  // the mesh's list channel_ was last found for
};

// ---- transporter ----

class GrpcTransporter final : public transport::Transporter {
 public:
  explicit GrpcTransporter(Options o) : opts_(std::move(o)) {}

  std::string Name() const override { return "grpc"; }

  void SetDefaultDiscovery(std::shared_ptr<registry::Discovery> discovery) override {
    std::lock_guard lk(mu_);
    if (!opts_.Client.Discovery) opts_.Client.Discovery = std::move(discovery);
    // Clients made before it follow it too.
    if (base_) base_->Follow(opts_.Client.Discovery);
  }

  [[nodiscard]] std::pair<std::shared_ptr<transport::Server>, Error> NewServer() override {
    ServerOptions so;
    {
      std::lock_guard lk(mu_);
      so = opts_.Server;
    }
    auto [listen, exposed, err] = net::ParseAddr(so.Addr, so.Expose);
    if (err) return {nullptr, err};
    auto [filter, ferr] = PeerFilter::Make(so.AllowPeers);
    if (ferr) return {nullptr, ferr};
    std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
    bool secure = false;
    if (!so.CertFile.empty() || !so.KeyFile.empty() || !so.CAFile.empty()) {
      if (so.CertFile.empty()) {
        return {nullptr, NewTextError("etc.transport.grpc.server.certFile is not set")};
      }
      if (so.KeyFile.empty()) {
        return {nullptr, NewTextError("etc.transport.grpc.server.keyFile is not set")};
      }
      auto [cert, cerr] = ReadFile(so.CertFile);
      if (cerr) return {nullptr, cerr};
      auto [key, kerr] = ReadFile(so.KeyFile);
      if (kerr) return {nullptr, kerr};
      ::grpc::SslServerCredentialsOptions ssl;
      ssl.pem_key_cert_pairs.push_back({key, cert});
      if (!so.CAFile.empty()) {
        auto [ca, aerr] = ReadFile(so.CAFile);
        if (aerr) return {nullptr, aerr};
        ssl.pem_root_certs = ca;
        ssl.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
      }
      creds = ::grpc::SslServerCredentials(ssl);
      secure = true;
    }
    auto ep = endpoint::NewEndpoint("grpc", exposed, secure);
    return {std::make_shared<GrpcServer>(listen, ep, creds,
                                         std::make_shared<const PeerFilter>(std::move(filter)),
                                         so.ServerOpts),
            nullptr};
  }

  [[nodiscard]] std::pair<std::shared_ptr<transport::Client>, Error> NewClient(
      std::string_view target) override {
    std::call_once(once_, [this] { MakeBase(); });
    if (base_->err) return {nullptr, base_->err};
    std::string t(target);
    const int64_t now = base_->Now();
    {
      std::lock_guard lk(mu_);
      if (auto it = clients_.find(t); it != clients_.end()) {
        it->second->Touch(now);
        return {it->second, nullptr};
      }
    }
    GrpcClient::Kind kind = GrpcClient::Kind::Fixed;
    std::string host = t;
    if (t.rfind("direct://", 0) == 0) {
      host = t.substr(9);
      auto [h, p, err] = net::SplitHostPort(host);
      if (err) kind = GrpcClient::Kind::ByID;
    } else if (t.rfind("discovery://", 0) == 0) {
      host = t.substr(12);
      if (!base_->mesh()) return {nullptr, errors::ErrMissingDiscovery};
      kind = GrpcClient::Kind::ByService;
    } else if (t.find("://") != std::string::npos) {
      return {nullptr, NewTextError("unsupported grpc target: " + t)};
    }
    auto c = std::make_shared<GrpcClient>(base_, kind, host);
    std::lock_guard lk(mu_);
    auto [it, made] = clients_.emplace(t, c);
    std::shared_ptr<GrpcClient> out = it->second;
    if (made) {
      clientsBound_.Add(
          clients_, t, now, [](const std::shared_ptr<GrpcClient>& k) { return k->Used(); },
          [](const std::shared_ptr<GrpcClient>&) { return false; });
    }
    return {std::move(out), nullptr};
  }

 private:
  void MakeBase() {
    auto b = std::make_shared<ClientBase>();
    {
      std::lock_guard lk(mu_);
      b->opts = opts_.Client;
    }
    const ClientOptions& co = b->opts;
    b->creds = ::grpc::InsecureChannelCredentials();
    if (!co.CAFile.empty() || !co.ServerName.empty() || !co.CertFile.empty() ||
        !co.KeyFile.empty()) {
      auto fail = [&](std::string text) { b->err = NewTextError(std::move(text)); };
      if (co.CAFile.empty()) {
        fail("etc.transport.grpc.client.caFile is not set");
      } else if (co.ServerName.empty()) {
        fail("etc.transport.grpc.client.serverName is not set");
      } else if (co.CertFile.empty() != co.KeyFile.empty()) {
        fail(co.CertFile.empty() ? "etc.transport.grpc.client.certFile is not set"
                                 : "etc.transport.grpc.client.keyFile is not set");
      } else {
        ::grpc::SslCredentialsOptions ssl;
        Error err;
        std::tie(ssl.pem_root_certs, err) = ReadFile(co.CAFile);
        if (!err && !co.CertFile.empty()) std::tie(ssl.pem_cert_chain, err) = ReadFile(co.CertFile);
        if (!err && !co.KeyFile.empty()) std::tie(ssl.pem_private_key, err) = ReadFile(co.KeyFile);
        if (err) {
          b->err = err;
        } else {
          b->creds = ::grpc::SslCredentials(ssl);
          b->serverName = co.ServerName;
        }
      }
    }
    b->channelsBound = BoundOf(co, true);
    // Under mu_, so a discovery set meanwhile is either read here or finds base_.
    std::lock_guard lk(mu_);
    clientsBound_ = BoundOf(co, false);
    b->Follow(opts_.Client.Discovery);
    base_ = std::move(b);
  }

  std::mutex mu_;
  Options opts_;
  std::once_flag once_;
  std::shared_ptr<ClientBase> base_;
  std::unordered_map<std::string, std::shared_ptr<GrpcClient>> clients_;  // by target
  KeepBound clientsBound_;                                                // under mu_
};

}  // namespace

bool NoAddress(const std::shared_ptr<::grpc::ChannelInterface>& ch) {
  return ch != nullptr && ch == NotFoundChannel();
}

DialOption WithKeepalive(milliseconds time, milliseconds timeout, bool permitWithoutCalls) {
  DialOption o;
  o.args = [=](::grpc::ChannelArguments& a) {
    a.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(time.count()));
    a.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(timeout.count()));
    a.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, permitWithoutCalls ? 1 : 0);
    a.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  };
  return o;
}

DialOption WithUnaryInterceptor(
    std::function<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>()>
        make) {
  DialOption o;
  o.interceptor = std::move(make);
  return o;
}

ServerOption WithKeepaliveEnforcement(milliseconds minTime, bool permitWithoutCalls) {
  return [=](::grpc::ServerBuilder& b) {
    b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                         static_cast<int>(minTime.count()));
    b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, permitWithoutCalls ? 1 : 0);
    b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  };
}

Option WithServerOptions(std::vector<ServerOption> opts) {
  return [opts = std::move(opts)](Options& o) { o.Server.ServerOpts = opts; };
}

Option WithClientDialOptions(std::vector<DialOption> opts) {
  return [opts = std::move(opts)](Options& o) { o.Client.DialOpts = opts; };
}

Options OptionsFromSettings() {
  Options o;
  etc::ReadInto("etc.transport.grpc.server", &o.Server);
  etc::ReadInto("etc.transport.grpc.client", &o.Client);
  return o;
}

std::shared_ptr<Transporter> NewTransporter(std::vector<Option> opts) {
  Options o = OptionsFromSettings();
  for (const auto& f : opts) {
    if (f) f(o);
  }
  return std::make_shared<GrpcTransporter>(std::move(o));
}

}  // namespace tarn::transport::grpc
