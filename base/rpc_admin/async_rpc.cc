// Asynchronous calls between nodes: requests and replies travel as cluster messages on the
// route 10000 + node id (seq 500 and 600); pending calls end by their reply or by a time-out.
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>

#include "base/rpc_admin/local_conn.h"
#include "base/rpc_admin/rpc_admin.h"
#include "proto/pb/grpc/battlemgr_api.h"
#include "proto/pb/pbjson.h"
#include "ss_game.pb.h"
#include "tarn/cluster/cluster.h"
#include "tarn/cluster/node/context.h"
#include "tarn/cluster/node/proxy.h"
#include "tarn/encoding/json/json.h"
#include "tarn/encoding/json/reader.h"
#include "tarn/encoding/json/writer.h"
#include "tarn/encoding/proto/proto.h"
#include "tarn/errors/teardown.h"
#include "tarn/log/log.h"
#include "tarn/task/task.h"
#include "tarn/transport/grpc/status.h"
#include "tarn/utils/xcall/xcall.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace rpc_admin {

namespace {

using Clock = std::chrono::steady_clock;
namespace node = tarn::cluster::node;

// Wall-clock milliseconds, used for the timestamps nodes send each other. A delay computed from a
// remote timestamp therefore includes any difference between the two nodes' clocks and can even be
// negative.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// {"error":"<text>"}: the text is escaped, so any text gives a valid object.
std::string ErrorObject(const std::string& text) {
  std::string out = "{\"error\":";
  tarn::json::AppendQuoted(&out, text, tarn::json::Style::kStandard);
  out += '}';
  return out;
}

// The error a reply carries: a JSON object whose "error" member is a text.
Error ReplyError(const std::string& args) {
  // The reply has no separate failure flag, so the shape of its text alone decides.
  // {"error":"service not found"} gives an error, while {"error":5}, an array or text that does
  // not parse gives null and counts as a result.
  tarn::Dyn v;
  if (tarn::json::ParseDyn(args, &v)) return nullptr;
  if (v.type() != tarn::Type::Map) return nullptr;
  const tarn::Dyn* e = v.AsMap().Find("error");
  if (e == nullptr || e->type() != tarn::Type::String) return nullptr;
  return tarn::NewTextError(e->AsString());
}

}  // namespace

// ---- set-up and route ----

void RPCMgr::initAsyncRPCCall() {
  if (proxy_ == nullptr) return;
  auto [route, err] = asyncRouteForNodeID(proxy_->GetID());
  if (err) {
    tarn::log::Warnf("AsyncRPCCall Init error node:%s", proxy_->GetID());
    return;
  }
  asyncRoute_ = route;
  node::RouteOptions ro;
  ro.Internal = true;
  // The handler captures this, so the manager has to outlive its registration on the proxy.
  proxy_->AddRouteHandler(
      route, [this](node::Context& ctx) { SSReqHandle(ctx); }, ro);
  tarn::log::Infof("AsyncRPCCall Init cmd:%d", route);
}

void RPCMgr::SSReqHandle(node::Context& ctx) {
  tarn::log::Debugf("SSReqHandle seq: %d", ctx.Seq());
  // Only other nodes call and answer: a message a gate relayed is neither served nor answered.
  if (ctx.NID().empty()) return;
  // Both directions share one route, so the sequence number alone tells a request from a reply.
  switch (ctx.Seq()) {
    case kAsyncRPCCallReq:
      SSAsyncRPCCallReq(ctx);
      break;
    case kAsyncRPCCallRsp:
      SSAsyncRPCCallRsp(ctx);
      break;
    default:
      tarn::log::Warnf("unknown seq: %d", ctx.Seq());
  }
}

// ---- serving ----

