// The process-wide settings store over the settings directory. Packages read their settings as
// records (ReadInto, read_into.h); Get and Has serve what no record holds (a key made at run time).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/config/config.h"
#include "tarn/core/dyn/dyn.h"
#include "tarn/core/value/value.h"

namespace tarn::etc {

// The settings directory: the flag value when given, else the environment value when set, else
// "./etc"; one trailing "/" is cut.
std::string ResolveDir(const std::optional<std::string>& flag,
                       const std::optional<std::string>& env);

// Opens the process-wide store on the settings directory from the "etc" flag and TARN_ETC,
// read-only. Called once at start, after the flags are parsed.
void Init();
// Opens the process-wide store on dir (already resolved).
void Init(const std::string& dir);

// The settings directory the store was opened on.
const std::string& Dir();

// The process-wide store; before Init, an empty one that answers every key with its default.
std::shared_ptr<config::Configurator> Configurator();
// The same, without taking a reference (for lookups on hot paths). Stores are never freed.
config::Configurator& Current();

inline value::Value Get(std::string_view pattern) { return Current().Get(pattern); }
inline value::Value Get(std::string_view pattern, const Dyn& def) {
  return Current().Get(pattern, def);
}
inline bool Has(std::string_view pattern) { return Current().Has(pattern); }
// The first of several keys that is found ("etc.redis.default", then "etc.redis").
inline config::Matcher Match(std::vector<std::string> patterns) {
  return Current().Match(std::move(patterns));
}

// Closes the process-wide store (at shutdown); lookups keep answering from the last tree.
void Close();

}  // namespace tarn::etc
