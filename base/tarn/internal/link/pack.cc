/*
 * Turns a cluster message into the bytes a client receives, in layers that call one another:
 * PackMessage calls PackFrame, which calls PackPacket, which calls PackBuffer for the body. An
 * error in one layer passes up through the others, with an empty or null result beside it. A
 * caller with many receivers can pack once with PackFrame and give each send its own chain through
 * CopyFrame, as PushCopy does for a single push.
 */
#include "tarn/internal/link/pack.h"

#include <cstring>

#include "tarn/errors/errors.h"
#include "tarn/packet/packet.h"

namespace tarn::link {

std::pair<std::vector<uint8_t>, Error> PackBuffer(const Options& opts, const Dyn& data,
                                                  bool encrypt) {
  if (data.IsNil() || data.IsNullRef()) return {{}, nullptr};
  if (data.type() == Type::Bytes) return {data.AsBytes(), nullptr};
  // Checked only after nil and Bytes have returned, so those two pack even when no codec is
  // configured.
  if (opts.Codec == nullptr) return {{}, errors::NewError("link: no codec configured")};
  auto [text, err] = opts.Codec->Marshal(data);
  if (err) return {{}, err};
  std::vector<uint8_t> out(text.begin(), text.end());
  if (encrypt && opts.Encryptor) return opts.Encryptor->Encrypt(out);
  return {std::move(out), nullptr};
}

std::pair<std::vector<uint8_t>, Error> PackPacket(const Options& opts,
                                                  const cluster::Message& message, bool encrypt) {
  auto [body, err] = PackBuffer(opts, message.Data, encrypt);
  if (err) return {{}, err};
  packet::Message m;
  m.Seq = message.Seq;
  m.Route = message.Route;
  m.Buffer = body;
  return packet::GlobalPacker().PackMessage(m);
}

std::pair<std::shared_ptr<const std::vector<uint8_t>>, Error> PackFrame(
    const Options& opts, const cluster::Message& message, bool encrypt) {
  auto [frame, err] = PackPacket(opts, message, encrypt);
  if (err) return {nullptr, err};
  return {std::make_shared<const std::vector<uint8_t>>(std::move(frame)), nullptr};
}

std::pair<BufferPtr, Error> PackMessage(const Options& opts, const cluster::Message& message,
                                        bool encrypt) {
  auto [frame, err] = PackFrame(opts, message, encrypt);
  if (err) return {nullptr, err};
  return {CopyFrame(*frame), nullptr};
}

BufferPtr CopyFrame(buffer::ByteSpan frame) {
  auto chain = std::make_shared<buffer::NocopyBuffer>();
  if (frame.empty()) return chain;
  buffer::Bytes* b = chain->MallocBytes(frame.size());
  std::memcpy(b->data(), frame.data(), frame.size());
  // memcpy does not touch the block's length, so it is set here to the number of bytes copied: 5
  // for a 5-byte frame.
  b->SetLen(frame.size());
  return chain;
}

Error GateClient::PushCopy(std::stop_token ctx, session::Kind kind, int64_t target,
                           buffer::ByteSpan message) {
  return Push(ctx, kind, target, CopyFrame(message));
}

}  // namespace tarn::link
