// The framework's start-up, called first thing in main:
//
//   int main(int argc, char** argv) { tarn::Boot(argc, argv); ... }
//
// It blocks the termination signals before any thread exists (every later thread inherits the
// mask, so only the container's wait receives them), then sets the framework up in its fixed
// order: command line, settings store, run mode (an unknown one ends the process with status 2),
// time zone, logger, task pool.
#pragma once

#include <csignal>

namespace tarn {

void Boot(int argc, const char* const* argv);
inline void Boot(int argc, char** argv) { Boot(argc, const_cast<const char* const*>(argv)); }

// SIGINT, SIGQUIT, SIGABRT and SIGTERM: the signals the container waits for.
sigset_t TerminationSignals();

// Blocks the termination signals in the calling thread (and so in every thread it starts).
void BlockTerminationSignals();

}  // namespace tarn
