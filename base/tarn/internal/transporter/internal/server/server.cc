#include "tarn/internal/transporter/internal/server/server.h"

#include <array>
#include <asio/bind_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <unordered_set>

#include "tarn/core/net/net.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/internal/transporter/internal/codes/codes.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::transporter::server {

namespace proto = protocol;
using asio::ip::tcp;
using Steady = std::chrono::steady_clock;

// The settings under etc.cluster.node.link; the handshake time-out counts milliseconds when it
// is a bare number.
TARN_RECORD(Options, TARN_FIELD(CheckPeers, R"(etc:"checkPeers")"),
            TARN_FIELD(MaxFrameSize, R"(etc:"maxFrameSize,positive")"),
            TARN_FIELD(HandshakeTimeout, R"(etc:"handshakeTimeout,positive")"),
            TARN_FIELD(MaxUnaccepted, R"(etc:"maxUnaccepted,positive")"))

Options DefaultOptions() {
  Options o;
  etc::ReadInto("etc.cluster.node.link", &o);
  // A frame's size and its length field must fit the 32-bit size.
  if (o.MaxFrameSize > UINT32_MAX - proto::defaultSizeBytes) {
    o.MaxFrameSize = Options{}.MaxFrameSize;
  }
  return o;
}

namespace {

constexpr size_t kReadBuffer = 64 << 10;
constexpr size_t kMaxFrames = 1024;  // frames in one write
// Before its handshake is accepted a peer may send one handshake frame, at most this long.
constexpr uint32_t kMaxHandshakeSize = proto::handshakeReqBytes + proto::maxInsIDBytes - 4;
constexpr size_t kHandshakeBuffer = 512;

std::string ErrText(const asio::error_code& ec) { return ec.message(); }

std::string AddrText(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

class ServerImpl;
using Handlers = std::array<RouteHandler, 256>;

// The handler runs under way on the executor, so that Stop can wait for them.
struct Drains {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  void Enter() {
    std::lock_guard lock(mu);
    ++running;
  }
  void Leave() {
    std::lock_guard lock(mu);
    if (--running == 0) cv.notify_all();
  }
  // Waits until none runs but the caller's own.
  void WaitIdle(bool selfRunning) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running <= (selfRunning ? 1 : 0); });
  }
};

// The connection whose handlers run on this thread (a Stop from a handler does not wait for
// itself).
thread_local const void* tlDraining = nullptr;
// The connection whose handler may write its next frame straight to the socket from this thread
// (see ConnImpl::Send); one such write per run of frames.
thread_local const void* tlDirect = nullptr;

