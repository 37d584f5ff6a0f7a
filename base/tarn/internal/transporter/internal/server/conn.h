// The link server's accepted connections and the server that owns them, for the server's own
// sources: the connection's reading, handler queue and writing (conn.cc), and the accept loop.
#pragma once

#include <algorithm>
#include <array>
#include <asio/bind_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <unordered_map>

#include "tarn/admit/admit.h"
#include "tarn/admit/lines.h"
#include "tarn/admit/policies.h"
#include "tarn/core/endpoint/endpoint.h"
#include "tarn/core/net/net.h"
#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/internal/transporter/internal/codes/codes.h"
#include "tarn/internal/transporter/internal/server/peer_host.h"
#include "tarn/internal/transporter/internal/server/server.h"
#include "tarn/internal/transporter/internal/server/shares.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::transporter::server::internal {

namespace proto = protocol;
using asio::ip::tcp;
using Steady = std::chrono::steady_clock;

constexpr size_t kReadBuffer = 64 << 10;
constexpr size_t kMaxFrames = 1024;  // frames in one write
// Before its handshake is accepted a peer may send one handshake frame, at most this long.
constexpr uint32_t kMaxHandshakeSize = proto::handshakeReqBytes + proto::maxInsIDBytes - 4;
constexpr size_t kHandshakeBuffer = 512;

inline std::string ErrText(const asio::error_code& ec) { return ec.message(); }

