// The process-wide logger, redirected for a test.
//
//   testenv::LogCapture logs;                     // keeps every record from here on
//   EXPECT_EQ(logs.Messages("warn"), ...);
//
//   EXPECT_EXIT((testenv::LogToStderr(), Fatal()), ExitedWithCode(1), "fatal: ...");
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarn/log/log.h"
#include "testing/support/gate.h"

namespace tarn::testenv {

struct Record {
  std::string level;
  std::string message;
  size_t frames = 0;  // of the stack the record carries
  // Written after the logger was closed: a real output would have lost it (the container closes
  // the logger at the end of its serve).
  bool afterClose = false;
  std::string caller;  // "file.cc:42"
};

// Installs a process-wide logger whose only output keeps the records from `level` up (every
// level by default), without stacks; with a stack level ("error", the programs' default) the
// records at or above it carry theirs, and a test sees which record would print one.
// A capture that ends in a test that failed writes its last kShownOnFailure records to the
// standard error: what the program said is the first clue to a failure seen once.
class LogCapture {
 public:
  static constexpr size_t kShownOnFailure = 300;

  explicit LogCapture(const std::string& level = "debug", const std::string& stackLevel = "none")
      : sink_(std::make_shared<Sink>()) {
    log::SetLogger(log::NewLogger({log::WithSyncers({sink_}), log::WithTerminals({"console"}),
                                   log::WithLevel(level), log::WithStackLevel(stackLevel)}));
  }
  ~LogCapture() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr || !test->result()->Failed()) return;
    const std::vector<Record> records = Records();
    const size_t from = records.size() > kShownOnFailure ? records.size() - kShownOnFailure : 0;
    std::fprintf(stderr, "%s.%s failed; its last %zu of %zu log records:\n",
                 test->test_suite_name(), test->name(), records.size() - from, records.size());
    for (size_t i = from; i < records.size(); ++i) {
      std::fprintf(stderr, "  %s: %s\n", records[i].level.c_str(), records[i].message.c_str());
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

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
  // How many records holding part were written while the logger was open (a program's own
  // output would have lost the others).
  size_t Logged(const std::string& part) const {
    size_t n = 0;
    for (const Record& r : Records()) {
      n += !r.afterClose && r.message.find(part) != std::string::npos;
    }
    return n;
  }
  void Clear() {
    std::lock_guard lock(sink_->mu);
    sink_->records.clear();
  }
  // The thread that logs the first message containing `part` from here on waits at the gate
  // until the test opens it, after its record is kept: a test holds a thread at a known line
  // (a loop thread inside a handler, say) while it does something there.
  void PauseAt(std::string part, Gate* gate) {
    std::lock_guard lock(sink_->mu);
    sink_->pauseAt = std::move(part);
    sink_->pause = gate;
  }

 private:
  struct Sink final : log::Syncer {
    Error Close() override {
      std::lock_guard lock(mu);
      closed = true;
      return nullptr;
    }
    std::string_view Name() const override { return "console"; }
    Error Write(const log::Entity& e) override {
      // A fatal record ends the process next, with no test failure to tell why: it goes to the
      // standard error as well.
      if (e.Level.name() == "fatal") {
        std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(e.Message.size()), e.Message.data());
      }
      Gate* wait = nullptr;
      {
        std::lock_guard lock(mu);
        records.push_back({e.Level.name(), e.Message, e.Frames.size(), closed, e.Caller});
        if (pause && e.Message.find(pauseAt) != std::string::npos)
          wait = std::exchange(pause, nullptr);
      }
      if (wait) wait->Wait();
      return nullptr;
    }
    mutable std::mutex mu;
    std::vector<Record> records;
    bool closed = false;
    std::string pauseAt;
    Gate* pause = nullptr;
  };
  std::shared_ptr<Sink> sink_;
};

// Installs a process-wide logger that writes "<level>: <message>" lines to the standard error,
// where a death test matches them.
void LogToStderr();

}  // namespace tarn::testenv
