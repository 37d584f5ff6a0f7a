#include "tarn/utils/xtime/xtime.h"

#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

namespace tarn::xtime {
namespace {

class RealClock final : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
};

// Written once at start, before other threads exist; read-only afterwards.
std::string& Zone() {
  static auto* zone = new std::string("Local");
  return *zone;
}

// A zone file of the system database, or empty when the name is unsafe or no such file exists.
std::string ZoneFile(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\' ||
      name.find("..") != std::string_view::npos) {
    return {};
  }
  const char* dir = getenv("TZDIR");
  std::string path =
      std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  if (!in.read(magic, sizeof magic) || std::memcmp(magic, "TZif", 4) != 0) return {};
  return path;
}

}  // namespace

const Clock& SystemClock() {
  // Never destroyed: a task still logging while the process exits must not read a dead clock.
  static const RealClock* clock = new RealClock();
  return *clock;
}

bool ManualClock::RunAt(SteadyTime at, std::function<void()> fn) const {
  {
    std::lock_guard l(mu_);
    if (at > Steady()) {
      timers_.emplace(at, std::move(fn));
      return true;
    }
  }
  fn();
  return true;
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  wall_.fetch_add(std::chrono::duration_cast<SysTime::duration>(d).count(),
                  std::memory_order_acq_rel);
  steady_.fetch_add(d.count(), std::memory_order_acq_rel);
  // One at a time, outside the lock: a callback may set another timer, due now or later.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard l(mu_);
      auto first = timers_.begin();
      if (first == timers_.end() || first->first > Steady()) return;
      fn = std::move(first->second);
      timers_.erase(first);
    }
    fn();
  }
}

size_t ManualClock::Pending() const {
  std::lock_guard l(mu_);
  return timers_.size();
}

bool KnownZone(std::string_view name) {
  return name == "Local" || name.empty() || name == "UTC" || !ZoneFile(name).empty();
}

void SetZone(std::string_view name) {
  if (name == "Local") return;
  if (name.empty() || name == "UTC") {
    setenv("TZ", "UTC0", 1);
    tzset();
    Zone() = "UTC";
    return;
  }
  std::string file = ZoneFile(name);
  if (file.empty()) return;  // unknown zone: keep the system's, silently
  setenv("TZ", (":" + file).c_str(), 1);
  tzset();
  Zone() = std::string(name);
}

const std::string& ZoneName() { return Zone(); }

TimePoint InZone(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t nsec = ns % 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  TimePoint tp = TimePoint::FromUnix(sec, nsec);
  time_t tt = static_cast<time_t>(sec);
  // glibc fills its zone data lazily on the first conversion; do it once here so two threads'
  // first conversions don't race on it.
  static std::once_flag zoneLoaded;
  std::call_once(zoneLoaded, [] { tzset(); });
  struct tm tm {};
  if (localtime_r(&tt, &tm) != nullptr) {
    tp.offset = static_cast<int32_t>(tm.tm_gmtoff);
    tp.zone = tm.tm_zone ? tm.tm_zone : "";
  }
  return tp;
}

TimePoint Now() { return InZone(std::chrono::system_clock::now()); }
TimePoint Now(const Clock& clock) { return InZone(clock.Now()); }

TimePoint UnixNano(int64_t nsec) {
  return InZone(
      SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(nsec))));
}

}  // namespace tarn::xtime
