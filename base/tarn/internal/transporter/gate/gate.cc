/*
 * Carries a node's calls to one gate over the link client cli_. Calls that need an answer take a
 * number from doGenSequence, put it in the frame and hand the same number to Call or Begin; then
 * they decode the reply. Disconnect and the message sends use sequence 0 and return what Send
 * returns, without waiting for a reply. Stat, Subscribe and Unsubscribe are their Start
 * counterparts with the returned function run at once.
 */
#include "tarn/internal/transporter/gate/gate.h"

#include "tarn/errors/errors.h"
#include "tarn/internal/transporter/internal/codes/codes.h"

namespace tarn::transporter::gate {

namespace proto = protocol;

std::pair<bool, Error> Client::Bind(std::stop_token ctx, int64_t cid, int64_t uid) {
  uint64_t seq = doGenSequence();
  auto [reply, err] = cli_->Call(ctx, seq, proto::EncodeBindReq(seq, cid, uid));
  if (err) return {false, err};
  auto [code, derr] = proto::DecodeBindRes(reply);
  if (derr) return {false, derr};
  // A missing session is an answer and not an error: the caller gets {true, nullptr}. An error
  // means that the call failed or its reply could not be decoded, and the flag is then false and
  // says nothing about the session.
  return {code == codes::NotFoundSession, nullptr};
}

std::pair<bool, Error> Client::Unbind(std::stop_token ctx, int64_t uid) {
  uint64_t seq = doGenSequence();
  auto [reply, err] = cli_->Call(ctx, seq, proto::EncodeUnbindReq(seq, uid));
  if (err) return {false, err};
  auto [code, derr] = proto::DecodeUnbindRes(reply);
  if (derr) return {false, derr};
  return {code == codes::NotFoundSession, nullptr};
}

std::tuple<std::string, bool, Error> Client::GetIP(std::stop_token ctx, session::Kind kind,
                                                   int64_t target) {
  uint64_t seq = doGenSequence();
  auto [reply, err] = cli_->Call(ctx, seq, proto::EncodeGetIPReq(seq, kind, target));
  if (err) return {"", false, err};
  auto [res, derr] = proto::DecodeGetIPRes(reply);
  if (derr) return {"", false, derr};
  // The address is handed over with an OK code only. For a session the gate does not have, the
  // result is {"", true, nullptr}.
  if (res.code == codes::OK) return {std::move(res.ip), false, nullptr};
  return {"", res.code == codes::NotFoundSession, nullptr};
}

std::function<std::pair<int64_t, Error>()> Client::StartStat(std::stop_token ctx,
                                                             session::Kind kind) {
  uint64_t seq = doGenSequence();
  // The request goes out here, before the returned function is called. A caller that starts three
  // gates and then waits has all three working at once, so it waits about as long as the slowest
  // takes and not for the sum.
  std::shared_ptr<client::PendingCall> call =
      cli_->Begin(ctx, seq, proto::EncodeStatReq(seq, kind));
  // Holds the pending call and the token by value and nothing of the Client, so it stays valid
  // after this method has returned.
  return [call, ctx]() -> std::pair<int64_t, Error> {
    auto [reply, err] = call->Wait(ctx);
    if (err) return {0, err};
    auto [res, derr] = proto::DecodeStatRes(reply);
    if (derr) return {0, derr};
    return {res.code == codes::OK ? res.count : 0, nullptr};
  };
}

std::pair<int64_t, Error> Client::Stat(std::stop_token ctx, session::Kind kind) {
  return StartStat(ctx, kind)();
}

std::tuple<bool, bool, Error> Client::IsOnline(std::stop_token ctx, session::Kind kind,
                                               int64_t target) {
  uint64_t seq = doGenSequence();
  auto [reply, err] = cli_->Call(ctx, seq, proto::EncodeIsOnlineReq(seq, kind, target));
  if (err) return {false, false, err};
  auto [res, derr] = proto::DecodeIsOnlineRes(reply);
  if (derr) return {false, false, derr};
  return {res.code == codes::NotFoundSession, res.online, nullptr};
}

Error Client::Disconnect(std::stop_token ctx, session::Kind kind, int64_t target, bool force) {
  // A forced disconnect skips the queue of its target; a gentle one goes after its pushes.
  client::Key key = force ? client::Key() : client::Key(target);
  return cli_->Send(ctx, proto::EncodeDisconnectReq(0, kind, target, force), key);
}

Error Client::Push(std::stop_token ctx, session::Kind kind, int64_t target, Message message) {
  // The target is the queue key, the same one a gentle Disconnect uses, which keeps the two in
  // order. The key is the number alone: target 7 of one kind and target 7 of another share it.
  return cli_->Send(ctx, proto::EncodePushReq(0, kind, target, std::move(message)), target);
}

Error Client::PushCopy(std::stop_token ctx, session::Kind kind, int64_t target,
                       buffer::ByteSpan message) {
  // The message is lent for this call only, while the frame may still be queued after it, so the
  // encoder that copies is used. The key is the same as in Push, so both ways of pushing to a
  // target share one order.
  return cli_->Send(ctx, proto::EncodePushReqCopy(0, kind, target, message), target);
}

Error Client::Multicast(std::stop_token ctx, session::Kind kind, std::span<const int64_t> targets,
                        Message message) {
  // Encoding can fail here, unlike in Push, and then nothing is sent. The frame goes out without a
  // target key, since it is meant for many targets.
  auto [frame, err] = proto::EncodeMulticastReq(0, kind, targets, std::move(message));
  if (err) return err;
  return cli_->Send(ctx, std::move(frame));
}

Error Client::Broadcast(std::stop_token ctx, session::Kind kind, Message message) {
  return cli_->Send(ctx, proto::EncodeBroadcastReq(0, kind, std::move(message)));
}

Error Client::Publish(std::stop_token ctx, std::string_view channel, Message message) {
  auto [frame, err] = proto::EncodePublishReq(0, channel, std::move(message));
  if (err) return err;
  return cli_->Send(ctx, std::move(frame));
}

namespace {
// Sends a subscribe or unsubscribe and returns what waits for its answer.
template <class Encode, class Decode>
std::function<Error()> Subscription(client::Client& cli, std::stop_token ctx, uint64_t seq,
                                    Encode encode, Decode decode) {
  // Encoding runs before this function returns. It has to, because the callers' encode lambdas
  // capture the targets and the channel by reference, and those may be gone when the answer is
  // waited for.
  auto [frame, err] = encode();
  // An encoding error is kept and given out by the returned function, so callers find every
  // failure in one place and never get an empty function.
  if (err) return [err = err] { return err; };
  std::shared_ptr<client::PendingCall> call = cli.Begin(ctx, seq, std::move(frame));
  return [call, ctx, decode]() -> Error {
    auto [reply, cerr] = call->Wait(ctx);
    if (cerr) return cerr;
    auto [code, derr] = decode(reply);
    if (derr) return derr;
    // There is no miss flag here, unlike in Bind: whatever code the gate answers with is turned
    // into the returned Error.
    return codes::CodeToError(code);
  };
}
}  // namespace

std::function<Error()> Client::StartSubscribe(std::stop_token ctx, session::Kind kind,
                                              std::span<const int64_t> targets,
                                              std::string_view channel) {
  // Checked before a sequence number is taken or a frame is built. Sizes equal to the limits pass.
  // The error shows when the returned function is called, not from this method itself.
  if (channel.size() > proto::maxChannelBytes || targets.size() > proto::maxTargets) {
    return [] { return errors::ErrInvalidArgument; };
  }
  uint64_t seq = doGenSequence();
  return Subscription(
      *cli_, ctx, seq, [&] { return proto::EncodeSubscribeReq(seq, kind, targets, channel); },
      [](const client::Reply& r) { return proto::DecodeSubscribeRes(r); });
}

std::function<Error()> Client::StartUnsubscribe(std::stop_token ctx, session::Kind kind,
                                                std::span<const int64_t> targets,
                                                std::string_view channel) {
  // The same limits as for subscribing, so a channel and target list that could be subscribed can
  // also be unsubscribed in one call.
  if (channel.size() > proto::maxChannelBytes || targets.size() > proto::maxTargets) {
    return [] { return errors::ErrInvalidArgument; };
  }
  uint64_t seq = doGenSequence();
  return Subscription(
      *cli_, ctx, seq, [&] { return proto::EncodeUnsubscribeReq(seq, kind, targets, channel); },
      [](const client::Reply& r) { return proto::DecodeUnsubscribeRes(r); });
}

Error Client::Subscribe(std::stop_token ctx, session::Kind kind, std::span<const int64_t> targets,
                        std::string_view channel) {
  // Blocks until the gate has answered or the wait fails. Arguments over the limits come back as
  // ErrInvalidArgument at once, with nothing sent.
  return StartSubscribe(ctx, kind, targets, channel)();
}

Error Client::Unsubscribe(std::stop_token ctx, session::Kind kind, std::span<const int64_t> targets,
                          std::string_view channel) {
  return StartUnsubscribe(ctx, kind, targets, channel)();
}

std::shared_ptr<Builder> NewBuilder(Options opts) {
  return std::make_shared<Builder>(std::move(opts));
}

}  // namespace tarn::transporter::gate
