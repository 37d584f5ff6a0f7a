/*
 * Exercises the file monitor on real files in a temporary directory, setting their modification
 * times by hand so that a change does not depend on the clock. The reload tests call a pass
 * directly, then read the captured log lines and the loaded tables to see whether a save was taken
 * or refused. The last test runs the poll thread itself. Loaded tables are shared across the
 * process, so the tests load the rows they check first.
 */
#include "cfg_data/monitor.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "cfg_data/cfg_data.h"
#include "cfg_data/test_support.h"
#include "tarn/utils/xfile/xfile.h"

namespace cfg_data {
namespace {

using ::testing::HasSubstr;
using testing::Logs;
using ::testing::MatchesRegex;
using testing::SetMtime;
using testing::TempDir;

constexpr const char* kItems = R"({"m_szItems":[{"m_nItemID":1,"m_nQa":10}]})";
// Changes row 1 and adds row 2, so a check can tell which content is loaded.
constexpr const char* kItemsV2 = R"({"m_szItems":[{"m_nItemID":1,"m_nQa":20},{"m_nItemID":2}]})";

TEST(Monitor, RegistrationRecordsTimeAndRefusesMissingFiles) {
  TempDir dir;
  std::string path = dir.Write("Item.json", kItems);
  SetMtime(path, 1000);
  Logs().Clear();
  ConfigMonitor monitor;
  EXPECT_FALSE(monitor.RegisterConfigFile(path, [](const std::string&) { return true; }));
  EXPECT_EQ(monitor.LastModified(path), 1000LL * 1000000000);
  auto debug = Logs().Starting("debug Register config file for monitoring: " + path);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_THAT(debug[0], MatchesRegex(".*, loadFunc=0x[0-9a-f]+, lastModified=1970-01-01T"
                                     "[0-9:]+(Z|[+-][0-9][0-9]:[0-9][0-9])"));
  EXPECT_TRUE(Logs().Has("info Registered config file for monitoring: " + path));

  tarn::Error err =
      monitor.RegisterConfigFile(dir.dir() + "none.json", [](const std::string&) { return true; });
  EXPECT_TRUE(err);
  EXPECT_EQ(monitor.FileCount(), 1u);
  EXPECT_EQ(
      Logs()
          .Starting("error Config file does not exist or stat failed: " + dir.dir() + "none.json, ")
          .size(),
      1u);

  // The refused file was not added, so the count is 1. The first pass is 10 s away, and the
  // monitor's destructor stops the thread when the test ends.
  monitor.StartMonitor();
  EXPECT_TRUE(Logs().Has("info Starting config file monitor for 1 files, interval=10s"));
}

// A monitor over one item file, with the table loaded as the start-up would.
class ItemReload : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Write("Item.json", kItems);
    SetMtime(path_, 1000);
    // The load is done by hand because registering only records the time and does not run the
    // loader.
    LoadItemrCfg(path_);
    ASSERT_FALSE(monitor_.RegisterConfigFile(path_, [](const std::string& p) {
      LoadItemrCfg(p);
      return false;  // replaced-or-not is checked through the lines below
    }));
    Logs().Clear();
  }
  void Save(const char* content, int64_t mtime) {
    dir_.Write("Item.json", content);
    // Set after the write, which would otherwise leave the current time on the file.
    SetMtime(path_, mtime);
  }

  TempDir dir_;
  std::string path_;
  ConfigMonitor monitor_{std::chrono::hours(1)};
};

TEST_F(ItemReload, InvalidSaveKeepsTableValidSaveReplacesIt) {
  RowRef<ItemCfg> held = GetItemCfg(1);
  ASSERT_TRUE(held);

  // m_nQa holds a string here, so the load fails and row 1 keeps 10, yet time 2000 is recorded as
  // seen.
  Save(R"({"m_szItems":[{"m_nItemID":1,"m_nQa":"x"}]})", 2000);
  monitor_.CheckAllFiles();
  EXPECT_TRUE(Logs().Has("info Config file changed, reloading: " + path_));
  EXPECT_EQ(Logs().Starting("error Josn To config err: " + path_ + ", ").size(), 1u);
  EXPECT_EQ(GetItemCfg(1)->Qa, 10);
  EXPECT_EQ(monitor_.LastModified(path_), 2000LL * 1000000000);

  // No retry until the file moves forward again.
  Logs().Clear();
  monitor_.CheckAllFiles();
  EXPECT_TRUE(Logs().Lines().empty());

  Save(kItemsV2, 3000);
  monitor_.CheckAllFiles();
  EXPECT_EQ(GetItemCfg(1)->Qa, 20);
  EXPECT_TRUE(GetItemCfg(2));
  // The row held from before keeps the values it had.
  EXPECT_EQ(held->Qa, 10);
}

