// The process-wide logger, redirected for a test.
//
//   testenv::LogCapture logs;                     // keeps every record from here on
//   EXPECT_EQ(logs.Messages("warn"), ...);
//
//   EXPECT_EXIT((testenv::LogToStderr(), Fatal()), ExitedWithCode(1), "fatal: ...");
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/log/log.h"

namespace tarn::testenv {

struct Record {
  std::string level;
  std::string message;
  size_t frames = 0;  // of the stack the record carries
};

// Installs a process-wide logger whose only output keeps the records from `level` up (every
// level by default), without stacks; with a stack level ("error", the programs' default) the
// records at or above it carry theirs, and a test sees which record would print one.
class LogCapture {
 public:
  explicit LogCapture(const std::string& level = "debug", const std::string& stackLevel = "none")
      : sink_(std::make_shared<Sink>()) {
    log::SetLogger(log::NewLogger({log::WithSyncers({sink_}), log::WithTerminals({"console"}),
                                   log::WithLevel(level), log::WithStackLevel(stackLevel)}));
  }

  std::vector<Record> Records() const {
    std::lock_guard lock(sink_->mu);
    return sink_->records;
  }
  // The messages of one level, in order.
  std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const Record& r : Records()) {
      if (r.level == level) out.push_back(r.message);
    }
    return out;
  }
  // Every message, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const Record& r : Records()) out.push_back(r.message);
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
      // A fatal record ends the process next, with no test failure to tell why: it goes to the
      // standard error as well.
      if (e.Level.name() == "fatal") {
        std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(e.Message.size()), e.Message.data());
      }
      std::lock_guard lock(mu);
      records.push_back({e.Level.name(), e.Message, e.Frames.size()});
      return nullptr;
    }
    mutable std::mutex mu;
    std::vector<Record> records;
  };
  std::shared_ptr<Sink> sink_;
};

// Installs a process-wide logger that writes "<level>: <message>" lines to the standard error,
// where a death test matches them.
void LogToStderr();

}  // namespace tarn::testenv
