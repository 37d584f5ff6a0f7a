#include "tarn/boot.h"

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/core/buffer/buffer.h"
#include "tarn/crypto/aes/aes.h"
#include "tarn/encoding/registry.h"
#include "tarn/env/env.h"
#include "tarn/env/plain_log.h"
#include "tarn/errors/teardown.h"
#include "tarn/etc/read_into.h"
#include "tarn/flag/flag.h"
#include "tarn/internal/transporter/internal/protocol/protocol.h"
#include "tarn/log/libraries/libraries.h"
#include "tarn/log/log.h"
#include "tarn/mode/mode.h"
#include "tarn/packet/packet.h"
#include "tarn/stop.h"
#include "tarn/task/task.h"
#include "tarn/utils/xfmt/xfmt.h"
#include "tarn/utils/xrand/xrand.h"
#include "tarn/utils/xtime/xtime.h"

namespace tarn {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGQUIT, SIGABRT, SIGTERM}) sigaddset(&set, s);
  return set;
}

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void IgnoreOtherSignals() {
  // A write that finds no reader (a console whose `| tee` ended, a peer's socket written by
  // OpenSSL or by a library that does not ask to spare the signal) or a file over its size limit
  // fails with its error instead; the others come only from outside.
  for (int s :
       {SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGIO, SIGPWR, SIGSTKFLT, SIGXFSZ}) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(s, &sa, nullptr);
  }
}

namespace {

// etc.timezone: the zone of the framework's clock and log stamps; "Local" when not set. A name
// the system's zone database lacks cannot be read.
std::string ReadZone() {
  std::optional<Dyn> zone = etc::ReadSetting(etc::Current(), "etc.timezone", [](const Dyn& v) {
    std::string name;
    if (Error err = etc::read_into_detail::ReadText(v, &name)) return err;
    if (!xtime::KnownZone(name)) return NewTextError("not a time zone this system knows");
    return Error();
  });
  std::string name = "Local";
  if (zone) IgnoreCannotFail(etc::read_into_detail::ReadText(*zone, &name));  // it read before
  return name;
}

std::string LimitText(rlim_t v) {
  return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v);
}

// Settings that cannot be read: found before the logger exists they are kept for it, and end the
// start once it does; found while the program starts, each ends it at once; once it serves, each
// is logged and its setting keeps the default.
enum class Phase { kEarly, kStarting, kServing };
std::atomic<Phase> g_phase{Phase::kEarly};

struct Early {
  std::mutex mu;
  std::vector<std::string> lines;
};

Early& EarlyProblems() {
  static auto* early = new Early();  // never destroyed: a watching thread may still report
  return *early;
}

void Keep(std::string line) {
  Early& e = EarlyProblems();
  std::lock_guard lock(e.mu);
  e.lines.push_back(std::move(line));
}

void SettingUnreadable(const etc::Refused& r) {
  switch (g_phase.load()) {
    case Phase::kEarly:
      Keep("setting " + r.Text() + " cannot be read; the start stops");
      return;
    case Phase::kStarting:
      log::Fatalf("setting %s cannot be read; the start stops", r.Text());
      return;
    case Phase::kServing:
      // An operator's edit, not a fault of the code: no call stack.
      log::Printf(log::kErrorLevel, "setting %s cannot be read; it keeps %s", r.Text(),
                  r.KeptText());
      return;
  }
}

void FileUnreadable(const std::string& path, const Error& err, bool reload) {
  const Phase phase = g_phase.load();
  if (!reload) {
    // Only the store's opening loads, before the logger.
    Keep(Sprintf("settings file %s cannot be read (%v); the start stops", path, err));
  } else if (phase == Phase::kEarly) {
    env::PlainLog(Sprintf("settings file %s changed but cannot be read (%v)", path, err));
  } else {
    log::Printf(log::kErrorLevel,
                "settings file %s changed but cannot be read (%v); the settings it gave stay", path,
                err);
  }
}

// A settings folder named by the flag or the environment must be there: a program started on
// built-in defaults dials whatever they name. The default folder, or an empty name, may be absent
// (every setting then has its default).
std::atomic<bool> g_folderNamed{false};

void FolderUnreadable(const std::string& dir, const Error& err) {
  if (g_folderNamed.load() && !dir.empty()) {
    Keep(Sprintf("settings folder %s cannot be read (%v); the start stops", dir, err));
  } else {
    env::PlainLog("load configure failed: " + err.Text());
  }
}

// Ends the start when settings that cannot be read were found before the logger: each is logged,
// the last one at the fatal level.
void StopOnEarlyProblems() {
  std::vector<std::string> lines;
  {
    Early& e = EarlyProblems();
    std::lock_guard lock(e.mu);
    lines.swap(e.lines);
  }
  for (size_t i = 0; i + 1 < lines.size(); ++i) log::Printf(log::kErrorLevel, "%s", lines[i]);
  if (!lines.empty()) log::Fatalf("%s", lines.back());
}

}  // namespace

void MarkServing() { g_phase.store(Phase::kServing); }
bool IsServing() { return g_phase.load() == Phase::kServing; }

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::Warnf("open files: reading the limit failed: %s", std::strerror(errno));
    return;
  }
  if (lim.rlim_cur == lim.rlim_max) {
    log::Infof("open files: soft limit %s, hard limit %s", LimitText(lim.rlim_cur),
               LimitText(lim.rlim_max));
    return;
  }
  rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::Warnf("open files: raising the soft limit %s to the hard limit %s failed: %s",
               LimitText(before), LimitText(lim.rlim_max), std::strerror(errno));
    return;
  }
  log::Infof("open files: soft limit %s raised to the hard limit %s", LimitText(before),
             LimitText(lim.rlim_max));
}

void Boot(int argc, const char* const* argv, const BootOptions& opts) {
  IgnoreOtherSignals();
  BlockTerminationSignals();
  // The libraries' own lines go to the logger (dropped until it exists) from the first.
  log::libraries::Route();
  WatchTermination();
  etc::OnUnreadable({SettingUnreadable, FileUnreadable, FolderUnreadable});
  // The result codes are made during static initialisation, before main.
  buffer::Init();
  flag::Init(argc, argv);
  g_folderNamed.store(flag::Lookup("etc").has_value() || env::Lookup("TARN_ETC").has_value());
  etc::Init();
  mode::Init();
  // The framework's zone, before the logger stamps its first record.
  xtime::SetZone(ReadZone());
  log::Init();
  g_phase.store(Phase::kStarting);
  StopOnEarlyProblems();
  RaiseOpenFileLimit();
  crypto::aes::Init();
  encoding::Init();
  packet::Init();
  if (opts.seedRandom) xrand::Init();
  task::Init();
  // The link protocol's heartbeat frame (a constant made with the program: nothing to build).
  (void)transporter::protocol::Heartbeat();
}

}  // namespace tarn
