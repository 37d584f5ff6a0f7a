/*
 * Builds and reads the frames of the link protocol. An encoder takes a Frame from a per-thread
 * cache backed by a shared list, writes the head at fixed offsets and mounts the body behind it or
 * copies it in; when the FramePtr goes, FrameRelease clears the frame and caches it on the
 * releasing thread. Decoders work on a whole frame and check its length before they read a field.
 * Whole frames come either from Splitter::Peek, over bytes already buffered, or from ReadMessage,
 * over a Stream; both apply CheckSize and then the route's minimum length.
 */
#include "tarn/internal/transporter/internal/protocol/protocol.h"

#include <array>
#include <cstring>
#include <mutex>

#include "tarn/errors/errors.h"

namespace tarn::transporter::protocol {

using buffer::BigEndian;
using buffer::Load;
using buffer::Store;

namespace {

// Free frames. Kept bounded so a burst does not pin memory for good, and as many as the four
// ordered queues of one link client hold when full (4 x 4096, about 3 MB): a sender that ran
// ahead of its writers by that much takes the same frames again once they are written, instead
// of the allocator's.
struct FreeList {
  // Guards free. Frames are deleted or newly made outside this lock, which keeps it short.
  std::mutex mu;
  std::vector<Frame*> free;
  static constexpr size_t kKeep = 16384;
};

// The list is allocated once and never destroyed, so a LocalCache destroyed late, while the
// process exits, still has a list to give its frames to.
FreeList& frames() {
  static auto* fl = new FreeList;
  return *fl;
}

// A per-thread cache in front of the shared list: the hot paths take and give back frames on
// the same few threads. Frames move between it and the shared list 128 at a time: a sender on
// one thread and the writers that release its frames on others meet on the shared list's lock
// once per 128 frames.
struct LocalCache {
  // A stack: items[0, n) are free frames, already reset, and the last one given back is the first
  // one taken.
  std::array<Frame*, 256> items{};
  size_t n = 0;
  ~LocalCache();
};

}  // namespace

// Declared outside the unnamed namespace so that it is the function Frame names as a friend;
// Frame's constructor is private.
Frame* AllocFrame();

namespace {
thread_local LocalCache local;

void GiveBack(Frame* f);
}  // namespace

Frame::~Frame() {
  // Returns only the pooled head block. The body's Release is called by Reset, which FrameRelease
  // runs before a frame can reach a cache or be deleted.
  if (big_) big_->Release();
}

// Brings the frame back to its empty state: body released once, pooled head block returned, head
// pointing at the inline array again. The bytes in inline_ are not cleared.
void Frame::Reset() {
  if (body_) {
    // The body is taken out of the frame before Release runs, so the frame no longer refers to it
    // by then and a second Reset finds nothing to release.
    Message body = std::move(body_);
    body_.reset();
    body->Release();
  }
  if (big_) {
    big_->Release();
    big_ = nullptr;
  }
  head_ = inline_;
  headLen_ = 0;
}

size_t Frame::Len() const { return headLen_ + (body_ ? body_->Len() : 0); }

std::vector<uint8_t> Frame::Bytes() const {
  std::vector<uint8_t> out;
  out.reserve(Len());
  Visit([&](const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); });
  return out;
}

// Gives room for n head bytes and sets the length, but neither clears them nor carries an earlier
// head over to a new block. A reused frame still has old bytes in inline_, so the caller must
// write all n. Up to 128 bytes stay inline; 129 take a pooled block. Pointers from an earlier call
// are no longer to be used.
uint8_t* Frame::ResizeHead(size_t n) {
  if (big_) {
    big_->Release();
    big_ = nullptr;
  }
  if (n <= kInline) {
    head_ = inline_;
  } else {
    big_ = buffer::MallocBytes(n);
    head_ = big_->data();
  }
  headLen_ = n;
  return head_;
}

