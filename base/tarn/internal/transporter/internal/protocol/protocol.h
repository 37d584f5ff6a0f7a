// The link protocol between gates and nodes (and node to node): frame layout, the encoders of
// every request and reply this system sends, the decoders of every one it receives, and the
// splitter that takes whole frames out of a stream.
//
//   size (4) | header (1) | route (1) | seq (8) | body
//
// Every integer is big-endian. size counts the bytes after itself. A header with bit 7 set marks
// a heartbeat, whatever follows; the heartbeat this side writes is exactly 00 00 00 01 80.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/cluster/cluster.h"
#include "tarn/core/buffer/buffer.h"
#include "tarn/errors/error.h"
#include "tarn/session/session.h"

namespace tarn::transporter::protocol {

using buffer::ByteSpan;

inline constexpr int defaultSizeBytes = 4;
inline constexpr int defaultHeaderBytes = 1;
inline constexpr int defaultRouteBytes = 1;
inline constexpr int defaultSeqBytes = 8;
inline constexpr int defaultCodeBytes = 2;
using buffer::b16;
using buffer::b32;
using buffer::b64;
using buffer::b8;

inline constexpr uint8_t dataBit = 0;
inline constexpr uint8_t heartbeatBit = 0x80;

// Bytes before the body: size, header, route, seq.
inline constexpr size_t headBytes = 14;

// Route numbers.
namespace route {
inline constexpr uint8_t Handshake = 1;
inline constexpr uint8_t Bind = 2;
inline constexpr uint8_t Unbind = 3;
inline constexpr uint8_t GetIP = 4;
inline constexpr uint8_t Stat = 5;
inline constexpr uint8_t IsOnline = 6;
inline constexpr uint8_t Disconnect = 7;
inline constexpr uint8_t Push = 8;
inline constexpr uint8_t Multicast = 9;
inline constexpr uint8_t Broadcast = 10;
inline constexpr uint8_t Publish = 11;
inline constexpr uint8_t Subscribe = 12;
inline constexpr uint8_t Unsubscribe = 13;
inline constexpr uint8_t Trigger = 14;
inline constexpr uint8_t Deliver = 15;
inline constexpr uint8_t GetState = 16;
inline constexpr uint8_t SetState = 17;
inline constexpr uint8_t Max = 17;
}  // namespace route

// Fixed request lengths: the frame without its variable parts.
inline constexpr size_t handshakeReqBytes = 15;
inline constexpr size_t bindReqBytes = 30;
inline constexpr size_t unbindReqBytes = 22;
inline constexpr size_t getIPReqBytes = 23;
inline constexpr size_t statReqBytes = 15;
inline constexpr size_t isOnlineReqBytes = 23;
inline constexpr size_t disconnectReqBytes = 24;
inline constexpr size_t pushReqBytes = 23;
inline constexpr size_t multicastReqBytes = 17;
inline constexpr size_t broadcastReqBytes = 15;
inline constexpr size_t publishReqBytes = 15;
inline constexpr size_t subscribeReqBytes = 17;
inline constexpr size_t unsubscribeReqBytes = 17;
inline constexpr size_t triggerReqBytes = 31;
inline constexpr size_t deliverReqBytes = 30;
inline constexpr size_t getStateReqBytes = 14;
inline constexpr size_t setStateReqBytes = 15;

// Whole reply lengths.
inline constexpr size_t handshakeResBytes = 16;
inline constexpr size_t bindResBytes = 16;
inline constexpr size_t unbindResBytes = 16;
inline constexpr size_t getIPResBytes = 20;
inline constexpr size_t statResBytes = 24;
inline constexpr size_t isOnlineResBytes = 17;
inline constexpr size_t disconnectResBytes = 16;
inline constexpr size_t pushResBytes = 16;
inline constexpr size_t multicastResBytes = 24;
inline constexpr size_t broadcastResBytes = 24;
inline constexpr size_t publishResBytes = 22;
inline constexpr size_t subscribeResBytes = 16;
inline constexpr size_t unsubscribeResBytes = 16;
inline constexpr size_t triggerResBytes = 16;
inline constexpr size_t deliverResBytes = 16;
inline constexpr size_t getStateResBytes = 17;
inline constexpr size_t setStateResBytes = 16;

// Limits of what one frame can carry.
inline constexpr size_t maxTargets = 65535;
inline constexpr size_t maxChannelBytes = 255;
inline constexpr size_t maxInsIDBytes = 255;
// Default ceiling of a frame's size field (etc.cluster.node.link.maxFrameSize).
inline constexpr uint32_t defaultMaxFrameSize = 16u << 20;

// The shortest frame (size field included) a route may arrive in; 0 for an unknown route.
// Replies are never shorter than 16, requests never shorter than their fixed length.
size_t MinFrameBytes(uint8_t route);

// The 5-byte heartbeat frame, built once.
ByteSpan Heartbeat();

// A message body handed to an encoder: a chained buffer whose ownership passes to the frame.
// The frame calls its Release exactly once, when the frame itself is released, so one body can
// go to several frames when its delayed-release count says so.
using Message = std::shared_ptr<buffer::NocopyBuffer>;

// One outgoing frame: a head (the fixed fields and any id, channel or targets) and an optional
// body mounted behind it without copying. Frames come from a free list; FramePtr gives them
// back and releases the body.
class Frame {
 public:
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame();

