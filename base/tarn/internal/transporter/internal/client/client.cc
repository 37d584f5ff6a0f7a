#include "tarn/internal/transporter/internal/client/client.h"

#include "tarn/errors/fixed.h"
#include "tarn/internal/transporter/internal/client/conn.h"

namespace tarn::transporter::client {

// Never destroyed: threads still running at exit may use them.
TARN_NEVER_DESTROYED(Error, ErrDeadlineExceeded, errors::New("context deadline exceeded"));

void Conn::read(uint64_t gen) {
  if (gen != gen_.load() || State() != kOpen) {
    // The socket was let go of (hang, close): its reader ends.
    log::Warnf("client read context done, addr: %s, localAddr: %s", cli_->opts.Addr, local_);
    return;
  }
  if (end_ == rbuf_.size()) {
    size_t have = end_ - start_;
    size_t need = std::max(splitter_.need(), have + 1);
    if (start_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + start_, have);
      start_ = 0;
      end_ = have;
    }
    if (need > rbuf_.size()) rbuf_.resize(need);
  }
  sock_.async_read_some(
      asio::buffer(rbuf_.data() + end_, rbuf_.size() - end_),
      asio::bind_executor(strand_, [self = shared_from_this(), gen](asio::error_code ec, size_t n) {
        self->onRead(gen, ec, n);
      }));
}

void Conn::onRead(uint64_t gen, asio::error_code ec, size_t n) {
  if (gen != gen_.load()) {
    read(gen);  // ends the reader
    return;
  }
  if (ec) {
    if (handshaking_) {
      // The peer hung up on our handshake (a refusal).
      handshakeDone(errors::New("handshake: " + ec.message()));
      return;
    }
    if (State() == kOpen) {
      log::Printf(ec == asio::error::eof ? log::kInfoLevel : log::kWarnLevel,
                  "client read message error: %v, route: %d, addr: %s, localAddr: %s, seq: %d",
                  ec.message(), 0, cli_->opts.Addr, local_, 0);
      Hang();
    }
    return;
  }
  end_ += n;
  touch();
  while (start_ < end_) {
    auto [head, err] = splitter_.Peek({rbuf_.data() + start_, end_ - start_});
    if (err) {
      log::Warnf("client read message error: %v, route: %d, addr: %s, localAddr: %s, seq: %d", err,
                 0, cli_->opts.Addr, local_, 0);
      if (handshaking_) {
        handshakeDone(err);
      } else {
        Hang();
      }
      return;
    }
    if (head.len == 0) break;
    const uint8_t* p = rbuf_.data() + start_;
    start_ += head.len;
    if (head.heartbeat) continue;
    if (handshaking_) {
      // Any answer to the handshake completes it; its code is not looked at.
      if (head.route == proto::route::Handshake && head.seq == kHandshakeSeq) {
        handshakeDone(nullptr);
      }
      continue;
    }
    // A reply whose call has gone (timed out, cancelled) finds no entry and is dropped.
    if (auto call = cli_->extract(head.seq)) call->Finish(Reply(p, p + head.len), nullptr);
  }
  if (start_ == end_) start_ = end_ = 0;
  read(gen);
}

void Conn::Close() {
  int prev = state_.exchange(kClosed);
  if (prev == kClosed) return;
  gen_.fetch_add(1);
  {
    std::lock_guard lock(mu_);
    ready_ = false;
  }
  // Senders waiting for room give their positions up before the queue is emptied.
  { std::lock_guard lock(wmu_); }
  room_.notify_all();
  std::vector<Item> dropped;
  drain(dropped);
  cli_->room.notify_all();
  post([](Conn& c) {
    c.dropSocket();
    c.dialTimer_.cancel();
    if (c.handshaking_) c.handshakeDone(errors::ErrConnectionClosed);
    // What the writer took and never wrote: its calls were never registered.
    for (size_t i = c.next_; i < c.taken_.size(); ++i) {
      if (c.taken_[i].call) c.taken_[i].call->Finish({}, errors::ErrServerClosed);
    }
    c.taken_.clear();
    c.sent_ = c.next_ = 0;
  });
  failDropped(dropped);
  cli_->failPending(idx_.load(), errors::ErrServerClosed);
  cli_->connClosed();
}

