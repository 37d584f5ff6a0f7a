/*
 * Pins the frame layout byte by byte, then the limits, stream reading, heartbeats, encrypted
 * bodies and settings. Most cases are tables run against a packer made for the purpose, with
 * frames written out by hand or made by small helpers. MemStream delivers bytes in small portions
 * and shows how far a reader went, while a manual clock and a log capture make time windows and
 * log records exact. The settings case clears what it has set, because packers built later read
 * the same store.
 */
#include "tarn/packet/packet.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tarn/crypto/aes/aes.h"
#include "tarn/errors/errors.h"
#include "tarn/etc/etc.h"
#include "testing/support/log.h"

namespace tarn::packet {
namespace {

using testenv::LogToStderr;

using Bytes = std::vector<uint8_t>;

// Takes ints so that a list can mix characters and values such as 0x80 without narrowing errors.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
Bytes S(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The message only views body, which must outlive it. A temporary works inside a single call
// expression, since it lives until that expression ends.
Message Msg(int32_t route, int32_t seq, const Bytes& body) {
  Message m;
  m.Route = route;
  m.Seq = seq;
  m.Buffer = body;
  return m;
}

// A stream over bytes, handing out at most `step` bytes per read.
class MemStream final : public Stream {
 public:
  // With the default step of 3 even the 4-byte size field arrives in two reads, 3 + 1, which
  // exercises the loop in ReadFull.
  explicit MemStream(Bytes data, size_t step = 3) : data_(std::move(data)), step_(step) {}
  [[nodiscard]] std::pair<size_t, Error> Read(std::span<uint8_t> p) override {
    if (off_ >= data_.size()) return {0, buffer::ErrEOF};
    size_t n = std::min({p.size(), step_, data_.size() - off_});
    std::memcpy(p.data(), data_.data() + off_, n);
    off_ += n;
    return {n, nullptr};
  }
  size_t Offset() const { return off_; }

 private:
  Bytes data_;
  size_t step_;
  size_t off_ = 0;
};

// The announced size and the bytes really present are set apart, so a frame can promise more than
// it carries.
Bytes Frame(uint32_t size, size_t body_len) {
  Bytes f(4 + body_len, 0);
  buffer::Store<uint32_t>(f.data(), buffer::BigEndian, size);
  return f;
}

TEST(Pack, ByteExactFrames) {
  struct Case {
    const char* name;
    std::initializer_list<Option> opts;
    int32_t route, seq;
    Bytes body, want;
  };
  // The sizes follow from the widths: one-byte route, four-byte seq and "z" give 1 + 1 + 4 + 1 =
  // 7. Route 70000 is 0x00011170, hence the bytes 0, 1, 0x11, 0x70. Without a seq field even 1 <<
  // 30 is accepted, because the value is not written.
  const Case cases[] = {
      {"defaults", {}, 1, 100, S("ab"), B({0, 0, 0, 7, 0, 0, 1, 0, 0x64, 0x61, 0x62})},
      {"little endian",
       {WithByteOrder(buffer::LittleEndian)},
       1,
       100,
       S("ab"),
       B({7, 0, 0, 0, 0, 1, 0, 0x64, 0, 0x61, 0x62})},
      {"negative route", {}, -1, 0, {}, B({0, 0, 0, 5, 0, 0xFF, 0xFF, 0, 0})},
      {"one-byte route, four-byte seq",
       {WithRouteBytes(1), WithSeqBytes(4)},
       -128,
       -2,
       S("z"),
       B({0, 0, 0, 7, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFE, 'z'})},
      {"no seq field", {WithSeqBytes(0)}, 3, 1 << 30, {}, B({0, 0, 0, 3, 0, 0, 3})},
      {"four-byte route",
       {WithRouteBytes(4), WithSeqBytes(1)},
       70000,
       127,
       {},
       B({0, 0, 0, 6, 0, 0, 1, 0x11, 0x70, 0x7F})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewPacker(c.opts);
    Message m = Msg(c.route, c.seq, c.body);
    auto [frame, err] = p->PackMessage(m);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(frame, c.want);
    auto [chain, berr] = p->PackBuffer(m);
    ASSERT_FALSE(berr);
    EXPECT_EQ(chain->Bytes().String(), std::string(c.want.begin(), c.want.end()));
    if (!c.body.empty()) {
      // The body rides behind the header without a copy.
      const uint8_t* last = nullptr;
      // Each node visited overwrites last, so it ends up at the rearmost one, which must be the
      // caller's own array.
      chain->Visit([&](const buffer::NocopyNode& n) { return last = n.Data().data(), true; });
      EXPECT_EQ(last, c.body.data());
    }
    chain->Release();
    auto [back, uerr] = p->UnpackMessage(frame);
    ASSERT_FALSE(uerr);
    EXPECT_EQ(back.Route, c.route);
    // Without a seq field nothing is read back, and Seq keeps its initial 0.
    EXPECT_EQ(back.Seq, p->Options().seqBytes == 0 ? 0 : c.seq);
    EXPECT_EQ(Bytes(back.Buffer.begin(), back.Buffer.end()), c.body);
  }
}

TEST(Pack, RefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    std::initializer_list<Option> opts;
    int32_t route, seq;
    size_t body;
    Error want;
  };
  // Several values sit just past a limit: 32768 for two bytes, -129 for one, 5001 for the default
  // body limit. In the row with 40000 twice both fields overflow, so the expected error pins the
  // order of the checks.
  const Case cases[] = {
      {"route 40000 in 2 bytes", {}, 40000, 0, 0, errors::ErrRouteOverflow},
      {"route 200 in 1 byte", {WithRouteBytes(1)}, 200, 0, 0, errors::ErrRouteOverflow},
      {"seq 32768 in 2 bytes", {}, 1, 32768, 0, errors::ErrSeqOverflow},
      {"seq -129 in 1 byte", {WithSeqBytes(1)}, 1, -129, 0, errors::ErrSeqOverflow},
      {"route checked before seq", {}, 40000, 40000, 0, errors::ErrRouteOverflow},
      {"body over the limit", {}, 1, 1, 5001, errors::ErrMessageTooLarge},
      {"limit 0 refuses any body", {WithBufferBytes(0)}, 1, 1, 1, errors::ErrMessageTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewPacker(c.opts);
    Bytes body(c.body, 'x');
    EXPECT_EQ(p->PackMessage(Msg(c.route, c.seq, body)).second, c.want);
    EXPECT_EQ(p->PackBuffer(Msg(c.route, c.seq, body)).second, c.want);
  }
  auto zero = NewPacker({WithBufferBytes(0)});
  EXPECT_FALSE(zero->PackMessage(Msg(1, 1, {})).second) << "an empty body passes a 0 limit";
}

TEST(Pack, OnlyPackBufferLogsAnOversizeBody) {
  testenv::LogCapture logs;
  auto p = NewPacker();
  Bytes body(5001, 'x');
  EXPECT_TRUE(p->PackMessage(Msg(1, 1, body)).second);
  // Looked at between the two calls, so that a record can be traced to the call that wrote it.
  EXPECT_TRUE(logs.Records().empty());
  EXPECT_TRUE(p->PackBuffer(Msg(1, 1, body)).second);
  EXPECT_EQ(logs.Messages("error"),
            std::vector<std::string>{"message size 5001 exceeds bufferBytes limit 5000"});
}

TEST(Unpack, FramesThatDoNotAddUpAreInvalid) {
  auto p = NewPacker();
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
  };
  // The 8-byte row has a size that agrees with its length and fails only because the default head
  // needs 9 bytes. The two rows after it hold 10 bytes, for which the right size would be 6.
  const Case cases[] = {
      {"8 bytes", B({0, 0, 0, 4, 0, 0, 1, 0}), false},
      {"size says more", B({0, 0, 0, 9, 0, 0, 1, 0, 1, 'a'}), false},
      {"size says less", B({0, 0, 0, 5, 0, 0, 1, 0, 1, 'a'}), false},
      {"empty", {}, false},
      {"9 bytes, empty body", B({0, 0, 0, 5, 0, 0, 1, 0, 1}), true},
      {"heartbeat bit is not examined", B({0, 0, 0, 5, 0x80, 0, 1, 0, 1}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, err] = p->UnpackMessage(c.data);
    if (c.ok) {
      EXPECT_FALSE(err);
      EXPECT_TRUE(m.Buffer.empty());
      EXPECT_EQ(m.Route, 1);
      EXPECT_EQ(m.Seq, 1);
    } else {
      EXPECT_EQ(err, errors::ErrInvalidMessage);
    }
  }
}

TEST(Heartbeat, FramesAndChecks) {
  // The time is chosen so that its eight bytes read 1 to 8, which makes the byte order visible in
  // the timed frame.
  xtime::ManualClock clock(xtime::SysTime(std::chrono::nanoseconds(0x0102030405060708)));
  auto big = NewPacker();
  EXPECT_EQ(big->PackHeartbeat().first, B({0, 0, 0, 1, 0x80}));
  auto little = NewPacker({WithByteOrder(buffer::LittleEndian)});
  EXPECT_EQ(little->PackHeartbeat().first, B({1, 0, 0, 0, 0x80}));
  auto timed = NewPacker({WithHeartbeatTime(true), WithClock(&clock)});
  EXPECT_EQ(timed->PackHeartbeat().first, B({0, 0, 0, 9, 0x80, 1, 2, 3, 4, 5, 6, 7, 8}));

  struct Case {
    Bytes data;
    bool beat;
    Error err;
  };
  const Case cases[] = {
      {B({0, 0, 0, 1, 0x80}), true, nullptr},
      {timed->PackHeartbeat().first, true, nullptr},
      {big->PackMessage(Msg(1, 1, S("a"))).first, false, nullptr},
      {B({0, 0, 0, 0}), false, errors::ErrInvalidMessage},
      {B({0, 0, 0, 2, 0x80}), false, errors::ErrInvalidMessage},
  };
  for (const Case& c : cases) {
    // The checking packer has the heartbeat time switched off, yet it recognises the timed frame
    // too, since the header bit decides.
    auto [beat, err] = big->CheckHeartbeat(c.data);
    EXPECT_EQ(beat, c.beat);
    EXPECT_EQ(err, c.err);
  }
}

TEST(Stream, ReadsWholeFrames) {
  auto p = NewPacker();
  Bytes a = p->PackMessage(Msg(1, 2, S("hello"))).first;
  Bytes b = p->PackMessage(Msg(3, 4, {})).first;
  Bytes data = a;
  data.insert(data.end(), {0, 0, 0, 0});  // size 0: no frame, no error
  data.insert(data.end(), b.begin(), b.end());
  MemStream s(data);
  // Each read must stop exactly at the end of its frame, or the next would start at the wrong
  // byte. The last one finds the stream ended on a frame boundary and so reports plain ErrEOF.
  EXPECT_EQ(p->ReadMessage(s).first, a);
  auto [none, err] = p->ReadMessage(s);
  EXPECT_FALSE(err);
  EXPECT_TRUE(none.empty());
  auto [chain, berr] = p->ReadBuffer(s);
  ASSERT_FALSE(berr);
  EXPECT_EQ(chain->Bytes().String(), std::string(b.begin(), b.end()));
  chain->Release();
  EXPECT_EQ(p->ReadMessage(s).second, buffer::ErrEOF);
}

TEST(Stream, EndsInsideAFrame) {
  auto p = NewPacker();
  struct Case {
    const char* name;
    Bytes data;
    Error want;
  };
  // Plain ErrEOF is expected only when not one byte came. In the last row the body read itself
  // meets ErrEOF, and both readers have to turn it into ErrUnexpectedEOF.
  const Case cases[] = {
      {"inside the size", B({0, 0}), errors::ErrUnexpectedEOF},
      {"nothing at all", {}, buffer::ErrEOF},
      {"inside the body", B({0, 0, 0, 9, 0, 0, 1}), errors::ErrUnexpectedEOF},
      {"right after the size", B({0, 0, 0, 9}), errors::ErrUnexpectedEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading uses a stream up, so each reader gets its own.
    MemStream s1(c.data), s2(c.data);
    EXPECT_EQ(p->ReadMessage(s1).second, c.want);
    auto [chain, err] = p->ReadBuffer(s2);
    EXPECT_EQ(err, c.want);
    EXPECT_EQ(chain, nullptr);
  }
}

TEST(Stream, LimitCountsHeaderRouteSeqAndBody) {
  auto p = NewPacker();
  // A 5000-byte body packs (limit on the body) but its frame, size 5005, is refused on read.
  Bytes body(5000, 'x');
  auto [frame, err] = p->PackMessage(Msg(1, 1, body));
  ASSERT_FALSE(err);
  EXPECT_EQ(buffer::Load<uint32_t>(frame.data(), buffer::BigEndian), 5005u);
  MemStream s(frame);
  EXPECT_EQ(p->ReadMessage(s).second, errors::ErrMessageTooLarge);
  EXPECT_EQ(s.Offset(), 4u) << "refused after the size field, nothing more read";

  // 4995 + 5 bytes of header, route and seq make a size of exactly 5000, the largest that the
  // default limit lets through.
  Bytes small(4995, 'y');
  Bytes ok = p->PackMessage(Msg(1, 1, small)).first;
  MemStream s2(ok, 4096);
  EXPECT_EQ(p->ReadMessage(s2).first, ok);

  // No limit: any size is read.
  auto open = NewPacker({WithBufferBytes(0)});
  MemStream s3(frame, 4096);
  EXPECT_EQ(open->ReadMessage(s3).first, frame);
}

TEST(Stream, AnnouncedSizesNeverOverflowOrAllocateAhead) {
  testenv::LogCapture logs;
  auto open = NewPacker({WithBufferBytes(0)});
  // size + 4 does not fit in 32 bits: refused before any allocation.
  for (uint32_t size : {0xFFFFFFFFu, 0xFFFFFFFCu}) {
    // The smaller of the two sizes is the first refused: FFFFFFFC + 4 is 2^32. Neither stream has
    // a body, so a reader that went on would report ErrUnexpectedEOF instead.
    MemStream s(Frame(size, 0)), s2(Frame(size, 0));
    EXPECT_EQ(open->ReadMessage(s).second, errors::ErrMessageTooLarge);
    EXPECT_EQ(open->ReadBuffer(s2).second, errors::ErrMessageTooLarge);
  }
  // The largest size that fits, announced by a peer that then sends 10 bytes, costs only those.
  MemStream liar(Frame(0xFFFFFFFBu, 10), 4096);
  // FFFFFFFB passes the size check, so the reader does start on the body. It asks for one step of
  // 1 MiB, gets 10 bytes and stops there.
  EXPECT_EQ(open->ReadMessage(liar).second, errors::ErrUnexpectedEOF);
  MemStream liar2(Frame(0xFFFFFFFBu, 10), 4096);
  EXPECT_EQ(open->ReadBuffer(liar2).second, errors::ErrUnexpectedEOF);
  // A limit above 32 bits still leaves the size field in 32 bits.
  auto huge = NewPacker({WithBufferBytes(int64_t{1} << 40)});
  // A limit of 2^40 lets this size through the first test, leaving the 32-bit test to refuse it.
  MemStream s3(Frame(0xFFFFFFFFu, 0));
  EXPECT_EQ(huge->ReadMessage(s3).second, errors::ErrMessageTooLarge);
}

TEST(Stream, OversizeCounterWindow) {
  testenv::LogCapture logs;
  xtime::ManualClock clock(xtime::SysTime(std::chrono::seconds(1'700'000'000)));
  auto p = NewPacker({WithBufferBytes(10), WithClock(&clock)});
  auto read = [&] {
    MemStream s(Frame(11, 11));
    auto [chain, err] = p->ReadBuffer(s);
    EXPECT_EQ(err, errors::ErrMessageTooLarge);
    // The 11 body bytes are there but stay unread: the refusal comes straight after the size
    // field.
    EXPECT_EQ(s.Offset(), 4u);
  };
  const std::string info = "message size 11 exceeds bufferBytes limit 10, but now limit_count=";
  // The clock stands still, so all six fall into one window: four info records, an error on the
  // fifth that resets the count, then info again with 1.
  for (int i = 0; i < 6; ++i) read();
  EXPECT_EQ(logs.Messages("info"),
            (std::vector<std::string>{info + "1", info + "2", info + "3", info + "4", info + "1"}));
  EXPECT_EQ(logs.Messages("error"),
            std::vector<std::string>{"message size 11 exceeds bufferBytes limit 10"});

  // 121 s after the window opened, it opens anew: the count is logged after its reset.
  logs.Clear();
  clock.Advance(std::chrono::seconds(121));
  // The count was 1 and rises to 2, but 121 > 120 starts a new window and sets it to 0 before it
  // is logged.
  read();
  EXPECT_EQ(logs.Messages("info"), std::vector<std::string>{info + "0"});
  // Exactly 120 s after the window's start still counts as inside it.
  logs.Clear();
  clock.Advance(std::chrono::seconds(120));
  // The window began with the read above, so the distance is exactly 120. The count runs from 1 to
  // 4, and the fifth read logs the error.
  for (int i = 0; i < 5; ++i) read();
  EXPECT_EQ(logs.Messages("info"),
            (std::vector<std::string>{info + "1", info + "2", info + "3", info + "4"}));
  EXPECT_EQ(logs.Messages("error").size(), 1u);
}

class Encrypted : public ::testing::Test {
 protected:
  Encrypted()
      : clock_(xtime::SysTime(std::chrono::seconds(kNow))),
        aes_(crypto::aes::NewEncryptor(
            {crypto::aes::WithMode("GCM"), crypto::aes::WithKey(Bytes(16, 7))})),
        packer_(NewPacker()),
        enc_(packer_, &clock_) {}

  // A frame whose body is the encrypted form of plain, stamped at ts.
  Bytes Sealed(uint32_t ts, std::string_view plain) {
    // The six bytes are the flag, the magic byte ('B' is 66) and room for the time, which the next
    // line fills in big-endian order.
    Bytes body = B({1, 'B', 0, 0, 0, 0});
    buffer::Store<uint32_t>(body.data() + 2, buffer::BigEndian, ts);
    Bytes ct = aes_->Encrypt(S(plain)).first;
    body.insert(body.end(), ct.begin(), ct.end());
    return packer_->PackMessage(Msg(5, 6, body)).first;
  }

  static constexpr uint32_t kNow = 1'700'000'000;
  // Members are initialised in this order. enc_ takes packer_ and the address of clock_, so both
  // have to stand before it.
  xtime::ManualClock clock_;
  std::shared_ptr<crypto::aes::Encryptor> aes_;
  std::shared_ptr<defaultPacker> packer_;
  EncryptedPacker enc_;
};

TEST_F(Encrypted, FreshnessWindowIs120SecondsEachWay) {
  testenv::LogCapture logs;
  struct Case {
    int64_t offset;
    std::string want;  // empty: opens
  };
  // Both edges are tested from each side: a distance of 120 seconds still opens, 121 does not.
  const Case cases[] = {
      {-121, "invalid encrypted content: timestamp expired"},
      {-120, ""},
      {0, ""},
      {120, ""},
      {121, "invalid encrypted content: timestamp too far in future"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // The frame is a temporary that is gone after this statement. The body can still be compared
    // below because the decrypted bytes live in the message's holder.
    auto [m, err] =
        enc_.UnpackMessage(Sealed(static_cast<uint32_t>(kNow + c.offset), "hi"), aes_.get());
    if (c.want.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(std::string(m.Buffer.begin(), m.Buffer.end()), "hi");
      EXPECT_EQ(m.Route, 5);
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
  }
  EXPECT_EQ(logs.Messages("warn"),
            (std::vector<std::string>{
                "invalid encrypted content: timestamp expired, now: 1700000000, timestamp: "
                "1699999879",
                "invalid encrypted content: timestamp too far in future, now: 1700000000, "
                "timestamp: 1700000121"}));
}

TEST_F(Encrypted, MalformedBodiesAndPlainBodies) {
  struct Case {
    const char* name;
    Bytes body;
    std::string want;  // empty: passed whole
  };
  // The short row has the right flag and magic, so its 4 bytes fail on length alone, 6 being the
  // least. The row beginning with 2 is not marked as encrypted and passes whole, and an empty body
  // has no first byte to look at.
  const Case cases[] = {
      {"wrong magic", B({1, 0x41, 0, 0, 0, 0, 9}), "invalid encrypted content: wrong magic"},
      {"too short", B({1, 0x42, 0, 0}), "invalid encrypted content: too short"},
      {"plain, first byte 2", B({2, 0x42, 0, 0}), ""},
      {"plain, empty", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in a variable because the plain bodies checked below are views into it.
    Bytes frame = packer_->PackMessage(Msg(1, 1, c.body)).first;
    auto [m, err] = enc_.UnpackMessage(frame, aes_.get());
    if (c.want.empty()) {
      ASSERT_FALSE(err);
      EXPECT_EQ(Bytes(m.Buffer.begin(), m.Buffer.end()), c.body);
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
    // Without an encryptor every body passes whole.
    auto [plain, perr] = enc_.UnpackMessage(frame, nullptr);
    ASSERT_FALSE(perr);
    EXPECT_EQ(Bytes(plain.Buffer.begin(), plain.Buffer.end()), c.body);
  }
  // Reached by calling Decrypt directly, since UnpackMessage passes a body with another first byte
  // on as plain.
  EXPECT_EQ(enc_.Decrypt(B({2, 'B', 0, 0, 0, 0}), *aes_).second.Text(),
            "invalid encrypted content: wrong flag");
  // Four bytes cannot hold a head, so the inner packer's error comes back before any decryption.
  EXPECT_EQ(enc_.UnpackMessage(B({0, 0, 0, 9}), aes_.get()).second, errors::ErrInvalidMessage);
  // The encryptor's own failure comes back unchanged.
  Bytes forged = Sealed(kNow, "x");
  // One flipped bit is enough for GCM's authentication to fail.
  forged.back() ^= 1;
  EXPECT_EQ(enc_.UnpackMessage(forged, aes_.get()).second.Text(),
            "cipher: message authentication failed");
}

TEST_F(Encrypted, DecryptedBodySurvivesCopies) {
  Message copy;
  {
    auto [m, err] = enc_.UnpackMessage(Sealed(kNow, "kept"), aes_.get());
    ASSERT_FALSE(err);
    // The copy shares the holder, so it stays readable after both m and the frame are gone.
    copy = m;
  }
  EXPECT_EQ(std::string(copy.Buffer.begin(), copy.Buffer.end()), "kept");
}

TEST(ProcessWide, SettingsShapeTheGlobalPacker) {
  // The process-wide packer reads etc.packet.* once; the defaults hold here.
  Bytes body = S("ab");
  auto [chain, err] = PackBuffer(Msg(1, 100, body));
  ASSERT_FALSE(err);
  Bytes want = B({0, 0, 0, 7, 0, 0, 1, 0, 0x64, 0x61, 0x62});
  EXPECT_EQ(chain->Bytes().String(), std::string(want.begin(), want.end()));
  chain->Release();
  auto [m, uerr] = UnpackMessage(want);
  ASSERT_FALSE(uerr);
  EXPECT_EQ(m.Seq, 100);
  auto aes = crypto::aes::NewEncryptor({crypto::aes::WithKey(Bytes(16, 1))});
  // The body is just 1, 0x41. The plain packer would accept this frame, so the "too short" error
  // shows that handing in an encryptor selects the encrypted packer.
  Bytes enc = B({0, 0, 0, 7, 0, 0, 1, 0, 1, 1, 0x41});
  EXPECT_EQ(UnpackMessage(enc, aes.get()).second.Text(), "invalid encrypted content: too short");
}

TEST(Options, ReadFromSettings) {
  auto store = etc::Configurator();
  // Written in capitals to show that the case of the name does not matter.
  ASSERT_FALSE(store->Set("etc.packet.byteOrder", Dyn::Text("LITTLE")));
  ASSERT_FALSE(store->Set("etc.packet.routeBytes", Dyn::Int(4)));
  ASSERT_FALSE(store->Set("etc.packet.seqBytes", Dyn::Int(0)));
  ASSERT_FALSE(store->Set("etc.packet.bufferBytes", Dyn::Int(9)));
  ASSERT_FALSE(store->Set("etc.packet.heartbeatTime", Dyn::Boolean(true)));
  options o = DefaultOptions();
  EXPECT_EQ(o.byteOrder, buffer::LittleEndian);
  EXPECT_EQ(o.routeBytes, 4);
  EXPECT_EQ(o.seqBytes, 0);
  EXPECT_EQ(o.bufferBytes, 9);
  EXPECT_TRUE(o.heartbeatTime);
  // Replaces the whole group with an empty map. The defaults hold again, both for the checks below
  // and for packers built by later tests.
  ASSERT_FALSE(store->Set("etc.packet", Dyn::Map(DynMap{})));
  o = DefaultOptions();
  EXPECT_EQ(o.byteOrder, buffer::BigEndian);
  EXPECT_EQ(o.routeBytes, 2);
  EXPECT_EQ(o.seqBytes, 2);
  EXPECT_EQ(o.bufferBytes, 5000);
  EXPECT_FALSE(o.heartbeatTime);
}

TEST(OptionsDeathTest, BadWidthsAndLimitsEndTheProcess) {
  // LogToStderr runs first in the child, so that the fatal message goes to the standard error,
  // where the expected text is matched. The outer parentheses keep the comma from splitting the
  // macro's arguments.
  EXPECT_EXIT((LogToStderr(), NewPacker({WithRouteBytes(3)})), testing::ExitedWithCode(1),
              "fatal: the number of route bytes must be 1、2、4, and give 3");
  EXPECT_EXIT((LogToStderr(), NewPacker({WithSeqBytes(8)})), testing::ExitedWithCode(1),
              "fatal: the number of seq bytes must be 0、1、2、4, and give 8");
  EXPECT_EXIT((LogToStderr(), NewPacker({WithBufferBytes(-1)})), testing::ExitedWithCode(1),
              "fatal: the number of buffer bytes must be greater than or equal to 0, and give -1");
}

}  // namespace
}  // namespace tarn::packet
