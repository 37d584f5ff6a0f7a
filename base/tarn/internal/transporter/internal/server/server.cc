#include "tarn/internal/transporter/internal/server/server.h"

#include "tarn/internal/transporter/internal/server/conn.h"

namespace tarn::transporter::server {

namespace proto = protocol;

// The settings under etc.cluster.node.link; the handshake time-out counts milliseconds when it
// is a bare number.
TARN_RECORD(Options, TARN_FIELD(CheckPeers, R"(etc:"checkPeers")"),
            TARN_FIELD(CheckHost, R"(etc:"checkHost")"),
            TARN_FIELD(MaxFrameSize, R"(etc:"maxFrameSize,positive")"),
            TARN_FIELD(HandshakeTimeout, R"(etc:"handshakeTimeout,positive")"),
            TARN_FIELD(MaxUnaccepted, R"(etc:"maxUnaccepted,positive")"),
            TARN_FIELD(MaxUnacceptedPerHost, R"(etc:"maxUnacceptedPerHost,positive")"),
            TARN_FIELD(MaxConns, R"(etc:"maxConns,positive")"),
            TARN_FIELD(MaxConnsPerHost, R"(etc:"maxConnsPerHost,positive")"),
            TARN_FIELD(MaxDialsPerPeerHost, R"(etc:"maxDialsPerPeerHost,positive")"))

Options DefaultOptions() {
  Options o;
  etc::ReadInto("etc.cluster.node.link", &o);
  // A frame's size and its length field must fit the 32-bit size.
  if (o.MaxFrameSize > UINT32_MAX - proto::defaultSizeBytes) {
    o.MaxFrameSize = Options{}.MaxFrameSize;
  }
  return o;
}

namespace internal {

Error ServerImpl::Listen() {
  auto [host, port, err] = net::SplitHostPort(opts_.Addr.empty() ? ":0" : opts_.Addr);
  if (err) return err;
  asio::error_code ec;
  tcp::endpoint ep;
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    ep = tcp::endpoint(tcp::v4(), 0);
  } else {
    tcp::resolver resolver(loop_->Context());
    auto results = resolver.resolve(host, "", ec);
    if (ec || results.empty()) return errors::New("resolve " + host + ": " + ErrText(ec));
    ep = results.begin()->endpoint();
  }
  int p = port.empty() ? 0 : std::atoi(port.c_str());
  if (p < 0 || p > 65535) return errors::New("invalid port: " + port);
  ep.port(static_cast<uint16_t>(p));
  if (ec = open(ep); ec) return errors::New("listen tcp " + opts_.Addr + ": " + ErrText(ec));
  // The bound port is read back, so the address we advertise is the one we listen on.
  bound_ = acceptor_.local_endpoint(ec);
  std::string bound = std::to_string(bound_.port());
  auto [listen, expose, perr] = net::ParseAddr(net::JoinHostPort(host, bound), opts_.Expose);
  if (perr) return perr;
  listenAddr_ = listen;
  exposeAddr_ = expose;
  endpoint_ = endpoint::NewEndpoint("drpc", exposeAddr_, false);
  // This machine's addresses, for peers of this machine that registered another one of them.
  auto local = std::make_shared<Addrs>();
  auto [ifaces, ierr] = net::Interfaces();
  for (const net::Interface& i : ierr ? std::vector<net::Interface>{} : ifaces) {
    for (const std::string& a : i.addrs) {
      if (auto ip = Literal(a)) local->push_back(*ip);
    }
  }
  localAddrs_ = std::move(local);
  return nullptr;
}

asio::error_code ServerImpl::open(const tcp::endpoint& ep) {
  asio::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    acceptor_.close(ignored);
  }
  return ec;
}

void ServerImpl::RegisterHandler(uint8_t route, RouteHandler handler) {
  std::lock_guard lock(mu_);
  if (started_) return;
  (*handlers_)[route] = std::move(handler);
}

Error ServerImpl::Start() {
  {
    std::unique_lock lock(mu_);
    if (stopped_ || started_) {
      lock.unlock();
      log::Warnf("tcp accept connect error: %v", errors::New("use of closed network connection"));
      return nullptr;
    }
    started_ = true;
    frozen_ = handlers_;
  }
  asio::post(strand_, [self = shared_from_this()] { self->accept(); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_; });
  lock.unlock();
  log::Warnf("tcp accept connect error: %v", errors::New("use of closed network connection"));
  return nullptr;
}

Error ServerImpl::Stop() {
  std::vector<std::shared_ptr<ConnImpl>> conns;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return errors::New("use of closed network connection");
    stopped_ = true;
    conns.reserve(conns_.size());
    for (auto& [_, c] : conns_) conns.push_back(std::move(c));
    conns_.clear();
  }
  cv_.notify_all();
  std::promise<asio::error_code> done;
  auto fut = done.get_future();
  asio::post(strand_, [this, &done] {
    asio::error_code ec;
    backoff_.cancel();
    acceptor_.close(ec);
    done.set_value(ec);
  });
  asio::error_code ec = fut.get();
  for (auto& c : conns) IgnoreOnTeardown(c->CloseNoRemove());
  // Handlers still running reach what the owner is about to tear down: wait for them. A closed
  // connection runs no further handler.
  drains_->WaitIdle(tlDraining != nullptr);
  if (ec) return errors::New(ErrText(ec));
  return nullptr;
}

