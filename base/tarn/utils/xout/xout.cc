#include "tarn/utils/xout/xout.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarn::xout {

// A pipe is written through a description of its own that never blocks (the one shared with other
// processes keeps its flags), a socket with sends that never block; anything else as it is.
struct Writer::Target {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;
  bool socket = false;
  int own = -1;

  Target(int fd, const struct stat& st)
      : dev(st.st_dev), ino(st.st_ino), type(st.st_mode & S_IFMT) {
    if (type == S_IFSOCK) {
      socket = true;
    } else if (type == S_IFIFO) {
      own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                   O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
  }
  ~Target() {
    if (own >= 0) ::close(own);
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  bool Names(const struct stat& st) const {
    return st.st_dev == dev && st.st_ino == ino && (st.st_mode & S_IFMT) == type;
  }
};

Writer::Writer(int fd, std::string name, std::chrono::milliseconds bound)
    : fd_(fd), name_(std::move(name)), boundMs_(bound.count()) {}

void Writer::SetBound(std::chrono::milliseconds bound) {
  boundMs_.store(bound.count(), std::memory_order_release);
}

std::chrono::milliseconds Writer::Bound() const {
  return std::chrono::milliseconds(boundMs_.load(std::memory_order_acquire));
}

std::shared_ptr<const Writer::Target> Writer::Current() {
  struct stat st {};
  const bool known = ::fstat(fd_, &st) == 0;
  std::lock_guard lock(mu_);
  if (!known) {
    // A closed descriptor: written as it is, and the write says why it fails.
    if (!target_ || target_->type != 0) target_ = std::make_shared<const Target>(fd_, st);
  } else if (!target_ || !target_->Names(st)) {
    target_ = std::make_shared<const Target>(fd_, st);
  }
  return target_;
}

Error Writer::Write(std::string_view b, size_t* written) {
  const std::shared_ptr<const Target> t = Current();
  const int fd = t->own >= 0 ? t->own : fd_;
  const std::chrono::milliseconds bound = Bound();
  // A reader that left a write waiting its whole bound is not waited for again until it reads.
  const bool wait = !Stalled();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  size_t done = 0;
  Error err;
  while (done < b.size()) {
    const char* p = b.data() + done;
    const size_t left = b.size() - done;
    const ssize_t n =
        t->socket ? ::send(fd, p, left, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd, p, left);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      err = NewTextError("write " + name_ + ": nothing written");
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = NewTextError("write " + name_ + ": " + std::strerror(errno));
      break;
    }
    const auto wait_ms =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!wait || wait_ms.count() <= 0) {
      stalled_.store(true, std::memory_order_release);
      err =
          NewTextError("write " + name_ + ": not read for " + std::to_string(bound.count()) + "ms");
      break;
    }
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, static_cast<int>(wait_ms.count()));
  }
  if (written != nullptr) *written = done;
  if (!err) stalled_.store(false, std::memory_order_release);
  return err;
}

Writer& Stdout() {
  static auto* out = new Writer(STDOUT_FILENO, "/dev/stdout");
  return *out;
}

Writer& Stderr() {
  static auto* err = new Writer(STDERR_FILENO, "/dev/stderr");
  return *err;
}

}  // namespace tarn::xout
