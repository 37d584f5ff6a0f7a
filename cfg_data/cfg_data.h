// The game's configuration tables: one process-wide manager per table, each publishing an
// immutable snapshot (rows, index by key, derived values). A reload builds a new snapshot off
// line and swaps it in, so lookups never wait for a file and a row handed out stays valid and
// unchanged for as long as its holder keeps it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cfg_data/rows.h"
#include "tarn/errors/error.h"

namespace cfg_data {

class ConfigMonitor;

// A row as handed out by a lookup: shares ownership of the snapshot it belongs to.
template <class Row>
using RowRef = std::shared_ptr<const Row>;

// Derived values, per table; most tables have none.
template <class Row>
struct Derived {};
template <>
struct Derived<TaskCfg> {
  int64_t UpdateTs = 0;  // Unix seconds of the load that built this snapshot
};
template <>
struct Derived<PublicCfg> {
  const PublicCfg* curCfg = nullptr;  // the last row of the file
};
template <>
struct Derived<TeamCfg> {
  const TeamCfg* defaultCfg = nullptr;  // the first row of the file
};
template <>
struct Derived<EquipQaCfg> {
  int32_t MaxQaId = 0;
};
template <>
struct Derived<GachaQaWeightCfg> {
  int32_t MaxWeight = 0;  // the largest key, not a weight
};
template <>
struct Derived<WeaponLexiconsCfg> {
  int32_t totalWeight = 0;
};
// The image tables keep every row in file order instead of an index.
template <>
struct Derived<ImageFrameCfg> {
  std::vector<const ImageFrameCfg*> list;
};
template <>
struct Derived<ImageCfg> {
  std::vector<const ImageCfg*> list;
};

// One loaded table. Never changed once published; the pointers point into SzItems.
template <class Row>
struct TableData : Derived<Row> {
  std::vector<Row> SzItems;
  std::unordered_map<int32_t, const Row*> allCfg;
};

// A process-wide sequence for snapshot generations.
uint64_t NextGeneration();

// Hands out whole cache lines: what it holds shares its lines with nothing else.
template <class T>
struct LineAllocator {
  using value_type = T;
  static constexpr size_t kLine = 64;

  LineAllocator() = default;
  template <class U>
  LineAllocator(const LineAllocator<U>&) {}

  T* allocate(size_t n) {
    return static_cast<T*>(::operator new (Lines(n), std::align_val_t{kLine}));
  }
  // Unsized: clang (the fuzz build's compiler) declares the sized aligned form only with
  // -fsized-deallocation.
  void deallocate(T* p, size_t) { ::operator delete (p, std::align_val_t{kLine}); }
  static size_t Lines(size_t n) { return (n * sizeof(T) + kLine - 1) / kLine * kLine; }

  template <class U>
  bool operator==(const LineAllocator<U>&) const {
    return true;
  }
};

template <class Row>
class TableMgr {
 public:
  using Data = TableData<Row>;
  using Ptr = std::shared_ptr<const Data>;

  TableMgr() : data_(std::make_shared<const Data>()) {}
  TableMgr(const TableMgr&) = delete;
  TableMgr& operator=(const TableMgr&) = delete;

  // The table in force.
  Ptr Snapshot() const {
    std::shared_lock lock(mutex_);
    return data_;
  }

  // The row indexed under key, or null.
  RowRef<Row> Get(int32_t key) const {
    const Ptr& d = Cached();
    auto it = d->allCfg.find(key);
    if (it == d->allCfg.end()) return nullptr;
    return RowRef<Row>(d, it->second);
  }

  // A row of a snapshot, kept alive with it (null stays null).
  static RowRef<Row> Hold(const Ptr& d, const Row* row) {
    return row ? RowRef<Row>(d, row) : nullptr;
  }

  // Replaces the table in force as a whole.
  void Install(Ptr d) {
    // The generation changes under the lock, so one that a reader saw names data no older than
    // the pointer it then copies.
    Ptr old;
    {
      std::unique_lock lock(mutex_);
      old = std::exchange(data_, std::move(d));
      gen_.store(NextGeneration(), std::memory_order_release);
    }
    // `old` is released here, outside the lock, should this drop its last holder.
  }