void RPCMgr::SSAsyncRPCCallReq(node::Context& ctx) {
  pb::SSAsyncRpcCallReq req;
  // A request that does not parse gets no answer, because the sequence number and callback mark a
  // reply needs could not be read from it.
  if (Error err = ctx.Parse(&req)) {
    tarn::log::Errorf("parse SSAsyncRpcCallReq failed: %v", err);
    return;
  }
  const std::string source = ctx.NID();
  const int64_t delay = NowMs() - req.rpc_ts();
  tarn::log::Debugf(
      "SSAsyncRpcCallReq: uid=%d, rpcType=%s, func=%s, seq=%d, queue_delay=%dms, source_nid=%s",
      req.uid(), req.rpc_type(), req.call_func(), req.rpc_seq(), delay, source);
  // With rpc_ts 5000 and a local time of 6200 the delay is 1200 ms and is warned about; exactly
  // 1000 is not. The request is served either way.
  if (delay > 1000) {
    tarn::log::Warnf(
        "async rpc request queued: uid=%d, rpcType=%s, func=%s, seq=%d, queue_delay=%dms, "
        "source_nid=%s",
        req.uid(), req.rpc_type(), req.call_func(), req.rpc_seq(), delay, source);
  }
  // The shared pointer keeps this provider alive for the whole call, even if the service is
  // registered again meanwhile.
  auto provider = lookupAsyncService(req.rpc_type());
  if (!provider) {
    tarn::log::Errorf("async rpc service not found: %s", req.rpc_type());
    sendAsyncRPCReply(source, req.uid(), req.rpc_type(), req.rpc_seq(), req.callback(),
                      ErrorObject("service not found"), true);
    return;
  }
  auto [result, err] = executeAsyncRPCCall(*provider, req.call_func(), req.args());
  if (err) {
    tarn::log::Errorf("execute async rpc call failed: %v", err);
    sendAsyncRPCReply(source, req.uid(), req.rpc_type(), req.rpc_seq(), req.callback(),
                      ErrorObject(err.Text()), true);
    return;
  }
  sendAsyncRPCReply(source, req.uid(), req.rpc_type(), req.rpc_seq(), req.callback(),
                    std::move(result), false);
}

// Runs one call and gives either a result text or an error, never both. Remote requests and
// localCall both end up here, so the limits and messages are the same for either. It uses no
// manager state, which lets the timer callback in localCall run it without holding the manager.
std::pair<std::string, Error> RPCMgr::executeAsyncRPCCall(const Provider& p,
                                                          const std::string& func,
                                                          const std::string& args) {
  // Text of exactly the limit passes. The sender checks the same limit, but a request from the
  // network is measured again before anything parses it.
  if (args.size() > kMaxAsyncRPCArgs) {
    return {"", tarn::NewTextError(tarn::Sprintf("args too large: %d bytes", args.size()))};
  }
  if (const auto* handlers = std::get_if<AsyncRPCHandlers>(&p)) {
    auto it = handlers->find(func);
    // A name registered with an empty function is treated like an unknown one, since calling it
    // would throw.
    if (it == handlers->end() || !it->second) {
      return {"", tarn::NewTextError("handler not found: " + func)};
    }
    // An exception becomes an ordinary error here, so the remote caller still gets a reply and a
    // local callback still runs, instead of the exception leaving the route handler or timer.
    try {
      return it->second(args);
    } catch (...) {
      tarn::xcall::LogFailure(tarn::xcall::CurrentFailure());
      return {"", tarn::NewTextError("handler " + func + " failed abruptly")};
    }
  }
  // A served gRPC service: only the unary methods of its fixed table can be called.
  const auto& svc = std::get<std::shared_ptr<const localRPCService>>(p);
  auto m = svc->methods.find(func);
  // A name containing a slash is refused even when the table has such an entry.
  if (m == svc->methods.end() || func.find('/') != std::string::npos) {
    return {"", tarn::NewTextError("method not found: " + func)};
  }
  const tarn::pbgrpc::MethodDesc* md = m->second;
  std::unique_ptr<google::protobuf::Message> request(md->request_prototype->New());
  // Empty args are refused even if Unmarshal accepts them, and since err is then null the message
  // is supplied here. A caller that passes a null message sends empty text, so it fails for a gRPC
  // method, whereas a registered handler receives the empty string and decides for itself.
  if (Error err = tarn::pbjson::Unmarshal(args, request.get()); err || args.empty()) {
    return {"", tarn::NewTextError(
                    tarn::Sprintf("unmarshal args failed: %v",
                                  err ? err : tarn::NewTextError("unexpected end of JSON input")))};
  }
  std::unique_ptr<google::protobuf::Message> reply(md->reply_prototype->New());
  // The handler asks for its request through this function, as it would when reading from the
  // wire, and gets a copy of the message already parsed from JSON. The lambda refers to the local
  // request, so it must not be kept after the handler returns.
  auto decode = [&](google::protobuf::Message* into) -> ::grpc::Status {
    into->CopyFrom(*request);
    return ::grpc::Status::OK;
  };
  ::grpc::ServerContext sctx;
  ::grpc::Status st;
  try {
    st = md->handler(svc->provider.get(), &sctx, decode, nullptr, reply.get());
  } catch (...) {
    tarn::xcall::LogFailure(tarn::xcall::CurrentFailure());
    return {"", tarn::NewTextError("method " + func + " failed abruptly")};
  }
  // On a failed status whatever the handler wrote into the reply message is dropped.
  if (!st.ok()) return {"", tarn::transport::grpc::StatusError(st)};
  auto [out, merr] = tarn::pbjson::Marshal(*reply);
  if (merr) return {"", tarn::NewTextError(tarn::Sprintf("marshal response failed: %v", merr))};
  return {std::move(out), nullptr};
}

