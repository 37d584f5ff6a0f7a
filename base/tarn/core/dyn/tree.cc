#include "tarn/core/dyn/tree.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <string>

namespace tarn {
namespace dyn_detail {
namespace {

// Blocks grow in chunks of at most this size, which malloc serves from its heap rather than by
// mapping memory.
constexpr size_t kChunk = size_t{64} << 10;

// Full-size chunks freed on a thread wait here for the next tree made on it, a few at most: when
// malloc gets many of them back at once it returns the top of its heap to the system, and the
// next document pays a page fault per page again.
struct ChunkCache {
  static constexpr int kKeep = 16;
  void* chunks[kKeep];
  int n;
  bool armed;   // the closer below exists on this thread
  bool closed;  // the thread is ending: free at once
};
thread_local ChunkCache t_cache;  // trivially destructible: usable up to the thread's very end

struct CacheCloser {
  ~CacheCloser() {
    t_cache.closed = true;
    while (t_cache.n > 0) ::operator delete(t_cache.chunks[--t_cache.n]);
  }
};

void* TakeChunk() {
  if (t_cache.n > 0) return t_cache.chunks[--t_cache.n];
  return ::operator new(kChunk);
}

void KeepChunk(void* chunk) {
  ChunkCache& c = t_cache;
  if (c.closed || c.n == ChunkCache::kKeep) {
    ::operator delete(chunk);
    return;
  }
  if (!c.armed) {
    static thread_local CacheCloser closer;
    c.armed = true;
  }
  c.chunks[c.n++] = chunk;
}

void* NewChunk(size_t size) { return size == kChunk ? TakeChunk() : ::operator new(size); }
void FreeChunk(void* chunk, size_t size) {
  if (size == kChunk) {
    KeepChunk(chunk);
  } else {
    ::operator delete(chunk);
  }
}

}  // namespace

// A block grown in chunks, each twice the last up to kChunk. Objects in it are never destroyed
// one by one; those that hold memory elsewhere (a long text, a list holding values from outside
// the tree) register a clean-up that runs when the block is freed.
class Arena final : public Block {
 public:
  // An arena whose first chunk (holding the arena itself) has room for about `want` bytes.
  static Arena* New(size_t want) {
    size_t size = std::min(sizeof(Arena) + want, kChunk);
    void* mem = NewChunk(size);
    return new (mem) Arena(static_cast<char*>(mem), size);
  }

  void* Allocate(size_t bytes, size_t align) {
    size_t pad = static_cast<size_t>(-reinterpret_cast<uintptr_t>(cur_)) & (align - 1);
    if (bytes + pad > static_cast<size_t>(end_ - cur_)) return Grow(bytes, align);
    char* p = cur_ + pad;
    cur_ = p + bytes;
    return p;
  }

  // Runs fn(obj) when the block is freed.
  void AtFree(void (*fn)(void*), void* obj) {
    void* mem = Allocate(sizeof(Cleanup), alignof(Cleanup));
    cleanups_ = new (mem) Cleanup{fn, obj, cleanups_};
  }

 private:
  struct Chunk {
    Chunk* next;
    size_t size;
  };
  struct Cleanup {
    void (*fn)(void*);
    void* obj;
    Cleanup* next;
  };

  Arena(char* mem, size_t size)
      : cur_(mem + sizeof(Arena)),
        end_(mem + size),
        size_(size),
        next_(std::min(2 * size, kChunk)) {
    destroy = &Free;
  }

  void* Grow(size_t bytes, size_t align) {
    const size_t need = sizeof(Chunk) + bytes + align;
    const size_t size = std::max(next_, need);
    next_ = std::min(2 * next_, kChunk);
    void* mem = NewChunk(size);
    chunks_ = new (mem) Chunk{chunks_, size};
    cur_ = static_cast<char*>(mem) + sizeof(Chunk);
    end_ = static_cast<char*>(mem) + size;
    return Allocate(bytes, align);
  }

