#include "tarn/boot.h"

#include <pthread.h>

#include "tarn/core/buffer/buffer.h"
#include "tarn/crypto/aes/aes.h"
#include "tarn/encoding/registry.h"
#include "tarn/etc/etc.h"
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

void Boot(int argc, const char* const* argv, const BootOptions& opts) {
  BlockTerminationSignals();
  // The result codes are made during static initialisation, before main.
  buffer::Init();
  flag::Init(argc, argv);
  etc::Init();
  mode::Init();
  // The framework's zone, before the logger stamps its first record.
  xtime::SetZone(etc::Get("etc.timezone", Dyn::Text("Local")).String());
  log::Init();
  crypto::aes::Init();
  encoding::Init();
  packet::Init();
  if (opts.seedRandom) xrand::Init();
  task::Init();
  // The link protocol's heartbeat frame (a constant made with the program: nothing to build).
  (void)transporter::protocol::Heartbeat();
}

}  // namespace tarn
