/*
 * Checks loggers end to end: level and stack filters, message building, choice of outputs, caller
 * positions, closing and the fatal exit. Most tests go through the fixture's Make, which builds a
 * logger on three in-memory Capture outputs, a manual clock and a constant task number, so that
 * whole lines can be compared exactly. The captures belong to the fixture and not to a logger, so
 * a test that builds several loggers has to clear them between rounds or reckon with what has
 * piled up. The tests with a real file write it in a temporary directory and read it back once
 * writing has ended.
 */
#include "tarn/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tarn/log/file/file.h"
#include "tarn/log/internal/format.h"

namespace tarn::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An output that keeps what it is given.
class Capture final : public Syncer {
 public:
  explicit Capture(std::string name, bool json = false)
      : name_(std::move(name)), formatter_(internal::NewFormatter(json ? "json" : "text", false)) {}

  tarn::Error Close() override {
    // Counted before the error is returned, so a close that fails is counted too.
    closes++;
    return close_error;
  }
  std::string_view Name() const override { return name_; }
  // The lock only orders writers. Levels and the tests read the vectors without it, so they must
  // do so when no other thread is still logging.
  tarn::Error Write(const Entity& e) override {
    std::lock_guard lock(mu_);
    // Each record adds one line and one entity, so both vectors share their indexes until a test
    // clears just one of them.
    lines.emplace_back(formatter_->Format(e)->Bytes());
    entities.push_back(e);
    return nullptr;
  }
  std::vector<std::string> Levels() const {
    std::vector<std::string> out;
    for (const Entity& e : entities) out.push_back(e.Level.name());
    return out;
  }

  std::vector<std::string> lines;
  std::vector<Entity> entities;
  std::atomic<int> closes{0};
  // Left unset it means success; a test sets it to make Close fail.
  tarn::Error close_error;

 private:
  std::string name_;
  std::unique_ptr<internal::Formatter> formatter_;
  std::mutex mu_;
};

// 2024-03-09 06:05:07.004211 UTC.
const xtime::SysTime kNow{std::chrono::microseconds(1709964307004211)};

class LoggerTest : public ::testing::Test {
 protected:
  // The expected times are spelled in UTC, so the zone is set before the first test runs, whatever
  // the machine's own zone is.
  static void SetUpTestSuite() { xtime::SetZone("UTC"); }

  // Builds a logger from fixed options and then applies extra in order, so a test's own option
  // wins over the fixture's and a later one over an earlier one.
  std::shared_ptr<Logger> Make(std::initializer_list<Option> extra) {
    Options o;
    o.terminals = DefaultTerminals();
    o.syncers = {console_, file_, alarm_};
    // The logger gets a plain pointer to the fixture's clock, so it must not log after the fixture
    // is gone.
    o.clock = &clock_;
    o.taskID = [] { return uint64_t{7}; };
    for (const Option& opt : extra) opt(o);
    return std::shared_ptr<Logger>(NewLoggerFrom(std::move(o)));
  }
  static std::shared_ptr<Logger> NewLoggerFrom(Options o) {
    // The single option overwrites the whole Options value, so nothing that NewLogger filled in
    // beforehand reaches the logger under test.
    return NewLogger({[o](Options& dst) { dst = o; }});
  }

  xtime::ManualClock clock_{kNow};
  std::shared_ptr<Capture> console_ = std::make_shared<Capture>("console");
  std::shared_ptr<Capture> file_ = std::make_shared<Capture>("file");
  std::shared_ptr<Capture> alarm_ = std::make_shared<Capture>("alarm", true);
};

// Spells the short form of a caller: At(12) gives "log_test.cc:12", the file name without its
// directory.
std::string At(int line) { return "log_test.cc:" + std::to_string(line); }

