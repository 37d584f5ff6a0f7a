// Calls: a frame sent under a seq and the wait for the reply that carries it.
#include "tarn/internal/transporter/internal/client/conn.h"

namespace tarn::transporter::client {

// A call without a key goes straight out on the first idle connection, if one is.
bool Client::Impl::sendNow(Item& item) {
  size_t n = conns.size();
  size_t start = rr.fetch_add(1, std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    if (conns[(start + i) % n]->SendNow(item)) return true;
  }
  return false;
}

namespace {

class Pending final : public PendingCall {
 public:
  Pending(std::shared_ptr<Client::Impl> impl, uint64_t seq, Error err)
      : impl_(std::move(impl)), seq_(seq), err_(std::move(err)) {}
  [[nodiscard]] std::pair<Reply, Error> Wait(std::stop_token ctx) override;

  std::shared_ptr<Client::Impl> impl_;
  uint64_t seq_;
  Error err_;  // refused before it was queued
  std::shared_ptr<CallState> call_;
  Steady::time_point deadline_;
};

}  // namespace

std::unique_ptr<PendingCall> Client::Begin(std::stop_token, uint64_t seq, protocol::FramePtr frame,
                                           Key key) {
  Impl& c = *impl_;
  auto p = std::make_unique<Pending>(impl_, seq, nullptr);
  if (c.closed.load()) {
    p->err_ = errors::ErrClientClosed;
    return p;
  }
  Error err;
  Conn* conn = c.pick(key, err, false);
  if (!conn) {
    p->err_ = err;
    return p;
  }
  p->call_ = std::make_shared<CallState>();
  Item item{std::move(frame), seq, p->call_};
  p->deadline_ = Steady::now() + c.opts.CallTimeout;
  if (key) {
    if (conn->SendNow(item)) return p;
    p->err_ = conn->Enqueue(std::move(item));
    return p;
  }
  if (c.sendNow(item)) return p;
  {
    std::unique_lock lock(c.smu);
    while (c.sq.size() >= c.opts.SharedQueue && !c.closed.load()) {
      if (c.room.wait_until(lock, p->deadline_) == std::cv_status::timeout) {
        p->err_ = ErrDeadlineExceeded;
        return p;
      }
    }
    if (c.closed.load()) {
      p->err_ = errors::ErrClientClosed;
      return p;
    }
    c.sq.push(std::move(item));
    c.sqn.store(c.sq.size());
  }
  c.kick();
  return p;
}

std::pair<Reply, Error> Pending::Wait(std::stop_token ctx) {
  if (err_) return {{}, err_};
  // A thread about to wait lets the wakes it holds go first.
  FlushHeld(tlHeld);
  Client::Impl& c = *impl_;
  auto& call = call_;
  std::unique_lock lock(call->mu);
  bool done = call->cv.wait_until(lock, ctx, deadline_, [&] { return call->done; });
  if (done) {
    Reply r = std::move(call->reply);
    Error e = call->err;
    return {std::move(r), e};
  }
  call->done = true;  // a late reply finds the call finished
  call->abandoned.store(true);
  lock.unlock();
  c.remove(seq_, call.get());
  if (ctx.stop_requested()) return {{}, cluster::ErrCanceled()};
  log::Errorf("client call timeout, seq: %d, addr: %s, timeout: %v, InsID: %s", seq_, c.opts.Addr,
              xfmt::DurationString(c.opts.CallTimeout), c.opts.InsID);
  return {{}, ErrDeadlineExceeded};
}

std::pair<Reply, Error> Client::Call(std::stop_token ctx, uint64_t seq, protocol::FramePtr frame,
                                     Key key) {
  return Begin(ctx, seq, std::move(frame), key)->Wait(ctx);
}

}  // namespace tarn::transporter::client
