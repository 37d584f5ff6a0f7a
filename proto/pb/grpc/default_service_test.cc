/*
 * Tests the default answers at three levels: the status alone, the name lookup, and real calls
 * over a loopback server. The last test collects every service and method from the registered
 * descriptors, serves all the services on one port, and calls each path with raw bytes, so it
 * needs no generated stub per method. One call through a generated stub then confirms that an
 * ordinary client sees the same answer.
 */
#include "proto/pb/grpc/default_service.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/pb/grpc/loopback.h"
#include "ss_game.grpc.pb.h"
#include "ss_game.pb.h"

namespace tarn::pbgrpc {
namespace {

using testing::Ctx;
using testing::LoopbackServer;

const std::vector<std::string> kServerFiles = {
    "ss_activities.proto", "ss_battle.proto", "ss_chat.proto", "ss_chat_db.proto",
    "ss_game.proto",       "ss_rank.proto",   "ss_team.proto"};

TEST(DefaultServiceTest, UnimplementedStatus) {
  grpc::Status s = Unimplemented("SSRegisterBattle");
  EXPECT_EQ(static_cast<int>(s.error_code()), 12);
  EXPECT_EQ(s.error_message(), "method SSRegisterBattle not implemented");
}

TEST(DefaultServiceTest, OnlyServicesOfThePackage) {
  EXPECT_NE(NewDefaultService("TeamApi"), nullptr);
  EXPECT_NE(NewDefaultService("pb.TeamApi"), nullptr);
  // Lookup is exact and case-sensitive. "pb.pb.TeamApi" already starts with "pb.", so nothing is
  // added and no such service exists; "SSCommonRes" is a message, which a service lookup does not
  // return.
  for (const char* name : {"", "pb.", "teamapi", "TeamApi.", "pb.pb.TeamApi",
                           "grpc.health.v1.Health", "SSCommonRes"}) {
    EXPECT_EQ(NewDefaultService(name), nullptr) << name;
  }
}

// Every method of every service of the server files answers 12 with its own name.
TEST(DefaultServiceTest, LoopbackEveryMethodAnswersUnimplemented) {
  std::vector<std::unique_ptr<grpc::Service>> owned;
  std::vector<std::pair<std::string, std::string>> calls;  // path, method name
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const std::string& file : kServerFiles) {
    const auto* fd = pool->FindFileByName(file);
    ASSERT_NE(fd, nullptr) << file;
    for (int i = 0; i < fd->service_count(); ++i) {
      const auto* sd = fd->service(i);
      owned.push_back(NewDefaultService(sd->name()));
      ASSERT_NE(owned.back(), nullptr) << sd->name();
      for (int j = 0; j < sd->method_count(); ++j) {
        calls.emplace_back("/" + sd->full_name() + "/" + sd->method(j)->name(),
                           sd->method(j)->name());
      }
    }
  }
  // Without fixed totals a missing service would only shorten the loop below, and the test would
  // still pass.
  ASSERT_EQ(owned.size(), 30u);
  ASSERT_EQ(calls.size(), 161u);
  // The server gets bare pointers. The vector owned is declared before loop, so it is destroyed
  // after the server has shut down.
  std::vector<grpc::Service*> services;
  for (auto& s : owned) services.push_back(s.get());
  LoopbackServer loop(services);
  ASSERT_TRUE(loop.ok());
  auto channel = loop.Channel();

  for (const auto& [path, name] : calls) {
    grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
    // One empty slice makes a body of zero bytes, a valid encoding of a message with no fields
    // set.
    grpc::Slice empty(std::string(""));
    grpc::ByteBuffer body(&empty, 1);
    grpc::ByteBuffer out;
    grpc::Status s = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
        channel.get(), method, Ctx().get(), body, &out);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(s.error_message(), "method " + name + " not implemented") << path;
  }

  // Through a generated stub as well: the path carries the irregular name unchanged.
  auto stub = pb::CollectionsApi::NewStub(channel);
  pb::SSUpdateBattleCollectionsReq req;
  req.set_uid(1);
  pb::SSCommonRes res;
  grpc::Status s = stub->SSUpdatetBattleCollections(Ctx().get(), req, &res);
  EXPECT_EQ(s.error_message(), "method SSUpdatetBattleCollections not implemented");
}

}  // namespace
}  // namespace tarn::pbgrpc