void Client::Impl::connClosed() {
  if (alive.fetch_sub(1) - 1 > 0) return;
  closed.store(true);
  std::vector<Item> dropped;
  {
    std::lock_guard lock(smu);
    while (!sq.empty()) dropped.push_back(sq.pop());
    sqn.store(0);
  }
  room.notify_all();
  for (Item& it : dropped) {
    if (it.call) it.call->Finish({}, errors::ErrServerClosed);
  }
  failPending(-1, errors::ErrServerClosed);
  if (opts.CloseHandler && !handlerCalled.exchange(true)) {
    auto handler = opts.CloseHandler;
    exec([handler] { handler(); });
  }
}

void Client::Impl::kick() {
  size_t n = conns.size();
  size_t start = rr.fetch_add(1, std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    if (conns[(start + i) % n]->Kick()) return;
  }
}

// The connection for a key (k mod n), or the first open one without a key.
Conn* Client::Impl::pick(const Key& key, Error& err, bool retry) {
  size_t n = conns.size();
  if (n == 0) {
    err = errors::ErrConnectionClosed;
    return nullptr;
  }
  if (key) {
    int64_t m = static_cast<int64_t>(n);
    size_t i = static_cast<size_t>(((*key % m) + m) % m);
    Conn* c = conns[i].get();
    if (c->State() == kHung) {
      err = errors::ErrConnectionHanged;
      return nullptr;
    }
    if (c->State() == kClosed) {
      if (!retry) {
        err = errors::ErrConnectionClosed;
        return nullptr;
      }
      // The client's Close marks it closed before it closes any connection: a key's frames
      // then never move to a connection that Close has not reached yet, behind frames of the
      // key that the first one dropped.
      if (closed.load()) {
        err = errors::ErrClientClosed;
        return nullptr;
      }
      log::Warnf("conn send failed, will try again: %v", errors::ErrConnectionClosed);
      c = conns[(i + 1) % n].get();
      if (c->State() != kOpen) {
        err = c->State() == kHung ? errors::ErrConnectionHanged : errors::ErrConnectionClosed;
        return nullptr;
      }
    }
    return c;
  }
  bool hung = false;
  for (auto& c : conns) {
    if (c->State() == kOpen) return c.get();
    hung = hung || c->State() == kHung;
  }
  err = hung ? errors::ErrConnectionHanged : errors::ErrConnectionClosed;
  return nullptr;
}

Client::Client(Options opts) : impl_(std::make_shared<Impl>()) {
  RegisterHeldWakes();
  impl_->opts = std::move(opts);
  if (impl_->opts.ConnNum <= 0) impl_->opts.ConnNum = defaultConnNum;
  impl_->loop = impl_->opts.Loop ? impl_->opts.Loop.get() : io::Default().get();
  impl_->opts.Loop.reset();
  impl_->exec = impl_->opts.Executor ? impl_->opts.Executor : io::DefaultExecutor();
}

Client::~Client() {
  Close();
  // Connections hold the client while their work runs; the client lets go of them here.
  impl_->conns.clear();
}

Error Client::Send(std::stop_token, protocol::FramePtr frame, Key key) {
  Impl& c = *impl_;
  if (c.closed.load()) return errors::ErrClientClosed;
  Error err;
  Conn* conn = c.pick(key, err, true);
  if (!conn) return err;
  Item item{std::move(frame), 0, nullptr};
  if (key) return conn->Enqueue(std::move(item));
  {
    std::unique_lock lock(c.smu);
    Steady::time_point deadline{};
    while (c.sq.size() >= c.opts.SharedQueue && !c.closed.load()) {
      if (deadline == Steady::time_point{}) deadline = Steady::now() + c.opts.CallTimeout;
      if (c.room.wait_until(lock, deadline) == std::cv_status::timeout) {
        return ErrDeadlineExceeded;
      }
    }
    if (c.closed.load()) return errors::ErrClientClosed;
    c.sq.push(std::move(item));
    c.sqn.store(c.sq.size());
  }
  c.kick();
  return nullptr;
}

void Client::Close() {
  if (!impl_) return;
  auto conns = impl_->conns;
  // Closed before any connection is: nothing is sent any more, and no send moves on to a
  // connection not closed yet.
  impl_->closed.store(true);
  if (conns.empty() && !impl_->established.load()) return;
  for (auto& c : conns) c->Close();
}

bool Client::Closed() const { return impl_->closed.load(); }

int Client::Conns() const { return static_cast<int>(impl_->conns.size()); }

const Options& Client::options() const { return impl_->opts; }

}  // namespace tarn::transporter::client