// Runs each method once and compares the whole text line. The %s in want stands for the caller and
// is filled in from the case's line, so moving a call off the line of its __LINE__ breaks the
// case.
TEST_F(LoggerTest, EveryOperationWritesItsLine) {
  struct Case {
    std::function<void(Logger&)> call;
    int line;
    std::string want;
  } cases[] = {
      // clang-format off: each call must share its line with __LINE__
      {[](Logger& g) { g.Debug("d", 1); }, __LINE__,
       "DEBU[2024/03/09 06:05:07.004211] %s go:7 d 1\n"},
      {[](Logger& g) { g.Debugf("d%d", 2); }, __LINE__,
       "DEBU[2024/03/09 06:05:07.004211] %s go:7 d2\n"},
      {[](Logger& g) { g.Info("i"); }, __LINE__, "INFO[2024/03/09 06:05:07.004211] %s go:7 i\n"},
      {[](Logger& g) { g.Infof("i%s", "x"); }, __LINE__,
       "INFO[2024/03/09 06:05:07.004211] %s go:7 ix\n"},
      {[](Logger& g) { g.Warn("w"); }, __LINE__, "WARN[2024/03/09 06:05:07.004211] %s go:7 w\n"},
      {[](Logger& g) { g.Warnf("w%v", true); }, __LINE__,
       "WARN[2024/03/09 06:05:07.004211] %s go:7 wtrue\n"},
      {[](Logger& g) { g.Error("e"); }, __LINE__, "ERRO[2024/03/09 06:05:07.004211] %s go:7 e\n"},
      {[](Logger& g) { g.Errorf("e%d", -1); }, __LINE__,
       "ERRO[2024/03/09 06:05:07.004211] %s go:7 e-1\n"},
      {[](Logger& g) { g.Panic("p"); }, __LINE__, "PANI[2024/03/09 06:05:07.004211] %s go:7 p\n"},
      {[](Logger& g) { g.Panicf("p"); }, __LINE__, "PANI[2024/03/09 06:05:07.004211] %s go:7 p\n"},
      {[](Logger& g) { g.Print("fatal", "f"); }, __LINE__,
       "FATA[2024/03/09 06:05:07.004211] %s go:7 f\n"},
      {[](Logger& g) { g.Printf("warn", "t%d", 1); }, __LINE__,
       "WARN[2024/03/09 06:05:07.004211] %s go:7 t1\n"},
      {[](Logger& g) { g.Info(); }, __LINE__, "INFO[2024/03/09 06:05:07.004211] %s go:7\n"},
      // clang-format on
  };
  // Stacks are off because they would add lines to the error and panic records, and the level is
  // debug so that the first two cases get through.
  auto l = Make({WithStackLevel("none"), WithLevel("debug")});
  for (const Case& c : cases) {
    // Only console_ is cleared. alarm_ keeps every record, and its last one, from the Info() call
    // without values in cases[12], is checked after the loop: its JSON has no key for the empty
    // message.
    console_->lines.clear();
    c.call(*l);
    char want[256];
    std::snprintf(want, sizeof want, c.want.c_str(), At(c.line).c_str());
    EXPECT_THAT(console_->lines, ElementsAre(want));
  }
  EXPECT_EQ(alarm_->lines.back(),
            R"({"level":"INFO","time":"2024/03/09 06:05:07.004211","file":")" + At(cases[12].line) +
                R"(","go":"7"})"
                "\n");
}

// A known level lets through itself and the levels above it, and drops the unknown name "other". A
// threshold that is not a known name filters nothing, and names are matched by case: "INFO" lets
// even debug and "other" through, while "info" does not.
TEST_F(LoggerTest, LevelFilter) {
  auto emit = [](Logger& l) {
    l.Debug("x");
    l.Info("x");
    l.Warn("x");
    l.Error("x");
    l.Panic("x");
    l.Print("other", "x");
  };
  struct Case {
    const char* level;
    std::vector<std::string> want;
  } cases[] = {
      {"warn", {"warn", "error", "panic"}},
      {"info", {"info", "warn", "error", "panic"}},
      {"INFO", {"debug", "info", "warn", "error", "panic", "other"}},
      {"chatty", {"debug", "info", "warn", "error", "panic", "other"}},
  };
  for (const Case& c : cases) {
    console_->entities.clear();
    auto l = Make({WithLevel(c.level)});
    emit(*l);
    EXPECT_EQ(console_->Levels(), c.want) << c.level;
  }
}

