// Pooled byte storage for frames: fixed blocks (Bytes), growable blocks with typed writes
// (Writer), typed reads (Reader) and chains of blocks (NocopyBuffer) that travel to a socket
// without being copied into one array.
//
// Blocks come from 33 power-of-two size classes (1 byte to 2^32 bytes). A block belongs to
// whoever took it until it is released or mounted into a chain; a chain gives its pooled blocks
// back exactly once, at the release that brings its delayed-release count to 0 or below.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarn/errors/error.h"

namespace tarn::buffer {

using ByteSpan = std::span<const uint8_t>;

enum class ByteOrder { BigEndian, LittleEndian };
inline constexpr ByteOrder BigEndian = ByteOrder::BigEndian;
inline constexpr ByteOrder LittleEndian = ByteOrder::LittleEndian;

// Field widths.
inline constexpr int b8 = 1;
inline constexpr int b16 = 2;
inline constexpr int b32 = 4;
inline constexpr int b64 = 8;

inline constexpr int kClasses = 33;
inline constexpr uint64_t kMaxClassCap = uint64_t{1} << 32;

// The class serving a request for cap bytes in a family of `grade` classes: the smallest whose
// capacity 2^i holds cap, else the largest. A request below 1 counts as 1.
int ClassOf(uint64_t cap, int grade = kClasses);

// "EOF": a stream ended before anything was read. Partial reads give ErrUnexpectedEOF.
extern const Error& ErrEOF;
// Seek to a position before the start, or from an unknown origin.
extern const Error& ErrInvalidSeek;

namespace internal {
struct Shelf;  // the free blocks of one size class
}  // namespace internal

// A block of fixed length: its content is the first Len() bytes.
class Bytes {
 public:
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;

  size_t Len() const { return off_; }
  size_t Cap() const { return cap_; }
  size_t Available() const { return cap_ - off_; }
  std::span<uint8_t> Mutable() { return {buf_.get(), off_}; }
  ByteSpan Data() const { return {buf_.get(), off_}; }
  uint8_t* data() { return buf_.get(); }
  // Sets the content length, never beyond the capacity.
  void SetLen(size_t n) { off_ = n < cap_ ? n : cap_; }
  // Empties the block and gives it back to its pool; a block without a pool is deleted.
  // The block must not be used afterwards.
  void Release();

 private:
  friend class BytesPool;
  friend struct internal::Shelf;
  Bytes(size_t cap, internal::Shelf* shelf);
  ~Bytes() = default;

  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_;
  size_t off_ = 0;
  internal::Shelf* shelf_;
};

// A growable block: writes append at Len() in a chosen byte order.
class Writer {
 public:
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  size_t Len() const { return off_; }
  size_t Cap() const { return cap_; }
  size_t Available() const { return cap_ - off_; }
  ByteSpan Data() const { return {buf_.get(), off_}; }
  // Empties the writer and gives it back to the pool of the class it came from; a pooled writer
  // must not be used afterwards. A writer of no pool is only emptied.
  void Release();

  ~Writer() = default;

  // Replaces the array by one of max(Cap() + n, 2 * Cap()) bytes, content kept.
  void Grow(size_t n);

