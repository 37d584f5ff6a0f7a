/*
 * Wraps POSIX file calls so that a failed one comes back as an Error carrying the operation, the
 * path and the errno. Stat and Lstat fill a FileInfo, on which the file and directory tests,
 * MkdirAll and the walk rely. WriteFile first has MkdirAll create the parents, then hands its
 * descriptor to WriteAll. Walk examines the root and passes it to WalkAt, which calls itself for
 * each entry below. SkipDir is shared by identity: WalkAt compares the callback's result with it.
 */
#include "tarn/utils/xfile/xfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <vector>

#include "tarn/errors/fixed.h"
#include "tarn/utils/xtime/xtime.h"

namespace tarn::xfile {
namespace {

// Seconds and nanoseconds are added before the cast, which is explicit because a clock tick
// coarser than a nanosecond would drop the remainder.
TimePoint ToTime(const struct timespec& ts) {
  return xtime::InZone(xtime::SysTime(std::chrono::duration_cast<xtime::SysTime::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec))));
}

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    // A negative value means there is nothing to close: the open failed, or WriteFile has taken
    // the descriptor back.
    if (fd >= 0) ::close(fd);
  }
};

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NewPathError("write", path, errno);
    }
    // write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

Error WalkAt(const std::string& path, const FileInfo& info, const WalkFunc& fn) {
  Error err = fn(path, info);
  // Only a directory can be skipped. SkipDir returned for any other entry falls through and ends
  // the walk like an ordinary error.
  if (err == SkipDir && info.IsDir()) return nullptr;
  if (err || !info.IsDir()) return err;

  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return NewPathError("open", path, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero beforehand.
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved first, since closedir may set errno itself.
  int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return NewPathError("readdirent", path, read_errno);
  // The names are complete and the directory is closed before any descent, so a deep tree doesn't
  // hold one descriptor per level. The order is bytewise: "A.txt" comes before "a".
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    std::string child = Join(path, name);
    // Lstat reports a link to a directory as a link, so WalkAt doesn't enter it and link cycles
    // can't trap the walk. An entry deleted since the listing ends the walk with an error.
    auto [child_info, stat_err] = Lstat(child);
    if (stat_err) return stat_err;
    err = WalkAt(child, child_info, fn);
    if (err) return err;
  }
  return nullptr;
}

}  // namespace

// Never destroyed: threads still running at exit may use them.
TARN_NEVER_DESTROYED(Error, SkipDir, NewTextError("skip this directory"));

std::string PathError::Text() const {
  // The description is null for an unknown errno, and a std::string must not be built from null.
  std::string reason = ::strerrordesc_np(errno_) ? ::strerrordesc_np(errno_) : "unknown error";
  // Lower-case the first letter, as system error texts are written here.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return op_ + " " + path_ + ": " + reason;
}

Error NewPathError(std::string op, std::string path, int err) {
  return Error(std::make_shared<PathError>(std::move(op), std::move(path), err));
}

int ErrnoOf(Error err) {
  // Goes from the outermost error inwards, so the first PathError met decides. A null err skips
  // the loop and gives 0.
  for (; err; err = err.Unwrap()) {
    if (auto* p = dynamic_cast<const PathError*>(err.node())) return p->errno_value();
  }
  return 0;
}

TimePoint FileInfo::CreateTime() const { return ToTime(st_.st_ctim); }
TimePoint FileInfo::ModifyTime() const { return ToTime(st_.st_mtim); }

std::pair<FileInfo, Error> Stat(std::string_view path) {
  // The copy supplies the terminating null that the system call needs and a string_view doesn't
  // promise.
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {FileInfo(), NewPathError("stat", p, errno)};
  return {FileInfo(std::string(Base(path)), st), nullptr};
}

std::pair<FileInfo, Error> Lstat(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {FileInfo(), NewPathError("lstat", p, errno)};
  return {FileInfo(std::string(Base(path)), st), nullptr};
}

bool IsDir(std::string_view path) {
  auto [info, err] = Stat(path);
  return !err && info.IsDir();
}

bool IsFile(std::string_view path) {
  auto [info, err] = Stat(path);
  return !err && info.IsFile();
}

// Reads until read returns 0 instead of relying on the reported size, which is 0 for many files
// under /proc. A failure midway discards what was already read.
std::pair<std::string, Error> ReadFile(std::string_view path) {
  std::string p(path);
  Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return {{}, NewPathError("open", p, errno)};
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, NewPathError("read", p, errno)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return {std::move(out), nullptr};
}

