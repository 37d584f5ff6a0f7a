// Calls through the BattleMgrApi method table against their baselines in the same run:
// - in process: the table's handler (fresh request, decode by copy, typed dispatch) against a
//   direct virtual call on a copied request;
// - over loopback gRPC: the table-served service (raw bytes, decode in the handler) against the
//   generated typed service answering the same way.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include "proto/pb/grpc/battlemgr_api.h"
#include "proto/pb/grpc/loopback.h"
#include "ss_battle.grpc.pb.h"
#include "ss_battle.pb.h"
#include "ss_game.pb.h"

namespace {

using tarn::pbgrpc::BattleMgrApi_ServiceDesc;
using tarn::pbgrpc::Message;

// Answers with the number of players, as Generated does, so the two loopback benchmarks do the
// same work per call and differ only in how the call is served.
class Impl : public tarn::pbgrpc::UnimplementedBattleMgrApiServer {
 public:
  grpc::Status SSSyncRoomInfo(grpc::ServerContext*, const pb::SSSyncRoomInfoReq* req,
                              pb::SSCommonRes* reply) override {
    reply->set_code(req->players_size());
    return grpc::Status::OK;
  }
};

class Generated final : public pb::BattleMgrApi::Service {
 public:
  grpc::Status SSSyncRoomInfo(grpc::ServerContext*, const pb::SSSyncRoomInfoReq* req,
                              pb::SSCommonRes* reply) override {
    reply->set_code(req->players_size());
    return grpc::Status::OK;
  }
};

// Builds one fixed input for the four benchmarks: three players with uids 100000 to 100002, each
// holding one battle item, such as key 2 with value 2 for the last. Nested messages and a map make
// the copy and the wire decode do real work.
pb::SSSyncRoomInfoReq Request() {
  pb::SSSyncRoomInfoReq req;
  req.set_room_id("room-0001");
  req.set_room_name("main");
  req.set_max_user(3);
  for (int i = 0; i < 3; ++i) {
    pb::RoomPlayer* p = req.add_players();
    p->set_uid(100000 + i);
    p->set_hp(100);
    (*p->mutable_battle_items())[i] = i;
  }
  return req;
}

void BM_DirectCall(benchmark::State& state) {
  Impl impl;
  const pb::SSSyncRoomInfoReq src = Request();
  for (auto _ : state) {
    pb::SSSyncRoomInfoReq req;
    // Copies inside the timed loop because the table handler's decode also copies into a fresh
    // request; the difference between the two is then the table's own cost.
    req.CopyFrom(src);
    pb::SSCommonRes reply;
    benchmark::DoNotOptimize(impl.SSSyncRoomInfo(nullptr, &req, &reply));
  }
}
BENCHMARK(BM_DirectCall);

void BM_TableHandler(benchmark::State& state) {
  Impl impl;
  const pb::SSSyncRoomInfoReq src = Request();
  // Looked up once, before timing, so the path search is not part of the measured call.
  const auto* m = BattleMgrApi_ServiceDesc().Find("/pb.BattleMgrApi/SSSyncRoomInfo");
  const tarn::pbgrpc::DecodeFunc decode = [&src](Message* req) {
    req->CopyFrom(src);
    return grpc::Status::OK;
  };
  for (auto _ : state) {
    pb::SSCommonRes reply;
    benchmark::DoNotOptimize(m->handler(&impl, nullptr, decode, nullptr, &reply));
  }
}
BENCHMARK(BM_TableHandler);

void BM_LoopbackGenerated(benchmark::State& state) {
  Generated service;
  tarn::pbgrpc::testing::LoopbackServer loop({&service});
  auto stub = pb::BattleMgrApi::NewStub(loop.Channel());
  const pb::SSSyncRoomInfoReq req = Request();
  for (auto _ : state) {
    grpc::ClientContext ctx;
    pb::SSCommonRes reply;
    if (!stub->SSSyncRoomInfo(&ctx, req, &reply).ok()) state.SkipWithError("call failed");
  }
}
// The calling thread mostly waits while server threads work, so wall time is used; its own CPU
// time would leave out that part of the call.
BENCHMARK(BM_LoopbackGenerated)->UseRealTime();

void BM_LoopbackTable(benchmark::State& state) {
  Impl impl;
  auto service = tarn::pbgrpc::NewBattleMgrApiService(&impl);
  // Declared after service and impl, so it is destroyed before them: the service must outlive the
  // server, and calls run on impl.
  tarn::pbgrpc::testing::LoopbackServer loop({service.get()});
  auto stub = pb::BattleMgrApi::NewStub(loop.Channel());
  const pb::SSSyncRoomInfoReq req = Request();
  for (auto _ : state) {
    grpc::ClientContext ctx;
    pb::SSCommonRes reply;
    if (!stub->SSSyncRoomInfo(&ctx, req, &reply).ok()) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_LoopbackTable)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
