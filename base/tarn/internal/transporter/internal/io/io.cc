#include "tarn/internal/transporter/internal/io/io.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "tarn/task/task.h"

namespace tarn::transporter::io {

size_t Pieces::Len() const {
  size_t n = 0;
  for (size_t i = 0; i < count_; ++i) n += n_[i];
  return n;
}

size_t SendNow(int fd, const iovec* iov, size_t n) {
  if (n == 0 || fd < 0) return 0;
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = n;
  ssize_t r;
  do {
    r = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  return r > 0 ? static_cast<size_t>(r) : 0;
}

size_t SendNow(int fd, const Pieces& pieces) {
  if (!pieces.fits_) return 0;
  iovec iov[Pieces::kMax];
  for (size_t i = 0; i < pieces.count_; ++i) {
    iov[i] = iovec{const_cast<uint8_t*>(pieces.p_[i]), pieces.n_[i]};
  }
  return SendNow(fd, iov, pieces.count_);
}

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
