/*
 * Pins the wire format of the link protocol by comparing encoders, decoders, the stream reader,
 * the splitter and the error code mapping with bytes written out by hand. Small helpers build the
 * expected frames, so the expectations for encoders do not depend on the encoders themselves. The
 * encoder tests compare whole frames and follow who releases a message body. The decoder and
 * reader tests then feed in good, short and malformed frames and check the exact error each one
 * gives. The tests share no state, and each builds its own buffers and streams.
 */
#include "tarn/internal/transporter/internal/protocol/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tarn/errors/errors.h"
#include "tarn/internal/transporter/internal/codes/codes.h"

namespace tarn::transporter::protocol {
namespace {

using Bytes = std::vector<uint8_t>;
using session::Kind;

// Big-endian helpers for writing expectations by hand.
void U32(Bytes& b, uint32_t v) {
  // Shifts the top byte out first, and the cast keeps the low eight bits. For 14 the shifts 24,
  // 16, 8 and 0 append 00 00 00 0e.
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void U64(Bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Builds the 14 bytes that open every data frame here: four of size, a zero byte that marks it as
// no heartbeat, the route, and eight of sequence number. The size is taken as given and leaves out
// its own four bytes, so a frame with nothing after the head has size 10 and is 14 bytes long.
// Malformed cases rely on the size not being checked against what follows.
Bytes Head(uint32_t size, uint8_t route, uint64_t seq) {
  Bytes b;
  U32(b, size);
  b.push_back(0);
  b.push_back(route);
  U64(b, seq);
  return b;
}
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Takes the left side by value, so a named buffer passed in, such as cidBytes or unknown, keeps
// its contents and can be used again.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Returns a shared pointer so that a test can keep its own reference and still ask Released()
// after the frame is gone.
Message Body(std::string_view s) {
  auto b = std::make_shared<buffer::NocopyBuffer>();
  b->Mount(Str(s));
  return b;
}

// Holds the encoder call as a function, so the frame is built inside the checking loop. Cases that
// capture by reference must run while the locals of the test are alive.
struct Golden {
  const char* name;
  std::function<FramePtr()> encode;
  Bytes want;
};

// Every request and reply this side encodes, byte for byte.
TEST(ProtocolGolden, Encoders) {
  // Eight different bytes in cid expose any swap in byte order, and the negative uid checks that
  // the sign survives as two's complement, ff up to the last byte fe.
  const int64_t cid = 0x0102030405060708, uid = -2;
  std::vector<int64_t> targets = {1, 2};
  // The lambda is called on the spot, so ids is a finished buffer: the two targets as eight bytes
  // each, 16 in all.
  auto ids = [&] {
    Bytes b;
    U64(b, 1);
    U64(b, 2);
    return b;
  }();
  Bytes uidBytes;
  U64(uidBytes, static_cast<uint64_t>(uid));
  Bytes cidBytes;
  U64(cidBytes, static_cast<uint64_t>(cid));
  // Each expected size is 10 for the header byte, route and sequence number, plus the fields. The
  // handshake has one kind byte and three id bytes, giving 14. The multicast has one kind byte, a
  // two-byte target count, 16 bytes of targets and one of body, giving 30.
  std::vector<Golden> cases = {
      {"handshake", [] { return EncodeHandshakeReq(1, cluster::Kind::Node, "n-1"); },
       Cat(Cat(Head(14, 1, 1), {2}), Str("n-1"))},
      {"handshake empty id", [] { return EncodeHandshakeReq(1, cluster::Kind::Gate, ""); },
       Cat(Head(11, 1, 1), {1})},
      {"bind", [&] { return EncodeBindReq(7, cid, uid); },
       Cat(Cat(Head(26, 2, 7), cidBytes), uidBytes)},
      {"unbind", [&] { return EncodeUnbindReq(8, uid); }, Cat(Head(18, 3, 8), uidBytes)},
      {"getIP", [&] { return EncodeGetIPReq(9, Kind::User, uid); },
       Cat(Cat(Head(19, 4, 9), {2}), uidBytes)},
      {"stat", [] { return EncodeStatReq(10, Kind::Conn); }, Cat(Head(11, 5, 10), {1})},
      {"isOnline", [&] { return EncodeIsOnlineReq(11, Kind::Conn, cid); },
       Cat(Cat(Head(19, 6, 11), {1}), cidBytes)},
      {"disconnect", [&] { return EncodeDisconnectReq(0, Kind::User, uid, true); },
       Cat(Cat(Cat(Head(20, 7, 0), {2}), uidBytes), {1})},
      {"push", [&] { return EncodePushReq(0, Kind::Conn, cid, Body("hello")); },
       Cat(Cat(Cat(Head(24, 8, 0), {1}), cidBytes), Str("hello"))},
      {"push copy", [&] { return EncodePushReqCopy(0, Kind::Conn, cid, Str("hello")); },
       Cat(Cat(Cat(Head(24, 8, 0), {1}), cidBytes), Str("hello"))},
      // Past the frame's inline room: the head goes to a block of its own.
      {"push copy long", [&] { return EncodePushReqCopy(3, Kind::User, uid, Bytes(100, 'p')); },
       Cat(Cat(Cat(Head(119, 8, 3), {2}), uidBytes), Bytes(100, 'p'))},
      {"multicast", [&] { return EncodeMulticastReq(0, Kind::User, targets, Body("m")).first; },
       Cat(Cat(Cat(Cat(Head(30, 9, 0), {2}), {0, 2}), ids), Str("m"))},
      {"multicast no targets",
       [&] { return EncodeMulticastReq(0, Kind::User, {}, Body("m")).first; },
       Cat(Cat(Cat(Head(14, 9, 0), {2}), {0, 0}), Str("m"))},
      {"broadcast", [] { return EncodeBroadcastReq(0, Kind::User, Body("bc")); },
       Cat(Cat(Head(13, 10, 0), {2}), Str("bc"))},
      {"publish", [] { return EncodePublishReq(0, "chan", Body("xy")).first; },
       Cat(Cat(Cat(Head(17, 11, 0), {4}), Str("chan")), Str("xy"))},
      {"subscribe", [&] { return EncodeSubscribeReq(12, Kind::User, targets, "ch").first; },
       Cat(Cat(Cat(Cat(Head(31, 12, 12), {2}), {0, 2}), ids), Str("ch"))},
      {"unsubscribe", [&] { return EncodeUnsubscribeReq(13, Kind::User, targets, "ch").first; },
       Cat(Cat(Cat(Cat(Head(31, 13, 13), {2}), {0, 2}), ids), Str("ch"))},
      {"trigger no uid", [&] { return EncodeTriggerReq(0, cluster::Event::Connect, cid, 0); },
       Cat(Cat(Head(19, 14, 0), {1}), cidBytes)},
      {"trigger uid 7", [&] { return EncodeTriggerReq(3, cluster::Event::Disconnect, cid, 7); },
       [&] {
         // A nonzero uid adds eight bytes, so the size is 10 + 1 + 8 + 8 = 27. With uid 0 the
         // field is left out and the size is 19.
         Bytes b = Cat(Cat(Head(27, 14, 3), {3}), cidBytes);
         U64(b, 7);
         return b;
       }()},
      {"deliver", [&] { return EncodeDeliverReq(0, cid, uid, Body("pkt")); },
       Cat(Cat(Cat(Head(29, 15, 0), cidBytes), uidBytes), Str("pkt"))},
      {"deliver copy", [&] { return EncodeDeliverReqCopy(5, cid, uid, Str("pkt")); },
       Cat(Cat(Cat(Head(29, 15, 5), cidBytes), uidBytes), Str("pkt"))},
      {"getState", [] { return EncodeGetStateReq(14); }, Head(10, 16, 14)},
      {"setState", [] { return EncodeSetStateReq(15, cluster::State::Busy); },
       Cat(Head(11, 17, 15), {2})},
      {"handshake res", [] { return EncodeHandshakeRes(1, 0); }, Cat(Head(12, 1, 1), {0, 0})},
      {"trigger res", [] { return EncodeTriggerRes(4, 1); }, Cat(Head(12, 14, 4), {0, 1})},
      {"deliver res", [] { return EncodeDeliverRes(5, 2); }, Cat(Head(12, 15, 5), {0, 2})},
      {"setState res", [] { return EncodeSetStateRes(6, 0); }, Cat(Head(12, 17, 6), {0, 0})},
      {"getState res", [] { return EncodeGetStateRes(7, 0, cluster::State::Hang); },
       Cat(Head(13, 16, 7), {0, 0, 3})},
  };
  for (const auto& c : cases) {
    FramePtr f = c.encode();
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->Bytes(), c.want) << c.name;
    // Len() has to count head and body together, since it must match the flattened bytes.
    EXPECT_EQ(f->Len(), c.want.size()) << c.name;
  }
}

TEST(ProtocolGolden, BodyIsMountedNotCopiedAndReleasedOnce) {
  auto body = Body("payload");
  // Two releases are now needed before the body counts as released. Dropping the first frame gives
  // one and the body must survive, because the second frame still points at it.
  body->Delay(2);  // the same body goes to two frames
  FramePtr a = EncodePushReq(0, Kind::User, 1, body);
  FramePtr b = EncodePushReq(0, Kind::User, 2, body);
  EXPECT_EQ(a->Body().get(), body.get());
  a.reset();
  EXPECT_FALSE(body->Released());
  b.reset();
  EXPECT_TRUE(body->Released());
}

// An encoder takes over the body even when it refuses the arguments. Without the release on the
// error path, a refused multicast or publish would leave the body held for good.
TEST(ProtocolGolden, LimitsRefusedAndBodyReleased) {
  std::vector<int64_t> many(maxTargets + 1, 1);
  auto body = Body("x");
  auto [f, err] = EncodeMulticastReq(0, Kind::User, many, body);
  EXPECT_FALSE(f);
  EXPECT_EQ(err, errors::ErrInvalidArgument);
  EXPECT_TRUE(body->Released());

  std::string ch255(255, 'c'), ch256(256, 'c');
  auto ok = EncodePublishReq(0, ch255, Body("m"));
  ASSERT_FALSE(ok.second);
  // Index 14 is the first byte after the common head, where publish stores the channel length. One
  // byte holds at most 255, which is why a channel of 256 is refused.
  EXPECT_EQ(ok.first->Head()[14], 255);
  auto body2 = Body("m");
  EXPECT_EQ(EncodePublishReq(0, ch256, body2).second, errors::ErrInvalidArgument);
  EXPECT_TRUE(body2->Released());
  EXPECT_EQ(EncodeSubscribeReq(1, Kind::User, many, "c").second, errors::ErrInvalidArgument);
  EXPECT_EQ(EncodeUnsubscribeReq(1, Kind::User, {}, ch256).second, errors::ErrInvalidArgument);
  // The largest legal multicast is encoded whole.
  std::vector<int64_t> max(maxTargets, 3);
  // A null body is accepted and adds nothing, so the length is the fixed part plus eight bytes for
  // each target.
  auto big = EncodeMulticastReq(0, Kind::User, max, nullptr);
  ASSERT_FALSE(big.second);
  EXPECT_EQ(big.first->Len(), multicastReqBytes + 8 * maxTargets);
}

// Every reply and request this side decodes.
TEST(ProtocolGolden, Decoders) {
  {
    Bytes f = Cat(Cat(Head(14, 1, 9), {2}), Str("abc"));
    auto [r, err] = DecodeHandshakeReq(f);
    ASSERT_FALSE(err);
    EXPECT_EQ(r.seq, 9u);
    EXPECT_EQ(r.insKind, cluster::Kind::Node);
    EXPECT_EQ(r.insID, "abc");
    // A handshake with only the kind byte is legal and gives an empty id, not an error.
    auto [e, eerr] = DecodeHandshakeReq(Cat(Head(11, 1, 1), {1}));
    EXPECT_FALSE(eerr);
    EXPECT_EQ(e.insID, "");
  }
  {
    Bytes f = EncodeTriggerReq(2, cluster::Event::Reconnect, 5, 7)->Bytes();
    auto [r, err] = DecodeTriggerReq(f);
    ASSERT_FALSE(err);
    EXPECT_EQ(r.seq, 2u);
    EXPECT_EQ(r.event, cluster::Event::Reconnect);
    EXPECT_EQ(r.cid, 5);
    EXPECT_EQ(r.uid, 7);
    // The encoder drops a zero uid, so the decoder gets the 23-byte form and must fill in 0. On
    // the wire, no uid and uid 0 are the same thing.
    auto [s, serr] = DecodeTriggerReq(EncodeTriggerReq(0, cluster::Event::Connect, 5, 0)->Bytes());
    ASSERT_FALSE(serr);
    EXPECT_EQ(s.uid, 0);
  }
  {
    // The frame needs a name of its own because the decoded message points into it and is read
    // further down. The offset checked below is 14 for the head plus eight each for cid and uid,
    // which makes 30.
    Bytes f = EncodeDeliverReq(3, -1, 9, Body("abc"))->Bytes();
    auto [r, err] = DecodeDeliverReq(f);
    ASSERT_FALSE(err);
    EXPECT_EQ(r.cid, -1);
    EXPECT_EQ(r.uid, 9);
    EXPECT_EQ(Bytes(r.message.begin(), r.message.end()), Str("abc"));
    EXPECT_EQ(r.message.data(), f.data() + 30);  // a view, not a copy
  }
  EXPECT_EQ(DecodeGetStateReq(Head(10, 16, 4)).first, 4u);
  {
    auto [r, err] = DecodeSetStateReq(Cat(Head(11, 17, 4), {2}));
    ASSERT_FALSE(err);
    EXPECT_EQ(r.second, cluster::State::Busy);
  }
  using CodeDecoder = std::pair<uint16_t, Error> (*)(ByteSpan);
  // These decoders share one signature and one reply layout, so a table of function pointers
  // covers them. The route byte stays 2 for all of them, so acceptance here depends on the length
  // of exactly 16 bytes and not on the route.
  for (CodeDecoder d :
       {DecodeBindRes, DecodeUnbindRes, DecodeSubscribeRes, DecodeUnsubscribeRes, DecodeSetStateRes,
        DecodeHandshakeRes, DecodeTriggerRes, DecodeDeliverRes}) {
    EXPECT_EQ(d(Cat(Head(12, 2, 1), {0, 1})).first, 1);
    EXPECT_EQ(d(Cat(Head(13, 2, 1), {0, 1, 0})).second, errors::ErrInvalidMessage);  // 17 bytes
  }
  {
    auto [r, err] = DecodeGetIPRes(Cat(Head(16, 4, 1), {0, 0, 10, 0, 0, 255}));
    ASSERT_FALSE(err);
    EXPECT_EQ(r.ip, "10.0.0.255");
    // With a nonzero code the address stays empty even though four address bytes are present. The
    // next case has code 0 and no address bytes, and that also yields an empty address.
    auto miss = DecodeGetIPRes(Cat(Head(16, 4, 1), {0, 1, 10, 0, 0, 1})).first;
    EXPECT_EQ(miss.code, 1);
    EXPECT_EQ(miss.ip, "");
    auto shortOk = DecodeGetIPRes(Cat(Head(12, 4, 1), {0, 0})).first;
    EXPECT_EQ(shortOk.code, 0);
    EXPECT_EQ(shortOk.ip, "");
  }
  {
    // The size is 10 + 2 + 8 = 20: a two-byte code, then the count appended as eight bytes. A
    // reply that stops after the code, as below, reads as count 0.
    Bytes f = Cat(Head(20, 5, 1), {0, 0});
    U64(f, 5);
    EXPECT_EQ(DecodeStatRes(f).first.count, 5);
    auto s = DecodeStatRes(Cat(Head(12, 5, 1), {0, 1})).first;
    EXPECT_EQ(s.code, 1);
    EXPECT_EQ(s.count, 0);
  }
  {
    // The online flag is read whatever the code says. Below, a flag byte of 2 does not count as
    // online.
    auto r = DecodeIsOnlineRes(Cat(Head(13, 6, 1), {0, 1, 1})).first;
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.online);
    EXPECT_FALSE(DecodeIsOnlineRes(Cat(Head(13, 6, 1), {0, 0, 2})).first.online);
  }
  {
    // The state is decoded even when the code reports an error.
    auto r = DecodeGetStateRes(Cat(Head(13, 16, 1), {0, 2, 1})).first;
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.state, cluster::State::Work);
  }
}

// A stream over a byte array that counts how much of it was read.
class ArrayStream : public Stream {
 public:
  explicit ArrayStream(Bytes b) : b_(std::move(b)) {}
  [[nodiscard]] std::pair<size_t, Error> Read(std::span<uint8_t> p) override {
    // End of stream is reported only by a call that starts at the end. A read that reaches past
    // the last byte first returns the shorter count, so the reader sees the end on its next call.
    if (off_ == b_.size()) return {0, buffer::ErrEOF};
    size_t n = std::min(p.size(), b_.size() - off_);
    std::memcpy(p.data(), b_.data() + off_, n);
    off_ += n;
    return {n, nullptr};
  }
  size_t off_ = 0;

