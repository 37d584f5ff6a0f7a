#include "tarn/boot.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tarn/core/buffer/buffer.h"
#include "tarn/crypto/aes/aes.h"
#include "tarn/encoding/registry.h"
#include "tarn/etc/read_into.h"
#include "tarn/flag/flag.h"
#include "tarn/internal/transporter/internal/protocol/protocol.h"
#include "tarn/log/log.h"
#include "tarn/mode/mode.h"
#include "tarn/packet/packet.h"
#include "tarn/task/task.h"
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

namespace {

// etc.timezone: the zone of the framework's clock and log stamps.
struct bootSettings {
  std::string timezone = "Local";
};
TARN_RECORD(bootSettings, TARN_FIELD(timezone, R"(etc:"timezone")"))

std::string LimitText(rlim_t v) {
  return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v);
}

}  // namespace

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
  BlockTerminationSignals();
  // The result codes are made during static initialisation, before main.
  buffer::Init();
  flag::Init(argc, argv);
  etc::Init();
  mode::Init();
  // The framework's zone, before the logger stamps its first record.
  bootSettings s;
  etc::ReadInto("etc", &s);
  xtime::SetZone(s.timezone);
  log::Init();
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
