/*
 * Checks the BattleMgrApi method table at two levels. Some tests call table handlers directly in
 * the process, with a hand-written decode function and a null context; others serve the table over
 * loopback gRPC and call it with generated stubs or raw byte buffers. Small implementations record
 * or hold calls, so a test can tell a refused call from one that ran. Where a registered service
 * is started, the implementation is declared first and the server last, because destruction runs
 * in reverse order. The last test leaves the table aside and checks the path a LoginDB stub uses.
 */
#include "proto/pb/grpc/battlemgr_api.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proto/pb/grpc/loopback.h"
#include "ss_battle.grpc.pb.h"
#include "ss_battle.pb.h"
#include "ss_game.grpc.pb.h"
#include "ss_game.pb.h"

namespace tarn::pbgrpc {
namespace {

using testing::Ctx;
using testing::LoopbackServer;

// Accepts the call and leaves the fresh request at its defaults, for cases where the request's
// content does not matter.
grpc::Status DecodeNothing(Message*) { return grpc::Status::OK; }

// Records what reaches two of the operations; the others keep their defaults.
class RecordingServer : public UnimplementedBattleMgrApiServer {
 public:
  grpc::Status SSSyncRoomInfo(grpc::ServerContext*, const pb::SSSyncRoomInfoReq* req,
                              pb::SSCommonRes* reply) override {
    // Over loopback this runs on a gRPC server thread while the test thread may read through
    // rooms(), so both take the mutex.
    std::lock_guard lock(mu_);
    rooms_.push_back(req->room_id());
    reply->set_code(7);
    return grpc::Status::OK;
  }
  // Fills its reply and still fails: the reply must not reach anyone.
  grpc::Status SSOnUserLogin(grpc::ServerContext*, const pb::SSOnUserLoginReq*,
                             pb::SSCommonRes* reply) override {
    reply->set_code(-1);
    reply->set_message("half done");
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no room");
  }
  void testEmbeddedByValue() const override { ++checks_; }

  // Returns a copy made under the lock, so the caller can compare it while further calls append.
  std::vector<std::string> rooms() {
    std::lock_guard lock(mu_);
    return rooms_;
  }
  int checks() const { return checks_; }

