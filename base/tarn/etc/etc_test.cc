#include "tarn/etc/etc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarn/errors/errors.h"
#include "tarn/etc/read_into.h"
#include "tarn/flag/flag.h"
#include "tarn/utils/xfile/xfile.h"

namespace tarn::etc {
namespace {

TEST(ResolveDir, FlagThenEnvironmentThenDefault) {
  using O = std::optional<std::string>;
  struct Case {
    O flag, env;
    std::string want;
  } cases[] = {
      {"/srv/conf/", "/other", "/srv/conf"},
      {std::nullopt, "./conf/", "./conf"},
      {std::nullopt, "conf//", "conf/"},  // exactly one "/" is cut
      {std::nullopt, "", ""},             // set but empty: no settings directory
      {"", "./conf", ""},
      {std::nullopt, std::nullopt, "./etc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveDir(c.flag, c.env), c.want)
        << c.flag.value_or("<none>") << " " << c.env.value_or("<none>");
  }
}

TEST(ProcessStore, AnswersDefaultsBeforeInitThenReadsTheFlagDirectory) {
  EXPECT_EQ(Get("etc.mode", Dyn::Text("debug")).String(), "debug");
  EXPECT_FALSE(Has("etc.mode"));

  std::string tmpl = (std::filesystem::temp_directory_path() / "etc-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  ASSERT_FALSE(xfile::WriteFile(tmpl + "/etc.yaml", "mode: test\nlog:\n  level: warn\n"));

  std::string arg = "-etc=" + tmpl + "/";
  const char* argv[] = {"prog", arg.c_str()};
  flag::Init(2, argv);
  setenv("TARN_ETC", "/nonexistent", 1);
  Init();
  EXPECT_EQ(Dir(), tmpl);
  EXPECT_EQ(Get("etc.mode").String(), "test");
  EXPECT_EQ(Get("etc.log.level", Dyn::Text("info")).String(), "warn");
  EXPECT_EQ(Get("etc.log.missing", Dyn::Text("info")).String(), "info");
  EXPECT_EQ(Match({"etc.redis.default", "etc.log"}).Get().value().AsMap().size(), 1u);
  EXPECT_EQ(Configurator()->Store("file", "x.json", Dyn(std::vector<int32_t>{1})),
            errors::ErrNoOperationPermission);

  Close();
  EXPECT_EQ(Get("etc.mode").String(), "test");  // lookups outlive Close
  std::filesystem::remove_all(tmpl);
}

struct Waits {
  std::chrono::milliseconds Wait{100};
  int64_t Size = 3;
};
TARN_RECORD(Waits, TARN_FIELD(Wait, R"(etc:"wait,positive")"), TARN_FIELD(Size, R"(etc:"size")"))

struct Salted {
  std::string Salt;
};
TARN_RECORD(Salted, TARN_FIELD(Salt, R"(etc:"hmacSalt")"))

// Collects what the handlers are told, and leaves none behind.
class Told {
 public:
  Told() {
    UnreadableHandlers h;
    h.setting = [this](const Refused& r) { Add(r.Text()); };
    h.file = [this](const std::string& path, const Error& err, bool reload) {
      Add(std::string(reload ? "reload " : "load ") + path + ": " + err.Text());
    };
    OnUnreadable(h);
  }
  ~Told() { OnUnreadable({}); }
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A setting that cannot be read is told with its key, its value as written (unless it may be a
// secret) and why; one that is read but not above zero for a "positive" member is not: it is a
// value, only not one it takes.
TEST(Unreadable, SettingsAreToldWithTheirKeyAndValue) {
  Told told;
  std::string tmpl = (std::filesystem::temp_directory_path() / "etc-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  ASSERT_FALSE(xfile::WriteFile(tmpl + "/etc.yaml",
                                "a:\n  wait: soon\n  size: [1, 2]\nb:\n  wait: 0\n  size: 5\nc:\n  "
                                "hmacSalt: [\"s3cr3t\"]\n"));
  Init(tmpl);
  Waits a, b;
  Salted c;
  std::vector<Refused> refused;
  ReadInto("etc.a", &a);
  ReadInto("etc.b", &b, &refused);
  ReadInto("etc.c", &c);
  EXPECT_EQ(told.Lines(), (std::vector<std::string>{
                              "etc.a.wait = \"soon\" (not a duration)",
                              "etc.a.size = [1,2] (not a whole number)",
                              "etc.c.hmacSalt = (not shown) (not a text)",
                          }));
  EXPECT_EQ(a.Wait, std::chrono::milliseconds(100));
  EXPECT_EQ(a.Size, 3);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].key, "etc.b.wait");
  EXPECT_FALSE(refused[0].unreadable);
  EXPECT_EQ(b.Size, 5);
  Close();
  std::filesystem::remove_all(tmpl);
}

// A settings file that does not decode is told with its path: at the opening it is left out; a
// change to one that does not decode leaves the settings it gave before. A file of no known
// format is passed over.
TEST(Unreadable, FilesAreToldWithTheirPathAndAFailedReloadKeepsTheSettings) {
  Told told;
  std::string tmpl = (std::filesystem::temp_directory_path() / "etc-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  ASSERT_FALSE(xfile::WriteFile(tmpl + "/etc.yaml", "task:\n  size: 5\n"));
  ASSERT_FALSE(xfile::WriteFile(tmpl + "/bad.json", "{\"password\": "));
  ASSERT_FALSE(xfile::WriteFile(tmpl + "/notes.txt", "hello"));
  Init(tmpl);
  ASSERT_EQ(told.Lines().size(), 1u);
  EXPECT_EQ(told.Lines()[0].rfind("load " + tmpl + "/bad.json: ", 0), 0u) << told.Lines()[0];
  EXPECT_EQ(told.Lines()[0].find("password"), std::string::npos) << told.Lines()[0];
  EXPECT_FALSE(Has("bad"));

  ASSERT_FALSE(xfile::WriteFile(tmpl + "/etc.yaml", "task: [\n"));
  bool seen = false;
  for (int i = 0; i < 3000 && !seen; ++i) {
    for (const auto& line : told.Lines()) {
      seen = seen || line.rfind("reload " + tmpl + "/etc.yaml: ", 0) == 0;
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(Get("etc.task.size").Int(), 5);
  Close();
  std::filesystem::remove_all(tmpl);
}

// A limit read at every use, as battle.maxItemCount is.
struct Items {
  int64_t maxItemCount = 1000000;
};
TARN_RECORD(Items, TARN_FIELD(maxItemCount, R"(etc:"maxItemCount,positive")"))

// A key edited (while the program serves) to a value that does not read keeps the value in force,
// the last one that read, not the default; it is told once for each value it is edited to,
// however often it is read, and once more when edited to another such value. Not set again (or
// not above zero, for a limit), the default is the value in force.
TEST(Unreadable, AKeyEditedToAValueThatDoesNotReadKeepsTheValueInForce) {
  Told told;
  std::string tmpl = (std::filesystem::temp_directory_path() / "etc-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  struct Step {
    std::string size;  // as written in the file
    int64_t read;      // what every read of the step gives
    size_t told;       // lines told so far
  };
  const Step steps[] = {
      {"5", 5, 0},       {"5k", 5, 1},      {"7", 7, 1}, {"7k", 7, 2},      {"5k", 7, 3},
      {"~", 1000000, 3}, {"x", 1000000, 4}, {"8", 8, 4}, {"0", 1000000, 4}, {"8k", 1000000, 5},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE("size: " + st.size);
    ASSERT_FALSE(xfile::WriteFile(tmpl + "/etc.yaml", "battle:\n  step: " + std::to_string(i) +
                                                          "\n  maxItemCount: " + st.size + "\n"));
    if (i == 0) {
      Init(tmpl);
    } else {
      // The change reaches the running store.
      bool seen = false;
      for (int n = 0; n < 3000 && !seen; ++n) {
        seen = Get("etc.battle.step").Int() == static_cast<int64_t>(i);
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(seen);
    }
    for (int read = 0; read < 3; ++read) {
      Items items;
      ReadInto("etc.battle", &items);
      EXPECT_EQ(items.maxItemCount, st.read);
    }
    // Told at the read or at the reload, whichever came first, and only once.
    for (int n = 0; n < 300 && told.Lines().size() < st.told; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(told.Lines().size(), st.told);
  }
  EXPECT_EQ(told.Lines(), (std::vector<std::string>{
                              "etc.battle.maxItemCount = \"5k\" (not a whole number)",
                              "etc.battle.maxItemCount = \"7k\" (not a whole number)",
                              "etc.battle.maxItemCount = \"5k\" (not a whole number)",
                              "etc.battle.maxItemCount = \"x\" (not a whole number)",
                              "etc.battle.maxItemCount = \"8k\" (not a whole number)",
                          }));
  Close();
  std::filesystem::remove_all(tmpl);
}

// Many threads read a limit at every use while it is edited, round after round, to a value that
// reads, then to one that does not (each edit a Set and then the reload's look, as a watched
// file's edit makes). Every read gives a value the key held that read, never the default and never
// one older than the reader already had; each value that does not read is told once.
TEST(Unreadable, ReadersOfAKeyBeingEditedKeepAValueThatReadsAndItIsToldOnce) {
  Told told;
  auto store = config::NewConfigurator();
  ASSERT_FALSE(store->Set("etc.battle.maxItemCount", Dyn(int64_t{1})));
  Items first;
  ReadInto(*store, "etc.battle", &first);
  ASSERT_EQ(first.maxItemCount, 1);

  constexpr int kReaders = 8;
  constexpr int64_t kRounds = 200;
  std::atomic<bool> done{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  std::vector<std::string> faults(kReaders);
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      int64_t had = 1;
      while (!done.load()) {
        Items items;
        ReadInto(*store, "etc.battle", &items);
        const int64_t now = items.maxItemCount;
        if ((now < had || now > kRounds + 1) && faults[t].empty()) {
          faults[t] = "read " + std::to_string(now) + " after " + std::to_string(had);
        }
        had = now;
        reads.fetch_add(1);
      }
    });
  }
  // Each edit waits for a few reads, so readers meet every state.
  auto edit = [&](const Dyn& v) {
    ASSERT_FALSE(store->Set("etc.battle.maxItemCount", v));
    read_into_detail::Recheck(*store);
    const int64_t from = reads.load();
    while (reads.load() < from + kReaders && !done.load()) std::this_thread::yield();
  };
  for (int64_t round = 1; round <= kRounds; ++round) {
    edit(Dyn::Text(std::to_string(round) + "k"));
    edit(Dyn(round + 1));
  }
  done = true;
  for (auto& r : readers) r.join();
  for (int t = 0; t < kReaders; ++t) EXPECT_EQ(faults[t], "") << "reader " << t;

  std::map<std::string, int> times;
  for (const auto& line : told.Lines()) ++times[line];
  for (int64_t round = 1; round <= kRounds; ++round) {
    const std::string line =
        "etc.battle.maxItemCount = \"" + std::to_string(round) + "k\" (not a whole number)";
    EXPECT_EQ(times[line], 1) << line;
  }
  EXPECT_EQ(times.size(), static_cast<size_t>(kRounds));
}

// What a store keeps of the keys read lives and dies with it: stores made one after another (one
// may well take an earlier one's place in memory) each keep their own value in force.
TEST(Unreadable, EachStoreKeepsItsOwnValueInForce) {
  Told told;
  constexpr int64_t kStores = 50;
  for (int64_t i = 1; i <= kStores; ++i) {
    auto store = config::NewConfigurator();
    ASSERT_FALSE(store->Set("etc.battle.maxItemCount", Dyn(i)));
    Items taken;
    ReadInto(*store, "etc.battle", &taken);
    EXPECT_EQ(taken.maxItemCount, i);
    ASSERT_FALSE(store->Set("etc.battle.maxItemCount", Dyn::Text("5k")));
    Items kept;
    ReadInto(*store, "etc.battle", &kept);
    EXPECT_EQ(kept.maxItemCount, i);
  }
  EXPECT_EQ(told.Lines().size(), static_cast<size_t>(kStores));
}

TEST(ProcessStore, EmptyDirectoryGivesDefaults) {
  ::testing::internal::CaptureStderr();
  Init("");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("load configure failed: "), std::string::npos) << err;
  EXPECT_EQ(Get("etc.mode", Dyn::Text("debug")).String(), "debug");
  Close();
}

}  // namespace
}  // namespace tarn::etc