 private:
  Bytes b_;
};

TEST(ProtocolRead, HeartbeatsAndFrames) {
  Bytes hb = {0, 0, 0, 1, 0x80};
  // A heartbeat may carry extra bytes. They must be consumed with it, or the next read would start
  // in the middle of this one. The 9 in the route position must not show up as a route, so route
  // and sequence number are expected to be 0.
  Bytes longHb = {0, 0, 0, 3, 0x80, 9, 9};
  Bytes frame = EncodeGetStateReq(42)->Bytes();
  ArrayStream s(Cat(Cat(hb, longHb), frame));
  // Expected lengths are the four size bytes plus the announced size, 4 + 1 and 4 + 3.
  for (size_t want : {5u, 7u}) {
    auto [r, err] = ReadMessage(s);
    ASSERT_FALSE(err);
    EXPECT_TRUE(r.head.heartbeat);
    EXPECT_EQ(r.head.route, 0);
    EXPECT_EQ(r.head.seq, 0u);
    EXPECT_EQ(r.frame.size(), want);
  }
  auto [r, err] = ReadMessage(s);
  ASSERT_FALSE(err);
  EXPECT_EQ(r.head.route, route::GetState);
  EXPECT_EQ(r.head.seq, 42u);
  EXPECT_EQ(r.frame, frame);
  // Ending exactly between two frames is a plain end of stream. Ending inside a frame gives
  // ErrUnexpectedEOF instead, as the "cut short" case shows.
  EXPECT_EQ(ReadMessage(s).second, buffer::ErrEOF);
}

// Frames that must never be read, each refused before anything of the announced size exists.
TEST(ProtocolRead, MalformedFramesRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
    Error want;
  };
  Bytes huge = {0xff, 0xff, 0xff, 0xff, 0};  // 4 GiB announced
  Bytes overMax;
  // One past the default ceiling, the smallest size that must be refused for being too large. The
  // zero byte added next makes it a data frame and not a heartbeat.
  U32(overMax, defaultMaxFrameSize + 1);
  overMax.push_back(0);
  // Sizes are judged in steps: 5 cannot hold the 10 bytes up to the sequence number, and 10 is
  // enough for GetState but not for route 15, which also needs 16 bytes of cid and uid.
  std::vector<Case> cases = {
      {"size 0", {0, 0, 0, 0, 0}, errors::ErrInvalidMessage},
      {"size 4 GiB", huge, errors::ErrInvalidMessage},
      {"over the ceiling", overMax, errors::ErrInvalidMessage},
      {"too short for route and seq", Cat(Head(5, 16, 0), {}), errors::ErrInvalidMessage},
      {"shorter than the route's minimum", Head(10, 15, 0), errors::ErrInvalidMessage},
      {"cut short", Bytes{0, 0, 0, 20, 0, 16, 0}, errors::ErrUnexpectedEOF},
      {"empty stream", {}, buffer::ErrEOF},
  };
  for (const auto& c : cases) {
    ArrayStream s(c.bytes);
    auto [r, err] = ReadMessage(s);
    EXPECT_EQ(err, c.want) << c.name << ": " << err.Text();
    EXPECT_TRUE(r.frame.empty()) << c.name;
    // The splitter agrees on the frames it can judge from their first bytes.
    if (c.want == errors::ErrInvalidMessage) {
      // Only the invalid cases are compared, because missing bytes are no error for the splitter:
      // it waits for more input.
      Splitter sp;
      EXPECT_EQ(sp.Peek(c.bytes).second, errors::ErrInvalidMessage) << c.name;
    }
  }
  // An unknown route passes the reader (the server ignores it) but no decoder takes it.
  Bytes unknown = Head(10, 99, 1);
  ArrayStream s(unknown);
  auto [r, err] = ReadMessage(s);
  ASSERT_FALSE(err);
  EXPECT_EQ(r.head.route, 99);
  EXPECT_EQ(DecodeGetStateReq(Cat(unknown, {0})).second, errors::ErrInvalidMessage);
  // Decoders refuse lengths they do not accept.
  EXPECT_EQ(DecodeTriggerReq(Cat(Head(21, 14, 0), Bytes(11, 0))).second,
            errors::ErrInvalidMessage);  // 25 bytes
  // Only the 14 head bytes are given, while a deliver request needs 30. Too little data is
  // ErrUnexpectedEOF, unlike the wrong trigger length above, which lies between the two legal
  // ones, 23 and 31.
  EXPECT_EQ(DecodeDeliverReq(Head(15, 15, 0)).second, errors::ErrUnexpectedEOF);
  EXPECT_EQ(DecodeHandshakeReq(Head(10, 1, 0)).second, errors::ErrUnexpectedEOF);
}

