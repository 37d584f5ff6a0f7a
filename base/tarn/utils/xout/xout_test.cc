#include "tarn/utils/xout/xout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "testing/support/unread.h"

namespace tarn::xout {
namespace {

using namespace std::chrono_literals;

std::string Drain(int fd) {
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A pipe or socket nobody reads takes what it holds, then a write gives up at its bound, and the
// writes after it do not wait at all; once the reader takes what was written, writes go out whole
// again. The descriptor is the writer's (blocking) one throughout: another process sharing it keeps
// its flags.
TEST(Writer, AnOutputNobodyReadsHoldsAWriteOnlyForItsBound) {
  const std::string line(1000, 'x');
  for (const auto& u : testenv::UnreadOutputs()) {
    SCOPED_TRACE(u.name);
    int fds[2];
    ASSERT_TRUE(u.open(fds));
    Writer w(fds[1], "/dev/stdout", 50ms);
    size_t taken = 0;
    Error err;
    // Far more than any pipe or socket buffer holds.
    for (int i = 0; i < 10000 && !err; ++i) {
      size_t n = 0;
      err = w.Write(line, &n);
      taken += n;
    }
    ASSERT_TRUE(err) << "an output nobody reads took everything";
    EXPECT_EQ(err.Text(), "write /dev/stdout: not read for 50ms");
    EXPECT_TRUE(w.Stalled());
    EXPECT_TRUE(w.Write(line));  // given up without a wait
    EXPECT_EQ(::fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);

    EXPECT_EQ(Drain(fds[0]).size(), taken);
    EXPECT_FALSE(w.Write("after\n"));
    EXPECT_FALSE(w.Stalled());
    EXPECT_EQ(Drain(fds[0]), "after\n");
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// A descriptor pointed at another file (a console closed to /dev/null, a test's redirection) is
// written where it points now; a file is written whole, and an error names the descriptor.
TEST(Writer, WritesWhereTheDescriptorPointsNow) {
  int first[2], second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  const int fd = ::dup(first[1]);
  Writer w(fd, "/dev/stdout", 50ms);
  ASSERT_FALSE(w.Write("one\n"));
  ASSERT_EQ(::dup2(second[1], fd), fd);
  ASSERT_FALSE(w.Write("two\n"));
  EXPECT_EQ(Drain(first[0]), "one\n");
  EXPECT_EQ(Drain(second[0]), "two\n");

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_EQ(::dup2(full, fd), fd);
  Error err = w.Write("three\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "write /dev/stdout: No space left on device");
  EXPECT_FALSE(w.Stalled());  // refused, not stalled: the next write may wait again

  char tmpl[] = "/tmp/tarn_xout_XXXXXX";
  const int file = ::mkstemp(tmpl);
  ASSERT_GE(file, 0);
  ::unlink(tmpl);
  ASSERT_EQ(::dup2(file, fd), fd);
  const std::string big(1 << 20, 'y');
  EXPECT_FALSE(w.Write(big));
  EXPECT_EQ(::lseek(file, 0, SEEK_END), static_cast<off_t>(big.size()));
  for (int d : {full, file, fd, first[0], first[1], second[0], second[1]}) ::close(d);
}

}  // namespace
}  // namespace tarn::xout
