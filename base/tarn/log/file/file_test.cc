#include "tarn/log/file/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "tarn/errors/errors.h"

namespace tarn::log::file {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// 2024-03-09 12:00:00 UTC.
constexpr int64_t kMar9Noon = 1709985600;
constexpr int64_t kDay = 86400;

xtime::SysTime At(int64_t unix) { return xtime::SysTime(std::chrono::seconds(unix)); }

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FileSyncerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xtime::SetZone("UTC"); }

  void SetUp() override {
    char tmpl[] = "/tmp/tarn_log_file_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pid_ = "-" + std::to_string(::getpid());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<Syncer> Make(std::initializer_list<Option> extra) {
    Options o;
    o.path = (dir_ / "log/tarn.log").string();
    o.clock = &clock_;
    for (const Option& opt : extra) opt(o);
    return std::make_shared<Syncer>(std::move(o));
  }

  Error Log(Syncer& s, std::string msg, int64_t unix = -1) {
    internal::Entity e;
    e.Now = xtime::InZone(unix < 0 ? clock_.Now() : At(unix));
    e.Time = "T";
    e.Level = internal::kInfoLevel;
    e.Message = std::move(msg);
    e.TaskID = 1;
    return s.Write(e);
  }

  std::vector<std::string> Files(const std::string& sub = "log") {
    std::vector<std::string> names;
    for (const auto& de : fs::directory_iterator(dir_ / sub)) names.push_back(de.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  std::string pid_;
  xtime::ManualClock clock_{At(kMar9Noon)};
};

TEST_F(FileSyncerTest, LiveFileNames) {
  struct Case {
    const char* path;
    const char* live;
  } cases[] = {
      {"./log/tarn.log", "log/tarn%s.log"},
      {"./log/alarm/sarnu-alarm.log", "log/alarm/sarnu-alarm%s.log"},
      {"logs/app", "logs/app%s"},
      {"x/app.core.log", "x/app.core%s.log"},
      {"a//b/../c.txt", "a/c%s.txt"},
  };
  for (const Case& c : cases) {
    Syncer s(Options{.path = c.path});
    char want[128];
    std::snprintf(want, sizeof want, c.live, pid_.c_str());
    EXPECT_EQ(s.path(), want) << c.path;
  }
}

TEST(FileTagTest, PeriodTags) {
  xtime::SetZone("UTC");
  TimePoint mar9 = xtime::InZone(At(kMar9Noon + 2 * 3600 + 300));  // 14:05
  struct Case {
    const char* rotate;
    TimePoint t;
    const char* tag;
  } cases[] = {
      {"hour", mar9, "2024030914"},
      {"day", mar9, "20240309"},
      {"week", mar9, "202410"},
      {"month", mar9, "202403"},
      {"year", mar9, "2024"},
      {"none", mar9, ""},
      {"Day", mar9, ""},
      // 30 December 2024 is in the first ISO week of 2025; 1 January 2021 in week 53 of 2020.
      {"week", xtime::InZone(At(1735560000)), "202501"},
      {"week", xtime::InZone(At(1609502400)), "202053"},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeFileTag(c.rotate, c.t), c.tag) << c.rotate;

  // The tag is taken in the time's own zone: 23:30 UTC is already the next day at +08:00.
  TimePoint late = TimePoint::FromUnix(kMar9Noon + 11 * 3600 + 1800);
  EXPECT_EQ(MakeFileTag("day", late), "20240309");
  late.offset = 8 * 3600;
  EXPECT_EQ(MakeFileTag("day", late), "20240310");
}

TEST_F(FileSyncerTest, DayRotationCompressesTheOldFile) {
  auto s = Make({WithRotate("day"), WithCompress(true)});
  ASSERT_FALSE(Log(*s, "first"));
  EXPECT_THAT(Files(), ElementsAre("tarn" + pid_ + ".log"));
  clock_.Set(At(kMar9Noon + kDay));
  ASSERT_FALSE(Log(*s, "second"));
  ASSERT_FALSE(s->Close());

  EXPECT_THAT(Files(),
              UnorderedElementsAre("tarn" + pid_ + ".log", "tarn" + pid_ + ".20240309.1.gz"));
  fs::path gz = dir_ / "log" / ("tarn" + pid_ + ".20240309.1.gz");
  EXPECT_EQ(std::system(("gzip -t " + gz.string()).c_str()), 0);
  EXPECT_EQ(std::system(("gzip -dc " + gz.string() + " > " + (dir_ / "old").string()).c_str()), 0);
  EXPECT_EQ(Slurp(dir_ / "old"), "INFO[T] go:1 first\n");
  EXPECT_EQ(Slurp(dir_ / "log" / ("tarn" + pid_ + ".log")), "INFO[T] go:1 second\n");
}

TEST_F(FileSyncerTest, SizeRotationNumbersWithinPeriod) {
  // Lines are 20 bytes; a file rotates after the record that reaches 30 bytes.
  auto s = Make({WithRotate("day"), WithMaxSize(30)});
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(Log(*s, "line" + std::to_string(i) + "_"));
  clock_.Set(At(kMar9Noon + kDay));
  ASSERT_FALSE(Log(*s, "next_"));
  ASSERT_FALSE(Log(*s, "more_"));
  ASSERT_FALSE(s->Close());
  const std::string t = "tarn" + pid_;
  EXPECT_THAT(Files(), ElementsAre(t + ".20240309.1.log", t + ".20240309.2.log",
                                   t + ".20240309.3.log", t + ".20240310.1.log", t + ".log"));
  EXPECT_EQ(Slurp(dir_ / "log" / (t + ".20240309.1.log")),
            "INFO[T] go:1 line0_\nINFO[T] go:1 line1_\n");
  EXPECT_EQ(Slurp(dir_ / "log" / (t + ".20240309.3.log")), "INFO[T] go:1 line4_\n");
  EXPECT_EQ(Slurp(dir_ / "log" / (t + ".20240310.1.log")),
            "INFO[T] go:1 next_\nINFO[T] go:1 more_\n");
  EXPECT_EQ(Slurp(dir_ / "log" / (t + ".log")), "");
}

TEST_F(FileSyncerTest, NoPeriodAndZeroSizeRotateEveryRecord) {
  auto s = Make({WithMaxSize(0)});
  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(Log(*s, std::to_string(i)));
  ASSERT_FALSE(s->Close());
  const std::string t = "tarn" + pid_;
  EXPECT_THAT(Files(), ElementsAre(t + ".1.log", t + ".2.log", t + ".3.log", t + ".log"));
  EXPECT_EQ(Slurp(dir_ / "log" / (t + ".2.log")), "INFO[T] go:1 2\n");
}

TEST_F(FileSyncerTest, NumberingContinuesAfterRestart) {
  const std::string t = "tarn" + pid_;
  fs::create_directories(dir_ / "log");
  for (const std::string& name :
       {t + ".20240309.3.log", t + ".20240309.5.gz", t + ".20240308.9.log", t + ".20240309.x.log",
        t + ".a.b.c.log", "other" + pid_ + ".20240309.8.log"}) {
    std::ofstream(dir_ / "log" / name) << "old";
  }
  auto s = Make({WithRotate("day"), WithMaxSize(0)});
  ASSERT_FALSE(Log(*s, "new"));
  ASSERT_FALSE(s->Close());
  EXPECT_EQ(Slurp(dir_ / "log" / (t + ".20240309.6.log")), "INFO[T] go:1 new\n");
  EXPECT_EQ(Slurp(dir_ / "log" / (t + ".20240309.3.log")), "old");
}

TEST_F(FileSyncerTest, LiveFileOfEarlierPeriodIsRotatedAtStart) {
  const std::string t = "tarn" + pid_;
  fs::create_directories(dir_ / "log");
  std::ofstream(dir_ / "log" / (t + ".log")) << "from before\n";
  // The file's creation time is the real clock's; the syncer's clock says 9 March 2024.
  const std::string created = MakeFileTag("day", xtime::Now());
  auto s = Make({WithRotate("day")});
  EXPECT_EQ(Slurp(dir_ / "log" / (t + "." + created + ".0.log")), "from before\n");
  ASSERT_FALSE(Log(*s, "fresh"));
  ASSERT_FALSE(s->Close());
  EXPECT_EQ(Slurp(dir_ / "log" / (t + ".log")), "INFO[T] go:1 fresh\n");
}

TEST_F(FileSyncerTest, RotationNeverOverwritesAnExistingFile) {
  auto s = Make({WithMaxSize(0)});
  const std::string t = "tarn" + pid_;
  // Created behind the syncer's back after its start-up scan.
  fs::create_directories(dir_ / "log");
  std::ofstream(dir_ / "log" / (t + ".1.log")) << "keep1";
  std::ofstream(dir_ / "log" / (t + ".2.gz")) << "keep2";
  ASSERT_FALSE(Log(*s, "a"));
  ASSERT_FALSE(Log(*s, "b"));
  ASSERT_FALSE(s->Close());
  EXPECT_EQ(Slurp(dir_ / "log" / (t + ".1.log")), "keep1");
  EXPECT_EQ(Slurp(dir_ / "log" / (t + ".2.gz")), "keep2");
  EXPECT_EQ(Slurp(dir_ / "log" / (t + ".3.log")), "INFO[T] go:1 a\n");
  EXPECT_EQ(Slurp(dir_ / "log" / (t + ".4.log")), "INFO[T] go:1 b\n");
}

TEST_F(FileSyncerTest, EarlierPeriodRecordRotatesToo) {
  auto s = Make({WithRotate("hour")});
  ASSERT_FALSE(Log(*s, "now"));
  ASSERT_FALSE(Log(*s, "late", kMar9Noon - 3600));
  ASSERT_FALSE(s->Close());
  const std::string t = "tarn" + pid_;
  EXPECT_EQ(Slurp(dir_ / "log" / (t + ".2024030912.1.log")), "INFO[T] go:1 now\n");
  EXPECT_EQ(Slurp(dir_ / "log" / (t + ".log")), "INFO[T] go:1 late\n");
}

TEST_F(FileSyncerTest, TickRotatesWhenNothingIsLogged) {
  auto s = Make({WithRotate("day"), WithTickInterval(std::chrono::milliseconds(2))});
  ASSERT_FALSE(Log(*s, "first"));
  // The line may have been queued behind the tick; it is in the file before the day turns.
  ASSERT_FALSE(s->Sync());
  clock_.Set(At(kMar9Noon + kDay));
  const fs::path rotated = dir_ / "log" / ("tarn" + pid_ + ".20240309.1.log");
  for (int i = 0; i < 5000 && !fs::exists(rotated); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Slurp(rotated), "INFO[T] go:1 first\n");
  ASSERT_FALSE(s->Close());
}

TEST_F(FileSyncerTest, CloseDrainsEveryRecordAndRefusesLaterWrites) {
  // Short lines; lines that fill a busy writer's queue by size, so it waits for the file and
  // writes its queue itself; lines longer than a queue holds.
  struct Case {
    size_t pad;
    int each;
  } cases[] = {{0, 3000}, {20000, 150}, {300000, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pad);
    fs::remove_all(dir_ / "log");
    auto s = Make({});
    constexpr int kThreads = 8;
    const std::string pad(c.pad, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < c.each; ++i) {
          EXPECT_FALSE(Log(*s, std::to_string(t) + " " + std::to_string(i) + " " + pad));
        }
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_FALSE(s->Close());
    EXPECT_TRUE(Is(Log(*s, "late"), errors::ErrSyncerClosed));
    EXPECT_TRUE(Is(s->Close(), errors::ErrSyncerClosed));

    std::istringstream in(Slurp(dir_ / "log" / ("tarn" + pid_ + ".log")));
    std::map<int, int> next;
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
      ++lines;
      int t = -1, i = -1, n = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "INFO[T] go:1 %d %d %n", &t, &i, &n), 2) << line;
      EXPECT_EQ(line.substr(static_cast<size_t>(n)), pad) << "thread " << t << " line " << i;
      EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
    }
    EXPECT_EQ(lines, kThreads * c.each);
  }
}