void RPCMgr::sendAsyncRPCReply(const std::string& sourceNID, int64_t uid,
                               const std::string& rpcType, int64_t seq, const std::string& callback,
                               std::string args, bool isError) {
  // An empty callback mark means the caller registered nothing to wait for, so any answer would
  // only be discarded there.
  if (callback.empty()) return;
  // An oversized result is swapped for a small error object, which ReplyError on the calling node
  // turns into an error. The caller thus learns the reason at once instead of waiting for its
  // time-out.
  if (args.size() > kMaxAsyncRPCArgs) {
    args = ErrorObject(tarn::Sprintf("result too large: %d bytes", args.size()));
  }
  pb::SSAsyncRpcCallRsp rsp;
  rsp.set_rpc_type(rpcType);
  rsp.set_rpc_seq(seq);
  rsp.set_uid(uid);
  rsp.set_callback(callback);
  // A fresh timestamp, so the caller's return_delay covers only the way back and not the time
  // spent executing.
  rsp.set_rpc_ts(NowMs());
  rsp.set_args(std::move(args));
  auto [route, err] = asyncRouteForNodeID(sourceNID);
  if (err) {
    // isError only picks the wording of this log line; the receiver learns of a failure from args.
    tarn::log::Errorf(isError
                          ? "build async rpc error route failed: sourceNID=%s, seq=%d, err=%v"
                          : "build async rpc response route failed: sourceNID=%s, seq=%d, err=%v",
                      sourceNID, seq, err);
    return;
  }
  auto msg = std::make_shared<tarn::cluster::Message>();
  msg->Seq = kAsyncRPCCallRsp;
  msg->Route = route;
  msg->Data = tarn::proto::Message(rsp);
  // The caller then ends by its time-out; the line says where the answer went.
  if (Error err = proxy_->Deliver({}, tarn::cluster::DeliverArgs{sourceNID, uid, msg})) {
    tarn::log::Warnf("async rpc reply deliver failed: node=%s, seq=%d, err=%v", sourceNID, seq,
                     err);
  }
}

// ---- served-service registry ----

void RPCMgr::registerAsyncRPCService(std::string_view name, AsyncRPCHandlers handlers) {
  // Names are normalized here and in lookupAsyncService alike, so both must keep using the same
  // function. An empty name is ignored without an error.
  std::string s = normalizeRPCType(name);
  if (s.empty()) return;
  std::unique_lock lk(lock_);
  // Registering a name again replaces its whole handler set rather than merging into it. Calls
  // already running keep the old set through their own shared pointer.
  mapAsyncRPC_[s] = std::make_shared<const Provider>(std::move(handlers));
  tarn::log::Infof("register async rpc service: type=%s", s);
}

std::shared_ptr<const RPCMgr::Provider> RPCMgr::lookupAsyncService(std::string_view name) {
  std::string s = normalizeRPCType(name);
  // The known names are copied under the lock and logged after it is released, so a failed lookup
  // does not hold up registration while it writes the log.
  std::vector<std::string> registered;
  {
    std::shared_lock lk(lock_);
    if (auto it = mapAsyncRPC_.find(s); it != mapAsyncRPC_.end()) return it->second;
    for (const auto& [k, _] : mapAsyncRPC_) registered.push_back(k);
  }
  tarn::log::Errorf(
      "lookup async rpc service failed: request=%s, serviceType=%s, node=%s, registered=%v", name,
      s, proxy_ ? proxy_->GetID() : "", registered);
  return nullptr;
}

