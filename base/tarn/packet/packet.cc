/*
 * Packs client messages into frames that begin with their length, reads such frames from a byte
 * stream and takes them apart again, opening an encrypted body on request. Settings and setters
 * become options, which NewPacker checks once; the packing and parsing code then relies on those
 * widths. Going out, CheckPack must pass before WriteHead writes the head. Coming in, ReadMessage
 * or ReadBuffer yields a whole frame with its size field, and UnpackMessage returns a view into
 * it. The oversize counter is the only packer state that changes after construction, and a mutex
 * guards it.
 */
#include "tarn/packet/packet.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "tarn/errors/errors.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/log.h"

namespace tarn::packet {
namespace {

using buffer::Load;
using buffer::Store;

// Kept in 64 bits so that sums with a 32-bit size can be compared against it without wrapping.
constexpr uint64_t kMaxSize = std::numeric_limits<uint32_t>::max();
// Above this a stream frame is read in steps, so a peer that announces a huge size and sends
// little costs only what it sent.
constexpr size_t kReadStep = size_t{1} << 20;

// etc.packet.*, as written; the byte order is named ("big" or "little").
struct packetSettings {
  std::string byteOrder = "big";
  int routeBytes = defaultRouteBytes;
  int seqBytes = defaultSeqBytes;
  int64_t bufferBytes = defaultBufferBytes;
  bool heartbeatTime = false;
};
TARN_RECORD(packetSettings, TARN_FIELD(byteOrder, R"(etc:"byteOrder,oneof=big|little,anycase")"),
            TARN_FIELD(routeBytes, R"(etc:"routeBytes")"),
            TARN_FIELD(seqBytes, R"(etc:"seqBytes")"),
            TARN_FIELD(bufferBytes, R"(etc:"bufferBytes")"),
            TARN_FIELD(heartbeatTime, R"(etc:"heartbeatTime")"))

bool FitsSigned(int64_t v, int bytes) {
  if (bytes >= 4) return v >= INT32_MIN && v <= INT32_MAX;
  // For 2 bytes hi is (1 << 15) - 1 = 32767, so -32768 to 32767 fit and 40000 does not.
  int64_t hi = (int64_t{1} << (8 * bytes - 1)) - 1;
  return v >= -hi - 1 && v <= hi;
}

// The casts keep the low bytes of the two's complement form, so -2 in four bytes becomes FF FF FF
// FE. CheckPack has already ruled out values that would lose bits, and NewPacker any width without
// a case here.
void PutSigned(uint8_t* p, ByteOrder o, int bytes, int32_t v) {
  switch (bytes) {
    case 1:
      p[0] = static_cast<uint8_t>(v);
      break;
    case 2:
      Store<uint16_t>(p, o, static_cast<uint16_t>(v));
      break;
    case 4:
      Store<uint32_t>(p, o, static_cast<uint32_t>(v));
      break;
  }
}

// Each value passes through the signed type of its own width, which extends the sign: FF FF read
// as two bytes gives -1, not 65535.
int32_t GetSigned(const uint8_t* p, ByteOrder o, int bytes) {
  switch (bytes) {
    case 1:
      return static_cast<int8_t>(p[0]);
    case 2:
      return static_cast<int16_t>(Load<uint16_t>(p, o));
    case 4:
      return static_cast<int32_t>(Load<uint32_t>(p, o));
  }
  return 0;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int64_t UnixSeconds(const xtime::Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.Now().time_since_epoch()).count();
}

// Reads n bytes behind the prefix already in out, growing the array as the bytes arrive.
Error ReadBody(Stream& s, ByteVec& out, size_t n) {
  // Progress is counted from start, since out already holds the size field.
  size_t start = out.size();
  while (out.size() - start < n) {
    size_t step = std::min(n - (out.size() - start), kReadStep);
    size_t at = out.size();
    // Growing may move the array, so the address for the read is taken after it.
    out.resize(at + step);
    if (Error err = ReadFull(s, std::span<uint8_t>(out.data() + at, step))) {
      // A stream that ends exactly between two steps gives ErrEOF, yet the frame is still
      // incomplete.
      return err == buffer::ErrEOF ? errors::ErrUnexpectedEOF : err;
    }
  }
  return nullptr;
}

}  // namespace

// The setters check nothing themselves; NewPacker judges the options once all of them have run.
Option WithByteOrder(ByteOrder order) {
  return [order](options& o) { o.byteOrder = order; };
}
Option WithRouteBytes(int n) {
  return [n](options& o) { o.routeBytes = n; };
}
Option WithSeqBytes(int n) {
  return [n](options& o) { o.seqBytes = n; };
}
Option WithBufferBytes(int64_t n) {
  return [n](options& o) { o.bufferBytes = n; };
}
Option WithHeartbeatTime(bool on) {
  return [on](options& o) { o.heartbeatTime = on; };
}
// Only the pointer is kept, so the clock must outlive the packer. Null selects the system clock in
// the constructor.
Option WithClock(const xtime::Clock* clock) {
  return [clock](options& o) { o.clock = clock; };
}

// Reads the settings anew on each call, so a later change reaches packers built after it but not
// existing ones.
options DefaultOptions() {
  packetSettings s;
  etc::ReadInto("etc.packet", &s);
  options o;
  o.byteOrder = Lower(s.byteOrder) == "little" ? ByteOrder::LittleEndian : ByteOrder::BigEndian;
  o.routeBytes = s.routeBytes;
  o.seqBytes = s.seqBytes;
  o.bufferBytes = s.bufferBytes;
  o.heartbeatTime = s.heartbeatTime;
  return o;
}

Error ReadFull(Stream& s, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    auto [n, err] = s.Read(p.subspan(got));
    // Capped, so a stream that reports more than it was offered cannot push got past the end.
    got += std::min(n, p.size() - got);
    // Tested before err: a stream that hands over the last bytes together with an error still
    // counts as a full read.
    if (got == p.size()) return nullptr;
    if (err) {
      if (err == buffer::ErrEOF && got > 0) return errors::ErrUnexpectedEOF;
      return err;
    }
    if (n == 0) return errors::ErrUnexpectedEOF;  // a stream that stalls without saying why
  }
  return nullptr;
}

