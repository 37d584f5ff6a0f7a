/*
 * Serves byte blocks from per-size shelves, reads typed fields with bounds checks, and strings
 * blocks into chains. A request picks a shelf through ClassOf, and each pooled block remembers its
 * shelf, so releasing it needs no pool argument. A chain owns its nodes and shares ownership of
 * nested chains; freeing it deletes the nodes, which release their blocks. Shelves are guarded by
 * a mutex. A chain's links and block count are plain fields, so one thread has to build it before
 * others share it, while its release count and flag are atomic so that several senders may release
 * it.
 */
#include "tarn/core/buffer/buffer.h"

#include <algorithm>
#include <cstring>

#include "tarn/errors/errors.h"
#include "tarn/errors/fixed.h"

namespace tarn::buffer {

// Never destroyed: threads still running at exit may use them.
TARN_NEVER_DESTROYED(Error, ErrEOF, NewTextError("EOF"));
TARN_NEVER_DESTROYED(Error, ErrInvalidSeek, NewTextError("buffer: invalid seek position"));

// Taking bit_width of cap - 1 keeps exact powers in their own class: 4096 gives 12, 4097 gives 13.
// The early return for 0 and 1 keeps cap - 1 from wrapping around at 0.
int ClassOf(uint64_t cap, int grade) {
  if (grade <= 0) return -1;
  if (cap <= 1) return 0;
  int i = std::bit_width(cap - 1);  // smallest i with 2^i >= cap
  return std::min(i, grade - 1);
}

namespace internal {

// Free blocks of one class. Small classes keep many; classes above 8 MiB keep none, so a rare
// huge frame does not pin memory.
struct Shelf {
  explicit Shelf(int cls) : cap(uint64_t{1} << cls) {
    constexpr uint64_t kKeepBytes = uint64_t{8} << 20;
    // The limit is counted in blocks, for each free list separately: classes up to 32 KiB keep
    // 256, the 64 KiB class 128, the 8 MiB class 1, and 16 MiB and above none.
    keep = cap > kKeepBytes ? 0 : std::min<uint64_t>(256, kKeepBytes / cap);
  }
  ~Shelf() {
    for (Bytes* b : bytes) delete b;
    for (Writer* w : writers) delete w;
  }

  // Takes the block returned last. The lock covers only the list, so a slow allocation does not
  // hold up other threads using the shelf.
  template <class B>
  B* Take(std::vector<B*>& free) {
    {
      std::lock_guard lock(mu);
      if (!free.empty()) {
        B* b = free.back();
        free.pop_back();
        return b;
      }
    }
    return new B(cap, this);
  }
  // A full list leads to deletion instead of storage, and that too happens after the lock is gone.
  template <class B>
  void Put(std::vector<B*>& free, B* b) {
    {
      std::lock_guard lock(mu);
      if (free.size() < keep) {
        free.push_back(b);
        return;
      }
    }
    delete b;
  }

  const uint64_t cap;
  uint64_t keep;
  mutable std::mutex mu;
  std::vector<Bytes*> bytes;
  std::vector<Writer*> writers;
};

}  // namespace internal

Bytes::Bytes(size_t cap, internal::Shelf* shelf)
    : buf_(new uint8_t[cap]), cap_(cap), shelf_(shelf) {}

void Bytes::Release() {
  // The length is cleared before Put, because once the block is on the shelf another thread may
  // already own it.
  off_ = 0;
  shelf_->Put(shelf_->bytes, this);  // every Bytes comes from a pool
}

Writer::Writer(size_t cap, internal::Shelf* shelf)
    : buf_(new uint8_t[cap]), cap_(cap), shelf_(shelf) {}

void Writer::Release() {
  off_ = 0;
  // A writer that has grown goes back to its first shelf with its larger array, so a shelf's
  // capacity is a minimum for the writers on it. With no shelf, the owner keeps the writer and its
  // array.
  if (shelf_) shelf_->Put(shelf_->writers, this);
}

void Writer::Grow(size_t n) {
  // Doubling keeps repeated small writes cheap, and cap_ + n covers a write larger than the array:
  // from 2 bytes, an 8-byte write gives max(10, 4) = 10. Spans taken earlier from Data() point
  // into the old array, which is freed here.
  size_t next = std::max(cap_ + n, 2 * cap_);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[next]);
  if (off_ > 0) std::memcpy(buf.get(), buf_.get(), off_);
  buf_ = std::move(buf);
  cap_ = next;
}

