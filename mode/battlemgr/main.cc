// battle_node: the battle manager on a cluster node.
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
    // The stop overran its bound (the log's last line says what still ran): the process ends
    // without destroying what that still uses.
    std::_Exit(0);
  }
  return 0;
}
