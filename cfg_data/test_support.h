// Shared by the table tests: a logger that keeps its lines, scratch table directories and a
// scripted random source.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cfg_data/cfg_data.h"
#include "tarn/log/log.h"

namespace cfg_data::testing {

// Keeps every record as "<level> <text>".
class CaptureLogger final : public tarn::log::Logger {
 public:
  tarn::Error Close() override { return nullptr; }
  bool Enabled(const tarn::log::Level&) const override { return true; }
  void Output(const tarn::log::Level& level, const tarn::log::Call& call) override {
    std::string text;
    if (call.formatted) tarn::xfmt::Format(text, call.format, call.args);
    std::lock_guard lock(mu_);
    lines_.push_back(level.name() + " " + text);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Whether a line equal to `line` was written.
  bool Has(const std::string& line) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  // Lines that start with prefix, in order.
  std::vector<std::string> Starting(const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installed as the process-wide logger on first use.
inline CaptureLogger& Logs() {
  static CaptureLogger* logger = [] {
    auto l = std::make_shared<CaptureLogger>();
    tarn::log::SetLogger(l);
    return l.get();
  }();
  return *logger;
}

// A fresh directory under the system's temp directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cfgdata.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // The directory with a trailing "/".
  std::string dir() const { return path_ + "/"; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = dir() + name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }
  void CopyFrom(const std::string& src) const {
    for (const auto& e : std::filesystem::directory_iterator(src)) {
      std::filesystem::copy_file(e.path(), path_ + "/" + e.path().filename().string());
    }
  }

 private:
  std::string path_;
};

// Sets a file's modification time to `sec` seconds after the epoch.
inline void SetMtime(const std::string& path, int64_t sec) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(sec);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Hands out the queued draws in order (each must be below the bound it is drawn for), then 0.
class ScriptedRand final : public RandSource {
 public:
  explicit ScriptedRand(std::deque<int32_t> draws) : draws_(std::move(draws)) {}
  int32_t Intn(int32_t n) override {
    bounds.push_back(n);
    if (draws_.empty()) return 0;
    int32_t v = draws_.front();
    draws_.pop_front();
    return v < n ? v : n - 1;
  }
  std::vector<int32_t> bounds;  // the bound of every draw made

 private:
  std::deque<int32_t> draws_;
};

}  // namespace cfg_data::testing
