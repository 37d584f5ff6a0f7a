// A gRPC server as a program, run by library_lines_test: the echo service on the transporter's
// server (etc.transport.grpc.server.addr) in a container, until a signal stops it. The file named
// by --addr gets its address once it is made.
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "tarn/boot.h"
#include "tarn/container.h"
#include "tarn/core/endpoint/endpoint.h"
#include "tarn/errors/teardown.h"
#include "tarn/flag/flag.h"
#include "tarn/log/log.h"
#include "tarn/transport/grpc/echo_test_service.h"
#include "tarn/transport/grpc/grpc.h"
#include "tarn/utils/xfile/xfile.h"

namespace {

namespace tg = tarn::transport::grpc;

class EchoServer final : public tarn::component::Base {
 public:
  explicit EchoServer(std::string addrFile) : addrFile_(std::move(addrFile)) {}
  std::string Name() const override { return "echo"; }
  void Start() override {
    tr_ = tg::NewTransporter();
    tarn::Error err;
    std::tie(server_, err) = tr_->NewServer();
    if (!err) err = server_->RegisterService(&echo_);
    if (err) tarn::log::Fatalf("echo server: %v", err);
    serving_ = std::thread([this] {
      if (tarn::Error e = server_->Start()) tarn::log::Fatalf("echo server: %v", e);
    });
    if (tarn::Error e = tarn::xfile::WriteFile(addrFile_, server_->Endpoint()->Address())) {
      tarn::log::Fatalf("echo server: %v", e);
    }
  }
  void Close() override {
    tarn::IgnoreOnTeardown(server_->Stop());
    serving_.join();
  }

 private:
  const std::string addrFile_;
  tg::testing::EchoService echo_{"echo"};
  std::shared_ptr<tarn::transport::Transporter> tr_;
  std::shared_ptr<tarn::transport::Server> server_;
  std::thread serving_;
};

}  // namespace

int main(int argc, char** argv) {
  tarn::Boot(argc, argv);
  auto c = tarn::NewContainer();
  c->Add(std::make_shared<EchoServer>(tarn::flag::String("addr")));
  // A stop that overran its bound ends the process without destroying what its threads use.
  if (!c->Serve()) std::_Exit(0);
  return 0;
}
