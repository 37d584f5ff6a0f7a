/*
 * Runs a battle server inside the calling process: Start serves on a background thread, and gRPC
 * runs the handlers on threads of its own. Each handler first goes through Enter, which waits out
 * holds and latency and counts the call, then records the request or fills in the answer. Since
 * tests read the counters and records while handlers write them, mu_ guards both, while the knobs
 * are atomics read without it. Register goes the other way, as a client of a manager, and needs
 * the transporter that Start creates.
 */
#include "testing/fake_battle/fake_battle.h"

#include <grpcpp/client_context.h>

#include <algorithm>
#include <chrono>

#include "base/rpc_admin/rpc_admin.h"
#include "ss_game.pb.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/transport/grpc/grpc.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "testing/support/keepalive.h"
#include "testing/support/listening.h"

namespace fake_battle {

namespace {
// The answer to a call whose caller gave up while it waited.
const ::grpc::Status kCancelled(::grpc::StatusCode::CANCELLED, "fake_battle: call cancelled");
}  // namespace

// Destroying a std::thread that is still joinable ends the process, so the join in Stop has to
// happen first. After an explicit Stop this second one finds nothing left to do.
FakeBattle::~FakeBattle() { Stop(); }

tarn::Error FakeBattle::Start(const std::string& addr) {
  namespace tg = tarn::transport::grpc;
  transporter_ = tg::NewTransporter({[addr](tg::Options& o) { o.Server.Addr = addr; },
                                     tg::WithServerOptions({tarn::testenv::PermitKeepalivePings})});
  auto [server, err] = transporter_->NewServer();
  if (err) return err;
  // Kept before the service is registered, so Stop also reaches a server whose registration
  // failed. The serving thread holds its own shared_ptr, so the reset in Stop can't destroy the
  // server under it.
  server_ = server;
  if (tarn::Error e = server_->RegisterService(this)) return e;
  // A server that does not serve fails the callers' calls.
  serving_ = std::thread([s = server_] { tarn::IgnoreBestEffort(s->Start()); });
  // Start listens on that thread: a caller may call as soon as this returns.
  if (!tarn::testenv::WaitListening(server_->Addr(), std::chrono::seconds(10))) {
    // The thread is already running here; Stop or the destructor still has to end it.
    return tarn::errors::New("the server at " + server_->Addr() + " does not listen");
  }
  return nullptr;
}

void FakeBattle::Stop() {
  // The join waits for the server's Start to return, so the server must be told to stop first.
  if (server_) tarn::IgnoreOnTeardown(server_->Stop());
  if (serving_.joinable()) serving_.join();
  // From here Addr() is empty, but transporter_ stays, so Register can still be called.
  server_.reset();
}

std::string FakeBattle::Addr() const { return server_ ? server_->Addr() : std::string(); }

std::pair<int32_t, tarn::Error> FakeBattle::Register(const std::string& mgrAddr,
                                                     const Registration& r,
                                                     std::chrono::nanoseconds timeout) {
  if (!transporter_) return {0, tarn::errors::New("fake battle server not started")};
  auto maker = [t = transporter_](const std::string& target) { return t->NewClient(target); };
  auto [any, err] = rpc_admin::GetDirectRPCClient(maker, "battlemgrapi", mgrAddr);
  if (err) return {0, err};
  // The pointer form of any_cast gives null on a type mismatch instead of throwing; the second
  // test below catches an empty shared_ptr.
  auto* stub = std::any_cast<std::shared_ptr<pb::BattleMgrApi::StubInterface>>(&any);
  if (!stub || !*stub) return {0, tarn::errors::New("no BattleMgrApi client")};
  pb::SSRegisterBattleReq req;
  req.set_battle_name(r.battleName);
  req.set_max_room(r.maxRoom);
  req.set_server_id(r.serverId);
  req.set_status(r.status);
  req.set_grpc_addr(r.grpcAddr.empty() ? Addr() : r.grpcAddr);
  req.set_svr_addr(r.svrAddr);
  ::grpc::ClientContext cc;
  // gRPC takes a system_clock time point, whose tick may be coarser than a nanosecond, hence the
  // cast.
  cc.set_deadline(std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
  // A manager still starting to serve is waited for within the deadline, not refused at once.
  cc.set_wait_for_ready(true);
  pb::SSCommonRes res;
  ::grpc::Status st = (*stub)->SSRegisterBattle(&cc, req, &res);
  // A failed call gives an error with code 0, a manager's refusal gives its code with a null
  // error. Callers must look at the error before the code.
  if (!st.ok()) {
    return {
        0, tarn::errors::New(tarn::Sprintf("SSRegisterBattle: code %d: %s",
                                           static_cast<int>(st.error_code()), st.error_message()))};
  }
  return {res.code(), nullptr};
}

bool FakeBattle::Enter(::grpc::ServerContext* ctx, const std::string& method) {
  auto gaveUp = [ctx] { return ctx != nullptr && ctx->IsCancelled(); };
  if (!holds_.Wait(method, gaveUp)) return false;
  // Sleep in slices so a caller that gave up frees the handler.
  if (int64_t ms = knobs.latencyMs.load(); ms > 0) {
    // The knob is read once per call, so changing it does not affect calls already sleeping. A
    // latency of 25 ms is slept as roughly 10, 10 and 5.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
      if (gaveUp()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          until - now, std::chrono::milliseconds(10)));
    }
  }
  // A handler that ran only after its caller gave up (the server was slow to take the call up)
  // has what the call brought, but answers nobody.
  if (gaveUp()) return true;
  // Locked only after the waiting, so held or slow calls don't block others. It is released on
  // return because handlers lock the same non-recursive mutex again; a reader may therefore
  // briefly see a call counted but not yet recorded.
  std::lock_guard l(mu_);
  ++calls_[method];
  return true;
}