// defaultPacker

defaultPacker::defaultPacker(options opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = &xtime::SystemClock();
  // The heartbeat without a time is the same each time, so it is built once: 0 0 0 1 80 in
  // big-endian order.
  heartbeat_.resize(defaultSizeBytes + defaultHeaderBytes);
  Store<uint32_t>(heartbeat_.data(), opts_.byteOrder, defaultHeaderBytes);
  heartbeat_[defaultSizeBytes] = heartbeatBit;
}

int64_t defaultPacker::Now() const { return UnixSeconds(*opts_.clock); }

// Tests route, then seq, then size, and the first failure is the one reported. bufferBytes bounds
// the body alone here, whereas the read side holds it against the whole size field: under a limit
// of 5000 a 5000-byte body packs, but its size of 5005 is refused on reading. A limit of 0 lets
// only an empty body through here and means no limit on reading.
Error defaultPacker::CheckPack(const Message& m) const {
  if (!FitsSigned(m.Route, opts_.routeBytes)) return errors::ErrRouteOverflow;
  if (opts_.seqBytes > 0 && !FitsSigned(m.Seq, opts_.seqBytes)) return errors::ErrSeqOverflow;
  uint64_t body = m.Buffer.size();
  // What the size field counts besides the body: 1 + 2 + 2 = 5 with the default widths.
  // Subtracting it from kMaxSize avoids a sum that could wrap.
  uint64_t head = defaultHeaderBytes + opts_.routeBytes + opts_.seqBytes;
  // The size field is 32 bits whatever the limit says.
  if (body > static_cast<uint64_t>(opts_.bufferBytes) || body > kMaxSize - head) {
    return errors::ErrMessageTooLarge;
  }
  return nullptr;
}

// p needs room for 5 + rb + sb bytes, where 5 is the size field plus the header. The size leaves
// itself out: "ab" with default widths gives 1 + 2 + 2 + 2 = 7.
void defaultPacker::WriteHead(uint8_t* p, const Message& m, size_t body) const {
  const int rb = opts_.routeBytes, sb = opts_.seqBytes;
  Store<uint32_t>(p, opts_.byteOrder, static_cast<uint32_t>(defaultHeaderBytes + rb + sb + body));
  p[defaultSizeBytes] = dataBit;
  PutSigned(p + 5, opts_.byteOrder, rb, m.Route);
  if (sb > 0) PutSigned(p + 5 + rb, opts_.byteOrder, sb, m.Seq);
}

std::pair<ByteVec, Error> defaultPacker::PackMessage(const Message& m) const {
  if (Error err = CheckPack(m)) return {ByteVec(), err};
  const size_t head = 5 + opts_.routeBytes + opts_.seqBytes;
  ByteVec out(head + m.Buffer.size());
  WriteHead(out.data(), m, m.Buffer.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!m.Buffer.empty()) std::memcpy(out.data() + head, m.Buffer.data(), m.Buffer.size());
  return {std::move(out), nullptr};
}

