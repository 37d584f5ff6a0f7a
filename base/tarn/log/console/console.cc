#include "tarn/log/console/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "tarn/errors/teardown.h"
#include "tarn/log/internal/hold.h"
#include "tarn/log/internal/lost.h"
#include "tarn/utils/xtime/xtime.h"

namespace tarn::log::console {
namespace {

// Gathered records are written once they reach this much, whether the hold ended or not.
constexpr size_t kGatherBytes = 16 << 10;
// A buffer grown past this by a burst is not kept.
constexpr size_t kKeepBytes = 64 << 10;

// The descriptor written to. A pipe or a socket that nobody reads would hold a blocking write
// for ever: a pipe is written through a description of its own that never blocks (the one shared
// with other processes keeps its flags), a socket with sends that never block, each waiting for
// room at most a bound. Files, terminals and devices are written as they are.
class Out {
 public:
  Out(int fd, std::chrono::milliseconds bound) : fd_(fd), bound_(bound) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
      socket_ = true;
    } else if (S_ISFIFO(st.st_mode)) {
      own_ = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                    O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
  }
  ~Out() {
    if (own_ >= 0) ::close(own_);
  }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // Writes b whole, waiting for room at most the bound (or, with wait false, not at all); how
  // much it wrote when the rest was refused or not taken in time.
  tarn::Error Write(std::string_view b, size_t* written, bool wait) const {
    *written = 0;
    const int fd = own_ >= 0 ? own_ : fd_;
    const auto deadline = std::chrono::steady_clock::now() + bound_;
    while (*written < b.size()) {
      const char* p = b.data() + *written;
      const size_t left = b.size() - *written;
      ssize_t n = socket_ ? ::send(fd, p, left, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(fd, p, left);
      if (n >= 0) {
        *written += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return NewTextError(std::string("write /dev/stdout: ") + std::strerror(errno));
      }
      const auto left_ms =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!wait || left_ms.count() <= 0) {
        return NewTextError("write /dev/stdout: not read for " + std::to_string(bound_.count()) +
                            "ms");
      }
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, static_cast<int>(left_ms.count()));
    }
    return nullptr;
  }

 private:
  const int fd_;
  const std::chrono::milliseconds bound_;
  bool socket_ = false;
  int own_ = -1;  // a pipe's own non-blocking description
};

// Every console output's gathered records, written when the process exits (a thread may still be
// inside its hold then: the outputs themselves are never destroyed). A forked child that exits
// leaves its parent's records alone, so none is written twice.
struct Live {
  std::mutex mu;
  std::vector<std::pair<std::weak_ptr<Syncer::Gathered>, pid_t>> all;
};

Live& Lives() {
  static auto* live = new Live();
  return *live;
}

void FlushAllAtExit();

}  // namespace

// The records of holding threads, in the order they were accepted. While any are kept (and until
// they are written) every record goes through the lock, behind them; so does every record while
// lines the output refused wait to be told of.
class Syncer::Gathered final : public internal::Held {
 public:
  Gathered(int fd, std::chrono::milliseconds bound, std::unique_ptr<internal::Formatter> notices)
      : out_(fd, bound), notices_(std::move(notices)) {}