// ---- calling ----

Error RPCMgr::AsyncRPCCall(int64_t uid, std::string_view rpcType, std::string_view funcName,
                           const google::protobuf::Message* args, AsyncRPCCallback callback) {
  // A returned error means the call was not started and the callback will not run. A null return
  // only means the call was handed on; its result, failure or time-out then goes to the callback.
  std::string s = normalizeRPCType(rpcType);
  std::string text;
  if (args != nullptr) {
    auto [out, err] = tarn::pbjson::Marshal(*args);
    if (err) return tarn::NewTextError(tarn::Sprintf("marshal args failed: %v", err));
    text = std::move(out);
  }
  if (text.size() > kMaxAsyncRPCArgs) {
    return tarn::NewTextError(
        tarn::Sprintf("marshal args failed: args too large: %d bytes", text.size()));
  }
  auto [nid, err] = getAsyncRPCNodeID(uid, s);
  if (err) return tarn::NewTextError(tarn::Sprintf("get rpc node failed: %v", err));
  return dispatchAsyncRPCCall(uid, s, nid, funcName, std::move(text), std::move(callback));
}

void RPCMgr::AsyncRPCCallNoWait(int64_t uid, std::string_view rpcType, std::string_view funcName,
                                const google::protobuf::Message* args) {
  // Without a callback nothing is added to the pending calls and the serving node sends no reply,
  // so neither a result nor a failure to start the call reaches the caller.
  tarn::IgnoreBestEffort(AsyncRPCCall(uid, rpcType, funcName, args, nullptr));
}

std::pair<std::string, Error> RPCMgr::getAsyncRPCNodeID(int64_t uid, const std::string& service) {
  // For this kind the service name is itself the node id, so no node list is fetched and uid plays
  // no part.
  if (inferServiceKind(service) == kMeshDB) return {service, nullptr};
  auto [ids, err] = ensureServiceNodes({}, service);
  if (err) return {"", err};
  std::string nid = chooseByUID({}, uid, service, ids, true);
  if (nid.empty()) {
    return {"", wrapRPCError(ErrRPCServiceNodeUnavailable,
                             tarn::Sprintf("service=%s uid=%d", service, uid))};
  }
  return {nid, nullptr};
}

Error RPCMgr::dispatchAsyncRPCCall(int64_t uid, const std::string& service, const std::string& nid,
                                   std::string_view func, std::string args, AsyncRPCCallback cb) {
  // fetch_add returns the old value, so a counter at 41 gives this call 42. Relaxed order is
  // enough because only uniqueness matters; the pending table has its own lock. Local calls use up
  // a number too.
  const int64_t seq = globalRPCSeq_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (proxy_ != nullptr && nid == proxy_->GetID()) {
    return localCall(uid, service, func, std::move(args), std::move(cb));
  }
  auto [route, rerr] = asyncRouteForNodeID(nid);
  if (rerr || proxy_ == nullptr) {
    tarn::log::Warnf("AsyncRPCCall route error node:%s", nid);
    return tarn::NewTextError("rpc node error: " + nid);
  }
  const bool withCallback = static_cast<bool>(cb);
  if (withCallback) {
    // Nothing would time the call out.
    if (!startTimeouts()) return tarn::NewTextError("async rpc manager stopped");
    // The entry must exist before Deliver, or a fast reply would find no pending call and be
    // dropped as unknown.
    addPendingCall(seq, nid, std::move(cb));
  }
  pb::SSAsyncRpcCallReq req;
  req.set_rpc_type(service);
  req.set_rpc_seq(seq);
  req.set_uid(uid);
  req.set_rpc_ts(NowMs());
  // The receiver only tests whether this is empty and echoes it back. The reply is matched by
  // rpc_seq, not by this text.
  req.set_callback(withCallback ? "async" : "");
  req.set_call_func(std::string(func));
  req.set_args(std::move(args));
  auto msg = std::make_shared<tarn::cluster::Message>();
  msg->Seq = kAsyncRPCCallReq;
  msg->Route = route;
  msg->Data = tarn::proto::Message(req);
  // A lost request ends by its time-out.
  if (Error err = proxy_->Deliver({}, tarn::cluster::DeliverArgs{nid, uid, msg})) {
    tarn::log::Debugf("async rpc deliver failed: node=%s, seq=%d, err=%v", nid, seq, err);
  }
  tarn::log::Debugf("AsyncRPCCall: uid=%d, rpcType=%s, node=%s, func=%s, seq=%d", uid, service, nid,
                    func, seq);
  return nullptr;
}

