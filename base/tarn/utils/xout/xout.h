// Writes to the console (the standard output or error, or any descriptor) that never hold the
// process for ever. A console redirected to a pipe or socket whose reader stalled or never reads
// would block a plain write until someone reads: here a write waits for room at most a bound, and
// once a write gave up there, later ones do not wait at all until one goes out whole again.
// Files, terminals and devices are written as they are.
//
//   xout::Stdout().Write(box);  // the box printer, the banner, the console log
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tarn/errors/error.h"

namespace tarn::xout {

inline constexpr std::chrono::milliseconds kDefaultBound{1000};

class Writer {
 public:
  // name is what errors call the descriptor ("write /dev/stdout: ...").
  Writer(int fd, std::string name, std::chrono::milliseconds bound = kDefaultBound);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes b whole; *written (when given) is how much went out when the rest was refused or not
  // taken in time. Safe from any thread; two writes of at most 4 KiB to a pipe never interleave.
  Error Write(std::string_view b, size_t* written = nullptr);

  // How long a write may wait for a pipe or socket to take its bytes.
  void SetBound(std::chrono::milliseconds bound);
  std::chrono::milliseconds Bound() const;
  // A write gave up waiting, and none has gone out whole since.
  bool Stalled() const { return stalled_.load(std::memory_order_acquire); }
  int fd() const { return fd_; }

 private:
  struct Target;
  // What the descriptor names now: found again when it comes to name another file (a test or the
  // console's close points the descriptor elsewhere).
  std::shared_ptr<const Target> Current();

  const int fd_;
  const std::string name_;
  std::atomic<int64_t> boundMs_;
  std::atomic<bool> stalled_{false};
  std::mutex mu_;
  std::shared_ptr<const Target> target_;  // under mu_
};

// The process's standard output and standard error, shared by everything that writes to them: a
// stall one writer met spares the others their wait. Never destroyed.
Writer& Stdout();
Writer& Stderr();

}  // namespace tarn::xout
