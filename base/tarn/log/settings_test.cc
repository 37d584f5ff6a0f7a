// The logger and its outputs read from a real settings directory.
#include "testing/support/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tarn/config/config.h"
#include "tarn/config/file/core/source.h"
#include "tarn/log/alarm/alarm.h"
#include "tarn/log/console/console.h"
#include "tarn/log/file/file.h"
#include "tarn/log/log.h"

namespace tarn::log {
namespace {

namespace fs = std::filesystem;

// Gives each test its own settings directory. Tests either read it through a store of their own
// from Store, or write through settings_ and use the process-wide store.
class SettingsTest : public ::testing::Test {
 protected:
  // A settings directory whose etc.json holds log_json under "log".
  std::shared_ptr<config::Configurator> Store(const std::string& log_json) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the source below reads it. Another call replaces the file.
    std::ofstream(dir_ / "etc.json") << R"({"log": )" << log_json << "}";
    return config::NewConfigurator(
        {config::WithSources({config::file::core::NewSource(dir_.string(), config::ReadOnly)})});
  }

  // Flattens the outputs for comparison, each level followed by a comma: alarm with error and
  // fatal gives "alarm:error,fatal,", and an output without a level list gives "console:".
  static std::vector<std::string> Names(const Options& o) {
    std::vector<std::string> out;
    for (const auto& [name, levels] : o.terminals) {
      std::string s = name + ":";
      for (const Level& l : levels) s += l.name() + ",";
      out.push_back(s);
    }
    return out;
  }

  testenv::TempSettings settings_;  // the folder, opened as the process-wide store on Write
  // Set from settings_, so it has to be declared after it.
  fs::path dir_ = settings_.Dir();
};

// Pins the values that hold for an empty "log" table. The file's path is the fallback passed by
// the caller, and 524288000 is 500 * 1024 * 1024.
TEST_F(SettingsTest, DefaultsWhenNothingIsSet) {
  auto store = Store("{}");
  Options o = DefaultOptions(*store);
  EXPECT_EQ(o.level.name(), "info");
  EXPECT_EQ(o.stackLevel.name(), "error");
  EXPECT_EQ(o.timeFormat, "2006/01/02 15:04:05.000000");
  EXPECT_EQ(o.callSkip, 2);
  EXPECT_FALSE(o.callFullPath);
  EXPECT_THAT(Names(o), ::testing::ElementsAre("console:", "file:", "alarm:"));

  file::Options f = file::ReadOptions(*store, "etc.log.file", "./log/tarn.log");
  EXPECT_EQ(f.path, "./log/tarn.log");
  EXPECT_EQ(f.format, "text");
  EXPECT_EQ(f.maxAge, std::chrono::hours(24 * 7));
  EXPECT_EQ(f.maxSize, 524288000);
  EXPECT_EQ(f.rotate, "none");
  EXPECT_FALSE(f.compress);
  EXPECT_EQ(console::ReadOptions(*store).format, "text");
}

// Values with units are converted on reading: "2d" becomes 48 hours and "2K" becomes 2 * 1024 =
// 2048, while the bare number 100 stays 100.
TEST_F(SettingsTest, ValuesAreRead) {
  auto store = Store(R"({
    "level": "warn", "stackLevel": "none", "timeFormat": "15:04", "callSkip": 3,
    "callFullPath": true,
    "console": {"format": "json"},
    "file": {"path": "/var/x/app.log", "format": "json", "maxAge": "2d", "maxSize": "2K",
             "rotate": "hour", "compress": true},
    "alarm": {"path": "/var/x/alarm.log", "maxSize": 100, "rotate": "week"}
  })");
  Options o = DefaultOptions(*store);
  EXPECT_EQ(o.level.name(), "warn");
  EXPECT_EQ(o.stackLevel.name(), "none");
  EXPECT_EQ(o.timeFormat, "15:04");
  EXPECT_EQ(o.callSkip, 3);
  EXPECT_TRUE(o.callFullPath);
  EXPECT_EQ(console::ReadOptions(*store).format, "json");

  file::Options f = file::ReadOptions(*store, "etc.log.file", "./log/tarn.log");
  EXPECT_EQ(f.path, "/var/x/app.log");
  EXPECT_EQ(f.format, "json");
  EXPECT_EQ(f.maxAge, std::chrono::hours(48));
  EXPECT_EQ(f.maxSize, 2048);
  EXPECT_EQ(f.rotate, "hour");
  EXPECT_TRUE(f.compress);
  file::Options a = file::ReadOptions(*store, "etc.log.alarm", alarm::kDefaultPath);
  EXPECT_EQ(a.path, "/var/x/alarm.log");
  EXPECT_EQ(a.maxSize, 100);
  EXPECT_EQ(a.rotate, "week");
  // The alarm table sets no format, so it stays text although the file table says json: the
  // sections do not inherit from each other.
  EXPECT_EQ(a.format, "text");
}

