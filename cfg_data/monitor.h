// Watches the table files: every interval (10 s) it compares each file's modification time with
// the last one seen and reloads the table when the time has moved forward.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "tarn/errors/error.h"

namespace cfg_data {

class ConfigMonitor {
 public:
  // Reloads the table from the path; true when it replaced the table.
  using LoadFunc = std::function<bool(const std::string&)>;

  explicit ConfigMonitor(std::chrono::milliseconds interval = std::chrono::seconds(10));
  // Stops and joins the poll thread.
  ~ConfigMonitor();
  ConfigMonitor(const ConfigMonitor&) = delete;
  ConfigMonitor& operator=(const ConfigMonitor&) = delete;

  tarn::Error RegisterConfigFile(const std::string& filePath, LoadFunc loadFunc);
  // Starts the poll thread; the first pass runs one interval later.
  void StartMonitor();
  void StopMonitor();
  // One pass over every registered file.
  void CheckAllFiles();

  size_t FileCount();
  // The modification time last seen for a file, in nanoseconds since the epoch (0 if unknown).
  int64_t LastModified(const std::string& filePath);

 private:
  struct ConfigFileInfo {
    std::string FilePath;
    LoadFunc Load;
    int64_t LastModified = 0;  // ns since the epoch
    std::shared_mutex Mutex;   // held around each reload of this file
  };

  void pollFiles();

  const std::chrono::milliseconds interval_;
  // Lock order: monitorMutex_, then a file's Mutex, then (inside the reload) the table.
  std::mutex monitorMutex_;
  std::map<std::string, std::unique_ptr<ConfigFileInfo>> configFiles_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread worker_;
};

// The process's monitor, made on first use.
ConfigMonitor& GetConfigMonitor();

// A file's modification time in nanoseconds since the epoch.
tarn::Error StatMtime(const std::string& path, int64_t* mtime);

}  // namespace cfg_data
