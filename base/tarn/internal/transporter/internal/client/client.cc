#include "tarn/internal/transporter/internal/client/client.h"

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
#include "tarn/internal/transporter/internal/codes/codes.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::transporter::client {

const Error ErrDeadlineExceeded = errors::New("context deadline exceeded");

namespace proto = protocol;
using asio::ip::tcp;
using Steady = std::chrono::steady_clock;

namespace {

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

std::string Seconds(Steady::time_point t) {
  auto sys = std::chrono::system_clock::now() - (Steady::now() - t);
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count());
}

}  // namespace

class Conn;

// The held-back wakes of this thread (see HeldWakes); null while none is active.
static thread_local HeldWakes::State* tlHeld = nullptr;
static void Hold(HeldWakes::State* held, Conn* c);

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
  Error Enqueue(Item item) {
    HeldWakes::State* held = item.call ? nullptr : tlHeld;
    if (State() == kClosed) return errors::ErrConnectionClosed;
    if (limit_ == 0) return waitNoRoom();
    Slot* ring = ring_.load(std::memory_order_acquire);
    if (!ring) ring = allocRing();
    // The position is sequentially consistent with the two loads after it: either this sender
    // sees the writer idle (or the connection closed), or the writer going idle (or Close) sees
    // the position taken, and waits for it to be filled or given up. Once it has a position, a
    // sender always fills its slot or gives the position up.
    uint64_t pos = tail_.fetch_add(1);
    bool closed = state_.load() == kClosed;
    bool idle = !writing_.load();
    // A position is inside the bound once fewer than the bound of those before it still hold a
    // place; then the item that last used its slot has been taken out (what the writer did with
    // the slot before it gave the place back is ordered before what we do with it).
    if (pos - freed_.load(std::memory_order_acquire) >= limit_) {
      if (Error err = waitRoom(pos)) return err;
      closed = state_.load() == kClosed;
    }
    Slot& slot = ring[pos & mask_];
    // The writer emptied the slots ahead on its own core: ask for them before they are needed.
    __builtin_prefetch(&ring[(pos + kPrefetchSlots) & mask_], 1);
    slot.item = std::move(item);
    slot.seq.store(pos + 1, std::memory_order_release);
    if (closed) {
      // Close may have emptied the queue before this item was in: what is left goes now.
      std::vector<Item> dropped;
      drain(dropped);
      failDropped(dropped);
      return nullptr;
    }
    if (idle) wake(held);
    return nullptr;
  }

  // Sends a call on an idle connection straight from the caller's thread, so that it leaves
  // without waking a loop thread first; false (the item untouched) when the writer is busy or not
  // ready, or the socket took nothing. What the socket does not take at once goes to the writer,
  // which writes the rest first.
  bool SendNow(Item& item) {
    std::unique_lock lock(mu_);
    if (!ready_ || writing_.load() || beat_ || State() != kOpen || limit_ == 0) return false;
    // Only with the queue empty, nothing in flight and no sender holding a position: the call
    // takes the next position itself (the writer never sees it in the ring) and, for the rest
    // of a partial write, its place against the bound like any queued frame.
    uint64_t t = tail_.load();
    if (t != freed_.load() || !tail_.compare_exchange_strong(t, t + 1)) return false;
    ++head_;
    // Under mu_ with ready_ set, the socket is the one the handshake went over: a hang or a close
    // clears ready_ under mu_ before the socket is let go of, and nothing of the writer is in
    // flight while writing_ is clear. The call is listed before its bytes leave: the reply may
    // come at once.
    item.call->conn.store(idx_.load());
    cli_->store(item.seq, item.call);
    io::Pieces pieces;
    item.frame->Visit([&](const uint8_t* p, size_t n) { pieces.Add(p, n); });
    size_t sent = io::SendNow(sock_.native_handle(), pieces);
    if (sent == 0) {
      lock.unlock();
      unqueue(1);
      cli_->remove(item.seq, item.call.get());
      return false;
    }
    if (sent == pieces.Len()) {
      lock.unlock();
      unqueue(1);
      item = Item{};
      return true;
    }
    skip_ = sent;
    partial_ = std::move(item);
    partial_.ordered = true;
    hasPartial_ = true;
    writing_.store(true);
    lock.unlock();
    post([](Conn& c) { c.write(); });
    return true;
  }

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
  void wake(HeldWakes::State* held);
  // Under mu_: whether the next position is filled or given up.
  bool nextIn() {
    Slot* ring = ring_.load(std::memory_order_relaxed);
    return (ring && ring[head_ & mask_].seq.load() == head_ + 1) || isSkip(head_);
  }
  // Under mu_: moves what the queue holds, in order, to the end of out, passing over positions
  // given up.
  size_t takeLocked(std::vector<Item>& out, size_t max = SIZE_MAX) {
    Slot* ring = ring_.load(std::memory_order_relaxed);
    if (!ring) return 0;
    size_t n = 0, skipped = 0;
    for (;;) {
      Slot& slot = ring[head_ & mask_];
      if (n == max) {
        break;
      } else if (slot.seq.load(std::memory_order_acquire) == head_ + 1) {
        out.push_back(std::move(slot.item));
        out.back().ordered = true;
        ++n;
      } else if (takeSkip(head_)) {
        ++skipped;
      } else {
        break;
      }
      ++head_;
    }
    unqueue(skipped);
    return n;
  }
  // Once closed, not under mu_: takes what the queue holds, the rest of a partial write
  // included. A sender that took its position before the close fills its slot without a lock at
  // once, or, waiting for room, wakes and gives its position up.
  void drain(std::vector<Item>& out) {
    size_t n = 0;
    for (bool first = true;; first = false) {
      {
        std::lock_guard lock(mu_);
        if (first && hasPartial_) {
          out.push_back(std::move(partial_));
          partial_ = Item{};
          hasPartial_ = false;
          skip_ = 0;
          ++n;
        }
        n += left_.size();
        for (Item& it : left_) out.push_back(std::move(it));
        left_.clear();
        n += takeLocked(out);
        if (head_ == tail_.load()) break;
      }
      std::this_thread::yield();
    }
    unqueue(n);
  }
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

