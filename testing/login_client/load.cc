/*
 * Drives HTTP POST load over many connections at once and gathers counts and latencies into one
 * result. Run starts the threads and holds the request counter and first failure that the
 * connections share; a Conn moves through Connect, Next, Send and Read as asynchronous steps until
 * it retires through Done. A Conn's handlers run on its own strand, so its fields need no lock,
 * while what the connections change in Run is atomic or guarded by mu. Go adds up the counters
 * only after the threads are joined.
 */
#include "testing/login_client/load.h"

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace login_client {

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// Case-insensitive search for a header's value in a header block ("\r\nname: value").
std::string_view Header(std::string_view head, std::string_view name) {
  // name must be lower case, since only the letters of head are lowered for the comparison.
  // Starting after a line break skips the status line, and a missing header gives an empty view.
  for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at)) {
    at += 2;
    if (head.size() - at <= name.size() || head[at + name.size()] != ':') continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(head[at + i])) == name[i];
    }
    if (!same) continue;
    size_t from = at + name.size() + 1;
    while (from < head.size() && head[from] == ' ') ++from;
    size_t to = head.find("\r\n", from);
    return head.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
  }
  return {};
}

class Run;

// One connection: its socket and timer on a strand of their own, one request at a time.
class Conn {
 public:
  Conn(Run& run, asio::io_context& io, int index);
  void Start();
  // Posted to the strand so that it can't run beside a handler. Closing the socket and cancelling
  // the timer end the pending step, whose handler then sees closing_ and calls Done.
  void Close() {
    asio::post(strand_, [this] {
      closing_ = true;
      asio::error_code ec;
      sock_.close(ec);
      timer_.cancel();
    });
  }

  // Written on the strand and read by Go once the threads have ended, hence plain integers.
  int64_t ok = 0, failed = 0;
  std::vector<double> latencyMs;

 private:
  void Connect();
  void Next();
  void Send();
  void Read();
  // Takes a whole reply off the front of in_; false while it is incomplete.
  bool TakeReply(int* status, std::string_view* body, bool* close, size_t* used);
  void Fail(const std::string& why, bool reconnect);
  void Done();

  Run& run_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  Clock::duration interval_{};  // open loop: between this connection's requests
  Clock::time_point due_{};     // when the request in flight was due (or sent)
  std::string out_, in_;
  std::array<char, 16384> buf_;
  bool connected_ = false, closing_ = false, done_ = false, inFlight_ = false;
};

class Run {
 public:
  explicit Run(const LoadOptions& o) : opts(o) {}

  LoadResult Go() {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    // The Conn constructor reads start for its first due time, so it must be set before the
    // connections are made.
    start = Clock::now();
    end = start + opts.duration;
    const int n = std::max(1, opts.connections);
    // Set before any Conn starts: each one that retires takes one off, and 0 ends the waits below.
    active = n;
    for (int i = 0; i < n; ++i) conns.push_back(std::make_unique<Conn>(*this, io, i));
    for (auto& c : conns) c->Start();
    std::vector<std::thread> threads;
    for (int i = 0; i < std::max(1, opts.threads); ++i) threads.emplace_back([&io] { io.run(); });
    {
      std::unique_lock lock(mu);
      // Returns early once all connections have retired, as they do when maxRequests is reached.
      // The timeout runs from end, not from each request's own send.
      cv.wait_until(lock, end + opts.timeout, [&] { return active == 0; });
    }
    const Clock::time_point stopped = Clock::now();
    // Whatever is still waiting for its reply now fails.
    for (auto& c : conns) c->Close();
    {
      std::unique_lock lock(mu);
      // Gives the posted closes time to reach Done, which counts an unanswered request as failed.
      // io.stop() then lets the threads end even if a handler is left.
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return active == 0; });
    }
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();

    LoadResult r;
    for (auto& c : conns) {
      r.ok += c->ok;
      r.failed += c->failed;
      r.latencyMs.insert(r.latencyMs.end(), c->latencyMs.begin(), c->latencyMs.end());
    }
    std::sort(r.latencyMs.begin(), r.latencyMs.end());
    // lastReply moves only on good replies. A last good reply 5.2 s after start and a stop at 5.3
    // s give 5.2 seconds; without a good reply the stop time is used, and min cuts off one that
    // came in after the stop.
    const Clock::time_point last = lastReply.load();
    r.seconds = std::chrono::duration<double>(
                    (last == Clock::time_point{} ? stopped : std::min(stopped, last)) - start)
                    .count();
    r.firstFailure = firstFailure;
    conns.clear();  // their sockets and timers before the context they belong to
    return r;
  }

  void Failure(const std::string& why) {
    std::lock_guard lock(mu);
    if (firstFailure.empty()) firstFailure = why;
  }
  void Finished() {
    std::lock_guard lock(mu);
    if (--active == 0) cv.notify_all();
  }

  const LoadOptions& opts;
  Clock::time_point start, end;
  std::atomic<uint64_t> next{0};
  std::atomic<Clock::time_point> lastReply{Clock::time_point{}};
  std::vector<std::unique_ptr<Conn>> conns;
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  std::string firstFailure;
};