 private:
  std::mutex mu_;
  std::vector<std::string> rooms_;
  // Mutable because the registration check it counts is a const method.
  mutable std::atomic<int> checks_{0};
};

TEST(BattleMgrApiTest, MethodTableFollowsTheSchema) {
  const ServiceDesc& desc = BattleMgrApi_ServiceDesc();
  EXPECT_EQ(desc.service_name, "pb.BattleMgrApi");
  EXPECT_EQ(desc.metadata, "ss_battle.proto");
  // The generated pool holds the schema as compiled into the ss_battle code, which gives the
  // hand-kept table an independent reference.
  const auto* sd =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("pb.BattleMgrApi");
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(sd->file()->name(), desc.metadata);
  // Both sizes are asserted, not just expected: the loop below indexes the table with the schema's
  // method index, and a shorter table would be read past its end.
  ASSERT_EQ(desc.methods.size(), 11u);
  ASSERT_EQ(sd->method_count(), 11);
  for (int i = 0; i < sd->method_count(); ++i) {
    const MethodDesc& m = desc.methods[i];
    EXPECT_EQ(m.name, sd->method(i)->name());
    EXPECT_EQ(m.full_method, "/pb.BattleMgrApi/" + sd->method(i)->name());
    // Within the generated pool a message type has one descriptor, so comparing pointers is enough
    // to prove that the prototype is of the right type.
    EXPECT_EQ(m.request_prototype->GetDescriptor(), sd->method(i)->input_type()) << m.name;
    EXPECT_EQ(m.reply_prototype->GetDescriptor(), sd->method(i)->output_type()) << m.name;
    // Find must return the table's own entry, not a copy, for the short name and for the full
    // path.
    EXPECT_EQ(desc.Find(m.name), &m);
    EXPECT_EQ(desc.Find(m.full_method), &m);
  }
  // Spelled out by hand because the loop takes its names from the schema: a renamed method in both
  // schema and table would pass there but change the path peers call.
  EXPECT_EQ(desc.methods[5].full_method, "/pb.BattleMgrApi/SSSyncOrcharWarTimeRewardLevel");
  // Near misses that a loose lookup would let through: a bare prefix, other letter case, another
  // service, a missing leading slash, a trailing slash or newline. Find has to match the whole
  // string.
  for (const char* miss :
       {"", "/", "/pb.BattleMgrApi/", "ssregisterbattle", "SSPing", "/pb.BattleMgrApi/SSPing",
        "/pb.BattleApi/SSRegisterBattle", "pb.BattleMgrApi/SSRegisterBattle",
        "/pb.BattleMgrApi/SSRegisterBattle/", "/SSRegisterBattle", "SSRegisterBattle\n"}) {
    EXPECT_EQ(desc.Find(miss), nullptr) << miss;
  }
}

TEST(BattleMgrApiTest, DefaultsAnswerUnimplemented) {
  UnimplementedBattleMgrApiServer server;
  for (const MethodDesc& m : BattleMgrApi_ServiceDesc().methods) {
    // The prototype makes an empty reply of the method's own type, so one loop can serve methods
    // with different messages. New() allocates on the heap and the unique_ptr takes ownership.
    std::unique_ptr<Message> reply(m.reply_prototype->New());
    grpc::Status status = m.handler(&server, nullptr, DecodeNothing, nullptr, reply.get());
    // 12 is the numeric value of UNIMPLEMENTED; the number is what travels to a peer, so it is
    // checked as a number.
    EXPECT_EQ(static_cast<int>(status.error_code()), 12) << m.name;
    EXPECT_EQ(status.error_message(), "method " + std::string(m.name) + " not implemented");
  }

  // Overrides nothing, so both answers come from the base class.
  struct Router : UnimplementedTaskApiServer {};
  Router router;
  pb::SSGetUserTaskReq list_req;
  pb::SSGetUserTaskRes list_res;
  grpc::Status list = router.SSGetTaskList(nullptr, &list_req, &list_res);
  EXPECT_EQ(list.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(list.error_message(), "method SSGetTaskList not implemented");
  pb::SSUpdateTaskConditionReq cond_req;
  pb::SSCommonRes cond_res;
  grpc::Status cond = router.SSUpdateTaskCondition(nullptr, &cond_req, &cond_res);
  EXPECT_EQ(cond.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(cond.error_message(), "method SSUpdateTaskCondition not implemented");
}

TEST(BattleMgrApiTest, HandlerDecodesRunsAndDropsFailedReplies) {
  RecordingServer server;
  const ServiceDesc& desc = BattleMgrApi_ServiceDesc();
  const MethodDesc* sync = desc.Find("SSSyncRoomInfo");
  ASSERT_NE(sync, nullptr);

  pb::SSCommonRes reply;
  grpc::Status ok = sync->handler(
      &server, nullptr,
      [](Message* req) {
        // The cast holds because the handler creates the request from this method's own request
        // message before it calls decode.
        static_cast<pb::SSSyncRoomInfoReq*>(req)->set_room_id("r1");
        return grpc::Status::OK;
      },
      nullptr, &reply);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(reply.code(), 7);
  EXPECT_EQ(server.rooms(), std::vector<std::string>{"r1"});

  // A request that does not decode is answered with the decode error; nothing runs.
  reply.set_code(3);
  grpc::Status bad = sync->handler(
      &server, nullptr,
      [](Message*) { return grpc::Status(grpc::StatusCode::INTERNAL, "cannot decode"); }, nullptr,
      &reply);
  EXPECT_EQ(bad.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(bad.error_message(), "cannot decode");
  // The code 3 set before the call must be gone: a cleared message serializes to zero bytes, so
  // stale content in a reused reply would show here.
  EXPECT_EQ(reply.ByteSizeLong(), 0u);
  EXPECT_EQ(server.rooms().size(), 1u);

  // A failed operation yields no reply, even one it filled.
  grpc::Status failed = desc.Find("/pb.BattleMgrApi/SSOnUserLogin")
                            ->handler(&server, nullptr, DecodeNothing, nullptr, &reply);
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(reply.ByteSizeLong(), 0u);

  // A reply record of another message is refused rather than written through a wrong type.
  pb::SSCreateRoomRes wrong;
  grpc::Status refused = sync->handler(&server, nullptr, DecodeNothing, nullptr, &wrong);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INTERNAL);
  // A null reply and a null server are answered with a status too, before the operation is
  // reached.
  EXPECT_EQ(sync->handler(&server, nullptr, DecodeNothing, nullptr, nullptr).error_code(),
            grpc::StatusCode::INTERNAL);
  EXPECT_EQ(sync->handler(nullptr, nullptr, DecodeNothing, nullptr, &reply).error_code(),
            grpc::StatusCode::INTERNAL);
  // Still only "r1": none of the refused calls ran the operation.
  EXPECT_EQ(server.rooms().size(), 1u);
}

TEST(BattleMgrApiTest, InterceptorSeesTheCallAndDecides) {
  RecordingServer server;
  const MethodDesc* sync = BattleMgrApi_ServiceDesc().Find("SSSyncRoomInfo");
  ASSERT_NE(sync, nullptr);
  auto decode = [](Message* req) {
    static_cast<pb::SSSyncRoomInfoReq*>(req)->set_room_id("r2");
    return grpc::Status::OK;
  };

  std::string path;
  BattleMgrApiServer* seen = nullptr;
  std::string request_room;
  // Notes what it is given, then forwards the same context, request and reply, so the call should
  // end as it would without an interceptor.
  UnaryServerInterceptor pass = [&](grpc::ServerContext* ctx, const Message& req, Message* reply,
                                    const UnaryServerInfo& info, const UnaryHandler& handler) {
    path = std::string(info.full_method);
    seen = info.server;
    request_room = static_cast<const pb::SSSyncRoomInfoReq&>(req).room_id();
    return handler(ctx, req, reply);
  };
  pb::SSCommonRes reply;
  EXPECT_TRUE(sync->handler(&server, nullptr, decode, pass, &reply).ok());
  EXPECT_EQ(path, "/pb.BattleMgrApi/SSSyncRoomInfo");
  EXPECT_EQ(seen, &server);
  // "r2" is set by decode, so seeing it here proves that decoding comes before the interceptor.
  EXPECT_EQ(request_room, "r2");
  EXPECT_EQ(reply.code(), 7);
  EXPECT_EQ(server.rooms(), std::vector<std::string>{"r2"});

  // Never calls the handler, so its own status becomes the call's answer.
  UnaryServerInterceptor deny = [](grpc::ServerContext*, const Message&, Message*,
                                   const UnaryServerInfo&, const UnaryHandler&) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "denied");
  };
  EXPECT_EQ(sync->handler(&server, nullptr, decode, deny, &reply).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);

  // The handler an interceptor gets accepts only the method's request message.
  UnaryServerInterceptor swap = [](grpc::ServerContext* ctx, const Message&, Message* reply,
                                   const UnaryServerInfo&, const UnaryHandler& handler) {
    pb::SSPingReq other;
    // Forwards a request of another type. The handler must compare types before it downcasts,
    // otherwise the operation would read this object as an SSSyncRoomInfoReq.
    return handler(ctx, other, reply);
  };
  EXPECT_EQ(sync->handler(&server, nullptr, decode, swap, &reply).error_code(),
            grpc::StatusCode::INTERNAL);
  // Only the forwarding interceptor's call reached the operation; the denied and the swapped one
  // left no room behind.
  EXPECT_EQ(server.rooms().size(), 1u);
}

TEST(BattleMgrApiTest, RegistrationChecksTheImplementationOnce) {
  RecordingServer server;
  grpc::ServerBuilder builder;
  // Registration has to come before LoopbackServer takes the builder, since services are added to
  // the builder before the server is built.
  std::unique_ptr<grpc::Service> service = RegisterBattleMgrApiServer(builder, &server);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(server.checks(), 1);
  LoopbackServer loop(builder);
  ASSERT_TRUE(loop.ok());
  // Starting the server must not run the check a second time.
  EXPECT_EQ(server.checks(), 1);

  grpc::ServerBuilder other;
  EXPECT_EQ(RegisterBattleMgrApiServer(other, nullptr), nullptr);
  EXPECT_EQ(NewBattleMgrApiService(nullptr), nullptr);
}

TEST(BattleMgrApiTest, LoopbackDefaultServerAnswersUnimplemented) {
  UnimplementedBattleMgrApiServer impl;
  grpc::ServerBuilder builder;
  auto service = RegisterBattleMgrApiServer(builder, &impl);
  LoopbackServer loop(builder);
  ASSERT_TRUE(loop.ok());
  auto stub = pb::BattleMgrApi::NewStub(loop.Channel());

  pb::SSRegisterBattleReq req;
  req.set_battle_name("b1");
  pb::SSCommonRes reply;
  // Ctx() is called anew for each RPC because a grpc::ClientContext cannot be reused for another
  // call.
  grpc::Status status = stub->SSRegisterBattle(Ctx().get(), req, &reply);
  EXPECT_EQ(static_cast<int>(status.error_code()), 12);
  EXPECT_EQ(status.error_message(), "method SSRegisterBattle not implemented");
  EXPECT_EQ(reply.ByteSizeLong(), 0u);
}

TEST(BattleMgrApiTest, LoopbackServesThroughTheTable) {
  RecordingServer impl;
  std::vector<std::string> paths;
  std::mutex mu;
  UnaryServerInterceptor record = [&](grpc::ServerContext* ctx, const Message& req, Message* reply,
                                      const UnaryServerInfo& info, const UnaryHandler& handler) {
    {
      // The interceptor runs on server threads, so paths needs a lock. The inner block releases it
      // before the handler runs, which keeps the operation out of the critical section.
      std::lock_guard lock(mu);
      paths.emplace_back(info.full_method);
    }
    return handler(ctx, req, reply);
  };
  grpc::ServerBuilder builder;
  // The interceptor refers to paths and mu by reference; both are declared before the service and
  // the server, so they outlive the calls that use them.
  auto service = RegisterBattleMgrApiServer(builder, &impl, record);
  LoopbackServer loop(builder);
  ASSERT_TRUE(loop.ok());
  auto channel = loop.Channel();
  auto stub = pb::BattleMgrApi::NewStub(channel);

  pb::SSSyncRoomInfoReq sync;
  sync.set_room_id("room-9");
  pb::SSCommonRes reply;
  ASSERT_TRUE(stub->SSSyncRoomInfo(Ctx().get(), sync, &reply).ok());
  EXPECT_EQ(reply.code(), 7);
  EXPECT_EQ(impl.rooms(), std::vector<std::string>{"room-9"});

  // The server filled a reply and failed: the client gets the status and no reply.
  pb::SSOnUserLoginReq login;
  login.set_uid(5);
  pb::SSCommonRes login_reply;
  grpc::Status failed = stub->SSOnUserLogin(Ctx().get(), login, &login_reply);
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(failed.error_message(), "no room");
  EXPECT_EQ(login_reply.ByteSizeLong(), 0u);

  // A body that does not decode is refused before the implementation runs.
  grpc::Slice garbage(std::string("\x0a\xff\xff\xff\xff\x0f", 6));
  grpc::ByteBuffer body(&garbage, 1);
  grpc::ByteBuffer out;
  // A generated stub can only send a well-formed message, so the method is described by hand and
  // called with a raw ByteBuffer, which gRPC passes on unchanged.
  grpc::internal::RpcMethod method("/pb.BattleMgrApi/SSSyncRoomInfo",
                                   grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::Status undecodable = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      channel.get(), method, Ctx().get(), body, &out);
  EXPECT_FALSE(undecodable.ok());
  // UNIMPLEMENTED would mean that the path was not found. Any other error shows that the method
  // was reached and that the body was the reason for the failure.
  EXPECT_NE(undecodable.error_code(), grpc::StatusCode::UNIMPLEMENTED);

  // A method the table does not hold is not served.
  grpc::internal::RpcMethod foreign("/pb.BattleMgrApi/SSPing",
                                    grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::Slice empty(std::string(""));
  grpc::ByteBuffer empty_body(&empty, 1);
  EXPECT_EQ((grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
                 channel.get(), foreign, Ctx().get(), empty_body, &out))
                .error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  EXPECT_EQ(impl.rooms().size(), 1u);
  std::lock_guard lock(mu);
  // Two entries for four calls: the undecodable body fails before the interceptor, and the foreign
  // path is not in the table. The login call is listed although it failed, since the interceptor
  // ran first.
  EXPECT_EQ(paths, (std::vector<std::string>{"/pb.BattleMgrApi/SSSyncRoomInfo",
                                             "/pb.BattleMgrApi/SSOnUserLogin"}));
}

// Holds every call until `want` of them are in flight at once.
class GatheringServer : public UnimplementedBattleMgrApiServer {
 public:
  explicit GatheringServer(int want) : want_(want) {}
  grpc::Status SSBattleRemoveRoom(grpc::ServerContext*, const pb::SSBattleRemoveRoomReq*,
                                  pb::SSCommonRes* reply) override {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    // Waiting releases the mutex, which lets the other calls enter and count themselves. With want
    // 3, the third arrival finds 3 >= 3 and returns at once, and its notify wakes the first two.
    // The count never goes down, so a call that wakes late still sees the condition met. The time
    // limit turns a server that runs calls one by one into a failed test instead of a hang: the
    // codes would then be 1, 1 and 0.
    bool met = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_ >= want_; });
    reply->set_code(met ? 0 : 1);
    return grpc::Status::OK;
  }

