/*
 * Each state call draws a fresh sequence number, sends its encoded request through the link client
 * and decodes the reply. The first failure wins: the call's own error, then the decoder's, then
 * the one mapped from the peer's code.
 */
#include "tarn/internal/transporter/internal/client/endpoint.h"

#include "tarn/internal/transporter/internal/codes/codes.h"
#include "tarn/internal/transporter/internal/protocol/protocol.h"

namespace tarn::transporter::client {

namespace proto = protocol;

uint64_t EndpointClient::doGenSequence() {
  uint64_t next = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  // At the wrap the fetch returns the maximum, so next is 0; the second fetch then gives 1, or
  // more if other threads came between.
  if (next == 0) next = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  return next;
}

std::pair<cluster::State, Error> EndpointClient::GetState(std::stop_token ctx) {
  uint64_t seq = doGenSequence();
  auto [reply, err] = cli_->Call(ctx, seq, proto::EncodeGetStateReq(seq));
  // Shut only fills the pair here: check the error before using the state.
  if (err) return {cluster::State::Shut, err};
  auto [res, derr] = proto::DecodeGetStateRes(reply);
  if (derr) return {cluster::State::Shut, derr};
  return {res.state, codes::CodeToError(res.code)};
}

Error EndpointClient::SetState(std::stop_token ctx, cluster::State state) {
  uint64_t seq = doGenSequence();
  auto [reply, err] = cli_->Call(ctx, seq, proto::EncodeSetStateReq(seq, state));
  if (err) return err;
  auto [code, derr] = proto::DecodeSetStateRes(reply);
  if (derr) return derr;
  return codes::CodeToError(code);
}

}  // namespace tarn::transporter::client