namespace {

Error NotRegular(const std::string& path) {
  return NewTextError("read " + path + ": not a regular file");
}

Error TooLarge(const std::string& path, size_t limit) {
  return NewTextError("read " + path + ": larger than " + std::to_string(limit) + " bytes");
}

}  // namespace

std::pair<std::string, Error> ReadRegularFile(std::string_view path, size_t limit) {
  std::string p(path);
  // Looked at before it is opened: opening a pipe or a device may wait, or do something.
  struct stat st {};
  // Reported as "open", so a missing file gives the same text here as from ReadFile.
  if (::stat(p.c_str(), &st) != 0) return {{}, NewPathError("open", p, errno)};
  if (!S_ISREG(st.st_mode)) return {{}, NotRegular(p)};
  if (static_cast<uint64_t>(st.st_size) > limit) return {{}, TooLarge(p, limit)};
  // O_NONBLOCK keeps the open from waiting if a pipe has taken the file's place since the look
  // above; O_NOCTTY keeps a terminal from becoming the controlling one.
  Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return {{}, NewPathError("open", p, errno)};
  // Replaced between the look and the opening.
  if (::fstat(f.fd, &st) != 0) return {{}, NewPathError("stat", p, errno)};
  // fstat describes the descriptor itself, so this answer holds for what is read below, whatever
  // the path names by now.
  if (!S_ISREG(st.st_mode)) return {{}, NotRegular(p)};
  std::string out;
  // The size is fresh from fstat and may have passed the limit since the first check, so the
  // reservation is capped.
  out.reserve(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit));
  char buf[65536];
  for (;;) {
    // One byte past the limit tells a file that grew past it.
    const size_t want = std::min(sizeof buf, limit + 1 - out.size());
    // With limit 10 and 10 bytes held, want is 1: getting 0 bytes means the file fits, getting 1
    // makes 11 and fails below.
    ssize_t n = ::read(f.fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, NewPathError("read", p, errno)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return {{}, TooLarge(p, limit)};
  }
  return {std::move(out), nullptr};
}

Error MkdirAll(std::string_view dir) {
  std::string d(dir);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty()) return nullptr;
  if (auto [info, err] = Stat(d); !err) {
    return info.IsDir() ? nullptr : NewPathError("mkdir", d, ENOTDIR);
  }
  // "a/b/c" recurses to "a/b" and then "a", creating them on the way back. A name without a slash,
  // or directly under the root, has no parent to make.
  if (size_t slash = d.rfind('/'); slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(std::string_view(d).substr(0, slash))) return err;
  }
  // Another process may create the directory after the Stat above; EEXIST is accepted only if a
  // directory now stands there.
  if (::mkdir(d.c_str(), 0755) != 0 && !(errno == EEXIST && IsDir(d))) {
    return NewPathError("mkdir", d, errno);
  }
  return nullptr;
}

Error WriteFile(std::string_view file, std::string_view data) {
  std::string p(file);
  if (size_t slash = p.rfind('/'); slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(std::string_view(p).substr(0, slash))) return err;
  }
  Fd f{::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (f.fd < 0) return NewPathError("open", p, errno);
  if (Error err = WriteAll(f.fd, data, p)) return err;
  int fd = f.fd;
  // Taken from the guard so the descriptor is closed once, here, where an error that shows up only
  // at close can still be returned.
  f.fd = -1;
  if (::close(fd) != 0) return NewPathError("close", p, errno);
  return nullptr;
}

Error Walk(std::string_view root, const WalkFunc& fn) {
  std::string r(root);
  auto [info, err] = Lstat(r);
  if (err) return err;
  // A root that is itself a symbolic link is visited as a link and not entered.
  return WalkAt(r, info, fn);
}

std::string_view Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  // "/" is returned whole, as cutting after its slash would leave nothing. The result points into
  // path's storage and must not outlive it.
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// Scans backwards and stops at a slash, so the dot in "a.b/c" doesn't count. The result is a view
// into path.
std::string_view Ext(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/') break;
    if (path[i] == '.') return path.substr(i);
  }
  return {};
}

// GCC 12 warns that the assignment below may copy overlapping memory (-Wrestrict); it cannot,
// the warning is a known false positive of that compiler's string inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (!out.empty() && out.back() == '/') out.pop_back();
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // Trimming turns "/" into an empty string, which is restored here so that "/" and "a" give "/a".
  // An empty dir adds no slash, leaving the name relative.
  if (out.empty() && !dir.empty())
    out = "/";  // dir was the root
  else if (!out.empty())
    out += '/';
  out += name;
  return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace tarn::xfile
