// The link client's connections and their shared parts, for the client's own sources: dial,
// the ordered ring and the writer, the pending calls, and the client itself.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <asio/bind_executor.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <bit>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "tarn/core/net/net.h"
#include "tarn/errors/errors.h"
#include "tarn/internal/transporter/internal/client/client.h"
#include "tarn/internal/transporter/internal/codes/codes.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::transporter::client {

namespace proto = protocol;
using asio::ip::tcp;
using Steady = std::chrono::steady_clock;

constexpr size_t kReadBuffer = 64 << 10;
constexpr size_t kMaxFrames = 1024;  // frames in one write
constexpr int kPartitions = 20;
constexpr uint64_t kHandshakeSeq = 1;
// An ordered queue's slots are allocated for its bound, up to this many.
constexpr size_t kMaxSlots = size_t{1} << 20;
constexpr uint64_t kPrefetchSlots = 8;
constexpr int kFillSpins = 64;

constexpr size_t kPrefetchFrames = 4;
// A flush writes from the sender's thread only while at most kFlushInline frames wait; it takes
// at most kFlushFrames of them, in at most kFlushPieces pieces (one sendmsg).
constexpr uint64_t kFlushInline = 1;
constexpr size_t kFlushFrames = 256;
constexpr size_t kFlushPieces = IOV_MAX < 1024 ? IOV_MAX : 1024;

// Fetches a frame's fields and inline head into this core's cache, to be written (the frame
// goes back to the free list from here).
inline void PrefetchFrame(const proto::Frame* f) {
  if (!f) return;
  const char* p = reinterpret_cast<const char*>(f);
  for (size_t i = 0; i < sizeof(proto::Frame); i += 64) __builtin_prefetch(p + i, 1);
}

inline void Pause() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

enum : int { kClosed = 0, kOpen = 1, kHung = 2 };

// One call waiting for its reply.
struct CallState {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  Reply reply;
  Error err;
  std::atomic<int> conn{-1};           // the connection whose writer sent it
  std::atomic<bool> abandoned{false};  // the caller stopped waiting

  void Finish(Reply r, Error e) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      reply = std::move(r);
      err = std::move(e);
    }
    cv.notify_all();
  }
};

struct Item {
  proto::FramePtr frame;
  uint64_t seq = 0;
  std::shared_ptr<CallState> call;
  bool ordered = false;  // taken from a connection's ordered queue: counts against its bound
};

// A slot of an ordered queue; seq is its position plus one once the item at that position is in.
struct Slot {
  std::atomic<uint64_t> seq{0};
  Item item;
};

inline std::string Seconds(Steady::time_point t) {
  auto sys = std::chrono::system_clock::now() - (Steady::now() - t);
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count());
}

class Conn;

