#include "tarn/component/http/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>  // before any Boost.Asio header under C++20
#include <vector>

#include "tarn/admit/lines.h"
#include "tarn/component/http/conns.h"
#include "tarn/component/http/counted_socket.h"
#include "tarn/component/http/wire.h"
#include "tarn/component/http/workers.h"
#include "tarn/core/net/net.h"
#include "tarn/errors/errors.h"
#include "tarn/log/log.h"
#include "tarn/utils/xcall/xcall.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes asked of the socket at a time.
constexpr size_t kReadStep = 8 * 1024;
// Room in the read buffer beyond the header limit: a chunk's size line, the next request's start.
constexpr size_t kBufferSlack = 4 * 1024;
// After an answer that closes the connection, what the client still sends is read and dropped
// for this long, so that its unread bytes do not reset the connection before it read the answer;
// at most this much of it, so that refused bodies cost no more than their answers: past it the
// client's sends wait on a full window until the time is out.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 64 * 1024;
// A failed accept (no file descriptors left) is tried again after this.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
// Connections taken in one turn at most, so that the first I/O thread's own connections wait
// no longer than that.
constexpr size_t kAcceptBatch = 256;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

Clock::duration Steady(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<Clock::duration>(d);
}

// The system's text of an error, as the listen error carries it: "address already in use".
std::string Lowered(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Half the cores this process may run on (its affinity, which a pinned or confined server has
// narrower than the machine), at most four.
size_t IoThreads() {
  size_t cores = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<size_t>(CPU_COUNT(&set));
  return std::clamp<size_t>(cores / 2, 1, 4);
}

// A connection's answers wait in the kernel only while little of them is unsent: its socket
// takes more only below this. Its next request is read once its answer is taken, so a client
// that pipelines requests and never reads pauses itself, instead of its answers filling a send
// buffer that grows to megabytes.
constexpr int kUnsentAnswers = 16 * 1024;

void LimitUnsent(tcp::socket& socket) {
  const int bytes = kUnsentAnswers;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
}

// What the bodies from one address may hold of the budget: its share of the connections' share
// of it, and at least what one body at the limit holds (inflated beside its compressed bytes).
uint64_t AddressShare(const TransportConfig& c) {
  if (c.bodyBudget == 0 || c.maxConnsPerIP <= 0 || c.maxConnsPerIP >= c.maxConns) return 0;
  const auto share = static_cast<uint64_t>(static_cast<long double>(c.bodyBudget) *
                                           static_cast<long double>(c.maxConnsPerIP) /
                                           static_cast<long double>(c.maxConns));
  return std::max(share, 2 * c.limits.body + 16 * 1024);
}

}  // namespace

// One I/O thread and the io_context only it runs. A connection stays on the thread that accepted
// it for its whole life: its handlers never run at once, no I/O thread contends for another's
// queue or wakes another to share out work.
struct IoThread {
  asio::io_context ioc{1};  // run by one thread
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

// Lock order: a connection's own lock before the connections' (Conns); mu alone, never held while
// a handler runs,
// taken only to wait for the last request. Members that sessions use are declared before the
// io_contexts: their destruction destroys the sessions still waiting in them.
struct Transport::Impl {
  Impl(App& a, TransportConfig c)
      : app(a),
        cfg(std::move(c)),
        workers(cfg.workers, kPeerWaitsPerWorker * cfg.workers),
        budget(cfg.bodyBudget > 0 ? cfg.bodyBudget : UINT64_MAX, AddressShare(cfg),
               static_cast<uint64_t>(std::max<int64_t>(cfg.maxConns, 0))),
        conns(cfg.maxConns, cfg.maxConnsPerIP) {
    for (size_t i = 0, n = IoThreads(); i < n; ++i) io.push_back(std::make_unique<IoThread>());
    // The listener's handlers run on the first I/O thread.
    acceptor.emplace(io.front()->ioc);
    backoff.emplace(io.front()->ioc);
  }

  // Hands a whole request to the workers; a request finding every worker busy waits, oldest
  // first (until its deadline at most: Session::Expire). The I/O threads never wait for one.
  void Run(std::function<void()> t) {
    inflight.fetch_add(1, std::memory_order_relaxed);
    workers.Run(std::move(t));
  }
  // The last request's count leaves under the lock, which a waiter checks it under: the waiter
  // (and the transport with it) cannot go before the notification is made.
  void Done() {
    for (int64_t n = inflight.load(std::memory_order_relaxed); n > 1;) {
      if (inflight.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return;
    }
    std::lock_guard lock(mu);
    if (inflight.fetch_sub(1, std::memory_order_acq_rel) == 1) idle.notify_all();
  }
  void WaitIdle() {
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return inflight.load(std::memory_order_acquire) == 0; });
  }

  // Waits for connections to take.
  void Accept();
  // Takes the connections waiting.
  void TakeWaiting();
  // A failed accept (no file descriptors left) is tried again shortly, or as soon as a
  // connection it closed for a descriptor has gone.
  void Backoff(const boost::system::error_code& ec);
  // Admits an accepted connection, or closes it.
  void Take(tcp::socket socket);
  // Counts a new session in and starts it, or refuses it (it closes as it goes).
  template <class S>
  void Admit(std::shared_ptr<S> s, const std::string& ip);
  // A connection closed: its descriptor is free for a listener out of them.
  void Freed() {
    if (starved.exchange(false)) asio::post(io.front()->ioc, [this] { backoff->cancel(); });
  }

  // Refused clients, closed connections and failed accepts: the first of a kind each second
  // logged, the rest summed up.
  void Refused(const char* kind, std::string line,
               log::internal::source_location site = log::internal::source_location::current()) {
    refusals.Note(kind, log::kWarnLevel, std::move(line), site);
  }

  App& app;
  TransportConfig cfg;
  admit::Lines refusals;
  Workers workers;
  BodyBudget budget;
  Conns conns;
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::condition_variable idle;
  std::atomic<int64_t> inflight{0};  // requests handed to the workers and not yet answered
  std::optional<asio::ssl::context> tls;
  std::atomic<bool> starved{false};  // the listener waits for a descriptor it had closed
  int port = 0;                      // the bound port

  std::vector<std::unique_ptr<IoThread>> io;
  size_t nextIo = 0;  // the thread of the next connection; the first I/O thread's only
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> backoff;
};

namespace {

// One connection. Everything of it runs on its I/O thread, but the handlers, which run on a
// worker with the request moved out to them, and the answer of a kept-alive connection that the
// socket takes at once, sent by that worker.
template <class Stream>
class Session : public Conn,
                public BodyHolder,
                public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Transport::Impl& t, Stream stream, std::string remote)
      : t_(t),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        buf_(t.cfg.limits.headerBytes + kBufferSlack),
        remote_(std::move(remote)) {
    fd = Socket().native_handle();
  }
  ~Session() { place_.Release(); }

  // Counted in: its place in the cap on connections, whose progress its socket notes.
  void Enter(admit::Place place) {
    std::lock_guard lock(mu_);
    place_ = std::move(place);
    Counted().CountInto(&place_.Moved());
  }

  // Its body stalled while others needed the room: it closes.
  void BodyRevoked() override {
    auto self = this->weak_from_this().lock();
    if (!self) return;  // on its way out
    t_.Refused("stalled bodies closed at etc.http.bodyBudget",
               Sprintf("http: request from %s closed: its body made no progress for %v "
                       "while etc.http.bodyBudget was full",
                       remote_, BodyBudget::kStall));
    asio::post(stream_.get_executor(), [self = std::move(self)] {
      std::lock_guard lock(self->mu_);
      self->AnswerRevoked();
    });
  }

  // Closed for a newcomer (or for a descriptor), under the table's lock: on its own thread.
  void Revoked() override {
    auto self = this->weak_from_this().lock();
    if (!self) return;  // on its way out
    asio::post(stream_.get_executor(), [self = std::move(self)] {
      std::lock_guard lock(self->mu_);
      self->Close();
    });
  }

  void Start() {
    std::lock_guard lock(mu_);  // started on the listener's thread
    const auto now = Clock::now();
    requestDeadline_ = now + Steady(t_.cfg.requestTimeout);
    SetDeadline(now + Steady(t_.cfg.headerTimeout));
    if constexpr (std::is_same_v<Stream, CountedSocket>) {
      ReadRequest();
    } else {
      // The handshake's bytes are the client's: from the first, the connection is under way (a
      // handshake over a slow link, or held up by the server's own signing, is no silent one).
      Socket().async_wait(tcp::socket::wait_read,
                          [self = this->shared_from_this()](const boost::system::error_code& ec) {
                            std::lock_guard lock(self->mu_);
                            if (self->closed_) return;
                            if (ec) return self->Close();
                            self->t_.conns.UnderWay(self->place_);
                            self->Handshake();
                          });
    }
  }

 private:
  enum class Phase { kIdle, kHeader, kBody, kHandling, kWriting, kClosing };

  tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }
  CountedSocket& Counted() {
    if constexpr (std::is_same_v<Stream, CountedSocket>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  void Handshake() {
    stream_.async_handshake(
        asio::ssl::stream_base::server,
        [self = this->shared_from_this()](const boost::system::error_code& ec) {
          std::lock_guard lock(self->mu_);
          if (self->closed_) return;
          if (ec) return self->Close();
          self->t_.conns.Idle(self->place_);  // silent again until its request's first byte
          self->ReadRequest();
        });
  }

  // Its body was taken back to make room while its bytes were awaited: refused as a body the
  // budget has no room for. A read may still wait: it ends in the drain.
  void AnswerRevoked() {
    if (closed_ || phase_ == Phase::kClosing) return;
    if (continuing_) return Close();  // one write at a time: the 100 Continue is going out
    Refuse(503, /*note=*/false);
  }

  // The connection's deadline. One wait stays on the timer: a deadline moved later leaves it be
  // (when it fires before the deadline, it waits again for what is then due), and only a deadline
  // earlier than the wait arms it anew. A kept-alive connection thus touches its timer about once
  // per header time-out, not at every step of every request.
  void SetDeadline(Clock::time_point at) {
    deadline_ = at;
    if (waiting_ && timer_.expiry() <= at) return;
    Arm(at);
  }
  // No deadline while a handler runs: its time is its own, and its own calls have theirs.
  void ClearDeadline() { deadline_ = Clock::time_point::max(); }

  void Arm(Clock::time_point at) {
    timer_.expires_at(at);  // a wait still pending ends with operation_aborted
    waiting_ = true;
    timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;  // armed anew, or closed
      std::lock_guard lock(self->mu_);
      self->waiting_ = false;
      if (self->closed_ || self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline_) return self->Arm(self->deadline_);
      if (self->phase_ == Phase::kHandling) return self->Expire();
      self->Close();
    });
  }

  // Begins the next request: at once from bytes already read (a pipelined request), else after
  // the idle wait of a kept-alive connection.
  void ReadRequest() {
    if (!fresh_) {
      underWay_ = false;
      t_.conns.Idle(place_);  // answered: waiting for its next request
      // Bytes of it that came with the last one's are its own.
      if (buf_.size() > 0)
        place_.Moved().Note(static_cast<int64_t>(buf_.size()), admit::SteadyNow());
    }
    parser_ = std::make_unique<RequestParser>(t_.cfg.limits, &t_.budget, remote_, this);
    sentContinue_ = false;
    if (fresh_) {
      phase_ = Phase::kHeader;  // deadlines set at the accept
    } else if (buf_.size() > 0) {
      BeginRequest();
      return Process();
    } else {
      phase_ = Phase::kIdle;
      buf_.shrink_to_fit();  // an idle connection keeps no buffer
      SetDeadline(Clock::now() + Steady(t_.cfg.idleTimeout));
    }
    DoRead();
  }

  void BeginRequest() {
    const auto now = Clock::now();
    phase_ = Phase::kHeader;
    requestDeadline_ = now + Steady(t_.cfg.requestTimeout);
    SetDeadline(std::min(requestDeadline_, now + Steady(t_.cfg.headerTimeout)));
  }

  void DoRead() {
    const size_t room = buf_.max_size() - buf_.size();
    if (room == 0) {
      // The parser wants more than a header or a chunk's size line may take.
      return Refuse(parser_->is_header_done() ? 400 : 431);
    }
    reading_ = true;
    stream_.async_read_some(
        buf_.prepare(std::min(room, kReadStep)),
        [self = this->shared_from_this()](const boost::system::error_code& ec, size_t n) {
          std::lock_guard lock(self->mu_);
          self->OnRead(ec, n);
        });
  }

  void OnRead(const boost::system::error_code& ec, size_t n) {
    reading_ = false;
    if (closed_) return;
    if (phase_ == Phase::kClosing) return Drained(ec, n);  // answered while this read waited
    if (ec) return Close();  // the client went, or a deadline closed the socket
    buf_.commit(n);
    if (phase_ == Phase::kIdle) BeginRequest();
    Process();
  }

  void Process() {
    if (!underWay_ && buf_.size() > 0) {
      underWay_ = true;
      t_.conns.UnderWay(place_);
    }
    const auto data = buf_.data();
    const size_t used =
        parser_->Parse(std::string_view(static_cast<const char*>(data.data()), data.size()));
    buf_.consume(used);
    if (int status = parser_->Refusal()) {
      // Taken back to make room: answered as refused (BodyRevoked said why).
      if (parser_->Share().Revoked()) return Refuse(503, /*note=*/false);
      return Refuse(status);
    }
    if (parser_->is_done()) return Dispatch();
    if (parser_->is_header_done() && phase_ == Phase::kHeader) {
      phase_ = Phase::kBody;
      SetDeadline(requestDeadline_);
      if (parser_->ExpectsContinue() && !sentContinue_) {
        sentContinue_ = true;
        continuing_ = true;
        return asio::async_write(
            stream_, asio::buffer(kContinue.data(), kContinue.size()),
            [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
              std::lock_guard lock(self->mu_);
              self->continuing_ = false;
              if (self->closed_) return;
              if (ec) return self->Close();
              self->DoRead();
            });
      }
    }
    DoRead();
  }

  // A whole request goes to a worker. It waits for one until its deadline at most (then it is
  // answered 503 here, Expire); once a worker has it, the connection waits without a deadline.
  void Dispatch() {
    phase_ = Phase::kHandling;
    head_ = parser_->Head();
    job_.store(kQueued, std::memory_order_relaxed);
    SetDeadline(requestDeadline_);
    t_.conns.Working(place_);
    parser_->Request().remoteAddr = remote_;
    struct Job {
      std::shared_ptr<Session> session;
      std::unique_ptr<RequestParser> parser;
      typename Stream::executor_type executor;
      Transport::Impl& t;
    };
    auto job = std::make_shared<Job>(
        Job{this->shared_from_this(), std::move(parser_), stream_.get_executor(), t_});
    // The task holds the job alone, which the task's function keeps without an allocation.
    t_.Run([job] {
      Transport::Impl& t = job->t;
      {
        // Everything of the job leaves it here: once Done counts it, the transport may go,
        // and the executor and the session with it.
        auto session = std::move(job->session);
        auto parser = std::move(job->parser);
        auto executor = std::move(job->executor);
        if (!session->Claim()) {  // answered 503 meanwhile: its deadline passed first
          parser.reset();
          session.reset();
          t.Done();
          return;
        }
        bool keepAlive = false;
        int refusal = 0;
        std::string answer;
        {
          // What the handler logs goes out in one write, before its answer.
          log::HoldLines hold;
          try {
            answer = Handle(t.app, t.cfg.limits, *parser, &keepAlive, &refusal);
          } catch (...) {
            keepAlive = false;
            answer = RefusalResponse(500, t.app.ServerName(), parser->Head());
          }
          parser.reset();
        }
        if (refusal == 503) session->NoteBudget();
        // Written here when the socket takes it at once, with the connection's next read begun
        // from here too: the I/O thread is woken for the client's next bytes only.
        if (!session->WriteNow(answer, keepAlive)) {
          asio::post(executor, [session = std::move(session), answer = std::move(answer),
                                keepAlive]() mutable {
            std::lock_guard lock(session->mu_);
            session->Write(std::move(answer), keepAlive);
          });
        }
      }
      t.Done();
    });
  }

  // On a worker: the request is its, unless the I/O thread answered it first.
  bool Claim() {
    int queued = kQueued;
    return job_.compare_exchange_strong(queued, kTaken, std::memory_order_acq_rel);
  }
  // On the I/O thread, its deadline passed while the request was handed to the workers: still
  // waiting for one, it is answered 503; taken, its handler's time is its own.
  void Expire() {
    int queued = kQueued;
    if (!job_.compare_exchange_strong(queued, kExpired, std::memory_order_acq_rel)) {
      return ClearDeadline();
    }
    t_.Refused("requests that found no worker within their deadline",
               Sprintf("http: request from %s refused (503): no worker came free within "
                       "its deadline (etc.http.workers %d, etc.http.requestTimeout %v)",
                       remote_, t_.cfg.workers, t_.cfg.requestTimeout));
    Refuse(503, /*note=*/false);
  }

  // On the worker that ran the handler: sends a kept-alive connection's answer if the socket
  // takes all of it now, and goes on to the connection's next request; false (what was sent cut
  // off the answer) leaves the rest to Write on the I/O thread. While a handler runs nothing of
  // its connection is pending on the I/O thread but the timer's wait, which takes the lock.
  bool WriteNow(std::string& answer, bool keepAlive) {
    if constexpr (!std::is_same_v<Stream, CountedSocket>) {
      return false;  // TLS records are written by the stream, on the I/O thread
    } else {
      std::lock_guard lock(mu_);
      if (closed_ || !keepAlive) return false;
      const ssize_t n = ::send(Socket().native_handle(), answer.data(), answer.size(),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 || static_cast<size_t>(n) < answer.size()) {
        if (n > 0) answer.erase(0, static_cast<size_t>(n));
        return false;
      }
      fresh_ = false;
      ReadRequest();
      return true;
    }
  }

  void Write(std::string answer, bool keepAlive) {
    if (closed_) return;
    phase_ = Phase::kWriting;
    out_ = std::move(answer);
    // Until its client has read it the connection waits for the client, as one waiting for a
    // request does.
    t_.conns.Writing(place_);
    SetDeadline(Clock::now() + Steady(t_.cfg.requestTimeout));
    asio::async_write(
        stream_, asio::buffer(out_),
        [self = this->shared_from_this(), keepAlive](const boost::system::error_code& ec, size_t) {
          std::lock_guard lock(self->mu_);
          if (self->closed_) return;
          if (ec) return self->Close();
          std::string().swap(self->out_);
          if (!keepAlive) return self->Linger();
          self->fresh_ = false;
          self->ReadRequest();
        });
  }

  void NoteBudget() {
    auto [holder, held] = t_.budget.Largest();
    t_.Refused(
        "requests over etc.http.bodyBudget",
        Sprintf("http: request from %s refused (503): its body would pass etc.http.bodyBudget "
                "(%d bytes, %d an address)%s",
                remote_, t_.budget.Total(), t_.budget.PerAddress(),
                holder.empty() ? std::string()
                               : Sprintf("; %s holds the most (%d bytes)", holder, held)));
  }

  // The transport's own answer; the connection closes after it.
  void Refuse(int status, bool note = true) {
    if (status == 503 && note) NoteBudget();
    const bool head = parser_ ? parser_->Head() : head_;
    phase_ = Phase::kClosing;
    parser_.reset();
    out_ = RefusalResponse(status, t_.app.ServerName(), head);
    t_.conns.Writing(place_);
    SetDeadline(Clock::now() + Steady(t_.cfg.requestTimeout));
    asio::async_write(
        stream_, asio::buffer(out_),
        [self = this->shared_from_this()](const boost::system::error_code& ec, size_t) {
          std::lock_guard lock(self->mu_);
          if (self->closed_) return;
          if (ec) return self->Close();
          self->Linger();
        });
  }

  // Ends sending, then reads and drops what the client still sends until it closes, for a
  // short while at most. At the cap it goes first.
  void Linger() {
    phase_ = Phase::kClosing;
    lingering_ = true;
    t_.conns.Lingering(place_);
    boost::system::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_send, ignored);
    buf_.clear();
    SetDeadline(Clock::now() + kLinger);
    if (!reading_) Drain();
  }
  void Drain() {
    if (drainLeft_ == 0) return;  // enough: the deadline closes it
    reading_ = true;
    Socket().async_read_some(
        buf_.prepare(std::min(buf_.max_size(), kReadStep)),
        [self = this->shared_from_this()](const boost::system::error_code& ec, size_t n) {
          std::lock_guard lock(self->mu_);
          self->reading_ = false;
          if (!self->closed_) self->Drained(ec, n);
        });
  }
  // Bytes the client sent once its request was refused or answered for the last time: dropped.
  // A read still under way when the answer was made ends here too.
  void Drained(const boost::system::error_code& ec, size_t n) {
    if (ec) {
      if (lingering_) Close();  // else the answer is still going out: Linger reads again
      return;
    }
    drainLeft_ -= std::min(drainLeft_, n);
    if (lingering_) Drain();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    phase_ = Phase::kClosing;
    timer_.cancel();
    // Out of the count before the descriptor goes: nothing asks a descriptor another connection
    // may hold next, and the cap has the place at once.
    place_.Release();
    boost::system::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
    t_.Freed();
  }

  Transport::Impl& t_;
  admit::Place place_;  // in the cap on connections, from Enter until Close
  // Taken by every completion of the connection and by the worker that writes its answer: the
  // connection is the I/O thread's but while a worker hands it back. Recursive: workers that can
  // start no thread run the handler, and so the write, on the thread that dispatched it.
  std::recursive_mutex mu_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buf_;
  std::unique_ptr<RequestParser> parser_;
  std::string remote_;
  std::string out_;  // the answer being written
  Phase phase_ = Phase::kHeader;
  Clock::time_point requestDeadline_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool waiting_ = false;  // a wait is on the timer (or its end is on its way)
  bool fresh_ = true;     // no request answered yet
  bool sentContinue_ = false;
  bool continuing_ = false;          // the 100 Continue is being written
  bool underWay_ = false;            // bytes of the current request came
  bool head_ = false;                // the request handed to the workers is a HEAD request
  bool reading_ = false;             // a read waits on the socket
  bool lingering_ = false;           // the last answer is out
  size_t drainLeft_ = kLingerBytes;  // what is still read and dropped after it
  // The request handed to the workers: waiting for one, taken by one, or answered 503 here
  // because none came before its deadline.
  enum : int { kQueued, kTaken, kExpired };
  std::atomic<int> job_{kTaken};
  bool closed_ = false;
};

}  // namespace

