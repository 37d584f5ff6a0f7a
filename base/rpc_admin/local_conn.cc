/*
 * Serves gRPC stub calls from an implementation held in this process. newLocalRPCService builds a
 * table of methods and a channel whose factory makes a LocalInterceptor per call. The interceptor
 * takes the call over before anything is sent, runs the handler on copied messages and fills in
 * the reply and status itself. Failures raised here, rather than by the handler, also carry a tag
 * in the trailing metadata, from which callError rebuilds the matching error value once the call
 * has finished.
 */
#include "base/rpc_admin/local_conn.h"

#include <google/protobuf/message.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_interceptor.h>

#include "proto/pb/grpc/battlemgr_api.h"
#include "tarn/log/log.h"
#include "tarn/transport/grpc/status.h"
#include "tarn/utils/xcall/xcall.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace rpc_admin {

namespace {

using google::protobuf::Message;
using google::protobuf::MessageLite;

// Trailer that tells callError which of the manager's values an in-process failure wraps.
constexpr const char* kLocalErrorKey = "tarn-rpc-error";
constexpr const char* kTagInvalidType = "invalid-rpc-type";
constexpr const char* kTagTypeMismatch = "rpc-client-type-mismatch";

// GCC 12 warns that the string concatenation below may copy overlapping memory (-Wrestrict); it
// cannot, the warning is a known false positive of that compiler's string inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// The message must not be null: typeid on a null pointer's target throws. Full messages give their
// schema name, as in "*pb.Foo"; lite ones have no descriptor and fall back to the C++ type name.
std::string TypeText(const MessageLite* m) {
  if (const auto* full = dynamic_cast<const Message*>(m)) {
    return "*" + full->GetDescriptor()->full_name();
  }
  return "*" + rpcTypeName(typeid(*m));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Runs one hijacked unary call against the served implementation.
class LocalInterceptor final : public ::grpc::experimental::Interceptor {
 public:
  LocalInterceptor(std::shared_ptr<const localRPCService> svc,
                   ::grpc::experimental::ClientRpcInfo* info)
      : svc_(std::move(svc)), info_(info) {}

  // A unary call comes through more than once: first with the send hooks, then, after Hijack, with
  // the receive hooks. The order of the blocks matters, since the status block reports what Run
  // stored while handling the reply.
  void Intercept(::grpc::experimental::InterceptorBatchMethods* m) override {
    using Hook = ::grpc::experimental::InterceptionHookPoints;
    if (m->QueryInterceptionHookPoint(Hook::PRE_SEND_MESSAGE)) {
      request_ = static_cast<const MessageLite*>(m->GetSendMessage());
    }
    if (m->QueryInterceptionHookPoint(Hook::PRE_RECV_MESSAGE)) {
      Run(static_cast<MessageLite*>(m->GetRecvMessage()));
      if (!status_.ok()) m->FailHijackedRecvMessage();
    }
    if (m->QueryInterceptionHookPoint(Hook::PRE_RECV_STATUS)) {
      // Without a reply step Run has not happened yet; running it with no destination still yields
      // a failure status instead of a default OK.
      if (!ran_) Run(nullptr);
      *m->GetRecvStatus() = status_;
      // The trailer map keeps references, not copies, so key and tag must outlive this object; the
      // constants above do.
      if (tag_) m->GetRecvTrailingMetadata()->insert({kLocalErrorKey, tag_});
    }
    // Each pass must end in exactly one of Hijack or Proceed. Hijacking at the initial metadata
    // keeps the call off the transport.
    if (m->QueryInterceptionHookPoint(Hook::PRE_SEND_INITIAL_METADATA)) {
      m->Hijack();
    } else {
      m->Proceed();
    }
  }

 private:
  void Fail(const Error& err, const char* tag) {
    status_ = ::grpc::Status(::grpc::StatusCode::INTERNAL, err.Text());
    tag_ = tag;
  }

  void Run(MessageLite* reply) {
    ran_ = true;
    const char* method = info_->method() ? info_->method() : "";
    // The deadline is tested once, before the handler starts; a running handler is not interrupted
    // by it. A context with no deadline set reports a far future time and passes.
    if (auto* cc = info_->client_context();
        cc && cc->deadline() <= std::chrono::system_clock::now()) {
      status_ = ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
      return;
    }
    const tarn::pbgrpc::MethodDesc* md = svc_->Find(method);
    if (md == nullptr) {
      Fail(wrapRPCError(ErrInvalidRPCType, tarn::Sprintf("local method=%s service=%s", method,
                                                         svc_->desc->service_name)),
           kTagInvalidType);
      return;
    }
    if (reply == nullptr) {
      Fail(wrapRPCError(ErrRPCClientTypeMismatch, "nil local reply destination"), kTagTypeMismatch);
      return;
    }
    Error decodeErr;
    const MessageLite* request = request_;
    // The handler calls this to fill its own request object. The error is also kept in decodeErr,
    // because the status alone would lose which error value it wraps.
    auto decode = [&](Message* into) -> ::grpc::Status {
      if (Error err = copyLocalRPCValue(into, request, "request")) {
        decodeErr = err;
        return ::grpc::Status(::grpc::StatusCode::INTERNAL, err.Text());
      }
      return ::grpc::Status::OK;
    };
    // The handler writes to a fresh message, so the caller's reply changes only after the handler
    // has succeeded.
    std::unique_ptr<Message> out(md->reply_prototype->New());
    ::grpc::Status st;
    ::grpc::ServerContext sctx;
    try {
      st = md->handler(svc_->provider.get(), &sctx, decode, nullptr, out.get());
    } catch (...) {
      // As the mesh server does: the failure is logged and the caller gets an error status.
      tarn::xcall::LogFailure(tarn::xcall::CurrentFailure());
      status_ = ::grpc::Status(::grpc::StatusCode::UNKNOWN, "Unexpected error in RPC handling");
      return;
    }
    // Tested before the handler's status, so a failed request copy is reported with its tag even
    // if the handler returned something else.
    if (decodeErr) {
      Fail(decodeErr, kTagTypeMismatch);
    } else if (!st.ok()) {
      // The handler's own status goes back unchanged and untagged, so callError treats it like one
      // from a remote server.
      status_ = st;
    } else if (Error err = copyLocalRPCValue(reply, out.get(), "reply")) {
      Fail(err, kTagTypeMismatch);
    }
  }

  std::shared_ptr<const localRPCService> svc_;
  ::grpc::experimental::ClientRpcInfo* info_;
  // Borrowed from the caller, whose message has to stay alive until Run has copied it.
  const MessageLite* request_ = nullptr;
  bool ran_ = false;
  ::grpc::Status status_;
  const char* tag_ = nullptr;
};

class LocalFactory final : public ::grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit LocalFactory(std::weak_ptr<const localRPCService> svc) : svc_(std::move(svc)) {}
  ::grpc::experimental::Interceptor* CreateClientInterceptor(
      ::grpc::experimental::ClientRpcInfo* info) override {
    // The interceptor gets a strong reference, which keeps the service and its provider alive
    // until the call is over.
    auto svc = svc_.lock();
    if (!svc) return nullptr;
    return new LocalInterceptor(std::move(svc), info);
  }

 private:
  std::weak_ptr<const localRPCService> svc_;
};

}  // namespace

