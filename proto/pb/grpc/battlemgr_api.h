// The server side of `BattleMgrApi`, which battle servers call on the battle manager.
//
// The battle manager implements BattleMgrApiServer on top of UnimplementedBattleMgrApiServer and
// registers it with RegisterBattleMgrApiServer. Every served call goes through the method table
// of BattleMgrApi_ServiceDesc(), which the RPC manager also uses for in-process calls; a method
// name that a peer sends is only ever looked up in that fixed table.
//
// The client stubs of the services are the generated ones (`pb::BattleMgrApi::NewStub(channel)`
// and so on); their methods register their paths with the channel as fixed paths.
#pragma once

#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "proto/pb/grpc/default_service.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace grpc {
class ServerBuilder;
class ServerContext;
class Service;
}  // namespace grpc

namespace pb {
class SSBattleRemoveRoomReq;
class SSBattleSettleEnergyReq;
class SSBattleStartCostEnergyReq;
class SSBattleUpdateItemReq;
class SSBattleOrcharWarTimeRewardLevelReq;
class SSCommonRes;
class SSGetUserTaskReq;
class SSGetUserTaskRes;
class SSOnUserLoginReq;
class SSRegisterBattleReq;
class SSSyncBattleStoreReq;
class SSSyncRoomGameOverInfoReq;
class SSSyncRoomInfoReq;
class SSSyncRoomResultInfoReq;
class SSUpdateTaskConditionReq;
}  // namespace pb

namespace tarn::pbgrpc {

// The operations of `BattleMgrApi`, in the schema's order. A failed operation's reply is not
// sent. The gRPC server calls them from its own threads, one per call, so they run concurrently.
class BattleMgrApiServer {
 public:
  virtual ~BattleMgrApiServer() = default;

  virtual grpc::Status SSRegisterBattle(grpc::ServerContext* ctx,
                                        const pb::SSRegisterBattleReq* req,
                                        pb::SSCommonRes* reply) = 0;
  virtual grpc::Status SSSyncBattleStore(grpc::ServerContext* ctx,
                                         const pb::SSSyncBattleStoreReq* req,
                                         pb::SSCommonRes* reply) = 0;
  virtual grpc::Status SSSyncRoomInfo(grpc::ServerContext* ctx, const pb::SSSyncRoomInfoReq* req,
                                      pb::SSCommonRes* reply) = 0;
  virtual grpc::Status SSSyncRoomResultInfo(grpc::ServerContext* ctx,
                                            const pb::SSSyncRoomResultInfoReq* req,
                                            pb::SSCommonRes* reply) = 0;
  virtual grpc::Status SSSyncRoomGameOverInfo(grpc::ServerContext* ctx,
                                              const pb::SSSyncRoomGameOverInfoReq* req,
                                              pb::SSCommonRes* reply) = 0;
  virtual grpc::Status SSSyncOrcharWarTimeRewardLevel(
      grpc::ServerContext* ctx, const pb::SSBattleOrcharWarTimeRewardLevelReq* req,
      pb::SSCommonRes* reply) = 0;
  virtual grpc::Status SSBattleStartCostEnergy(grpc::ServerContext* ctx,
                                               const pb::SSBattleStartCostEnergyReq* req,
                                               pb::SSCommonRes* reply) = 0;
  virtual grpc::Status SSBattleSettleEnergy(grpc::ServerContext* ctx,
                                            const pb::SSBattleSettleEnergyReq* req,
                                            pb::SSCommonRes* reply) = 0;
  virtual grpc::Status SSBattleRemoveRoom(grpc::ServerContext* ctx,
                                          const pb::SSBattleRemoveRoomReq* req,
                                          pb::SSCommonRes* reply) = 0;
  virtual grpc::Status SSOnUserLogin(grpc::ServerContext* ctx, const pb::SSOnUserLoginReq* req,
                                     pb::SSCommonRes* reply) = 0;
  virtual grpc::Status SSBattleUpdateItem(grpc::ServerContext* ctx,
                                          const pb::SSBattleUpdateItemReq* req,
                                          pb::SSCommonRes* reply) = 0;

  // A check that registration runs once; the default does nothing.
  virtual void testEmbeddedByValue() const = 0;