TEST_F(FileSyncerTest, ConcurrentWritersAcrossSizeRotationsAndCompression) {
  auto s = Make({WithMaxSize(8192), WithCompress(true)});
  constexpr int kThreads = 8, kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_FALSE(Log(*s, std::to_string(t) + " " + std::to_string(i)));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_FALSE(s->Close());  // waits for the compressions

  // Every line once, whole, in order per writer, across the live file and the rotated copies.
  std::string all;
  int gz = 0;
  for (const std::string& name : Files()) {
    fs::path p = dir_ / "log" / name;
    if (name.ends_with(".gz")) {
      ++gz;
      ASSERT_EQ(std::system(("gzip -t " + p.string()).c_str()), 0) << name;
      ASSERT_EQ(std::system(("gzip -dc " + p.string() + " > " + (dir_ / "plain").string()).c_str()),
                0);
      std::string part = Slurp(dir_ / "plain");
      EXPECT_GE(part.size(), 8192u) << name;
      EXPECT_EQ(part.back(), '\n') << name;
      all += part;
    } else {
      EXPECT_EQ(name, "tarn" + pid_ + ".log");  // no rotated file stays uncompressed
      all += Slurp(p);
    }
  }
  EXPECT_GT(gz, 10);
  std::istringstream in(all);
  std::map<int, std::vector<int>> seen;
  std::string line;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "INFO[T] go:1 %d %d", &t, &i), 2) << line;
    seen[t].push_back(i);
  }
  ASSERT_EQ(seen.size(), size_t{kThreads});
  for (auto& [t, got] : seen) {
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), size_t{kEach}) << "thread " << t;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(got[i], i) << "thread " << t;
  }
}