inline std::string AddrText(const tcp::endpoint& ep) {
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
extern thread_local constinit const void* tlDraining;
// The connection whose handler may write its next frame straight to the socket from this thread
// (see ConnImpl::Send); one such write per run of frames.
extern thread_local constinit const void* tlDirect;

class ConnImpl;

// The server's bounds, shared with its connections:
// - unaccepted: connections that have not introduced themselves yet, in all and per host (an
//   IPv6 host by its /64), shared out as admit::Handshakes says: a host that holds its share gets
//   no more; at the total the oldest goes to make room.
// - admitted: connections whose handshake was accepted, in all, per host and per peer (kind and
//   id), shared out as admit::Links says: a proven newcomer takes the place of one held beyond a
//   fair share, or at its peer's share of one that stopped serving; else it is refused.
// - dials: the proven handshakes of each peer from each host that met a cap, over a window.
// - lookups: registry look-ups and name resolutions in flight, the costly part of an unproven
//   handshake. No share a host: a peer's link client dials its connections at once, each of
//   which may need one, and a host's unproven connections are bounded by unaccepted's share.
// - lines: refusals and connections closed for newer ones, before their handshake or at a
//   later one: the first line of an interval logged, the rest counted and summed up at its end.
//   A peer that connects and breaks the rules in a loop writes a line a second, not one per
//   connection.
struct Bounds {
  explicit Bounds(const Options& o)
      : unaccepted(admit::Caps(Cap(o.MaxUnaccepted), Cap(o.MaxUnacceptedPerHost)),
                   admit::Handshakes::Rules()),
        admitted(admit::Caps(Cap(o.MaxConns), Cap(o.MaxConnsPerHost), Cap(o.MaxConnsPerPeer)),
                 admit::Links::Rules(admit::ToNanos(o.ServingWindow))),
        lookups(admit::Caps(Cap(o.MaxLookups)), admit::Calls::Rules()),
        dials(Cap(o.MaxDialsPerPeerHost), admit::ToNanos(o.DialWindow),
              static_cast<size_t>(Cap(o.MaxConns)) * 4),
        lines(o.RefusalLogInterval) {}
  static int64_t Cap(size_t n) {
    return static_cast<int64_t>(std::clamp<size_t>(n, 1, size_t{INT64_MAX}));
  }
  void Refusal(std::string line) { lines.Note("link refusals", log::kWarnLevel, std::move(line)); }

  admit::Bound unaccepted, admitted, lookups;
  Dials dials;
  admit::Lines lines;
};

// The owner's resolver of record host names (Options::ResolveHost) as HostNames takes it; null
// stays null (the system's).
HostNames::Resolver Resolver(
    std::function<std::pair<std::vector<std::string>, Error>(const std::string&, std::stop_token)>
        fn);

class ConnImpl final : public Conn, public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(tcp::socket sock, std::weak_ptr<ServerImpl> srv, std::shared_ptr<const Handlers> h,
           std::shared_ptr<Drains> drains, std::shared_ptr<Bounds> bounds,
           std::shared_ptr<const Addrs> localAddrs, std::shared_ptr<HostNames> names,
           const Options& opts)
      : sock_(std::move(sock)),
        strand_(asio::make_strand(sock_.get_executor())),
        timer_(strand_),
        hsTimer_(strand_),
        srv_(std::move(srv)),
        handlers_(std::move(h)),
        drains_(std::move(drains)),
        bounds_(std::move(bounds)),
        localAddrs_(std::move(localAddrs)),
        names_(std::move(names)),
        opts_(opts),
        splitter_(kMaxHandshakeSize) {
    asio::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      remote_ = AddrText(ep);
      peerIP_ = Plain(ep.address());
      peerAddr_ = peerIP_.to_string();
    }
    auto local = sock_.local_endpoint(ec);
    if (!ec) {
      local_ = AddrText(local);
      localIP_ = Plain(local.address());
    }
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

  // Starts reading, holding its place among the connections that have not introduced
  // themselves (see Bounds).
  void Begin(admit::Place waiting);
  // The holder of that place, to take it.
  admit::Holder* WaitingHolder() { return &waitingHolder_; }
  // The peer's address, as places are asked for.
  const std::string& PeerAddress() const { return peerAddr_; }

  cluster::Kind InsKind() const override;
  std::string InsID() const override;
  // Read without idMu_: the handshake writes them in the drain, in order with the handlers,
  // and every other reader only reads.
  std::pair<cluster::Kind, std::string_view> HandlerPeer() const override { return {kind_, id_}; }
  bool Accepted() const override { return accepted_.load(std::memory_order_acquire); }
  std::string RemoteAddr() const override { return remote_; }

  // The first frame a run of handlers sends on an idle connection goes straight to the socket
  // from the handler's thread: a reply then leaves without waking a loop thread first. What the
  // socket does not take at once, and every other frame, goes to the writer on the strand, which
  // gathers what queued meanwhile into one write.
  Error Send(proto::FramePtr frame) override;

  // A connection that broke the rules before its handshake was accepted, or that makes room for
  // a newer one: one line (see Bounds), then closed.
  void refuse(const std::string& why);

  Error Close() override { return close(true, false); }
  Error CloseNoRemove() { return close(false, false); }

 private:
  void touch() { last_.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed); }

  // quiet: the caller logged why already.
  Error close(bool remove, bool quiet);

  // A holder of one of the connection's places, told under its bound's lock when the place was
  // taken back for another: it hands the close on to the strand. The connection may be going
  // meanwhile (its places are given back in its destructor), so only a weak reference travels.
  struct Revoker final : admit::Holder {
    Revoker(ConnImpl* c, bool waiting) : c(c), waiting(waiting) {}
    void Revoked() override;
    ConnImpl* c;
    bool waiting;  // the place among the unaccepted, else among the accepted
  };

  // Gives back its places among the unaccepted and the accepted.
  void givePlaces(bool waitingOnly);

  // Reading, on the strand.
  void read();

  bool blocked();

  void onRead(asio::error_code ec, size_t n);

  // Before the handshake: the one frame a peer may send first. True when parsing goes on.
  bool parseFirst();

  // Takes every whole frame out of the buffer, then reads on unless the backlog is full.
  void parse();

  // A handshake on a connection whose first one was accepted, decided where it is read: the
  // same peer again is answered; any other, or one that does not decode, is refused. False
  // when the connection closed.
  bool again(buffer::ByteSpan frame);

  // A refusal's line (see Bounds), then the close.
  void refuseWith(std::string line);

  // Queues the frames in [begin, start_) of the read block for the handlers. They are copied
  // into storage of their own size unless they fill most of the block, which then goes with
  // them: a frame waiting for a busy handler costs about its own size.
  void handOff(size_t begin, uint32_t frames);

  // Called from the executor when room was made.
  void resume();

  // The handshake was accepted: read on with the full limits.
  void accepted();

  void drainLater();

  // The connection's serial executor: handlers run here, one frame at a time, in order.
  void drain();

  void handle(buffer::ByteSpan frame);

  // A first handshake on the handlers' executor, sent on by the reader for its look-up.
  void handshake(buffer::ByteSpan frame);
  // What can be told of a handshake's peer without waiting: Decided, with why it is refused
  // (empty: accepted); or LookUp, when only the registry can tell and one of the server's
  // look-ups is now held for it.
  enum class Verdict { Decided, LookUp };
  Verdict judge(const proto::HandshakeReq& req, std::string* why);
  // Why the record the peer claims to be does not vouch for this connection; empty when it does.
  // A record that names its host is judged by the name's addresses: with stop, resolved if they
  // are not at hand; without, nullopt when they are not (the caller may not wait).
  std::optional<std::string> vouches(const registry::ServiceInstance& ins,
                                     const std::stop_token* stop) const;
  // The look-up judge asked for (its place is in lookup_); it waits. Why the registry (or the
  // owner, for a peer it follows) does not list the peer as the kind and id it claims, from this
  // connection's host; empty when it does.
  std::string lookUp(const proto::HandshakeReq& req);
  // Accepts the peer (why empty) or refuses it.
  void conclude(const proto::HandshakeReq& req, std::string why);
  // Counts the proven peer among the accepted (see Bounds); why not (it closed meanwhile).
  std::string count(const proto::HandshakeReq& req);

  // Writing, on the strand.
  void echo();

  void write();

  void onWrite(asio::error_code ec);

  // The hung check.
  void arm();

  bool isClosed() const { return state_.load(std::memory_order_acquire) == 0; }

  tcp::socket sock_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  asio::steady_timer hsTimer_;  // the handshake deadline
  std::weak_ptr<ServerImpl> srv_;
  std::shared_ptr<const Handlers> handlers_;
  std::shared_ptr<Drains> drains_;
  std::shared_ptr<Bounds> bounds_;           // the server's
  std::shared_ptr<const Addrs> localAddrs_;  // this machine's addresses
  std::shared_ptr<HostNames> names_;         // the server's
  const Options opts_;
  proto::Splitter splitter_;
  std::string remote_, local_;
  asio::ip::address peerIP_;   // the peer's address
  std::string peerAddr_;       // as text, without its port
  asio::ip::address localIP_;  // ours, as the peer dialled it

  std::atomic<int> state_{1};
  std::atomic<int64_t> last_{0};

  mutable std::mutex idMu_;
  cluster::Kind kind_{};
  std::string id_;
  std::atomic<bool> accepted_{false};
  // Its places (see Bounds). The holders come before the places: a place is given back before
  // its holder goes.
  Revoker waitingHolder_{this, true};
  Revoker acceptedHolder_{this, false};
  std::mutex placeMu_;    // waiting_ and accepted_ against a close on another thread
  admit::Place waiting_;  // among the unaccepted, until accepted or closed
  admit::Place counted_;  // among the accepted
  // A look-up's place: taken by judge, handed to the handlers' executor with the handshake (in
  // order with the inbox), given back when the look-up ends.
  admit::Place lookup_;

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
  // The write in flight (strand only): what the socket took of it so far, and when it last
  // took some.
  bool inWrite_ = false;
  size_t wrote_ = 0;
  int outq_ = 0;  // the socket's bytes not yet acknowledged, at the last hung check
  Steady::time_point wprogress_{};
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
        bounds_(std::make_shared<Bounds>(opts_)),
        localAddrs_(std::make_shared<const Addrs>()),
        names_(std::make_shared<HostNames>(Resolver(opts_.ResolveHost))) {
    handlers_ = std::make_shared<Handlers>();
  }

  Error Listen();

  std::string Scheme() const override { return "drpc"; }
  std::string ListenAddr() const override { return listenAddr_; }
  std::string ExposeAddr() const override { return exposeAddr_; }
  endpoint::Endpoint Endpoint() const override { return endpoint_; }

  void RegisterHandler(uint8_t route, RouteHandler handler) override;

  Error Start() override;

  Error Stop() override;

  size_t Connections() const override;

  void Remove(ConnImpl* c);

  const Options& options() const { return opts_; }

 private:
  // On the strand. The accepted socket runs on the loop itself (each connection has a strand of
  // its own), its completion comes back to the strand.
  void accept();

  void onAccept(asio::error_code ec, tcp::socket sock);
  void onAcceptError(const asio::error_code& ec);
  void reopen();
  // Listens on ep; on failure the acceptor is left closed.
  asio::error_code open(const tcp::endpoint& ep);
  void accepting(bool up);

  Options opts_;
  io::Loop* loop_;  // outlives the server (its owner's promise)
  // The loop runs on several threads: the acceptor, the back-off timer and delay_ are used on
  // this strand only (an accept's completion and Stop's close would otherwise meet).
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer backoff_;
  std::chrono::milliseconds delay_{0};
  int64_t failed_ = 0;   // accepts failed in a row
  tcp::endpoint bound_;  // where the listener is opened again
  std::string listenAddr_, exposeAddr_;
  endpoint::Endpoint endpoint_;
  std::shared_ptr<Drains> drains_;
  std::shared_ptr<Bounds> bounds_;
  std::shared_ptr<const Addrs> localAddrs_;
  std::shared_ptr<HostNames> names_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopped_ = false;
  std::shared_ptr<Handlers> handlers_;
  std::shared_ptr<const Handlers> frozen_;
  // By address: a close finds its own at once, however many are open (a flood opens and closes
  // thousands a second).
  std::unordered_map<const ConnImpl*, std::shared_ptr<ConnImpl>> conns_;
};

}  // namespace tarn::transporter::server::internal
