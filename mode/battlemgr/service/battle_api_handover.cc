// The hand-overs of BattleMgrApi: to the node's dispatch loop (room reports, settlement), off it
// for the peer calls of a call made there, and to the user's actor (item and login callbacks).
#include <grpcpp/server_context.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "mode/battlemgr/service/battle_api.h"
#include "mode/battlemgr/service/battle_mgr.h"
#include "mode/battlemgr/service/reply_codes.h"
#include "mode/battlemgr/service/room_mgr.h"
#include "mode/battlemgr/service/router.h"
#include "mode/battlemgr/service/user_mgr.h"
#include "tarn/cluster/node/loop_wait.h"
#include "tarn/cluster/node/on_loop.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/log/log.h"

namespace battlemgr::service {

namespace log = tarn::log;
namespace node = tarn::cluster::node;

void RunOnDispatchLoop(node::Proxy* proxy, pb::SSCommonRes* res, BattleMgrRpc::ReplyBody body,
                       std::chrono::system_clock::time_point deadline, BattleMgrRpc::Late late) {
  if (proxy == nullptr) {
    res->set_code(kApiRefused);
    res->set_message("no dispatch loop");
    return;
  }
  // The body writes a reply of its own, taken over once it ended; in place on the loop when the
  // caller runs there (an asynchronous-RPC request, an in-process call made on the loop).
  auto out = std::make_shared<pb::SSCommonRes>(*res);
  node::LoopRun run = node::InvokeOnLoopUntil(
      proxy,
      [out, body = std::move(body)] {
        if (body) body(*out);
      },
      deadline, late == BattleMgrRpc::Late::kDropped);
  switch (run) {
    case node::LoopRun::kRan:
      *res = *out;
      return;
    case node::LoopRun::kFailed:
      // Half done: a failure it had written stands, a success it had not finished does not.
      *res = *out;
      if (res->code() == kApiOK) {
        res->set_code(kApiFailed);
        res->set_message("call failed");
      }
      return;
    case node::LoopRun::kNotRun:
      log::Warnf("BattleMgrApi call dropped: the node is closing");
      res->set_code(kApiRefused);
      res->set_message("node is closing");
      return;
    case node::LoopRun::kTimedOut:
      log::Warnf("BattleMgrApi call's deadline passed while it waited for the dispatch loop");
      res->set_code(kApiDeadlineExceeded);
      res->set_message("deadline exceeded");
      return;
  }
}

void BattleMgrRpc::RunOnLoop(::grpc::ServerContext* ctx, pb::SSCommonRes* res, ReplyBody body,
                             Late late) {
  auto deadline = ctx ? ctx->deadline() : std::chrono::system_clock::time_point::max();
  if (deadline == std::chrono::system_clock::time_point::max()) {
    deadline = std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(LoopWait);
  }
  RunOnDispatchLoop(Manager ? Manager->Proxy : nullptr, res, std::move(body), deadline, late);
}

bool BattleMgrRpc::PeerWorkOffLoop(std::function<void()> fn, std::function<void()> done) {
  std::shared_ptr<BattleMgrRouter> router = Manager ? Manager->router : nullptr;
  if (!router || !node::OnDispatchLoop(Manager->Proxy)) return false;
  return router->OffLoop(std::move(fn), std::move(done));
}

void BattleMgrRpc::handOverToActor(int64_t uid, pb::SSCommonRes* res, ReplyBody body) {
  std::shared_ptr<UserMgr> users = Manager ? Manager->Users() : nullptr;
  if (!users) {
    res->set_code(kApiRefused);
    res->set_message("no user registry");
    return;
  }
  // The body's own reply: the actor may still write it after the wait ended.
  struct ActorJob {
    std::atomic<bool> ran{false};
    pb::SSCommonRes res;
  };
  auto job = std::make_shared<ActorJob>();
  job->res = *res;
  ActorRun run = users->InvokeUserActor(uid, ActorWait, [job, body] {
    job->ran.store(true);
    if (body) body(job->res);
  });
  switch (run) {
    case ActorRun::kDone:
      *res = job->res;
      return;
    case ActorRun::kBusy:
      log::Warnf("%s actor busy uid=%d", kUserActorTag, uid);
      res->set_code(kApiRefused);
      res->set_message("actor busy");
      return;
    case ActorRun::kTimeout:
      // Started and still running: its outcome is not known, so it is not answered as a
      // success; the late result is dropped.
      log::Warnf("%s actor timeout uid=%d, reply sent without its result", kUserActorTag, uid);
      res->set_code(kApiRefused);
      res->set_message("actor timeout");
      return;
    case ActorRun::kNoActor:
      if (job->ran.load()) {
        *res = job->res;
        return;
      }
      base_admin::logActorNotFound(kUserActorTag, uid);
      if (body) body(*res);
      return;
  }
}

}  // namespace battlemgr::service