void Transport::Impl::Accept() {
  acceptor->async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
    if (stopped.load() || ec == asio::error::operation_aborted) return;
    if (ec) return Backoff(ec);
    TakeWaiting();
  });
}

// The connections waiting are taken a batch at a time: taken one a turn of the first I/O thread's
// loop, behind the handlers of its busy connections, they queued up under a flood of new ones and
// a client waited seconds to be taken. Past a batch the rest are taken on the next turn: the
// listener's readiness was reported for them already, and a wait would last until the next one
// comes.
void Transport::Impl::TakeWaiting() {
  boost::system::error_code ec;
  for (size_t n = 0; n < kAcceptBatch; ++n) {
    IoThread& next = *io[nextIo % io.size()];
    tcp::socket socket = acceptor->accept(next.ioc, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Accept();
    if (ec == asio::error::connection_aborted) continue;
    if (ec) return Backoff(ec);
    ++nextIo;
    try {
      Take(std::move(socket));
    } catch (...) {
      // Even its refusal failed (no memory): the listener goes on.
    }
  }
  asio::post(io.front()->ioc, [this] {
    if (!stopped.load()) TakeWaiting();
  });
}

void Transport::Impl::Backoff(const boost::system::error_code& ec) {
  Refused("failed accepts", Sprintf("http: accept failed: %v", ec.message()));
  // Out of descriptors: rather than leave those waiting in the listen queue until one comes
  // free, one held by a connection closing, silent or crawling is closed,
  // and the connections waiting are taken as soon as it has gone.
  if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
    for (const admit::Evicted& victim : conns.ShedForDescriptor()) {
      Refused("connections closed for a descriptor",
              Sprintf("http: connection from %s closed: no descriptor was left to "
                      "accept with (RLIMIT_NOFILE)",
                      victim.address));
      starved.store(true);
    }
  }
  backoff->expires_after(kAcceptBackoff);
  backoff->async_wait([this](const boost::system::error_code&) {
    if (stopped.load()) return;
    starved.store(false);
    TakeWaiting();
  });
}

