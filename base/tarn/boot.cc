#include "tarn/boot.h"

#include <pthread.h>

#include "tarn/etc/etc.h"
#include "tarn/flag/flag.h"
#include "tarn/log/log.h"
#include "tarn/mode/mode.h"
#include "tarn/task/task.h"
#include "tarn/utils/xtime/init.h"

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

void Boot(int argc, const char* const* argv) {
  BlockTerminationSignals();
  flag::Init(argc, argv);
  etc::Init();
  mode::Init();
  xtime::Init();
  log::SetLogger(log::NewLogger());
  task::Init();
}

}  // namespace tarn