// Numbers out of range are pulled to the nearest end: -5 gives 0 and 1e30 gives INT64_MAX. A
// string that is not a size, such as "-2K", is refused and leaves the default.
TEST_F(SettingsTest, FileSizesBeyondTheRangeAreNoLimitAndBelowZeroNone) {
  const std::pair<const char*, int64_t> cases[] = {
      {"\"3M\"", int64_t{3} << 20},
      {"-5", 0},
      {"1e30", INT64_MAX},
      {"\"99999999999999999999\"", INT64_MAX},
      // Not a size: refused, the default stays.
      {"\"-2K\"", 524288000},
      {"\"none\"", 524288000},
  };
  for (const auto& [size, want] : cases) {
    // size is raw JSON, so the quotes within the table decide whether a string or a number is
    // read.
    auto store = Store(std::string(R"({"file": {"maxSize": )") + size + "}}");
    EXPECT_EQ(file::ReadOptions(*store, "etc.log.file", "x.log").maxSize, want) << size;
  }
}

// A list or a table of outputs is taken; an empty one leaves the default, and so does one that
// cannot be read (of another kind, naming an output or a level there is not), which is told as
// such.
TEST_F(SettingsTest, TerminalsAsListOrMapElseTheDefault) {
  // One bad name refuses the whole setting. For ["console", "bogus"] the parser has already stored
  // console when it meets bogus, but that list is thrown away and all three defaults stay. A
  // repeated name is kept twice.
  struct Case {
    const char* json;
    std::vector<std::string> want;
    bool unreadable;
  } cases[] = {
      {R"({"terminals": ["console", "bogus"]})", {"console:", "file:", "alarm:"}, true},
      {R"({"terminals": {"alarm": ["error", "loud"]}})", {"console:", "file:", "alarm:"}, true},
      {R"({"terminals": {"screen": []}})", {"console:", "file:", "alarm:"}, true},
      {R"({"terminals": ["file", "file"]})", {"file:", "file:"}, false},
      {R"({"terminals": {"alarm": ["error", "fatal", "panic"]}})",
       {"alarm:error,fatal,panic,"},
       false},
      {R"({"terminals": {"console": []}})", {"console:"}, false},
      {R"({"terminals": []})", {"console:", "file:", "alarm:"}, false},
      {R"({"terminals": {}})", {"console:", "file:", "alarm:"}, false},
      {R"({"terminals": null})", {"console:", "file:", "alarm:"}, false},
      {R"({"terminals": "console"})", {"console:", "file:", "alarm:"}, true},
      {R"({"terminals": {"alarm": "error"}})", {"console:", "file:", "alarm:"}, true},
      {R"({"terminals": ["console", {"x": 1}]})", {"console:", "file:", "alarm:"}, true},
  };
  std::vector<std::string> told;
  etc::UnreadableHandlers h;
  // Collects the refused keys, so a silent fallback (empty or null) can be told from a reported
  // one.
  h.setting = [&](const etc::Refused& r) { told.push_back(r.key); };
  etc::OnUnreadable(h);
  for (const Case& c : cases) {
    told.clear();
    EXPECT_EQ(Names(DefaultOptions(*Store(c.json))), c.want) << c.json;
    // An unreadable value must be reported exactly once, although ReadTerminals may parse the
    // setting twice.
    EXPECT_EQ(told, c.unreadable ? std::vector<std::string>{"etc.log.terminals"}
                                 : std::vector<std::string>{})
        << c.json;
  }
  // The handler refers to the local told, so it is taken out before the test returns.
  etc::OnUnreadable({});
}

// The whole road: the process-wide store names the outputs, their levels and the file's path.
TEST_F(SettingsTest, LoggerBuiltFromTheProcessWideStore) {
  // The file outputs put the process number before the extension: app.log becomes app-<pid>.log.
  const std::string pid = std::to_string(::getpid());
  settings_.Write("etc.json", R"({"log": {"stackLevel": "none",
      "terminals": {"file": ["error", "warn"]},
      "file": {"path": ")" + (dir_ / "logs/app.log").string() +
                                  R"("}}})");

  // Without options the logger takes everything from the process-wide store, which the Write above
  // has opened.
  auto logger = NewLogger();
  logger->Info("skipped");
  logger->Errorf("kept %d", 1);
  logger->Warn("kept too");
  // Closing first makes sure the queued records are in the file. Info is missing there because the
  // table admits only error and warn to this output.
  ASSERT_FALSE(logger->Close());
  std::ifstream in(dir_ / "logs" / ("app-" + pid + ".log"));
  std::vector<std::string> lines;
  // Four letters are enough to tell the level, and with stacks off each record is one line.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, 4));
  EXPECT_THAT(lines, ::testing::ElementsAre("ERRO", "WARN"));
  EXPECT_EQ(alarm::NewSyncer()->path(), "log/alarm/sarnu-alarm-" + pid + ".log");
}

}  // namespace
}  // namespace tarn::log