namespace {

// Fetches the cache line at p to be written. The builtin asks for it to be read unless the
// build targets a CPU with PREFETCHW, and a line fetched for reading must still be claimed from
// the core that last wrote it at the first store; CPUs without the instruction run it as a no-op.
inline void PrefetchForWrite(const char* p) {
#if defined(__x86_64__)
  // The memory operand gives the instruction its address; volatile keeps the compiler from
  // dropping a statement that has no output.
  asm volatile("prefetchw %0" : : "m"(*p));
#else
  __builtin_prefetch(p, 1);
#endif
}

// Frames are fetched this many takes ahead: one take is shorter than a line's trip from the
// core that last wrote it.
constexpr size_t kPrefetchAhead = 3;

// Takes a frame from the cache and fetches one a few takes ahead: frames come back from the
// writers' threads, and a run of pushes takes one after another.
Frame* TakeLocal() {
  // The caller has checked that n is above 0; otherwise the decrement would wrap.
  Frame* f = local.items[--local.n];
  // n is already the count after this take. With n = 10 the next takes return items[9], items[8]
  // and items[7], and items[10 - 3] is the one fetched. Below 3 the index would wrap, so nothing
  // is fetched.
  if (local.n >= kPrefetchAhead) {
    const char* next = reinterpret_cast<const char*>(local.items[local.n - kPrefetchAhead]);
    PrefetchForWrite(next);
    // The second cache line of the same frame, where a longer inline head continues.
    PrefetchForWrite(next + 64);
  }
  return f;
}

}  // namespace

Frame* AllocFrame() {
  if (local.n > 0) return TakeLocal();
  {
    // Frames are often made on one thread and released on another: move them in batches.
    std::lock_guard lock(frames().mu);
    auto& free = frames().free;
    // Stops at 128, half the cache, so that the thread can also release 128 frames before it has
    // to spill to the shared list.
    while (!free.empty() && local.n < local.items.size() / 2) {
      local.items[local.n++] = free.back();
      free.pop_back();
    }
  }
  if (local.n > 0) return TakeLocal();
  // Both lists are empty. The allocation happens after the lock is gone.
  return new Frame();
}

namespace {

LocalCache::~LocalCache() {
  // When a thread ends, its cached frames go to the shared list for other threads, or are deleted
  // if that list is full.
  for (size_t i = 0; i < n; ++i) GiveBack(items[i]);
  n = 0;
}

// Puts one reset frame on the shared list, or deletes it once the list holds kKeep. The inner
// block ends the lock before the delete.
void GiveBack(Frame* f) {
  {
    std::lock_guard lock(frames().mu);
    if (frames().free.size() < FreeList::kKeep) {
      frames().free.push_back(f);
      return;
    }
  }
  delete f;
}

}  // namespace

void FrameRelease::operator()(Frame* f) const {
  // Done first and outside the lock: every cached frame is then free of body and pooled block, and
  // AllocFrame can hand it out as it is.
  f->Reset();
  if (local.n == local.items.size()) {
    // Half of the cache goes back to the shared list in one step.
    size_t half = local.items.size() / 2;
    // Frames the shared list has no room for are collected here and deleted after the lock is
    // released.
    std::vector<Frame*> extra;
    {
      std::lock_guard lock(frames().mu);
      auto& free = frames().free;
      // Takes a full cache from 256 down to 128; the frame being released then makes it 129. It
      // takes 127 more releases to fill it again, so a thread that only releases locks once per
      // 128 frames.
      while (local.n > half) {
        Frame* g = local.items[--local.n];
        if (free.size() < FreeList::kKeep) {
          free.push_back(g);
        } else {
          extra.push_back(g);
        }
      }
    }
    for (Frame* g : extra) delete g;
  }
  local.items[local.n++] = f;
}

FramePtr NewFrame() { return FramePtr(AllocFrame()); }

FramePtr FrameOf(ByteSpan bytes) {
  FramePtr f = NewFrame();
  uint8_t* p = f->ResizeHead(bytes.size());
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return f;
}