struct HeldWakes::State {
  std::vector<std::shared_ptr<Conn>> conns;  // each once
  Steady::time_point first;                  // when the first of them was held back
};

static bool Holds(const HeldWakes::State* held, const Conn* c) {
  for (const auto& h : held->conns) {
    if (h.get() == c) return true;
  }
  return false;
}

static void Hold(HeldWakes::State* held, Conn* c) {
  if (Holds(held, c)) return;
  if (held->conns.empty()) held->first = Steady::now();
  held->conns.push_back(c->shared_from_this());
}

HeldWakes::HeldWakes() {
  if (tlHeld) return;  // the one active already takes ours
  st_ = std::make_unique<State>();
  tlHeld = st_.get();
}

HeldWakes::~HeldWakes() {
  if (!st_) return;
  Flush();
  tlHeld = nullptr;
}

static void FlushHeld(HeldWakes::State* s) {
  if (!s || s->conns.empty()) return;
  // A writer another sender woke meanwhile is busy and takes the frames anyway.
  for (const auto& c : s->conns) {
    if (!c->FlushNow()) c->Kick();
  }
  s->conns.clear();
}

void HeldWakes::Flush() { FlushHeld(st_ ? st_.get() : tlHeld); }

void HeldWakes::FlushIfOlder(std::chrono::nanoseconds max) {
  State* s = st_ ? st_.get() : tlHeld;
  if (!s || s->conns.empty() || Steady::now() - s->first < max) return;
  FlushHeld(s);
}

