// fake_platform_server: the fake account platform as a program, on 127.0.0.1 only.
//
// Prints "fake_platform listening on http://127.0.0.1:<port>/validate", then one line per
// request ("token=<token>"), until SIGINT or SIGTERM. fake_platform_server --help lists the flags.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "testing/fake_platform/fake_platform.h"

namespace {

// The defaults quoted here repeat those of Identity and of the locals in main, so they must change
// together.
const char* const kHelp =
    "usage: fake_platform_server [flags]\n"
    "\n"
    "Serves a fake account platform's validate endpoint (form POST of \"token\") on 127.0.0.1\n"
    "until SIGINT or SIGTERM, then prints the tokens it was asked about.\n"
    "\n"
    "  --port N          port to listen on (default 0: a free one)\n"
    "  --mode M          success (default), 500, code7, empty_user_id, slow or garbage\n"
    "  --user-id U       the user id of a success (default u-1001)\n"
    "  --open-id O       the open id of a success (default o-1001)\n"
    "  --white           the user is on the white list\n"
    "  --latency-ms N    how long the slow mode waits (default 5000)\n";

}  // namespace

// Exit codes: 0 after help or a signal, 1 when the port cannot be bound, 2 for a bad command line.
int main(int argc, char** argv) {
  using fakeplatform::Mode;
  int port = 0;
  Mode mode = Mode::kSuccess;
  fakeplatform::Identity id;
  long latency = 5000;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--help" || k == "-h") {
      std::printf("%s", kHelp);
      return 0;
    }
    // Handled before the value check below because it takes no value and may be the last argument.
    if (k == "--white") {
      id.isWhite = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "fake_platform_server: %s wants a value (--help lists the flags)\n",
                   k.c_str());
      return 2;
    }
    const std::string v = argv[++i];
    if (k == "--port") {
      port = std::atoi(v.c_str());
    } else if (k == "--user-id") {
      id.userID = v;
    } else if (k == "--open-id") {
      id.openID = v;
    } else if (k == "--latency-ms") {
      latency = std::atol(v.c_str());
    } else if (k == "--mode") {
      bool known = false;
      for (Mode m : {Mode::kSuccess, Mode::kStatus500, Mode::kCode7, Mode::kEmptyUserID,
                     Mode::kSlow, Mode::kGarbage}) {
        // Matching against ModeName keeps the accepted spellings equal to the names the library
        // gives; a new mode must also join this list.
        if (v == fakeplatform::ModeName(m)) {
          mode = m;
          known = true;
        }
      }
      if (!known) {
        std::fprintf(stderr, "fake_platform_server: no mode %s (--help lists them)\n", v.c_str());
        return 2;
      }
    } else {
      std::fprintf(stderr, "fake_platform_server: unknown flag %s (--help lists the flags)\n",
                   k.c_str());
      return 2;
    }
  }
  // Block the signals before the server starts its threads. Threads inherit the mask, so none of
  // them takes the default action and ends the process, and the signal stays pending for sigwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  fakeplatform::Server server;
  // The script is set before Start so that the very first request already sees it.
  server.SetMode(mode);
  server.SetIdentity(id);
  server.SetLatency(std::chrono::milliseconds(latency));
  if (!server.Start(port)) {
    std::cerr << "fake_platform: cannot listen on 127.0.0.1:" << port << std::endl;
    return 1;
  }
  // endl flushes, so a parent process reading a pipe gets the URL at once, with the real port even
  // when 0 was asked for.
  std::cout << "fake_platform listening on " << server.URL() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  // Requests returns a copy taken here; a request arriving during the printing is not listed.
  for (const auto& r : server.Requests()) std::cout << "token=" << r.token << std::endl;
  server.Stop();
  return 0;
}
