// An accepted link connection: its reading and handshake, the queue of frames for its handlers,
// its writing and its hung check.
#include "tarn/internal/transporter/internal/server/conn.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace tarn::transporter::server::internal {

thread_local constinit const void* tlDraining = nullptr;
thread_local constinit const void* tlDirect = nullptr;

void ConnImpl::Revoker::Revoked() {
  asio::post(c->strand_, [weak = c->weak_from_this(), waiting = waiting] {
    auto self = weak.lock();
    if (!self) return;
    if (waiting) {
      // One that was accepted meanwhile stays: the bound is passed by one for a moment.
      if (!self->Accepted()) {
        self->refuse(Sprintf("the oldest of %d connections waiting for their handshake",
                             self->opts_.MaxUnaccepted));
      }
      return;
    }
    // The newer one that took its place logged why.
    IgnoreOnTeardown(self->close(true, true));
  });
}

void ConnImpl::givePlaces(bool waitingOnly) {
  std::lock_guard lock(placeMu_);
  waiting_.Release();
  if (!waitingOnly) counted_.Release();
}

HostNames::Resolver Resolver(
    std::function<std::pair<std::vector<std::string>, Error>(const std::string&, std::stop_token)>
        fn) {
  if (!fn) return nullptr;
  return [fn = std::move(fn)](const std::string& name, std::stop_token stop) {
    auto [texts, err] = fn(name, stop);
    Addrs addrs;
    for (const std::string& t : texts) {
      if (auto a = Literal(t)) addrs.push_back(*a);
    }
    return std::pair<Addrs, Error>{std::move(addrs), err};
  };
}

void ConnImpl::Begin(admit::Place waiting) {
  {
    std::lock_guard lock(placeMu_);
    waiting_ = std::move(waiting);
  }
  asio::post(strand_, [self = shared_from_this()] {
    self->read();
    self->arm();
    self->hsTimer_.expires_after(self->opts_.HandshakeTimeout);
    self->hsTimer_.async_wait([self](asio::error_code ec) {
      if (ec || self->Accepted() || self->isClosed()) return;
      self->refuse("no handshake within " + xfmt::DurationString(self->opts_.HandshakeTimeout));
    });
  });
}

cluster::Kind ConnImpl::InsKind() const {
  std::lock_guard lock(idMu_);
  return kind_;
}

std::string ConnImpl::InsID() const {
  std::lock_guard lock(idMu_);
  return id_;
}

Error ConnImpl::Send(proto::FramePtr frame) {
  bool direct = tlDirect == this;
  if (direct) tlDirect = nullptr;
  bool kick = false;
  {
    std::lock_guard lock(wmu_);
    if (closed_) return errors::ErrConnectionClosed;
    if (direct && !writing_ && wq_.empty() && echoes_ == 0) {
      // Under wmu_: the socket is closed only after close() has set closed_ under it, and no
      // write of the strand is in flight while writing_ is clear.
      io::Pieces pieces;
      frame->Visit([&](const uint8_t* p, size_t n) { pieces.Add(p, n); });
      size_t sent = io::SendNow(fd_, pieces);
      if (sent == pieces.Len()) return nullptr;
      partial_ = std::move(frame);
      partialOff_ = sent;
      writing_ = kick = true;
    } else {
      wq_.push(std::move(frame));
      if (!writing_) writing_ = kick = true;
    }
  }
  if (kick) asio::post(strand_, [self = shared_from_this()] { self->write(); });
  return nullptr;
}

void ConnImpl::refuse(const std::string& why) {
  refuseWith(Sprintf("link connection closed before its handshake was accepted: %s, addr: %s", why,
                     remote_));
}

void ConnImpl::refuseWith(std::string line) {
  if (isClosed()) return;
  bounds_->Refusal(std::move(line));
  IgnoreOnTeardown(close(true, true));
}

