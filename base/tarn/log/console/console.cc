#include "tarn/log/console/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "tarn/errors/teardown.h"
#include "tarn/log/internal/hold.h"
#include "tarn/log/internal/lost.h"
#include "tarn/utils/xout/xout.h"
#include "tarn/utils/xtime/xtime.h"

namespace tarn::log::console {
namespace {

// Gathered records are written once they reach this much, whether the hold ended or not.
constexpr size_t kGatherBytes = 16 << 10;
// A buffer grown past this by a burst is not kept.
constexpr size_t kKeepBytes = 64 << 10;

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
      : own_(fd == STDOUT_FILENO ? nullptr : std::make_unique<xout::Writer>(fd, "/dev/stdout")),
        out_(own_ ? *own_ : xout::Stdout()),
        notices_(std::move(notices)) {
    out_.SetBound(bound);
  }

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
      tarn::Error err = out_.Write(line, &written);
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
  // A stalled output is not waited for again (the writer remembers): the first line it did not
  // take in time waited for all.
  tarn::Error WriteLocked() {
    tarn::Error err;
    size_t written = 0;
    if (lost_.Count() > 0) {
      const std::string notice =
          lost_.Notice(*notices_, "console log", "/dev/stdout", xtime::Now());
      err = out_.Write(notice, &written);
      lost_.Wrote(std::string_view(notice).substr(0, written));
      written = 0;
      if (!err) {
        lost_.Noticed();
        lost_any_.store(false, std::memory_order_release);
      }
    }
    if (!err) err = out_.Write(lines_, &written);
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

  // The standard output's writer is the process's, shared with the box printer; another
  // descriptor has one of its own.
  const std::unique_ptr<xout::Writer> own_;
  xout::Writer& out_;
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
