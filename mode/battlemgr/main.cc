// battle_node: the battle manager on a cluster node.
#include "mode/battlemgr/app.h"
#include "tarn/boot.h"

int main(int argc, char** argv) {
  tarn::Boot(argc, argv);
  battlemgr::App app;
  app.Serve();
  return 0;
}