std::pair<std::shared_ptr<buffer::NocopyBuffer>, Error> defaultPacker::PackBuffer(
    const Message& m) const {
  Error err = CheckPack(m);
  if (err == errors::ErrMessageTooLarge) {
    log::Errorf("message size %d exceeds bufferBytes limit %d", m.Buffer.size(), opts_.bufferBytes);
  }
  if (err) return {nullptr, err};
  const size_t head = 5 + opts_.routeBytes + opts_.seqBytes;
  auto chain = std::make_shared<buffer::NocopyBuffer>();
  // One spare byte: a header that exactly fills its writer would make it grow.
  buffer::Writer* w = chain->MallocWriter(head + 1);
  // The longest head is 5 + 4 + 4 = 13 bytes, so 16 is enough.
  uint8_t tmp[16];
  WriteHead(tmp, m, m.Buffer.size());
  w->WriteBytes(ByteSpan(tmp, head));
  // The body is mounted where it lies, not copied, so the caller's bytes must stay alive and
  // unchanged as long as the chain is in use.
  if (!m.Buffer.empty()) chain->Mount(m.Buffer);
  return {std::move(chain), nullptr};
}

// The length test comes first, so the loads stay inside data. The header byte is not examined, so
// callers tell heartbeats apart with CheckHeartbeat. The returned Buffer points into data and is
// valid only as long as that is.
std::pair<Message, Error> defaultPacker::UnpackMessage(ByteSpan data) const {
  const size_t rb = opts_.routeBytes, sb = opts_.seqBytes;
  if (data.size() < 5 + rb + sb ||
      Load<uint32_t>(data.data(), opts_.byteOrder) != data.size() - defaultSizeBytes) {
    return {Message(), errors::ErrInvalidMessage};
  }
  Message m;
  m.Route = GetSigned(data.data() + 5, opts_.byteOrder, static_cast<int>(rb));
  if (sb > 0) m.Seq = GetSigned(data.data() + 5 + rb, opts_.byteOrder, static_cast<int>(sb));
  m.Buffer = data.subspan(5 + rb + sb);
  return {std::move(m), nullptr};
}

// The second test works in 64 bits: FFFFFFFB + 4 is exactly the largest 32-bit value and passes,
// while FFFFFFFC + 4 is refused.
Error defaultPacker::CheckReadSize(uint32_t size) const {
  if (opts_.bufferBytes > 0 && size > static_cast<uint64_t>(opts_.bufferBytes)) {
    log::Errorf("message size %d exceeds bufferBytes limit %d", size, opts_.bufferBytes);
    return errors::ErrMessageTooLarge;
  }
  // Without a limit the frame with its size field must still fit in 32 bits.
  if (uint64_t{size} + defaultSizeBytes > kMaxSize) {
    log::Errorf("message size %d exceeds bufferBytes limit %d", size, opts_.bufferBytes);
    return errors::ErrMessageTooLarge;
  }
  return nullptr;
}

// An oversize frame is refused on each path; the counter decides only how it is logged. Four
// refusals within a window log as info, and the fifth within 120 seconds logs as an error and
// starts a new window. The count belongs to the packer, so all streams read through it add to it.
Error defaultPacker::CheckReadSizeCounted(uint32_t size) {
  if (opts_.bufferBytes <= 0 || size <= static_cast<uint64_t>(opts_.bufferBytes)) {
    return CheckReadSize(size);
  }
  int64_t now = Now();
  std::unique_lock lock(limit_mu_);
  ++limit_count_;
  // Zero stands for a window that has not been opened yet.
  if (limit_time_ == 0) limit_time_ = now;
  if (limit_count_ >= 5 && now - limit_time_ <= 120) {
    limit_count_ = 0;
    limit_time_ = now;
    lock.unlock();
    log::Errorf("message size %d exceeds bufferBytes limit %d", size, opts_.bufferBytes);
    return errors::ErrMessageTooLarge;
  }
  // The reset follows the increment, so the refusal that opens a new window is logged with a count
  // of 0 and the next one with 1.
  if (now - limit_time_ > 120) {
    limit_count_ = 0;
    limit_time_ = now;
  }
  // Copied under the lock, so that logging can happen after it is released.
  int32_t count = limit_count_;
  lock.unlock();
  log::Infof("message size %d exceeds bufferBytes limit %d, but now limit_count=%d", size,
             opts_.bufferBytes, count);
  return errors::ErrMessageTooLarge;
}