TEST_F(ItemReload, TimeMovingBackwardsDoesNotReload) {
  // 500 is below the recorded 1000 and does not lower the record, so the later save at 1000 is no
  // change either.
  Save(kItemsV2, 500);
  monitor_.CheckAllFiles();
  EXPECT_TRUE(Logs().Lines().empty());
  EXPECT_EQ(GetItemCfg(1)->Qa, 10);
  EXPECT_EQ(monitor_.LastModified(path_), 1000LL * 1000000000);
  Save(kItemsV2, 1000);  // equal is not later either
  monitor_.CheckAllFiles();
  EXPECT_EQ(GetItemCfg(1)->Qa, 10);
}

TEST_F(ItemReload, FileGoneIsRetriedUntilBack) {
  std::filesystem::remove(path_);
  monitor_.CheckAllFiles();
  // The failure is logged again on the second pass. The recorded time is still 1000, so the file
  // saved back at 4000 counts as changed.
  monitor_.CheckAllFiles();
  EXPECT_EQ(Logs().Starting("error Failed to stat file: " + path_ + ", ").size(), 2u);
  EXPECT_EQ(GetItemCfg(1)->Qa, 10);
  Save(kItemsV2, 4000);
  monitor_.CheckAllFiles();
  EXPECT_EQ(GetItemCfg(1)->Qa, 20);
}

// A table file replaced by a named pipe (whose opening would wait for a writer) or by a file over
// kMaxTableSize is refused at once: the pass goes on, the table stays, and a later save is taken.
TEST_F(ItemReload, AFileThatIsNoRegularOneOrTooLargeIsRefusedAtOnce) {
  const struct {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string why;
  } cases[] = {
      {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "not a regular file"},
      {"too large",
       [](const std::string& p) {
         ASSERT_FALSE(tarn::xfile::WriteFile(p, std::string(kMaxTableSize + 1, ' ')));
       },
       "larger than " + std::to_string(kMaxTableSize) + " bytes"},
  };
  // One rising counter serves both cases, because only a later time triggers a load: the first
  // case uses 5001 to 5003, the second 5004 to 5006.
  int64_t mtime = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string made = dir_.dir() + "made";
    c.make(made);
    ASSERT_EQ(::rename(made.c_str(), path_.c_str()), 0);
    SetMtime(path_, ++mtime);
    Logs().Clear();
    // On a thread of its own: a pass that waits would hold the test, which frees it by writing.
    std::promise<void> passed;
    std::thread pass([&] {
      monitor_.CheckAllFiles();
      passed.set_value();
    });
    if (passed.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the pass waited on the file";
      // Opening the write end releases a reader stuck in open, and closing it gives that reader
      // end of file, so the join below can finish. O_NONBLOCK makes this open fail at once when no
      // reader is waiting.
      int w = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    pass.join();
    EXPECT_EQ(
        Logs().Starting("error Read file err: " + path_ + ", read " + path_ + ": " + c.why).size(),
        1u);
    EXPECT_EQ(GetItemCfg(1)->Qa, 10);
    // The pipe has to go first, since a plain open of it for writing waits for a reader.
    std::filesystem::remove(path_);
    Save(kItemsV2, ++mtime);
    monitor_.CheckAllFiles();
    EXPECT_EQ(GetItemCfg(1)->Qa, 20);
    // Puts Qa back to 10, which the next case expects to find after its refusal.
    Save(kItems, ++mtime);
    monitor_.CheckAllFiles();
  }
}