// Lines wait in the write buffer, but never longer than the flush delay, and never past Sync or
// the end of the process.
TEST_F(FileSyncerTest, BufferedLinesReachTheFileWithinTheDelay) {
  const std::string live = "tarn" + pid_ + ".log";
  {
    auto held =
        Make({WithPath((dir_ / "held/tarn.log").string()), WithFlushDelay(std::chrono::hours(1))});
    ASSERT_FALSE(Log(*held, "held"));
    EXPECT_EQ(Slurp(dir_ / "held" / live), "");
    ASSERT_FALSE(held->Sync());
    EXPECT_EQ(Slurp(dir_ / "held" / live), "INFO[T] go:1 held\n");
    ASSERT_FALSE(held->Close());
  }

  auto soon = Make({WithFlushDelay(std::chrono::milliseconds(5))});
  auto wait_for = [&](const std::string& want) {
    for (int i = 0; i < 5000 && Slurp(dir_ / "log" / live) != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Slurp(dir_ / "log" / live);
  };
  ASSERT_FALSE(Log(*soon, "one"));
  EXPECT_EQ(wait_for("INFO[T] go:1 one\n"), "INFO[T] go:1 one\n");
  // The flusher went idle after its write; the next line wakes it again.
  ASSERT_FALSE(Log(*soon, "two"));
  EXPECT_EQ(wait_for("INFO[T] go:1 one\nINFO[T] go:1 two\n"),
            "INFO[T] go:1 one\nINFO[T] go:1 two\n");
  ASSERT_FALSE(soon->Close());

  // Writers that found the file busy queued their last lines, and nothing is written after
  // them: the flusher still brings every line out.
  {
    auto busy = Make({WithPath((dir_ / "busy/tarn.log").string()),
                      WithFlushDelay(std::chrono::milliseconds(5))});
    constexpr int kThreads = 8, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) ASSERT_FALSE(Log(*busy, "x"));
      });
    }
    for (auto& th : threads) th.join();
    const size_t want = kThreads * kEach * std::string("INFO[T] go:1 x\n").size();
    size_t got = 0;
    for (int i = 0; i < 5000 && (got = Slurp(dir_ / "busy" / live).size()) != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got, want);
    ASSERT_FALSE(busy->Close());
  }

  // A process that ends without closing its output (the process-wide logger is never closed).
  // Forked while this process runs no thread of its own, so the child may start the flusher.
  auto child = [&] {
    auto* leaked = new std::shared_ptr<Syncer>(
        Make({WithPath((dir_ / "exit/tarn.log").string()), WithFlushDelay(std::chrono::hours(1))}));
    EXPECT_FALSE(Log(**leaked, "last words"));
    std::exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  const std::vector<std::string> files = Files("exit");  // named after the child's id
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Slurp(dir_ / "exit" / files[0]), "INFO[T] go:1 last words\n");

  // A forked child that exits leaves the parent's buffered line to the parent.
  auto parent =
      Make({WithPath((dir_ / "parent/tarn.log").string()), WithFlushDelay(std::chrono::hours(1))});
  ASSERT_FALSE(Log(*parent, "once"));
  EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0), "");
  ASSERT_FALSE(parent->Close());
  EXPECT_EQ(Slurp(dir_ / "parent" / live), "INFO[T] go:1 once\n");
}