  template <class... T>
  void WriteBools(T... v) {
    (Put8(static_cast<bool>(v) ? 1 : 0), ...);
  }
  template <class... T>
  void WriteInt8s(T... v) {
    (Put8(static_cast<uint8_t>(static_cast<int8_t>(v))), ...);
  }
  template <class... T>
  void WriteUint8s(T... v) {
    (Put8(static_cast<uint8_t>(v)), ...);
  }
  template <class... T>
  void WriteInt16s(ByteOrder o, T... v) {
    (PutN<uint16_t>(o, static_cast<uint16_t>(static_cast<int16_t>(v))), ...);
  }
  template <class... T>
  void WriteUint16s(ByteOrder o, T... v) {
    (PutN<uint16_t>(o, static_cast<uint16_t>(v)), ...);
  }
  template <class... T>
  void WriteInt32s(ByteOrder o, T... v) {
    (PutN<uint32_t>(o, static_cast<uint32_t>(static_cast<int32_t>(v))), ...);
  }
  template <class... T>
  void WriteUint32s(ByteOrder o, T... v) {
    (PutN<uint32_t>(o, static_cast<uint32_t>(v)), ...);
  }
  template <class... T>
  void WriteInt64s(ByteOrder o, T... v) {
    (PutN<uint64_t>(o, static_cast<uint64_t>(static_cast<int64_t>(v))), ...);
  }
  template <class... T>
  void WriteUint64s(ByteOrder o, T... v) {
    (PutN<uint64_t>(o, static_cast<uint64_t>(v)), ...);
  }
  template <class... T>
  void WriteFloat32s(ByteOrder o, T... v) {
    (PutN<uint32_t>(o, std::bit_cast<uint32_t>(static_cast<float>(v))), ...);
  }
  template <class... T>
  void WriteFloat64s(ByteOrder o, T... v) {
    (PutN<uint64_t>(o, std::bit_cast<uint64_t>(static_cast<double>(v))), ...);
  }
  template <class... T>
  void WriteRunes(ByteOrder o, T... v) {
    WriteInt32s(o, static_cast<int32_t>(v)...);
  }
  void WriteString(std::string_view text) { Append(text.data(), text.size()); }
  void WriteBytes(ByteSpan values) { Append(values.data(), values.size()); }
  // The byte-sink form: every byte is taken.
  [[nodiscard]] std::pair<size_t, Error> Write(ByteSpan p) {
    Append(p.data(), p.size());
    return {p.size(), nullptr};
  }

 private:
  friend class WriterPool;
  friend struct internal::Shelf;
  friend std::unique_ptr<Writer> NewWriterWithCapacity(size_t cap);
  Writer(size_t cap, internal::Shelf* shelf);

  void Reserve(size_t k) {
    if (off_ + k >= cap_) Grow(k);
  }
  void Put8(uint8_t b) {
    Reserve(1);
    buf_[off_++] = b;
  }
  template <class U>
  void PutN(ByteOrder o, U v) {
    Reserve(sizeof(U));
    for (size_t i = 0; i < sizeof(U); ++i) {
      size_t shift = o == BigEndian ? 8 * (sizeof(U) - 1 - i) : 8 * i;
      buf_[off_ + i] = static_cast<uint8_t>(v >> shift);
    }
    off_ += sizeof(U);
  }
  void Append(const void* p, size_t n);

  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_;
  size_t off_ = 0;
  internal::Shelf* shelf_;
};

// A family of pools of Bytes, one per size class. The family must outlive the blocks it hands
// out; the process-wide families are never destroyed.
class BytesPool {
 public:
  explicit BytesPool(int grade);
  ~BytesPool();
  // A block of the class for cap, with Len() = min(cap, Cap()); its content is not cleared.
  // nullptr when the family has no classes.
  Bytes* Get(size_t cap);
  // Free blocks kept by the class for cap (for tests and statistics).
  size_t Idle(size_t cap) const;
  int Grade() const { return static_cast<int>(shelves_.size()); }

 private:
  std::vector<std::unique_ptr<internal::Shelf>> shelves_;
};

class WriterPool {
 public:
  explicit WriterPool(int grade);
  ~WriterPool();
  // An empty writer of the class for cap, or nullptr when the family has no classes.
  Writer* Get(size_t cap);
  size_t Idle(size_t cap) const;
  int Grade() const { return static_cast<int>(shelves_.size()); }

 private:
  std::vector<std::unique_ptr<internal::Shelf>> shelves_;
};

std::unique_ptr<BytesPool> NewBytesPool(int grade);
std::unique_ptr<WriterPool> NewWriterPool(int grade);

// The process-wide families (33 classes), made on first use and never destroyed.
BytesPool& DefaultBytesPool();
WriterPool& DefaultWriterPool();
// Makes the process-wide families; start-up calls it first thing.
void Init();

// A block of Len() cap from the process-wide family.
Bytes* MallocBytes(size_t cap);
// An empty writer of capacity at least cap from the process-wide family.
Writer* MallocWriter(size_t cap);
// A writer of no pool, empty, with an array of cap bytes (64 when cap is 0). Its owner keeps
// it; Release only empties it.
std::unique_ptr<Writer> NewWriterWithCapacity(size_t cap = 0);

// Typed reads at a moving offset over bytes it does not own.
class Reader {
 public:
  explicit Reader(ByteSpan data) : buf_(data) {}

