#include "tarn/log/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tarn/errors/errors.h"
#include "tarn/errors/teardown.h"
#include "tarn/log/internal/layout.h"
#include "tarn/log/internal/thread_local.h"

namespace tarn::log::file {
namespace {

// Lines are handed to the system a buffer at a time (and at the latest after flushDelay), so a
// busy file costs one system call per many lines.
constexpr size_t kWriterSize = 64 << 10;
// A writer's queue holds this much at most; a writer finding it full waits for the file.
constexpr size_t kShardRecords = 4096;
constexpr size_t kShardBytes = 256 << 10;
// Lines a writer queues before it tries the file again.
constexpr size_t kShardBatch = 32;
constexpr std::string_view kGzipExt = ".gz";

tarn::Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text.push_back(' ');
  text.append(path);
  text.append(": ");
  text.append(std::strerror(err));
  return NewTextError(std::move(text));
}

// The shortest equivalent of a path: no ".", no "dir/..", no doubled or trailing slashes.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

tarn::Error MkdirAll(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return nullptr;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? nullptr : SysError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (tarn::Error err = MkdirAll(dir.substr(0, slash))) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
  return nullptr;
}

// Renames without ever replacing an existing file. False with EEXIST when the target is taken.
bool RenameNoReplace(const std::string& from, const std::string& to, int* err) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    *err = errno;
    return false;
  }
  // File systems without the flag: a hard link fails on an existing target too.
  if (::link(from.c_str(), to.c_str()) != 0) {
    *err = errno;
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

// Every file output alive in the process. A process that ends without closing its logger still
// hands the buffered lines to the system: the exit handler syncs each. A forked child that exits
// leaves its parent's outputs alone, so no line is written twice.
struct LiveSyncers {
  std::mutex mu;
  std::vector<std::pair<Syncer*, pid_t>> all;
};

LiveSyncers& Live() {
  static auto* live = new LiveSyncers();
  return *live;
}

void SyncAllAtExit() {
  LiveSyncers& live = Live();
  std::lock_guard lock(live.mu);
  const pid_t self = ::getpid();
  for (const auto& [s, owner] : live.all) {
    if (owner == self) IgnoreOnTeardown(s->Sync());
  }
}

void AddLive(Syncer* s) {
  static const bool registered = (std::atexit(SyncAllAtExit), true);
  (void)registered;
  LiveSyncers& live = Live();
  std::lock_guard lock(live.mu);
  live.all.emplace_back(s, ::getpid());
}

void RemoveLive(Syncer* s) {
  LiveSyncers& live = Live();
  std::lock_guard lock(live.mu);
  std::erase_if(live.all, [s](const auto& e) { return e.first == s; });
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool CompressFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    ::close(in);
    return false;
  }
  z_stream zs{};
  bool ok =
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  unsigned char ibuf[4096];
  unsigned char obuf[16384];
  bool done = false;
  while (ok && !done) {
    ssize_t r = ::read(in, ibuf, sizeof ibuf);
    if (r < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    int flush = r == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = ibuf;
    zs.avail_in = static_cast<uInt>(r);
    do {
      zs.next_out = obuf;
      zs.avail_out = sizeof obuf;
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      size_t have = sizeof obuf - zs.avail_out;
      if (!WriteAll(out, reinterpret_cast<const char*>(obuf), have)) {
        ok = false;
        break;
      }
      if (rc == Z_STREAM_END) done = true;
    } while (ok && zs.avail_out == 0);
  }
  deflateEnd(&zs);
  ok = ok && done && ::fsync(out) == 0;
  ok = (::close(out) == 0) && ok;
  ::close(in);
  if (!ok) {
    ::unlink(dst.c_str());
    return false;
  }
  ::unlink(src.c_str());
  return true;
}

namespace {

bool ParseInt(std::string_view s, int64_t* v) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

Option WithPath(std::string path) {
  return [p = std::move(path)](Options& o) { o.path = p; };
}
Option WithFormat(std::string format) {
  return [f = std::move(format)](Options& o) { o.format = f; };
}
Option WithMaxAge(std::chrono::nanoseconds age) {
  return [age](Options& o) { o.maxAge = age; };
}
Option WithMaxSize(int64_t bytes) {
  return [bytes](Options& o) { o.maxSize = bytes; };
}
Option WithRotate(std::string rotate) {
  return [r = std::move(rotate)](Options& o) { o.rotate = r; };
}
Option WithCompress(bool on) {
  return [on](Options& o) { o.compress = on; };
}
Option WithName(std::string name) {
  return [n = std::move(name)](Options& o) { o.name = n; };
}
Option WithClock(const xtime::Clock* clock) {
  return [clock](Options& o) { o.clock = clock; };
}
Option WithTickInterval(std::chrono::nanoseconds every) {
  return [every](Options& o) { o.tickInterval = every; };
}
Option WithFlushDelay(std::chrono::nanoseconds delay) {
  return [delay](Options& o) { o.flushDelay = delay; };
}
Option WithWrite(std::function<ssize_t(int fd, const char* data, size_t size)> write) {
  return [w = std::move(write)](Options& o) { o.write = w; };
}

std::string MakeFileTag(std::string_view rotate, const TimePoint& t) {
  char tmp[32];
  int n = 0;
  const internal::CivilTime c = internal::ToCivil(t);
  const long long y = static_cast<long long>(c.year);
  if (rotate == "hour") {
    n = std::snprintf(tmp, sizeof tmp, "%04lld%02d%02d%02d", y, c.month, c.day, c.hour);
  } else if (rotate == "day") {
    n = std::snprintf(tmp, sizeof tmp, "%04lld%02d%02d", y, c.month, c.day);
  } else if (rotate == "week") {
    int64_t iy = 0;
    int week = 0;
    internal::IsoWeek(c, &iy, &week);
    n = std::snprintf(tmp, sizeof tmp, "%lld%02d", static_cast<long long>(iy), week);
  } else if (rotate == "month") {
    n = std::snprintf(tmp, sizeof tmp, "%04lld%02d", y, c.month);
  } else if (rotate == "year") {
    n = std::snprintf(tmp, sizeof tmp, "%04lld", y);
  }
  return std::string(tmp, static_cast<size_t>(n > 0 ? n : 0));
}

Syncer::Syncer(Options opts) : opts_(std::move(opts)) {
  const std::string_view rot = opts_.rotate;
  periodic_ = rot == "hour" || rot == "day" || rot == "week" || rot == "month" || rot == "year";

  std::string_view p = opts_.path;
  size_t slash = p.find_last_of('/');
  std::string_view base = p;
  if (slash != std::string_view::npos) {
    fileDir_ = std::string(p.substr(0, slash + 1));
    base = p.substr(slash + 1);
  }
  size_t dot = base.find_last_of('.');
  if (dot == std::string_view::npos) {
    fileName_ = std::string(base);
  } else {
    fileName_ = std::string(base.substr(0, dot));
    fileExt_ = std::string(base.substr(dot));
  }
  fileName_ += "-" + std::to_string(::getpid());
  path_ = CleanPath(fileDir_ + fileName_ + fileExt_);
  formatter_ = internal::NewFormatter(opts_.format, false);
  writer_.reserve(kWriterSize);

  ParseFileMark();
  // A live file left by an earlier run in an earlier period is rotated at once, under the tag
  // of its creation.
  struct stat st;
  if (!scan_failed_ && ::stat(path_.c_str(), &st) == 0) {
    TimePoint created =
        xtime::InZone(xtime::SysTime(std::chrono::duration_cast<xtime::SysTime::duration>(
            std::chrono::seconds(st.st_ctim.tv_sec) +
            std::chrono::nanoseconds(st.st_ctim.tv_nsec))));
    std::string tag = Tag(created);
    if (tag != fileTag_) {
      std::lock_guard lock(mu_);
      int64_t version = fileVersion_;
      if (!RenameRotated(tag, &version)) {
        if (OpenFile() == nullptr && opts_.compress) {
          StartCompress(RotatedName(tag, version, fileExt_), RotatedName(tag, version, kGzipExt));
        }
      }
    }
  }
  if (periodic_) {
    tick_ = std::jthread([this](std::stop_token stop) { TickLoop(stop); });
  }
  flusher_ = std::jthread([this](std::stop_token stop) { FlushLoop(stop); });
  AddLive(this);
}

Syncer::~Syncer() {
  RemoveLive(this);
  tick_.request_stop();
  tick_cv_.notify_all();
  if (tick_.joinable()) tick_.join();
  StopFlusher();
  // An output dropped without Close: what is queued is written (the file opened for it if need
  // be) before the file closes, and a compression that writing starts is joined too.
  if (!closing_.load()) IgnoreOnTeardown(FlushToFile(nullptr, nullptr, nullptr));
  if (fd_ >= 0) {
    IgnoreOnTeardown(FlushWriter());
    ::close(fd_);
  }
  JoinCompressions();
}

void Syncer::ParseFileMark() {
  std::string dir = fileDir_.empty() ? "." : fileDir_;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    scan_failed_ = true;
    return;
  }
  const size_t min_len = fileName_.size() + fileExt_.size() + 1;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (de->d_type == DT_DIR) continue;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::stat((dir + "/" + std::string(name)).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        continue;
      }
    }
    if (name.size() < min_len || !name.starts_with(fileName_)) continue;
    std::string_view rest = name.substr(fileName_.size());
    if (rest.ends_with(fileExt_)) {
      rest.remove_suffix(fileExt_.size());
    } else if (rest.ends_with(kGzipExt)) {
      rest.remove_suffix(kGzipExt.size());
    } else {
      continue;
    }
    std::vector<std::string_view> parts;
    size_t i = 0;
    for (;;) {
      size_t j = rest.find('.', i);
      parts.push_back(rest.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
    std::string_view tag, num;
    if (parts.size() == 2) {
      num = parts[1];
    } else if (parts.size() == 3) {
      tag = parts[1];
      num = parts[2];
    } else {
      continue;
    }
    int64_t version = 0;
    if (!ParseInt(num, &version)) continue;
    if (tag > std::string_view(fileTag_)) {
      fileTag_ = std::string(tag);
      fileVersion_ = version;
    } else if (tag == fileTag_ && version > fileVersion_) {
      fileVersion_ = version;
    }
  }
  ::closedir(d);
  std::string now = Tag(xtime::Now(*opts_.clock));
  if (now != fileTag_) {
    fileTag_ = now;
    fileVersion_ = 0;
  }
}

std::string Syncer::RotatedName(const std::string& tag, int64_t version,
                                std::string_view ext) const {
  std::string name = fileDir_ + fileName_ + ".";
  if (!tag.empty()) name += tag + ".";
  name += std::to_string(version);
  name += ext;
  return CleanPath(name);
}

// Moves the live file to its rotated name, taking the next free number when the name (or its
// compressed copy) exists already. Returns the error, or null with *version set to the number
// used.
tarn::Error Syncer::RenameRotated(const std::string& tag, int64_t* version) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string to = RotatedName(tag, *version, fileExt_);
    if (Exists(to) || Exists(RotatedName(tag, *version, kGzipExt))) {
      ++*version;
      continue;
    }
    int err = 0;
    if (RenameNoReplace(path_, to, &err)) return nullptr;
    if (err != EEXIST) return SysError("rename", path_, err);
    ++*version;
  }
  return SysError("rename", path_, EEXIST);
}

