// Runs container_child as a separate process: the container's life ends in signals, pid files
// and process exit, which a test can only watch from outside.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarn/utils/xbox/xbox.h"
#include "tarn/utils/xfile/xfile.h"
#include "testing/support/paths.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  auto [data, err] = tarn::xfile::ReadFile(p.string());
  return err ? std::string() : data;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The child's steps in order, each with its steady-clock time in milliseconds.
struct Events {
  std::vector<std::string> names;
  std::map<std::string, int64_t> at;

  bool Has(const std::string& e) const { return at.count(e) != 0; }
  size_t Index(const std::string& e) const {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == e) return i;
    }
    return names.size();
  }
};

class Child {
 public:
  Child(const std::string& scenario, const std::string& settings) {
    char tmpl[] = "/tmp/tarn_container_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "etc");
    EXPECT_FALSE(tarn::xfile::WriteFile((dir_ / "etc" / "etc.json").string(), settings));
    std::vector<std::string> args = {tarn::testenv::BuildPath(TARN_CONTAINER_CHILD),
                                     "--etc",
                                     (dir_ / "etc").string(),
                                     "--events",
                                     (dir_ / "events").string(),
                                     "--scenario",
                                     scenario};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = (dir_ / "stdout").string();
    const std::string err = (dir_ / "stderr").string();
    const std::string cwd = dir_.string();

    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::dup2(o, STDOUT_FILENO);
      ::dup2(e, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }

  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  pid_t pid() const { return pid_; }
  const fs::path& dir() const { return dir_; }
  std::string Stdout() const { return Read(dir_ / "stdout"); }
  std::string Stderr() const { return Read(dir_ / "stderr"); }

  Events ReadEvents() const {
    Events ev;
    std::istringstream in(Read(dir_ / "events"));
    std::string line;
    while (std::getline(in, line)) {
      auto sp = line.rfind(' ');
      std::string name = line.substr(0, sp);
      ev.names.push_back(name);
      ev.at[name] = std::stoll(line.substr(sp + 1));
    }
    return ev;
  }

  // Waits (at most 30 s) until the child has recorded the event.
  bool WaitEvent(const std::string& e) const {
    for (int i = 0; i < 3000; ++i) {
      if (ReadEvents().Has(e)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits (at most 30 s) for the child to end; its wait status, or -1 when it did not end.
  int Wait() {
    for (int i = 0; i < 3000; ++i) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

void ExpectExitedCleanly(int status, const Child& c) {
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << c.Stderr();
  EXPECT_EQ(WEXITSTATUS(status), 0) << c.Stderr();
}

TEST(Container, SigtermClosesThenDestroysInParallelAndTheWholeStopKeepsItsBound) {
  Child c("shutdown", R"({"shutdownMaxWaitTime": "2s", "pid": "run/deeper/child.pid",
                         "log": {"terminals": ["console"]}})");
  // Sent while Start still runs and a pool worker exists: Boot's mask keeps it pending for the
  // container instead of letting it end the process.
  ASSERT_TRUE(c.WaitEvent("start b"));
  ASSERT_EQ(::kill(c.pid(), SIGTERM), 0);
  int status = c.Wait();
  ExpectExitedCleanly(status, c);

  Events ev = c.ReadEvents();
  // Init of all, then Start of all, in the order added.
  ASSERT_GE(ev.names.size(), 5u);
  EXPECT_EQ(
      std::vector<std::string>(ev.names.begin(), ev.names.begin() + 6),
      (std::vector<std::string>{"ready", "init a", "init b", "start a", "start b", "pending"}));
  // a's Close ends only once b's Close is under way: the two ran together.
  ASSERT_TRUE(ev.Has("close-begin b"));
  ASSERT_TRUE(ev.Has("close-end a"));
  EXPECT_FALSE(ev.Has("close-end b"));
  // The hung Close held the container for the bound less the destroy's share (a fifth), the hung
  // Destroy for what was left of the bound: the whole stop kept the bound, not 5 s more. The bound
  // runs from the signal's taking, which follows "pending": measured from there the phases are
  // at least their shares however late a thread of the child ran (1 ms for the rounding to ms).
  ASSERT_TRUE(ev.Has("destroy-begin b"));
  ASSERT_TRUE(ev.Has("destroy-end a"));
  ASSERT_TRUE(ev.Has("served"));
  EXPECT_FALSE(ev.Has("destroy-end b"));
  // Serve says so, for the program to end without destroying what b's calls still use.
  EXPECT_TRUE(ev.Has("left-running"));
  EXPECT_LT(ev.Index("close-end a"), ev.Index("destroy-begin a"));
  EXPECT_GE(ev.at["destroy-begin a"] - ev.at["pending"], 1600 - 1);
  EXPECT_GE(ev.at["served"] - ev.at["pending"], 2000 - 1);
  // Ended with the bound, not 5 s of destroy after it (a loaded machine may add a little).
  EXPECT_LT(ev.at["served"] - ev.at["close-begin a"], 3500);
  // What it still waited for is said once, for each phase.
  const std::string out = c.Stdout();
  for (const char* line : {"container: close of b still running after 1.6s; destroying within",
                           "container: destroy of b still running after"}) {
    EXPECT_EQ(Count(out, line), 1u) << line << "\n" << out;
  }

  // The pid file holds only the decimal pid; its missing directories were made.
  EXPECT_EQ(Read(c.dir() / "run" / "deeper" / "child.pid"), std::to_string(c.pid()));
  EXPECT_THAT(c.Stdout(), HasSubstr("process got signal terminated, container will close"));
}

TEST(Container, BannerBoxesAreExact) {
  Child c("once", R"({"log": {"terminals": ["file"]}})");
  ExpectExitedCleanly(c.Wait(), c);
  const std::string out = c.Stdout();

  const std::string framework =
      "\n" +
      tarn::xbox::Box("", std::vector<std::string>{"[Website] vqserver", "[Version] v2.4.2"});
  ASSERT_EQ(out.substr(0, framework.size()), framework);

  // The Global box, with the time line checked by shape.
  std::vector<std::string> lines;
  std::istringstream in(out.substr(framework.size()));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 5u);
  std::vector<std::string> want = {"PID: " + std::to_string(c.pid()), "Mode: debug", "Time: "};
  std::istringstream box(tarn::xbox::Box("Global", want));
  std::vector<std::string> want_lines;
  for (std::string l; std::getline(box, l);) want_lines.push_back(l);
  EXPECT_EQ(lines[0], want_lines[0]);
  EXPECT_EQ(lines[1], want_lines[1]);
  EXPECT_EQ(lines[2], want_lines[2]);
  EXPECT_EQ(lines[4], want_lines[4]);
  EXPECT_EQ(tarn::xbox::Width(lines[3]), tarn::xbox::kWidth);
  EXPECT_TRUE(std::regex_match(
      lines[3],
      std::regex(R"(\| Time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])? [+-]\d{4} \S+ *\|)")))
      << lines[3];
}

TEST(Container, OnceRunsEveryStepWithoutASignal) {
  Child c("once", R"({"log": {"terminals": ["console"]}})");
  ExpectExitedCleanly(c.Wait(), c);
  Events ev = c.ReadEvents();
  ASSERT_EQ(ev.names.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(ev.names.begin(), ev.names.begin() + 5),
            (std::vector<std::string>{"ready", "init a", "init b", "start a", "start b"}));
  for (const char* n : {"a", "b"}) {
    SCOPED_TRACE(n);
    const std::string s = n;
    EXPECT_LT(ev.Index("close-end " + s), ev.Index("destroy-begin a"));
    EXPECT_LT(ev.Index("close-end " + s), ev.Index("destroy-begin b"));
    EXPECT_LT(ev.Index("destroy-end " + s), ev.Index("served"));
  }
  EXPECT_EQ(ev.names.back(), "served");
  EXPECT_THAT(c.Stdout(), Not(HasSubstr("container will close")));
}

TEST(Container, WithoutComponentsItStillWaitsForASignalAndShutsDown) {
  Child c("empty", R"({"log": {"terminals": ["console"]}})");
  ASSERT_TRUE(c.WaitEvent("ready"));
  ASSERT_EQ(::kill(c.pid(), SIGINT), 0);
  ExpectExitedCleanly(c.Wait(), c);
  EXPECT_TRUE(c.ReadEvents().Has("served"));
  EXPECT_THAT(c.Stdout(), HasSubstr("process got signal interrupt, container will close"));
}

TEST(Container, AnUnwritablePidFileEndsTheProcessBeforeAnyInit) {
  // The pid file's directory would have to be made inside a regular file.
  Child c("once", R"({"pid": "etc/etc.json/child.pid", "log": {"terminals": ["console"]}})");
  int status = c.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(c.Stdout(), HasSubstr("pid save failed: "));
  EXPECT_EQ(c.ReadEvents().names, std::vector<std::string>{"ready"});
}

TEST(Container, ASecondSignalDuringShutdownEndsTheProcessAtOnce) {
  // No bound: the hung Close would hold the container for ever.
  Child c("hang", R"({"log": {"terminals": ["console"]}})");
  ASSERT_TRUE(c.WaitEvent("start b"));
  ASSERT_EQ(::kill(c.pid(), SIGTERM), 0);
  ASSERT_TRUE(c.WaitEvent("close-begin a"));
  ASSERT_TRUE(c.WaitEvent("close-begin b"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(c.ReadEvents().Has("destroy-begin a"));  // still waiting on the closes
  ASSERT_EQ(::kill(c.pid(), SIGINT), 0);
  int status = c.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status << "\n" << c.Stderr();
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_FALSE(c.ReadEvents().Has("served"));
}

}  // namespace
