#include "tarn/log/console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tarn::log::console {
namespace {

internal::Entity Record(const char* level) {
  internal::Entity e;
  e.Time = "2024/03/09 14:05:07.004211";
  e.Level = internal::Level(level);
  e.Message = "hi";
  e.Caller = "a.cc:1";
  e.TaskID = 3;
  return e;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[512];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn_console_XXXXXX";
    fd_ = ::mkstemp(tmpl);
    ASSERT_GE(fd_, 0);
    ::unlink(tmpl);
  }
  void TearDown() override { ::close(fd_); }
  int fd_ = -1;
};

TEST_F(ConsoleTest, WritesColouredLinesInEitherFormat) {
  Syncer text(Options{.format = "text", .fd = fd_, .color = true});
  Syncer json(Options{.format = "json", .fd = fd_, .color = true});
  EXPECT_EQ(text.Name(), "console");
  ASSERT_FALSE(text.Write(Record("warn")));
  ASSERT_FALSE(json.Write(Record("error")));
  EXPECT_EQ(ReadAll(fd_),
            "\x1b[33mWARN\x1b[0m[2024/03/09 14:05:07.004211] a.cc:1 go:3 hi\n"
            "{\"level\":\"\x1b[31mERRO\x1b[0m\",\"time\":\"2024/03/09 14:05:07.004211\","
            "\"file\":\"a.cc:1\",\"go\":\"3\",\"msg\":\"hi\"}\n");
}

// Output redirected to a file (a run's logs/<program>.log) carries no colour codes; a terminal
// gets them.
TEST_F(ConsoleTest, ColoursOnlyATerminal) {
  Syncer file(Options{.format = "text", .fd = fd_, .color = std::nullopt});
  ASSERT_FALSE(file.Write(Record("error")));
  EXPECT_EQ(ReadAll(fd_), "ERRO[2024/03/09 14:05:07.004211] a.cc:1 go:3 hi\n");

  int leader = -1;
  char name[64];
  leader = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (leader < 0 || ::grantpt(leader) != 0 || ::unlockpt(leader) != 0 ||
      ::ptsname_r(leader, name, sizeof name) != 0) {
    GTEST_SKIP() << "no pseudo-terminal here";
  }
  const int follower = ::open(name, O_RDWR | O_NOCTTY);
  ASSERT_GE(follower, 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(follower, &raw), 0);
  ::cfmakeraw(&raw);  // the line as written, no CR added
  ASSERT_EQ(::tcsetattr(follower, TCSANOW, &raw), 0);
  Syncer tty(Options{.format = "text", .fd = follower, .color = std::nullopt});
  ASSERT_FALSE(tty.Write(Record("error")));
  std::string got;
  char buf[256];
  while (got.find('\n') == std::string::npos) {
    ssize_t n = ::read(leader, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "\x1b[31mERRO\x1b[0m[2024/03/09 14:05:07.004211] a.cc:1 go:3 hi\n");
  ::close(follower);
  ::close(leader);
}

TEST_F(ConsoleTest, CloseKeepsTheDescriptorTakenAndRefusesWrites) {
  Syncer s(Options{.fd = fd_, .color = std::nullopt});
  ASSERT_FALSE(s.Close());
  struct stat st;
  ASSERT_EQ(::fstat(fd_, &st), 0);  // still open, now /dev/null
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_TRUE(s.Write(Record("info")));
  EXPECT_TRUE(s.Close());

  // With the real standard output: a file opened after Close never gets descriptor 1.
  auto child = [] {
    Syncer out(Options{});
    if (out.Close()) std::_Exit(2);
    int fd = ::open("/dev/null", O_RDONLY);
    std::_Exit(fd == 1 ? 1 : 0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarn::log::console
