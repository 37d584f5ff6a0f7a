/*
 * Turns JSON table files into indexed, shared tables and draws random drops from them. LoadCfgFrom
 * walks the catalogue, loads each table and registers a reload for it, then starts the monitor. A
 * load reads, decodes and indexes a private TableData and installs it only once all of that
 * succeeded, so a bad file leaves the previous table in use. Index entries point into the rows of
 * the same table, so the row vector must not be copied, resized or reordered after indexing. Drop
 * modules find their lists through the installed drop list table and pass one RandSource down.
 */
#include "cfg_data/cfg_data.h"

#include <ctime>
#include <mutex>
#include <random>
#include <type_traits>

#include "cfg_data/monitor.h"
#include "cfg_data/orchard.h"
#include "tarn/encoding/json/json.h"
#include "tarn/errors/teardown.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfile/xfile.h"

namespace cfg_data {

// What a table file decodes into: its rows, plus the manager's exported values that the file can
// name (decoded, so a bad kind still fails the file, then recomputed from the rows).
template <class Row>
struct FileOf {
  std::vector<Row> SzItems;
};
template <class Row>
auto TarnFields(const FileOf<Row>*) {
  using Self = FileOf<Row>;
  return std::make_tuple(TARN_FIELD(SzItems, R"(json:"m_szItems")"));
}
// Built once per row type on first use and never freed, so the returned reference stays valid
// through process exit.
template <class Row>
const tarn::RecordType& TarnRecordType(const FileOf<Row>*) {
  static const tarn::RecordType& type =
      *new tarn::RecordType(tarn::dyn_detail::BuildRecordType<FileOf<Row>>(
          "CfgMgr", TarnFields(static_cast<const FileOf<Row>*>(nullptr))));
  return type;
}

template <>
struct FileOf<TaskCfg> {
  std::vector<TaskCfg> SzItems;
  int64_t UpdateTs = 0;
};
TARN_RECORD(FileOf<TaskCfg>, TARN_FIELD(SzItems, R"(json:"m_szItems")"), TARN_FIELD(UpdateTs))

template <>
struct FileOf<EquipQaCfg> {
  std::vector<EquipQaCfg> SzItems;
  int32_t MaxQaId = 0;
};
TARN_RECORD(FileOf<EquipQaCfg>, TARN_FIELD(SzItems, R"(json:"m_szItems")"),
            TARN_FIELD(MaxQaId, R"(json:"m_nMaxQaId")"))

template <>
struct FileOf<GachaQaWeightCfg> {
  std::vector<GachaQaWeightCfg> SzItems;
  int32_t MaxWeight = 0;
};
TARN_RECORD(FileOf<GachaQaWeightCfg>, TARN_FIELD(SzItems, R"(json:"m_szItems")"),
            TARN_FIELD(MaxWeight))

namespace {

namespace log = tarn::log;
using tarn::Error;

constexpr const char* kJosn = "Josn To config err: %s, %v";

// Decides who reports a failed read or decode: LoadTable itself for Logging, LoadCfgFrom and its
// reload callback for Returning.
enum class Flavour { Logging, Silent, Returning };
enum class CountLevel { None, Info, Debug };

// One catalogue row as data. The file name has neither directory nor extension, decodeLine is used
// only by the Logging flavour, and a null countLine means no count is logged.
struct TableInfo {
  const char* file;
  const char* loader;
  Flavour flavour;
  const char* decodeLine;
  CountLevel countLevel;
  const char* countLine;
};

// The catalogue is included several times, each time with CFG_TABLE defined to emit something else
// from the same rows. Here it gives every row type a CfgKey overload, so generic code can read the
// key whatever its field is called, and a TableInfo constant.
#define CFG_TABLE(file, Row, Mgr, inst, key, loader, flavour, decode, level, count) \
  [[maybe_unused]] int32_t CfgKey(const Row& r) { return r.key; }                   \
  const TableInfo k##Row##Info{file, #loader, Flavour::flavour, decode, CountLevel::level, count};
#include "cfg_data/catalogue.def"
#undef CFG_TABLE

// Finds a table's TableInfo from its row type alone, which is all the templates below know. A row
// type can therefore appear only once in the catalogue.
template <class Row>
const TableInfo& InfoOf();
#define CFG_TABLE(file, Row, Mgr, inst, key, loader, flavour, decode, level, count) \
  template <>                                                                       \
  const TableInfo& InfoOf<Row>() {                                                  \
    return k##Row##Info;                                                            \
  }
#include "cfg_data/catalogue.def"
#undef CFG_TABLE

Error ReadFile(const std::string& path, std::string* out) {
  auto [content, err] = tarn::xfile::ReadRegularFile(path, kMaxTableSize);
  if (err) return err;
  *out = std::move(content);
  return nullptr;
}

void CountLine(const TableInfo& info, size_t n) {
  if (info.countLine == nullptr) return;
  if (info.countLevel == CountLevel::Debug) {
    log::Debugf(info.countLine, n);
  } else if (info.countLevel == CountLevel::Info) {
    log::Infof(info.countLine, n);
  }
}

// Entries need a weight to be summed; a file with a shorter one is refused.
Error CheckDropLists(const std::vector<DropListCfg>& rows) {
  for (const DropListCfg& row : rows) {
    for (size_t i = 0; i < row.RandData.size(); ++i) {
      if (row.RandData[i].size() < 2) {
        return tarn::NewTextError(
            tarn::Sprintf("drop list %d: entry %d holds %d values, want at least 2", row.Id, i,
                          row.RandData[i].size()));
      }
    }
  }
  return nullptr;
}

// Index and derived values of a new table; `d` is not shared yet. An error refuses the file.
template <class Row>
Error BuildTable(TableData<Row>& d, const std::string& path) {
  const TableInfo& info = InfoOf<Row>();
  if constexpr (std::is_same_v<Row, OrcharWarCfg>) {
    if (Error err = validateCfgLocked(d.SzItems)) {
      log::Errorf("Validate orchar war cfg err: %s, %v", path, err);
      return err;
    }
  }
  if constexpr (std::is_same_v<Row, DropListCfg>) {
    if (Error err = CheckDropLists(d.SzItems)) {
      log::Errorf(kJosn, path, err);
      return err;
    }
    // The totals are written into the rows while the table is still private; after Install the
    // rows are shared, and GetDropItem only reads them.
    for (DropListCfg& row : d.SzItems) row.InitCfgItem();
  }
  if constexpr (std::is_same_v<Row, DropModuleCfg>) {
    log::Infof("init drop module SzItems %d", d.SzItems);
  }

  if constexpr (std::is_same_v<Row, ImageCfg> || std::is_same_v<Row, ImageFrameCfg>) {
    for (const Row& row : d.SzItems) d.list.push_back(&row);
    CountLine(info, d.list.size());
    return nullptr;
  } else if constexpr (std::is_same_v<Row, TeamCfg>) {
    for (const TeamCfg& row : d.SzItems) {
      // The first row in the file becomes the default. A row is indexed under each positive mode
      // it names, and a later row wins a shared one: with modes {1, 2} then {2}, mode 2 gives the
      // second row.
      if (d.defaultCfg == nullptr) d.defaultCfg = &row;
      if (row.TargetMode > 0) d.allCfg[row.TargetMode] = &row;
      for (int32_t mode : row.TargetModes) {
        if (mode > 0) d.allCfg[mode] = &row;
      }
    }
  } else if constexpr (std::is_same_v<Row, PublicCfg>) {
    for (const PublicCfg& row : d.SzItems) {
      d.allCfg[row.Id] = &row;
      // Overwritten on every pass, so the last row in the file ends up current.
      d.curCfg = &row;
      log::Infof("PublicCfgMgr InitCfg, id=%d, cfg=%v", row.Id, row);
    }
    log::Infof("PublicCfgMgr InitCfg, len=%d", d.allCfg.size());
    for (const auto& [id, row] : d.allCfg)
      log::Infof("PublicCfgMgr InitCfg, id=%d, cfg=%v", id, row);
    return nullptr;
  } else {
    // A later row replaces an earlier one with the same key, and the count below is of distinct
    // keys: keys 5, 5, 7 log 2.
    for (const Row& row : d.SzItems) d.allCfg[CfgKey(row)] = &row;
  }
  CountLine(info, d.allCfg.size());

  if constexpr (std::is_same_v<Row, TaskCfg>) {
    // The time of this build, whatever the file held: LoadTable takes only the rows from the
    // decoded file.
    d.UpdateTs = static_cast<int64_t>(std::time(nullptr));
  } else if constexpr (std::is_same_v<Row, EquipQaCfg>) {
    for (const EquipQaCfg& row : d.SzItems) {
      if (row.QaId > d.MaxQaId) d.MaxQaId = row.QaId;
    }
  } else if constexpr (std::is_same_v<Row, GachaQaWeightCfg>) {
    for (const GachaQaWeightCfg& row : d.SzItems) {
      if (row.Id > d.MaxWeight) d.MaxWeight = row.Id;
    }
  } else if constexpr (std::is_same_v<Row, WeaponLexiconsCfg>) {
    uint32_t sum = 0;  // wraps like the 32-bit sum it stands for
    for (const WeaponLexiconsCfg& row : d.SzItems) sum += static_cast<uint32_t>(row.Weight);
    d.totalWeight = static_cast<int32_t>(sum);
    log::Infof("total weight: %d", d.totalWeight);
  }
  return nullptr;
}

// Read, decode, build, swap. Failures log as the table's flavour says and leave the table as is.
template <class Row>
Error LoadTable(TableMgr<Row>& mgr, const std::string& path) {
  const TableInfo& info = InfoOf<Row>();
  const bool logs = info.flavour == Flavour::Logging;
  std::string content;
  if (Error err = ReadFile(path, &content)) {
    if (logs) log::Errorf("Read file err: %s, %v", path, err);
    return err;
  }
  FileOf<Row> file;
  if (Error err = tarn::json::Unmarshal(content, &file)) {
    if (logs) log::Errorf(info.decodeLine, path, err);
    return err;
  }
  auto d = std::make_shared<TableData<Row>>();
  // The rows must be in their final place before BuildTable takes pointers to them.
  d->SzItems = std::move(file.SzItems);
  // No log line here for any flavour, because BuildTable has already logged the error it returns.
  if (Error err = BuildTable(*d, path)) return err;
  mgr.Install(std::move(d));
  return nullptr;
}

}  // namespace

uint64_t NextGeneration() {
  static std::atomic<uint64_t> next{1};
  // Relaxed order is enough: callers get distinct numbers from the atomic add, and no other data
  // is published through it.
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Rebuilds the index from the rows already installed. It works on a copy because readers may hold
// the current table, and the copy needs pointers into its own rows. The path is empty as no file
// is read; if the build fails, the current table stays.
template <class Row>
void TableMgr<Row>::InitCfg() {
  Ptr cur = Snapshot();
  auto d = std::make_shared<TableData<Row>>();
  d->SzItems = cur->SzItems;
  if (BuildTable(*d, std::string()) == nullptr) Install(std::move(d));
}

// Emits each table's manager instantiation, needed here because InitCfg is defined in this file,
// its accessor and its public loader, whose return type follows the flavour.
#define CFG_TABLE(file, Row, Mgr, inst, key, loader, flavour, decode, level, count) \
  template class TableMgr<Row>;                                                     \
  Mgr& inst() {                                                                     \
    static Mgr& m = *new Mgr; /* leaky: lookups may outlive static teardown */      \
    return m;                                                                       \
  }                                                                                 \
  CFG_RESULT_##flavour loader(const std::string& path) {                            \
    return static_cast<CFG_RESULT_##flavour>(LoadTable(inst(), path));              \
  }
#include "cfg_data/catalogue.def"
#undef CFG_TABLE

RowRef<ItemCfg> GetItemCfg(int32_t cfgId) { return itemMgr().Get(cfgId); }
RowRef<DropListCfg> GetDropListCfg(int32_t cfgId) { return dropListMgr().Get(cfgId); }
RowRef<FixTimeSpaceCfg> GetFixTimeSpaceCfg(int32_t id) { return fixTimeSpaceCfgMgr().Get(id); }
RowRef<OrcharWarDataCfg> GetOrcharWarDataCfg(int32_t cfgId) {
  return orcharWarDataMgr().Get(cfgId);
}

namespace {

// Unlike the public loaders, load returns the Error for every flavour, so LoadCfgFrom can treat
// all tables alike.
struct CatalogueEntry {
  const TableInfo* info;
  Error (*load)(const std::string& path);
};

// Never destroyed, as the tables are: the monitor's thread may reload while the process exits.
const std::vector<CatalogueEntry>& Catalogue() {
  static const tarn::NeverDestroyed<std::vector<CatalogueEntry>> entries(
      std::vector<CatalogueEntry>{
#define CFG_TABLE(file, Row, Mgr, inst, key, loader, flavour, decode, level, count) \
  {&k##Row##Info, [](const std::string& path) { return LoadTable(inst(), path); }},
#include "cfg_data/catalogue.def"
#undef CFG_TABLE
      });
  return entries.value;
}

}  // namespace

const std::vector<std::string>& TableFiles() {
  static const tarn::NeverDestroyed<std::vector<std::string>> files([] {
    std::vector<std::string> out;
    for (const CatalogueEntry& e : Catalogue()) out.emplace_back(e.info->file);
    return out;
  }());
  return files.value;
}

// The directory is joined as is, so it must end in a slash: "jsoncfg/" and "FixTimeSpace" give
// "jsoncfg/FixTimeSpace.json". A table whose first load failed is registered all the same, so a
// later reload can still fill it.
void LoadCfgFrom(const std::string& dir, ConfigMonitor& monitor) {
  for (const CatalogueEntry& e : Catalogue()) {
    std::string path = dir + e.info->file + ".json";
    Error err = e.load(path);
    ConfigMonitor::LoadFunc reload;
    if (e.info->flavour == Flavour::Returning) {
      std::string failLine = std::string(e.info->loader) + " failed: %v";
      if (err) log::Errorf(failLine, err);
      const bool fixTime = std::strcmp(e.info->file, "FixTimeSpace") == 0;
      // Everything is captured by value, since the callback outlives this loop pass.
      reload = [load = e.load, failLine, fixTime](const std::string& p) {
        Error err = load(p);
        if (err) {
          if (fixTime) {
            log::Errorf("reload FixTimeSpace failed: %s, %v", p, err);
          } else {
            log::Errorf(failLine, err);
          }
        }
        return err == nullptr;
      };
    } else {
      reload = [load = e.load](const std::string& p) { return load(p) == nullptr; };
    }
    // A file that cannot be registered is logged by the monitor and loads no more; start-up goes
    // on.
    tarn::IgnoreLogged(monitor.RegisterConfigFile(path, std::move(reload)));
  }
  monitor.StartMonitor();
}

void LoadCfg() { LoadCfgFrom("jsoncfg/", GetConfigMonitor()); }

// ---- drops ---------------------------------------------------------------------------------

namespace {

// Locked because all threads share the one generator. n must be at least 1, or the range 0 to n -
// 1 is empty; GetDropItem checks its bounds before each draw.
class SystemRand final : public RandSource {
 public:
  SystemRand() : gen_(std::random_device{}()) {}
  int32_t Intn(int32_t n) override {
    std::lock_guard lock(mu_);
    return std::uniform_int_distribution<int32_t>(0, n - 1)(gen_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;
};

}  // namespace

RandSource& DefaultRand() {
  static SystemRand& r = *new SystemRand;
  return r;
}

void DropListCfg::InitCfgItem() {
  uint32_t sum = 0;  // wraps like the 32-bit sum it stands for
  for (const List& entry : RandData) {
    if (entry.size() >= 2) sum += static_cast<uint32_t>(entry[1]);
  }
  totalWeight = static_cast<int32_t>(sum);
}

List DropListCfg::GetDropItem() const { return GetDropItem(DefaultRand()); }

List DropListCfg::GetDropItem(RandSource& rand) const {
  log::Infof("totalWeight: %d", totalWeight);
  if (totalWeight <= 0) return {};  // no draw exists
  const int64_t r = rand.Intn(totalWeight);
  // Walks the cumulative weights until they pass r. With weights 30 and 70, r runs from 0 to 99:
  // 29 picks the first entry, 30 the second.
  int64_t running = 0;
  for (const List& entry : RandData) {
    if (entry.size() >= 2) running += entry[1];
    if (running > r) {
      // An entry is item, weight, lowest count, highest count. A shorter one still takes its share
      // of the draw but yields nothing.
      if (entry.size() < 4) return {};
      const int32_t lo = entry[2], hi = entry[3];
      // Unsigned arithmetic avoids signed overflow. Bounds 3 and 5 give span 3, so the count is 3
      // plus 0 to 2; a range too wide for 32 bits wraps to zero or below and yields nothing.
      const int32_t span =
          static_cast<int32_t>(static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo) + 1u);
      if (span <= 0) return {};  // max below min: no draw exists
      const int32_t count =
          static_cast<int32_t>(static_cast<uint32_t>(lo) + static_cast<uint32_t>(rand.Intn(span)));
      return {entry[0], count};
    }
  }
  return {};
}

List DropModuleCfg::GetRandItem() const { return GetRandItem(DefaultRand()); }

List DropModuleCfg::GetRandItem(RandSource& rand) const {
  List out;
  // Values are read in threes, and an incomplete group at the end is ignored. Each full 10000 in
  // the second value is one certain item: 25000 gives 2 and leaves 5000 to a draw.
  for (size_t i = 0; i + 2 < GuDingItem.size(); i += 3) {
    const int32_t a = GuDingItem[i + 1];
    int32_t count = a / 10000;
    const int32_t rem = a - count * 10000;
    if (rem > 0 && rand.Intn(10000) <= rem) ++count;
    out.push_back(GuDingItem[i]);
    out.push_back(count);
  }
  for (const List& entry : ListItem) {
    // Pairs of list id and chance out of 10000 start at index 1. A chance of 2500 passes for draws
    // 0 to 2499, 10000 passes every time and 0 never.
    for (size_t k = 1; k + 1 < entry.size(); k += 2) {
      const int32_t draw = rand.Intn(10000);
      if (draw >= entry[k + 1]) continue;
      // Looked up only after the draw passes, so a missing list does not change how many chance
      // draws are made. Each list that passes adds its own item, so one entry can yield several.
      RowRef<DropListCfg> list = GetDropListCfg(entry[k]);
      if (!list) continue;
      List got = list->GetDropItem(rand);
      out.insert(out.end(), got.begin(), got.end());
    }
  }
  return out;
}

}  // namespace cfg_data
