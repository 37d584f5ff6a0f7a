/*
 * Turns one list of BattleMgrApi methods into default replies, typed handlers and a descriptor
 * table, and serves that table over gRPC. A call reaches Serve as raw bytes; Serve makes the reply
 * record and calls the handler from the table, which decodes the request and runs the operation,
 * through the interceptor if one is set. Serve then encodes the reply. The implementation is only
 * borrowed, so it must outlive the service. For TaskApi there are just the default replies.
 */
#include "proto/pb/grpc/battlemgr_api.h"

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>

#include <array>
#include <deque>
#include <string>

#include "ss_battle.pb.h"
#include "ss_game.pb.h"

namespace tarn::pbgrpc {

// The methods of BattleMgrApi in the schema's order: name, request, reply.
#define TARN_BATTLEMGR_API_METHODS(X)                                                 \
  X(SSRegisterBattle, SSRegisterBattleReq, SSCommonRes)                               \
  X(SSSyncBattleStore, SSSyncBattleStoreReq, SSCommonRes)                             \
  X(SSSyncRoomInfo, SSSyncRoomInfoReq, SSCommonRes)                                   \
  X(SSSyncRoomResultInfo, SSSyncRoomResultInfoReq, SSCommonRes)                       \
  X(SSSyncRoomGameOverInfo, SSSyncRoomGameOverInfoReq, SSCommonRes)                   \
  X(SSSyncOrcharWarTimeRewardLevel, SSBattleOrcharWarTimeRewardLevelReq, SSCommonRes) \
  X(SSBattleStartCostEnergy, SSBattleStartCostEnergyReq, SSCommonRes)                 \
  X(SSBattleSettleEnergy, SSBattleSettleEnergyReq, SSCommonRes)                       \
  X(SSBattleRemoveRoom, SSBattleRemoveRoomReq, SSCommonRes)                           \
  X(SSOnUserLogin, SSOnUserLoginReq, SSCommonRes)                                     \
  X(SSBattleUpdateItem, SSBattleUpdateItemReq, SSCommonRes)

// Defines one member per row of the list. A row added there also needs the method declared in the
// header's server classes, or the expansion does not compile.
#define TARN_UNIMPLEMENTED_OP(Name, Req, Res)                                              \
  grpc::Status UnimplementedBattleMgrApiServer::Name(grpc::ServerContext*, const pb::Req*, \
                                                     pb::Res*) {                           \
    return Unimplemented(#Name);                                                           \
  }
TARN_BATTLEMGR_API_METHODS(TARN_UNIMPLEMENTED_OP)
#undef TARN_UNIMPLEMENTED_OP

grpc::Status UnimplementedTaskApiServer::SSGetTaskList(grpc::ServerContext*,
                                                       const pb::SSGetUserTaskReq*,
                                                       pb::SSGetUserTaskRes*) {
  // The TaskApi methods are outside the list, so this text has to be kept equal to the method name
  // by hand.
  return Unimplemented("SSGetTaskList");
}

grpc::Status UnimplementedTaskApiServer::SSUpdateTaskCondition(grpc::ServerContext*,
                                                               const pb::SSUpdateTaskConditionReq*,
                                                               pb::SSCommonRes*) {
  return Unimplemented("SSUpdateTaskCondition");
}

namespace {

// The macros below spell this name again inside their paths, since literals can be joined by the
// preprocessor and a constant cannot. Change them together.
constexpr std::string_view kServiceName = "pb.BattleMgrApi";

grpc::Status WrongRecord(std::string_view what, const Message& got) {
  return grpc::Status(grpc::StatusCode::INTERNAL,
                      std::string(what) + " is a " + got.GetDescriptor()->full_name());
}

// The handler of one method; `Op` is the implementation's operation for it.
template <class Req, class Res,
          grpc::Status (BattleMgrApiServer::*Op)(grpc::ServerContext*, const Req*, Res*)>
grpc::Status Handle(BattleMgrApiServer* server, grpc::ServerContext* ctx, const DecodeFunc& decode,
                    const UnaryServerInterceptor& interceptor, Message* reply,
                    std::string_view full_method) {
  if (server == nullptr || reply == nullptr) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "no implementation or reply record");
  }
  // The caller picks the reply record, so its type is checked, and before decoding: a wrong one is
  // answered without touching the request.
  auto* typed_reply = dynamic_cast<Res*>(reply);
  if (typed_reply == nullptr) return WrongRecord("reply", *reply);
  Req req;
  // A request that does not decode reaches neither the interceptor nor the operation.
  grpc::Status status = decode(&req);
  if (status.ok()) {
    if (!interceptor) {
      status = (server->*Op)(ctx, &req, typed_reply);
    } else {
      // The interceptor works with plain Message records and may pass on others than it was given,
      // so both types are checked again before the call.
      UnaryHandler handler = [server](grpc::ServerContext* c, const Message& r, Message* out) {
        const auto* typed_req = dynamic_cast<const Req*>(&r);
        if (typed_req == nullptr) return WrongRecord("request", r);
        auto* typed_out = dynamic_cast<Res*>(out);
        if (typed_out == nullptr) return WrongRecord("reply", *out);
        return (server->*Op)(c, typed_req, typed_out);
      };
      // The operation runs only if the interceptor calls handler; the status it returns is the
      // call's result.
      status = interceptor(ctx, req, reply, UnaryServerInfo{server, full_method}, handler);
    }
  }
  // Keeps a half-filled reply from reaching the caller along with an error.
  if (!status.ok()) reply->Clear();
  return status;
}

// Gives each method a plain function of one common signature, so that handlers for different
// record types fit in one table.
#define TARN_HANDLER(Name, Req, Res)                                                             \
  grpc::Status Name##Handler(BattleMgrApiServer* server, grpc::ServerContext* ctx,               \
                             const DecodeFunc& decode, const UnaryServerInterceptor& icpt,       \
                             Message* reply) {                                                   \
    return Handle<pb::Req, pb::Res, &BattleMgrApiServer::Name>(server, ctx, decode, icpt, reply, \
                                                               "/pb.BattleMgrApi/" #Name);       \
  }
TARN_BATTLEMGR_API_METHODS(TARN_HANDLER)
#undef TARN_HANDLER

#define TARN_METHOD_DESC(Name, Req, Res)                                     \
  MethodDesc{#Name, "/pb.BattleMgrApi/" #Name, &pb::Req::default_instance(), \
             &pb::Res::default_instance(), &Name##Handler},

const ServiceDesc& Desc() {
  // Static, because the service keeps references to the entries for as long as it lives. The array
  // must come first: desc is built from it.
  static const std::array methods{TARN_BATTLEMGR_API_METHODS(TARN_METHOD_DESC)};
  static const ServiceDesc desc{kServiceName, methods, "ss_battle.proto"};
  return desc;
}
#undef TARN_METHOD_DESC

// Serves the method table over gRPC: the request arrives as raw bytes and is decoded by the
// handler, so a body that does not decode is answered with the decode error.
class BattleMgrApiService final : public grpc::Service {
 public:
  BattleMgrApiService(BattleMgrApiServer* impl, UnaryServerInterceptor interceptor)
      : impl_(impl), interceptor_(std::move(interceptor)) {
    for (const MethodDesc& m : Desc().methods) {
      // A deque does not move its elements when it grows at the end, so the c_str() pointers taken
      // here stay valid; in a vector, short strings would move with their buffer.
      const std::string& path = paths_.emplace_back(m.full_method);
      // The base class takes ownership of the new method object. With ByteBuffer on both sides
      // gRPC does no decoding itself.
      AddMethod(new grpc::internal::RpcServiceMethod(
          path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC,
          new grpc::internal::RpcMethodHandler<BattleMgrApiService, grpc::ByteBuffer,
                                               grpc::ByteBuffer>(
              [&m](BattleMgrApiService* self, grpc::ServerContext* ctx, const grpc::ByteBuffer* in,
                   grpc::ByteBuffer* out) { return self->Serve(m, ctx, *in, out); },
              this)));
    }
  }

 private:
  grpc::Status Serve(const MethodDesc& m, grpc::ServerContext* ctx, const grpc::ByteBuffer& in,
                     grpc::ByteBuffer* out) {
    // Refers to the request buffer, so it is usable only during this call.
    DecodeFunc decode = [&in](Message* req) {
      grpc::ByteBuffer body(in);  // shares the slices; decoding consumes the copy
      return grpc::SerializationTraits<Message>::Deserialize(&body, req);
    };
    // The prototype supplies an empty record of the method's own reply type, so this function
    // needs no type names.
    std::unique_ptr<Message> reply(m.reply_prototype->New());
    grpc::Status status = m.handler(impl_, ctx, decode, interceptor_, reply.get());
    // On failure out is left unwritten and only the status is returned.
    if (!status.ok()) return status;
    bool own_buffer = false;
    return grpc::SerializationTraits<Message>::Serialize(*reply, out, &own_buffer);
  }

  BattleMgrApiServer* impl_;
  UnaryServerInterceptor interceptor_;
  std::deque<std::string> paths_;  // the runtime keeps pointers to them
};

}  // namespace

// Takes a bare name or a full path; a leading slash decides which. "SSOnUserLogin" and
// "/pb.BattleMgrApi/SSOnUserLogin" find the same entry. Matching is exact, and the result is null
// when nothing fits.
const MethodDesc* ServiceDesc::Find(std::string_view name_or_path) const {
  if (name_or_path.starts_with('/')) {
    for (const MethodDesc& m : methods) {
      if (m.full_method == name_or_path) return &m;
    }
    return nullptr;
  }
  for (const MethodDesc& m : methods) {
    if (m.name == name_or_path) return &m;
  }
  return nullptr;
}

const ServiceDesc& BattleMgrApi_ServiceDesc() { return Desc(); }

std::unique_ptr<grpc::Service> NewBattleMgrApiService(BattleMgrApiServer* impl,
                                                      UnaryServerInterceptor interceptor) {
  if (impl == nullptr) return nullptr;
  return std::make_unique<BattleMgrApiService>(impl, std::move(interceptor));
}

std::unique_ptr<grpc::Service> RegisterBattleMgrApiServer(grpc::ServerBuilder& registrar,
                                                          BattleMgrApiServer* impl,
                                                          UnaryServerInterceptor interceptor) {
  // Has to come before the next line, which calls a method on impl.
  if (impl == nullptr) return nullptr;
  impl->testEmbeddedByValue();
  std::unique_ptr<grpc::Service> service = NewBattleMgrApiService(impl, std::move(interceptor));
  // The builder keeps only the raw pointer, so the caller must hold the returned service for as
  // long as the server runs.
  registrar.RegisterService(service.get());
  return service;
}

}  // namespace tarn::pbgrpc
