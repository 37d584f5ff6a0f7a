// battle_node: the battle manager on a cluster node.
#include "mode/battlemgr/app.h"
#include "tarn/boot.h"
#include "tarn/heap.h"

int main(int argc, char** argv) {
  tarn::Boot(argc, argv);
  // Battle servers come and go, and with them gRPC channels, calls and timers on many threads:
  // the heap is handed back as they go (tarn/heap.h).
  tarn::HeapTrimmer trimmer;
  battlemgr::App app;
  app.Serve();
  return 0;
}