// A lower bound for either direction, not a full check: the decoders still test exact lengths. For
// example getState has a request of 14 and a reply of 17, so 14 is its entry. An unknown route
// gives 0, which refuses nothing here.
size_t MinFrameBytes(uint8_t r) {
  // The shorter of the route's request and its reply: the same reader runs on both sides.
  static constexpr std::array<uint8_t, route::Max + 1> kMin = {
      0,               // unknown
      15,              // handshake: request 15 (empty id), reply 16
      16, 16, 16,      // bind, unbind, getIP: replies 16
      15,              // stat: request 15
      16, 16, 16, 16,  // isOnline, disconnect, push, multicast
      15, 15,          // broadcast, publish: requests 15
      16, 16,          // subscribe, unsubscribe
      16, 16,          // trigger, deliver: replies 16
      14, 15,          // getState request 14, setState request 15
  };
  if (r > route::Max) return 0;
  return kMin[r];
}

// Size 1 counts only the header byte that follows. The array is static, so the returned span stays
// valid.
ByteSpan Heartbeat() {
  static constexpr uint8_t kHeartbeat[] = {0, 0, 0, 1, heartbeatBit};
  return {kHeartbeat, sizeof(kHeartbeat)};
}

namespace {

// Writes size, header, route and seq; size counts the body that follows the head too.
uint8_t* Head(Frame& f, size_t head, size_t body, uint8_t r, uint64_t seq) {
  // Bytes 0 to 13 are written here and the caller fills the rest from 14. A push of 100 bytes has
  // a head of 23, so size is 23 + 100 - 4 = 119; the copying encoder passes head 123 and body 0
  // and gets the same size.
  uint8_t* p = f.ResizeHead(head);
  Store<uint32_t>(p, BigEndian, static_cast<uint32_t>(head + body - defaultSizeBytes));
  p[4] = dataBit;
  p[5] = r;
  Store<uint64_t>(p + 6, BigEndian, seq);
  return p;
}

// A null message counts as empty. Encoders call this before they move the message into the frame,
// since a moved-from message would count 0 and the size field would be wrong.
size_t BodyLen(const Message& m) { return m ? m->Len() : 0; }

FramePtr WithBody(FramePtr f, Message m) {
  if (m) f->SetBody(std::move(m));
  return f;
}

// For encoders that refuse their arguments: the body is consumed on that path too, so the caller
// has nothing to release after an error.
void Release(Message& m) {
  if (m) {
    m->Release();
    m.reset();
  }
}

// The reply that carries only a result: 14 bytes of head fields and a two-byte code, 16 in all.
FramePtr Code(uint8_t r, uint64_t seq, uint16_t code) {
  FramePtr f = NewFrame();
  uint8_t* p = Head(*f, 16, 0, r, seq);
  Store<uint16_t>(p + 14, BigEndian, code);
  return f;
}

// Layout after the head fields: kind at 14, target count at 15, eight bytes per target from 17,
// then tail. Three targets and a channel of 5 bytes make a head of 17 + 24 + 5 = 46. The count has
// two bytes, so callers check maxTargets first. body only enters the size field; the caller mounts
// the message itself.
FramePtr Targets(uint8_t r, uint64_t seq, session::Kind kind, std::span<const int64_t> targets,
                 std::string_view tail, size_t body) {
  FramePtr f = NewFrame();
  size_t head = multicastReqBytes + 8 * targets.size() + tail.size();
  uint8_t* p = Head(*f, head, body, r, seq);
  p[14] = static_cast<uint8_t>(kind);
  Store<uint16_t>(p + 15, BigEndian, static_cast<uint16_t>(targets.size()));
  uint8_t* q = p + 17;
  for (int64_t t : targets) {
    Store<uint64_t>(q, BigEndian, static_cast<uint64_t>(t));
    q += 8;
  }
  if (!tail.empty()) std::memcpy(q, tail.data(), tail.size());
  return f;
}

}  // namespace

// The id has no length field of its own: it runs from byte 15 to the end of the frame, which is
// how DecodeHandshakeReq reads it.
FramePtr EncodeHandshakeReq(uint64_t seq, cluster::Kind insKind, std::string_view insID) {
  FramePtr f = NewFrame();
  uint8_t* p = Head(*f, handshakeReqBytes + insID.size(), 0, route::Handshake, seq);
  p[14] = static_cast<uint8_t>(insKind);
  if (!insID.empty()) std::memcpy(p + 15, insID.data(), insID.size());
  return f;
}