tarn::Error Syncer::OpenFile() {
  struct stat st;
  std::string dir = fileDir_.empty() ? "." : fileDir_;
  if (::stat(dir.c_str(), &st) != 0) {
    size_t slash = path_.find_last_of('/');
    if (slash != std::string::npos) {
      if (tarn::Error err = MkdirAll(path_.substr(0, slash))) return err;
    }
  }
  std::string tag = Tag(xtime::Now(*opts_.clock));
  if (tag == fileTag_) {
    ++fileVersion_;
  } else {
    fileTag_ = tag;
    fileVersion_ = 1;
  }
  int fd = ::open(path_.c_str(), O_CREAT | O_RDWR | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return SysError("open", path_, errno);
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return SysError("stat", path_, err);
  }
  fd_ = fd;
  size_ = st.st_size;
  lost_.Reset();
  writer_.clear();
  return nullptr;
}

tarn::Error Syncer::FlushWriter() {
  if (writer_.empty() || fd_ < 0) return nullptr;
  tarn::Error err = WriteFile(writer_);
  writer_.clear();
  return err;
}

tarn::Error Syncer::Append(std::string_view bytes) {
  if (writer_.size() + bytes.size() > kWriterSize) {
    if (tarn::Error err = FlushWriter()) {
      Lost(1, err);
      return err;
    }
  }
  if (bytes.size() >= kWriterSize) return WriteFile(bytes);
  writer_.append(bytes);
  return nullptr;
}

