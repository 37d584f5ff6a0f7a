#include "tarn/etc/etc.h"

#include <atomic>

#include "tarn/config/file/core/source.h"
#include "tarn/env/env.h"
#include "tarn/flag/flag.h"

namespace tarn::etc {
namespace {

struct State {
  std::atomic<std::shared_ptr<config::Configurator>> store;
  std::string dir;
};

// Never destroyed: late tasks may still read settings while the process ends.
State& Process() {
  static auto* state = new State();
  return *state;
}

}  // namespace

std::string ResolveDir(const std::optional<std::string>& flag,
                       const std::optional<std::string>& env) {
  std::string dir = flag ? *flag : env ? *env : std::string("./etc");
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir;
}

void Init() { Init(ResolveDir(flag::Lookup("etc"), env::Lookup("TARN_ETC"))); }

void Init(const std::string& dir) {
  Process().dir = dir;
  auto store = config::NewConfigurator(
      {config::WithSources({config::file::core::NewSource(dir, config::ReadOnly)})});
  if (auto old = Process().store.exchange(std::move(store))) old->Close();
}

const std::string& Dir() { return Process().dir; }

std::shared_ptr<config::Configurator> Configurator() {
  auto store = Process().store.load();
  if (store) return store;
  static auto* empty = new std::shared_ptr<config::Configurator>(config::NewConfigurator());
  return *empty;
}

void Close() {
  if (auto store = Process().store.load()) store->Close();
}

}  // namespace tarn::etc