// Reloads registered the way the start-up registers them, per loader flavour.
TEST(MonitorReload, FailureLinesFollowTheLoaderFlavour) {
  TempDir dir;
  dir.CopyFrom("testdata/all");
  ConfigMonitor monitor(std::chrono::hours(1));
  LoadCfgFrom(dir.dir(), monitor);
  auto row = GetFixTimeSpaceCfg(49000);
  ASSERT_TRUE(row);

  struct Case {
    const char* file;
    std::vector<std::string> errorPrefixes;  // each logged once; no other error line
    bool replaced;
    const char* content;
  };
  const std::string d = dir.dir();
  // The cases run in order against one monitor and the same tables. The refused saves come first:
  // "{" is cut-off JSON, "[1]" parses but has the wrong shape, and an interval of 0 fails
  // validation. OrcharRankReward and the cut-off OrcharWar are refused without an error line. The
  // last two are valid and replace their tables.
  const Case cases[] = {
      {"FixTimeSpace",
       {"error reload FixTimeSpace failed: " + d + "FixTimeSpace.json, "},
       false,
       "{"},
      {"PartnerSkin", {"error LoadPartnerSkinCfg failed: "}, false, "{"},
      {"OrcharRankReward", {}, false, "{"},
      {"TeamTarget", {"error Unmarshal json err: " + d + "TeamTarget.json, "}, false, "{"},
      {"TaskChapter", {"error Json To config err: " + d + "TaskChapter.json, "}, false, "[1]"},
      {"OrcharWar",
       {"error Validate orchar war cfg err: " + d + "OrcharWar.json, cfg id=3 invalid interval: 0"},
       false,
       R"({"m_szItems":[{"m_nID":3,"bossIds":[1],"skillIds":[1],"CircleDay":[1]}]})"},
      {"OrcharWar", {}, false, "{"},
      {"PartnerSkin", {}, true, R"({"m_szItems":[{"m_nID":1}]})"},
      {"FixTimeSpace", {}, true, R"({"m_szItems":[{"m_nId":49000,"m_nMaxSec":1}]})"},
  };
  // Seconds that fall in the year 2096, later than the copied files' times, so each save counts as
  // newer.
  int64_t mtime = 4000000000;
  for (const Case& c : cases) {
    std::string path = dir.Write(std::string(c.file) + ".json", c.content);
    SetMtime(path, ++mtime);
    Logs().Clear();
    monitor.CheckAllFiles();
    EXPECT_TRUE(Logs().Has("info Config file changed, reloading: " + path)) << c.file;
    EXPECT_EQ(Logs().Has("info Config file reloaded successfully: " + path), c.replaced) << c.file;
    auto errors = Logs().Starting("error");
    EXPECT_EQ(errors.size(), c.errorPrefixes.size()) << c.file;
    for (const auto& prefix : c.errorPrefixes) {
      EXPECT_EQ(Logs().Starting(prefix).size(), 1u) << prefix;
    }
  }
  // The row held since before the reloads keeps 49000 + 51 = 49051, while a new lookup finds the 1
  // from the last save.
  EXPECT_EQ(row->MaxSec, 49000 + 17 * 3);
  EXPECT_EQ(GetFixTimeSpaceCfg(49000)->MaxSec, 1);
  EXPECT_EQ(orcharWarCfgMgr().Snapshot()->SzItems.size(), 2u);
}

TEST(MonitorThread, PollsUntilStopped) {
  TempDir dir;
  std::string path = dir.Write("Item.json", kItems);
  SetMtime(path, 1000);
  // Declared before the monitor so that it outlives the poll thread, and atomic because the loader
  // runs on that thread.
  std::atomic<int> reloads{0};
  {
    ConfigMonitor monitor(std::chrono::milliseconds(5));
    ASSERT_FALSE(monitor.RegisterConfigFile(path, [&](const std::string&) {
      ++reloads;
      return true;
    }));
    monitor.StartMonitor();
    SetMtime(path, 2000);
    // Bounded wait for the poll thread to see the change.
    for (int i = 0; i < 2000 && reloads.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The new time is recorded with the first reload, so later polls see no change and the count
    // stays at 1.
    EXPECT_EQ(reloads.load(), 1);
    monitor.StopMonitor();
    SetMtime(path, 3000);
    // 30 ms covers six intervals, enough for a thread that was still polling to pick up the new
    // time.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(reloads.load(), 1);
  }  // the destructor joins a stopped monitor without trouble
}

}  // namespace
}  // namespace cfg_data
