// The stop of a program: the termination signals that begin it and the bound it keeps.
//
// A booted process takes SIGINT, SIGQUIT, SIGABRT and SIGTERM from Boot on, on a thread of its own
// (WatchTermination), so a signal is taken also while the program starts: the stop's bound
// (etc.shutdownMaxWaitTime) runs from the signal, the container starts no further component, and
// a start still running when the bound has passed ends the process (status 0) with a warning that
// says so. The bound holds whatever a thread does: a process whose stop has not ended kEndGrace
// after it (a close, a join of a thread stuck on a file or a peer, the program's own teardown)
// ends there too, the same way. Once a signal was taken, a further one ends the process at once.
#pragma once

#include <chrono>

#include "tarn/component/component.h"

namespace tarn {

// Starts taking the termination signals on a thread of its own. Boot calls it once, with the
// signals blocked in the only thread there is; every later thread inherits the mask.
void WatchTermination();

// Whether a termination signal was taken.
bool TerminationTaken();

// Waits for the first termination signal and returns it; at once when one was taken already. In a
// process that did not boot (a test serving a container on a thread of its own) the calling thread
// takes it, as the only one that waits for it.
int WaitTermination();

// etc.shutdownMaxWaitTime: read at the start (one that cannot be read, or one below zero, stops
// it) and again when the stop begins (an edit that it does not take keeps the value in force).
std::chrono::nanoseconds ShutdownBound();

// The bounds of the stop, fixed by its first call: counted from the first signal when one came
// during the start, else from that call. With no bound (etc.shutdownMaxWaitTime absent or 0) the
// stop waits without limit and the deadlines are none.
struct StopBounds {
  std::chrono::nanoseconds bound{0};
  std::chrono::steady_clock::time_point begun;
  component::Deadline closeBy;  // the close phase's end: the bound less the destroy's share
  component::Deadline stopBy;   // the end of the whole stop
};
StopBounds BeginStop();

// The container stops the components from here on: a start that overran the bound no longer ends
// the process. False when it did already (the process is ending: the caller only returns).
[[nodiscard]] bool TakeOverStop();

// How long the destroy phase may take at most.
inline constexpr std::chrono::seconds kDestroyMaxWaitTime{5};

// How long past the end of a bounded stop a process that has not ended still lives: the time for
// the last waits a program adds (tarn/container.h) and the shutdown of the process-wide services,
// whose last lines reach the log.
inline constexpr std::chrono::seconds kEndGrace{1};

}  // namespace tarn
