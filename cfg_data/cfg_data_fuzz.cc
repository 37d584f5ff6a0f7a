// Hostile table files through the table loaders: the first byte picks the table (in load order),
// the rest is its file. A loader installs a file whole or leaves the table as it was; a table it
// installs indexes rows of its own. Anything else (a crash, an overflow the sanitizers see, a
// stale index) is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cfg_data/cfg_data.h"
#include "tarn/log/log.h"

namespace {

// The loaders' lines go nowhere: a fuzzer runs them millions of times.
class Quiet final : public tarn::log::Logger {
 public:
  tarn::Error Close() override { return nullptr; }
  bool Enabled(const tarn::log::Level&) const override { return false; }
  void Output(const tarn::log::Level&, const tarn::log::Call&) override {}
};

// Loads path into the table and checks what is in force afterwards.
template <class Row, class Load>
void LoadAndCheck(cfg_data::TableMgr<Row>& mgr, const Load& load) {
  auto before = mgr.Snapshot();
  load();
  auto after = mgr.Snapshot();
  if (after == before) return;
  const Row* first = after->SzItems.data();
  const Row* end = first + after->SzItems.size();
  for (const auto& [key, row] : after->allCfg) {
    if (row < first || row >= end) std::abort();  // an index into rows that are not its own
  }
}

using Loader = void (*)(const std::string& path);
const Loader kLoaders[] = {
#define CFG_TABLE(file, Row, Mgr, inst, key, loader, flavour, decode, level, count) \
  [](const std::string& path) {                                                     \
    LoadAndCheck(cfg_data::inst(), [&] { (void)cfg_data::loader(path); });          \
  },
#include "cfg_data/catalogue.def"
#undef CFG_TABLE
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The file the loaders read: one in memory, rewritten for each input.
  static const int fd = [] {
    tarn::log::SetLogger(std::make_shared<Quiet>());
    return memfd_create("table", MFD_CLOEXEC);
  }();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || size == 0) return 0;
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, data + 1, size - 1, 0) != static_cast<ssize_t>(size - 1)) {
    return 0;
  }
  kLoaders[data[0] % (sizeof kLoaders / sizeof kLoaders[0])](path);
  return 0;
}
