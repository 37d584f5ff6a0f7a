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
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarn/utils/xbox/xbox.h"
#include "tarn/utils/xfile/xfile.h"
#include "testing/support/eventually.h"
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
  // out: a descriptor for the child's standard output; by default a file of its folder. prepare
  // adds to the settings folder before the child starts.
  Child(const std::string& scenario, const std::string& settings, int out_fd = -1,
        const std::function<void(const fs::path& etc)>& prepare = {}) {
    char tmpl[] = "/tmp/tarn_container_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "etc");
    EXPECT_FALSE(tarn::xfile::WriteFile((dir_ / "etc" / "etc.json").string(), settings));
    if (prepare) prepare(dir_ / "etc");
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
      int o = out_fd >= 0 ? out_fd : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
  // Rewrites the child's settings file, as an operator edits it while the program serves.
  void Settings(const std::string& settings) const {
    EXPECT_FALSE(tarn::xfile::WriteFile((dir_ / "etc" / "etc.json").string(), settings));
  }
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

  // Waits (at most 30 s) until the child's standard output holds part.
  bool WaitStdout(const std::string& part) const {
    for (int i = 0; i < 3000; ++i) {
      if (Stdout().find(part) != std::string::npos) return true;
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

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(Container, SigtermClosesThenDestroysInParallelAndTheWholeStopKeepsItsBound) {
  Child c("shutdown", R"({"shutdownMaxWaitTime": "2s", "pid": "run/deeper/child.pid",
                         "log": {"terminals": ["console"]}})");
  // Sent while Start still runs and a pool worker exists: the signal is taken (the pool's thread
  // does not end the process with it), and the stop's bound runs from it.
  ASSERT_TRUE(c.WaitEvent("start b"));
  const int64_t sent = SteadyMs();
  ASSERT_EQ(::kill(c.pid(), SIGTERM), 0);
  int status = c.Wait();
  ExpectExitedCleanly(status, c);

  Events ev = c.ReadEvents();
  // Init of all, then Start of all, in the order added.
  ASSERT_GE(ev.names.size(), 6u);
  EXPECT_EQ(
      std::vector<std::string>(ev.names.begin(), ev.names.begin() + 6),
      (std::vector<std::string>{"ready", "init a", "init b", "start a", "start b", "stopping"}));
  // a's Close ends only once b's Close is under way: the two ran together.
  ASSERT_TRUE(ev.Has("close-begin b"));
  ASSERT_TRUE(ev.Has("close-end a"));
  EXPECT_FALSE(ev.Has("close-end b"));
  // The hung Close held the container for the bound less the destroy's share (a fifth), the hung
  // Destroy for what was left of the bound: the whole stop kept the bound, not 5 s more. The bound
  // runs from the signal's taking, which follows its sending: measured from there the phases are
  // at least their shares however late a thread of the child ran (1 ms for the rounding to ms).
  ASSERT_TRUE(ev.Has("destroy-begin b"));
  ASSERT_TRUE(ev.Has("destroy-end a"));
  ASSERT_TRUE(ev.Has("served"));
  EXPECT_FALSE(ev.Has("destroy-end b"));
  // Serve says so, for the program to end without destroying what b's calls still use.
  EXPECT_TRUE(ev.Has("left-running"));
  EXPECT_LT(ev.Index("close-end a"), ev.Index("destroy-begin a"));
  EXPECT_GE(ev.at["destroy-begin a"] - sent, 1600 - 1);
  EXPECT_GE(ev.at["served"] - sent, 2000 - 1);
  // Ended with the bound, not 5 s of destroy after it (a loaded machine may add a little).
  EXPECT_LT(ev.at["served"] - sent, 3500);
  // What it still waited for is said once, for each phase.
  const std::string out = c.Stdout();
  for (const char* line : {"container: close of b still running after 1.6s; destroying within",
                           "container: destroy of b still running after"}) {
    EXPECT_EQ(Count(out, line), 1u) << line << "\n" << out;
  }

  // The pid file holds only the decimal pid; its missing directories were made.
  EXPECT_EQ(Read(c.dir() / "run" / "deeper" / "child.pid"), std::to_string(c.pid()));
  EXPECT_EQ(Count(out, "process got signal terminated, container will close"), 1u) << out;
}

// A SIGTERM while a component's start never ends (it waits on a peer that does not answer) ends
// the process within the stop's bound, counted from the signal, with status 0 and a line that
// says the start was left running.
TEST(Container, ASigtermDuringAStartThatNeverEndsEndsTheProcessWithinTheBound) {
  Child c("hang-start", R"({"shutdownMaxWaitTime": "1s", "log": {"terminals": ["console"]}})");
  ASSERT_TRUE(c.WaitEvent("start b"));
  const int64_t sent = SteadyMs();
  ASSERT_EQ(::kill(c.pid(), SIGTERM), 0);
  int status = c.Wait();
  ASSERT_NE(status, -1) << "the process did not end\n" << c.Stdout();
  ExpectExitedCleanly(status, c);
  EXPECT_GE(SteadyMs() - sent, 1000 - 1);
  const std::string out = c.Stdout();
  EXPECT_EQ(Count(out, "process got signal terminated, container will close"), 1u) << out;
  EXPECT_THAT(out, HasSubstr("container: the start still runs at the end of the shutdown bound "
                             "1s; the process ends without it"));
  // No component was closed under a start still running.
  EXPECT_FALSE(c.ReadEvents().Has("close-begin a"));
}

// The standard output is a pipe nobody reads, already full when the program starts (a small pipe
// and one of the usual size): the banner and the boxes do not hold the start, the program serves,
// and a SIGTERM ends it within its bound.
TEST(Container, AFullPipeAsTheOutputHoldsNeitherTheStartNorTheStop) {
  for (int size : {4096, 65536}) {
    SCOPED_TRACE(size);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, size), size);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, 0);
    Child c("plain", R"({"shutdownMaxWaitTime": "2s", "log": {"terminals": ["console"]}})", fds[1]);
    ::close(fds[1]);
    EXPECT_TRUE(c.WaitEvent("start b"));
    ASSERT_EQ(::kill(c.pid(), SIGTERM), 0);
    int status = c.Wait();
    ASSERT_NE(status, -1) << "the process did not end";
    ExpectExitedCleanly(status, c);
    EXPECT_TRUE(c.ReadEvents().Has("served"));
    ::close(fds[0]);
  }
}