  [[nodiscard]] std::pair<bool, Error> ReadBool();
  [[nodiscard]] std::pair<uint8_t, Error> ReadUint8();
  [[nodiscard]] std::pair<uint16_t, Error> ReadUint16(ByteOrder o);
  [[nodiscard]] std::pair<uint32_t, Error> ReadUint32(ByteOrder o);
  [[nodiscard]] std::pair<uint64_t, Error> ReadUint64(ByteOrder o);
  [[nodiscard]] std::pair<int64_t, Error> ReadInt64(ByteOrder o);
  [[nodiscard]] std::pair<std::string, Error> ReadString(size_t n);

  // whence: 0 from the start, 1 from the current position, 2 from the end. A position before
  // the start or an unknown origin fails with ErrInvalidSeek and leaves the offset unchanged;
  // a position past the end is kept, and the next read then fails.
  [[nodiscard]] std::pair<int64_t, Error> Seek(int64_t offset, int whence);
  size_t Offset() const { return off_; }

 private:
  bool Has(size_t k) const { return off_ <= buf_.size() && buf_.size() - off_ >= k; }
  template <class U>
  U Get(ByteOrder o);

  ByteSpan buf_;
  size_t off_ = 0;
};

inline Reader NewReader(ByteSpan data) { return Reader(data); }

// Decoding helpers for fixed-width fields.
template <class U>
U Load(const uint8_t* p, ByteOrder o) {
  U v = 0;
  for (size_t i = 0; i < sizeof(U); ++i) {
    size_t shift = o == BigEndian ? 8 * (sizeof(U) - 1 - i) : 8 * i;
    v |= static_cast<U>(static_cast<U>(p[i]) << shift);
  }
  return v;
}
template <class U>
void Store(uint8_t* p, ByteOrder o, U v) {
  for (size_t i = 0; i < sizeof(U); ++i) {
    size_t shift = o == BigEndian ? 8 * (sizeof(U) - 1 - i) : 8 * i;
    p[i] = static_cast<uint8_t>(v >> shift);
  }
}

// Where a block joins a chain.
enum Whence : int { Head = 0, Tail = 1 };

class NocopyBuffer;

// The bytes of a buffer: a view of storage the buffer keeps, or an array of its own when the
// content had to be gathered from several blocks.
class View {
 public:
  View() = default;
  explicit View(ByteSpan shared) : view_(shared) {}
  explicit View(std::vector<uint8_t> owned) : owned_(std::move(owned)), view_(owned_) {}
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  View(View&& o) noexcept { *this = std::move(o); }
  View& operator=(View&& o) noexcept {
    bool own = o.Owned();
    owned_ = std::move(o.owned_);
    view_ = own ? ByteSpan(owned_) : o.view_;
    o.view_ = {};
    return *this;
  }

  ByteSpan span() const { return view_; }
  const uint8_t* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  // True when the bytes are the view's own copy rather than the buffer's storage.
  bool Owned() const { return !owned_.empty() && view_.data() == owned_.data(); }
  std::string String() const { return std::string(view_.begin(), view_.end()); }

 private:
  std::vector<uint8_t> owned_;
  ByteSpan view_;
};

// A finished buffer.
class Buffer {
 public:
  virtual ~Buffer() = default;
  virtual View Bytes() const = 0;
  virtual size_t Len() const = 0;
  virtual void Release() = 0;
};

namespace internal {
struct Element {
  explicit Element(bool chain) : chain_(chain) {}
  virtual ~Element() = default;
  Element* prev_ = nullptr;
  Element* next_ = nullptr;
  const bool chain_;  // a nested NocopyBuffer rather than a NocopyNode
};
}  // namespace internal

// One block of a chain: a raw array (the caller's, or owned when moved in), a Bytes or a Writer.
class NocopyNode final : public internal::Element {
 public:
  NocopyNode() : Element(false) {}
  explicit NocopyNode(ByteSpan raw) : Element(false), raw_(raw) {}
  explicit NocopyNode(std::vector<uint8_t> owned)
      : Element(false), owned_(std::move(owned)), raw_(owned_) {}
  explicit NocopyNode(class Bytes* b) : Element(false), bytes_(b) {}
  explicit NocopyNode(Writer* w) : Element(false), writer_(w) {}
  NocopyNode(const NocopyNode&) = delete;
  NocopyNode& operator=(const NocopyNode&) = delete;
  ~NocopyNode() override { Release(); }