void Writer::Append(const void* p, size_t n) {
  // An empty source may have a null pointer, which memcpy must not be given; returning first also
  // avoids growing for nothing.
  if (n == 0) return;
  Reserve(n);
  std::memcpy(buf_.get() + off_, p, n);
  off_ += n;
}

// Shelf i serves class i, so a result of ClassOf indexes the vector directly. Blocks hold raw
// pointers to their shelf, hence the separately allocated shelves with fixed addresses. A grade of
// 0 or less makes none, and one above kClasses is cut to it.
BytesPool::BytesPool(int grade) {
  for (int i = 0; i < std::min(grade, kClasses); ++i) {
    shelves_.push_back(std::make_unique<internal::Shelf>(i));
  }
}
BytesPool::~BytesPool() = default;

Bytes* BytesPool::Get(size_t cap) {
  int i = ClassOf(cap, Grade());
  if (i < 0) return nullptr;
  auto& shelf = *shelves_[i];
  Bytes* b = shelf.Take(shelf.bytes);
  // A request above the largest class gets that class's block, never a length beyond it.
  b->SetLen(cap);
  return b;
}

size_t BytesPool::Idle(size_t cap) const {
  int i = ClassOf(cap, Grade());
  if (i < 0) return 0;
  std::lock_guard lock(shelves_[i]->mu);
  return shelves_[i]->bytes.size();
}

WriterPool::WriterPool(int grade) {
  for (int i = 0; i < std::min(grade, kClasses); ++i) {
    shelves_.push_back(std::make_unique<internal::Shelf>(i));
  }
}
WriterPool::~WriterPool() = default;

Writer* WriterPool::Get(size_t cap) {
  int i = ClassOf(cap, Grade());
  if (i < 0) return nullptr;
  auto& shelf = *shelves_[i];
  return shelf.Take(shelf.writers);
}

size_t WriterPool::Idle(size_t cap) const {
  int i = ClassOf(cap, Grade());
  if (i < 0) return 0;
  std::lock_guard lock(shelves_[i]->mu);
  return shelves_[i]->writers.size();
}

std::unique_ptr<BytesPool> NewBytesPool(int grade) { return std::make_unique<BytesPool>(grade); }
std::unique_ptr<WriterPool> NewWriterPool(int grade) { return std::make_unique<WriterPool>(grade); }

BytesPool& DefaultBytesPool() {
  // The pool is reached through a pointer that is never deleted, so blocks released while the
  // process shuts down still find their shelf.
  static BytesPool* pool = new BytesPool(kClasses);
  return *pool;
}
WriterPool& DefaultWriterPool() {
  static WriterPool* pool = new WriterPool(kClasses);
  return *pool;
}
void Init() {
  DefaultBytesPool();
  DefaultWriterPool();
}

Bytes* MallocBytes(size_t cap) { return DefaultBytesPool().Get(cap); }
Writer* MallocWriter(size_t cap) { return DefaultWriterPool().Get(cap); }
std::unique_ptr<Writer> NewWriterWithCapacity(size_t cap) {
  // A null shelf is what marks the writer as belonging to no pool.
  return std::unique_ptr<Writer>(new Writer(cap == 0 ? 64 : cap, nullptr));
}

// Reader.

