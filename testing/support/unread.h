// Outputs nobody reads, for tests of writers that must not wait on them for ever: a pipe and a
// stream socket (with a small send buffer), each filling up as a console whose reader stalled.
//
//   for (const auto& u : testenv::UnreadOutputs()) { int fds[2]; ASSERT_TRUE(u.open(fds)); ... }
//
// fds[0] is the reading end the test holds (and reads only when it chooses), fds[1] the end
// written.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace tarn::testenv {

struct UnreadOutput {
  const char* name;
  std::function<bool(int fds[2])> open;
};

inline std::vector<UnreadOutput> UnreadOutputs() {
  return {
      {"pipe", [](int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }},
      {"stream socket",
       [](int fds[2]) {
         if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
         int small = 16 << 10;
         return ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
       }},
  };
}

}  // namespace tarn::testenv
