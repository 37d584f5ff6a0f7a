#include "tarn/internal/transporter/internal/io/io.h"

#include <algorithm>

#include "tarn/task/task.h"

namespace tarn::transporter::io {

Loop::Loop(int threads) : guard_(asio::make_work_guard(ctx_)) {
  if (threads <= 0) {
    threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4);
  }
  threads_.reserve(threads);
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { ctx_.run(); });
  }
}

Loop::~Loop() {
  guard_.reset();
  ctx_.stop();
  for (auto& t : threads_) {
    // The last owner let go inside one of our own completions: that thread returns from run()
    // right after and cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::shared_ptr<Loop> Default() {
  static auto* loop = new std::shared_ptr<Loop>(std::make_shared<Loop>());
  return *loop;
}

namespace {
thread_local Run* tlRun = nullptr;
}  // namespace

Run::Run() {
  if (tlRun) return;
  outer_ = true;
  tlRun = this;
}

Run::~Run() {
  if (!outer_) return;
  // A hook may add another (a holder that moves on to a second one): run until none is left.
  for (size_t i = 0; i < hooks_.size(); ++i) hooks_[i].first(hooks_[i].second);
  tlRun = nullptr;
}

Run* Run::Current() { return tlRun; }

void Run::AtEnd(Hook fn, void* arg) {
  for (const auto& h : hooks_) {
    if (h.first == fn && h.second == arg) return;
  }
  hooks_.emplace_back(fn, arg);
}

Executor DefaultExecutor() {
  return [](std::function<void()> fn) { task::AddTask(std::move(fn)); };
}

}  // namespace tarn::transporter::io