FramePtr EncodeBindReq(uint64_t seq, int64_t cid, int64_t uid) {
  FramePtr f = NewFrame();
  uint8_t* p = Head(*f, bindReqBytes, 0, route::Bind, seq);
  Store<uint64_t>(p + 14, BigEndian, static_cast<uint64_t>(cid));
  Store<uint64_t>(p + 22, BigEndian, static_cast<uint64_t>(uid));
  return f;
}

FramePtr EncodeUnbindReq(uint64_t seq, int64_t uid) {
  FramePtr f = NewFrame();
  uint8_t* p = Head(*f, unbindReqBytes, 0, route::Unbind, seq);
  Store<uint64_t>(p + 14, BigEndian, static_cast<uint64_t>(uid));
  return f;
}

namespace {
// Shared by the requests made of a kind and a target. len must be 23: one byte at 14 and eight
// from 15.
FramePtr KindTarget(uint8_t r, size_t len, uint64_t seq, session::Kind kind, int64_t target) {
  FramePtr f = NewFrame();
  uint8_t* p = Head(*f, len, 0, r, seq);
  p[14] = static_cast<uint8_t>(kind);
  Store<uint64_t>(p + 15, BigEndian, static_cast<uint64_t>(target));
  return f;
}
}  // namespace

FramePtr EncodeGetIPReq(uint64_t seq, session::Kind kind, int64_t target) {
  return KindTarget(route::GetIP, getIPReqBytes, seq, kind, target);
}

FramePtr EncodeStatReq(uint64_t seq, session::Kind kind) {
  FramePtr f = NewFrame();
  uint8_t* p = Head(*f, statReqBytes, 0, route::Stat, seq);
  p[14] = static_cast<uint8_t>(kind);
  return f;
}

FramePtr EncodeIsOnlineReq(uint64_t seq, session::Kind kind, int64_t target) {
  return KindTarget(route::IsOnline, isOnlineReqBytes, seq, kind, target);
}

FramePtr EncodeDisconnectReq(uint64_t seq, session::Kind kind, int64_t target, bool force) {
  FramePtr f = NewFrame();
  uint8_t* p = Head(*f, disconnectReqBytes, 0, route::Disconnect, seq);
  p[14] = static_cast<uint8_t>(kind);
  Store<uint64_t>(p + 15, BigEndian, static_cast<uint64_t>(target));
  p[23] = force ? 1 : 0;
  return f;
}

// The message is not copied: its length goes into the size field and the chain is mounted behind
// the 23-byte head.
FramePtr EncodePushReq(uint64_t seq, session::Kind kind, int64_t target, Message message) {
  FramePtr f = NewFrame();
  uint8_t* p = Head(*f, pushReqBytes, BodyLen(message), route::Push, seq);
  p[14] = static_cast<uint8_t>(kind);
  Store<uint64_t>(p + 15, BigEndian, static_cast<uint64_t>(target));
  return WithBody(std::move(f), std::move(message));
}

// Since the message becomes part of the head, one of up to 128 - 23 = 105 bytes needs no pooled
// block. A longer one is still accepted and moves the whole head to such a block.
FramePtr EncodePushReqCopy(uint64_t seq, session::Kind kind, int64_t target, ByteSpan message) {
  FramePtr f = NewFrame();
  uint8_t* p = Head(*f, pushReqBytes + message.size(), 0, route::Push, seq);
  p[14] = static_cast<uint8_t>(kind);
  Store<uint64_t>(p + 15, BigEndian, static_cast<uint64_t>(target));
  if (!message.empty()) std::memcpy(p + pushReqBytes, message.data(), message.size());
  return f;
}

std::pair<FramePtr, Error> EncodeMulticastReq(uint64_t seq, session::Kind kind,
                                              std::span<const int64_t> targets, Message message) {
  // Checked before a frame is taken. The count travels in two bytes, so 65536 targets would be
  // written as 0.
  if (targets.size() > maxTargets) {
    Release(message);
    return {nullptr, errors::ErrInvalidArgument};
  }
  FramePtr f = Targets(route::Multicast, seq, kind, targets, {}, BodyLen(message));
  return {WithBody(std::move(f), std::move(message)), nullptr};
}