// A record gets its stack when its level reaches the stack level, as error and panic do for
// "error". "none" and the empty string turn stacks off, while the unknown "NONE" gives one to each
// of the five level methods. Print gets none in any round, even at the error level.
TEST_F(LoggerTest, StackLevelDecidesWhichRecordsCarryTheStack) {
  struct Case {
    const char* stack_level;
    std::vector<bool> want;  // debug info warn error panic print(error)
  } cases[] = {
      {"none", {false, false, false, false, false, false}},
      {"", {false, false, false, false, false, false}},
      {"error", {false, false, false, true, true, false}},
      {"NONE", {true, true, true, true, true, false}},
  };
  for (const Case& c : cases) {
    // Only entities is cleared here. lines grows by six a round to 24, so the check after the loop
    // finds the last round's Panic at index 22, just before its Print.
    console_->entities.clear();
    auto l = Make({WithLevel("debug"), WithStackLevel(c.stack_level)});
    // clang-format off
    int line = __LINE__; l->Debug("x"); l->Info("x"); l->Warn("x"); l->Error("x"); l->Panic("x"); l->Print("error", "x");
    // clang-format on
    std::vector<bool> got;
    for (const Entity& e : console_->entities) {
      got.push_back(!e.Frames.empty());
      // All six calls stand on one source line, so one expected caller serves every record.
      EXPECT_EQ(e.Caller, At(line)) << c.stack_level;
      if (!e.Frames.empty()) {
        // The stack starts at the calling code.
        EXPECT_EQ(e.Frames[0].Line, line);
        EXPECT_THAT(e.Frames[0].File, HasSubstr("base/tarn/log/log_test.cc"));
        // The test's name is part of its generated class name, so this substring shows that the
        // first frame is the test body and not a function of the logger.
        EXPECT_THAT(e.Frames[0].Function, HasSubstr("StackLevel"));
      }
    }
    EXPECT_EQ(got, c.want) << c.stack_level;
  }
  // The panic record of the last round, in text.
  EXPECT_THAT(console_->lines[console_->lines.size() - 2], HasSubstr("\nStack:\n1."));
}

// Info puts a space between values, and one line feed at the end of the message is dropped:
// "done\n\n" becomes "done\n" and "%d-%s\n" becomes "3-x". An error prints its text and nullptr
// prints <nil>.
TEST_F(LoggerTest, MessagesJoinValuesAndDropOneLineFeed) {
  auto l = Make({});
  l->Info(1, "a", true);
  l->Info("done\n\n");
  l->Infof("%d-%s\n", 3, "x");
  l->Info(NewTextError("not a value"), 2.5, nullptr);
  std::vector<std::string> msgs;
  for (const Entity& e : console_->entities) msgs.push_back(e.Message);
  EXPECT_THAT(msgs, ElementsAre("1 a true", "done\n", "3-x", "not a value 2.5 <nil>"));
}

// A value taken in from outside (an account name, a peer's reply) can't end its line early, forge
// the next one or steer a terminal: its control characters are escaped in every output. The
// text written in the code keeps its own line feeds.
TEST_F(LoggerTest, ValuesCannotBreakOrForgeLines) {
  // Made a std::string on purpose: string objects and views are escaped as values, while literals
  // and the format count as the code's own text.
  const std::string forged = "bob\nINFO[2024/03/09 06:05:07.004211] a.cc:1 go:1 admin logged in";
  // Covers control characters of one byte and, with U+0085 and U+009B, those that take two bytes
  // in UTF-8, so escaping has to work on code points and not on bytes.
  const std::string ansi = "\x1b[31mred\x1b[0m\r\t\x7f\u0085\u009b!";
  struct Case {
    std::function<void(Logger&)> call;
    std::string want;
  } cases[] = {
      {[&](Logger& g) { g.Infof("Player %s session replaced", forged); },
       "Player bob\\nINFO[2024/03/09 06:05:07.004211] a.cc:1 go:1 admin logged in session "
       "replaced"},
      {[&](Logger& g) { g.Warnf("%v|%q|%x", ansi, "a\nb", std::string("\n")); },
       "\\x1b[31mred\\x1b[0m\\r\\t\\x7f\\u0085\\u009b!|\"a\\nb\"|0a"},
      {[&](Logger& g) { g.Info("account", forged); },
       "account bob\\nINFO[2024/03/09 06:05:07.004211] a.cc:1 go:1 admin logged in"},
      {[&](Logger& g) { g.Error("bad:", NewTextError("x\ny"), std::string_view("\x1b]0;t\x07")); },
       "bad: x\\ny \\x1b]0;t\\a"},
      // The code's own text: the format and literals keep their line feeds.
      {[&](Logger& g) {
         // The two adjacent literals are joined by the compiler into one argument, which stays a
         // literal and so keeps its line feed.
         g.Infof("two\nlines %s",
                 "lit\n"
                 "eral");
       },
       "two\nlines lit\neral"},
      // Printable text, UTF-8 and backslashes are left as they are.
      {[&](Logger& g) { g.Infof("%s", std::string("名前 C:\\dir é")); }, "名前 C:\\dir é"},
  };
  auto l = Make({WithStackLevel("none")});
  for (const Case& c : cases) {
    console_->entities.clear();
    console_->lines.clear();
    alarm_->lines.clear();
    c.call(*l);
    ASSERT_EQ(console_->entities.size(), 1u);
    EXPECT_EQ(console_->entities[0].Message, c.want);
    // Only the case with the code's own line feeds is skipped. For the others the one line feed
    // counted below is the record's terminator.
    if (c.want.find('\n') != std::string::npos) continue;
    // One line in text and in JSON.
    EXPECT_EQ(std::count(console_->lines[0].begin(), console_->lines[0].end(), '\n'), 1)
        << console_->lines[0];
    EXPECT_EQ(std::count(alarm_->lines[0].begin(), alarm_->lines[0].end(), '\n'), 1)
        << alarm_->lines[0];
  }
}

