#include "tarn/etc/etc.h"

#include <atomic>

#include "tarn/config/file/core/source.h"
#include "tarn/env/env.h"
#include "tarn/etc/read_into.h"
#include "tarn/flag/flag.h"

namespace tarn::etc {
namespace {

// One opened store. Never freed: a reader may still hold the raw pointer when a later Init
// replaces it (Init runs once in a program; more often only in tests).
struct Opened {
  std::shared_ptr<config::Configurator> store;
  std::string dir;
  const Opened* replaced = nullptr;  // keeps the earlier ones reachable
};

std::atomic<const Opened*>& Latest() {
  static std::atomic<const Opened*> current{nullptr};
  return current;
}

const Opened& Empty() {
  static const auto* empty = new Opened{config::NewConfigurator(), ""};
  return *empty;
}

const Opened& Process() {
  const Opened* o = Latest().load(std::memory_order_acquire);
  return o ? *o : Empty();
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
  auto* opened =
      new Opened{config::NewConfigurator(
                     {config::WithSources({config::file::core::NewSource(dir, config::ReadOnly)})}),
                 dir};
  opened->replaced = Latest().load(std::memory_order_acquire);
  Latest().store(opened, std::memory_order_release);
  if (opened->replaced) opened->replaced->store->Close();
}

const std::string& Dir() { return Process().dir; }

std::shared_ptr<config::Configurator> Configurator() { return Process().store; }
config::Configurator& Current() { return *Process().store; }

void Close() { Process().store->Close(); }

namespace read_into_detail {

// Never destroyed: a late thread may still read settings at exit.
Error OutOfRange() {
  static const Error& err = *new Error(NewTextError("out of range"));
  return err;
}

Error NotPositive() {
  static const Error& err = *new Error(NewTextError("not above zero"));
  return err;
}

}  // namespace read_into_detail

}  // namespace tarn::etc