bool Conn::FlushNow() {
  std::unique_lock lock(mu_);
  if (!ready_ || beat_ || State() != kOpen) return false;
  // A busy writer takes the frames anyway.
  if (writing_.load()) return true;
  // A run of frames goes to the writer: under load the sender's thread is worth more doing its
  // own work (a write to a loopback peer costs it the peer's receive too), and the writer
  // gathers runs into fewer writes. Measured: writing runs of up to four frames here cost the
  // node 2.5% of its four-connection throughput.
  if (tail_.load() - head_ > kFlushInline) return false;
  // Holding writing_, this thread is the writer: no write of the strand runs meanwhile, and the
  // strand has nothing left to write (it goes idle only once all it took is written). Under mu_
  // with ready_ set, the socket is the one the handshake went over (see SendNow).
  writing_.store(true);
  flush_.clear();
  lens_.clear();
  iov_.clear();
  takeLocked(flush_, kFlushFrames);
  // [0, in) go into this write (lens_: their sizes, 0 for a call that gave up, which is not
  // sent); those after do not fit its pieces.
  size_t in = 0;
  for (; in < flush_.size(); ++in) {
    Item& it = flush_[in];
    if (it.call && it.call->abandoned.load()) {
      lens_.push_back(0);
      continue;
    }
    size_t pieces = 0, len = 0;
    it.frame->Visit([&](const uint8_t*, size_t n) {
      ++pieces;
      len += n;
    });
    if (iov_.size() + pieces > kFlushPieces) break;
    if (it.call) {
      // Listed before its bytes leave: the reply may come at once.
      it.call->conn.store(idx_.load());
      cli_->store(it.seq, it.call);
    }
    it.frame->Visit([&](const uint8_t* p, size_t n) {
      iov_.push_back(iovec{const_cast<uint8_t*>(p), n});
    });
    lens_.push_back(len);
  }
  size_t sent = io::SendNow(sock_.native_handle(), iov_.data(), iov_.size());
  // [0, done) are written whole (or not sent at all, a call that gave up).
  size_t done = 0;
  for (; done < in && lens_[done] <= sent; ++done) sent -= lens_[done];
  size_t rest = done;
  if (done < in && sent > 0) {
    // Cut short: the writer finishes it before anything else, as the rest of SendNow's call.
    skip_ = sent;
    partial_ = std::move(flush_[done]);
    partial_.ordered = true;
    hasPartial_ = true;
    ++rest;
  }
  // Never written: the writer takes them next, as if it had taken them itself; their calls are
  // listed again when they leave.
  for (size_t i = rest; i < flush_.size(); ++i) {
    Item& it = flush_[i];
    if (i < in && it.call && lens_[i] > 0) cli_->remove(it.seq, it.call.get());
    left_.push_back(std::move(it));
  }
  flush_.clear();  // lets go of the frames written
  unqueue(done);
  if (hasPartial_ || !left_.empty()) {
    lock.unlock();
    post([](Conn& c) { c.write(); });
    return true;
  }
  // Going idle as the writer does (see write()): a sender that took a position before the store
  // is seen here; one after it sees the writer idle and wakes it.
  writing_.store(false);
  if (tail_.load() != head_) {
    if (writing_.exchange(true)) return true;  // a sender saw us idle: its wake is on its way
    lock.unlock();
    post([](Conn& c) { c.write(); });
    return true;
  }
  lock.unlock();
  // An item of the shared queue whose sender found this writer busy must not wait.
  if (cli_->sqn.load() > 0) Kick();
  return true;
}

Slot* Conn::allocRing() {
  std::lock_guard lock(mu_);
  if (!ring_.load(std::memory_order_relaxed)) {
    size_t n = std::bit_ceil(std::max<size_t>(limit_, 1));
    slots_ = std::make_unique<Slot[]>(n);
    mask_ = n - 1;
    ring_.store(slots_.get(), std::memory_order_release);
  }
  return slots_.get();
}

Error Conn::waitRoom(uint64_t pos) {
  // The clock is read only when the queue is full: most sends never wait.
  auto deadline = Steady::now() + cli_->opts.CallTimeout;
  auto room = [&] { return pos - freed_.load() < limit_; };
  Error err;
  waiters_.fetch_add(1);
  while (!room()) {
    if (State() == kClosed) {
      err = errors::ErrConnectionClosed;
      break;
    }
    // A wake held back (by this thread or another) must not leave the queue full with no writer
    // on its way.
    Kick();
    std::unique_lock lock(wmu_);
    if (room() || State() == kClosed) continue;
    if (room_.wait_until(lock, deadline) == std::cv_status::timeout && !room()) {
      err = ErrDeadlineExceeded;
      break;
    }
  }
  waiters_.fetch_sub(1);
  // Nothing waits for room on a closed connection.
  if (!err && State() == kClosed) err = errors::ErrConnectionClosed;
  if (err) giveUp(pos);
  return err;
}