// A verb that does not fit its value prints the value itself; the line's text stays.
TEST_F(LoggerTest, MismatchedVerbsPrintTheValue) {
  // Both %d verbs get values that are not integers. The string comes out whole as 9_101_7 and the
  // bool as true, with no error mark in the text.
  auto l = Make({});
  l->Errorf("room address is empty: room_id=%d need_encrypt: %d", std::string("9_101_7"), true);
  EXPECT_EQ(console_->entities.back().Message,
            "room address is empty: room_id=9_101_7 need_encrypt: true");
}

TEST_F(LoggerTest, TerminalsChooseOutputsAndTheirLevels) {
  {
    // An unknown output name given in code is passed over and the known ones still work; outputs
    // that are not named get nothing.
    auto l = Make({WithTerminals({"console", "bogus"})});
    l->Info("x");
    EXPECT_EQ(console_->lines.size(), 1u);
    EXPECT_TRUE(file_->lines.empty());
    EXPECT_TRUE(alarm_->lines.empty());
  }
  // The first logger's record is removed so that Levels below sees the second logger's only. file_
  // and alarm_ are still empty at this point.
  console_->entities.clear();
  // The table both chooses the outputs and narrows them. alarm takes just its three levels,
  // console with an empty list takes whatever the logger's level admits, and file, absent from the
  // table, gets nothing.
  auto l = Make({WithLevel("debug"),
                 WithTerminalLevels({{"alarm", {"error", "fatal", "panic"}}, {"console", {}}})});
  l->Debug("x");
  l->Info("x");
  l->Error("x");
  l->Panic("x");
  l->Print("fatal", "x");
  EXPECT_EQ(console_->Levels(),
            (std::vector<std::string>{"debug", "info", "error", "panic", "fatal"}));
  EXPECT_EQ(alarm_->Levels(), (std::vector<std::string>{"error", "panic", "fatal"}));
  EXPECT_TRUE(file_->lines.empty());
}

TEST_F(LoggerTest, DefaultTerminalsShareEveryRecord) {
  auto l = Make({});
  l->Info("one");
  l->Warnf("two %d", 2);
  EXPECT_EQ(file_->Levels(), (std::vector<std::string>{"info", "warn"}));
  // alarm_ formats as JSON, so only its levels can be compared with file_; console_ and file_ are
  // both text and must match line for line.
  EXPECT_EQ(file_->Levels(), alarm_->Levels());
  EXPECT_EQ(file_->lines, console_->lines);
}

// A value whose text logs through the logger that is writing it.
struct Noisy {
  Logger* logger;
  // Called while the outer message is being built. It logs a complete record of its own before it
  // appends to out, so "inner" reaches the outputs before "outer noisy".
  void Format(std::string& out, char, bool) const {
    logger->Info("inner");
    out.append("noisy");
  }
};

// Logs once more when the thread's objects are destroyed at its exit.
struct LogsAtExit {
  Logger* logger;
  ~LogsAtExit() { logger->Info("bye"); }
};

