// battle_node: the battle manager on a cluster node.
#include <cstdio>
#include <cstdlib>

#include "mode/battlemgr/app.h"
#include "tarn/boot.h"
#include "tarn/heap.h"

int main(int argc, char** argv) {
  tarn::Boot(argc, argv);
  // Battle servers come and go, and with them gRPC channels, calls and timers on many threads:
  // the heap is handed back as they go (tarn/heap.h).
  tarn::HeapTrimmer trimmer;
  battlemgr::App app;
  if (!app.Serve()) {
    // The close still runs past the stop's bound (the logger is closed by now): the process ends
    // without destroying what the close still uses.
    std::fputs("battle_node: the services' close outlasted the shutdown bound; exiting\n", stderr);
    std::_Exit(0);
  }
  return 0;
}