// The fatal level ends the process right after this sync while other threads may be logging: a
// write still running when the process ends would leave a torn line, so none may start.
TEST_F(FileSyncerTest, NothingReachesTheFileAfterTheSyncForExit) {
  auto child = [&] {
    auto s =
        Make({WithPath((dir_ / "fatal/tarn.log").string()), WithFlushDelay(std::chrono::hours(1))});
    if (Log(*s, "before") || s->SyncForExit()) std::_Exit(2);
    // A line longer than the write buffer goes straight to a free file.
    std::thread late([&] { (void)Log(*s, std::string(200000, 'x')); });
    late.join();
    ::_exit(1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(1), "");
  const std::vector<std::string> files = Files("fatal");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Slurp(dir_ / "fatal" / files[0]), "INFO[T] go:1 before\n");
}

TEST_F(FileSyncerTest, LinesLongerThanTheBufferStayWholeAndInOrder) {
  auto s = Make({});
  const std::string big(200000, 'x');
  std::string want;
  for (const std::string& msg : {std::string("a"), big, std::string("b"), big}) {
    ASSERT_FALSE(Log(*s, msg));
    want += "INFO[T] go:1 " + msg + "\n";
  }
  ASSERT_FALSE(s->Close());
  EXPECT_EQ(Slurp(dir_ / "log" / ("tarn" + pid_ + ".log")), want);
}