tarn::Error Syncer::WriteFile(std::string_view bytes) {
  // Writes what it can; how much when the system refuses the rest.
  auto put = [this](std::string_view b, size_t* done) {
    *done = 0;
    while (*done < b.size()) {
      const char* p = b.data() + *done;
      const size_t n = b.size() - *done;
      ssize_t w = opts_.write ? opts_.write(fd_, p, n) : ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      *done += static_cast<size_t>(w);
    }
    return true;
  };
  size_t done = 0;
  if (lost_.Count() > 0) {
    // The notice goes where the lines are missing, before the first that is written again. It
    // is no line of the program's: when it fails too, it is not counted.
    const std::string line = lost_.Notice(*formatter_, "file log", path_, xtime::Now(*opts_.clock));
    const bool ok = put(line, &done);
    lost_.Wrote(std::string_view(line).substr(0, done));
    if (ok) {
      lost_.Noticed();
      size_ += static_cast<int64_t>(line.size());
    }
  }
  const bool ok = put(bytes, &done);
  lost_.Wrote(bytes.substr(0, done));
  if (ok) return nullptr;
  tarn::Error err = SysError("write", path_, errno);
  Lost(internal::LostLines::Unwritten(bytes, done), err);
  return err;
}

void Syncer::Lost(int64_t lines, const tarn::Error& err) {
  lost_.Add(lines, xtime::Now(*opts_.clock), err.Text());
}

