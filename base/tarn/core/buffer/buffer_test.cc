/*
 * Exercises size classes, pools, writers, readers and chains through their public calls. Pool
 * tests mostly build a private family, whose idle counts start at zero. Tests on the process-wide
 * families compare idle counts with a value read earlier and use sizes whose class the other tests
 * leave alone, since blocks stay there from one test to the next.
 */
#include "tarn/core/buffer/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tarn/errors/errors.h"

namespace tarn::buffer {
namespace {

// Copies into a vector because std::span has no equality operator for EXPECT_EQ to use.
std::vector<uint8_t> Of(ByteSpan s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> Of(const View& v) { return Of(v.span()); }

// The cases sit on both sides of the class borders: 4096 = 2^12 stays in class 12 and one byte
// more moves to 13. 2^33 would need class 33 and is held at 32, the last one.
TEST(SizeClass, SmallestClassHoldingTheRequest) {
  struct Case {
    uint64_t cap;
    int cls;
  };
  const Case cases[] = {{0, 0},
                        {1, 0},
                        {2, 1},
                        {3, 2},
                        {4096, 12},
                        {4097, 13},
                        {uint64_t{1} << 32, 32},
                        {uint64_t{1} << 33, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    EXPECT_EQ(ClassOf(c.cap), c.cls);
  }
  // With no classes there is no valid index, so -1 is returned whatever the size.
  EXPECT_EQ(ClassOf(5, 0), -1);
}

TEST(BytesPool, BlockLengthsAndCapacities) {
  auto pool = NewBytesPool(kClasses);
  struct Case {
    size_t cap, want_cap;
  };
  for (Case c : {Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{4096, 4096}, Case{4097, 8192}}) {
    Bytes* b = pool->Get(c.cap);
    EXPECT_EQ(b->Len(), c.cap);
    EXPECT_EQ(b->Cap(), c.want_cap);
    b->Release();
  }
  Bytes* b = pool->Get(10);
  EXPECT_EQ(b->Len(), 10u);
  EXPECT_EQ(b->Cap(), 16u);
  EXPECT_EQ(b->Available(), 6u);
  b->Release();
  // The loop above used classes 0, 1, 2, 12 and 13, so the 16-byte class holds just the block
  // released here.
  EXPECT_EQ(pool->Idle(10), 1u);
  // 9 and 10 both round up to 16, so the second request finds the same block on the shelf.
  Bytes* again = pool->Get(9);
  EXPECT_EQ(again, b) << "a released block is handed out again";
  again->Release();
}

TEST(BytesPool, RequestAboveLargestClassStaysInBounds) {
  // A family of 4 classes (1 to 8 bytes) behaves as the full family does above 2^32.
  auto pool = NewBytesPool(4);
  // 100 would need class 7 (128 bytes); the family ends at class 3, so an 8-byte block comes back.
  Bytes* b = pool->Get(100);
  EXPECT_EQ(b->Cap(), 8u);
  EXPECT_EQ(b->Len(), 8u) << "the length never passes the array";
  // Writes the whole reported length, so a length beyond the array would become a real overrun
  // that a memory checker can catch.
  std::memset(b->data(), 0xAB, b->Len());
  b->Release();
  EXPECT_EQ(NewBytesPool(0)->Get(4), nullptr);
  EXPECT_EQ(NewWriterPool(0)->Get(4), nullptr);
}

TEST(Writer, GrowsBeforeAWriteThatWouldFillIt) {
  auto pool = NewWriterPool(kClasses);
  Writer* w = pool->Get(16);
  ASSERT_EQ(w->Cap(), 16u);
  w->WriteString("0123456789ab");
  w->WriteString("xyz");  // 15 < 16: no growth
  EXPECT_EQ(w->Cap(), 16u);
  w->Release();

  w = pool->Get(16);
  EXPECT_EQ(w->Len(), 0u) << "released writers come back empty";
  w->WriteString("0123456789ab");
  w->WriteUint32s(BigEndian, 1);  // 12 + 4 fills it exactly: grows first
  EXPECT_EQ(w->Cap(), 32u);
  // The length 16 is passed explicitly because the text contains zero bytes, at which a plain
  // literal would be cut off.
  EXPECT_EQ(std::string(w->Data().begin(), w->Data().end()),
            std::string("0123456789ab\0\0\0\1", 16));
  w->Release();

  // A grown writer goes back to the class it came from.
  EXPECT_EQ(pool->Idle(16), 1u);
  EXPECT_EQ(pool->Idle(32), 0u);

  // A new family is needed: the first one's 16-byte shelf now holds a writer with a 32-byte array,
  // which would be handed out again.
  auto fresh = NewWriterPool(kClasses);
  Writer* empty = fresh->Get(16);
  // max(16 + 1, 2 * 16) = 32, so the doubling wins over the single byte asked for.
  empty->Grow(1);
  EXPECT_EQ(empty->Cap(), 32u);
  empty->Release();

  auto own = NewWriterWithCapacity();
  EXPECT_EQ(own->Cap(), 64u);
  own->WriteString("abc");
  own->Release();
  EXPECT_EQ(own->Len(), 0u) << "a writer of no pool is only emptied";
  own->WriteString("d");
  {
    // The chain gets a bare pointer while own keeps ownership. Releasing the chain therefore
    // empties the writer without deleting it.
    auto chain = NewNocopyBuffer(own.get());
    EXPECT_EQ(chain->Bytes().String(), "d");
    chain->Release();
  }
  EXPECT_EQ(own->Len(), 0u);
  // Without a pool the capacity is taken as given, not rounded up to 8.
  EXPECT_EQ(NewWriterWithCapacity(5)->Cap(), 5u);
}

TEST(Writer, TypedWritesInEitherOrder) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
    std::vector<uint8_t> want;
  };
  // Expected bytes are written out by hand: 1.0f has the bits 0x3F800000, and -2 as a 16-bit value
  // is 0xFFFE, which in little-endian order is FE then FF.
  const Case cases[] = {
      {"float32 big", [](Writer& w) { w.WriteFloat32s(BigEndian, 1.0f); }, {0x3F, 0x80, 0, 0}},
      {"float64 little",
       [](Writer& w) { w.WriteFloat64s(LittleEndian, 1.0); },
       {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"bools", [](Writer& w) { w.WriteBools(true, false); }, {1, 0}},
      {"int16 little", [](Writer& w) { w.WriteInt16s(LittleEndian, -2); }, {0xFE, 0xFF}},
      {"int8s and uint8s", [](Writer& w) { w.WriteInt8s(-1), w.WriteUint8s(7, 8); }, {0xFF, 7, 8}},
      {"uint16 pair big",
       [](Writer& w) { w.WriteUint16s(BigEndian, 0x0102, 0x0304); },
       {1, 2, 3, 4}},
      {"int32 little",
       [](Writer& w) { w.WriteInt32s(LittleEndian, -2); },
       {0xFE, 0xFF, 0xFF, 0xFF}},
      {"uint64 big",
       [](Writer& w) { w.WriteUint64s(BigEndian, 0x0102030405060708ull); },
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"int64 little",
       [](Writer& w) { w.WriteInt64s(LittleEndian, -1); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"runes", [](Writer& w) { w.WriteRunes(BigEndian, U'é'); }, {0, 0, 0, 0xE9}},
      {"bytes and Write",
       [](Writer& w) {
         const uint8_t a[] = {9, 8};
         w.WriteBytes(a);
         auto [n, err] = w.Write(a);
         EXPECT_EQ(n, 2u);
         EXPECT_FALSE(err);
       },
       {9, 8, 9, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer* w = MallocWriter(2);  // small on purpose: every case grows through writes
    c.write(*w);
    EXPECT_EQ(Of(w->Data()), c.want);
    w->Release();
  }
}

TEST(Reader, ReadsAndStopsAtTheEnd) {
  const uint8_t data[] = {0x01, 0x02, 0x03};
  Reader r(data);
  auto [a, err1] = r.ReadUint16(BigEndian);
  EXPECT_FALSE(err1);
  EXPECT_EQ(a, 0x0102);
  // One byte is left where two are needed. The failed read must consume nothing, so that ReadUint8
  // below still gets the 3.
  auto [b, err2] = r.ReadUint16(BigEndian);
  EXPECT_EQ(err2, errors::ErrUnexpectedEOF);
  EXPECT_EQ(err2.Text(), "unexpected EOF");
  EXPECT_EQ(b, 0);
  EXPECT_EQ(r.Offset(), 2u);
  auto [c, err3] = r.ReadUint8();
  EXPECT_FALSE(err3);
  EXPECT_EQ(c, 3);

  const uint8_t two[] = {2, 1};
  Reader rb(two);
  EXPECT_FALSE(rb.ReadBool().first) << "only the byte 1 is true";
  EXPECT_TRUE(rb.ReadBool().first);

  // The 0x80 comes last and is thus the top byte in little-endian order, which makes the value
  // negative and checks that the sign bit survives.
  const uint8_t le[] = {1, 0, 0, 0, 0, 0, 0, 0x80, 'h', 'i'};
  Reader rl(le);
  EXPECT_EQ(rl.ReadInt64(LittleEndian).first, static_cast<int64_t>(0x8000000000000001ull));
  EXPECT_EQ(rl.ReadString(2).first, "hi");
  EXPECT_EQ(rl.ReadString(1).second, errors::ErrUnexpectedEOF);
  // Going back to the start rereads the first four bytes, 1 0 0 0, as the number 1.
  ASSERT_FALSE(rl.Seek(0, 0).second);
  EXPECT_EQ(rl.ReadUint32(LittleEndian).first, 1u);
}

TEST(Reader, SeekNeverLeavesReadsOutOfBounds) {
  const uint8_t data[] = {1, 2, 3, 4};
  Reader r(data);
  struct Case {
    int64_t offset;
    int whence;
    int64_t want;
    bool fails;
  };
  // One reader runs through all rows, so their order matters. The position goes to 2, then 2 + 1 =
  // 3, then 4 - 1 = 3; the four refused rows must each report 3 again, and the last row moves to
  // 100.
  const Case cases[] = {
      {2, 0, 2, false},        {1, 1, 3, false},
      {-1, 2, 3, false},       {-5, 2, 3, true},  // before the start: refused, position kept
      {-4, 1, 3, true},        {0, 7, 3, true},   // unknown origin
      {INT64_MAX, 1, 3, true},                    // overflowing sum
      {100, 0, 100, false},                       // past the end is allowed; reads then fail
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "/" << c.whence);
    auto [pos, err] = r.Seek(c.offset, c.whence);
    EXPECT_EQ(pos, c.want);
    EXPECT_EQ(err == ErrInvalidSeek, c.fails);
  }
  EXPECT_EQ(r.ReadUint8().second, errors::ErrUnexpectedEOF);
  // Even a read of zero bytes fails once the offset is past the end; exactly at the end it would
  // succeed.
  EXPECT_EQ(r.ReadString(0).second, errors::ErrUnexpectedEOF);
}

TEST(NocopyBuffer, MountOrderLengthAndBytes) {
  std::vector<uint8_t> a = {'a', 'a'}, b = {'b'};
  auto chain = NewNocopyBuffer();
  // A named vector is mounted as a borrowed span, not moved in, so a and b have to outlive the
  // chain's use of them.
  chain->Mount(a);
  chain->Mount(b, Head);
  EXPECT_EQ(Of(chain->Bytes()), (std::vector<uint8_t>{'b', 'a', 'a'}));

  const uint8_t raw[] = {1, 2, 3};
  Bytes* blk = MallocBytes(5);
  std::memcpy(blk->data(), "hello", 5);
  auto mixed = NewNocopyBuffer(ByteSpan(raw), blk);
  EXPECT_EQ(mixed->Len(), 8u);
  // Two blocks have to be gathered into a new array, so the view owns its bytes.
  View v = mixed->Bytes();
  EXPECT_TRUE(v.Owned());
  EXPECT_EQ(v.String(), std::string("\x01\x02\x03hello"));
  mixed->Release();

  auto single = NewNocopyBuffer();
  Writer* w = single->MallocWriter(8);
  // The text is written after the writer was mounted, and the chain still sees it because a node
  // asks its block for the current content.
  w->WriteString("xy");
  View sv = single->Bytes();
  EXPECT_FALSE(sv.Owned());
  EXPECT_EQ(sv.data(), w->Data().data()) << "one block: its own storage";
  single->Release();

  auto empty = NewNocopyBuffer();
  EXPECT_EQ(empty->Len(), 0u);
  EXPECT_TRUE(empty->Bytes().empty());
}

TEST(NocopyBuffer, LengthCacheFollowsChanges) {
  auto chain = NewNocopyBuffer();
  const uint8_t x[] = {1, 2};
  chain->Mount(ByteSpan(x));
  // This call fills the length cache with 2; the mount that follows has to discard it for the next
  // check to give 4.
  EXPECT_EQ(chain->Len(), 2u);
  chain->Mount(ByteSpan(x), Head);
  EXPECT_EQ(chain->Len(), 4u);
}

TEST(NocopyBuffer, OtherKindsAreIgnored) {
  auto chain = NewNocopyBuffer();
  // The int and the string match no block type and fall to the catch-all template, while the null
  // Bytes pointer picks the real overload and is dropped by its null check.
  chain->Mount(42);
  chain->Mount(std::string("text"));
  chain->Mount(static_cast<Bytes*>(nullptr));
  EXPECT_EQ(chain->Num(), 0);
  EXPECT_EQ(chain->Len(), 0u);
}

TEST(NocopyBuffer, DelayedReleaseFreesOnce) {
  auto& pool = DefaultBytesPool();
  constexpr size_t kCap = 1000;  // a class no other test here uses
  size_t idle = pool.Idle(kCap);
  auto chain = NewNocopyBuffer();
  chain->MallocBytes(kCap);
  chain->MallocBytes(kCap, Head);
  // Read again after the two allocations, since they may have taken idle blocks off the shelf.
  idle = pool.Idle(kCap);
  chain->Delay(3);
  chain->Release();
  chain->Release();
  EXPECT_EQ(pool.Idle(kCap), idle) << "two of three releases keep the blocks";
  EXPECT_FALSE(chain->Released());
  chain->Release();
  EXPECT_EQ(pool.Idle(kCap), idle + 2);
  EXPECT_TRUE(chain->Released());
  // The count drops below 0 here, and the released flag is what keeps the blocks from being given
  // back twice.
  chain->Release();
  EXPECT_EQ(pool.Idle(kCap), idle + 2) << "a fourth release does nothing";
  EXPECT_EQ(chain->Len(), 0u);

  auto plain = NewNocopyBuffer();
  plain->MallocBytes(kCap);
  // One of the two returned blocks is in use again, which leaves idle + 1.
  EXPECT_EQ(pool.Idle(kCap), idle + 1);
  plain->Release();
  EXPECT_TRUE(plain->Released());
  EXPECT_EQ(pool.Idle(kCap), idle + 2);
  plain->Release();
  EXPECT_EQ(pool.Idle(kCap), idle + 2);
}

TEST(NocopyBuffer, SharedReleaseFromManyThreadsFreesExactlyOnce) {
  auto& pool = DefaultBytesPool();
  constexpr size_t kCap = 3000;
  size_t before = pool.Idle(kCap);
  for (int round = 0; round < 50; ++round) {
    auto chain = NewNocopyBuffer();
    chain->MallocBytes(kCap);
    constexpr int kSenders = 8;
    // The count matches the number of threads, so whichever one brings it to 0 frees the chain. A
    // double free would put the same block on the shelf twice and raise the idle count.
    chain->Delay(kSenders);
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) senders.emplace_back([&] { chain->Release(); });
    // The threads hold chain by reference, so they must finish before it goes out of scope and
    // before the flag is checked.
    for (auto& t : senders) t.join();
    EXPECT_TRUE(chain->Released());
  }
  // One block went round and round: exactly one came back each time, never two.
  EXPECT_EQ(pool.Idle(kCap), std::max<size_t>(before, 1));
}

TEST(NocopyBuffer, NestedChainsVisitInPlaceAndKeepTheirOwnCount) {
  const uint8_t a[] = {'a'}, c[] = {'c'};
  auto inner = NewNocopyBuffer(ByteSpan(a));
  inner->MallocBytes(1)->data()[0] = 'b';
  auto outer = NewNocopyBuffer();
  outer->Mount(inner);
  outer->Mount(ByteSpan(c));
  // The nested chain brings its two blocks and the span adds one.
  EXPECT_EQ(outer->Num(), 3);
  std::string seen;
  EXPECT_TRUE(outer->Visit([&](const NocopyNode& n) {
    seen.append(n.Data().begin(), n.Data().end());
    return true;
  }));
  EXPECT_EQ(seen, "abc");
  int calls = 0;
  // The second call falls on a block of the inner chain, so this also shows that a false stops the
  // outer walk, and c is not visited.
  EXPECT_FALSE(outer->Visit([&](const NocopyNode&) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(outer->Len(), 3u);
  EXPECT_EQ(outer->Bytes().String(), "abc");

  // One of the two releases comes from outer and the other from the test itself, so inner outlives
  // the chain it was mounted in.
  inner->Delay(2);
  outer->Release();
  EXPECT_TRUE(outer->Released());
  EXPECT_FALSE(inner->Released()) << "counted down to 1, blocks still held";
  EXPECT_EQ(inner->Bytes().String(), "ab");
  inner->Release();
  EXPECT_TRUE(inner->Released());
}

TEST(NocopyBuffer, DroppedUnreleasedChainReturnsItsBlocks) {
  auto& pool = DefaultWriterPool();
  constexpr size_t kCap = 5000;
  size_t before = pool.Idle(kCap);
  {
    // Leaving the scope without a Release makes the destructor do the freeing, and the 8192-byte
    // writer must turn up on its shelf.
    auto chain = NewNocopyBuffer();
    chain->MallocWriter(kCap);
  }
  EXPECT_EQ(pool.Idle(kCap), before + 1);
}

}  // namespace
}  // namespace tarn::buffer
