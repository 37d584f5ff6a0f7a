// The file source: one settings file, or every file below a directory, watched with inotify.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tarn/config/source.h"

namespace tarn::config::file::core {

inline constexpr std::string_view Name = "file";

// The largest settings file read. A file is read only when it is a regular file within it: one
// that is not (a named pipe, whose opening would wait for a writer, a device) or is larger fails
// its load at once, so neither the start nor the watch waits on it, nor a stop on the watch.
inline constexpr size_t kMaxFileSize = 16 << 20;

// Load was asked for a file below a source that is not a directory, or for a name that leaves it.
extern const Error& ErrCannotLoad;
// Store was asked to write below a source that is not a directory, or for a name that leaves it.
extern const Error& ErrCannotModify;

class Source final : public config::Source {
 public:
  Source(std::string path, std::string_view mode) : path_(std::move(path)), mode_(mode) {}

  Error Close() override { return nullptr; }
  [[nodiscard]] std::pair<Configurations, Error> Load(std::string_view file = {}) override;
  std::string Name() const override { return std::string(core::Name); }
  Error Store(std::string_view file, std::string_view content) override;
  [[nodiscard]] std::pair<std::unique_ptr<Watcher>, Error> Watch(std::stop_token stop) override;

  const std::string& path() const { return path_; }
  const Mode& mode() const { return mode_; }

  // Reads one file into a Configuration named after its place below this source (within
  // kMaxFileSize).
  [[nodiscard]] std::pair<std::shared_ptr<Configuration>, Error> LoadFile(
      const std::string& file) const;

  // False when file, with its symlinks followed, leads to a folder or to a place outside this
  // source's real directory (never for a one-file source, nor for a path that leads nowhere).
  bool Loadable(const std::string& file) const;

 private:
  // The source's directory with every symlink resolved; empty when it is not a directory.
  std::string RealDir() const;

  std::string path_;
  Mode mode_;
};

std::shared_ptr<Source> NewSource(std::string path, std::string_view mode);

}  // namespace tarn::config::file::core