void ConnImpl::read() {
  if (isClosed() || deciding_) return;
  if (blocked()) {
    // Decided under the inbox lock, as the drain decides to wake us under it.
    std::lock_guard lock(imu_);
    if (blocked()) {
      paused_ = true;
      return;
    }
  }
  if (end_ == rb_->Cap()) {
    // Make room: move a partial frame to the front, or move it to a larger block for a frame
    // larger than this one.
    size_t have = end_ - start_;
    size_t need = std::max(splitter_.need(), have + 1);
    if (need > rb_->Cap()) {
      buffer::Bytes* bigger = buffer::MallocBytes(need);
      std::memcpy(bigger->data(), rb_->data() + start_, have);
      rb_->Release();
      rb_ = bigger;
    } else if (start_ > 0) {
      std::memmove(rb_->data(), rb_->data() + start_, have);
    }
    start_ = 0;
    end_ = have;
  }
  sock_.async_read_some(
      asio::buffer(rb_->data() + end_, rb_->Cap() - end_),
      asio::bind_executor(strand_, [self = shared_from_this()](asio::error_code ec, size_t n) {
        self->onRead(ec, n);
      }));
}

bool ConnImpl::blocked() {
  if (inboxFrames_.load(std::memory_order_acquire) >= opts_.Backlog ||
      inboxBytes_.load(std::memory_order_acquire) >= opts_.BacklogBytes) {
    return true;
  }
  std::lock_guard lock(wmu_);
  return wq_.size() >= opts_.WriteQueue;
}

void ConnImpl::onRead(asio::error_code ec, size_t n) {
  if (ec) {
    IgnoreOnTeardown(close(true, false));
    return;
  }
  end_ += n;
  touch();
  // What the peer sends shows that the connection serves (see admit::Links). counted_ is set
  // before the handshake's acceptance and never moved after it.
  if (Accepted()) counted_.Moved().Note(static_cast<int64_t>(n), bounds_->admitted.Now());
  parse();
}

bool ConnImpl::parseFirst() {
  buffer::ByteSpan data(rb_->data() + start_, end_ - start_);
  if (data.size() >= 5 && (data[4] & proto::heartbeatBit)) {
    refuse("a heartbeat");
    return false;
  }
  if (data.size() >= 6 && data[5] != proto::route::Handshake) {
    refuse(Sprintf("a frame of route %d", data[5]));
    return false;
  }
  auto [head, err] = splitter_.Peek(data);
  if (err) {
    uint32_t size = data.size() >= 4 ? buffer::Load<uint32_t>(data.data(), buffer::BigEndian) : 0;
    refuse(Sprintf("a handshake of %d bytes: %v", size_t{size} + 4, err));
    return false;
  }
  if (head.len == 0) return true;  // more to come
  size_t begin = start_;
  start_ += head.len;
  // Nothing more is read until the handshake is decided.
  deciding_ = true;
  // Decided here unless a registry read must wait: only that goes to the handlers' executor, so
  // a flood of handshakes takes no more of its threads than the look-ups in flight.
  buffer::ByteSpan frame(rb_->data() + begin, head.len);
  auto [req, err2] = proto::DecodeHandshakeReq(frame);
  if (err2) {
    refuse(Sprintf("a handshake that does not decode: %v", err2));
    return false;
  }
  std::string why;
  if (judge(req, &why) == Verdict::LookUp) {
    handOff(begin, 1);  // with its look-up's place
    return false;
  }
  conclude(req, std::move(why));
  return false;
}

