// The application container: runs the program's components through their whole life.
//
//   int main(int argc, char** argv) {
//     tarn::Boot(argc, argv);
//     auto c = tarn::NewContainer();
//     c->Add(std::make_shared<MyServer>());
//     c->Serve();
//   }
//
// Serve writes the pid file (etc.pid), prints the banner, runs Init then Start of every
// component, waits for SIGINT, SIGQUIT, SIGABRT or SIGTERM, then runs Close of all components in
// parallel and Destroy of all in parallel, and finally shuts the process-wide services down, the
// logger last. With etc.shutdownMaxWaitTime set, close and destroy together end within it,
// counted from the signal (a fifth of it, at most 5 s, is kept for the destroy); without it the
// close is waited for however long it takes and the destroy for 5 s. What still runs past its
// bound is named once and left behind. A signal that comes while the program starts stops it
// within the same bound (tarn/stop.h); a second termination signal ends the process at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarn/component/component.h"
#include "tarn/stop.h"

namespace tarn {

// The framework's module name and version, as the banner shows them.
inline constexpr const char* kModuleName = "vqserver";
inline constexpr const char* kVersion = "v2.4.2";

class Container {
 public:
  Container() = default;

  // Appends components, in order.
  template <class... C>
  void Add(std::shared_ptr<C>... components) {
    (components_.push_back(std::move(components)), ...);
  }
  void Add(std::vector<std::shared_ptr<component::Component>> components) {
    for (auto& c : components) components_.push_back(std::move(c));
  }

  // A wait of the program's own for what its components' close set going (a service's close run
  // by a hook), run after the stop's phases and before the process-wide services shut down, so
  // that what that close logs as it gives up reaches the log. It is given the end of the stop's
  // bound (none: no bound) and says whether what it waited for ended.
  void AddLastWait(std::function<bool(const component::Deadline& stopBy)> wait) {
    lastWaits_.push_back(std::move(wait));
  }

  // Runs the whole life and returns once the shutdown is complete. With once, it does not wait
  // for a signal: it closes and destroys right after starting. False when a component's close or
  // destroy, a last wait's object or a start stopped by a signal still runs at the end of the
  // shutdown bound: the caller must then end the process without destroying what those calls
  // still use (std::_Exit, status 0), not return from main.
  bool Serve(bool once = false);

 private:
  std::vector<std::shared_ptr<component::Component>> components_;
  std::vector<std::function<bool(const component::Deadline&)>> lastWaits_;
};

std::shared_ptr<Container> NewContainer();

// An empty line and a box with the module name and version.
void PrintFrameworkInfo();
// The "Global" box: process id, run mode, current time.
void PrintGlobalInfo();

// Go's description of a termination signal ("interrupt", "terminated", ...).
std::string SignalText(int sig);

}  // namespace tarn
