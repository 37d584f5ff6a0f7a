// The framework's wall clock and time zone.
//
// The zone is chosen once at start (SetZone, from etc.timezone) by setting TZ for the process,
// so every local-time conversion (localtime_r) speaks the same zone. Components take a Clock so
// tests can move time without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
};

// The process's real clocks.
const Clock& SystemClock();

// A clock that moves only when told to; both readings advance together. Safe to read while
// another thread advances it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start = SysTime{}) : wall_(start.time_since_epoch().count()) {}

  SysTime Now() const override {
    return SysTime(SysTime::duration(wall_.load(std::memory_order_acquire)));
  }
  SteadyTime Steady() const override {
    return SteadyTime(std::chrono::nanoseconds(steady_.load(std::memory_order_acquire)));
  }
  void Advance(std::chrono::nanoseconds d) {
    wall_.fetch_add(std::chrono::duration_cast<SysTime::duration>(d).count(),
                    std::memory_order_acq_rel);
    steady_.fetch_add(d.count(), std::memory_order_acq_rel);
  }
  void Set(SysTime t) { wall_.store(t.time_since_epoch().count(), std::memory_order_release); }

 private:
  std::atomic<SysTime::rep> wall_;
  std::atomic<int64_t> steady_{0};
};

// Chooses the framework's zone: "Local" keeps the system's zone, "UTC" and "" give UTC, anything
// else is an IANA zone name; a name that cannot be loaded keeps the system's zone, silently.
// Call once at start, before other threads exist.
void SetZone(std::string_view name);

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