// The exact key wins; otherwise the text after the last slash is tried, so "/other.Api/Get" finds
// "Get". Text ending in a slash finds nothing.
const tarn::pbgrpc::MethodDesc* localRPCService::Find(std::string_view method) const {
  if (auto it = methods.find(method); it != methods.end()) return it->second;
  auto slash = method.rfind('/');
  if (slash != std::string_view::npos && slash + 1 < method.size()) {
    if (auto it = methods.find(method.substr(slash + 1)); it != methods.end()) return it->second;
  }
  return nullptr;
}

std::pair<std::shared_ptr<const localRPCService>, Error> newLocalRPCService(
    const tarn::pbgrpc::ServiceDesc* desc, std::shared_ptr<tarn::pbgrpc::BattleMgrApiServer> impl) {
  if (!impl) return {nullptr, wrapRPCError(ErrRPCClientUnavailable, "nil local provider")};
  if (desc == nullptr)
    return {nullptr, wrapRPCError(ErrRPCClientTypeMismatch, "nil local service desc")};
  if (desc->service_name.empty()) {
    return {nullptr, wrapRPCError(ErrInvalidRPCType, "empty local service name")};
  }
  auto svc = std::make_shared<localRPCService>();
  svc->desc = desc;
  svc->provider = std::move(impl);
  // The table points into desc->methods, so the descriptor must outlive the service. Method "Get"
  // of "pb.ItemApi" is stored as "Get" and "/pb.ItemApi/Get"; for a repeated name the first entry
  // stays.
  for (const auto& m : desc->methods) {
    if (m.name.empty() || m.handler == nullptr) continue;
    svc->methods.emplace(std::string(m.name), &m);
// The same GCC 12 false positive as in TypeText.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    svc->methods.emplace("/" + std::string(desc->service_name) + "/" + std::string(m.name), &m);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  }
  if (svc->methods.empty()) {
    return {nullptr, wrapRPCError(ErrInvalidRPCType, "local service has no unary methods")};
  }
  // The channel never connects: every call on it is hijacked by the interceptor. It holds the
  // service weakly, so the service owning its channel makes no cycle.
  std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>> ics;
  ics.push_back(std::make_unique<LocalFactory>(std::weak_ptr<const localRPCService>(svc)));
  svc->conn = ::grpc::experimental::CreateCustomChannelWithInterceptors(
      "ipv4:127.0.0.1:9", ::grpc::InsecureChannelCredentials(), ::grpc::ChannelArguments(),
      std::move(ics));
  return {svc, nullptr};
}

Error copyLocalRPCValue(MessageLite* dst, const MessageLite* src, std::string_view label) {
  if (dst == nullptr) {
    return wrapRPCError(ErrRPCClientTypeMismatch, tarn::Sprintf("nil local %s destination", label));
  }
  // A null source counts as success and leaves the destination untouched.
  if (src == nullptr) return nullptr;
  auto* to = dynamic_cast<Message*>(dst);
  const auto* from = dynamic_cast<const Message*>(src);
  // Descriptors are compared by address, so equal-looking types from different descriptor pools do
  // not match.
  if (to == nullptr || from == nullptr || to->GetDescriptor() != from->GetDescriptor()) {
    return wrapRPCError(
        ErrRPCClientTypeMismatch,
        tarn::Sprintf("local %s actual=%s expected=%s", label, TypeText(src), TypeText(dst)));
  }
  // MergeFrom appends to repeated fields and keeps fields the source leaves unset, so old content
  // must go first: [1] merged with [2] would give [1, 2].
  to->Clear();
  to->MergeFrom(*from);
  return nullptr;
}

Error callError(const ::grpc::ClientContext& cc, const ::grpc::Status& st) {
  if (st.ok()) return nullptr;
  const auto& trailers = cc.GetServerTrailingMetadata();
  if (auto it = trailers.find(kLocalErrorKey); it != trailers.end()) {
    std::string_view tag(it->second.data(), it->second.size());
    const Error* value = tag == kTagInvalidType    ? &ErrInvalidRPCType
                         : tag == kTagTypeMismatch ? &ErrRPCClientTypeMismatch
                                                   : nullptr;
    const std::string& text = st.error_message();
    std::string prefix = value ? value->Text() + ": " : std::string();
    // The value's text is cut off before wrapping puts it back: "invalid rpc type: local method=x"
    // is split into ErrInvalidRPCType and "local method=x". An unknown tag or a text without that
    // prefix falls through to the plain status error.
    if (value && text.rfind(prefix, 0) == 0)
      return wrapRPCError(*value, text.substr(prefix.size()));
  }
  return tarn::transport::grpc::StatusError(st);
}

}  // namespace rpc_admin
