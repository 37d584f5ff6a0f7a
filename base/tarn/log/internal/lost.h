// Lines an output could not write, counted until a notice of them is written where they are
// missing: on a line of its own, even when the failure cut the last line short.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tarn/core/dyn/time_point.h"
#include "tarn/log/internal/format.h"

namespace tarn::log::internal {

class LostLines {
 public:
  // lines (at least one) were not written whole at now, for why.
  void Add(int64_t lines, const TimePoint& now, std::string why);
  // The lines of bytes that a write took only written of (a line cut short counts as lost): at
  // least one.
  static int64_t Unwritten(std::string_view bytes, size_t written);
  // What a write put out: one that ended inside a line leaves the output mid-line.
  void Wrote(std::string_view written) {
    if (!written.empty()) midLine_ = written.back() != '\n';
  }
  // The output starts afresh (a new file): nothing of it is mid-line.
  void Reset() { midLine_ = false; }

  int64_t Count() const { return count_; }
  // The notice, formatted as an error record of now: "<who>: lost lines: N (not written to
  // <where> from <first> to <last>: <why>)". It starts with a line feed when the output was left
  // mid-line. Empty when none was lost.
  std::string Notice(const Formatter& f, std::string_view who, std::string_view where,
                     const TimePoint& now) const;
  // The notice was written.
  void Noticed() { count_ = 0; }

 private:
  int64_t count_ = 0;
  TimePoint first_, last_;
  std::string why_;
  bool midLine_ = false;
};

}  // namespace tarn::log::internal
