// The framework's start-up, called first thing in main:
//
//   int main(int argc, char** argv) { tarn::Boot(argc, argv); ... }
//
// It blocks the termination signals before any thread exists (every later thread inherits the
// mask, so only the container's wait receives them), ignores every other signal that would end
// the process by default from outside or at a write (IgnoreOtherSignals) and hands the libraries'
// own output to the logger (tarn/log/libraries), then sets the framework's
// packages up in their fixed order: buffer pools, command line, settings store, run mode (an
// unknown one ends the process with status 2), time zone, logger (then the open-file limit),
// encryptors, codecs, packet framing, random source (when asked), task pool. From here on a
// termination signal is taken, also while the program starts (tarn/stop.h). A setting or settings
// file that cannot be read ends the start (fatal, status 1), from here until MarkServing; so does a
// settings folder named by --etc or TARN_ETC that cannot be read.
#pragma once

#include <csignal>

namespace tarn {

struct BootOptions {
  // Seed the framework's random source from the clock (battle_node).
  bool seedRandom = false;
};

void Boot(int argc, const char* const* argv, const BootOptions& opts = {});
inline void Boot(int argc, char** argv, const BootOptions& opts = {}) {
  Boot(argc, const_cast<const char* const*>(argv), opts);
}

// From here on a setting that cannot be read is logged at the error level, once for each value
// it is edited to, and keeps its value in force; until then (from Boot on) it ends the start,
// naming its key and value. The container calls it once every component has started, or when a
// signal stops the start.
void MarkServing();
bool IsServing();

// SIGINT, SIGQUIT, SIGABRT and SIGTERM: the signals the container waits for.
sigset_t TerminationSignals();

// Blocks the termination signals in the calling thread (and so in every thread it starts).
void BlockTerminationSignals();

// Only the termination signals stop a program, through its stop. The others whose default would
// end it bare are ignored, process-wide: SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGIO,
// SIGPWR and SIGSTKFLT, which only come from outside, and SIGPIPE and SIGXFSZ, which a write
// raises: that write fails instead (a console line lost and counted, a peer's connection closed).
// A program this one started would keep them ignored: none is started.
void IgnoreOtherSignals();

// Raises the soft limit of open files to the hard one and logs both: a server's sockets and
// files must not run out at a soft limit set far below what the system allows the process.
void RaiseOpenFileLimit();

}  // namespace tarn