TEST_F(FileSyncerTest, JsonFormatAndWriteErrorsWhenDirectoryCannotBeMade) {
  auto s = Make({WithFormat("json")});
  ASSERT_FALSE(Log(*s, "j"));
  ASSERT_FALSE(s->Close());
  EXPECT_EQ(Slurp(dir_ / "log" / ("tarn" + pid_ + ".log")),
            R"({"level":"INFO","time":"T","go":"1","msg":"j"})"
            "\n");

  std::ofstream(dir_ / "blocker") << "x";
  auto bad = Make({WithPath((dir_ / "blocker/sub/tarn.log").string())});
  EXPECT_TRUE(Log(*bad, "lost"));
}

// A disk that takes a number of bytes more (all it is given when below zero), then refuses
// every write as full.
struct Disk {
  std::shared_ptr<std::atomic<int64_t>> room = std::make_shared<std::atomic<int64_t>>(-1);
  std::function<ssize_t(int, const char*, size_t)> Writer() const {
    return [room = room](int fd, const char* p, size_t n) -> ssize_t {
      int64_t left = room->load();
      if (left == 0) {
        errno = ENOSPC;
        return -1;
      }
      if (left > 0) {
        n = std::min(n, static_cast<size_t>(left));
        room->fetch_sub(static_cast<int64_t>(n));
      }
      return ::write(fd, p, n);
    };
  }
};

