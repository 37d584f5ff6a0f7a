// Test support: installs a process-wide logger whose only output keeps the records.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/log/log.h"

namespace tarn::xcall::testing {

struct Record {
  std::string level;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    log::SetLogger(log::NewLogger({log::WithSyncers({sink_}), log::WithTerminals({"console"}),
                                   log::WithLevel("debug"), log::WithStackLevel("none")}));
  }

  std::vector<Record> Records() const {
    std::lock_guard lock(sink_->mu);
    return sink_->records;
  }
  // The records of one level.
  std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const Record& r : Records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(sink_->mu);
    sink_->records.clear();
  }

 private:
  struct Sink final : log::Syncer {
    Error Close() override { return nullptr; }
    std::string_view Name() const override { return "console"; }
    Error Write(const log::Entity& e) override {
      std::lock_guard lock(mu);
      records.push_back({e.Level.name(), e.Message});
      return nullptr;
    }
    mutable std::mutex mu;
    std::vector<Record> records;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace tarn::xcall::testing