  // A record of a holding thread.
  tarn::Error Keep(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.append(line);
    any_.store(true, std::memory_order_release);
    return lines_.size() >= kGatherBytes ? WriteLocked() : nullptr;
  }
  // Any other record: written now, after what is kept.
  tarn::Error Write(std::string_view line) {
    if (!any_.load(std::memory_order_acquire) && !lost_any_.load(std::memory_order_acquire)) {
      size_t written = 0;
      tarn::Error err = out_.Write(line, &written, true);
      if (!err) return nullptr;
      std::lock_guard lock(mu_);
      LoseLocked(line, written, err);
      return err;
    }
    std::lock_guard lock(mu_);
    lines_.append(line);
    return WriteLocked();
  }
  tarn::Error Flush() {
    if (!any_.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(mu_);
    return WriteLocked();
  }
  void Release() override { IgnoreBestEffort(Flush()); }

 private:
  // Cleared only once written: a record that finds none kept may go straight out. Lines lost
  // before are told of first, where they are missing; when that fails too, these are lost as well.
  // While lines wait to be told of, a stalled output is not waited for again: the first line it
  // did not take in time waited for all.
  tarn::Error WriteLocked() {
    tarn::Error err;
    size_t written = 0;
    const bool wait = lost_.Count() == 0;
    if (lost_.Count() > 0) {
      const std::string notice =
          lost_.Notice(*notices_, "console log", "/dev/stdout", xtime::Now());
      err = out_.Write(notice, &written, wait);
      lost_.Wrote(std::string_view(notice).substr(0, written));
      written = 0;
      if (!err) {
        lost_.Noticed();
        lost_any_.store(false, std::memory_order_release);
      }
    }
    if (!err) err = out_.Write(lines_, &written, wait);
    if (err) LoseLocked(lines_, written, err);
    lines_.clear();
    if (lines_.capacity() > kKeepBytes) std::string().swap(lines_);
    any_.store(false, std::memory_order_release);
    return err;
  }

  // Under mu_: bytes of which only written went out.
  void LoseLocked(std::string_view bytes, size_t written, const tarn::Error& err) {
    if (bytes.empty()) return;
    lost_.Wrote(bytes.substr(0, written));
    lost_.Add(internal::LostLines::Unwritten(bytes, written), xtime::Now(), err.Text());
    lost_any_.store(true, std::memory_order_release);
  }

  const Out out_;
  const std::unique_ptr<internal::Formatter> notices_;  // formats the notices of lost lines
  std::mutex mu_;
  std::string lines_;
  std::atomic<bool> any_{false};
  internal::LostLines lost_;           // under mu_
  std::atomic<bool> lost_any_{false};  // lost_ counts lines not told of yet
};

namespace {

void FlushAllAtExit() {
  Live& live = Lives();
  std::lock_guard lock(live.mu);
  const pid_t self = ::getpid();
  for (const auto& [g, owner] : live.all) {
    if (owner != self) continue;
    if (auto held = g.lock()) IgnoreOnTeardown(held->Flush());
  }
}

std::shared_ptr<Syncer::Gathered> NewGathered(int fd, std::chrono::milliseconds bound,
                                              std::unique_ptr<internal::Formatter> f) {
  static const bool registered = (std::atexit(FlushAllAtExit), true);
  (void)registered;
  auto g = std::make_shared<Syncer::Gathered>(fd, bound, std::move(f));
  Live& live = Lives();
  std::lock_guard lock(live.mu);
  std::erase_if(live.all, [](const auto& e) { return e.first.expired(); });
  live.all.emplace_back(g, ::getpid());
  return g;
}

}  // namespace

Option WithFormat(std::string format) {
  return [f = std::move(format)](Options& o) { o.format = f; };
}

Option WithFD(int fd) {
  return [fd](Options& o) { o.fd = fd; };
}

Option WithColor(bool color) {
  return [color](Options& o) { o.color = color; };
}

Syncer::Syncer(Options opts)
    : opts_(std::move(opts)),
      formatter_(
          internal::NewFormatter(opts_.format, opts_.color.value_or(::isatty(opts_.fd) == 1))),
      gathered_(NewGathered(
          opts_.fd, opts_.writeTimeout,
          internal::NewFormatter(opts_.format, opts_.color.value_or(::isatty(opts_.fd) == 1)))) {}

Syncer::~Syncer() { IgnoreOnTeardown(gathered_->Flush()); }

tarn::Error Syncer::Write(const internal::Entity& entity) {
  if (closed_.load()) return NewTextError("write /dev/stdout: file already closed");
  internal::BufferPtr line = formatter_->Format(entity);
  if (internal::Holding()) {
    internal::ReleaseAtEnd(gathered_);
    return gathered_->Keep(line->Bytes());
  }
  return gathered_->Write(line->Bytes());
}

tarn::Error Syncer::Sync() { return gathered_->Flush(); }

tarn::Error Syncer::Close() {
  if (closed_.load()) return NewTextError("close /dev/stdout: file already closed");
  IgnoreOnTeardown(gathered_->Flush());
  if (closed_.exchange(true)) return NewTextError("close /dev/stdout: file already closed");
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return NewTextError(std::string("close /dev/stdout: ") + std::strerror(errno));
  tarn::Error err;
  if (::dup2(null, opts_.fd) < 0) {
    err = NewTextError(std::string("close /dev/stdout: ") + std::strerror(errno));
  }
  ::close(null);
  return err;
}

std::shared_ptr<Syncer> NewSyncer(std::initializer_list<Option> opts) {
  Options o = ReadOptions();
  for (const Option& opt : opts) opt(o);
  return std::make_shared<Syncer>(std::move(o));
}

}  // namespace tarn::log::console