class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(tcp::socket sock, std::weak_ptr<ServerImpl> srv, std::shared_ptr<const Handlers> h,
           std::shared_ptr<Drains> drains, std::shared_ptr<std::atomic<size_t>> unaccepted,
           const Options& opts)
      : sock_(std::move(sock)),
        strand_(asio::make_strand(sock_.get_executor())),
        timer_(strand_),
        hsTimer_(strand_),
        srv_(std::move(srv)),
        handlers_(std::move(h)),
        drains_(std::move(drains)),
        unaccepted_(std::move(unaccepted)),
        opts_(opts),
        splitter_(kMaxHandshakeSize) {
    asio::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) remote_ = AddrText(ep);
    auto local = sock_.local_endpoint(ec);
    if (!ec) local_ = AddrText(local);
    sock_.set_option(tcp::no_delay(true), ec);
    fd_ = sock_.native_handle();
    // Small until the peer has introduced itself.
    rb_ = buffer::MallocBytes(kHandshakeBuffer);
    touch();
  }

  ~ConnImpl() override {
    while (!inbox_.empty()) inbox_.pop().block->Release();
    if (rb_) rb_->Release();
  }

  void Begin() {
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

  cluster::Kind InsKind() const override {
    std::lock_guard lock(idMu_);
    return kind_;
  }
  std::string InsID() const override {
    std::lock_guard lock(idMu_);
    return id_;
  }
  // Read without idMu_: the handshake writes them in the drain, in order with the handlers,
  // and every other reader only reads.
  std::pair<cluster::Kind, std::string_view> HandlerPeer() const override { return {kind_, id_}; }
  bool Accepted() const override { return accepted_.load(std::memory_order_acquire); }
  std::string RemoteAddr() const override { return remote_; }

  // The first frame a run of handlers sends on an idle connection goes straight to the socket
  // from the handler's thread: a reply then leaves without waking a loop thread first. What the
  // socket does not take at once, and every other frame, goes to the writer on the strand, which
  // gathers what queued meanwhile into one write.
  Error Send(proto::FramePtr frame) override {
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

  Error Close() override { return close(true, false); }
  Error CloseNoRemove() { return close(false, false); }

 private:
  void touch() { last_.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // quiet: the caller logged why already.
  Error close(bool remove, bool quiet);

  // A connection that broke the rules before its handshake was accepted: one line, then closed.
  void refuse(const std::string& why) {
    log::Warnf("link connection closed before its handshake was accepted: %s, addr: %s", why,
               remote_);
    IgnoreOnTeardown(close(true, true));
  }

  // Reading, on the strand.
  void read() {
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

  bool blocked() {
    if (inboxFrames_.load(std::memory_order_acquire) >= opts_.Backlog ||
        inboxBytes_.load(std::memory_order_acquire) >= opts_.BacklogBytes) {
      return true;
    }
    std::lock_guard lock(wmu_);
    return wq_.size() >= opts_.WriteQueue;
  }

  void onRead(asio::error_code ec, size_t n) {
    if (ec) {
      IgnoreOnTeardown(close(true, false));
      return;
    }
    end_ += n;
    touch();
    parse();
  }

  // Before the handshake: the one frame a peer may send first. True when parsing goes on.
  bool parseFirst() {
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
    handOff(begin, 1);
    return false;
  }

  // Takes every whole frame out of the buffer, then reads on unless the backlog is full.
  void parse() {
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
        start_ += head.len;
        if (head.route == proto::route::Handshake || (*handlers_)[head.route]) {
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

  // Queues the frames in [begin, start_) of the read block for the handlers. They are copied
  // into storage of their own size unless they fill most of the block, which then goes with
  // them: a frame waiting for a busy handler costs about its own size.
  void handOff(size_t begin, uint32_t frames) {
    size_t len = start_ - begin;
    Chunk c;
    c.frames = frames;
    if (len >= rb_->Cap() / 2) {
      size_t rest = end_ - start_;
      buffer::Bytes* next = buffer::MallocBytes(std::max(rb_->Cap(), rest));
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

  // Called from the executor when room was made.
  void resume() {
    asio::post(strand_, [self = shared_from_this()] {
      if (!self->paused_) return;
      self->paused_ = false;
      self->parse();
    });
  }

  // The handshake was accepted: read on with the full limits.
  void accepted() {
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

  void drainLater() {
    drains_->Enter();
    auto ex = opts_.Executor ? opts_.Executor : io::DefaultExecutor();
    ex([self = shared_from_this()] { self->drain(); });
  }

  // The connection's serial executor: handlers run here, one frame at a time, in order.
  void drain() {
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
          if (!isClosed()) handle(frame);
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

  void handle(buffer::ByteSpan frame) {
    uint8_t r = frame[5];
    if (r == proto::route::Handshake) {
      handshake(frame);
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

  void handshake(buffer::ByteSpan frame);
  bool known(const proto::HandshakeReq& req);

  // Writing, on the strand.
  void echo() {
    std::lock_guard lock(wmu_);
    if (closed_) return;
    ++echoes_;
    if (!writing_) {
      writing_ = true;
      asio::post(strand_, [self = shared_from_this()] { self->write(); });
    }
  }

  void write() {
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
    asio::async_write(
        sock_, gather_.Buffers(),
        asio::bind_executor(strand_, [self = shared_from_this()](asio::error_code ec, size_t) {
          self->onWrite(ec);
        }));
  }

  void onWrite(asio::error_code ec) {
    bool framesInBatch = !inflight_.empty();
    inflight_.clear();  // releases the frames
    if (ec) {
      if (framesInBatch) {
        log::Warnf("server write buffer message error: %v, addr: %s, InsID: %s", ErrText(ec),
                   remote_, InsID());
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

  // The hung check.
  void arm() {
    timer_.expires_after(opts_.CheckInterval);
    timer_.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (ec || self->isClosed()) return;
      // A reader paused by back-pressure, or with frames still waiting for their handler, is
      // alive: the silence is ours, not the peer's.
      auto last = Steady::time_point(Steady::duration(self->last_.load()));
      if (self->paused_ || self->inboxFrames_.load() > 0) self->touch();
      if (Steady::now() - last > self->opts_.HungTimeout && !self->paused_ &&
          self->inboxFrames_.load() == 0) {
        auto now = std::chrono::system_clock::now();
        auto secs = [](auto t) {
          return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
        };
        int64_t lastSec = secs(now - (Steady::now() - last));
        int64_t deadline = secs(now - self->opts_.HungTimeout);
        log::Warnf(
            "server connection heartbeat timeout, lastHeartbeatTime: %d, deadline: %d, "
            "InsID: %s",
            lastSec, deadline, self->InsID());
        IgnoreOnTeardown(self->close(true, false));
        return;
      }
      self->arm();
    });
  }

  bool isClosed() const { return state_.load(std::memory_order_acquire) == 0; }

  tcp::socket sock_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  asio::steady_timer hsTimer_;  // the handshake deadline
  std::weak_ptr<ServerImpl> srv_;
  std::shared_ptr<const Handlers> handlers_;
  std::shared_ptr<Drains> drains_;
  std::shared_ptr<std::atomic<size_t>> unaccepted_;  // the server's count of them
  const Options opts_;
  proto::Splitter splitter_;
  std::string remote_, local_;

  std::atomic<int> state_{1};
  std::atomic<int64_t> last_{0};

  mutable std::mutex idMu_;
  cluster::Kind kind_{};
  std::string id_;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> counted_{true};  // still counted among the unaccepted

  // Read side (strand only).
  buffer::Bytes* rb_ = nullptr;  // the read block
  size_t start_ = 0, end_ = 0;
  bool deciding_ = false;            // a first handshake waits for its verdict
  std::atomic<bool> paused_{false};  // set on the strand, read by the drain under imu_

  // Inbox: frames waiting for their handler.
  std::mutex imu_;
  // A run of whole frames in a block of its own, handed to the handlers.
  struct Chunk {
    buffer::Bytes* block = nullptr;
    uint32_t begin = 0, end = 0, frames = 0;
    size_t bytes = 0;  // what the block holds
  };
  io::Ring<Chunk> inbox_;
  std::atomic<size_t> inboxFrames_{0};
  std::atomic<size_t> inboxBytes_{0};
  bool draining_ = false;

  // Write side. Lock order: wmu_ before nothing else.
  std::mutex wmu_;
  io::Ring<proto::FramePtr> wq_;
  proto::FramePtr partial_;  // sent in part by a handler; its rest is written next
  size_t partialOff_ = 0;
  int fd_ = -1;  // the socket's descriptor, for a handler's own send
  size_t echoes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  std::vector<proto::FramePtr> inflight_;  // strand only
  io::Gather gather_;                      // strand only
};

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(Options opts, io::Loop* loop)
      : opts_(std::move(opts)),
        loop_(loop),
        strand_(asio::make_strand(loop_->Context())),
        acceptor_(strand_),
        backoff_(strand_),
        drains_(std::make_shared<Drains>()),
        unaccepted_(std::make_shared<std::atomic<size_t>>(0)) {
    handlers_ = std::make_shared<Handlers>();
  }

  Error Listen() {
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
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return errors::New("listen tcp " + opts_.Addr + ": " + ErrText(ec));
    // The bound port is read back, so the address we advertise is the one we listen on.
    std::string bound = std::to_string(acceptor_.local_endpoint(ec).port());
    auto [listen, expose, perr] = net::ParseAddr(net::JoinHostPort(host, bound), opts_.Expose);
    if (perr) return perr;
    listenAddr_ = listen;
    exposeAddr_ = expose;
    endpoint_ = endpoint::NewEndpoint("drpc", exposeAddr_, false);
    return nullptr;
  }

  std::string Scheme() const override { return "drpc"; }
  std::string ListenAddr() const override { return listenAddr_; }
  std::string ExposeAddr() const override { return exposeAddr_; }
  endpoint::Endpoint Endpoint() const override { return endpoint_; }

  void RegisterHandler(uint8_t route, RouteHandler handler) override {
    std::lock_guard lock(mu_);
    if (started_) return;
    (*handlers_)[route] = std::move(handler);
  }

  Error Start() override {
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

  Error Stop() override {
    std::vector<std::shared_ptr<ConnImpl>> conns;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return errors::New("use of closed network connection");
      stopped_ = true;
      conns.assign(conns_.begin(), conns_.end());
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

  size_t Connections() const override {
    std::lock_guard lock(mu_);
    return conns_.size();
  }

  void Remove(ConnImpl* c) {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->get() == c) {
        conns_.erase(it);
        return;
      }
    }
  }

  const Options& options() const { return opts_; }

 private:
  // On the strand. The accepted socket runs on the loop itself (each connection has a strand of
  // its own), its completion comes back to the strand.
  void accept() {
    acceptor_.async_accept(loop_->Context(),
                           [self = shared_from_this()](asio::error_code ec, tcp::socket sock) {
                             self->onAccept(ec, std::move(sock));
                           });
  }

  void onAccept(asio::error_code ec, tcp::socket sock) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    if (ec) {
      // Out of descriptors, an aborted handshake and the like pass; only Stop ends the loop.
      delay_ = delay_.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(delay_ * 2, std::chrono::milliseconds(1000));
      log::Warnf("tcp accept connect error: %v; retrying in %v", ErrText(ec),
                 xfmt::DurationString(delay_));
      backoff_.expires_after(delay_);
      backoff_.async_wait([self = shared_from_this()](asio::error_code e) {
        if (!e) self->accept();
      });
      return;
    }
    delay_ = std::chrono::milliseconds(0);
    if (unaccepted_->load() >= opts_.MaxUnaccepted) {
      // Too many peers have not introduced themselves yet: this one goes at once.
      auto now = Steady::now();
      if (now - lastCapLog_ >= std::chrono::seconds(1)) {
        lastCapLog_ = now;
        asio::error_code e;
        auto ep = sock.remote_endpoint(e);
        log::Warnf("link connections waiting for their handshake reached %d: closing %s",
                   opts_.MaxUnaccepted, e ? std::string("?") : AddrText(ep));
      }
      asio::error_code ignored;
      sock.close(ignored);
      accept();
      return;
    }
    unaccepted_->fetch_add(1);
    auto conn = std::make_shared<ConnImpl>(std::move(sock), weak_from_this(), frozen_, drains_,
                                           unaccepted_, opts_);
    {
      std::lock_guard lock(mu_);
      conns_.insert(conn);
    }
    conn->Begin();
    accept();
  }

  Options opts_;
  io::Loop* loop_;  // outlives the server (its owner's promise)
  // The loop runs on several threads: the acceptor, the back-off timer and delay_ are used on
  // this strand only (an accept's completion and Stop's close would otherwise meet).
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
  std::chrono::milliseconds delay_{0};
  Steady::time_point lastCapLog_{};  // strand
  std::string listenAddr_, exposeAddr_;
  endpoint::Endpoint endpoint_;
  std::shared_ptr<Drains> drains_;
  std::shared_ptr<std::atomic<size_t>> unaccepted_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopped_ = false;
  std::shared_ptr<Handlers> handlers_;
  std::shared_ptr<const Handlers> frozen_;
  std::unordered_set<std::shared_ptr<ConnImpl>> conns_;
};

Error ConnImpl::close(bool remove, bool quiet) {
  int open = 1;
  if (!state_.compare_exchange_strong(open, 0)) return errors::ErrConnectionClosed;
  if (counted_.exchange(false)) unaccepted_->fetch_sub(1);
  if (!quiet) log::Warnf("server close connection, addr: %s, InsID: %s", remote_, InsID());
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

// Whether the registry lists the peer under exactly its kind's name and its id.
bool ConnImpl::known(const proto::HandshakeReq& req) {
  if (!opts_.Registry) return false;
  auto [ins, err] = opts_.Registry->Service(std::stop_token(), cluster::String(req.insKind),
                                            std::string(req.insID));
  if (err) {
    log::Warnf("link peer lookup failed: %v", err);
    return false;
  }
  return ins != nullptr;
}

void ConnImpl::handshake(buffer::ByteSpan frame) {
  bool first = !Accepted();
  auto [req, err] = proto::DecodeHandshakeReq(frame);
  if (err) {
    if (first) {
      refuse(Sprintf("a handshake that does not decode: %v", err));
    } else {
      log::Warnf("process route %d message failed: %v", proto::route::Handshake, err);
    }
    return;
  }
  // Only a gate or a node with a short id, and with CheckPeers one the registry lists.
  bool ok = (req.insKind == cluster::Kind::Gate || req.insKind == cluster::Kind::Node) &&
            req.insID.size() <= proto::maxInsIDBytes;
  if (ok && opts_.CheckPeers) ok = known(req);
  if (!ok) {
    // Refused: no answer, the connection closes.
    log::Warnf("link handshake refused, kind: %d, id: %q, addr: %s", static_cast<int>(req.insKind),
               std::string(req.insID), remote_);
    IgnoreOnTeardown(close(true, true));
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
  if (first && counted_.exchange(false)) unaccepted_->fetch_sub(1);
  // Send fails only on a connection closed meanwhile: nothing is left to accept.
  if (Send(proto::EncodeHandshakeRes(req.seq, codes::OK))) return;
  if (first) accepted();
}

}  // namespace

std::pair<std::shared_ptr<Server>, Error> NewServer(Options opts) {
  // The loop is held by its owner, never by the server: the last reference to a server may go
  // inside one of the loop's own completions, where the loop cannot be destroyed.
  io::Loop* loop = opts.Loop ? opts.Loop.get() : io::Default().get();
  opts.Loop.reset();
  auto s = std::make_shared<ServerImpl>(std::move(opts), loop);
  if (Error err = s->Listen()) return {nullptr, err};
  return {s, nullptr};
}

}  // namespace tarn::transporter::server
