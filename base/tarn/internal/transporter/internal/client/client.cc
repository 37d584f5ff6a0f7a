#include "tarn/internal/transporter/internal/client/client.h"

#include "tarn/errors/errors.h"

namespace tarn::transporter::client {

struct Client::Impl {
  Options opts;
};

Client::Client(Options opts) : impl_(std::make_shared<Impl>()) { impl_->opts = std::move(opts); }
Client::~Client() = default;
Error Client::Establish() { return errors::ErrUnknownError; }
std::pair<Reply, Error> Client::Call(std::stop_token, uint64_t, protocol::FramePtr, Key) {
  return {{}, errors::ErrClientClosed};
}
Error Client::Send(std::stop_token, protocol::FramePtr, Key) { return errors::ErrClientClosed; }
void Client::Close() {}
bool Client::Closed() const { return true; }
int Client::Conns() const { return 0; }
const Options& Client::options() const { return impl_->opts; }

}  // namespace tarn::transporter::client
