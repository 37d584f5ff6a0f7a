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
// parallel and Destroy of all in parallel, and finally shuts the process-wide services down. With
// etc.shutdownMaxWaitTime set, close and destroy together end within it (a fifth of it, at most
// 5 s, is kept for the destroy); without it the close is waited for however long it takes and
// the destroy for 5 s. What still runs past its bound is named once and left behind. A second
// termination signal during the shutdown ends the process at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tarn/component/component.h"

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

  // Runs the whole life and returns once the shutdown is complete. With once, it does not wait
  // for a signal: it closes and destroys right after starting. False when a component's close or
  // destroy still runs at the end of the shutdown bound: the caller must then end the process
  // without destroying what those calls still use (std::_Exit), not return from main.
  bool Serve(bool once = false);

 private:
  std::vector<std::shared_ptr<component::Component>> components_;
};

std::shared_ptr<Container> NewContainer();

// How long the destroy phase may take at most.
inline constexpr std::chrono::seconds kDestroyMaxWaitTime{5};

// An empty line and a box with the module name and version.
void PrintFrameworkInfo();
// The "Global" box: process id, run mode, current time.
void PrintGlobalInfo();

// Go's description of a termination signal ("interrupt", "terminated", ...).
std::string SignalText(int sig);

}  // namespace tarn