void ConnImpl::parse() {
  if (isClosed() || deciding_) return;
  if (!Accepted()) {
    if (!parseFirst()) return;
    read();
    return;
  }
  for (;;) {
    bool full = false;
    size_t begin = start_;
    uint32_t frames = 0;
    size_t queuedFrames = inboxFrames_.load(std::memory_order_acquire);
    size_t queuedBytes = inboxBytes_.load(std::memory_order_acquire);
    while (start_ < end_) {
      size_t passBytes = start_ - begin;
      if (queuedFrames + frames >= opts_.Backlog ||
          (queuedBytes + passBytes >= opts_.BacklogBytes && queuedFrames + frames > 0)) {
        full = true;
        break;
      }
      auto [head, err] = splitter_.Peek({rb_->data() + start_, end_ - start_});
      if (err) {
        log::Warnf("server read message error: %v, addr: %s, InsID: %s", err, remote_, InsID());
        IgnoreOnTeardown(close(true, false));
        return;
      }
      if (head.len == 0) break;
      if (head.heartbeat) {
        // Echoed at once; what came before it is handed on first, in order.
        if (frames > 0) handOff(begin, frames);
        frames = 0;
        start_ += head.len;
        begin = start_;
        echo();
        continue;
      }
      if (head.route == proto::route::Handshake) {
        // Decided here, never on the handlers' executor; what came before it goes on first.
        if (frames > 0) handOff(begin, frames);
        frames = 0;
        buffer::ByteSpan frame(rb_->data() + start_, head.len);
        start_ += head.len;
        begin = start_;
        if (!again(frame)) return;
        continue;
      }
      start_ += head.len;
      if ((*handlers_)[head.route]) {
        ++frames;
      } else if (frames == 0) {
        begin = start_;  // a route without handler is skipped, not kept
      }
    }
    if (frames > 0) handOff(begin, frames);
    if (!full) break;
    // The drain makes room and then asks us to resume; pause only while it is still full,
    // else a resume that came before the pause would be lost.
    std::lock_guard lock(imu_);
    if (inboxFrames_.load() >= opts_.Backlog || inboxBytes_.load() >= opts_.BacklogBytes) {
      paused_ = true;
      return;
    }
  }
  if (start_ == end_) start_ = end_ = 0;
  read();
}

void ConnImpl::handOff(size_t begin, uint32_t frames) {
  size_t len = start_ - begin;
  Chunk c;
  c.frames = frames;
  if (len >= rb_->Cap() / 2) {
    // The block goes with the frames; reading goes on in one of the normal size (a block grown
    // for one large frame is not kept for the life of the connection).
    size_t rest = end_ - start_;
    size_t normal = Accepted() ? kReadBuffer : kHandshakeBuffer;
    buffer::Bytes* next = buffer::MallocBytes(std::max(normal, rest));
    if (rest > 0) std::memcpy(next->data(), rb_->data() + start_, rest);
    c.block = rb_;
    c.begin = static_cast<uint32_t>(begin);
    c.end = static_cast<uint32_t>(start_);
    rb_ = next;
    start_ = 0;
    end_ = rest;
  } else {
    c.block = buffer::MallocBytes(len);
    std::memcpy(c.block->data(), rb_->data() + begin, len);
    c.begin = 0;
    c.end = static_cast<uint32_t>(len);
  }
  c.bytes = c.block->Cap();
  bool schedule = false;
  {
    std::lock_guard lock(imu_);
    inbox_.push(c);
    inboxFrames_.fetch_add(frames, std::memory_order_acq_rel);
    inboxBytes_.fetch_add(c.bytes, std::memory_order_acq_rel);
    if (!draining_) draining_ = schedule = true;
  }
  if (schedule) drainLater();
}

void ConnImpl::resume() {
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->paused_) return;
    self->paused_ = false;
    self->parse();
  });
}

void ConnImpl::accepted() {
  asio::post(strand_, [self = shared_from_this()] {
    self->hsTimer_.cancel();
    self->deciding_ = false;
    self->splitter_ = proto::Splitter(self->opts_.MaxFrameSize);
    size_t rest = self->end_ - self->start_;
    buffer::Bytes* block = buffer::MallocBytes(kReadBuffer);
    if (rest > 0) std::memcpy(block->data(), self->rb_->data() + self->start_, rest);
    self->rb_->Release();
    self->rb_ = block;
    self->start_ = 0;
    self->end_ = rest;
    self->parse();
  });
}

void ConnImpl::drainLater() {
  drains_->Enter();
  auto ex = opts_.Executor ? opts_.Executor : io::DefaultExecutor();
  ex([self = shared_from_this()] { self->drain(); });
}