tarn::Error Syncer::RotateFile() {
  if (fd_ < 0) return nullptr;
  tarn::Error err = FlushWriter();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && !err) err = SysError("close", path_, errno);
  const std::string tag = fileTag_;
  int64_t version = fileVersion_;
  if (tarn::Error rerr = RenameRotated(tag, &version)) return rerr;
  if (tag == fileTag_ && version > fileVersion_) fileVersion_ = version;
  if (tarn::Error oerr = OpenFile()) return oerr;
  if (opts_.compress) {
    StartCompress(RotatedName(tag, version, fileExt_), RotatedName(tag, version, kGzipExt));
  }
  return err;
}

void Syncer::StartCompress(std::string src, std::string dst) {
  std::lock_guard lock(compress_mu_);
  // Finished compressions are joined here so their threads don't pile up.
  for (auto it = compressions_.begin(); it != compressions_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = compressions_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  compressions_.push_back(
      Compression{std::thread([src = std::move(src), dst = std::move(dst), done] {
                    CompressFile(src, dst);
                    done->store(true);
                  }),
                  done});
}

void Syncer::JoinCompressions() {
  std::vector<Compression> running;
  {
    std::lock_guard lock(compress_mu_);
    running.swap(compressions_);
  }
  for (auto& c : running) c.thread.join();
}

const std::string& Syncer::PeriodTag(const TimePoint& now) {
  if (!periodTagSet_ || now.sec != periodTagSec_ || now.offset != periodTagOffset_) {
    periodTag_ = Tag(now);
    periodTagSec_ = now.sec;
    periodTagOffset_ = now.offset;
    periodTagSet_ = true;
  }
  return periodTag_;
}

tarn::Error Syncer::WriteLine(const TimePoint& now, const std::string_view* line) {
  const int64_t lines = line != nullptr ? 1 : 0;
  if (periodic_ && PeriodTag(now) != fileTag_) {
    if (tarn::Error err = RotateFile()) {
      Lost(lines, err);
      return err;
    }
  }
  if (fd_ < 0) {
    // A rotation whose reopen failed: try again now rather than lose the line.
    if (tarn::Error err = OpenFile()) {
      Lost(lines, err);
      return err;
    }
  }
  if (line != nullptr) {
    tarn::Error err = Append(*line);
    size_ += static_cast<int64_t>(line->size());
    if (err) return err;
  }
  if (size_ >= opts_.maxSize) return RotateFile();
  ArmFlush();
  return nullptr;
}

void Syncer::ArmFlush() {
  if (writer_.empty()) return;
  Arm();
}

void Syncer::Arm() {
  if (armed_.load() || armed_.exchange(true)) return;
  std::lock_guard lock(flush_mu_);
  flush_cv_.notify_one();
}

// Waits for queued records or bytes in the buffer, lets them gather for flushDelay, then writes
// them out.
void Syncer::FlushLoop(std::stop_token stop) {
  std::unique_lock lock(flush_mu_);
  for (;;) {
    flush_cv_.wait(lock, stop, [this] { return armed_.load(); });
    if (stop.stop_requested()) return;
    flush_cv_.wait_for(lock, stop, opts_.flushDelay, [] { return false; });
    if (stop.stop_requested()) return;
    lock.unlock();
    {
      std::lock_guard file(mu_);
      armed_.store(false);
      if (!closing_.load()) {
        // A write that fails is not reported: the log has nowhere else to say so.
        IgnoreBestEffort(FlushToFile(nullptr, nullptr, nullptr));
        IgnoreBestEffort(FlushWriter());
      }
    }
    lock.lock();
  }
}

void Syncer::StopFlusher() {
  flusher_.request_stop();
  if (flusher_.joinable()) flusher_.join();
}

bool Syncer::AnyQueued() const {
  for (const QueueShard& shard : shards_) {
    if (shard.size.load() != 0) return true;
  }
  return false;
}

tarn::Error Syncer::DrainShard(QueueShard& shard) {
  {
    std::lock_guard lock(shard.mu);
    batch_.swap(shard.records);
    batch_bytes_.swap(shard.bytes);
    shard.size.store(0, std::memory_order_relaxed);
  }
  tarn::Error err;
  size_t at = 0;
  for (const Queued& q : batch_) {
    std::string_view line(batch_bytes_.data() + at, q.len);
    at += q.len;
    tarn::Error werr = WriteLine(q.now, q.line ? &line : nullptr);
    if (werr && !err) err = werr;
  }
  batch_.clear();
  batch_bytes_.clear();
  // The room a huge queued line took is not kept: it would move from queue to queue for good.
  if (batch_bytes_.capacity() > 2 * kShardBytes) std::string().swap(batch_bytes_);
  return err;
}

tarn::Error Syncer::FlushToFile(QueueShard* own, const TimePoint* now,
                                const std::string_view* line) {
  // Everything queued goes out when asked for (own null) and before a record of another
  // period, which rotates the file: queued records of the period ending stay in its file.
  const bool all = own == nullptr || (periodic_ && now != nullptr && PeriodTag(*now) != fileTag_);
  if (fd_ < 0 && (now != nullptr || AnyQueued())) {
    // What is queued stays queued for the next try.
    if (tarn::Error err = OpenFile()) {
      Lost(line != nullptr ? 1 : 0, err);
      return err;
    }
  }
  // Each shard's whole batch at once, in order, so each writer's records keep their order; the
  // writer's own queue goes before its record. One pass: records queued meanwhile are left to
  // the next holder.
  tarn::Error err;
  if (all) {
    for (QueueShard& shard : shards_) {
      if (shard.size.load() == 0) continue;
      if (tarn::Error werr = DrainShard(shard); werr && !err) err = werr;
    }
  } else if (own->size.load(std::memory_order_relaxed) != 0) {
    err = DrainShard(*own);
  }
  if (now != nullptr) {
    tarn::Error werr = WriteLine(*now, line);
    return err ? err : werr;
  }
  return err;
}

namespace {

// The queue shard of the calling thread: threads take shards in turn.
size_t ThreadShard(size_t shards) {
  static std::atomic<size_t> next{0};
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed);
  return index % shards;
}

}  // namespace