Error Conn::waitNoRoom() {
  auto deadline = Steady::now() + cli_->opts.CallTimeout;
  std::unique_lock lock(wmu_);
  while (State() != kClosed) {
    if (room_.wait_until(lock, deadline) == std::cv_status::timeout) return ErrDeadlineExceeded;
  }
  return errors::ErrConnectionClosed;
}

void Conn::wake(HeldWakes::State* held) {
  // This thread owes the writer a wake already: its flush takes this frame too.
  if (held && Holds(held, this)) return;
  std::unique_lock lock(mu_);
  if (!ready_ || writing_.load()) return;
  if (held) {
    lock.unlock();
    Hold(held, this);
    return;
  }
  if (writing_.exchange(true)) return;
  lock.unlock();
  post([](Conn& c) { c.write(); });
}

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
    Close();
    // A peer that cannot be reached has gone away (a gate stopped, a node restarted on another
    // port): not this process's failure, so a warning without a stack.
    log::Warnf("dial failed, addr: %s, err: %v", cli_->opts.Addr, err);
  }
  auto done = std::move(dialDone_);
  dialDone_ = nullptr;
  if (done) done(err);
}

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
      log::Warnf("client read message error: %v, route: %d, addr: %s, localAddr: %s, seq: %d",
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

void Conn::write() {
  if (inWrite_) return;  // the write in flight picks up what is queued when it completes
again:
  gather_.Clear();
  beatInFlight_ = false;
  uint64_t gen = gen_.load();
  {
    std::unique_lock lock(mu_);
    if (!ready_ || State() != kOpen) {
      writing_.store(false);
      return;
    }
    // Nothing is in flight here: the last write's frames were released when it completed.
    if (next_ == taken_.size()) {
      taken_.clear();
      sent_ = next_ = 0;
      if (hasPartial_) {
        // The rest of a call a caller's SendNow began goes before anything else, a heartbeat
        // included. Its call is listed already, and what was begun is finished even for a call
        // that gave up meanwhile.
        hasPartial_ = false;
        taken_.push_back(std::move(partial_));
        partial_ = Item{};
        size_t skip = std::exchange(skip_, 0);
        taken_[next_++].frame->Visit([&](const uint8_t* p, size_t n) {
          size_t s = std::min(skip, n);
          skip -= s;
          gather_.Add(p + s, n - s);
        });
      }
      // What a flush on a sender's thread took and could not write goes before what is still
      // queued.
      for (Item& it : left_) taken_.push_back(std::move(it));
      left_.clear();
      takeLocked(taken_);
    }
    if (beat_) {
      beat_ = false;
      beatInFlight_ = true;
      auto hb = proto::Heartbeat();
      gather_.Add(hb.data(), hb.size());
    }
  }
  if (taken_.size() < next_ + kMaxFrames && cli_->sqn.load(std::memory_order_relaxed) > 0) {
    bool freed = false;
    {
      std::lock_guard lock(cli_->smu);
      while (!cli_->sq.empty() && taken_.size() < next_ + kMaxFrames) {
        taken_.push_back(cli_->sq.pop());
        freed = true;
      }
      cli_->sqn.store(cli_->sq.size(), std::memory_order_relaxed);
    }
    if (freed) cli_->room.notify_all();
  }
  size_t end = std::min(taken_.size(), next_ + kMaxFrames);
  for (; next_ < end; ++next_) {
    // The frames were filled on the senders' cores: ask for those a few ahead before they are
    // read, so that their misses overlap instead of each one stalling the copy.
    if (next_ + kPrefetchFrames < end) PrefetchFrame(taken_[next_ + kPrefetchFrames].frame.get());
    Item& it = taken_[next_];
    if (it.call) {
      // A call that gave up while queued is not sent.
      if (it.call->abandoned.load()) continue;
      it.call->conn.store(idx_.load());
      cli_->store(it.seq, it.call);
    }
    bool copied = true;
    it.frame->Visit([&](const uint8_t* p, size_t n) { copied = gather_.Add(p, n) && copied; });
    // A frame copied whole into the write's block goes back to the free list now, while its
    // lines are still in this core's cache; its place in the queue's count is given back when
    // the write completes.
    if (copied) it.frame.reset();
  }
  if (gather_.empty()) {
    release();  // only abandoned calls, never written
    if (next_ < taken_.size()) goto again;
    {
      // Going idle and finding the queue empty must be one step, or an item queued in between
      // would wait for a writer that never comes. A sender that takes its position after the
      // look at the tail sees the writer idle and wakes it (the store and the look are
      // sequentially consistent, as are the sender's position and its look); one that took it
      // before is taken now.
      std::lock_guard lock(mu_);
      if (hasPartial_ || beat_ || !left_.empty()) goto again;
      writing_.store(false);
      if (tail_.load() != head_) {
        if (writing_.exchange(true)) return;  // a sender saw us idle: its wake is on its way
        // A sender has taken the next position and is filling its slot: it takes no lock and
        // nothing else in between, so the slot is filled within moments unless that thread was
        // descheduled; then this writer comes back after the loop's other work.
        for (int i = 0; i < kFillSpins && !nextIn(); ++i) Pause();
        if (nextIn()) goto again;
        post([](Conn& c) { c.write(); });
        return;
      }
    }
    // An item that reached the shared queue while we looked elsewhere must not wait: its sender
    // counted it before it tried to wake us.
    if (cli_->sqn.load() > 0) Kick();
    return;
  }
  inWrite_ = true;
  asio::async_write(
      sock_, gather_.Buffers(),
      asio::bind_executor(strand_, [self = shared_from_this(), gen](asio::error_code ec, size_t) {
        self->onWrite(gen, ec);
      }));
}

// Strand: lets go of the frames of the write that completed.
void Conn::release() {
  size_t ordered = 0;
  for (; sent_ < next_; ++sent_) {
    ordered += taken_[sent_].ordered;
    taken_[sent_] = Item{};
  }
  unqueue(ordered);
}

void Conn::onWrite(uint64_t gen, asio::error_code ec) {
  // A completion of a lost socket: its items were dropped when the next one came up.
  if (gen != gen_.load()) return;
  inWrite_ = false;
  release();  // frames released once written
  if (ec) {
    if (beatInFlight_) {
      log::Warnf("write heartbeat message error: %v, addr: %s", ec.message(), cli_->opts.Addr);
    }
    writing_.store(false);
    Hang();
    return;
  }
  write();
}

void Conn::tick(uint64_t gen) {
  timer_.expires_after(cli_->opts.HeartbeatInterval);
  timer_.async_wait(
      asio::bind_executor(strand_, [self = shared_from_this(), gen](asio::error_code ec) {
        if (ec || gen != self->gen_.load() || self->State() != kOpen) return;
        auto last = self->last();
        if (Steady::now() - last > self->cli_->opts.HungTimeout) {
          log::Warnf(
              "client connection heartbeat timeout, addr: %s, localAddr: %s, "
              "lastHeartbeatTime: %s, deadline: %s, InsID: %s",
              self->cli_->opts.Addr, self->local_, Seconds(last),
              Seconds(Steady::now() - self->cli_->opts.HungTimeout), self->cli_->opts.InsID);
          self->Hang();
          return;
        }
        {
          std::lock_guard lock(self->mu_);
          self->beat_ = true;
        }
        self->Kick();
        self->tick(gen);
      }));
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
      if (err) log::Warnf("retry dial failed, will try again in %v: %v", "15s", err);
    });
  });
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

// A call without a key goes straight out on the first idle connection, if one is.
bool Client::Impl::sendNow(Item& item) {
  size_t n = conns.size();
  size_t start = rr.fetch_add(1, std::memory_order_relaxed);
  for (size_t i = 0; i < n; ++i) {
    if (conns[(start + i) % n]->SendNow(item)) return true;
  }
  return false;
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
