// Lines of one kind that come in bursts (one per user when a store fails for all of them): the
// first of an interval is logged as it is; the others of the interval are counted and summed up
// in one line, with the last of them, when one comes after the interval or at Flush.
//
//   log::Tally unbinds(log::kWarnLevel, "failed unbinds");
//   unbinds.Note(Sprintf("failed to unbind user %d: %v", uid, err));
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "tarn/log/log.h"

namespace tarn::log {

class Tally {
 public:
  Tally(Level level, std::string what, std::chrono::nanoseconds every = std::chrono::seconds(1))
      : level_(std::move(level)), what_(std::move(what)), every_(every) {}
  ~Tally() { Flush(); }
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;

  // Logs the line, or counts it when a line was logged less than the interval ago.
  void Note(std::string line);
  // Sums up the lines counted: all of them, or with due only once their interval has passed.
  void Flush(bool due = false);
  // Lines noted in all.
  int64_t Total() const;

 private:
  using Clock = std::chrono::steady_clock;
  // Under mu_.
  void sumUp(Clock::time_point now);

  const Level level_;
  const std::string what_;
  const std::chrono::nanoseconds every_;
  mutable std::mutex mu_;
  Clock::time_point last_{};  // when the last line was logged
  bool logged_ = false;
  int64_t counted_ = 0;  // since, not logged
  int64_t total_ = 0;
  std::string lastLine_;
};

}  // namespace tarn::log