struct Held;
// The held-back wakes of this thread (see HeldWakes); null while none is active.
extern thread_local constinit Held* tlHeld;
void Hold(Held* held, Conn* c);
bool Holds(const Held* held, const Conn* c);
void FlushHeld(Held* s);
// Makes the cluster's HeldWakes hold this client's wakes (once per process).
void RegisterHeldWakes();

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Options opts;
  io::Loop* loop = nullptr;  // held by its owner (see the server)
  io::Executor exec;
  std::vector<std::shared_ptr<Conn>> conns;  // fixed after Establish
  std::atomic<bool> closed{true};
  std::atomic<int> alive{0};  // connections not yet closed
  std::atomic<bool> established{false};
  std::atomic<bool> handlerCalled{false};

  // Shared queue. Lock order: a connection's mu, then smu; never the other way round.
  std::mutex smu;
  io::Ring<Item> sq;
  // sq's size, set under smu: a writer looks at it without the lock.
  std::atomic<size_t> sqn{0};
  std::condition_variable_any room;  // waits for space in a queue (with smu or a conn's mu)
  std::atomic<size_t> rr{0};

  struct Partition {
    std::mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<CallState>> calls;
  };
  std::array<Partition, kPartitions> pending;

  Partition& part(uint64_t seq) { return pending[seq % kPartitions]; }
  void store(uint64_t seq, std::shared_ptr<CallState> c) {
    auto& p = part(seq);
    std::lock_guard lock(p.mu);
    p.calls[seq] = std::move(c);
  }
  std::shared_ptr<CallState> extract(uint64_t seq) {
    auto& p = part(seq);
    std::lock_guard lock(p.mu);
    auto it = p.calls.find(seq);
    if (it == p.calls.end()) return nullptr;
    auto c = std::move(it->second);
    p.calls.erase(it);
    return c;
  }
  void remove(uint64_t seq, const CallState* c) {
    auto& p = part(seq);
    std::lock_guard lock(p.mu);
    auto it = p.calls.find(seq);
    if (it != p.calls.end() && it->second.get() == c) p.calls.erase(it);
  }
  // Fails at once the calls a lost socket can no longer answer (all of them with idx -1).
  void failPending(int idx, const Error& err) {
    for (auto& p : pending) {
      std::vector<std::shared_ptr<CallState>> hit;
      {
        std::lock_guard lock(p.mu);
        for (auto it = p.calls.begin(); it != p.calls.end();) {
          if (idx < 0 || it->second->conn.load() == idx) {
            hit.push_back(std::move(it->second));
            it = p.calls.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto& c : hit) c->Finish({}, err);
    }
  }

  void kick();
  bool sendNow(Item& item);
  void connClosed();
  Conn* pick(const Key& key, Error& err, bool retry);
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Client::Impl* cli, int idx)
      : cli_(cli),
        hold_(cli->shared_from_this()),
        idx_(idx),
        strand_(asio::make_strand(cli->loop->Context())),
        sock_(strand_),
        timer_(strand_),
        dialTimer_(strand_),
        resolver_(strand_),
        splitter_(cli->opts.MaxFrameSize),
        limit_(std::min(cli->opts.OrderedQueue, kMaxSlots)) {
    rbuf_.resize(kReadBuffer);
  }

  int State() const { return state_.load(std::memory_order_acquire); }

  // Dials up to three times, then handshakes, all on the loop; done(error) runs on the loop once
  // it is over. A failed dial closes the connection.
  void Dial(std::function<void(Error)> done) {
    post([done = std::move(done)](Conn& c) mutable {
      c.dialDone_ = std::move(done);
      c.attempt_ = 0;
      c.backoff_ = std::chrono::milliseconds(5);
      c.resolve();
    });
  }
  void Hang();
  void Close();

  // Queues an item on this connection's ordered queue, waiting for room up to the call time-out.
  // The writer's wake-up of a frame without a call waits for the thread's HeldWakes, if any.
  //
  // A sender takes a position without a lock and fills its slot; only a sender that finds the
  // writer idle takes the lock, to wake it.
  Error Enqueue(Item item);

  // Sends a call on an idle connection straight from the caller's thread, so that it leaves
  // without waking a loop thread first; false (the item untouched) when the writer is busy or not
  // ready, or the socket took nothing. What the socket does not take at once goes to the writer,
  // which writes the rest first.
  bool SendNow(Item& item);

  // Writes what the queue holds from the caller's thread when the writer is idle, with one
  // non-blocking write, so that the frames leave without waking a loop thread; false when the
  // writer should be woken instead (not ready, a heartbeat due). What the socket does not take
  // goes to the writer, which writes it before anything queued later.
  bool FlushNow();

  // Starts the writer if it is idle; false when it is busy or not ready.
  bool Kick() {
    std::unique_lock lock(mu_);
    if (!ready_ || writing_.exchange(true)) return false;
    lock.unlock();
    post([](Conn& c) { c.write(); });
    return true;
  }

 private:
  template <class F>
  void post(F f) {
    asio::post(strand_, [self = shared_from_this(), f = std::move(f)]() mutable { f(*self); });
  }

  void touch() { last_.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Steady::time_point last() const {
    return Steady::time_point(Steady::duration(last_.load(std::memory_order_relaxed)));
  }

  // The dial, step by step on the strand.
  void resolve();
  void attempt();
  void connected();
  void handshakeDone(Error err);
  void dialFailed(Error err, bool logDial);

  void read(uint64_t gen);
  void onRead(uint64_t gen, asio::error_code ec, size_t n);
  void write();
  void release();
  void onWrite(uint64_t gen, asio::error_code ec);
  void tick(uint64_t gen);
  void dropSocket();

  // Gives back n places (frames written or dropped, positions given up) and wakes the senders
  // waiting for room.
  void unqueue(size_t n) {
    if (n == 0) return;
    freed_.fetch_add(n);
    if (waiters_.load() > 0) {
      // A waiter looks at the count and starts its wait under wmu_: once we had wmu_, it waits.
      { std::lock_guard lock(wmu_); }
      room_.notify_all();
    }
  }
  // Allocates the queue on first use.
  Slot* allocRing();
  // The slow road of Enqueue: waits until position pos is inside the bound. On failure the
  // position is given up.
  Error waitRoom(uint64_t pos);
  // A queue without room for even one frame: waits out the call time-out or the close.
  Error waitNoRoom();
  // Gives up position pos: the writer passes over it. The positions given up are kept
  // smallest first: none is below head_ (the writer never passes a position that is neither
  // filled nor given up), so the writer looks only at the smallest, however many senders gave
  // up while the connection was stuck.
  void giveUp(uint64_t pos) {
    std::lock_guard lock(skmu_);
    skips_.push_back(pos);
    std::push_heap(skips_.begin(), skips_.end(), std::greater<>());
    skipsN_.store(skips_.size());
  }
  // Under mu_: whether position pos was given up; if so it is forgotten.
  bool takeSkip(uint64_t pos) {
    if (skipsN_.load() == 0) return false;
    std::lock_guard lock(skmu_);
    if (skips_.empty() || skips_.front() != pos) return false;
    std::pop_heap(skips_.begin(), skips_.end(), std::greater<>());
    skips_.pop_back();
    skipsN_.store(skips_.size());
    return true;
  }
  bool isSkip(uint64_t pos) {
    if (skipsN_.load() == 0) return false;
    std::lock_guard lock(skmu_);
    return !skips_.empty() && skips_.front() == pos;
  }
  // Wakes the writer for a frame just queued, or holds the wake back for the thread.
  void wake(Held* held);
  // Under mu_: whether the next position is filled or given up.
  bool nextIn() {
    Slot* ring = ring_.load(std::memory_order_relaxed);
    return (ring && ring[head_ & mask_].seq.load() == head_ + 1) || isSkip(head_);
  }
  // Under mu_: moves what the queue holds, in order, to the end of out, passing over positions
  // given up.
  size_t takeLocked(std::vector<Item>& out, size_t max = SIZE_MAX);
  // Once closed, not under mu_: takes what the queue holds, the rest of a partial write
  // included. A sender that took its position before the close fills its slot without a lock at
  // once, or, waiting for room, wakes and gives its position up.
  void drain(std::vector<Item>& out);
  static void failDropped(std::vector<Item>& dropped) {
    for (Item& it : dropped) {
      if (it.call) it.call->Finish({}, errors::ErrServerClosed);
    }
    dropped.clear();
  }

  Client::Impl* cli_;
  std::shared_ptr<Client::Impl> hold_;  // the client lives while any connection work runs
  std::atomic<int> idx_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::socket sock_;
  asio::steady_timer timer_;      // heartbeat ticks
  asio::steady_timer dialTimer_;  // a dial attempt, the back-off, the handshake
  tcp::resolver resolver_;
  proto::Splitter splitter_;
  std::atomic<int> state_{kHung};
  std::atomic<int64_t> last_{0};
  std::atomic<uint64_t> gen_{0};  // socket generation; stale completions see another one

  // Dialling (strand).
  std::function<void(Error)> dialDone_;
  int attempt_ = 0;
  std::chrono::milliseconds backoff_{5};
  tcp::resolver::results_type endpoints_;
  bool handshaking_ = false;
  std::string local_;  // this end's address, for the log

  // Read side (strand).
  std::vector<uint8_t> rbuf_;
  size_t start_ = 0, end_ = 0;

  // Write side. What senders touch sits on lines of its own, apart from the read side and from
  // what the writer updates for every frame it gathers.
  alignas(64) std::mutex mu_;
  bool ready_ = false;         // the writer may run: open and handshaken
  bool inWrite_ = false;       // strand: an async_write is in flight
  bool beat_ = false;          // a heartbeat is due
  bool beatInFlight_ = false;  // strand: the write in flight carries one
  // The rest of a call a caller's SendNow began, of which skip_ bytes were written: it goes out
  // next, whole or not at all.
  bool hasPartial_ = false;
  size_t skip_ = 0;
  Item partial_;
  // Frames a flush on a sender's thread took from the queue and the socket did not take at all:
  // the writer writes them after partial_ and before anything still queued.
  std::vector<Item> left_;
  // A flush's frames and pieces (under mu_), kept from one flush to the next.
  std::vector<Item> flush_;
  std::vector<size_t> lens_;
  std::vector<iovec> iov_;
  // The ordered queue: a ring of slots that senders fill without a lock (a position from
  // tail_) and the writer empties under mu_, from head_, in order. Every position holds a place
  // against the bound until it is given back (freed_ counts those): a frame once written or
  // dropped, a position given up once the writer passed it. A position may be filled only while
  // fewer than the bound of those before it hold a place, so what waits in the ring and what
  // the writer took and has not released never exceed the bound.
  const size_t limit_;
  size_t mask_ = 0;  // set before ring_
  std::atomic<Slot*> ring_{nullptr};
  std::unique_ptr<Slot[]> slots_;
  uint64_t head_ = 0;                             // under mu_
  alignas(64) std::atomic<bool> writing_{false};  // a write is in flight or scheduled
  alignas(64) std::atomic<uint64_t> freed_{0};
  std::atomic<size_t> waiters_{0};  // senders waiting for room
  alignas(64) std::atomic<uint64_t> tail_{0};
  // Senders waiting for room (waitRoom), and the positions given up that the writer has not
  // passed yet. Lock order: mu_, then wmu_ or skmu_.
  std::mutex wmu_;
  std::condition_variable room_;
  std::mutex skmu_;
  std::vector<uint64_t> skips_;
  std::atomic<size_t> skipsN_{0};
  // Strand: what the writer took; [sent_, next_) is the write in flight, [next_, end) waits for
  // the next one.
  alignas(64) std::vector<Item> taken_;
  size_t sent_ = 0, next_ = 0;
  io::Gather gather_;  // strand

  friend struct Client::Impl;
  friend class Client;
};

struct Held {
  std::vector<std::shared_ptr<Conn>> conns;  // each once
  Steady::time_point first;                  // when the first of them was held back
};

}  // namespace tarn::transporter::client
