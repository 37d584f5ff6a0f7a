// The event loop of the link client and server: one asio io_context served by a few threads.
// Nothing that may block runs here; handler work goes to a blocking executor.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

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

}  // namespace tarn::transporter::io