template <class U>
U Reader::Get(ByteOrder o) {
  // Does no bounds check: callers must have passed Has(sizeof(U)) first.
  U v = Load<U>(buf_.data() + off_, o);
  off_ += sizeof(U);
  return v;
}

std::pair<bool, Error> Reader::ReadBool() {
  auto [b, err] = ReadUint8();
  // Any byte other than 1 reads as false, and so does a failed read, whose value is 0.
  return {b == 1, err};
}
std::pair<uint8_t, Error> Reader::ReadUint8() {
  if (!Has(1)) return {0, errors::ErrUnexpectedEOF};
  return {buf_[off_++], nullptr};
}
std::pair<uint16_t, Error> Reader::ReadUint16(ByteOrder o) {
  if (!Has(2)) return {0, errors::ErrUnexpectedEOF};
  return {Get<uint16_t>(o), nullptr};
}
std::pair<uint32_t, Error> Reader::ReadUint32(ByteOrder o) {
  if (!Has(4)) return {0, errors::ErrUnexpectedEOF};
  return {Get<uint32_t>(o), nullptr};
}
std::pair<uint64_t, Error> Reader::ReadUint64(ByteOrder o) {
  if (!Has(8)) return {0, errors::ErrUnexpectedEOF};
  return {Get<uint64_t>(o), nullptr};
}
std::pair<int64_t, Error> Reader::ReadInt64(ByteOrder o) {
  auto [v, err] = ReadUint64(o);
  return {static_cast<int64_t>(v), err};
}
std::pair<std::string, Error> Reader::ReadString(size_t n) {
  // Checking before building the string means an oversized length taken from input fails without
  // allocating. The offset stays put on failure.
  if (!Has(n)) return {std::string(), errors::ErrUnexpectedEOF};
  std::string s(reinterpret_cast<const char*>(buf_.data() + off_), n);
  off_ += n;
  return {std::move(s), nullptr};
}

std::pair<int64_t, Error> Reader::Seek(int64_t offset, int whence) {
  int64_t base;
  switch (whence) {
    case 0:
      base = 0;
      break;
    case 1:
      base = static_cast<int64_t>(off_);
      break;
    case 2:
      base = static_cast<int64_t>(buf_.size());
      break;
    default:
      return {static_cast<int64_t>(off_), ErrInvalidSeek};
  }
  int64_t pos;
  // The sum is checked for overflow, so a huge offset from a nonzero position is refused instead
  // of wrapping around.
  if (__builtin_add_overflow(base, offset, &pos) || pos < 0) {
    return {static_cast<int64_t>(off_), ErrInvalidSeek};
  }
  off_ = static_cast<size_t>(pos);
  return {pos, nullptr};
}

// Chains.

ByteSpan NocopyNode::Data() const {
  if (bytes_) return bytes_->Data();
  if (writer_) return writer_->Data();
  return raw_;
}

void NocopyNode::Release() {
  if (bytes_) bytes_->Release();
  if (writer_) writer_->Release();
  bytes_ = nullptr;
  writer_ = nullptr;
  // raw_ may view owned_, so it is dropped first. With the pointers nulled as well, the
  // destructor's second call releases nothing.
  raw_ = {};
  owned_.clear();
  prev_ = next_ = nullptr;
}

NocopyBuffer::~NocopyBuffer() {
  // Dropped unreleased: give back our own blocks, but leave nested chains' counts alone.
  if (!released_.load(std::memory_order_acquire)) Free(false);
}

void NocopyBuffer::Link(internal::Element* e, int count, Whence w) {
  if (!head_) {
    head_ = tail_ = e;
  } else if (w == Head) {
    e->next_ = head_;
    head_->prev_ = e;
    head_ = e;
  } else {
    e->prev_ = tail_;
    tail_->next_ = e;
    tail_ = e;
  }
  // The cached length no longer holds once an element joins; -1 makes Len() add it up again. A
  // nested chain adds the block count it has at this moment.
  len_.store(-1, std::memory_order_relaxed);
  num_ += count;
}

