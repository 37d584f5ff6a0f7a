// The event loop of the link client and server: one asio io_context served by a few threads.
// Nothing that may block runs here; handler work goes to a blocking executor.
#pragma once

#include <asio/buffer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

struct iovec;

namespace tarn::transporter::io {

class Loop {
 public:
  // threads <= 0: min(4, hardware threads).
  explicit Loop(int threads = 0);
  // Stops the context and joins the threads; must not run on one of them.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::io_context& Context() { return ctx_; }
  int Threads() const { return static_cast<int>(threads_.size()); }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The process-wide loop, made on first use and kept for the process's life (like the other
// process-wide slots), so late completions never meet a destroyed context.
std::shared_ptr<Loop> Default();

// Where handler work that may block runs: the process-wide task pool unless a test or a
// benchmark hands in its own.
using Executor = std::function<void(std::function<void()>)>;
Executor DefaultExecutor();

// A run of handler work on this thread: the link server opens one around each run of frames it
// hands to one connection's handlers. While a run is open, work that a handler hands to another
// thread may be held back and handed on in one go: whoever holds something adds a hook, which
// the run calls when it ends. A holder hands on what it holds before anything that may block,
// and after a bounded number of items, so nothing waits on a long run. A run opened inside
// another adds its hooks to the outer one.
class Run {
 public:
  using Hook = void (*)(void* arg);

  Run();
  // Calls the hooks, in the order they were added.
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // The run open on this thread; null when none is.
  static Run* Current();
  // fn(arg) is called when the run ends; a pair already added is not added again.
  void AtEnd(Hook fn, void* arg);

 private:
  bool outer_ = false;
  std::vector<std::pair<Hook, void*>> hooks_;
};

// A queue in one array that grows by doubling and never shrinks: pushing and popping cost no
// allocation once it has reached its working size. Not synchronised.
template <class T>
class Ring {
 public:
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void push(T v) {
    if (n_ == items_.size()) Grow();
    items_[(head_ + n_) % items_.size()] = std::move(v);
    ++n_;
  }
  T& front() { return items_[head_]; }
  T pop() {
    T v = std::move(items_[head_]);
    head_ = (head_ + 1) % items_.size();
    --n_;
    return v;
  }

 private:
  void Grow() {
    std::vector<T> next(items_.empty() ? 16 : items_.size() * 2);
    for (size_t i = 0; i < n_; ++i) next[i] = std::move(items_[(head_ + i) % items_.size()]);
    items_ = std::move(next);
    head_ = 0;
  }
  std::vector<T> items_;
  size_t head_ = 0;
  size_t n_ = 0;
};

// The pieces of one frame for SendNow, in order; a frame of more pieces than kMax does not fit.
class Pieces {
 public:
  static constexpr size_t kMax = 8;
  void Add(const uint8_t* p, size_t n) {
    if (n == 0) return;
    if (count_ == kMax) {
      fits_ = false;
      return;
    }
    p_[count_] = p;
    n_[count_++] = n;
  }
  // The bytes of all pieces.
  size_t Len() const;

 private:
  friend size_t SendNow(int fd, const Pieces& pieces);
  const uint8_t* p_[kMax] = {};
  size_t n_[kMax] = {};
  size_t count_ = 0;
  bool fits_ = true;
};

// One send of the pieces on the socket fd that never waits: the bytes the socket took, 0 when it
// took none or failed (a writer that retries through the loop meets the failure again and reports
// it there). For a thread that owns the right to write and must not wait for a loop thread.
size_t SendNow(int fd, const Pieces& pieces);
// The same for n buffers of a writer's own (at most IOV_MAX).
size_t SendNow(int fd, const iovec* iov, size_t n);

// The buffers of one vectored write. Small pieces are copied into one contiguous block, so a
// batch of small frames goes out as one buffer: asio's composed write hands at most 16 buffers
// to each system call, which would cap a batch of two-piece frames at 8. Larger pieces, and
// every piece once the block holds kCopyBytes, are referenced where they lie and must stay alive
// until the write completes. Strand only.
class Gather {
 public:
  static constexpr size_t kCopyBelow = 512;
  static constexpr size_t kCopyBytes = 64 << 10;

  void Clear() {
    copy_.clear();
    pieces_.clear();
    buffers_.clear();
  }
  bool empty() const { return pieces_.empty(); }
  // True when the piece was copied (or empty): its storage may go at once.
  bool Add(const uint8_t* p, size_t n) {
    if (n == 0) return true;
    if (n < kCopyBelow && copy_.size() + n <= kCopyBytes) {
      if (!pieces_.empty() && pieces_.back().p == nullptr &&
          pieces_.back().off + pieces_.back().n == copy_.size()) {
        pieces_.back().n += n;
      } else {
        pieces_.push_back({nullptr, copy_.size(), n});
      }
      copy_.insert(copy_.end(), p, p + n);
      return true;
    }
    pieces_.push_back({p, 0, n});
    return false;
  }
  // The buffers, in the order the pieces were added; valid until the next Add or Clear.
  const std::vector<asio::const_buffer>& Buffers() {
    buffers_.clear();
    for (const Piece& pc : pieces_) {
      buffers_.emplace_back(pc.p ? pc.p : copy_.data() + pc.off, pc.n);
    }
    return buffers_;
  }

 private:
  struct Piece {
    const uint8_t* p;  // null: in copy_ at off
    size_t off;
    size_t n;
  };
  std::vector<uint8_t> copy_;
  std::vector<Piece> pieces_;
  std::vector<asio::const_buffer> buffers_;
};

}  // namespace tarn::transporter::io