size_t ServerImpl::Connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void ServerImpl::Remove(ConnImpl* c) {
  std::lock_guard lock(mu_);
  conns_.erase(c);
}

void ServerImpl::accept() {
  acceptor_.async_accept(loop_->Context(),
                         [self = shared_from_this()](asio::error_code ec, tcp::socket sock) {
                           self->onAccept(ec, std::move(sock));
                         });
}

void ServerImpl::onAccept(asio::error_code ec, tcp::socket sock) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  if (ec) {
    onAcceptError(ec);
    return;
  }
  if (failed_ > 0) {
    log::Infof("link server %s: accepting again after %d failed accepts", listenAddr_, failed_);
    failed_ = 0;
  }
  delay_ = std::chrono::milliseconds(0);
  auto conn = std::make_shared<ConnImpl>(std::move(sock), weak_from_this(), frozen_, drains_,
                                         bounds_, localAddrs_, names_, opts_);
  admit::Ask ask;
  ask.address = conn->PeerAddress();
  ask.holder = conn->WaitingHolder();
  // At the total the oldest waiting makes room (its holder closes it); a host that holds its
  // share gets no more.
  admit::Bound::Taken taken = bounds_->unaccepted.Take(std::move(ask));
  if (!taken.place) {
    // The new one goes at once (the socket closes with the connection, which never began).
    bounds_->Refusal(
        Sprintf("link connection closed before its handshake was accepted: its host holds %d "
                "connections waiting for theirs, addr: %s",
                opts_.MaxUnacceptedPerHost, conn->RemoteAddr()));
    accept();
    return;
  }
  {
    std::lock_guard lock(mu_);
    conns_.emplace(conn.get(), conn);
  }
  conn->Begin(std::move(taken.place));
  accept();
}

// On the strand. Only Stop ends the loop: an accept that failed is made again, and a listening
// socket that failed (closed under us, shut down by the system) is opened again on the same
// address and port, with a back-off. While none listens, the owner hears of it (OnAccepting).
void ServerImpl::onAcceptError(const asio::error_code& ec) {
  if (ec.category() == asio::system_category() && net::AcceptErrorPasses(ec.value())) {
    accept();
    return;
  }
  ++failed_;
  delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min(delay_ * 2, std::chrono::milliseconds(1000));
  bool broken =
      !(ec.category() == asio::system_category() && net::AcceptErrorExhausted(ec.value()));
  if (broken) {
    log::Errorf("link server %s: listener failed: %v; opening it again in %v", listenAddr_,
                ErrText(ec), xfmt::DurationString(delay_));
    asio::error_code ignored;
    acceptor_.close(ignored);
    accepting(false);
  } else {
    log::Warnf("tcp accept connect error: %v; retrying in %v", ErrText(ec),
               xfmt::DurationString(delay_));
  }
  backoff_.expires_after(delay_);
  backoff_.async_wait([self = shared_from_this()](asio::error_code e) {
    if (!e) self->reopen();
  });
}

// On the strand: accepts again, opening the listener first when it failed.
void ServerImpl::reopen() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  if (!acceptor_.is_open()) {
    if (asio::error_code ec = open(bound_)) {
      delay_ = std::min(delay_ * 2, std::chrono::milliseconds(1000));
      log::Errorf("link server %s: opening the listener again failed: %v; retrying in %v",
                  listenAddr_, ErrText(ec), xfmt::DurationString(delay_));
      backoff_.expires_after(delay_);
      backoff_.async_wait([self = shared_from_this()](asio::error_code e) {
        if (!e) self->reopen();
      });
      return;
    }
    log::Infof("link server %s: listener open again", listenAddr_);
    delay_ = std::chrono::milliseconds(0);
    accepting(true);
  }
  accept();
}

void ServerImpl::accepting(bool up) {
  if (opts_.OnAccepting) opts_.OnAccepting(up);
}

}  // namespace internal

std::pair<std::shared_ptr<Server>, Error> NewServer(Options opts) {
  // The loop is held by its owner, never by the server: the last reference to a server may go
  // inside one of the loop's own completions, where the loop cannot be destroyed.
  io::Loop* loop = opts.Loop ? opts.Loop.get() : io::Default().get();
  opts.Loop.reset();
  auto s = std::make_shared<internal::ServerImpl>(std::move(opts), loop);
  if (Error err = s->Listen()) return {nullptr, err};
  return {s, nullptr};
}

}  // namespace tarn::transporter::server