// The stop's bound holds whatever a thread does: a stop held past it by what no phase bounds (a
// join of a thread that waits on a file, in the program's own last wait) ends the process a short
// grace after the bound, with status 0 and a line that says so.
TEST(Container, AStopHeldPastItsBoundEndsTheProcessAtTheBound) {
  Child c("stuck-end", R"({"shutdownMaxWaitTime": "1s", "log": {"terminals": ["console"]}})");
  ASSERT_TRUE(c.WaitEvent("start b"));
  const int64_t sent = SteadyMs();
  ASSERT_EQ(::kill(c.pid(), SIGTERM), 0);
  const int status = c.Wait();
  ASSERT_NE(status, -1) << "the stop did not end\n" << c.Stdout();
  ExpectExitedCleanly(status, c);
  // The bound and the grace, measured from the signal's taking, which follows its sending.
  EXPECT_GE(SteadyMs() - sent, 2000 - 1);
  EXPECT_TRUE(c.ReadEvents().Has("stuck"));
  EXPECT_THAT(c.Stdout(), HasSubstr("container: the stop still runs 1s after the end of the "
                                    "shutdown bound 1s; the process ends without it"));
}

// A running program whose stop bound is edited to a value it does not take (one that does not read,
// or a negative one, which would remove the bound) keeps the bound in force: the edit is logged
// once, naming key and value, without a call stack, and a stop whose closes never end still ends
// within the bound.
TEST(Container, AStopBoundEditedToAValueItDoesNotTakeKeepsTheBoundInForce) {
  const struct {
    const char* value;
    const char* why;
  } cases[] = {{"soon", "not a duration"}, {"-1s", "out of range"}};
  for (const auto& e : cases) {
    SCOPED_TRACE(e.value);
    Child c("hang", R"({"shutdownMaxWaitTime": "2s", "log": {"terminals": ["console"]}})");
    ASSERT_TRUE(c.WaitEvent("start b"));
    c.Settings(std::string(R"({"shutdownMaxWaitTime": ")") + e.value +
               R"(", "log": {"terminals": ["console"]}})");
    const std::string told = std::string("setting etc.shutdownMaxWaitTime = \"") + e.value +
                             "\" (" + e.why +
                             R"() cannot be read; it keeps the value in force "2s")";
    EXPECT_TRUE(c.WaitStdout(told)) << c.Stdout();
    ASSERT_EQ(::kill(c.pid(), SIGTERM), 0);
    int status = c.Wait();
    ASSERT_NE(status, -1) << "the stop is unbounded\n" << c.Stdout();
    ExpectExitedCleanly(status, c);
    const std::string out = c.Stdout();
    EXPECT_EQ(Count(out, told), 1u) << out;
    EXPECT_THAT(out, Not(HasSubstr("Stack:")));
    EXPECT_THAT(out, HasSubstr("container: close of a, b still running at the end of the shutdown "
                               "bound 2s"));
  }
}