FramePtr EncodeBroadcastReq(uint64_t seq, session::Kind kind, Message message) {
  FramePtr f = NewFrame();
  uint8_t* p = Head(*f, broadcastReqBytes, BodyLen(message), route::Broadcast, seq);
  p[14] = static_cast<uint8_t>(kind);
  return WithBody(std::move(f), std::move(message));
}

std::pair<FramePtr, Error> EncodePublishReq(uint64_t seq, std::string_view channel,
                                            Message message) {
  // The channel's length travels in the single byte at 14, hence the limit of 255. The receiver
  // needs it to tell where the channel ends and the message begins.
  if (channel.size() > maxChannelBytes) {
    Release(message);
    return {nullptr, errors::ErrInvalidArgument};
  }
  FramePtr f = NewFrame();
  uint8_t* p = Head(*f, publishReqBytes + channel.size(), BodyLen(message), route::Publish, seq);
  p[14] = static_cast<uint8_t>(channel.size());
  if (!channel.empty()) std::memcpy(p + 15, channel.data(), channel.size());
  return {WithBody(std::move(f), std::move(message)), nullptr};
}

namespace {
// Subscribe and unsubscribe differ only in the route. The channel is the tail behind the targets
// and has no length field; with no body after it, it ends where the frame ends.
[[nodiscard]] std::pair<FramePtr, Error> Subscription(uint8_t r, uint64_t seq, session::Kind kind,
                                                      std::span<const int64_t> targets,
                                                      std::string_view channel) {
  if (targets.size() > maxTargets || channel.size() > maxChannelBytes) {
    return {nullptr, errors::ErrInvalidArgument};
  }
  return {Targets(r, seq, kind, targets, channel, 0), nullptr};
}
}  // namespace

std::pair<FramePtr, Error> EncodeSubscribeReq(uint64_t seq, session::Kind kind,
                                              std::span<const int64_t> targets,
                                              std::string_view channel) {
  return Subscription(route::Subscribe, seq, kind, targets, channel);
}

std::pair<FramePtr, Error> EncodeUnsubscribeReq(uint64_t seq, session::Kind kind,
                                                std::span<const int64_t> targets,
                                                std::string_view channel) {
  return Subscription(route::Unsubscribe, seq, kind, targets, channel);
}

FramePtr EncodeTriggerReq(uint64_t seq, cluster::Event event, int64_t cid, int64_t uid) {
  FramePtr f = NewFrame();
  // Without a uid the frame is 23 bytes instead of 31. DecodeTriggerReq tells the two forms apart
  // by length alone, so a uid of 0 arrives as an absent one.
  size_t len = uid != 0 ? triggerReqBytes : triggerReqBytes - 8;
  uint8_t* p = Head(*f, len, 0, route::Trigger, seq);
  p[14] = static_cast<uint8_t>(event);
  Store<uint64_t>(p + 15, BigEndian, static_cast<uint64_t>(cid));
  if (uid != 0) Store<uint64_t>(p + 23, BigEndian, static_cast<uint64_t>(uid));
  return f;
}

FramePtr EncodeDeliverReq(uint64_t seq, int64_t cid, int64_t uid, Message message) {
  FramePtr f = NewFrame();
  uint8_t* p = Head(*f, deliverReqBytes, BodyLen(message), route::Deliver, seq);
  Store<uint64_t>(p + 14, BigEndian, static_cast<uint64_t>(cid));
  Store<uint64_t>(p + 22, BigEndian, static_cast<uint64_t>(uid));
  return WithBody(std::move(f), std::move(message));
}

// The counterpart of EncodePushReqCopy for a 30-byte fixed part: messages of up to 128 - 30 = 98
// bytes stay inline.
FramePtr EncodeDeliverReqCopy(uint64_t seq, int64_t cid, int64_t uid, ByteSpan message) {
  FramePtr f = NewFrame();
  uint8_t* p = Head(*f, deliverReqBytes + message.size(), 0, route::Deliver, seq);
  Store<uint64_t>(p + 14, BigEndian, static_cast<uint64_t>(cid));
  Store<uint64_t>(p + 22, BigEndian, static_cast<uint64_t>(uid));
  if (!message.empty()) std::memcpy(p + 30, message.data(), message.size());
  return f;
}