TEST(ProtocolRead, SplitterTakesManyFramesFromOneBuffer) {
  Bytes all;
  for (uint64_t i = 1; i <= 3; ++i) all = Cat(all, EncodeGetStateReq(i)->Bytes());
  all = Cat(all, {0, 0, 0, 1, 0x80});
  all = Cat(all, Bytes{0, 0, 0, 10, 0});  // half a frame
  Splitter sp;
  size_t off = 0;
  std::vector<uint64_t> seqs;
  int beats = 0;
  for (;;) {
    auto [h, err] = sp.Peek(ByteSpan(all).subspan(off));
    ASSERT_FALSE(err);
    // Zero length without an error means the rest is not a whole frame yet. Here that happens at
    // offset 47, after three frames of 14 bytes and a heartbeat of 5.
    if (h.len == 0) break;
    if (h.heartbeat) {
      ++beats;
    } else {
      seqs.push_back(h.seq);
    }
    off += h.len;
  }
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(beats, 1);
  // After the last Peek, need() gives the full length of the unfinished frame, 4 + 10 = 14, not
  // the 9 bytes still missing.
  EXPECT_EQ(sp.need(), 14u);
}

TEST(ProtocolCodes, Mapping) {
  EXPECT_EQ(codes::ErrorToCode(nullptr), 0);
  EXPECT_EQ(codes::ErrorToCode(errors::ErrNotFoundSession), 1);
  // A wrapped error must map like the one inside it, so the mapping has to look through the chain
  // and not compare only the outer error.
  EXPECT_EQ(codes::ErrorToCode(errors::NewError("wrapped", errors::ErrNotFoundSession)), 1);
  EXPECT_EQ(codes::ErrorToCode(errors::ErrInvalidArgument), 2);
  EXPECT_FALSE(codes::CodeToError(0));
  EXPECT_EQ(codes::CodeToError(1), errors::ErrNotFoundSession);
  // The mapping does not round-trip: ErrInvalidArgument goes out as 2 but comes back as
  // ErrUnknownError, the same as the unassigned code 9. Only success and ErrNotFoundSession are
  // shown to survive both ways.
  EXPECT_EQ(codes::CodeToError(2), errors::ErrUnknownError);
  EXPECT_EQ(codes::CodeToError(9), errors::ErrUnknownError);
}

}  // namespace
}  // namespace tarn::transporter::protocol
