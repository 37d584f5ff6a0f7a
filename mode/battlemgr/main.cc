// battle_node: the battle manager on a cluster node.
#include "mode/battlemgr/app.h"
#include "tarn/boot.h"
#include "tarn/cluster/node/node.h"
#include "tarn/container.h"
#include "tarn/crypto/rsa/signer.h"
#include "tarn/locate/redis/redis.h"
#include "tarn/registry/etcd/etcd.h"
#include "tarn/transport/grpc/grpc.h"

int main(int argc, char** argv) {
  tarn::Boot(argc, argv);
  namespace tg = tarn::transport::grpc;
  namespace node = tarn::cluster::node;

  auto locator = tarn::locate::redis::NewLocator();
  auto registry = tarn::registry::etcd::NewRegistry();
  auto transporter = tg::NewTransporter({
      tg::WithClientDialOptions(battlemgr::ClientDialOptions()),
      tg::WithServerOptions(battlemgr::ServerOptions()),
  });
  auto signer = tarn::crypto::rsa::NewSigner();
  auto n = node::NewNode({node::WithLocator(locator), node::WithRegistry(registry),
                          node::WithTransporter(transporter), node::WithSigner(signer)});
  battlemgr::initAPP(&n->GetProxy());

  auto container = tarn::NewContainer();
  container->Add(n);
  container->Serve();
  battlemgr::Shutdown();
  return 0;
}
