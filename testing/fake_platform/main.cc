// fake_platform: the fake account platform as a program, on 127.0.0.1 only.
//
//   fake_platform [--port 0] [--mode success|500|code7|empty_user_id|slow|garbage]
//                 [--user-id u] [--open-id o] [--white] [--latency-ms 5000]
//
// Prints "fake_platform listening on http://127.0.0.1:<port>/validate", then one line per
// request ("token=<token>"), until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "testing/fake_platform/fake_platform.h"

int main(int argc, char** argv) {
  using fakeplatform::Mode;
  int port = 0;
  Mode mode = Mode::kSuccess;
  fakeplatform::Identity id;
  long latency = 5000;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    std::string v = i + 1 < argc ? argv[i + 1] : "";
    if (k == "--white") {
      id.isWhite = true;
      continue;
    }
    ++i;
    if (k == "--port")
      port = std::atoi(v.c_str());
    else if (k == "--user-id")
      id.userID = v;
    else if (k == "--open-id")
      id.openID = v;
    else if (k == "--latency-ms")
      latency = std::atol(v.c_str());
    else if (k == "--mode") {
      for (Mode m : {Mode::kSuccess, Mode::kStatus500, Mode::kCode7, Mode::kEmptyUserID,
                     Mode::kSlow, Mode::kGarbage}) {
        if (v == fakeplatform::ModeName(m)) mode = m;
      }
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  fakeplatform::Server server;
  server.SetMode(mode);
  server.SetIdentity(id);
  server.SetLatency(std::chrono::milliseconds(latency));
  if (!server.Start(port)) {
    std::cerr << "fake_platform: cannot listen on 127.0.0.1:" << port << std::endl;
    return 1;
  }
  std::cout << "fake_platform listening on " << server.URL() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  for (const auto& r : server.Requests()) std::cout << "token=" << r.token << std::endl;
  server.Stop();
  return 0;
}
