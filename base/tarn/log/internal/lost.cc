/*
 * Counts the lines an output failed to write and turns the running total, with its first and last
 * time and latest reason, into the text of one error record.
 */
#include "tarn/log/internal/lost.h"

#include <algorithm>
#include <utility>

#include "tarn/log/internal/entity.h"
#include "tarn/log/internal/layout.h"

namespace tarn::log::internal {

void LostLines::Add(int64_t lines, const TimePoint& now, std::string why) {
  if (lines <= 0) return;
  // A zero count marks a new run, so the start time stays put until Noticed clears the count.
  if (count_ == 0) first_ = now;
  count_ += lines;
  last_ = now;
  why_ = std::move(why);
}

int64_t LostLines::Unwritten(std::string_view bytes, size_t written) {
  // Every line ends in a line feed.
  const std::string_view left = bytes.substr(std::min(written, bytes.size()));
  // For "a\nb\n" with 3 bytes written, one line feed is left, so the cut line b counts as lost.
  return std::max<int64_t>(std::count(left.begin(), left.end(), '\n'), 1);
}

std::string LostLines::Notice(const Formatter& f, std::string_view who, std::string_view where,
                              const TimePoint& now) const {
  // Building the text clears nothing: the count stays until Noticed.
  if (count_ == 0) return {};
  const TimeLayout layout;
  Entity notice;
  notice.Now = now;
  notice.Time = layout.Render(now);
  notice.Level = kErrorLevel;
  notice.Message = std::string(who) + ": lost lines: " + std::to_string(count_) +
                   " (not written to " + std::string(where) + " from " + layout.Render(first_) +
                   " to " + layout.Render(last_) + ": " + why_ + ")";
  std::string line = midLine_ ? "\n" : "";
  f.Append(line, notice);
  return line;
}

}  // namespace tarn::log::internal