// Lines the system refused are counted, and the first write it takes again is preceded by a line
// saying how many were lost, when and why; a line cut short counts as lost, and the notice after
// it still starts a line of its own.
TEST_F(FileSyncerTest, LinesTheSystemRefusedAreCountedBeforeTheFirstLineWrittenAgain) {
  const std::string a = "INFO[T] go:1 a\n";
  const std::string big(200000, 'x');
  struct Case {
    const char* name;
    int64_t room;  // bytes the disk still takes once the lost lines are written
    std::vector<std::string> lost;
    int64_t counted;
    std::string kept;  // what of them reached the file, and the line feed that ends a cut line
  };
  const Case cases[] = {
      {"full at the flush", 0, {"a", "b", "c"}, 3, ""},
      {"full within the first line", 5, {"a", "b"}, 2, "INFO[\n"},
      {"full within the second line",
       static_cast<int64_t>(a.size()) + 3,
       {"a", "b"},
       1,
       a + "INF\n"},
      {"a line longer than the buffer", 0, {big}, 1, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Disk disk;
    auto s = Make({WithPath((dir_ / std::to_string(++n) / "tarn.log").string()),
                   WithFlushDelay(std::chrono::hours(1)), WithWrite(disk.Writer())});
    ASSERT_FALSE(Log(*s, "before"));
    ASSERT_FALSE(s->Sync());
    disk.room->store(c.room);
    clock_.Advance(std::chrono::seconds(1));
    // A line longer than the buffer is written at once; the others at the sync.
    for (const std::string& m : c.lost) EXPECT_EQ(static_cast<bool>(Log(*s, m)), m == big);
    EXPECT_EQ(static_cast<bool>(s->Sync()), c.lost[0] != big);
    const std::string when = "2024/03/09 12:00:0" + std::to_string(2 * n - 1) + ".000000";
    clock_.Advance(std::chrono::seconds(1));
    disk.room->store(-1);
    ASSERT_FALSE(Log(*s, "after"));
    ASSERT_FALSE(s->Close());
    const std::string path = s->path();
    // Written by no task: go:0.
    EXPECT_EQ(Slurp(path),
              "INFO[T] go:1 before\n" + c.kept + "ERRO[2024/03/09 12:00:0" + std::to_string(2 * n) +
                  ".000000] go:0 file log: lost lines: " + std::to_string(c.counted) +
                  " (not written to " + path + " from " + when + " to " + when + ": write " + path +
                  ": No space left on device)\nINFO[T] go:1 after\n");
  }
}

// A file that cannot be opened loses each line written meanwhile; the count covers them from
// the first to the last.
TEST_F(FileSyncerTest, LinesLostWhileTheFileCannotBeOpenedAreCounted) {
  std::ofstream(dir_ / "blocker") << "x";
  auto s = Make({WithPath((dir_ / "blocker/sub/tarn.log").string())});
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    EXPECT_TRUE(Log(*s, "lost"));
  }
  fs::remove(dir_ / "blocker");
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_FALSE(Log(*s, "after"));
  ASSERT_FALSE(s->Close());
  EXPECT_EQ(Slurp(s->path()),
            "ERRO[2024/03/09 12:00:04.000000] go:0 file log: lost lines: 3 (not written to " +
                s->path() +
                " from 2024/03/09 12:00:01.000000 to 2024/03/09 12:00:03.000000: mkdir " +
                (dir_ / "blocker").string() + ": Not a directory)\nINFO[T] go:1 after\n");
}

TEST_F(FileSyncerTest, CompressionKeepsTheSourceUnlessTheCopyIsComplete) {
  const fs::path src = dir_ / "src.log", dst = dir_ / "src.gz";
  std::ofstream(src) << "payload";
  std::ofstream(dst) << "other";
  EXPECT_FALSE(CompressFile(src, dst));  // never replaces a file
  EXPECT_EQ(Slurp(src), "payload");
  EXPECT_EQ(Slurp(dst), "other");

  // A write that fails half way (the file-size limit) leaves no partial copy behind.
  std::string big(1 << 20, '\0');
  std::mt19937 rng(1);
  for (char& c : big) c = static_cast<char>(rng());
  const fs::path big_src = dir_ / "big.log", big_dst = dir_ / "big.gz";
  std::ofstream(big_src, std::ios::binary) << big;
  auto limited = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = 64 << 10;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    bool ok = CompressFile(big_src, big_dst);
    std::_Exit(!ok && fs::exists(big_src) && !fs::exists(big_dst) ? 0 : 1);
  };
  EXPECT_EXIT(limited(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Slurp(big_src), big);
}

}  // namespace
}  // namespace tarn::log::file
