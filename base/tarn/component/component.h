// The interface of a part run by the Container, and a do-nothing base to build one on.
//
// No operation returns an error: a component that cannot go on says so through the logger, whose
// fatal level ends the process.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

namespace tarn::component {

class Component {
 public:
  virtual ~Component() = default;
  virtual void Close() = 0;
  virtual void Destroy() = 0;
  virtual void Init() = 0;
  virtual std::string Name() const = 0;
  virtual void Start() = 0;
};

// A component named "base" that does nothing; derive from it and replace what you need.
class Base : public Component {
 public:
  void Close() override {}
  void Destroy() override {}
  void Init() override {}
  std::string Name() const override { return "base"; }
  void Start() override {}
};

// The bounds of the stop under way, which the container sets as a stop with a bound
// (etc.shutdownMaxWaitTime) begins: whatever a component waits for while it closes (a peer, a
// flush, a release) ends by CloseDeadline, and whatever it waits for while it is destroyed by
// StopDeadline, the end of the whole stop. None before a stop, and for a stop without a bound.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;
Deadline CloseDeadline();
Deadline StopDeadline();
void SetStopDeadlines(Deadline close, Deadline stop);
// The shorter of wait and what is left until deadline (never below zero).
std::chrono::nanoseconds Within(std::chrono::nanoseconds wait, const Deadline& deadline);

// Asked once the process took a termination signal, also while it starts: a start that waits on
// a peer gives up at it, so that the stop follows at once.
std::stop_token StopAsked();
void AskStop();

namespace internal {

inline std::stop_source& stopAsked() {
  static auto* s = new std::stop_source();  // never destroyed: the signal's thread may run at exit
  return *s;
}

// Nanoseconds of the steady clock, 0 for none.
inline std::atomic<int64_t>& deadlineSlot(int which) {
  static std::atomic<int64_t> slots[2];
  return slots[which];
}

inline Deadline load(int which) {
  int64_t ns = deadlineSlot(which).load(std::memory_order_acquire);
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

inline void store(int which, const Deadline& d) {
  int64_t ns = d ? std::max<int64_t>(1, d->time_since_epoch() / std::chrono::nanoseconds(1)) : 0;
  deadlineSlot(which).store(ns, std::memory_order_release);
}

}  // namespace internal

inline Deadline CloseDeadline() { return internal::load(0); }
inline Deadline StopDeadline() { return internal::load(1); }
inline void SetStopDeadlines(Deadline close, Deadline stop) {
  internal::store(0, close);
  internal::store(1, stop);
}

inline std::stop_token StopAsked() { return internal::stopAsked().get_token(); }
inline void AskStop() { internal::stopAsked().request_stop(); }

inline std::chrono::nanoseconds Within(std::chrono::nanoseconds wait, const Deadline& deadline) {
  if (!deadline) return wait;
  auto left = *deadline - std::chrono::steady_clock::now();
  return std::max(std::chrono::nanoseconds::zero(), std::min(wait, left));
}

}  // namespace tarn::component