  // Rebuilds index and derived values from the rows in force, with the table's log lines.
  void InitCfg();
  // The names some managers give the same rebuild.
  void InitStarCfg() requires std::is_same_v<Row, PartnerStarCfg> { InitCfg(); }
  void InitLevelCfg() requires std::is_same_v<Row, PartnerLevelCfg> { InitCfg(); }
  void Init() { InitCfg(); }

 private:
  // The snapshot as this thread last saw it, refreshed when an install has happened since: the
  // common lookup reads one shared counter and takes no lock. The thread holds the snapshot
  // through a count of its own, on a cache line of its own, and the rows it hands out count
  // there: threads looking up at once never write to one line (on the snapshot's own count,
  // eight threads looked up at half the rate of one).
  const Ptr& Cached() const {
    struct Slot {
      const TableMgr* owner = nullptr;
      uint64_t gen = 0;
      Ptr data;
    };
    thread_local Slot slot;
    uint64_t gen = gen_.load(std::memory_order_acquire);
    if (slot.owner != this || slot.gen != gen) {
      Ptr shared = Snapshot();
      const Data* d = shared.get();
      slot.data = Ptr(
          d, [hold = std::move(shared)](const Data*) {}, LineAllocator<Data>());
      slot.owner = this;
      slot.gen = gen;
    }
    return slot.data;
  }

  // Held shared to copy the snapshot pointer, exclusive to exchange it; lookups take it only
  // after an install (see Cached).
  mutable std::shared_mutex mutex_;
  Ptr data_;
  // Changes with every install; unique across managers.
  std::atomic<uint64_t> gen_{NextGeneration()};
};

#define CFG_TABLE(file, Row, Mgr, inst, key, loader, flavour, decode, level, count) \
  using Mgr = TableMgr<Row>;                                                        \
  Mgr& inst();
#include "cfg_data/catalogue.def"
#undef CFG_TABLE

// Loaders: each reads one table file and, when it is sound, replaces the table in force.
// Failures leave the table as it was; the logging ones log and return nothing, the
// error-returning ones return the read or decode error.
#define CFG_RESULT_Logging void
#define CFG_RESULT_Silent void
#define CFG_RESULT_Returning tarn::Error
#define CFG_TABLE(file, Row, Mgr, inst, key, loader, flavour, decode, level, count) \
  CFG_RESULT_##flavour loader(const std::string& path);
#include "cfg_data/catalogue.def"
#undef CFG_TABLE

// Lookups by key used by the game.
RowRef<ItemCfg> GetItemCfg(int32_t cfgId);
RowRef<DropListCfg> GetDropListCfg(int32_t cfgId);
RowRef<FixTimeSpaceCfg> GetFixTimeSpaceCfg(int32_t id);
RowRef<OrcharWarDataCfg> GetOrcharWarDataCfg(int32_t cfgId);

// The table files, in load order: the name between the directory and ".json".
const std::vector<std::string>& TableFiles();

// The largest table file read. A file is read only when it is a regular file within it: one that is
// not (a named pipe, whose opening would wait for a writer) or is larger is refused at once, and
// the table keeps what it held.
inline constexpr size_t kMaxTableSize = 64 << 20;

// Loads every table from "jsoncfg/", registers each file with the process's monitor and starts
// it. Called once at start-up.
void LoadCfg();
// The same from dir (ending in "/") with the given monitor.
void LoadCfgFrom(const std::string& dir, ConfigMonitor& monitor);

// The process-wide source of the drop draws.
class RandSource {
 public:
  virtual ~RandSource() = default;
  // A uniform draw from 0 to n - 1; n is above 0.
  virtual int32_t Intn(int32_t n) = 0;
};
// Seeded from the system at first use; safe from any thread.
RandSource& DefaultRand();

}  // namespace cfg_data
