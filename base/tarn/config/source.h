// What the settings store reads through: sources that load, watch and store files, and the
// loaded files themselves.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/core/dyn/dyn.h"
#include "tarn/encoding/codec.h"
#include "tarn/errors/error.h"

namespace tarn::config {

// What a source may do with its files.
using Mode = std::string;
inline constexpr std::string_view ReadOnly = "read-only";
inline constexpr std::string_view WriteOnly = "write-only";
inline constexpr std::string_view ReadWrite = "read-write";

// Turns a file's content of a format into a generic value.
using Decoder =
    std::function<std::pair<Dyn, Error>(std::string_view format, std::string_view content)>;
// Turns a value into a file's content of a format.
using Encoder =
    std::function<std::pair<std::string, Error>(std::string_view format, const Dyn& content)>;
// Fills a caller's variable from a file's content of a format.
using Scanner =
    std::function<Error(std::string_view format, std::string_view content, encoding::Target dest)>;

// One loaded file.
struct Configuration {
  Decoder decoder;     // set by the store's Load
  Scanner scanner;     // set by the store's Load
  std::string Path;    // relative to the source; "" for a single-file source
  std::string File;    // name with extension
  std::string Name;    // name without extension: the top-level settings key
  std::string Format;  // extension without its dot, as written
  std::string Content;
  std::string FullPath;  // the source's path followed by Path
  // Set by a watcher for a changed file it could not read (not a regular file, too large, gone
  // unreadable): Content is empty and the settings the file gave stay.
  Error Unread;

  // The content decoded by the store's decoder (ErrInvalidDecoder without one).
  [[nodiscard]] std::pair<Dyn, Error> Decode() const;
  // The content scanned into dest by the store's scanner (ErrInvalidScanner without one).
  Error Scan(encoding::Target dest) const;
};

using Configurations = std::vector<std::shared_ptr<Configuration>>;

// Reports changed files of a source, one batch at a time.
class Watcher {
 public:
  virtual ~Watcher() = default;
  // Waits for the next change: the changed files (possibly none), or an error. Returns an error
  // at once when the watch is stopped.
  [[nodiscard]] virtual std::pair<Configurations, Error> Next() = 0;
  virtual Error Stop() = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  virtual Error Close() = 0;
  // Every file of the source, or only `file` below it when not empty.
  [[nodiscard]] virtual std::pair<Configurations, Error> Load(std::string_view file = {}) = 0;
  virtual std::string Name() const = 0;
  virtual Error Store(std::string_view file, std::string_view content) = 0;
  // Starts watching; the watcher stops when `stop` is requested or on its Stop.
  [[nodiscard]] virtual std::pair<std::unique_ptr<Watcher>, Error> Watch(std::stop_token stop) = 0;
};

}  // namespace tarn::config