Error RPCMgr::localCall(int64_t uid, const std::string& service, std::string_view func,
                        std::string args, AsyncRPCCallback cb) {
  // The service is looked up before the timer is set, so an unknown service is returned to the
  // caller directly and the callback does not run.
  auto provider = lookupAsyncService(service);
  if (!provider) {
    tarn::log::Errorf("async rpc service not found: %s", service);
    return tarn::NewTextError("service not found: " + service);
  }
  // The view may point at text that is gone when the timer fires, so the lambda keeps its own copy
  // of the name.
  std::string f(func);
  // Running from a timer keeps the handler and the callback out of the caller's own stack, so
  // locks held around AsyncRPCCall are not re-entered from there. A local call has no pending
  // entry and hence no time-out.
  proxy_->AfterFunc(std::chrono::milliseconds(1),
                    [provider, f, args = std::move(args), cb = std::move(cb)] {
                      auto [result, err] = executeAsyncRPCCall(*provider, f, args);
                      if (err) tarn::log::Errorf("execute async rpc call failed: %v", err);
                      // On failure a local callback gets empty text plus the error, while a remote
                      // one also gets the error object as its text.
                      if (cb) cb(err ? std::string() : result, err);
                    });
  tarn::log::Debugf("localCall: uid=%d, rpcType=%s, func=%s", uid, service, func);
  return nullptr;
}

// ---- replies and pending calls ----

void RPCMgr::SSAsyncRPCCallRsp(node::Context& ctx) {
  pb::SSAsyncRpcCallRsp rsp;
  if (Error err = ctx.Parse(&rsp)) {
    tarn::log::Errorf("parse SSAsyncRpcCallRsp failed: %v", err);
    return;
  }
  const int64_t now = NowMs();
  const int64_t delay = now - rsp.rpc_ts();
  tarn::log::Debugf("SSAsyncRpcCallRsp: uid=%d, rpcType=%s, seq=%d, return_delay=%dms", rsp.uid(),
                    rsp.rpc_type(), rsp.rpc_seq(), delay);
  if (delay > 1000) {
    tarn::log::Warnf("async rpc response delayed: uid=%d, rpcType=%s, seq=%d, return_delay=%dms",
                     rsp.uid(), rsp.rpc_type(), rsp.rpc_seq(), delay);
  }
  // The call is moved out and erased under the lock, and its callback runs after the lock is
  // released, because a callback may start another call, which locks mu_ again. Erasing also means
  // a second reply with the same number finds nothing.
  asyncRPCContext call;
  bool found = false;
  {
    std::lock_guard lk(mu_);
    // A reply counts only from the node the request was sent to.
    if (auto it = pendingCalls_.find(rsp.rpc_seq());
        it != pendingCalls_.end() && it->second.nid == ctx.NID()) {
      call = std::move(it->second);
      pendingCalls_.erase(it);
      found = true;
    }
  }
  if (!found) {
    tarn::log::Warnf("async rpc callback not found or timeout: seq=%d", rsp.rpc_seq());
    return;
  }
  // Both times come from this node's clock, so unlike the one-way delays this figure is free of
  // clock differences between nodes. Created at 1000 and answered at 2500 gives 1500 ms and a
  // warning.
  const int64_t roundTrip = now - call.createTime;
  if (roundTrip > 1000) {
    tarn::log::Warnf("async rpc round trip slow: uid=%d, rpcType=%s, seq=%d, round_trip=%dms",
                     rsp.uid(), rsp.rpc_type(), rsp.rpc_seq(), roundTrip);
  }
  if (call.callback) call.callback(rsp.args(), ReplyError(rsp.args()));
}