bool Syncer::Enqueue(QueueShard& shard, const TimePoint& now, const std::string_view* line) {
  const size_t len = line != nullptr ? line->size() : 0;
  {
    std::lock_guard lock(shard.mu);
    if (!shard.records.empty() &&
        (shard.records.size() >= kShardRecords || shard.bytes.size() + len > kShardBytes)) {
      return false;
    }
    if (line != nullptr) shard.bytes.append(*line);
    shard.records.push_back(Queued{now, len, line != nullptr});
    // Read by the flusher after it clears armed_: both in one total order, so either it sees
    // this record or Arm below sees armed_ cleared.
    shard.size.store(shard.records.size());
  }
  // The writer's next turn at the file writes it; the flusher does when none comes.
  Arm();
  return true;
}

tarn::Error Syncer::Submit(const TimePoint& now, const std::string_view* line) {
  QueueShard& own = shards_[ThreadShard(kQueueShards)];
  // A writer that found the file busy keeps to its queue until it holds a batch, so busy
  // writers meet on the file's lock once a batch rather than at every line.
  const size_t queued = own.size.load(std::memory_order_relaxed);
  if (queued > 0 && queued < kShardBatch && Enqueue(own, now, line)) return nullptr;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (Enqueue(own, now, line)) return nullptr;
    // The writer's queue is full: it waits for the file and empties its queue itself.
    lock.lock();
  }
  if (closing_.load()) return errors::ErrSyncerClosed;
  return FlushToFile(&own, &now, line);
}