FramePtr EncodeGetStateReq(uint64_t seq) {
  FramePtr f = NewFrame();
  Head(*f, getStateReqBytes, 0, route::GetState, seq);
  return f;
}

FramePtr EncodeSetStateReq(uint64_t seq, cluster::State state) {
  FramePtr f = NewFrame();
  uint8_t* p = Head(*f, setStateReqBytes, 0, route::SetState, seq);
  p[14] = static_cast<uint8_t>(state);
  return f;
}

FramePtr EncodeHandshakeRes(uint64_t seq, uint16_t code) {
  return Code(route::Handshake, seq, code);
}
FramePtr EncodeTriggerRes(uint64_t seq, uint16_t code) { return Code(route::Trigger, seq, code); }
FramePtr EncodeDeliverRes(uint64_t seq, uint16_t code) { return Code(route::Deliver, seq, code); }
FramePtr EncodeSetStateRes(uint64_t seq, uint16_t code) { return Code(route::SetState, seq, code); }

FramePtr EncodeGetStateRes(uint64_t seq, uint16_t code, cluster::State state) {
  FramePtr f = NewFrame();
  uint8_t* p = Head(*f, getStateResBytes, 0, route::GetState, seq);
  Store<uint16_t>(p + 14, BigEndian, code);
  p[16] = static_cast<uint8_t>(state);
  return f;
}

// Decoders.

namespace {
// These readers do not check bounds. Each decoder tests the frame's length first.
uint64_t Seq(ByteSpan f) { return Load<uint64_t>(f.data() + 6, BigEndian); }
int64_t I64(ByteSpan f, size_t off) {
  return static_cast<int64_t>(Load<uint64_t>(f.data() + off, BigEndian));
}
uint16_t U16(ByteSpan f, size_t off) { return Load<uint16_t>(f.data() + off, BigEndian); }

// The decoder of the code-only replies: exactly 16 bytes, with the code at 14. The code is
// returned as received; a nonzero one is not an Error here.
[[nodiscard]] std::pair<uint16_t, Error> CodeOnly(ByteSpan f) {
  if (f.size() != 16) return {0, errors::ErrInvalidMessage};
  return {U16(f, 14), nullptr};
}
}  // namespace

std::pair<HandshakeReq, Error> DecodeHandshakeReq(ByteSpan f) {
  if (f.size() < handshakeReqBytes) return {{}, errors::ErrUnexpectedEOF};
  HandshakeReq r;
  r.seq = Seq(f);
  r.insKind = static_cast<cluster::Kind>(f[14]);
  // A view, not a copy: it is valid only as long as the frame's bytes are. It is empty for a frame
  // of exactly 15 bytes.
  r.insID = std::string_view(reinterpret_cast<const char*>(f.data() + 15), f.size() - 15);
  return {r, nullptr};
}

std::pair<TriggerReq, Error> DecodeTriggerReq(ByteSpan f) {
  if (f.size() != triggerReqBytes && f.size() != triggerReqBytes - 8) {
    return {{}, errors::ErrInvalidMessage};
  }
  TriggerReq r;
  r.seq = Seq(f);
  r.event = static_cast<cluster::Event>(f[14]);
  r.cid = I64(f, 15);
  // In the short form uid keeps its default of 0.
  if (f.size() == triggerReqBytes) r.uid = I64(f, 23);
  return {r, nullptr};
}

std::pair<DeliverReq, Error> DecodeDeliverReq(ByteSpan f) {
  if (f.size() < deliverReqBytes) return {{}, errors::ErrUnexpectedEOF};
  DeliverReq r;
  r.seq = Seq(f);
  r.cid = I64(f, 14);
  r.uid = I64(f, 22);
  // Also a view into the frame, so the frame must outlive its use. A frame of exactly 30 bytes
  // gives an empty message.
  r.message = f.subspan(deliverReqBytes);
  return {r, nullptr};
}

std::pair<uint64_t, Error> DecodeGetStateReq(ByteSpan f) {
  if (f.size() != getStateReqBytes) return {0, errors::ErrInvalidMessage};
  return {Seq(f), nullptr};
}

