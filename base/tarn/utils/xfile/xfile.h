// File utilities: file status, directory and file tests, whole-file read and write, and an
// ordered directory walk. Failures are the system's, as "<op> <path>: <reason>".
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/core/dyn/time_point.h"
#include "tarn/errors/error.h"

namespace tarn::xfile {

// A failed file-system call on one path. Keeps errno so callers can tell "missing" apart.
class PathError final : public ErrorNode {
 public:
  PathError(std::string op, std::string path, int err)
      : op_(std::move(op)), path_(std::move(path)), errno_(err) {}
  std::string Text() const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int errno_value() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

Error NewPathError(std::string op, std::string path, int err);

// The errno of a PathError anywhere in err's cause chain, or 0.
int ErrnoOf(Error err);
inline bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

// A read-only view of one file's status.
class FileInfo {
 public:
  FileInfo() = default;
  FileInfo(std::string name, const struct stat& st) : name_(std::move(name)), st_(st) {}

  // The inode's status-change time, in the framework's zone.
  TimePoint CreateTime() const;
  bool IsDir() const { return S_ISDIR(st_.st_mode); }
  bool IsFile() const { return !IsDir(); }
  uint32_t Mode() const { return st_.st_mode; }
  TimePoint ModifyTime() const;
  const std::string& Name() const { return name_; }
  int64_t Size() const { return st_.st_size; }
  const struct stat& Sys() const { return st_; }

 private:
  std::string name_;
  struct stat st_ {};
};

// The status of path (symbolic links followed).
[[nodiscard]] std::pair<FileInfo, Error> Stat(std::string_view path);
// The status of path itself (a symbolic link is not followed).
[[nodiscard]] std::pair<FileInfo, Error> Lstat(std::string_view path);

// False also when the status cannot be read.
bool IsDir(std::string_view path);
bool IsFile(std::string_view path);

[[nodiscard]] std::pair<std::string, Error> ReadFile(std::string_view path);

// Reads path whole when it is a regular file of at most limit bytes, for files that others may
// replace (settings, tables). Anything else fails at once instead of holding the reader: a named
// pipe, whose opening would wait for a writer, a device, a file larger than limit (one that grows
// past it while read fails too). Symbolic links are followed.
[[nodiscard]] std::pair<std::string, Error> ReadRegularFile(std::string_view path, size_t limit);

// Writes data to file whole, creating or truncating it (mode 0644 less the umask); missing
// directories are made first (0755 less the umask).
Error WriteFile(std::string_view file, std::string_view data);

// Creates dir and every missing parent (0755 less the umask).
Error MkdirAll(std::string_view dir);

// Visits root and, when it is a directory, every entry below it at every depth, each directory's
// entries in lexical order. Entries are examined without following symbolic links. fn returning
// SkipDir for a directory leaves it unentered; any other error ends the walk with that error.
using WalkFunc = std::function<Error(const std::string& path, const FileInfo& info)>;
Error Walk(std::string_view root, const WalkFunc& fn);
extern const Error& SkipDir;

// The last element of a path ("a/b.json" -> "b.json").
std::string_view Base(std::string_view path);
// The extension of a path's last element, from its last "." ("b.tar.gz" -> ".gz"), or empty.
std::string_view Ext(std::string_view path);
// dir + "/" + name, with exactly one "/" between them.
std::string Join(std::string_view dir, std::string_view name);

}  // namespace tarn::xfile