void NocopyBuffer::Mount(std::shared_ptr<NocopyBuffer> chain, Whence w) {
  if (!chain || chain.get() == this) return;
  NocopyBuffer* raw = chain.get();
  nested_.push_back(std::move(chain));
  // nested_ holds the shared ownership while the list links only the raw pointer, taken before the
  // move emptied chain.
  Link(raw, raw->num_, w);
}

Bytes* NocopyBuffer::MallocBytes(size_t cap, Whence w) {
  // Inside this class the plain names mean the members, hence the class keyword and the buffer::
  // qualifier; without the latter the method would look up itself. The chain owns the returned
  // block, so the caller fills it but does not release it.
  class Bytes* b = buffer::MallocBytes(cap);
  Mount(b, w);
  return b;
}

Writer* NocopyBuffer::MallocWriter(size_t cap, Whence w) {
  Writer* wr = buffer::MallocWriter(cap);
  Mount(wr, w);
  return wr;
}

size_t NocopyBuffer::Len() const {
  int64_t cached = len_.load(std::memory_order_relaxed);
  if (cached >= 0) return static_cast<size_t>(cached);
  size_t total = 0;
  for (const internal::Element* e = head_; e; e = e->next_) {
    if (!e->chain_) {
      total += static_cast<const NocopyNode*>(e)->Len();
    } else {
      total += static_cast<const NocopyBuffer*>(e)->Len();
    }
  }
  len_.store(static_cast<int64_t>(total), std::memory_order_relaxed);
  return total;
}

View NocopyBuffer::Bytes() const {
  if (num_ == 0) return View();
  if (num_ == 1) {
    const NocopyNode* only = nullptr;
    // The single block may sit inside a nested chain, so Visit looks for it instead of using head_
    // directly.
    Visit([&](const NocopyNode& n) {
      only = &n;
      return false;
    });
    return only ? View(only->Data()) : View();
  }
  std::vector<uint8_t> out;
  out.reserve(Len());
  Visit([&](const NocopyNode& n) {
    ByteSpan d = n.Data();
    out.insert(out.end(), d.begin(), d.end());
    return true;
  });
  return View(std::move(out));
}

bool NocopyBuffer::Visit(const std::function<bool(const NocopyNode&)>& fn) const {
  for (const internal::Element* e = head_; e; e = e->next_) {
    if (!e->chain_) {
      if (!fn(*static_cast<const NocopyNode*>(e))) return false;
    } else if (!static_cast<const NocopyBuffer*>(e)->Visit(fn)) {
      return false;
    }
  }
  return true;
}

void NocopyBuffer::Release() {
  // fetch_sub returns the old count. After Delay(3) the calls leave 2, 1 and 0, and the third
  // frees; without a delay the count goes from 0 to -1 and the first call frees. Later calls also
  // pass this test, so the exchange below lets just one through.
  if (delay_.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) return;
  if (released_.exchange(true, std::memory_order_acq_rel)) return;
  Free(true);
}

void NocopyBuffer::Free(bool release_nested) {
  internal::Element* e = head_;
  while (e) {
    // The next link is read first, since deleting the node or clearing a nested chain's links
    // would lose it.
    internal::Element* next = e->next_;
    if (!e->chain_) {
      delete static_cast<NocopyNode*>(e);  // gives its block back
    } else {
      auto* chain = static_cast<NocopyBuffer*>(e);
      chain->prev_ = chain->next_ = nullptr;
      // This is one release against the nested chain's own count, so it may keep its blocks for
      // other holders.
      if (release_nested) chain->Release();
    }
    e = next;
  }
  // Has to follow the loop: dropping the last reference destroys a nested chain the loop still
  // touches.
  nested_.clear();
  len_.store(-1, std::memory_order_relaxed);
  num_ = 0;
  head_ = tail_ = nullptr;
  prev_ = next_ = nullptr;
}

}  // namespace tarn::buffer