void Transport::Impl::Take(tcp::socket socket) {
  boost::system::error_code ignored;
  auto remote = socket.remote_endpoint(ignored);
  std::string ip = ignored ? std::string() : remote.address().to_string();
  // Whatever the set-up throws (no memory, a TLS stream that cannot be made) ends this
  // connection alone: it was never counted, or its place goes with its session.
  try {
    socket.set_option(tcp::no_delay(true), ignored);
    LimitUnsent(socket);
    if (cfg.onSetUp) cfg.onSetUp(ip);
    if (tls) {
      Admit(std::make_shared<Session<asio::ssl::stream<CountedSocket>>>(
                *this, asio::ssl::stream<CountedSocket>(std::move(socket), *tls), ip),
            ip);
    } else {
      Admit(std::make_shared<Session<CountedSocket>>(*this, CountedSocket(std::move(socket)), ip),
            ip);
    }
  } catch (...) {
    xcall::Failure f = xcall::CurrentFailure();
    Refused("connections whose set-up failed",
            Sprintf("http: connection from %s closed: its set-up failed: %v", ip,
                    f.err ? f.err.Text() : f.value));
  }
}

template <class S>
void Transport::Impl::Admit(std::shared_ptr<S> s, const std::string& ip) {
  Conns::Admitted in = conns.Admit(ip, s.get());
  switch (in.verdict) {
    case Conns::Admission::kIn:
      break;
    case Conns::Admission::kPerIP:
      Refused("connections over etc.http.maxConnsPerIP",
              Sprintf("http: connection from %s refused: it holds %d connections "
                      "(etc.http.maxConnsPerIP)",
                      ip, conns.PerIPLimit()));
      return;  // its socket closes with the session
    case Conns::Admission::kFull:
      Refused("connections at etc.http.maxConns",
              Sprintf("http: connection from %s refused: %d connections open, none to "
                      "close for it (etc.http.maxConns)",
                      ip, cfg.maxConns));
      return;
  }
  for (const admit::Evicted& victim : in.evicted) {
    Refused("connections closed at etc.http.maxConns",
            Sprintf("http: connection from %s closed for a new one: %d connections "
                    "open (etc.http.maxConns)",
                    victim.address, cfg.maxConns));
  }
  s->Enter(std::move(in.place));
  s->Start();
}

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::pair<std::unique_ptr<Transport>, Error> Transport::Listen(App& app, TransportConfig cfg,
                                                               const std::string& addr) {
  auto impl = std::make_unique<Impl>(app, std::move(cfg));
  auto fail = [&](const std::string& op, const std::string& text) {
    return std::pair<std::unique_ptr<Transport>, Error>{
        nullptr, errors::New("listen tcp " + addr + ": " + op + (op.empty() ? "" : ": ") + text)};
  };
  if (!impl->cfg.certFile.empty() && !impl->cfg.keyFile.empty()) {
    boost::system::error_code ec;
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1,
                    ec);
    ctx.use_certificate_chain_file(impl->cfg.certFile, ec);
    if (!ec) ctx.use_private_key_file(impl->cfg.keyFile, asio::ssl::context::pem, ec);
    if (ec) {
      return {nullptr, errors::New("tls: failed to load certificate or key: " + impl->cfg.certFile +
                                   ", " + impl->cfg.keyFile)};
    }
    impl->tls.emplace(std::move(ctx));
  }
  auto [host, portText, serr] = net::SplitHostPort(addr);
  if (serr) return {nullptr, serr};
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  char* end = nullptr;
  long port = std::strtol(portText.c_str(), &end, 10);
  if (ec || portText.empty() || *end != '\0' || port < 0 || port > 65535) {
    return fail("", "invalid address");
  }
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  tcp::acceptor& acceptor = *impl->acceptor;
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket", Lowered(ec));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail("bind", Lowered(ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", Lowered(ec));
  acceptor.non_blocking(true, ec);
  if (ec) return fail("listen", Lowered(ec));
  impl->port = acceptor.local_endpoint(ec).port();

  Impl* im = impl.get();
  asio::post(im->io.front()->ioc, [im] { im->Accept(); });
  for (auto& t : im->io) {
    IoThread* io = t.get();
    io->work.emplace(asio::make_work_guard(io->ioc));
    io->thread = std::thread([io] {
      for (;;) {
        try {
          io->ioc.run();
          return;
        } catch (...) {
          xcall::Failure f = xcall::CurrentFailure();
          log::Errorf("http: I/O thread recovered from a failure: %v",
                      f.err ? f.err.Text() : f.value);
        }
      }
    });
  }
  return {std::unique_ptr<Transport>(new Transport(std::move(impl))), nullptr};
}

void Transport::Stop() {
  Impl& im = *impl_;
  if (im.stopped.exchange(true)) return;
  for (auto& io : im.io) {
    io->work.reset();
    io->ioc.stop();
  }
  for (auto& io : im.io) {
    if (io->thread.joinable()) io->thread.join();
  }
  boost::system::error_code ignored;
  im.acceptor->close(ignored);
  im.backoff->cancel();
  im.workers.Release();
  im.WaitIdle();
}

Transport::~Transport() {
  if (impl_) Stop();
}

int Transport::Port() const { return impl_->port; }

}  // namespace tarn::http
