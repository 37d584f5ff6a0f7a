// The settings store: every file of its sources in one tree, one top-level key per file, read by
// dotted keys ("etc.log.level"), reloaded and merged when a file is created or written.
//
// Lookups take no lock: the tree is an immutable snapshot that each reading thread keeps until a
// writer (Set, a reload) publishes a new one, built whole on a private copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarn/config/source.h"
#include "tarn/core/dyn/dyn.h"
#include "tarn/core/value/value.h"
#include "tarn/errors/error.h"

namespace tarn::config {

// Told the names of the files that changed.
using WatchCallbackFunc = std::function<void(const std::vector<std::string>& names)>;

// Told of a file that does not decode (a file of no known format is passed over in silence): at
// the store's load (reload false) the file is left out of the tree; at a reload the settings it
// gave before stay. At a reload, also of a changed file that cannot be read (file.Unread).
using DecodeFailureFunc =
    std::function<void(const Configuration& file, const Error& err, bool reload)>;

// Told of a source that cannot be loaded at the store's load: none of its files is in the tree.
using LoadFailureFunc = std::function<void(const Error& err)>;

struct Options {
  std::vector<std::shared_ptr<Source>> sources;
  Encoder encoder;  // empty: DefaultEncoder
  Decoder decoder;  // empty: DefaultDecoder
  Scanner scanner;  // empty: DefaultScanner
  // Empty: "decode configure failed: ..." on the standard error at the load, nothing at a reload.
  DecodeFailureFunc decodeFailed;
  // Empty: "load configure failed: ..." on the standard error.
  LoadFailureFunc loadFailed;
};
using Option = std::function<void(Options&)>;

Option WithSources(std::vector<std::shared_ptr<Source>> sources);
Option WithDecodeFailures(DecodeFailureFunc f);
Option WithLoadFailures(LoadFailureFunc f);

// By the format in any letter case: "json", "yaml" or "yml", "toml", "xml"; any other format is
// ErrInvalidFormat. Decoding gives a table, or a list when the content is one.
[[nodiscard]] std::pair<Dyn, Error> DefaultDecoder(std::string_view format,
                                                   std::string_view content);
[[nodiscard]] std::pair<std::string, Error> DefaultEncoder(std::string_view format,
                                                           const Dyn& content);
Error DefaultScanner(std::string_view format, std::string_view content, encoding::Target dest);

class Configurator;

// Several keys tried in order; the first one found answers.
class Matcher {
 public:
  Matcher(const Configurator* c, std::vector<std::string> patterns)
      : c_(c), patterns_(std::move(patterns)) {}

  bool Has() const { return Find().has_value(); }
  value::Value Get() const;
  value::Value Get(const Dyn& def) const;
  // Fills *dest from the first key found; leaves it untouched when none is.
  template <class T>
  Error Scan(T* dest) const {
    auto found = Find();
    if (!found) return nullptr;
    return value::NewValue(*found).Scan(dest);
  }

 private:
  std::optional<Dyn> Find() const;

  const Configurator* c_;
  std::vector<std::string> patterns_;
};

// What the readers of a store took from it, key by key (etc::ReadInto keeps it): how each key is
// read, the value in force (the last one that read as its setting) and the last value told as
// unreadable. So a key edited to a value that does not read keeps the value in force, and is told
// once, not at every read.
//
// Every move names the generation of the tree its value was found in, and the newer one wins:
// a reader that looked a key up before an edit and records after it neither brings an older value
// back into force nor has a value that does not read told a second time. A read that finds a key
// as this thread last recorded it from the same tree changes nothing and takes no lock: each
// thread keeps the generation it last recorded each key at, so a setting read at every use shares
// no written memory between the threads that read it.
class Readings {
 public:
  // Why a value cannot be read as the setting; none when it can.
  using Check = std::function<Error(const Dyn&)>;
  // Made for a key's first read only.
  using MakeCheck = std::function<Check()>;

  // What a refusal leaves: whether to tell it, and the value in force that stands.
  struct Refusal {
    bool tell = false;
    std::optional<Dyn> kept;  // none: the default holds
  };

  Readings();
  Readings(const Readings&) = delete;
  Readings& operator=(const Readings&) = delete;

  // The setting at key, found in the tree of generation, reads as *v (nullptr: it is not set, so
  // its default holds): the value in force from now, and a value told before may be told again.
  // make may be empty when the key's check is known.
  void Took(const std::string& key, uint64_t generation, const Dyn* v, const MakeCheck& make);
  // The setting at key, found in the tree of generation, does not read; shown is the value as it
  // is told. Told unless it was already for this very value, or a newer tree was recorded.
  Refusal Refuse(const std::string& key, uint64_t generation, const std::string& shown,
                 const MakeCheck& make);
  // Every key read so far, with its check.
  std::vector<std::pair<std::string, Check>> Checks() const;

 private:
  struct Entry {
    Check check;                      // the reader's, kept for the reload's look
    std::optional<Dyn> inForce;       // none: the default holds
    std::optional<std::string> told;  // the last value told as unreadable, as shown
    uint64_t inForceAt = 0;           // the generation inForce was found in
    uint64_t seen = 0;                // the newest generation a move came from
    uint64_t toldAt = 0;              // the generation told was found in
  };

  // key's entry, made with make's check when missing. Called with mu_ held.
  Entry& At(const std::string& key, const MakeCheck& make);

  const uint64_t id_;  // names this one in the threads' records: an address may come back
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

class Configurator {
 public:
  virtual ~Configurator() = default;

  // Ends the watching and closes the sources; lookups keep answering from the last tree.
  virtual void Close() = 0;
  // The node the key names (a table or a list for a section), or nullopt.
  virtual std::optional<Dyn> Lookup(std::string_view pattern) const = 0;
  // The same, and the generation of the tree it was looked up in: every change of the tree (a
  // reload, a Set) makes a higher one, so one key looked up in one generation gives one node.
  virtual std::optional<Dyn> Lookup(std::string_view pattern, uint64_t* generation) const = 0;
  // Loads files of a source without touching the tree.
  [[nodiscard]] virtual std::pair<Configurations, Error> Load(std::string_view source,
                                                              std::string_view file = {}) = 0;
  // Stores value under the key in memory only: no file is written, no watcher told.
  virtual Error Set(std::string_view pattern, const Dyn& value) = 0;
  // Writes content to a file of a source: tables and records merge over the file's current
  // section unless override; lists are encoded; anything else is written as text.
  virtual Error Store(std::string_view source, std::string_view file, const Dyn& content,
                      bool override = false) = 0;
  // cb hears about changed files, only those named when names are given.
  virtual void Watch(WatchCallbackFunc cb, std::vector<std::string> names = {}) = 0;

  bool Has(std::string_view pattern) const { return Lookup(pattern).has_value(); }
  value::Value Get(std::string_view pattern) const;
  value::Value Get(std::string_view pattern, const Dyn& def) const;
  Matcher Match(std::vector<std::string> patterns) const {
    return Matcher(this, std::move(patterns));
  }

  // What readers took from this store (it lives as long as the store).
  Readings& readings() const { return readings_; }

 private:
  mutable Readings readings_;
};

// Loads every source and starts watching them.
std::shared_ptr<Configurator> NewConfigurator(const std::vector<Option>& opts = {});

// The package's own configurator slot (empty unless a program fills it).
void SetConfigurator(std::shared_ptr<Configurator> c);
std::shared_ptr<Configurator> GetConfigurator();
// Closes the configurator in the slot, when there is one.
void Close();

}  // namespace tarn::config
