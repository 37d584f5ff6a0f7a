#include "tarn/internal/transporter/internal/client/endpoint.h"

#include "tarn/internal/transporter/internal/codes/codes.h"
#include "tarn/internal/transporter/internal/protocol/protocol.h"

namespace tarn::transporter::internal {

namespace proto = protocol;

uint64_t NextSequence(std::atomic<uint64_t>& seq) {
  uint64_t next = seq.fetch_add(1, std::memory_order_relaxed) + 1;
  if (next == 0) next = seq.fetch_add(1, std::memory_order_relaxed) + 1;
  return next;
}

std::pair<cluster::State, Error> GetState(client::Client& cli, std::stop_token ctx, uint64_t seq) {
  auto [reply, err] = cli.Call(ctx, seq, proto::EncodeGetStateReq(seq));
  if (err) return {cluster::State::Shut, err};
  auto [res, derr] = proto::DecodeGetStateRes(reply);
  if (derr) return {cluster::State::Shut, derr};
  return {res.state, codes::CodeToError(res.code)};
}

Error SetState(client::Client& cli, std::stop_token ctx, uint64_t seq, cluster::State state) {
  auto [reply, err] = cli.Call(ctx, seq, proto::EncodeSetStateReq(seq, state));
  if (err) return err;
  auto [code, derr] = proto::DecodeSetStateRes(reply);
  if (derr) return derr;
  return codes::CodeToError(code);
}

}  // namespace tarn::transporter::internal