std::pair<ByteVec, Error> defaultPacker::ReadMessage(Stream& s) const {
  uint8_t sz[defaultSizeBytes];
  // ErrEOF passes through unchanged here, which lets a caller tell an end between frames from one
  // inside a frame.
  if (Error err = ReadFull(s, sz)) return {ByteVec(), err};
  uint32_t size = Load<uint32_t>(sz, opts_.byteOrder);
  if (size == 0) return {ByteVec(), nullptr};
  if (Error err = CheckReadSize(size)) return {ByteVec(), err};
  ByteVec out(sz, sz + defaultSizeBytes);
  // Reserves one step at most, whatever size was announced.
  out.reserve(std::min<size_t>(size_t{size} + defaultSizeBytes, kReadStep));
  if (Error err = ReadBody(s, out, size)) return {ByteVec(), err};
  return {std::move(out), nullptr};
}

std::pair<std::shared_ptr<buffer::Buffer>, Error> defaultPacker::ReadBuffer(Stream& s) {
  buffer::Bytes* head = buffer::MallocBytes(defaultSizeBytes);
  Error err = ReadFull(s, std::span<uint8_t>(head->data(), defaultSizeBytes));
  uint32_t size = err ? 0 : Load<uint32_t>(head->data(), opts_.byteOrder);
  uint8_t sz[defaultSizeBytes];
  // The size field is kept aside because the block goes back before the frame is built, and the
  // frame has to begin with it.
  std::memcpy(sz, head->data(), defaultSizeBytes);
  head->Release();
  if (err) return {nullptr, err};
  if (size == 0) return {nullptr, nullptr};
  if (Error e = CheckReadSizeCounted(size)) return {nullptr, e};

  const size_t total = size_t{size} + defaultSizeBytes;
  auto chain = std::make_shared<buffer::NocopyBuffer>();
  // A frame of up to 1 MiB is read straight into one block; a larger one grows with the data and
  // is then moved into the chain.
  if (total <= kReadStep) {
    buffer::Bytes* blk = buffer::MallocBytes(total);
    std::memcpy(blk->data(), sz, defaultSizeBytes);
    chain->Mount(blk);  // the chain gives it back, also when the read below fails
    if (Error e = ReadFull(s, std::span<uint8_t>(blk->data() + defaultSizeBytes, size))) {
      return {nullptr, e == buffer::ErrEOF ? errors::ErrUnexpectedEOF : e};
    }
  } else {
    ByteVec big(sz, sz + defaultSizeBytes);
    if (Error e = ReadBody(s, big, size)) return {nullptr, e};
    chain->Mount(std::move(big));
  }
  return {std::move(chain), nullptr};
}

std::pair<ByteVec, Error> defaultPacker::PackHeartbeat() const {
  if (!opts_.heartbeatTime) return {heartbeat_, nullptr};
  ByteVec out(defaultSizeBytes + defaultHeaderBytes + defaultHeartbeatTimeBytes);
  Store<uint32_t>(out.data(), opts_.byteOrder, defaultHeaderBytes + defaultHeartbeatTimeBytes);
  out[defaultSizeBytes] = heartbeatBit;
  int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.clock->Now().time_since_epoch())
          .count();
  // Follows the packer's byte order, unlike the time in an encrypted body, which is big-endian
  // throughout.
  Store<uint64_t>(out.data() + 5, opts_.byteOrder, static_cast<uint64_t>(ns));
  return {std::move(out), nullptr};
}

std::pair<bool, Error> defaultPacker::CheckHeartbeat(ByteSpan data) const {
  // Requires at least five bytes, so that the header exists. Only bit 7 is then looked at, so a
  // heartbeat passes with or without a time.
  if (data.size() <= defaultSizeBytes ||
      Load<uint32_t>(data.data(), opts_.byteOrder) != data.size() - defaultSizeBytes) {
    return {false, errors::ErrInvalidMessage};
  }
  return {(data[defaultSizeBytes] & heartbeatBit) != 0, nullptr};
}

std::shared_ptr<defaultPacker> NewPacker(std::initializer_list<Option> opts) {
  options o = DefaultOptions();
  // Setters run after the settings and in order, so the last one wins; the checks below cover both
  // sources.
  for (const Option& opt : opts) opt(o);
  if (o.routeBytes != 1 && o.routeBytes != 2 && o.routeBytes != 4) {
    log::Fatalf("the number of route bytes must be 1、2、4, and give %d", o.routeBytes);
    return nullptr;
  }
  if (o.seqBytes != 0 && o.seqBytes != 1 && o.seqBytes != 2 && o.seqBytes != 4) {
    log::Fatalf("the number of seq bytes must be 0、1、2、4, and give %d", o.seqBytes);
    return nullptr;
  }
  if (o.bufferBytes < 0) {
    log::Fatalf("the number of buffer bytes must be greater than or equal to 0, and give %d",
                o.bufferBytes);
    return nullptr;
  }
  return std::make_shared<defaultPacker>(std::move(o));
}