  ByteSpan Head() const { return {head_, headLen_}; }
  const Message& Body() const { return body_; }
  size_t Len() const;
  // Calls fn(const uint8_t*, size_t) for the head and each non-empty body block, in order.
  template <class F>
  void Visit(F&& fn) const {
    fn(head_, headLen_);
    if (body_) {
      body_->Visit([&fn](const buffer::NocopyNode& n) {
        ByteSpan d = n.Data();
        if (!d.empty()) fn(d.data(), d.size());
        return true;
      });
    }
  }
  // The whole frame in one array (tests and slow paths).
  std::vector<uint8_t> Bytes() const;

  // The writable head of n bytes; for encoders and fakes that build frames of their own.
  uint8_t* ResizeHead(size_t n);
  void SetBody(Message body) { body_ = std::move(body); }

 private:
  friend struct FrameRelease;
  friend Frame* AllocFrame();
  Frame() = default;
  void Reset();

  // A head of up to kInline bytes lives in the frame: the fixed fields of every request, and a
  // push or deliver of a small message copied whole into its head, take no block from a pool.
  static constexpr size_t kInline = 128;
  uint8_t* head_ = inline_;
  size_t headLen_ = 0;
  buffer::Bytes* big_ = nullptr;  // pooled block for heads longer than kInline
  Message body_;
  uint8_t inline_[kInline];  // last: a short head shares its first cache line with the fields
};

struct FrameRelease {
  void operator()(Frame* f) const;
};
using FramePtr = std::unique_ptr<Frame, FrameRelease>;

// An empty frame from the free list.
FramePtr NewFrame();
// A frame holding a copy of bytes as its head (tests, fakes).
FramePtr FrameOf(ByteSpan bytes);

// Encoders. Each returns one frame; a body argument is consumed in every case.
FramePtr EncodeHandshakeReq(uint64_t seq, cluster::Kind insKind, std::string_view insID);
FramePtr EncodeBindReq(uint64_t seq, int64_t cid, int64_t uid);
FramePtr EncodeUnbindReq(uint64_t seq, int64_t uid);
FramePtr EncodeGetIPReq(uint64_t seq, session::Kind kind, int64_t target);
FramePtr EncodeStatReq(uint64_t seq, session::Kind kind);
FramePtr EncodeIsOnlineReq(uint64_t seq, session::Kind kind, int64_t target);
FramePtr EncodeDisconnectReq(uint64_t seq, session::Kind kind, int64_t target, bool force);
FramePtr EncodePushReq(uint64_t seq, session::Kind kind, int64_t target, Message message);
// The same with the message bytes copied into the frame: one piece, no chain to release.
FramePtr EncodePushReqCopy(uint64_t seq, session::Kind kind, int64_t target, ByteSpan message);
// Refuse more than maxTargets targets (ErrInvalidArgument, body released).
[[nodiscard]] std::pair<FramePtr, Error> EncodeMulticastReq(uint64_t seq, session::Kind kind,
                                                            std::span<const int64_t> targets,
                                                            Message message);
FramePtr EncodeBroadcastReq(uint64_t seq, session::Kind kind, Message message);
// Refuses a channel longer than maxChannelBytes (ErrInvalidArgument, body released).
[[nodiscard]] std::pair<FramePtr, Error> EncodePublishReq(uint64_t seq, std::string_view channel,
                                                          Message message);
// Refuse more than maxTargets targets or a channel longer than maxChannelBytes.
[[nodiscard]] std::pair<FramePtr, Error> EncodeSubscribeReq(uint64_t seq, session::Kind kind,
                                                            std::span<const int64_t> targets,
                                                            std::string_view channel);
[[nodiscard]] std::pair<FramePtr, Error> EncodeUnsubscribeReq(uint64_t seq, session::Kind kind,
                                                              std::span<const int64_t> targets,
                                                              std::string_view channel);
// The uid travels only when it is not 0.
FramePtr EncodeTriggerReq(uint64_t seq, cluster::Event event, int64_t cid, int64_t uid = 0);
FramePtr EncodeDeliverReq(uint64_t seq, int64_t cid, int64_t uid, Message message);
// The same with the message bytes copied into the head (small bodies, fakes and tests).
FramePtr EncodeDeliverReqCopy(uint64_t seq, int64_t cid, int64_t uid, ByteSpan message);
FramePtr EncodeGetStateReq(uint64_t seq);
FramePtr EncodeSetStateReq(uint64_t seq, cluster::State state);

FramePtr EncodeHandshakeRes(uint64_t seq, uint16_t code);
FramePtr EncodeTriggerRes(uint64_t seq, uint16_t code);
FramePtr EncodeDeliverRes(uint64_t seq, uint16_t code);
FramePtr EncodeSetStateRes(uint64_t seq, uint16_t code);
FramePtr EncodeGetStateRes(uint64_t seq, uint16_t code, cluster::State state);

// Decoders take the whole frame, size field included. A length the decoder does not accept is
// ErrInvalidMessage; a handshake or deliver too short for its fixed fields ErrUnexpectedEOF.
struct HandshakeReq {
  uint64_t seq = 0;
  cluster::Kind insKind{};
  std::string_view insID;  // a view into the frame
};
struct TriggerReq {
  uint64_t seq = 0;
  cluster::Event event{};
  int64_t cid = 0;
  int64_t uid = 0;
};
struct DeliverReq {
  uint64_t seq = 0;
  int64_t cid = 0;
  int64_t uid = 0;
  ByteSpan message;  // a view into the frame
};
struct GetIPRes {
  uint16_t code = 0;
  std::string ip;
};
struct StatRes {
  uint16_t code = 0;
  int64_t count = 0;
};
struct IsOnlineRes {
  uint16_t code = 0;
  bool online = false;
};
struct GetStateRes {
  uint16_t code = 0;
  cluster::State state{};
};

[[nodiscard]] std::pair<HandshakeReq, Error> DecodeHandshakeReq(ByteSpan frame);
[[nodiscard]] std::pair<TriggerReq, Error> DecodeTriggerReq(ByteSpan frame);
[[nodiscard]] std::pair<DeliverReq, Error> DecodeDeliverReq(ByteSpan frame);
[[nodiscard]] std::pair<uint64_t, Error> DecodeGetStateReq(ByteSpan frame);
// (seq, state)
[[nodiscard]] std::pair<std::pair<uint64_t, cluster::State>, Error> DecodeSetStateReq(
    ByteSpan frame);

[[nodiscard]] std::pair<uint16_t, Error> DecodeHandshakeRes(ByteSpan frame);
[[nodiscard]] std::pair<uint16_t, Error> DecodeBindRes(ByteSpan frame);
[[nodiscard]] std::pair<uint16_t, Error> DecodeUnbindRes(ByteSpan frame);
[[nodiscard]] std::pair<uint16_t, Error> DecodeSubscribeRes(ByteSpan frame);
[[nodiscard]] std::pair<uint16_t, Error> DecodeUnsubscribeRes(ByteSpan frame);
[[nodiscard]] std::pair<uint16_t, Error> DecodeSetStateRes(ByteSpan frame);
[[nodiscard]] std::pair<uint16_t, Error> DecodeTriggerRes(ByteSpan frame);
[[nodiscard]] std::pair<uint16_t, Error> DecodeDeliverRes(ByteSpan frame);
[[nodiscard]] std::pair<GetIPRes, Error> DecodeGetIPRes(ByteSpan frame);
[[nodiscard]] std::pair<StatRes, Error> DecodeStatRes(ByteSpan frame);
[[nodiscard]] std::pair<IsOnlineRes, Error> DecodeIsOnlineRes(ByteSpan frame);
[[nodiscard]] std::pair<GetStateRes, Error> DecodeGetStateRes(ByteSpan frame);

// The fields every frame starts with.
struct FrameHead {
  bool heartbeat = false;
  uint8_t route = 0;
  uint64_t seq = 0;
  size_t len = 0;  // whole frame length, size field included
};

// Checks a size field before anything of that size is read or allocated: 0, more than
// maxFrameSize, or (for a frame that is not a heartbeat) less than 10 is ErrInvalidMessage.
// header is the byte after the size field.
Error CheckSize(uint32_t size, uint8_t header, uint32_t maxFrameSize);

// Takes whole frames out of a byte range. Peek looks at the front of data: (head, nullptr) for
// a whole frame of head.len bytes, ({len = 0}, nullptr) when more bytes are needed (need() then
// tells how many in total), or an error for a frame that must never be read.
class Splitter {
 public:
  explicit Splitter(uint32_t maxFrameSize = defaultMaxFrameSize) : max_(maxFrameSize) {}
  [[nodiscard]] std::pair<FrameHead, Error> Peek(ByteSpan data);
  // Bytes the frame at the front needs in total (after a Peek that asked for more).
  size_t need() const { return need_; }
  uint32_t maxFrameSize() const { return max_; }

 private:
  uint32_t max_;
  size_t need_ = defaultSizeBytes + defaultHeaderBytes;
};

// A byte stream for ReadMessage: Read fills some of p and returns how much, or an error (at
// the end of the data buffer::ErrEOF).
class Stream {
 public:
  virtual ~Stream() = default;
  [[nodiscard]] virtual std::pair<size_t, Error> Read(std::span<uint8_t> p) = 0;
};

struct ReadResult {
  FrameHead head;
  std::vector<uint8_t> frame;
};
// Reads one frame from a stream: the stream's error unchanged, or ErrInvalidMessage for a size
// field CheckSize refuses (nothing of that size is allocated).
[[nodiscard]] std::pair<ReadResult, Error> ReadMessage(Stream& s,
                                                       uint32_t maxFrameSize = defaultMaxFrameSize);

}  // namespace tarn::transporter::protocol