 private:
  // Only UnimplementedBattleMgrApiServer defines this, so every implementation is built on it
  // and a method added to the service never leaves an implementation without an answer.
  virtual void mustEmbedUnimplementedBattleMgrApiServer() const = 0;
};

// Answers every operation with Unimplemented.
class UnimplementedBattleMgrApiServer : public BattleMgrApiServer {
 public:
  grpc::Status SSRegisterBattle(grpc::ServerContext* ctx, const pb::SSRegisterBattleReq* req,
                                pb::SSCommonRes* reply) override;
  grpc::Status SSSyncBattleStore(grpc::ServerContext* ctx, const pb::SSSyncBattleStoreReq* req,
                                 pb::SSCommonRes* reply) override;
  grpc::Status SSSyncRoomInfo(grpc::ServerContext* ctx, const pb::SSSyncRoomInfoReq* req,
                              pb::SSCommonRes* reply) override;
  grpc::Status SSSyncRoomResultInfo(grpc::ServerContext* ctx,
                                    const pb::SSSyncRoomResultInfoReq* req,
                                    pb::SSCommonRes* reply) override;
  grpc::Status SSSyncRoomGameOverInfo(grpc::ServerContext* ctx,
                                      const pb::SSSyncRoomGameOverInfoReq* req,
                                      pb::SSCommonRes* reply) override;
  grpc::Status SSSyncOrcharWarTimeRewardLevel(grpc::ServerContext* ctx,
                                              const pb::SSBattleOrcharWarTimeRewardLevelReq* req,
                                              pb::SSCommonRes* reply) override;
  grpc::Status SSBattleStartCostEnergy(grpc::ServerContext* ctx,
                                       const pb::SSBattleStartCostEnergyReq* req,
                                       pb::SSCommonRes* reply) override;
  grpc::Status SSBattleSettleEnergy(grpc::ServerContext* ctx,
                                    const pb::SSBattleSettleEnergyReq* req,
                                    pb::SSCommonRes* reply) override;
  grpc::Status SSBattleRemoveRoom(grpc::ServerContext* ctx, const pb::SSBattleRemoveRoomReq* req,
                                  pb::SSCommonRes* reply) override;
  grpc::Status SSOnUserLogin(grpc::ServerContext* ctx, const pb::SSOnUserLoginReq* req,
                             pb::SSCommonRes* reply) override;
  grpc::Status SSBattleUpdateItem(grpc::ServerContext* ctx, const pb::SSBattleUpdateItemReq* req,
                                  pb::SSCommonRes* reply) override;

  void testEmbeddedByValue() const override {}

 private:
  void mustEmbedUnimplementedBattleMgrApiServer() const final {}
};

// The default `TaskApi` operations. No TaskApi server is registered anywhere: types built on
// this one answer the two operations with Unimplemented.
class UnimplementedTaskApiServer {
 public:
  virtual ~UnimplementedTaskApiServer() = default;
  virtual grpc::Status SSGetTaskList(grpc::ServerContext* ctx, const pb::SSGetUserTaskReq* req,
                                     pb::SSGetUserTaskRes* reply);
  virtual grpc::Status SSUpdateTaskCondition(grpc::ServerContext* ctx,
                                             const pb::SSUpdateTaskConditionReq* req,
                                             pb::SSCommonRes* reply);
  virtual void testEmbeddedByValue() const {}
};

using Message = google::protobuf::Message;

// Fills the fresh request record of a call; a failure is the call's answer.
using DecodeFunc = std::function<grpc::Status(Message* request)>;

// What an interceptor learns about the call besides its request.
struct UnaryServerInfo {
  BattleMgrApiServer* server;
  std::string_view full_method;  // "/pb.BattleMgrApi/SSSyncRoomInfo"
};

// Runs the method's operation. The request and the reply must be records of the method's
// request and reply messages; anything else is refused with code 13.
using UnaryHandler =
    std::function<grpc::Status(grpc::ServerContext* ctx, const Message& request, Message* reply)>;

// Wraps every call of a served method (panic recovery, logging). It decides whether and how
// `handler` runs.
using UnaryServerInterceptor =
    std::function<grpc::Status(grpc::ServerContext* ctx, const Message& request, Message* reply,
                               const UnaryServerInfo& info, const UnaryHandler& handler)>;

// One method of the table: makes a fresh request, decodes it, and runs the operation through the
// interceptor when there is one. `reply` must be a record of the method's reply message; it is
// cleared when the call fails, so a failed call never yields a reply.
using MethodHandler = grpc::Status (*)(BattleMgrApiServer* server, grpc::ServerContext* ctx,
                                       const DecodeFunc& decode,
                                       const UnaryServerInterceptor& interceptor, Message* reply);

struct MethodDesc {
  std::string_view name;         // "SSRegisterBattle"
  std::string_view full_method;  // "/pb.BattleMgrApi/SSRegisterBattle"
  const Message* request_prototype;
  const Message* reply_prototype;
  MethodHandler handler;
};

struct ServiceDesc {
  std::string_view service_name;  // "pb.BattleMgrApi"
  std::span<const MethodDesc> methods;
  std::string_view metadata;  // the schema file

  // The method named `name_or_path`, given as "SSSyncRoomInfo" or as
  // "/pb.BattleMgrApi/SSSyncRoomInfo"; null for anything else.
  const MethodDesc* Find(std::string_view name_or_path) const;
};

// The fixed descriptor of `BattleMgrApi`: its 11 methods in the schema's order.
const ServiceDesc& BattleMgrApi_ServiceDesc();

// A gRPC service that serves `impl` through the method table, each call through `interceptor`
// when one is given. Each server needs its own service object, which must outlive the server.
// Null when impl is null.
std::unique_ptr<grpc::Service> NewBattleMgrApiService(BattleMgrApiServer* impl,
                                                      UnaryServerInterceptor interceptor = nullptr);

// Registers `impl` with the registrar: runs impl's testEmbeddedByValue once, then adds the
// service. The returned service must outlive the server built from the registrar. A null impl is
// refused here, at start, with a null result.
std::unique_ptr<grpc::Service> RegisterBattleMgrApiServer(
    grpc::ServerBuilder& registrar, BattleMgrApiServer* impl,
    UnaryServerInterceptor interceptor = nullptr);

}  // namespace tarn::pbgrpc
