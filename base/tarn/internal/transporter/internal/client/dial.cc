// Dialling a connection: resolve, connect with retries, handshake; a hang and its redial.
#include "tarn/internal/transporter/internal/client/conn.h"

namespace tarn::transporter::client {

void Conn::resolve() {
  if (State() == kClosed) {
    dialFailed(errors::ErrConnectionClosed, false);
    return;
  }
  auto [host, port, err] = net::SplitHostPort(cli_->opts.Addr);
  if (err) {
    dialFailed(err, true);
    return;
  }
  resolver_.async_resolve(
      host, port,
      asio::bind_executor(
          strand_, [self = shared_from_this()](asio::error_code ec, tcp::resolver::results_type r) {
            if (ec) {
              self->dialFailed(
                  errors::New("dial tcp " + self->cli_->opts.Addr + ": " + ec.message()), true);
              return;
            }
            self->endpoints_ = std::move(r);
            self->attempt();
          }));
}

void Conn::attempt() {
  if (State() == kClosed) {
    dialFailed(errors::ErrConnectionClosed, false);
    return;
  }
  dropSocket();
  auto self = shared_from_this();
  auto settled = std::make_shared<bool>(false);
  auto finish = [self, settled](asio::error_code ec) {
    if (*settled) return;
    *settled = true;
    self->dialTimer_.cancel();
    if (self->State() == kClosed) {
      self->dropSocket();
      self->dialFailed(errors::ErrConnectionClosed, false);
      return;
    }
    if (!ec) {
      self->connected();
      return;
    }
    Error err = errors::New("dial tcp " + self->cli_->opts.Addr + ": " + ec.message());
    if (++self->attempt_ >= maxRetryTimes) {
      self->dialFailed(err, true);
      return;
    }
    // The wait starts at 5 ms and doubles, up to 1 s.
    self->dropSocket();
    self->dialTimer_.expires_after(self->backoff_);
    self->backoff_ = std::min(self->backoff_ * 2, std::chrono::milliseconds(1000));
    self->dialTimer_.async_wait(asio::bind_executor(self->strand_, [self](asio::error_code e) {
      if (!e) self->attempt();
    }));
  };
  dialTimer_.expires_after(cli_->opts.DialTimeout);
  dialTimer_.async_wait(asio::bind_executor(strand_, [self, finish](asio::error_code e) {
    if (e) return;  // cancelled: the connect settled first
    asio::error_code ig;
    self->sock_.close(ig);
    finish(asio::error::timed_out);
  }));
  asio::async_connect(sock_, endpoints_,
                      asio::bind_executor(strand_, [finish](asio::error_code e,
                                                            const tcp::endpoint&) { finish(e); }));
}

void Conn::connected() {
  int hung = kHung;
  if (!state_.compare_exchange_strong(hung, kOpen)) {
    // Closed while dialling: the socket that just came up goes too.
    dropSocket();
    dialFailed(errors::ErrConnectionClosed, false);
    return;
  }
  uint64_t gen = gen_.fetch_add(1) + 1;
  touch();
  asio::error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  auto local = sock_.local_endpoint(ec);
  local_ = ec ? std::string() : local.address().to_string() + ":" + std::to_string(local.port());
  start_ = end_ = 0;
  size_t lost = 0;
  // What a lost socket had in flight is gone with it (its calls failed at the hang); what the
  // writer took but never wrote goes out on this one.
  for (size_t i = sent_; i < next_; ++i) lost += taken_[i].ordered;
  taken_.erase(taken_.begin(), taken_.begin() + static_cast<std::ptrdiff_t>(next_));
  {
    // A frame begun on the lost socket from a sender's thread (a call failed with it, it was
    // listed there); the rest of its bytes would mean nothing on this one.
    std::lock_guard lock(mu_);
    if (hasPartial_) {
      hasPartial_ = false;
      partial_ = Item{};
      ++lost;
    }
    skip_ = 0;
    // What a flush took after the writer's frames and never wrote goes out next, in order.
    for (Item& it : left_) taken_.push_back(std::move(it));
    left_.clear();
  }
  unqueue(lost);
  sent_ = next_ = 0;
  gather_.Clear();
  inWrite_ = false;
  beatInFlight_ = false;
  read(gen);
  // The handshake is written straight to the socket: the writer starts only once the peer
  // knows us.
  handshaking_ = true;
  auto frame = std::make_shared<proto::FramePtr>(
      proto::EncodeHandshakeReq(kHandshakeSeq, cli_->opts.InsKind, cli_->opts.InsID));
  auto bytes = std::make_shared<std::vector<uint8_t>>((*frame)->Bytes());
  frame->reset();
  auto self = shared_from_this();
  asio::async_write(sock_, asio::buffer(*bytes),
                    asio::bind_executor(strand_, [self, bytes, gen](asio::error_code e, size_t) {
                      if (e && gen == self->gen_.load() && self->handshaking_) {
                        self->handshakeDone(errors::New("write handshake: " + e.message()));
                      }
                    }));
  dialTimer_.expires_after(cli_->opts.CallTimeout);
  dialTimer_.async_wait(asio::bind_executor(strand_, [self, gen](asio::error_code e) {
    if (e || gen != self->gen_.load() || !self->handshaking_) return;
    self->handshakeDone(ErrDeadlineExceeded);
  }));
}

// On the strand: the handshake's answer came (err null), or it failed.
void Conn::handshakeDone(Error err) {
  if (!handshaking_) return;
  handshaking_ = false;
  dialTimer_.cancel();
  if (err) {
    Close();
    dialFailed(err, false);
    return;
  }
  {
    std::lock_guard lock(mu_);
    ready_ = true;
    writing_.store(true);
  }
  uint64_t gen = gen_.load();
  tick(gen);
  write();
  auto done = std::move(dialDone_);
  dialDone_ = nullptr;
  if (done) done(nullptr);
}

void Conn::dialFailed(Error err, bool logDial) {
  if (logDial) {
    // A peer that cannot be reached has gone away (a gate stopped, a node restarted on another
    // port): not this process's failure, so no stack. A connection that was up before (read
    // before Close moves it) lost its peer already, said when it was lost: its redial failing
    // is the expected end, not a warning.
    const bool wasUp = gen_.load() > 0;
    Close();
    log::Printf(wasUp ? log::kInfoLevel : log::kWarnLevel, "dial failed, addr: %s, err: %v",
                cli_->opts.Addr, err);
  }
  auto done = std::move(dialDone_);
  dialDone_ = nullptr;
  if (done) done(err);
}

// Strand only.
void Conn::dropSocket() {
  asio::error_code ec;
  timer_.cancel();
  if (sock_.is_open()) {
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
}

void Conn::Hang() {
  int open = kOpen;
  if (!state_.compare_exchange_strong(open, kHung)) return;
  gen_.fetch_add(1);
  {
    std::lock_guard lock(mu_);
    ready_ = false;
  }
  // Calls written on the lost socket can no longer be answered.
  cli_->failPending(idx_.load(), errors::ErrConnectionHanged);
  // One redial; a failed one closes the connection.
  post([](Conn& c) {
    c.dropSocket();
    c.Dial([](Error err) {
      // The dial logged its failure; this is the same event.
      if (err) log::Infof("retry dial failed, will try again in %v: %v", "15s", err);
    });
  });
}

Error Client::Establish() {
  Impl& c = *impl_;
  if (c.established.exchange(true)) return errors::ErrIllegalOperation;
  int n = c.opts.ConnNum;
  c.alive.store(n);
  std::vector<std::shared_ptr<Conn>> all;
  for (int i = 0; i < n; ++i) all.push_back(std::make_shared<Conn>(&c, i));
  c.conns = all;  // indices are fixed now; dials that fail close their connection
  // The dials run on the loop; this thread only waits for them.
  struct Dials {
    std::mutex mu;
    std::condition_variable cv;
    int left = 0;
    bool any = false;
  };
  auto dials = std::make_shared<Dials>();
  dials->left = n;
  for (auto& conn : all) {
    conn->Dial([dials](Error err) {
      if (err) log::Warnf("conn dial failed: %v", err);
      std::lock_guard lock(dials->mu);
      dials->any = dials->any || !err;
      if (--dials->left == 0) dials->cv.notify_all();
    });
  }
  bool any;
  {
    std::unique_lock lock(dials->mu);
    dials->cv.wait(lock, [&] { return dials->left == 0; });
    any = dials->any;
  }
  // The connections that came up, compacted so that keys map onto working ones.
  std::vector<std::shared_ptr<Conn>> up;
  for (auto& conn : all) {
    if (conn->State() != kClosed) up.push_back(conn);
  }
  if (!any || up.empty()) return errors::ErrUnknownError;
  for (size_t i = 0; i < up.size(); ++i) up[i]->idx_.store(static_cast<int>(i));
  c.conns = up;
  c.closed.store(false);
  return nullptr;
}

}  // namespace tarn::transporter::client