// Signals other than the four that stop a program end nothing: a hangup, the user signals, a
// broken pipe or an alarm leave it serving, and a SIGTERM after them stops it as usual.
TEST(Container, OtherSignalsLeaveTheProgramServing) {
  Child c("plain", R"({"shutdownMaxWaitTime": "2s", "log": {"terminals": ["console"]}})");
  ASSERT_TRUE(c.WaitEvent("start b"));
  for (int sig : {SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM}) ASSERT_EQ(::kill(c.pid(), sig), 0);
  // Sent last: a signal of a lower number that ended the process is taken before it.
  ASSERT_EQ(::kill(c.pid(), SIGTERM), 0);
  ExpectExitedCleanly(c.Wait(), c);
  EXPECT_TRUE(c.ReadEvents().Has("served"));
  EXPECT_EQ(Count(c.Stdout(), "container will close"), 1u) << c.Stdout();
}

// A write to a pipe or a socket whose reader is gone fails: it never ends the program, whichever
// code writes (a library writing to its socket without asking the system to spare the signal).
TEST(Container, AWriteThatFindsNoReaderFailsWithoutEndingTheProgram) {
  Child c("broken-pipes", R"({"shutdownMaxWaitTime": "2s", "log": {"terminals": ["console"]}})");
  ASSERT_TRUE(c.WaitEvent("start b"));
  ASSERT_EQ(::kill(c.pid(), SIGTERM), 0);
  ExpectExitedCleanly(c.Wait(), c);
  const Events ev = c.ReadEvents();
  EXPECT_TRUE(ev.Has("pipe EPIPE"));
  EXPECT_TRUE(ev.Has("socket EPIPE"));
  EXPECT_TRUE(ev.Has("served"));
}

// The standard output is a pipe whose reader goes away while the program serves (a `| tee` or a
// log shipper that ended): the lines written to it from then on are lost, the program serves on,
// and a SIGTERM stops it through its stop, whose lines reach the log file.
TEST(Container, AnOutputWhoseReaderLeftCostsItsLinesNotTheProgram) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Child c("plain", R"({"shutdownMaxWaitTime": "2s",
                       "log": {"terminals": ["console", "file"], "file": {"path": "logs/child.log"}}})",
          fds[1]);
  ::close(fds[1]);
  ASSERT_TRUE(c.WaitEvent("start b"));
  ::close(fds[0]);
  const fs::path log = c.dir() / "logs" / ("child-" + std::to_string(c.pid()) + ".log");
  // A line written while it serves: an edit it tells of.
  c.Settings(R"({"shutdownMaxWaitTime": "soon",
                 "log": {"terminals": ["console", "file"], "file": {"path": "logs/child.log"}}})");
  EXPECT_TRUE(tarn::testenv::Eventually([&] {
    return Read(log).find("etc.shutdownMaxWaitTime = \"soon\"") != std::string::npos;
  })) << Read(log);
  ASSERT_EQ(::kill(c.pid(), SIGTERM), 0);
  ExpectExitedCleanly(c.Wait(), c);
  EXPECT_TRUE(c.ReadEvents().Has("served"));
  EXPECT_THAT(Read(log), HasSubstr("process got signal terminated, container will close"));
}

