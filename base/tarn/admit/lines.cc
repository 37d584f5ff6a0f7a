#include "tarn/admit/lines.h"

#include <utility>
#include <vector>

namespace tarn::admit {
namespace {

// One line, naming the code that wrote it; never a stack: the lines are the peers' doing.
void Say(const log::Level& level, const log::internal::source_location& site,
         const std::string& line) {
  if (log::Logger* l = log::GlobalLogger()) {
    l->EmitfFrom(site, level, log::Call::Op::Print, log::Fmt("%s", site), line);
  }
}

}  // namespace

Lines::Lines(std::chrono::nanoseconds every, int64_t first, std::function<Nanos()> now)
    : every_(std::max<Nanos>(every.count(), 1)),
      first_(std::max<int64_t>(first, 0)),
      own_(!now),
      now_(now ? std::move(now) : SteadyNow),
      interval_(every_ == 1'000'000'000 ? std::string("second")
                                        : xfmt::DurationString(std::chrono::nanoseconds(every_))) {
  // Started here, not at the first line counted: lines come when resources run short (no
  // descriptor left, a peer stalled), when a new thread is the last thing to ask for.
  if (own_) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

Lines::~Lines() {
  if (thread_.joinable()) {
    thread_.request_stop();
    due_.notify_all();
    thread_.join();
  }
  std::lock_guard lock(mu_);
  const Nanos now = now_();
  for (auto& [kind, w] : windows_) SumUp(kind, w, now);
}

void Lines::Note(std::string_view kind, const log::Level& level, std::string line,
                 log::internal::source_location site) {
  std::lock_guard lock(mu_);
  const Nanos now = now_();
  auto it = windows_.find(kind);
  if (it == windows_.end()) {
    it = windows_.emplace(std::string(kind), Window()).first;
    it->second.start = now;
  }
  Window& w = it->second;
  ++w.total;
  w.level = level;
  if (now - w.start >= every_) SumUp(it->first, w, now);
  if (w.logged < first_) {
    ++w.logged;
    Say(level, site, line);
    return;
  }
  ++w.counted;
  w.last = std::move(line);
  w.site = site;
  if (w.counted > 1 || !own_) return;  // the thread knows of this interval already
  ++counting_;
  due_.notify_all();
}

void Lines::SumUp(const std::string& kind, Window& w, Nanos now) {
  if (w.counted > 0) {
    Say(w.level, w.site,
        Sprintf("%s: %d more in the last %s; the last: %s", kind, w.counted, interval_, w.last));
  }
  w.start = now;
  w.logged = 0;
  w.counted = 0;
  w.last.clear();
}

void Lines::Tick() {
  std::lock_guard lock(mu_);
  const Nanos now = now_();
  for (auto& [kind, w] : windows_) {
    if (w.counted > 0 && now - w.start >= every_) SumUp(kind, w, now);
  }
}

Lines& Lines::Process() {
  static auto* lines = new Lines();
  return *lines;
}

void Lines::Flush() {
  std::lock_guard lock(mu_);
  const Nanos now = now_();
  for (auto& [kind, w] : windows_) {
    if (w.counted > 0) SumUp(kind, w, now);
  }
}

void Lines::Clear() {
  std::lock_guard lock(mu_);
  windows_.clear();
}

int64_t Lines::Total(std::string_view kind) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(kind);
  return it == windows_.end() ? 0 : it->second.total;
}

void Lines::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // The earliest end of an interval that counted lines.
    Nanos next = 0;
    for (const auto& [kind, w] : windows_) {
      if (w.counted > 0 && (next == 0 || w.start + every_ < next)) next = w.start + every_;
    }
    if (next == 0) {
      const uint64_t seen = counting_;
      due_.wait(lock, stop, [&] { return counting_ != seen; });
      continue;
    }
    const Nanos now = now_();
    if (now < next) {
      // An interval that starts counting meanwhile ends after this one.
      due_.wait_for(lock, stop, std::chrono::nanoseconds(next - now), [] { return false; });
      continue;
    }
    for (auto& [kind, w] : windows_) {
      if (w.counted > 0 && now - w.start >= every_) SumUp(kind, w, now);
    }
  }
}

}  // namespace tarn::admit