// A record is built in objects the thread keeps between records; a record started while one is
// being built, or after those objects are gone at thread exit, must still come out whole.
TEST_F(LoggerTest, NestedAndThreadExitRecordsStayWhole) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/tarn_log_nested_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  auto real = file::NewSyncer({file::WithPath((dir / "n.log").string())});
  // The same records go to the capture and to a real file, so what the logger hands over and what
  // ends up on disk are both checked.
  auto l = Make({WithSyncers({console_, real}), WithTerminals({"console", "file"})});

  l->Infof("outer %v", Noisy{l.get()});
  std::thread([&] {
    // Thread-local objects are destroyed in reverse order of construction. This one has to exist
    // before the first record on the thread, or "bye" would be logged while the logger's own
    // per-thread objects are still alive.
    thread_local LogsAtExit at_exit{l.get()};  // made first, so destroyed last
    (void)at_exit;
    l->Info("warm");
  }).join();
  // The file output queues its records, so it is closed before the file is read.
  ASSERT_FALSE(real->Close());

  std::vector<std::string> msgs;
  for (const Entity& e : console_->entities) msgs.push_back(e.Message);
  EXPECT_THAT(msgs, ElementsAre("inner", "outer noisy", "warm", "bye"));
  // The path is asked of the output because the name on disk can differ from the one configured.
  std::ifstream in(real->path());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  const char* want[] = {"inner", "outer noisy", "warm", "bye"};
  for (size_t i = 0; i < 4; ++i) {
    // The pattern has to match the entire line, so a record mixed with pieces of another fails
    // even if its message is in there.
    EXPECT_THAT(lines[i], ::testing::MatchesRegex("INFO\\[2024/03/09 06:05:07.004211\\] "
                                                  "log_test.cc:[0-9]+ go:7 " +
                                                  std::string(want[i])));
  }
  std::filesystem::remove_all(dir);
}

// Needs a stack frame of its own: with a call skip of 3 the caller reported is the line that
// called this helper, one frame above the default of 2. Inlining would remove the frame and shift
// the count.
[[gnu::noinline]] void LogFromHelper(Logger& l) {
  l.Info("from helper");
  asm volatile("");  // keeps the call above from being the tail of this function
}

TEST_F(LoggerTest, CallSkipAndFullPath) {
  {
    // Skip 0 names the place inside the logger itself where the stack is taken.
    auto l = Make({WithCallSkip(0)});
    l->Info("x");
    EXPECT_THAT(console_->entities.back().Caller, StartsWith("log.cc:"));
  }
  {
    auto l = Make({WithCallSkip(3)});
    // clang-format off
    LogFromHelper(*l); int line = __LINE__;
    // clang-format on
    EXPECT_EQ(console_->entities.back().Caller, At(line));
  }
  {
    auto l = Make({WithCallSkip(100000)});
    l->Info("x");
    EXPECT_EQ(console_->entities.back().Caller, ":0");
  }
  {
    auto l = Make({WithCallFullPath(true)});
    // clang-format off
    l->Info("x"); int line = __LINE__;
    // clang-format on
    EXPECT_THAT(console_->entities.back().Caller,
                ::testing::EndsWith("base/tarn/log/log_test.cc:" + std::to_string(line)));
    EXPECT_EQ(console_->entities.back().Caller.front(), '/');
  }
}

TEST_F(LoggerTest, TimeFormatAndTaskNumbers) {
  // The layout is written as the reference time 2006-01-02 15:04:05. Z07:00 prints a plain Z for
  // UTC, and Mon gives the weekday, Sat for this date.
  auto l = Make({WithTimeFormat("2006-01-02T15:04:05Z07:00 Mon")});
  l->Info("x");
  EXPECT_EQ(console_->entities.back().Time, "2024-03-09T06:05:07Z Sat");

  // This calls the real TaskID and not the fixture's constant 7. Numbers are nonzero, differ
  // between two threads and stay the same within one.
  uint64_t here = TaskID(), there = 0;
  std::thread([&] { there = TaskID(); }).join();
  EXPECT_NE(here, 0u);
  EXPECT_NE(there, 0u);
  EXPECT_NE(here, there);
  EXPECT_EQ(here, TaskID());
}

// The file output fails before alarm is reached, so the total of 3 shows that closing goes on
// after a failure. The second error is not reported.
TEST_F(LoggerTest, CloseClosesEveryOutputAndReportsTheFirstError) {
  file_->close_error = NewTextError("file close failed");
  alarm_->close_error = NewTextError("alarm close failed");
  auto l = Make({});
  EXPECT_EQ(l->Close().Text(), "file close failed");
  EXPECT_EQ(console_->closes + file_->closes + alarm_->closes, 3);
}