// Settings files are read only when they are regular files of a bounded size. One replaced while
// the program serves by a named pipe (whose opening would wait for a writer) or by a 200 MB file
// is passed over, told once: the settings it gave stay, later edits are taken, and the stop keeps
// its bound.
TEST(Container, ASettingsFileThatCannotBeReadAtOnceHoldsNeitherTheProgramNorItsStop) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"200 MB",
       [](const fs::path& p) {
         // Many small values: what takes a decoder long.
         std::string big = "{\"pad\": [";
         big.reserve(200u << 20);
         while (big.size() < (200u << 20)) big += "1,2,3,4,5,6,7,8,9,";
         big += "0]}";
         ASSERT_FALSE(tarn::xfile::WriteFile(p.string(), big));
       }},
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(e.name);
    Child c("plain", R"({"shutdownMaxWaitTime": "2s", "log": {"terminals": ["console"]}})");
    ASSERT_TRUE(c.WaitEvent("start b"));
    const fs::path extra = c.dir() / "etc" / "extra.json";
    ASSERT_FALSE(tarn::xfile::WriteFile(extra.string(), R"({"a": 1})"));
    // Made outside the settings folder, then moved over the file at once.
    const fs::path made = c.dir() / "made";
    e.make(made);
    ASSERT_EQ(::rename(made.c_str(), extra.c_str()), 0);
    EXPECT_TRUE(c.WaitStdout("extra.json changed but cannot be read")) << c.Stdout();
    // An edit after it is taken: the watcher did not stop at the file.
    c.Settings(R"({"shutdownMaxWaitTime": "soon", "log": {"terminals": ["console"]}})");
    EXPECT_TRUE(c.WaitStdout("setting etc.shutdownMaxWaitTime = \"soon\"")) << c.Stdout();
    const int64_t sent = SteadyMs();
    ASSERT_EQ(::kill(c.pid(), SIGTERM), 0);
    const int status = c.Wait();
    ASSERT_NE(status, -1) << "the stop did not end\n" << c.Stdout();
    ExpectExitedCleanly(status, c);
    // The bound and the last lines' grace, with a margin for a loaded machine.
    EXPECT_LT(SteadyMs() - sent, 6000);
    if (::access(extra.c_str(), F_OK) == 0) ::unlink(extra.c_str());
  }
}

// A named pipe in the settings folder at the start: the start stops, naming it, rather than wait
// for a writer it may never have (where not even a SIGTERM could end it).
TEST(Container, ANamedPipeAmongTheSettingsStopsTheStart) {
  Child c("plain", R"({"shutdownMaxWaitTime": "2s", "log": {"terminals": ["console"]}})", -1,
          [](const fs::path& etc) { ASSERT_EQ(::mkfifo((etc / "extra.json").c_str(), 0644), 0); });
  int status = c.Wait();
  if (status == -1) {
    // Stuck at the start: a SIGTERM must end it within the bound.
    ASSERT_EQ(::kill(c.pid(), SIGTERM), 0);
    status = c.Wait();
    FAIL() << "the start waited for the pipe; after a SIGTERM: " << status << "\n" << c.Stdout();
  }
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << c.Stdout();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_THAT(c.Stdout(), HasSubstr("extra.json: not a regular file"));
  EXPECT_EQ(c.ReadEvents().names, std::vector<std::string>{});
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