void ConnImpl::drain() {
  const void* outer = std::exchange(tlDraining, this);
  for (;;) {
    Chunk c;
    {
      std::lock_guard lock(imu_);
      if (inbox_.empty()) {
        draining_ = false;
        break;
      }
      c = inbox_.pop();
    }
    const uint8_t* p = c.block->data();
    const void* outerDirect = std::exchange(tlDirect, this);
    {
      // What the handlers of this run hold back (the node's requests) goes on when it ends.
      io::Run run;
      for (size_t off = c.begin; off < c.end;) {
        // Frames here passed the splitter: the size field is trusted.
        size_t len = size_t{buffer::Load<uint32_t>(p + off, buffer::BigEndian)} + 4;
        buffer::ByteSpan frame(p + off, len);
        off += len;
        if (!isClosed()) {
          handle(frame);
        } else {
          lookup_.Release();  // never begun
        }
      }
    }
    tlDirect = outerDirect;
    c.block->Release();
    bool wake;
    {
      std::lock_guard lock(imu_);
      inboxFrames_.fetch_sub(c.frames, std::memory_order_acq_rel);
      inboxBytes_.fetch_sub(c.bytes, std::memory_order_acq_rel);
      wake = paused_.load();
    }
    if (wake) resume();
  }
  tlDraining = outer;
  drains_->Leave();  // the last touch of anything the server owns
}

void ConnImpl::handle(buffer::ByteSpan frame) {
  uint8_t r = frame[5];
  if (r == proto::route::Handshake) {
    // Only a first handshake comes here (the reader decides later ones itself).
    if (!Accepted()) handshake(frame);
    return;
  }
  if (!Accepted()) return;  // never parsed so: the reader takes only a handshake first
  const RouteHandler& h = (*handlers_)[r];
  if (!h) return;
  Error err;
  try {
    err = h(*this, frame);
  } catch (const std::exception& e) {
    err = errors::New(e.what());
  } catch (...) {
    err = errors::ErrUnknownError;
  }
  if (err && !errors::Is(err, errors::ErrNotFoundUserLocation)) {
    log::Warnf("process route %d message failed: %v", r, err);
  }
}

bool ConnImpl::again(buffer::ByteSpan frame) {
  auto [req, err] = proto::DecodeHandshakeReq(frame);
  std::string why;
  if (err) {
    why = Sprintf("a later handshake that does not decode: %v", err);
  } else if (req.insKind != kind_ || req.insID != id_) {
    why = "a later handshake naming another peer";
  }
  if (!why.empty()) {
    refuseWith(Sprintf("link handshake refused (%s), kind: %d, id: %q, addr: %s", why,
                       static_cast<int>(req.insKind), std::string(req.insID), remote_));
    return false;
  }
  // The same peer again: answered as the first was. Fails only on a closed connection.
  return !Send(proto::EncodeHandshakeRes(req.seq, codes::OK));
}

void ConnImpl::echo() {
  std::lock_guard lock(wmu_);
  if (closed_) return;
  ++echoes_;
  if (!writing_) {
    writing_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->write(); });
  }
}

void ConnImpl::write() {
  gather_.Clear();
  {
    std::lock_guard lock(wmu_);
    if (closed_) {
      writing_ = false;
      return;
    }
    if (partial_) {
      // The rest of a frame a handler sent in part goes first.
      size_t skip = partialOff_;
      partial_->Visit([&](const uint8_t* p, size_t n) {
        size_t s = std::min(skip, n);
        skip -= s;
        gather_.Add(p + s, n - s);
      });
      inflight_.push_back(std::move(partial_));
      partialOff_ = 0;
    }
    for (size_t n = 0; echoes_ > 0 && n < kMaxFrames; ++n) {
      auto hb = proto::Heartbeat();
      gather_.Add(hb.data(), hb.size());
      --echoes_;
    }
    while (!wq_.empty() && inflight_.size() < kMaxFrames) {
      inflight_.push_back(wq_.pop());
      inflight_.back()->Visit([this](const uint8_t* p, size_t n) { gather_.Add(p, n); });
    }
    if (gather_.empty()) {
      writing_ = false;
      return;
    }
  }
  // Each piece the socket takes is progress: the hung check tells a peer that reads slowly from
  // one that does not read at all.
  inWrite_ = true;
  wrote_ = 0;
  outq_ = INT_MAX;
  wprogress_ = Steady::now();
  asio::async_write(
      sock_, gather_.Buffers(),
      [this](const asio::error_code& ec, size_t n) -> size_t {
        if (n > wrote_) {
          wrote_ = n;
          wprogress_ = Steady::now();
        }
        return asio::transfer_all()(ec, n);
      },
      asio::bind_executor(strand_, [self = shared_from_this()](asio::error_code ec, size_t) {
        self->onWrite(ec);
      }));
}

