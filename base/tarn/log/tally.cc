/*
 * Thins out bursts of log lines. Note and Flush hold mu_ throughout, even while logging, and both
 * call sumUp, which writes the pending count and restarts the interval.
 */
#include "tarn/log/tally.h"

#include <utility>

#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::log {

void Tally::Note(std::string line) {
  std::lock_guard lock(mu_);
  ++total_;
  const Clock::time_point now = Clock::now();
  if (logged_ && now - last_ < every_) {
    ++counted_;
    lastLine_ = std::move(line);
    return;
  }
  // Runs before last_ changes, because sumUp measures the time span from it, and so that the
  // summary precedes the new line.
  sumUp(now);
  logged_ = true;
  last_ = now;
  Printf(level_, "%s", line);
}

void Tally::Flush(bool due) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = Clock::now();
  if (due && now - last_ < every_) return;
  sumUp(now);
}

int64_t Tally::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

void Tally::sumUp(Clock::time_point now) {
  if (counted_ == 0) return;
  Printf(level_, "%d more %s in the last %v; the last: %s", counted_, what_,
         xfmt::DurationString(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_)),
         lastLine_);
  counted_ = 0;
  lastLine_.clear();
  last_ = now;
}

}  // namespace tarn::log