  static void Free(Block* b) {
    auto* a = static_cast<Arena*>(b);
    for (Cleanup* c = a->cleanups_; c; c = c->next) c->fn(c->obj);
    for (Chunk* c = a->chunks_; c;) {
      Chunk* next = c->next;
      FreeChunk(c, c->size);
      c = next;
    }
    const size_t size = a->size_;
    a->~Arena();
    FreeChunk(a, size);
  }

  char* cur_;
  char* end_;
  size_t size_;  // of the first chunk, which starts with the arena
  size_t next_;
  Chunk* chunks_ = nullptr;
  Cleanup* cleanups_ = nullptr;
};

void* ArenaAllocate(Arena* a, size_t bytes, size_t align) { return a->Allocate(bytes, align); }

}  // namespace dyn_detail

using dyn_detail::Arena;

namespace {
template <class T>
void Destroy(void* p) {
  static_cast<T*>(p)->~T();
}

template <class T>
T* Place(Arena* a) {
  return static_cast<T*>(a->Allocate(sizeof(T), alignof(T)));
}
}  // namespace

DynTree::~DynTree() {
  if (arena_) dyn_detail::Release(arena_);
}

Arena* DynTree::GetArena() {
  if (!arena_) {
    // Decoded trees take several times the bytes of their text; small values start small.
    size_t first = hint_ == 0 ? 1024 : std::clamp<size_t>(hint_ * 8, 1024, size_t{64} << 10);
    arena_ = Arena::New(first);
    block_ = arena_;
  }
  return arena_;
}

bool DynTree::Adopt(Dyn& d) {
  if (d.ref_ != Dyn::kCounted) return false;
  if (d.p_.r.owner != arena_) return true;
  // The builder holds its own count, so this never frees the block.
  d.ref_ = Dyn::kBorrowed;
  dyn_detail::Release(arena_);
  return false;
}

Dyn DynTree::Text(std::string_view s) {
  Arena* a = GetArena();
  auto* text = new (Place<std::string>(a)) std::string(s);
  // A short text lives inside the string object; a longer one is freed with the block.
  const char* data = text->data();
  const char* obj = reinterpret_cast<const char*>(text);
  if (std::less<const char*>()(data, obj) ||
      !std::less<const char*>()(data, obj + sizeof(std::string))) {
    a->AtFree(&Destroy<std::string>, text);
  }
  return Part(Type::String, text);
}

Dyn DynTree::List(Dyn* items, size_t n, Type elem) {
  Arena* a = GetArena();
  auto* list = new (Place<DynList>(a)) DynList(DynAllocator<Dyn>(a));
  list->reserve(n);
  bool outside = false;
  for (size_t i = 0; i < n; ++i) {
    outside |= Adopt(items[i]);
    list->push_back(std::move(items[i]));
  }
  if (outside) a->AtFree(&Destroy<DynList>, list);
  Dyn d = Part(Type::List, list);
  d.elem_ = elem;
  return d;
}

Dyn DynTree::Map(DynMap::Entry* entries, size_t n, Type key, Type elem) {
  Arena* a = GetArena();
  auto* map = new (Place<DynMap>(a)) DynMap(DynAllocator<DynMap::Entry>(a));
  map->entries_.reserve(n);
  bool outside = false;
  for (size_t i = 0; i < n; ++i) {
    outside |= Adopt(entries[i].first);
    outside |= Adopt(entries[i].second);
    map->entries_.emplace_back(std::move(entries[i].first), std::move(entries[i].second));
  }
  map->Reindex();
  if (outside) a->AtFree(&Destroy<DynMap>, map);
  Dyn d = Part(Type::Map, map);
  d.key_ = key;
  d.elem_ = elem;
  return d;
}

Dyn DynTree::Finish(Dyn root) {
  if (arena_ && root.ref_ == Dyn::kBorrowed && root.p_.r.owner == arena_) {
    root.ref_ = Dyn::kCounted;  // the builder's count passes to the root
    arena_ = nullptr;
  }
  if (arena_) dyn_detail::Release(arena_);
  arena_ = nullptr;
  block_ = nullptr;
  return root;
}

}  // namespace tarn