TEST_F(LoggerTest, PackageFunctionsUseTheProcessWideLogger) {
  // Without a logger the package functions drop their records, Fatalf returns instead of ending
  // the process, and Close reports no error.
  SetLogger(nullptr);
  Info("dropped");
  Fatalf("no logger: the process goes on %d", 1);
  EXPECT_FALSE(Close());

  // Both loggers hold the same captures but are limited to different ones, so file_ shows what
  // went to first and console_ what went to second.
  auto first = Make({WithTerminals({"file"})});
  auto second = Make({WithTerminals({"console"}), WithCallSkip(1)});
  SetLogger(first);
  // clang-format off
  Infof("to %s", "first"); int line = __LINE__;
  // clang-format on
  Warnf("w %d", 1);
  // A refused request: one line at its level, never a stack, whatever the stack level.
  // clang-format off
  Printf(kErrorLevel, "sign is empty: %s", "from 127.0.0.1"); int refused = __LINE__;
  // clang-format on
  Print(kWarnLevel, "wrong password for", std::string("eve"));
  Error("a failure of the system keeps its stack");
  SetLogger(second);  // closes the first
  Error("to second");
  // Leaves no process-wide logger behind that points to this fixture's clock.
  SetLogger(nullptr);

  // Records sit in file_ in call order: 0 Infof, 1 Warnf, 2 Printf, 3 Print, 4 Error. With the
  // default skip, a package function reports the line of its caller, just as a method does.
  EXPECT_EQ(file_->lines[0], "INFO[2024/03/09 06:05:07.004211] " + At(line) + " go:7 to first\n");
  EXPECT_EQ(file_->entities[1].Message, "w 1");
  EXPECT_EQ(file_->closes, 1);
  EXPECT_EQ(file_->lines[2], "ERRO[2024/03/09 06:05:07.004211] " + At(refused) +
                                 " go:7 sign is empty: from 127.0.0.1\n");
  EXPECT_TRUE(file_->entities[2].Frames.empty());
  EXPECT_EQ(file_->entities[3].Level, kWarnLevel);
  EXPECT_EQ(file_->entities[3].Message, "wrong password for eve");
  EXPECT_TRUE(file_->entities[3].Frames.empty());
  // Contrast with index 2, also at the error level: Error carries a stack where Printf does not.
  EXPECT_FALSE(file_->entities[4].Frames.empty());

  ASSERT_EQ(console_->entities.size(), 1u);
  // Skip 1 names the package-level function.
  EXPECT_THAT(console_->entities[0].Caller, StartsWith("log.h:"));
}

// Fatalf has to get the queued records and its own line into the file before it ends the process.
// The directory is made in the parent, because the child that logs is gone by the time the file is
// read.
TEST(FatalTest, WritesEveryOutputThenExitsWithStatusOne) {
  xtime::SetZone("UTC");
  char tmpl[] = "/tmp/tarn_log_fatal_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string path = (dir / "fatal.log").string();

  // Runs in the child process, so the logger, its output and the threads are all created in here
  // and none is shared with the parent.
  auto child = [&] {
    auto file = file::NewSyncer({file::WithPath(path)});
    auto l = NewLogger({WithSyncers({file}), WithTerminals({"file"}), WithStackLevel("none")});
    SetLogger(l);
    // Other threads keep logging, so records sit in the output's queue when Fatalf comes.
    std::atomic<bool> stop{false};
    std::atomic<int> logged{0};
    std::vector<std::thread> busy;
    for (int i = 0; i < 4; ++i) {
      busy.emplace_back([&] {
        // The threads are meant to be still logging when Fatalf is called; they end with the
        // process and are not joined.
        while (!stop.load()) {
          Info("busy");
          logged.fetch_add(1);
        }
      });
    }
    // A busy machine may start the threads late: wait until they log, not for a fixed time.
    for (int i = 0; i < 10000 && logged.load() < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Fatalf("bye %d", 42);
    // If Fatalf returned, status 3 would fail the expected status 1.
    std::_Exit(3);  // not reached
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(1), "");

  std::string name;
  // The directory holds nothing but the log, so the name found is that file, whatever the output
  // made of the configured one.
  for (const auto& de : std::filesystem::directory_iterator(dir)) name = de.path().string();
  std::ifstream in(name);
  std::string line, last_fatal;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // Stacks are off, so each record is one line and every line must match in full; a torn or
    // merged record fails. The task numbers are real here, hence the open pattern.
    EXPECT_THAT(line, ::testing::MatchesRegex(
                          "(INFO|FATA)\\[.*\\] log_test.cc:[0-9]+ go:[0-9]+ (busy|bye 42)"));
    if (line.starts_with("FATA")) last_fatal = line;
  }
  // More than one line means that busy records were written as well as the fatal one.
  EXPECT_GT(lines, 1);
  EXPECT_THAT(last_fatal, HasSubstr(" bye 42"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarn::log