 private:
  const int want_;
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
};

TEST(BattleMgrApiTest, LoopbackCallsRunConcurrently) {
  constexpr int kCalls = 3;
  GatheringServer impl(kCalls);
  grpc::ServerBuilder builder;
  auto service = RegisterBattleMgrApiServer(builder, &impl);
  LoopbackServer loop(builder);
  ASSERT_TRUE(loop.ok());
  auto stub = pb::BattleMgrApi::NewStub(loop.Channel());
  // Starts at -1 so that a failed RPC differs from both codes the server sends, 0 for met and 1
  // for timed out.
  std::vector<int> codes(kCalls, -1);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    // i is captured by value because the loop changes it while threads start. Each thread writes
    // only its own element of codes, so no lock is needed.
    callers.emplace_back([&, i] {
      pb::SSBattleRemoveRoomReq req;
      req.set_room_id("r" + std::to_string(i));
      pb::SSCommonRes reply;
      if (stub->SSBattleRemoveRoom(Ctx().get(), req, &reply).ok()) codes[i] = reply.code();
    });
  }
  // Joining before the comparison makes the threads' writes to codes visible here.
  for (auto& t : callers) t.join();
  EXPECT_EQ(codes, std::vector<int>(kCalls, 0));
}

// A server that registers one literal path, so the test does not share the stub's spelling.
class LiteralLoginServer final : public grpc::Service {
 public:
  LiteralLoginServer() {
    // The service takes ownership of the method object, and that object owns its handler, so
    // neither is deleted here.
    AddMethod(new grpc::internal::RpcServiceMethod(
        "/pb.LoginDB/SSLogin_ws", grpc::internal::RpcMethod::NORMAL_RPC,
        new grpc::internal::RpcMethodHandler<LiteralLoginServer, pb::SSLoginReqDB,
                                             pb::SSLoginResDB>(
            [](LiteralLoginServer*, grpc::ServerContext*, const pb::SSLoginReqDB* req,
               pb::SSLoginResDB* res) {
              // Derives the token from the account, so the client's check covers the request as
              // well as the reply: "ann" must come back as "token-of-ann".
              res->set_token("token-of-" + req->account());
              res->mutable_player()->set_uid(77);
              return grpc::Status::OK;
            },
            this)));
  }
};

TEST(BattleMgrApiTest, LoginStubReachesTheUnderscoredPath) {
  LiteralLoginServer server;
  LoopbackServer loop({&server});
  ASSERT_TRUE(loop.ok());
  auto stub = pb::LoginDB::NewStub(loop.Channel());
  pb::SSLoginReqDB req;
  req.set_account("ann");
  pb::SSLoginResDB res;
  grpc::Status status = stub->SSLogin_ws(Ctx().get(), req, &res);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(res.token(), "token-of-ann");
  EXPECT_EQ(res.player().uid(), 77);

  // SSLogin takes the same messages under another path, which this server does not serve.
  pb::SSLoginResDB other;
  // Fails if the stub sent both methods to one path, which matching message types would otherwise
  // hide.
  EXPECT_EQ(stub->SSLogin(Ctx().get(), req, &other).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(other.ByteSizeLong(), 0u);
}

}  // namespace
}  // namespace tarn::pbgrpc
