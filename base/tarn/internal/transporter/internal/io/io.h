// The event loop of the link client and server: one asio io_context served by a few threads.
// Nothing that may block runs here; handler work goes to a blocking executor.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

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

}  // namespace tarn::transporter::io