// EncryptedPacker

EncryptedPacker::EncryptedPacker(std::shared_ptr<Packer> packer, const xtime::Clock* clock)
    : packer_(std::move(packer)), clock_(clock ? clock : &xtime::SystemClock()) {}

std::shared_ptr<EncryptedPacker> NewEncryptedPacker(std::shared_ptr<Packer> packer) {
  return std::make_shared<EncryptedPacker>(std::move(packer));
}

std::pair<ByteVec, Error> EncryptedPacker::Decrypt(ByteSpan body,
                                                   const crypto::Encryptor& encryptor) const {
  constexpr size_t kHead = 2 + timestampSize;
  if (body.size() < kHead) return {ByteVec(), NewTextError("invalid encrypted content: too short")};
  if (body[0] != encryptedFlag) {
    return {ByteVec(), NewTextError("invalid encrypted content: wrong flag")};
  }
  if (body[1] != magicByte) {
    return {ByteVec(), NewTextError("invalid encrypted content: wrong magic")};
  }
  const uint32_t ts = Load<uint32_t>(body.data() + 2, ByteOrder::BigEndian);
  const uint32_t now = static_cast<uint32_t>(UnixSeconds(*clock_));
  const uint32_t max_age = static_cast<uint32_t>(maxAge_.count());
  // The smaller time is subtracted from the larger because the values are unsigned: with now 100
  // and ts 101, now - ts would wrap to 4294967295. A difference of exactly 120 seconds is accepted
  // either way.
  if (ts < now && now - ts > max_age) {
    log::Warnf("invalid encrypted content: timestamp expired, now: %d, timestamp: %d", now, ts);
    return {ByteVec(), NewTextError("invalid encrypted content: timestamp expired")};
  }
  if (ts >= now && ts - now > max_age) {
    log::Warnf("invalid encrypted content: timestamp too far in future, now: %d, timestamp: %d",
               now, ts);
    return {ByteVec(), NewTextError("invalid encrypted content: timestamp too far in future")};
  }
  return encryptor.Decrypt(body.subspan(kHead));
}

std::pair<Message, Error> EncryptedPacker::UnpackMessage(ByteSpan data,
                                                         const crypto::Encryptor* encryptor) const {
  auto [m, err] = packer_->UnpackMessage(data);
  if (err) return {Message(), err};
  // The first byte alone marks a body as encrypted, so with an encryptor a plain body must not
  // begin with 1. Any other body is returned as it came.
  if (encryptor && !m.Buffer.empty() && m.Buffer[0] == encryptedFlag) {
    auto [plain, derr] = Decrypt(m.Buffer, *encryptor);
    if (derr) return {Message(), derr};
    // Buffer is only a view, so the decrypted bytes move to shared storage that each copy of the
    // message keeps alive.
    auto holder = std::make_shared<const ByteVec>(std::move(plain));
    m.Buffer = ByteSpan(*holder);
    m.holder = std::move(holder);
  }
  return {std::move(m), nullptr};
}

// Process-wide packers.

namespace {
struct Globals {
  std::shared_ptr<defaultPacker> packer;
  std::shared_ptr<EncryptedPacker> encrypted;
};
std::once_flag g_once;
Globals* g_globals = nullptr;  // never destroyed

Globals& globals() {
  std::call_once(g_once, [] {
    auto* g = new Globals();
    g->packer = NewPacker();
    // Both share one defaultPacker, and so the same widths and byte order.
    g->encrypted = NewEncryptedPacker(g->packer);
    g_globals = g;
  });
  return *g_globals;
}
}  // namespace

void Init() { globals(); }

defaultPacker& GlobalPacker() { return *globals().packer; }

std::pair<Message, Error> UnpackMessage(ByteSpan data, const crypto::Encryptor* encryptor) {
  if (!encryptor) return globals().packer->UnpackMessage(data);
  return globals().encrypted->UnpackMessage(data, encryptor);
}

std::pair<std::shared_ptr<buffer::NocopyBuffer>, Error> PackBuffer(const Message& message) {
  return globals().packer->PackBuffer(message);
}

}  // namespace tarn::packet