void RPCMgr::addPendingCall(int64_t seq, const std::string& nid, AsyncRPCCallback cb) {
  const int64_t now = NowMs();
  const auto timeoutMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(opts_.asyncTimeout).count();
  // The wall-clock times serve logging and reckoning in milliseconds, while due uses the steady
  // clock, so setting the system time neither expires a call early nor keeps it waiting.
  asyncRPCContext c{std::move(cb), now, now + timeoutMs, nid, Clock::now() + opts_.asyncTimeout};
  {
    std::lock_guard lk(mu_);
    // The heap item copies c.due before c is moved into the table. Both are added under one lock,
    // so the time-out loop never sees a deadline without its call.
    deadlineHeap_.push_back({seq, c.due});
    // std::greater turns the standard max-heap into one with the earliest deadline in front;
    // popExpired must pass the same comparison.
    std::push_heap(deadlineHeap_.begin(), deadlineHeap_.end(), std::greater<>());
    pendingCalls_[seq] = std::move(c);
  }
  wakeup_.notify_all();
}

size_t RPCMgr::pendingAsyncCalls() {
  std::lock_guard lk(mu_);
  return pendingCalls_.size();
}

// Takes out the calls that are due and hands their callbacks to the caller, which must hold mu_.
// With deadlines 10, 20 and 30 and now at 20, the first two leave and the loop stops at 30.
std::vector<std::pair<int64_t, AsyncRPCCallback>> RPCMgr::popExpired(Clock::time_point now) {
  std::vector<std::pair<int64_t, AsyncRPCCallback>> out;
  while (!deadlineHeap_.empty() && deadlineHeap_.front().due <= now) {
    std::pop_heap(deadlineHeap_.begin(), deadlineHeap_.end(), std::greater<>());
    deadlineItem item = deadlineHeap_.back();
    deadlineHeap_.pop_back();
    auto it = pendingCalls_.find(item.seq);
    // An answered call leaves its heap item behind, and that item is discarded here when its time
    // comes. Comparing due also keeps an old item from ending a newer entry under the same number.
    if (it == pendingCalls_.end() || it->second.due != item.due) continue;
    out.emplace_back(item.seq, std::move(it->second.callback));
    pendingCalls_.erase(it);
  }
  return out;
}

// The deadlines of pending calls, woken early by a new call.
void RPCMgr::timeoutLoop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    auto expired = popExpired(Clock::now());
    if (!expired.empty()) {
      // Queueing and logging run without the lock, so replies and new calls are not held up. The
      // loop then starts over with a fresh clock reading, as more calls may have fallen due.
      lk.unlock();
      for (auto& [seq, cb] : expired) {
        if (cb) {
          // The callback is handed over as a task, so a slow one does not delay the other
          // deadlines.
          tarn::task::AddTask(
              [cb = std::move(cb)] { cb("", tarn::NewTextError("async rpc timeout")); });
        }
        tarn::log::Warnf("async rpc timeout: seq=%d", seq);
      }
      lk.lock();
      continue;
    }
    // A new call makes the heap larger, say from 2 items to 3, which ends the wait so that a
    // possibly earlier deadline is picked up. A wake-up without a change in size goes back to
    // waiting.
    const size_t heapSize = deadlineHeap_.size();
    auto changed = [&] { return deadlineHeap_.size() != heapSize; };
    if (deadlineHeap_.empty()) {
      // With no deadline to wait for, only a new call or a stop request ends this wait; the stop
      // token is what lets an idle loop finish.
      wakeup_.wait(lk, stop, changed);
    } else {
      const Clock::time_point until = deadlineHeap_.front().due;  // the heap changes meanwhile
      wakeup_.wait_until(lk, stop, until, changed);
    }
  }
}

// ---- process-wide ----

Error AsyncRPCCall(int64_t uid, std::string_view rpcType, std::string_view funcName,
                   const google::protobuf::Message* args, AsyncRPCCallback callback) {
  RPCMgr* m = globalRPCMgr();
  // Without a process-wide manager the call fails with an error and the callback is not run.
  if (m == nullptr) return tarn::NewTextError("RPCMgr is nil");
  return m->AsyncRPCCall(uid, rpcType, funcName, args, std::move(callback));
}

void AsyncRPCCallNoWait(int64_t uid, std::string_view rpcType, std::string_view funcName,
                        const google::protobuf::Message* args) {
  // This goes through the free function above, so a missing manager is ignored like any other
  // failure.
  tarn::IgnoreBestEffort(AsyncRPCCall(uid, rpcType, funcName, args, nullptr));
}

}  // namespace rpc_admin