Conn::Conn(Run& run, asio::io_context& io, int index)
    : run_(run), strand_(asio::make_strand(io)), sock_(strand_), timer_(strand_) {
  if (run.opts.rate > 0) {
    // A rate of 1000 over 50 connections is 20 a second each, so interval_ is 50 ms and the first
    // request falls due within the first 50 ms. The seed depends on index alone, which repeats the
    // same spread in each run.
    const double perConn = run.opts.rate / std::max(1, run.opts.connections);
    interval_ =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / perConn));
    // Spread the connections' first requests over one interval.
    std::mt19937_64 rng(static_cast<uint64_t>(index) * 7919 + 17);
    due_ = run.start + std::chrono::duration_cast<Clock::duration>(
                           interval_ * std::uniform_real_distribution<double>(0, 1)(rng));
  } else {
    due_ = run.start;
  }
  latencyMs.reserve(1024);
}

void Conn::Start() {
  asio::post(strand_, [this] { Connect(); });
}

void Conn::Connect() {
  connected_ = false;
  asio::error_code ec;
  sock_.close(ec);
  sock_ = tcp::socket(strand_);
  // host must be a numeric address, because make_address looks up no names.
  tcp::endpoint ep(asio::ip::make_address(run_.opts.host, ec),
                   static_cast<uint16_t>(run_.opts.port));
  sock_.async_connect(ep, [this](const asio::error_code& err) {
    if (closing_) return Done();
    // A failed connect isn't tried again: it counts as one failure and retires the connection.
    if (err) return Fail("connect: " + err.message(), false);
    sock_.set_option(tcp::no_delay(true));
    connected_ = true;
    Next();
  });
}

void Conn::Next() {
  if (closing_) return Done();
  const auto now = Clock::now();
  if (run_.opts.rate <= 0) {
    if (now >= run_.end) return Done();
    due_ = now;
    return Send();
  }
  // The end is compared with due_, not now, so a request due in time is sent even when late. With
  // a 50 ms interval, a request due at 100 ms and answered at 180 ms leaves the next due at 150
  // ms: that one goes out at once, with 30 ms already on its latency.
  if (due_ >= run_.end) return Done();
  if (due_ <= now) return Send();
  timer_.expires_at(due_);
  timer_.async_wait([this](const asio::error_code& err) {
    if (err || closing_) return Done();
    Send();
  });
}

void Conn::Send() {
  // Draws a number unique over all connections; relaxed order is enough because no other data
  // depends on it. With maxRequests 100, numbers 0 to 99 are sent and a connection that draws 100
  // or more retires.
  const uint64_t i = run_.next.fetch_add(1, std::memory_order_relaxed);
  if (run_.opts.maxRequests > 0 && i >= run_.opts.maxRequests) return Done();
  const std::string& body = run_.opts.request(i);
  out_.clear();
  out_.append("POST ").append(run_.opts.path).append(" HTTP/1.1\r\nHost: ").append(run_.opts.host);
  out_.append("\r\nContent-Type: application/json\r\nContent-Length: ");
  out_.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  // Set only after the limit check, or Done would count a request that was never sent.
  inFlight_ = true;
  // out_ is a member because asio's buffer only refers to its bytes, which must last until the
  // write completes.
  asio::async_write(sock_, asio::buffer(out_), [this](const asio::error_code& err, size_t) {
    if (closing_) return Done();
    if (err) return Fail("write: " + err.message(), true);
    Read();
  });
}