namespace {
struct LineTag {};
}  // namespace

tarn::Error Syncer::Write(const internal::Entity& entity) {
  if (closing_.load()) return errors::ErrSyncerClosed;
  // The line is built in the thread's own buffer, outside any lock, and copied once: into the
  // write buffer or the thread's queue.
  internal::ThreadLease<std::string, LineTag> line;
  line->clear();
  formatter_->Append(*line, entity);
  const std::string_view bytes = *line;
  tarn::Error err = Submit(entity.Now, &bytes);
  // A rare huge line doesn't keep its room for the thread's life.
  if (line->capacity() > kWriterSize) std::string().swap(*line);
  return err;
}

tarn::Error Syncer::Sync() {
  tarn::Error err;
  {
    std::lock_guard lock(mu_);
    if (closing_.load()) return nullptr;
    err = FlushToFile(nullptr, nullptr, nullptr);
    if (tarn::Error ferr = FlushWriter(); !err) err = ferr;
  }
  return err;
}

tarn::Error Syncer::SyncForExit() {
  // The lock is never given back: a thread that writes after this finds the file busy and
  // queues its line, or waits; the flusher and the tick wait too. The process ends meanwhile.
  mu_.lock();
  if (closing_.load()) return nullptr;
  tarn::Error err = FlushToFile(nullptr, nullptr, nullptr);
  if (tarn::Error ferr = FlushWriter(); !err) err = ferr;
  return err;
}

void Syncer::TickLoop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(tick_mu_);
      tick_cv_.wait_for(lock, stop, opts_.tickInterval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    TimePoint now = xtime::Now(*opts_.clock);
    std::string tag;
    {
      std::lock_guard lock(mu_);
      tag = fileTag_;
    }
    if (Tag(now) != tag)
      IgnoreBestEffort(Submit(now, nullptr));  // as for a line's write, a failure goes unreported
  }
}

tarn::Error Syncer::Close() {
  {
    std::lock_guard lock(mu_);
    if (closing_.load()) return errors::ErrSyncerClosed;
    closing_.store(true);
  }
  // The tick and the flusher take mu_ themselves, so they are stopped outside it.
  tick_.request_stop();
  tick_cv_.notify_all();
  if (tick_.joinable()) tick_.join();
  StopFlusher();

  std::lock_guard lock(mu_);
  tarn::Error err = FlushToFile(nullptr, nullptr, nullptr);
  if (tarn::Error ferr = FlushWriter(); !err) err = ferr;
  JoinCompressions();
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && !err) err = SysError("close", path_, errno);
    fd_ = -1;
  }
  return err;
}

std::shared_ptr<Syncer> NewSyncer(std::initializer_list<Option> opts) {
  Options o = ReadOptions("etc.log.file", "./log/tarn.log");
  for (const Option& opt : opts) opt(o);
  return std::make_shared<Syncer>(std::move(o));
}

}  // namespace tarn::log::file