std::pair<std::pair<uint64_t, cluster::State>, Error> DecodeSetStateReq(ByteSpan f) {
  if (f.size() != setStateReqBytes) return {{}, errors::ErrInvalidMessage};
  return {{Seq(f), static_cast<cluster::State>(f[14])}, nullptr};
}

std::pair<uint16_t, Error> DecodeHandshakeRes(ByteSpan f) { return CodeOnly(f); }
std::pair<uint16_t, Error> DecodeBindRes(ByteSpan f) { return CodeOnly(f); }
std::pair<uint16_t, Error> DecodeUnbindRes(ByteSpan f) { return CodeOnly(f); }
std::pair<uint16_t, Error> DecodeSubscribeRes(ByteSpan f) { return CodeOnly(f); }
std::pair<uint16_t, Error> DecodeUnsubscribeRes(ByteSpan f) { return CodeOnly(f); }
std::pair<uint16_t, Error> DecodeSetStateRes(ByteSpan f) { return CodeOnly(f); }
std::pair<uint16_t, Error> DecodeTriggerRes(ByteSpan f) { return CodeOnly(f); }
std::pair<uint16_t, Error> DecodeDeliverRes(ByteSpan f) { return CodeOnly(f); }

std::pair<GetIPRes, Error> DecodeGetIPRes(ByteSpan f) {
  // Both a bare code and a code with an address are accepted. The address is read only when the
  // code is 0 and the length is 20; in the other cases ip stays empty and the caller must look at
  // the code.
  if (f.size() != 16 && f.size() != getIPResBytes) return {{}, errors::ErrInvalidMessage};
  GetIPRes r;
  r.code = U16(f, 14);
  if (r.code == 0 && f.size() == getIPResBytes) {
    r.ip = std::to_string(f[16]) + "." + std::to_string(f[17]) + "." + std::to_string(f[18]) + "." +
           std::to_string(f[19]);
  }
  return {std::move(r), nullptr};
}

std::pair<StatRes, Error> DecodeStatRes(ByteSpan f) {
  if (f.size() != 16 && f.size() != statResBytes) return {{}, errors::ErrInvalidMessage};
  StatRes r;
  r.code = U16(f, 14);
  // As with getIP, the count is read only from a successful long reply and is 0 otherwise.
  if (r.code == 0 && f.size() == statResBytes) r.count = I64(f, 16);
  return {r, nullptr};
}

std::pair<IsOnlineRes, Error> DecodeIsOnlineRes(ByteSpan f) {
  if (f.size() != isOnlineResBytes) return {{}, errors::ErrInvalidMessage};
  // Only the value 1 means online; any other byte is taken as offline.
  return {{U16(f, 14), f[16] == 1}, nullptr};
}

std::pair<GetStateRes, Error> DecodeGetStateRes(ByteSpan f) {
  if (f.size() != getStateResBytes) return {{}, errors::ErrInvalidMessage};
  return {{U16(f, 14), static_cast<cluster::State>(f[16])}, nullptr};
}

// Reading.

Error CheckSize(uint32_t size, uint8_t header, uint32_t maxFrameSize) {
  // The limit applies to the size field, so a whole frame can be 4 bytes longer than maxFrameSize.
  if (size == 0 || size > maxFrameSize) return errors::ErrInvalidMessage;
  // size + 4 always fits: maxFrameSize is a uint32 and the frame is kept in size_t.
  if ((header & heartbeatBit) == 0 && size < headBytes - defaultSizeBytes) {
    // The size leaves out its own 4 bytes, so the 14 head bytes need at least 10. Later reads of
    // route and seq rely on this. A heartbeat is exempt, as its size may be 1.
    return errors::ErrInvalidMessage;
  }
  return nullptr;
}

