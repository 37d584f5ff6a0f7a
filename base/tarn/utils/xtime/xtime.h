// The framework's wall clock and time zone.
//
// The zone is chosen once at start (SetZone, from etc.timezone) by setting TZ for the process,
// so every local-time conversion (localtime_r) speaks the same zone. Components take a Clock so
// tests can move time without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "tarn/core/dyn/time_point.h"

namespace tarn::xtime {

using SysTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// A source of wall-clock and monotonic time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
  virtual SteadyTime Steady() const = 0;
  // Runs fn once Steady() has reached at, for a clock that keeps timers of its own; false when
  // it keeps none and the caller waits on the system's timers (the real clock).
  virtual bool RunAt(SteadyTime at, std::function<void()> fn) const {
    (void)at;
    (void)fn;
    return false;
  }
};

// The process's real clocks.
const Clock& SystemClock();

// A clock that moves only when told to; both readings advance together. Safe to read while
// another thread advances it. Its timers (RunAt) run on the thread that advances the clock to
// them, in the order they fall due, once the readings show their time; one already due runs at
// once on the caller's thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime{}) : wall_(start.time_since_epoch().count()) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  SysTime Now() const override {
    return SysTime(SysTime::duration(wall_.load(std::memory_order_acquire)));
  }
  SteadyTime Steady() const override {
    return SteadyTime(std::chrono::nanoseconds(steady_.load(std::memory_order_acquire)));
  }
  bool RunAt(SteadyTime at, std::function<void()> fn) const override;
  // Moves both readings on by d, then runs the timers that fell due.
  void Advance(std::chrono::nanoseconds d);
  void Set(SysTime t) { wall_.store(t.time_since_epoch().count(), std::memory_order_release); }
  // Timers not yet due.
  size_t Pending() const;

 private:
  std::atomic<SysTime::rep> wall_;
  std::atomic<int64_t> steady_{0};
  mutable std::mutex mu_;
  // Due time to callback; equal times keep the order they were set in.
  mutable std::multimap<SteadyTime, std::function<void()>> timers_;
};

// Chooses the framework's zone: "Local" keeps the system's zone, "UTC" and "" give UTC, anything
// else is an IANA zone name; a name that cannot be loaded keeps the system's zone, silently.
// Call once at start, before other threads exist.
void SetZone(std::string_view name);

// Whether SetZone takes the name as a zone rather than keeping the system's for it.
bool KnownZone(std::string_view name);

// The zone as chosen ("Local" until SetZone picks another).
const std::string& ZoneName();

// The current wall-clock time in the framework's zone, without a monotonic reading.
TimePoint Now();
TimePoint Now(const Clock& clock);

// The instant nsec nanoseconds after the Unix epoch, in the framework's zone.
TimePoint UnixNano(int64_t nsec);

// A system_clock instant in the framework's zone.
TimePoint InZone(SysTime t);

}  // namespace tarn::xtime
