// login_web: the login web server.
#include <absl/synchronization/mutex.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>

#include "mode/login_ws/app.h"
#include "tarn/boot.h"
#include "tarn/container.h"
#include "tarn/crypto/rsa/encryptor.h"
#include "tarn/crypto/rsa/signer.h"
#include "tarn/heap.h"
#include "tarn/log/log.h"
#include "tarn/mode/mode.h"
#include "tarn/registry/etcd/etcd.h"
#include "tarn/transport/grpc/grpc.h"

int main(int argc, char** argv) {
  // Request bodies come and go in blocks of up to megabytes, up to etc.http.bodyBudget held at
  // once. Mapped on their own they go back to the system when freed; the heap's own threshold
  // would rise with the first one freed and keep the later ones in its arenas, where the spaces
  // between them let the process grow well past the budget.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // gRPC's locks are absl's, whose build here checks every acquisition for lock-order cycles (a
  // graph update under a global lock per lock taken): a debugging aid that cost every storage
  // call dearly. Off before any thread starts.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  tarn::Boot(argc, argv);
  tarn::HeapTrimmer trimmer;
  using namespace std::chrono_literals;
  namespace tg = tarn::transport::grpc;

  login_ws::Pprof pprof;
  pprof.Start();
  login_ws::ParseArgs();

  auto registry = tarn::registry::etcd::NewRegistry();
  auto transporter = tg::NewTransporter({
      tg::WithClientDialOptions({tg::WithKeepalive(30s, 10s, true)}),
      tg::WithServerOptions({tg::WithKeepaliveEnforcement(30s, true)}),
  });
  auto encryptor = tarn::crypto::rsa::NewEncryptor();
  auto signer = tarn::crypto::rsa::NewSigner();
  auto server = tarn::http::NewServer({
      tarn::http::WithRegistry(registry),
      tarn::http::WithTransporter(transporter),
      tarn::http::WithEncryptor(encryptor),
      tarn::http::WithSigner(signer),
  });
  if (tarn::mode::IsReleaseMode() &&
      (server->opts().certFile.empty() || server->opts().keyFile.empty())) {
    tarn::log::Warnf("http server runs without TLS in release mode: logins travel in clear text");
  }
  auto api = login_ws::initAPP(server->Proxy());

  auto container = tarn::NewContainer();
  container->Add(server);
  if (!container->Serve()) {
    // The stop overran its bound (the log's last line says what still ran): the process ends
    // without destroying what that still uses.
    std::_Exit(0);
  }
  pprof.Stop();
  return 0;
}