void Conn::Read() {
  sock_.async_read_some(asio::buffer(buf_), [this](const asio::error_code& err, size_t n) {
    if (closing_) return Done();
    if (err) return Fail("read: " + err.message(), true);
    in_.append(buf_.data(), n);
    int status = 0;
    std::string_view body;
    bool close = false;
    size_t used = 0;
    // A reply may come in pieces, so in_ grows until a whole one is there. body then points into
    // in_ and holds only until in_ is erased or cleared.
    if (!TakeReply(&status, &body, &close, &used)) return Read();
    const auto now = Clock::now();
    inFlight_ = false;
    if (status != 200) {
      Fail("status " + std::to_string(status) + ": " + std::string(body.substr(0, 200)), close);
    } else if (run_.opts.check && !run_.opts.check(body)) {
      Fail("refused reply: " + std::string(body.substr(0, 300)), close);
    } else {
      ++ok;
      latencyMs.push_back(std::chrono::duration<double, std::milli>(now - due_).count());
      auto last = run_.lastReply.load(std::memory_order_relaxed);
      // Keeps the latest time over all threads: a failed exchange reloads last, and the loop stops
      // once a time at least as late is stored.
      while (last < now && !run_.lastReply.compare_exchange_weak(last, now)) {
      }
      in_.erase(0, used);
      due_ += interval_;
      if (close) return Connect();
      Next();
      return;
    }
  });
}

bool Conn::TakeReply(int* status, std::string_view* body, bool* close, size_t* used) {
  std::string_view all = in_;
  size_t headEnd = all.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return false;
  std::string_view head = all.substr(0, headEnd + 2);
  // "HTTP/1.1 200 OK"
  if (head.size() < 12) return false;
  // The status digits are bytes 9 to 11 of the first line. If they aren't digits, status keeps the
  // caller's 0 and the reply fails as not 200.
  std::from_chars(head.data() + 9, head.data() + 12, *status);
  size_t length = 0;
  // Without a Content-Length the length stays 0 and the reply is taken to end with its head.
  std::string_view cl = Header(head, "content-length");
  std::from_chars(cl.data(), cl.data() + cl.size(), length);
  // With headEnd at 80 and a length of 20, the reply is whole at 80 + 4 + 20 = 104 bytes.
  if (all.size() < headEnd + 4 + length) return false;
  *body = all.substr(headEnd + 4, length);
  std::string_view conn = Header(head, "connection");
  *close = conn.size() == 5 && std::tolower(static_cast<unsigned char>(conn[0])) == 'c';
  *used = headEnd + 4 + length;
  return true;
}

// Clearing inFlight_ keeps Done from counting the same request twice. due_ still moves on, so a
// failed request uses up its slot in the schedule.
void Conn::Fail(const std::string& why, bool reconnect) {
  ++failed;
  inFlight_ = false;
  run_.Failure(why);
  in_.clear();
  due_ += interval_;
  if (!reconnect || Clock::now() >= run_.end) return Done();
  Connect();
}

// Several handlers can lead here, but done_ lets Finished run once per connection; a second call
// would bring active to 0 while others still run.
void Conn::Done() {
  if (done_) return;
  if (inFlight_) {
    // Closed while a request waited for its reply.
    ++failed;
    inFlight_ = false;
    run_.Failure("no reply in time");
  }
  done_ = true;
  asio::error_code ec;
  sock_.close(ec);
  run_.Finished();
}

}  // namespace

// Relies on the sort in Go. Ten samples and q 0.5 pick index 5; q 1 gives 10, which is cut to the
// last index, 9.
double LoadResult::Quantile(double q) const {
  if (latencyMs.empty()) return 0;
  size_t i = static_cast<size_t>(q * static_cast<double>(latencyMs.size()));
  return latencyMs[std::min(i, latencyMs.size() - 1)];
}

LoadResult RunLoad(const LoadOptions& opts) { return Run(opts).Go(); }

}  // namespace login_client
