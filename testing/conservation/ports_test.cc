#include "testing/conservation/ports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace conservation {
namespace {

constexpr int kEach = 20;

// Claims kEach ports in a child process, writes them to out, and holds them until the parent
// closes go.
pid_t ClaimInChild(int out, const int go[2]) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(go[1]);
  std::vector<PortClaim> held;
  for (int i = 0; i < kEach; ++i) {
    held.push_back(PortClaim::Take());
    const int port = held.back().Port();
    if (::write(out, &port, sizeof port) != sizeof port) ::_exit(1);
  }
  char c;
  while (::read(go[0], &c, 1) > 0) {
  }
  ::_exit(0);
}

// Two runs started at once (processes alike in all but their id) never hold the same port.
TEST(PortClaim, RunsAtOnceHoldNoPortInCommon) {
  int ports[2], go[2];
  ASSERT_EQ(::pipe(ports), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t a = ClaimInChild(ports[1], go);
  const pid_t b = ClaimInChild(ports[1], go);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ::close(ports[1]);
  ::close(go[0]);
  std::multiset<int> got;
  for (int i = 0; i < 2 * kEach; ++i) {
    int port = 0;
    ASSERT_EQ(::read(ports[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    got.insert(port);
  }
  ::close(go[1]);
  for (pid_t p : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(got.count(0), 0u) << "a claim found no port";
  for (int port : got) EXPECT_EQ(got.count(port), 1u) << "port " << port << " held twice";
}

TEST(PortClaim, AClaimEndedFreesItsPort) {
  PortClaim first = PortClaim::Take();
  ASSERT_NE(first.Port(), 0);
  PortClaim moved = std::move(first);
  EXPECT_EQ(first.Port(), 0);
  const int port = moved.Port();
  moved = PortClaim();
  // Nothing holds it now: a claim of it would be had (the lock file is free).
  const std::string path = "/tmp/tarn-port-claims/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

}  // namespace
}  // namespace conservation