  size_t Len() const { return Data().size(); }
  ByteSpan Data() const;
  // Gives a pooled block back; a raw array is left alone. Clears the links and the block.
  void Release();

 private:
  std::vector<uint8_t> owned_;
  ByteSpan raw_;
  class Bytes* bytes_ = nullptr;
  Writer* writer_ = nullptr;
};

// A chain of blocks and nested chains. Build it, hand it to a send, and let the send release it.
class NocopyBuffer final : public Buffer, public internal::Element {
 public:
  NocopyBuffer() : Element(true) {}
  NocopyBuffer(const NocopyBuffer&) = delete;
  NocopyBuffer& operator=(const NocopyBuffer&) = delete;
  // A chain dropped without its release gives its own blocks back.
  ~NocopyBuffer() override;

  // Adds a block at the tail (or the head). A nested chain must be an element of one chain only.
  void Mount(ByteSpan raw, Whence w = Tail) { Link(new NocopyNode(raw), 1, w); }
  void Mount(std::vector<uint8_t>&& owned, Whence w = Tail) {
    Link(new NocopyNode(std::move(owned)), 1, w);
  }
  void Mount(class Bytes* b, Whence w = Tail) {
    if (b) Link(new NocopyNode(b), 1, w);
  }
  void Mount(Writer* w, Whence wh = Tail) {
    if (w) Link(new NocopyNode(w), 1, wh);
  }
  void Mount(std::unique_ptr<NocopyNode> node, Whence w = Tail) {
    if (node) Link(node.release(), 1, w);
  }
  void Mount(std::shared_ptr<NocopyBuffer> chain, Whence w = Tail);
  // Any other kind of block is ignored.
  template <class T>
  requires(!std::is_convertible_v<const T&, ByteSpan> &&
           !std::is_convertible_v<const T&, class Bytes*> &&
           !std::is_convertible_v<const T&, Writer*> &&
           !std::is_convertible_v<const T&, std::shared_ptr<NocopyBuffer>> &&
           !std::is_same_v<T, std::unique_ptr<NocopyNode>>) void Mount(const T&, Whence = Tail) {}

  class Bytes* MallocBytes(size_t cap, Whence w = Tail);
  Writer* MallocWriter(size_t cap, Whence w = Tail);

  size_t Len() const override;
  // One block: its own storage (valid until the release). Several: a new array.
  View Bytes() const override;
  // Calls fn with each block in order, nested chains included; stops at the first false.
  bool Visit(const std::function<bool(const NocopyNode&)>& fn) const;
  // Sets the delayed-release count: the chain is freed by its n-th Release.
  void Delay(int32_t n) { delay_.store(n, std::memory_order_release); }
  void Release() override;

  // Block nodes counted as they were added.
  int Num() const { return num_; }
  bool Released() const { return released_.load(std::memory_order_acquire); }

 private:
  void Link(internal::Element* e, int count, Whence w);
  void Free(bool release_nested);

  mutable std::atomic<int64_t> len_{-1};
  int num_ = 0;
  internal::Element* head_ = nullptr;
  internal::Element* tail_ = nullptr;
  std::vector<std::shared_ptr<NocopyBuffer>> nested_;  // keeps nested chains alive
  std::atomic<int32_t> delay_{0};
  std::atomic<bool> released_{false};
};

// A chain of the given blocks, each mounted at the tail in order.
template <class... B>
std::shared_ptr<NocopyBuffer> NewNocopyBuffer(B&&... blocks) {
  auto chain = std::make_shared<NocopyBuffer>();
  (chain->Mount(std::forward<B>(blocks)), ...);
  return chain;
}

}  // namespace tarn::buffer
