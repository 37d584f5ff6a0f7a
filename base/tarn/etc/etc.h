// The process-wide settings store over the settings directory. Packages read their settings as
// records (ReadInto, read_into.h); Get and Has serve what no record holds (a key made at run time).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/config/config.h"
#include "tarn/core/dyn/dyn.h"
#include "tarn/core/value/value.h"
#include "tarn/errors/error.h"

namespace tarn::etc {

// A setting that was set but not taken; its member kept the default.
struct Refused {
  std::string key;     // in full: "etc.login.queueLimit"
  value::Value value;  // the setting as it was read
  Error err;           // why: not of the member's type, out of range, not above zero, ...
  // The value cannot be read as the setting's type (or does not fit it, or is no name the
  // setting knows); else it was read but is no value the setting takes ("positive" settings at 0
  // or below).
  bool unreadable = false;
  // What the setting keeps: the value in force (the last one that read), none for its default.
  std::optional<value::Value> kept;

  // The key and the value as written, and why: `etc.task.size = "many" (not a whole number)`.
  // The value of a key that may hold a secret (a password, key, salt, token) is not shown.
  std::string Text() const;
  // What it keeps: "its default", or `the value in force "30s"` (a secret not shown).
  std::string KeptText() const;
};

// Where settings that are there but cannot be read are told, process-wide, each once for each
// value it is edited to (at the read, or at the reload that brought it, whichever comes first).
// The setting keeps its value in force (Refused::kept) either way; a program decides whether that
// ends its start (tarn::Boot does).
struct UnreadableHandlers {
  // A setting read with ReadInto or ReadSetting that cannot be read.
  std::function<void(const Refused&)> setting;
  // A file of the process-wide store that does not decode: at the store's opening (reload false)
  // it is left out; at a reload the settings it gave before stay.
  std::function<void(const std::string& path, const Error& err, bool reload)> file;
  // The settings folder of the process-wide store cannot be read at its opening (it is not there,
  // or is no folder one may read): the store stays empty. Unset: told on the standard error.
  std::function<void(const std::string& dir, const Error& err)> folder;
};
// Replaces the handlers. Without them a setting that cannot be read keeps its value in force in
// silence, and a file that does not decode is written to the standard error at the opening and
// passed over at a reload.
void OnUnreadable(UnreadableHandlers handlers);
// Tells the handler of settings about one that cannot be read.
void ReportUnreadable(const Refused& r);

// One setting read by a check of its own (check says why a value cannot be read as the setting),
// by the rules of ReadInto's fields: the value set when it reads; when it does not, the setting is
// told as unreadable (once for that value) and the value in force stands (the last value that
// read, or none for the default). None also when the setting is not set (absent or nothing); that
// makes the default the value in force again.
std::optional<Dyn> ReadSetting(const config::Configurator& store, const std::string& key,
                               const config::Readings::Check& check);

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
