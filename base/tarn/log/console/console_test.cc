#include "tarn/log/console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarn/log/internal/hold.h"
#include "testing/support/unread.h"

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

// What a non-blocking descriptor holds now.
std::string ReadAvailable(int fd) {
  std::string out;
  char buf[4096];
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

// Lines the output refused (a full disk, a file grown to its size limit) are counted, and the
// first write it takes again is preceded by a line of its own saying how many, when and why.
TEST_F(ConsoleTest, LinesTheOutputRefusedAreCountedOnALineOfTheirOwn) {
  const std::string after = "WARN[2024/03/09 14:05:07.004211] a.cc:1 go:3 hi\n";
  struct Case {
    const char* name;
    int lost;
    // Makes the output refuse writes (after `room` bytes) and gives the way back.
    std::function<std::function<void()>(int fd)> refuse;
    std::string kept;  // what of the lost lines reached the output, with the line feed ending it
    std::string why;
  };
  const Case cases[] = {
      {"a full disk", 3,
       [](int fd) -> std::function<void()> {
         const int saved = ::dup(fd);
         const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
         EXPECT_GE(full, 0);
         ::dup2(full, fd);
         ::close(full);
         return [fd, saved] {
           ::dup2(saved, fd);
           ::close(saved);
         };
       },
       "", "No space left on device"},
      {"a size limit within the first line", 2,
       [](int fd) -> std::function<void()> {
         struct rlimit old;
         ::getrlimit(RLIMIT_FSIZE, &old);
         struct rlimit lim = old;
         lim.rlim_cur = static_cast<rlim_t>(::lseek(fd, 0, SEEK_END)) + 5;
         auto handler = ::signal(SIGXFSZ, SIG_IGN);
         ::setrlimit(RLIMIT_FSIZE, &lim);
         return [old, handler] {
           ::setrlimit(RLIMIT_FSIZE, &old);
           ::signal(SIGXFSZ, handler);
         };
       },
       "WARN[\n", "File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    ::lseek(fd_, 0, SEEK_SET);
    const int fd = ::dup(fd_);
    Syncer s(Options{.format = "text", .fd = fd, .color = false});
    ASSERT_FALSE(s.Write(Record("warn")));
    auto restore = c.refuse(fd);
    for (int i = 0; i < c.lost; ++i) EXPECT_TRUE(s.Write(Record("warn")));
    restore();
    ASSERT_FALSE(s.Write(Record("warn")));
    ::close(fd);
    const std::string out = ReadAll(fd_);
    const std::string head = after + c.kept + "ERRO[";
    ASSERT_EQ(out.substr(0, head.size()), head) << out;
    const std::string notice = out.substr(head.size());
    EXPECT_NE(notice.find("] go:0 console log: lost lines: " + std::to_string(c.lost) +
                          " (not written to /dev/stdout from "),
              std::string::npos)
        << out;
    EXPECT_NE(notice.find(": write /dev/stdout: " + c.why + ")\n" + after), std::string::npos)
        << out;
    EXPECT_EQ(notice.find('\n') + 1 + after.size(), notice.size()) << out;
  }
}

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

// A pipe or socket nobody reads holds a writer for a bounded time once, not for ever: the lines
// it does not take are lost and counted, and told of once it takes lines again.
TEST(ConsoleStall, AnOutputNobodyReadsHoldsWritersOnlyForABoundedTime) {
  for (const auto& u : testenv::UnreadOutputs()) {
    SCOPED_TRACE(u.name);
    int fds[2];
    ASSERT_TRUE(u.open(fds));
    Syncer s(Options{.format = "text", .fd = fds[1], .color = false});
    std::atomic<int> failed{0};
    std::atomic<bool> done{false};
    // More than the output holds (64 KiB for a pipe).
    std::thread writer([&] {
      for (int i = 0; i < 4000; ++i) failed += s.Write(Record("warn")) ? 1 : 0;
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(done) << "the writer is held by an output nobody reads";
    // Read what came (all of it, to free a writer still held), then one more line goes out
    // behind the notice of those lost.
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string got;
    while (!done) got += ReadAvailable(fds[0]);
    writer.join();
    got += ReadAvailable(fds[0]);
    EXPECT_GT(failed.load(), 0);
    ASSERT_FALSE(s.Write(Record("info")));
    got += ReadAvailable(fds[0]);
    const std::string notice = "console log: lost lines: " + std::to_string(failed.load()) + " ";
    const std::string tail = got.substr(got.size() > 400 ? got.size() - 400 : 0);
    EXPECT_NE(got.find(notice), std::string::npos) << tail;
    EXPECT_EQ(got.substr(got.size() - 3), "hi\n") << tail;
    ::close(fds[0]);
    ::close(fds[1]);
  }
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

// Each write of the output arrives as one message, so the test sees how the records were grouped.
class HeldTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // The writes that arrived so far, one string each.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    std::string buf(64 << 10, '\0');
    for (ssize_t n; (n = ::recv(fds_[1], buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
      out.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    return out;
  }
  internal::Entity Line(const std::string& msg) {
    internal::Entity e = Record("info");
    e.Message = msg;
    return e;
  }
  static std::string Text(const std::string& msg) {
    return "INFO[2024/03/09 14:05:07.004211] a.cc:1 go:3 " + msg + "\n";
  }
  int fds_[2] = {-1, -1};
};

TEST_F(HeldTest, AHoldWritesItsRecordsTogetherWhenItsOutermostScopeEnds) {
  Syncer s(Options{.fd = fds_[0], .color = false});
  internal::BeginHold();
  ASSERT_FALSE(s.Write(Line("a")));
  internal::BeginHold();
  ASSERT_FALSE(s.Write(Line("b")));
  internal::EndHold();  // the inner end writes nothing
  EXPECT_TRUE(Writes().empty());
  ASSERT_FALSE(s.Write(Line("c")));
  internal::EndHold();
  EXPECT_EQ(Writes(), std::vector<std::string>{Text("a") + Text("b") + Text("c")});

  // Out of the hold, one write per record again.
  ASSERT_FALSE(s.Write(Line("d")));
  ASSERT_FALSE(s.Write(Line("e")));
  EXPECT_EQ(Writes(), (std::vector<std::string>{Text("d"), Text("e")}));
}

// A record of another thread while one holds: the held ones go first, in the same write, and the
// hold's end has nothing left to write of them. The hold's end releases every output it held
// records of, each in one write, in the order they first held one.
TEST_F(HeldTest, ARecordWrittenMeanwhileComesAfterTheHeldOnes) {
  Syncer s(Options{.fd = fds_[0], .color = false});
  Syncer other(Options{.fd = fds_[0], .color = false});
  internal::BeginHold();
  ASSERT_FALSE(s.Write(Line("held 1")));
  ASSERT_FALSE(other.Write(Line("held by the other output")));
  ASSERT_FALSE(s.Write(Line("held 2")));
  std::thread([&] { ASSERT_FALSE(s.Write(Line("unheld"))); }).join();
  EXPECT_EQ(Writes(), std::vector<std::string>{Text("held 1") + Text("held 2") + Text("unheld")});
  ASSERT_FALSE(s.Write(Line("held 3")));
  internal::EndHold();
  EXPECT_EQ(Writes(), (std::vector<std::string>{Text("held 3"), Text("held by the other output")}));
}

// Held records do not wait for the hold's end once they fill the buffer, nor when the output is
// synced (a fatal record's way out), closed or destroyed.
TEST_F(HeldTest, HeldRecordsLeaveEarlyWhenTheBufferFillsOrTheOutputSyncsOrEnds) {
  const std::string big(6000, 'x');
  struct Case {
    const char* name;
    int records;  // of big
    std::function<void(std::unique_ptr<Syncer>&)> then;
    size_t writes;  // before the hold ends
  };
  const Case cases[] = {
      {"under the buffer", 2, [](auto&) {}, 0},
      {"the buffer filled", 3, [](auto&) {}, 1},
      {"synced", 1, [](auto& s) { ASSERT_FALSE(s->Sync()); }, 1},
      {"closed", 1, [](auto& s) { ASSERT_FALSE(s->Close()); }, 1},
      {"destroyed", 1, [](auto& s) { s.reset(); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::dup(fds_[0]);  // Close points its descriptor at /dev/null
    auto s = std::make_unique<Syncer>(Options{.fd = fd, .color = false});
    internal::BeginHold();
    for (int i = 0; i < c.records; ++i) ASSERT_FALSE(s->Write(Line(big)));
    c.then(s);
    std::vector<std::string> early = Writes();
    internal::EndHold();
    std::vector<std::string> late = Writes();
    ASSERT_EQ(early.size(), c.writes);
    std::string all;
    for (const auto& w : early) all += w;
    for (const auto& w : late) all += w;
    std::string want;
    for (int i = 0; i < c.records; ++i) want += Text(big);
    EXPECT_EQ(all, want);
    EXPECT_EQ(late.size(), c.writes == 0 ? 1u : 0u);
    s.reset();
    ::close(fd);
  }
}

// A process that exits while a thread still holds records writes them; a forked child that exits
// leaves its parent's held records to the parent, so none is written twice.
TEST_F(ConsoleTest, HeldRecordsAreWrittenOnceWhenTheProcessExits) {
  auto s = std::make_shared<Syncer>(Options{.fd = fd_, .color = false});
  internal::BeginHold();
  ASSERT_FALSE(s->Write(Record("info")));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::exit(0);  // the parent's held record came along in the copy
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(ReadAll(fd_), "");

  const pid_t exiting = ::fork();
  ASSERT_GE(exiting, 0);
  if (exiting == 0) {
    // A process of its own: its output holds a record and the process ends inside the hold.
    auto own = std::make_shared<Syncer>(Options{.fd = fd_, .color = false});
    (void)own->Write(Record("warn"));
    std::exit(0);
  }
  ASSERT_EQ(::waitpid(exiting, &status, 0), exiting);
  const std::string info = "INFO[2024/03/09 14:05:07.004211] a.cc:1 go:3 hi\n";
  const std::string warn = "WARN[2024/03/09 14:05:07.004211] a.cc:1 go:3 hi\n";
  EXPECT_EQ(ReadAll(fd_), warn);
  internal::EndHold();
  EXPECT_EQ(ReadAll(fd_), warn + info);
}

}  // namespace
}  // namespace tarn::log::console
