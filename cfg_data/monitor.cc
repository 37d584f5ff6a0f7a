/*
 * Polls registered table files and runs a file's loader when its modification time moves forward.
 * Registering records the current time as the baseline; a pass then stats the files under the
 * monitor lock and runs loaders on its own thread. The poll thread sleeps on a separate stop lock
 * and flag, so stopping it need not wait out the interval.
 */
#include "cfg_data/monitor.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tarn/log/log.h"

namespace cfg_data {

namespace log = tarn::log;

namespace {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// RFC 3339 to the second in the local zone, "Z" for a zero offset.
std::string Rfc3339Local(int64_t ns) {
  time_t secs = static_cast<time_t>(ns / 1000000000);
  // Division rounds toward zero, so a time before the epoch steps down one: -1 ns gives 0, then
  // -1, the last second of 1969 in UTC.
  if (ns < 0 && ns % 1000000000 != 0) --secs;
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

}  // namespace

tarn::Error StatMtime(const std::string& path, int64_t* mtime) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return tarn::NewTextError("stat " + path + ": " + ErrnoText(errno));
  }
  *mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return nullptr;
}

ConfigMonitor::ConfigMonitor(std::chrono::milliseconds interval) : interval_(interval) {}

ConfigMonitor::~ConfigMonitor() { StopMonitor(); }

// Registering a path again replaces its loader and baseline. When the stat fails, an existing
// entry for the path stays as it was.
tarn::Error ConfigMonitor::RegisterConfigFile(const std::string& filePath, LoadFunc loadFunc) {
  std::lock_guard lock(monitorMutex_);
  int64_t mtime = 0;
  if (tarn::Error err = StatMtime(filePath, &mtime)) {
    log::Errorf("Config file does not exist or stat failed: %s, %v", filePath, err);
    return err;
  }
  auto info = std::make_unique<ConfigFileInfo>();
  info->FilePath = filePath;
  info->Load = std::move(loadFunc);
  info->LastModified = mtime;
  // Taken before the move below empties info. The entry itself stays where it is on the heap, so
  // the address is still good for the log line.
  const void* fn = &info->Load;
  configFiles_[filePath] = std::move(info);
  log::Debugf("Register config file for monitoring: %s, loadFunc=%p, lastModified=%s", filePath, fn,
              Rfc3339Local(mtime));
  log::Infof("Registered config file for monitoring: %s", filePath);
  return nullptr;
}

void ConfigMonitor::StartMonitor() {
  size_t n = FileCount();
  log::Infof("Starting config file monitor for %d files, interval=%s", n,
             std::chrono::duration_cast<std::chrono::nanoseconds>(interval_));
  std::lock_guard lock(stopMu_);
  if (worker_.joinable()) return;  // one poll thread per monitor
  stop_ = false;
  worker_ = std::thread([this] { pollFiles(); });
}

void ConfigMonitor::StopMonitor() {
  {
    std::lock_guard lock(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  // The join runs without stopMu_, which the poll thread must take again before it can see stop_.
  // A loader that stops its own monitor is already on that thread, so the join is skipped and the
  // loop ends after the current pass.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void ConfigMonitor::pollFiles() {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + interval_;
  std::unique_lock lock(stopMu_);
  while (true) {
    if (stopCv_.wait_until(lock, next, [this] { return stop_; })) return;
    lock.unlock();
    CheckAllFiles();
    lock.lock();
    // Ticks missed during a long pass collapse into one, as a ticker holds at most one.
    auto now = Clock::now();
    next += interval_;
    // With a 10 s interval and a pass that started at 10 and ended at 35, next goes to 20, then
    // 30. That is already past, so one pass runs at once and the following one is due at 40.
    if (next <= now) {
      while (next + interval_ <= now) next += interval_;
    }
  }
}

// monitorMutex_ stays held while loaders run, so a loader must not call methods of this monitor
// that take it, such as FileCount or RegisterConfigFile.
void ConfigMonitor::CheckAllFiles() {
  std::lock_guard lock(monitorMutex_);
  for (auto& [path, info] : configFiles_) {
    int64_t mtime = 0;
    if (tarn::Error err = StatMtime(path, &mtime)) {
      log::Errorf("Failed to stat file: %s, %v", path, err);
      continue;
    }
    if (mtime <= info->LastModified) continue;
    // Recorded before the reload, so a failed reload waits for the next change.
    info->LastModified = mtime;
    log::Infof("Config file changed, reloading: %s", path);
    bool replaced;
    {
      std::unique_lock fileLock(info->Mutex);
      replaced = info->Load(path);
    }
    if (replaced) log::Infof("Config file reloaded successfully: %s", path);
  }
}

size_t ConfigMonitor::FileCount() {
  std::lock_guard lock(monitorMutex_);
  return configFiles_.size();
}

int64_t ConfigMonitor::LastModified(const std::string& filePath) {
  std::lock_guard lock(monitorMutex_);
  auto it = configFiles_.find(filePath);
  return it == configFiles_.end() ? 0 : it->second->LastModified;
}

ConfigMonitor& GetConfigMonitor() {
  // Destroyed at exit, which stops and joins its thread.
  static ConfigMonitor monitor;
  return monitor;
}

}  // namespace cfg_data
