// Lines about what outside peers were refused or made fail (a connection refused at a cap, a
// login whose storage call failed), bounded whatever the peers do: in each interval a kind's
// first lines are logged as they come; the rest are counted and summed up in one line at the
// interval's end ("failed logins: 12 more in the last second; the last: login failed: ...").
// A stall of a peer that fails every request writes a line or two a second, not one per request.
//
//   admit::Lines lines;  // one interval of 1 s, the first line of each kind logged
//   lines.Printf("failed logins", log::kInfoLevel, "login failed: %v", err);
//
// The lines never carry a call stack: they are the peers' doing, not faults of the system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tarn/admit/admit.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::admit {

class Lines {
 public:
  // first: lines of a kind logged as they come in each interval. now: a clock of the test's,
  // which then sums up only at Tick (no thread of its own); else a thread of its own, started
  // here, sums up each interval that counted lines as it ends.
  explicit Lines(std::chrono::nanoseconds every = std::chrono::seconds(1), int64_t first = 1,
                 std::function<Nanos()> now = {});
  // Sums up what is counted.
  ~Lines();
  Lines(const Lines&) = delete;
  Lines& operator=(const Lines&) = delete;

  // A line of kind (a noun for the summary: "refused connections") at level, written at site
  // (the caller's, which the line and its summary name).
  void Note(std::string_view kind, const log::Level& level, std::string line,
            log::internal::source_location site = log::internal::source_location::current());
  template <class... A>
  void Printf(std::string_view kind, const log::Level& level, log::Fmt format, const A&... args) {
    Note(kind, level, Sprintf(format.text, args...), format.site);
  }
  // Sums up the kinds whose interval has ended (the thread does it; tests call it).
  void Tick();
  // Sums up whatever is counted now, interval ended or not: a run of lines that has ended (a
  // close that gave up its releases) is told before the program may end.
  void Flush();
  // Forgets every window: each kind logs its first lines again (what was counted is dropped).
  void Clear();
  // Lines of kind noted since the start (logged or counted).
  int64_t Total(std::string_view kind) const;

  // The process's own, never destroyed: for lines whose writers may still run while the process
  // ends (releases, retries, keep-alives), with no owner that outlives them.
  static Lines& Process();

 private:
  struct Window {
    Nanos start = 0;
    int64_t logged = 0;   // this interval
    int64_t counted = 0;  // this interval, not logged
    int64_t total = 0;
    log::Level level;
    std::string last;
    log::internal::source_location site;  // of the last line
  };
  // Under mu_: the summary line of w, which begins a new interval at now.
  void SumUp(const std::string& kind, Window& w, Nanos now);
  void Run(std::stop_token stop);

  const Nanos every_;
  const int64_t first_;
  const bool own_;  // no clock of a test's: the thread sums up (before now_, which takes it)
  const std::function<Nanos()> now_;
  const std::string interval_;  // "second", or the interval's text
  mutable std::mutex mu_;
  std::condition_variable_any due_;
  std::map<std::string, Window, std::less<>> windows_;
  uint64_t counting_ = 0;  // intervals that began counting: the thread's wake-up
  std::jthread thread_;
};

}  // namespace tarn::admit