// Consumes nothing: the caller drops head.len bytes itself before it peeks at the next frame. An
// error leaves need_ as it was.
std::pair<FrameHead, Error> Splitter::Peek(ByteSpan data) {
  constexpr size_t kFirst = defaultSizeBytes + defaultHeaderBytes;
  if (data.size() < kFirst) {
    // Five bytes show the size and the header, which is enough for CheckSize.
    need_ = kFirst;
    return {{}, nullptr};
  }
  uint32_t size = Load<uint32_t>(data.data(), BigEndian);
  uint8_t header = data[4];
  if (Error err = CheckSize(size, header, max_)) return {{}, err};
  size_t len = size_t{size} + defaultSizeBytes;
  bool heartbeat = (header & heartbeatBit) != 0;
  // The route decides the shortest legal frame; refuse before waiting for the rest.
  if (!heartbeat && data.size() > kFirst && len < MinFrameBytes(data[5])) {
    // The route byte is there only from the sixth byte on. A push with size 10 would be 14 bytes
    // long, below its minimum of 16, and is refused with just six bytes at hand. With exactly five
    // bytes the test waits for the next Peek, because a data frame is never complete at five.
    return {{}, errors::ErrInvalidMessage};
  }
  if (data.size() < len) {
    need_ = len;
    return {{}, nullptr};
  }
  // The frame is whole, so need() goes back to what the next one takes to begin.
  need_ = kFirst;
  FrameHead h;
  h.len = len;
  if (heartbeat) {
    h.heartbeat = true;
    return {h, nullptr};
  }
  h.route = data[5];
  // Within bounds: CheckSize has made sure that a data frame has at least 14 bytes, and all len
  // bytes are present.
  h.seq = Load<uint64_t>(data.data() + 6, BigEndian);
  return {h, nullptr};
}

namespace {
// Fills p completely or returns an error. An end of stream before the first byte of p is passed on
// unchanged; one after some of the bytes becomes ErrUnexpectedEOF.
Error ReadFull(Stream& s, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    auto [n, err] = s.Read(p.subspan(got));
    // Counted before err is examined, since a Read may return its last bytes together with an
    // error. If those bytes complete p, the loop ends with success.
    got += n;
    if (err) {
      if (errors::Is(err, buffer::ErrEOF) && got > 0 && got < p.size()) {
        return errors::ErrUnexpectedEOF;
      }
      if (got == p.size()) break;
      return err;
    }
    // A Read that returns neither bytes nor an error would make this loop spin, so it is treated
    // as an early end.
    if (n == 0) return errors::ErrUnexpectedEOF;
  }
  return nullptr;
}
}  // namespace

std::pair<ReadResult, Error> ReadMessage(Stream& s, uint32_t maxFrameSize) {
  uint8_t first[defaultSizeBytes + defaultHeaderBytes];
  // A stream that ends here, between frames, gives the caller its own end error rather than
  // ErrUnexpectedEOF.
  if (Error err = ReadFull(s, {first, defaultSizeBytes})) return {{}, err};
  uint32_t size = Load<uint32_t>(first, BigEndian);
  if (size == 0) return {{}, errors::ErrInvalidMessage};
  // The header decides the shortest legal size, so it is read before the rest is allocated.
  if (Error err = ReadFull(s, {first + defaultSizeBytes, 1})) return {{}, err};
  if (Error err = CheckSize(size, first[4], maxFrameSize)) return {{}, err};
  ReadResult r;
  // Allocated only after CheckSize has bounded the size. The five bytes already read are copied to
  // the front, so the result is a whole frame as the decoders expect.
  r.frame.resize(size_t{size} + defaultSizeBytes);
  std::memcpy(r.frame.data(), first, sizeof(first));
  // Size 1 means the header was the last byte, and the 5-byte frame is already complete.
  if (size > 1) {
    if (Error err = ReadFull(s, std::span<uint8_t>(r.frame).subspan(sizeof(first)))) {
      return {{}, err};
    }
  }
  r.head.len = r.frame.size();
  if (first[4] & heartbeatBit) {
    // Route and seq stay 0 for a heartbeat. Bytes that follow its header are still read, which
    // keeps the stream at the start of the next frame.
    r.head.heartbeat = true;
  } else {
    r.head.route = r.frame[5];
    // Peek makes this test before it waits for the rest; here the frame has already been read in
    // full.
    if (r.frame.size() < MinFrameBytes(r.head.route)) return {{}, errors::ErrInvalidMessage};
    r.head.seq = Load<uint64_t>(r.frame.data() + 6, BigEndian);
  }
  return {std::move(r), nullptr};
}

}  // namespace tarn::transporter::protocol