void ConnImpl::onWrite(asio::error_code ec) {
  inWrite_ = false;
  bool framesInBatch = !inflight_.empty();
  inflight_.clear();  // releases the frames
  if (ec) {
    if (framesInBatch) {
      log::Warnf("server write buffer message error: %v, addr: %s, InsID: %s", ErrText(ec), remote_,
                 InsID());
    } else {
      log::Warnf("server write heartbeat message error: %v, remoteAddr: %s, localAddr: %s",
                 ErrText(ec), remote_, local_);
    }
    IgnoreOnTeardown(close(true, false));
    return;
  }
  if (paused_) {
    paused_ = false;
    parse();
  }
  write();
}

void ConnImpl::arm() {
  timer_.expires_after(opts_.CheckInterval);
  timer_.async_wait([self = shared_from_this()](asio::error_code ec) {
    if (ec || self->isClosed()) return;
    auto now = Steady::now();
    auto last = Steady::time_point(Steady::duration(self->last_.load()));
    auto secs = [](auto t) {
      return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    auto wall = [&](Steady::time_point t) { return std::chrono::system_clock::now() - (now - t); };
    if (self->inWrite_) {
      // What the peer acknowledged counts as progress too: the socket takes more only once it
      // has room for a good part of its buffer again.
      int queued = 0;
      if (::ioctl(self->fd_, SIOCOUTQ, &queued) == 0) {
        if (queued < self->outq_) self->wprogress_ = now;
        self->outq_ = queued;
      }
    }
    // A write that the socket has taken nothing of for the silence limit: the peer does not
    // read (a frozen gate). The reading it paused does not excuse its silence.
    if (self->inWrite_ && now - self->wprogress_ > self->opts_.HungTimeout) {
      log::Warnf("server connection write stalled, lastWriteTime: %d, deadline: %d, InsID: %s",
                 secs(wall(self->wprogress_)), secs(wall(now - self->opts_.HungTimeout)),
                 self->InsID());
      IgnoreOnTeardown(self->close(true, false));
      return;
    }
    // Frames still waiting for their handler, or a reading paused while the writer goes on: the
    // silence is ours, not the peer's.
    bool ours = self->paused_ || self->inboxFrames_.load() > 0;
    if (ours) self->touch();
    if (now - last > self->opts_.HungTimeout && !ours) {
      log::Warnf(
          "server connection heartbeat timeout, lastHeartbeatTime: %d, deadline: %d, "
          "InsID: %s",
          secs(wall(last)), secs(wall(now - self->opts_.HungTimeout)), self->InsID());
      IgnoreOnTeardown(self->close(true, false));
      return;
    }
    self->arm();
  });
}

Error ConnImpl::close(bool remove, bool quiet) {
  int open = 1;
  if (!state_.compare_exchange_strong(open, 0)) return errors::ErrConnectionClosed;
  givePlaces(false);
  if (!quiet) {
    if (Accepted()) {
      // A close for a fault followed that fault's own line; the close itself is no fault.
      log::Infof("server close connection, addr: %s, InsID: %s", remote_, InsID());
    } else {
      // A peer that never introduced itself has no id to name: it is one more refusal.
      bounds_->Refusal(Sprintf(
          "link connection closed before its handshake was accepted: closed by the peer, addr: %s",
          remote_));
    }
  }
  bool dropped;
  {
    std::lock_guard lock(wmu_);
    closed_ = true;
    dropped = !wq_.empty();
    while (!wq_.empty()) wq_.pop();  // queued frames are released, never written
    partial_.reset();
    echoes_ = 0;
  }
  if (dropped) log::Warnf("server write channel error, InsID: %s", InsID());
  if (remove) {
    if (auto s = srv_.lock()) s->Remove(this);
  }
  asio::post(strand_, [self = shared_from_this()] {
    asio::error_code ec;
    self->timer_.cancel();
    self->hsTimer_.cancel();
    self->sock_.shutdown(tcp::socket::shutdown_both, ec);
    self->sock_.close(ec);
  });
  return nullptr;
}

// Only a gate or a node with a short id, and with CheckPeers one the registry lists under exactly
// its kind's name and its id, from the host its record names. What the owner follows answers
// first; a look-up is the costly part of an unproven handshake, so few run at once and none
// outlasts its time-out.
ConnImpl::Verdict ConnImpl::judge(const proto::HandshakeReq& req, std::string* why) {
  if (req.insKind != cluster::Kind::Gate && req.insKind != cluster::Kind::Node) {
    *why = "neither a gate nor a node";
    return Verdict::Decided;
  }
  if (req.insID.size() > proto::maxInsIDBytes) {
    *why = "an id too long";
    return Verdict::Decided;
  }
  if (!opts_.CheckPeers) return Verdict::Decided;
  bool followed = false;
  if (opts_.Watched) {
    if (registry::InstancePtr ins = opts_.Watched(req.insKind, req.insID)) {
      if (std::optional<std::string> v = vouches(*ins, nullptr)) {
        *why = std::move(*v);
        return Verdict::Decided;
      }
      followed = true;  // its record names a host whose addresses must be resolved first
    }
  }
  if (!followed && !opts_.Registry) {
    *why = "no registry to look the peer up in";
    return Verdict::Decided;
  }
  admit::Ask ask;
  ask.address = peerAddr_;
  admit::Bound::Taken taken = bounds_->lookups.Take(std::move(ask));
  if (!taken.place) {
    *why = Sprintf("%d registry look-ups in flight already", opts_.MaxLookups);
    return Verdict::Decided;
  }
  lookup_ = std::move(taken.place);
  return Verdict::LookUp;
}

std::optional<std::string> ConnImpl::vouches(const registry::ServiceInstance& ins,
                                             const std::stop_token* stop) const {
  if (!opts_.CheckHost) return std::string();
  auto [host, err] = RecordHost(ins.Endpoint);
  if (err) return err.Text();
  Addrs want;
  if (std::optional<asio::ip::address> a = Literal(host)) {
    want.push_back(*a);
  } else {
    std::optional<HostNames::Answer> named = stop ? names_->Get(host, *stop) : names_->Cached(host);
    if (!named) return std::nullopt;
    if (!named->failure.empty()) {
      return Sprintf("its registered host %q does not resolve: %s", host, named->failure);
    }
    want = std::move(named->addrs);
  }
  return HostMismatch(want, host, peerIP_, localIP_, *localAddrs_);
}

std::string ConnImpl::lookUp(const proto::HandshakeReq& req) {
  std::stop_source stop;
  auto timer = std::make_shared<asio::steady_timer>(strand_, opts_.LookupTimeout);
  timer->async_wait([stop](asio::error_code ec) mutable {
    if (!ec) stop.request_stop();
  });
  // The timer goes whichever way the look-up ends.
  auto cancel = [timer](void*) { timer->cancel(); };
  std::unique_ptr<void, decltype(cancel)> cancelAtEnd(timer.get(), cancel);
  auto gaveUp = [&](const char* what) {
    return Sprintf("%s gave up after %s", what, xfmt::DurationString(opts_.LookupTimeout));
  };
  registry::InstancePtr ins =
      opts_.Watched ? opts_.Watched(req.insKind, req.insID) : registry::InstancePtr();
  if (!ins) {
    if (!opts_.Registry) return "no registry to look the peer up in";
    auto [found, err] = opts_.Registry->Service(stop.get_token(), cluster::String(req.insKind),
                                                std::string(req.insID));
    if (stop.stop_requested()) return gaveUp("the registry look-up");
    if (err) return Sprintf("the registry look-up failed: %v", err);
    if (!found) return "not registered";
    ins = std::move(found);
  }
  std::stop_token token = stop.get_token();
  std::string why = vouches(*ins, &token).value_or("");
  if (stop.stop_requested() && !why.empty()) return gaveUp("resolving its record's host");
  return why;
}

void ConnImpl::handshake(buffer::ByteSpan frame) {
  // The look-up the reader judged this handshake to need, held until it ends, however it ends.
  admit::Place held = std::move(lookup_);
  auto [req, err] = proto::DecodeHandshakeReq(frame);
  if (err) {
    refuse(Sprintf("a handshake that does not decode: %v", err));
    return;
  }
  std::string why;
  try {
    if (held || judge(req, &why) == Verdict::LookUp) {
      admit::Place mine = std::move(lookup_);
      why = lookUp(req);
    }
  } catch (const std::exception& e) {
    why = Sprintf("the registry look-up failed: %s", e.what());
  } catch (...) {
    why = "the registry look-up failed";
  }
  held.Release();
  conclude(req, std::move(why));
}

void ConnImpl::conclude(const proto::HandshakeReq& req, std::string why) {
  if (why.empty()) why = count(req);
  if (!why.empty()) {
    // Refused: no answer, the connection closes.
    refuseWith(Sprintf("link handshake refused (%s), kind: %d, id: %q, addr: %s", why,
                       static_cast<int>(req.insKind), std::string(req.insID), remote_));
    return;
  }
  {
    std::lock_guard lock(idMu_);
    kind_ = req.insKind;
    id_ = std::string(req.insID);
  }
  accepted_.store(true, std::memory_order_release);
  // No longer counted among the unaccepted before the peer can learn it is accepted (the answer
  // may leave from this thread at once): a connection it dials next finds the room.
  givePlaces(true);
  // Send fails only on a connection closed meanwhile: nothing is left to accept.
  if (Send(proto::EncodeHandshakeRes(req.seq, codes::OK))) return;
  accepted();
}

std::string ConnImpl::count(const proto::HandshakeReq& req) {
  if (isClosed()) return "closed meanwhile";
  admit::Ask ask;
  ask.address = peerAddr_;
  ask.key = Sprintf("%d/%s", static_cast<int>(req.insKind), req.insID);
  ask.holder = &acceptedHolder_;
  const std::string dialKey = ask.key + "@" + admit::AddressGroup(peerAddr_);
  // Only a dial that meets a cap counts toward its peer's dials from its host: one that finds
  // room cuts nobody, so a gate that restarts or dials often is never refused for what others
  // dialled in its name. Room is looked at before the take; a dial that found it gone meanwhile
  // is counted after.
  const bool atCap = MeetsACap(bounds_->admitted, ask);
  if (atCap && !bounds_->dials.Allow(dialKey, bounds_->admitted.Now())) {
    return Sprintf("its peer dialled %d times at a bound from this host within %v",
                   opts_.MaxDialsPerPeerHost, xfmt::DurationString(opts_.DialWindow));
  }
  admit::Bound::Taken taken = bounds_->admitted.Take(std::move(ask));
  const Full full = FullOf(taken.over);
  if (!atCap && full != Full::None) {
    bounds_->dials.Allow(dialKey, bounds_->admitted.Now());  // counted; its verdict is given
  }
  if (!taken.place) {
    if (full == Full::Peer) return "its peer's connections are serving";
    return admit::VerdictText(taken.refused);  // a pick that found no place
  }
  for (const admit::Evicted& e : taken.evicted) {
    bounds_->Refusal(
        Sprintf("link connection closed for a newer one (%s), peer: %s, addr: %s; "
                "the newer: addr: %s",
                FullText(full), e.key, e.address, remote_));
  }
  // A close gives its places back after it marked the connection closed: one closed before
  // keeps none.
  std::lock_guard lock(placeMu_);
  if (isClosed()) return "closed meanwhile";
  counted_ = std::move(taken.place);
  return {};
}

}  // namespace tarn::transporter::server::internal