int64_t FakeBattle::Calls(const std::string& method) const {
  std::lock_guard l(mu_);
  auto it = calls_.find(method);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<pb::SSPingReq> FakeBattle::Pings() const {
  std::lock_guard l(mu_);
  return pings_;
}

std::vector<pb::SSCreateRoomReq> FakeBattle::Creates() const {
  std::lock_guard l(mu_);
  return creates_;
}

std::vector<pb::SSRemoveRoomReq> FakeBattle::Removes() const {
  std::lock_guard l(mu_);
  return removes_;
}

::grpc::Status FakeBattle::SSCreateRoom(::grpc::ServerContext* ctx, const pb::SSCreateRoomReq* req,
                                        pb::SSCreateRoomRes* res) {
  if (!Enter(ctx, "SSCreateRoom")) return kCancelled;
  std::lock_guard l(mu_);
  creates_.push_back(*req);
  res->set_code(knobs.createCode.load());
  // Requests without an id get "room-1", "room-2" and so on; a given id is echoed and uses up no
  // number. The id is set even when createCode reports a failure.
  res->set_room_id(req->room_id().empty() ? "room-" + std::to_string(nextRoom_++) : req->room_id());
  return ::grpc::Status::OK;
}

::grpc::Status FakeBattle::SSUserRoomInfo(::grpc::ServerContext* ctx, const pb::SSRoomUserInfoRes*,
                                          pb::SSCommonRes*) {
  if (!Enter(ctx, "SSUserRoomInfo")) return kCancelled;
  return ::grpc::Status::OK;
}

::grpc::Status FakeBattle::SSGetRoomInfo(::grpc::ServerContext* ctx,
                                         const pb::SSGetRoomInfoReq* req,
                                         pb::SSGetRoomInfoRes* res) {
  if (!Enter(ctx, "SSGetRoomInfo")) return kCancelled;
  res->set_room_id(req->room_id());
  return ::grpc::Status::OK;
}

::grpc::Status FakeBattle::SSPing(::grpc::ServerContext* ctx, const pb::SSPingReq* req,
                                  pb::SSPingRes* res) {
  if (!Enter(ctx, "SSPing")) return kCancelled;
  {
    std::lock_guard l(mu_);
    pings_.push_back(*req);
  }
  // Checked after the count and the record, so refused pings show up in both.
  if (!knobs.ping.load()) return {::grpc::StatusCode::UNAVAILABLE, "ping off"};
  res->set_server_id(req->server_id());
  res->set_ts(req->ts());
  return ::grpc::Status::OK;
}

::grpc::Status FakeBattle::SSRemoveRoom(::grpc::ServerContext* ctx, const pb::SSRemoveRoomReq* req,
                                        pb::SSCommonRes*) {
  if (!Enter(ctx, "SSRemoveRoom")) return kCancelled;
  std::lock_guard l(mu_);
  removes_.push_back(*req);
  return ::grpc::Status::OK;
}

}  // namespace fake_battle
