#include "tarn/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tarn/component/component.h"
#include "tarn/config/file/core/source.h"
#include "tarn/config/tree.h"
#include "tarn/encoding/json/json.h"
#include "tarn/errors/errors.h"
#include "tarn/utils/xfile/xfile.h"

namespace tarn::config {
namespace {

using namespace std::chrono_literals;

struct Redis {
  std::string addr;
  int64_t pool = 0;
};
TARN_RECORD(Redis, TARN_FIELD(addr), TARN_FIELD(pool))
struct DbFile {
  Redis redis;
};
TARN_RECORD(DbFile, TARN_FIELD(redis))

// Collects watcher calls; waits for them with a generous guard against hanging.
class Calls {
 public:
  WatchCallbackFunc Callback() {
    return [this](const std::vector<std::string>& names) {
      std::lock_guard lock(mu_);
      calls_.push_back(names);
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }
  std::vector<std::vector<std::string>> Get() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> calls_;
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "settings-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    Write("etc.yaml", "log:\n  level: warn\nservers: [a, b]\ntimezone: \"\"\n");
    Write("etc.local.json", R"({"port": 8080})");
    Write("app.json", R"({"port": 8080, "name": "svc", "tags": ["x", "y"]})");
    Write("db.TOML", "[redis]\naddr = \"127.0.0.1:6379\"\npool = 8\n");
    Write("page.xml", "<root><a>1</a></root>");
    Write("sub/extra.yml", "k: v\n");
    Write(".hidden/secret.json", R"({"s": 1})");
    Write(".dot.json", R"({"d": 1})");
    Write("empty.json", "");
    Write("notes.txt", "hello");
    Write("broken.json", R"({"password": "hunter2", )");
  }
  void TearDown() override {
    if (store_) store_->Close();
    std::filesystem::remove_all(dir_);
  }

  void Write(const std::string& rel, std::string_view content) {
    ASSERT_FALSE(xfile::WriteFile(dir_ + "/" + rel, content));
  }

  // Opens the store on the directory, keeping what it wrote to the standard error.
  void Open(std::string_view mode = ReadOnly) {
    ::testing::internal::CaptureStderr();
    store_ = NewConfigurator({WithSources({file::core::NewSource(dir_, mode)})});
    stderr_ = ::testing::internal::GetCapturedStderr();
  }

  std::string dir_;
  std::shared_ptr<Configurator> store_;
  std::string stderr_;
  // Outlive the store's watching threads, which TearDown stops.
  Calls first_, second_;
  std::atomic<bool> registered_{false};
};

TEST_F(ConfigTest, AnswersDottedKeysAcrossFormatsAndFolders) {
  Open();
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"etc.log.level", "warn"},
      {"etc.servers.1", "b"},
      {"etc.timezone", ""},
      {"etc.local.port", "8080"},  // the file etc.local wins over a section of etc
      {"app.name", "svc"},
      {"app.tags.0", "x"},
      {"db.redis.addr", "127.0.0.1:6379"},  // extension in any letter case
      {"extra.k", "v"},                     // a file in a sub-folder, under its own name
      {"secret.s", "1"},                    // hidden folders are walked too
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(store_->Has(c.key)) << c.key;
    EXPECT_EQ(store_->Get(c.key).String(), c.want) << c.key;
  }
  EXPECT_EQ(store_->Get("app.port").Int(), 8080);
  EXPECT_EQ(store_->Get("db.redis.pool").value().type(), Type::Int64);  // TOML keeps integers
  EXPECT_TRUE(store_->Get("etc.log").IsMap());
  EXPECT_TRUE(store_->Get("page").IsMap());  // XML yields an empty section
  EXPECT_TRUE(store_->Get("page").value().AsMap().empty());

  for (const char* missing : {"etc.log.missing", "etc.servers.2", "etc.servers.x", "etc.servers.-1",
                              "dot.d", ".dot.d", "empty", "notes", "broken", "missing.key"}) {
    EXPECT_FALSE(store_->Has(missing)) << missing;
    EXPECT_EQ(store_->Get(missing).Kind(), Kind::Invalid) << missing;
  }
  EXPECT_EQ(store_->Get("etc.log.missing", Dyn::Text("info")).String(), "info");

  // Only the file that failed to decode is reported, and never with its content.
  EXPECT_NE(stderr_.find("decode configure failed: "), std::string::npos) << stderr_;
  EXPECT_EQ(stderr_.find("hunter2"), std::string::npos) << stderr_;
  EXPECT_EQ(stderr_.find("notes"), std::string::npos) << stderr_;
  EXPECT_EQ(std::count(stderr_.begin(), stderr_.end(), '\n'), 1) << stderr_;
}

TEST_F(ConfigTest, LaterFileOfTheSameNameInTheWalkWins) {
  Write("zz/extra.json", R"({"k": "later"})");
  Open();
  EXPECT_EQ(store_->Get("extra.k").String(), "later");
}

TEST_F(ConfigTest, MatcherTakesTheFirstKeyFound) {
  Open();
  Matcher m = store_->Match({"etc.redis.default", "db.redis"});
  EXPECT_TRUE(m.Has());
  Redis r;
  ASSERT_FALSE(m.Scan(&r));
  EXPECT_EQ(r.addr, "127.0.0.1:6379");
  EXPECT_EQ(r.pool, 8);

  Matcher none = store_->Match({"no.such", "etc.none"});
  EXPECT_FALSE(none.Has());
  EXPECT_EQ(none.Get(Dyn::Text("def")).String(), "def");
  EXPECT_EQ(none.Get().Kind(), Kind::Invalid);
  Redis untouched{"keep", 3};
  EXPECT_FALSE(none.Scan(&untouched));
  EXPECT_EQ(untouched.addr, "keep");
}

TEST_F(ConfigTest, RewrittenFilesMergeWithOverrideAndTellWatchers) {
  Open();
  Calls& app = first_;
  Calls& all = second_;
  store_->Watch(app.Callback(), {"app"});
  store_->Watch(all.Callback());

  // name removed, port changed, a section added.
  Write("app.json", R"({"port": 9090, "extra": {"on": true}})");
  ASSERT_TRUE(app.WaitFor(1));
  for (int i = 0; i < 2000 && store_->Get("app.port").Int() != 9090; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(store_->Get("app.port").Int(), 9090);
  EXPECT_EQ(store_->Get("app.name").String(), "svc");  // removed keys stay
  EXPECT_TRUE(store_->Get("app.extra.on").Bool());
  for (const auto& names : app.Get()) EXPECT_EQ(names, std::vector<std::string>{"app"});

  // A created file is added under its name; the "app" watcher hears nothing of it.
  size_t app_calls = app.Get().size();
  Write("fresh.yaml", "x: 1\n");
  ASSERT_TRUE(all.WaitFor(app_calls + 1));
  for (int i = 0; i < 2000 && !store_->Has("fresh.x"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(store_->Get("fresh.x").Int(), 1);
  bool fresh_told = false;
  for (const auto& names : all.Get()) fresh_told |= names == std::vector<std::string>{"fresh"};
  EXPECT_TRUE(fresh_told);
  for (const auto& names : app.Get()) EXPECT_EQ(names, std::vector<std::string>{"app"});

  // A hidden file is not loaded at start, but is merged under its own name once written.
  Write(".dot.json", R"({"d": 2})");
  for (int i = 0; i < 2000 && !store_->Has(".dot.d"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(store_->Get(".dot.d").Int(), 2);

  // A truncated file leaves its keys; a deleted file's keys stay.
  Write("app.json", "");
  std::filesystem::remove(dir_ + "/sub/extra.yml");
  Write("fresh.yaml", "x: 2\n");  // a later change shows the earlier ones were read
  for (int i = 0; i < 2000 && store_->Get("fresh.x").Int() != 2; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(store_->Get("fresh.x").Int(), 2);
  EXPECT_EQ(store_->Get("app.port").Int(), 9090);
  EXPECT_EQ(store_->Get("extra.k").String(), "v");
}

TEST_F(ConfigTest, CallbackMayRegisterAWatcher) {
  Open();
  Calls& inner = first_;
  Calls& outer = second_;
  store_->Watch([this, cb = outer.Callback()](const std::vector<std::string>& names) {
    if (!registered_.exchange(true)) store_->Watch(first_.Callback(), {"app"});
    cb(names);
  });
  Write("app.json", R"({"port": 1})");
  ASSERT_TRUE(outer.WaitFor(1));
  Write("app.json", R"({"port": 2})");
  EXPECT_TRUE(inner.WaitFor(1));
}

// A failing callback is reported with its own text, whatever was thrown, and the callbacks after
// it are still told.
TEST_F(ConfigTest, FailingCallbacksAreReportedAndTheRestAreTold) {
  Open();
  Calls& told = first_;
  store_->Watch([](const std::vector<std::string>&) { throw NewTextError("boom from an error"); });
  store_->Watch([](const std::vector<std::string>&) { throw std::string("boom from a value"); });
  store_->Watch([](const std::vector<std::string>&) { throw std::runtime_error("boom std"); });
  store_->Watch(told.Callback());
  ::testing::internal::CaptureStderr();
  Write("app.json", R"({"port": 4})");
  bool ok = told.WaitFor(1);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok);
  for (const char* line :
       {" boom from an error\n", " panic error: boom from a value\n", " boom std\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << " in " << err;
  }
  EXPECT_EQ(err.find("unknown failure"), std::string::npos) << err;
}

TEST_F(ConfigTest, CallbackMayCloseTheStore) {
  Open();
  Calls& told = first_;
  store_->Watch([this, cb = told.Callback()](const std::vector<std::string>& names) {
    store_->Close();
    cb(names);
  });
  Write("app.json", R"({"port": 3})");
  ASSERT_TRUE(told.WaitFor(1));
  EXPECT_EQ(store_->Get("app.port").Int(), 3);  // lookups outlive Close
  store_.reset();                               // joins the watching thread from here
}

TEST_F(ConfigTest, SetFollowsListRulesAndFailsWithoutChange) {
  Open();
  Calls& all = first_;
  store_->Watch(all.Callback());
  ASSERT_FALSE(store_->Set("etc.a.b", Dyn::Text("x")));
  EXPECT_EQ(store_->Get("etc.a.b").String(), "x");
  EXPECT_EQ(store_->Get("etc.log.level").String(), "warn");

  ASSERT_FALSE(store_->Set("etc.servers.3", Dyn::Text("d")));
  EXPECT_EQ(store_->Get("etc.servers").Strings(), (std::vector<std::string>{"a", "b", "", "d"}));
  EXPECT_EQ(store_->Get("etc.servers").value().AsList().size(), 4u);

  EXPECT_EQ(store_->Set("etc.new.2", Dyn::Text("z")), ErrIndexOverflow);
  EXPECT_FALSE(store_->Has("etc.new"));
  EXPECT_EQ(store_->Set("etc.servers.-1", Dyn::Text("z")), ErrIndexOverflow);
  EXPECT_EQ(store_->Get("etc.servers.0").String(), "a");

  ASSERT_FALSE(store_->Set("etc.local.port", Dyn(int64_t{1})));
  EXPECT_EQ(store_->Get("etc.local.port").Int(), 1);
  EXPECT_TRUE(all.Get().empty());  // Set tells no watcher
}

TEST(ConfigStore, ReadersSeeEveryWriteInOrder) {
  auto store = NewConfigurator();
  auto other = NewConfigurator();  // a second store on the same threads must not mix in
  ASSERT_FALSE(other->Set("etc.n", Dyn(int64_t{-5})));
  constexpr int64_t kLast = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      int64_t seen = 0;
      while (!done.load()) {
        int64_t now = store->Get("etc.n", Dyn(int64_t{0})).Int();
        EXPECT_GE(now, seen);
        EXPECT_EQ(other->Get("etc.n").Int(), -5);
        seen = now;
      }
      EXPECT_EQ(store->Get("etc.n").Int(), kLast);
    });
  }
  for (int64_t i = 1; i <= kLast; ++i) ASSERT_FALSE(store->Set("etc.n", Dyn(i)));
  done = true;
  for (auto& r : readers) r.join();
}

// A lookup names the generation of the tree it answered from: the key's value and the generation
// move together, whatever a writer does meanwhile.
TEST(ConfigStore, ALookupNamesTheGenerationOfItsTree) {
  auto store = NewConfigurator();
  uint64_t base = 0;
  EXPECT_FALSE(store->Lookup("etc.n", &base).has_value());
  uint64_t again = 0;
  store->Lookup("etc.other", &again);
  EXPECT_EQ(again, base);  // no change, no new generation

  constexpr int64_t kLast = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      uint64_t had = base;
      while (!done.load()) {
        uint64_t generation = 0;
        std::optional<Dyn> v = store->Lookup("etc.n", &generation);
        const int64_t n = v ? v->AsInt() : 0;
        EXPECT_GE(generation, had);
        // Each Set below makes the next generation.
        ASSERT_EQ(static_cast<int64_t>(generation - base), n);
        had = generation;
      }
    });
  }
  for (int64_t i = 1; i <= kLast; ++i) ASSERT_FALSE(store->Set("etc.n", Dyn(i)));
  done = true;
  for (auto& r : readers) r.join();
  uint64_t last = 0;
  EXPECT_EQ(store->Lookup("etc.n", &last)->AsInt(), kLast);
  EXPECT_EQ(last, base + kLast);
}

// The moves of one key's readings, each from the tree of its generation, as readers and the
// reload's look make them (each on a thread of its own, so none is taken for a repeat): the value
// of the newest tree that read is in force, and a value that does not read is told once for each
// edit to it, however late a reader of an older tree records what it found.
TEST(Readings, TheNewestTreeWinsAndAValueIsToldOncePerEdit) {
  enum Move { kTook, kRefuse };
  struct Step {
    const char* what;
    Move move;
    uint64_t generation;
    std::optional<int64_t> value;  // kTook: what the tree holds (none: not set); kRefuse: the
                                   // value in force it keeps
    std::string shown;             // kRefuse: the value that does not read
    bool tell;                     // kRefuse: told
  };
  const Step steps[] = {
      {"first read", kTook, 1, 5, "", false},
      {"edited to a value that does not read", kRefuse, 2, 5, "5k", true},
      {"read again", kRefuse, 2, 5, "5k", false},
      {"a reader of the tree before the edit records late", kTook, 1, 5, "", false},
      {"it leaves the value told", kRefuse, 2, 5, "5k", false},
      {"edited to another that does not read", kRefuse, 3, 5, "7k", true},
      {"edited to one that reads", kTook, 4, 7, "", false},
      {"a late reader of the older tree is not told again", kRefuse, 3, 7, "7k", false},
      {"edited to one that does not read", kRefuse, 5, 7, "x", true},
      {"edited to one that reads, recorded late", kTook, 6, 9, "", false},
      {"a late reader of an older tree that read", kTook, 4, 7, "", false},
      {"the newest value that read stands", kRefuse, 7, 9, "x", true},
      {"edited to one that does not read", kRefuse, 9, 9, "y", true},
      {"a tree between, with the key not set, recorded late", kTook, 8, std::nullopt, "", false},
      {"the default is in force, the value stays told", kRefuse, 9, std::nullopt, "y", false},
      {"another reader takes that tree's value as its kind", kTook, 9, 4, "", false},
      {"which leaves it told", kRefuse, 9, 4, "y", false},
  };
  Readings readings;
  const std::string key = "etc.battle.maxItemCount";
  auto checkSaying = [](const char* why) -> Readings::MakeCheck {
    return [why] { return [why](const Dyn&) { return NewTextError(why); }; };
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE(st.what);
    const Readings::MakeCheck make = checkSaying(i == 0 ? "first" : "later");
    std::thread([&] {
      if (st.move == kTook) {
        const std::optional<Dyn> v = st.value ? std::optional<Dyn>(Dyn(*st.value)) : std::nullopt;
        readings.Took(key, st.generation, v ? &*v : nullptr, make);
        return;
      }
      Readings::Refusal r = readings.Refuse(key, st.generation, st.shown, make);
      EXPECT_EQ(r.tell, st.tell);
      EXPECT_EQ(r.kept.has_value(), st.value.has_value());
      if (r.kept && st.value) {
        EXPECT_EQ(r.kept->AsInt(), *st.value);
      }
    }).join();
  }
  // The key is listed once, with its first reader's check.
  auto checks = readings.Checks();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].first, key);
  EXPECT_EQ(checks[0].second(Dyn()).Text(), "first");
}

// A thread that finds a key as it last recorded it from the same tree records nothing more; a
// new tree, or another store's readings, are recorded afresh.
TEST(Readings, AThreadRecordsAKeyOncePerTree) {
  auto make = [] { return [](const Dyn&) -> Error { return nullptr; }; };
  Readings a, b;
  a.Took("k", 1, nullptr, make);
  b.Took("k", 1, nullptr, make);  // a thread reads two stores in turn
  const Dyn seven(int64_t{7});
  std::thread([&] { a.Took("k", 1, &seven, make); }).join();  // another reader of the tree
  a.Took("k", 1, nullptr, make);  // this thread's record stands for b's, not a's: recorded
  EXPECT_FALSE(a.Refuse("k", 2, "x", make).kept.has_value());
  a.Took("k", 3, &seven, make);
  a.Took("k", 3, nullptr, make);  // recorded from tree 3 already: a repeat, not a change
  EXPECT_EQ(a.Refuse("k", 4, "x", make).kept->AsInt(), 7);

  // Readings made where earlier ones were (as stores made one after another may be) start
  // afresh: this thread's record of the earlier ones is not theirs.
  alignas(Readings) unsigned char place[sizeof(Readings)];
  for (int64_t i = 1; i <= 3; ++i) {
    auto* r = new (place) Readings();
    const Dyn v(i);
    r->Took("k", 1, &v, make);
    const Readings::Refusal left = r->Refuse("k", 2, "x", make);
    EXPECT_TRUE(left.tell);
    ASSERT_TRUE(left.kept.has_value()) << i;
    EXPECT_EQ(left.kept->AsInt(), i);
    r->~Readings();
  }
}

TEST_F(ConfigTest, StoreThroughAReadOnlySourceIsRefused) {
  Open();
  DynMap m{{Dyn::Text("port"), Dyn(int64_t{1})}};
  EXPECT_EQ(store_->Store("file", "app.json", MakeTable(m)), errors::ErrNoOperationPermission);
  EXPECT_EQ(store_->Store("file", "app.json", Dyn()), errors::ErrInvalidConfigContent);
  EXPECT_EQ(store_->Store("other", "app.json", MakeTable(m)), errors::ErrNotFoundConfigSource);
  EXPECT_EQ(store_->Store("file", "app.ini", MakeTable(m)), errors::ErrInvalidFormat);
}

TEST_F(ConfigTest, StoreMergesOverridesOrWritesText) {
  Open(ReadWrite);
  Redis r{"10.0.0.1:1", 0};
  DynMap app{{Dyn::Text("port"), Dyn(int64_t{1})}};

  // Merged over the file's current section.
  ASSERT_FALSE(store_->Store("file", "app.json", MakeTable(app)));
  Dyn written;
  ASSERT_FALSE(json::Unmarshal(xfile::ReadFile(dir_ + "/app.json").first, &written));
  EXPECT_EQ(LookupKey(DynMap{{Dyn::Text("f"), written}}, "f.name")->AsString(), "svc");
  EXPECT_EQ(LookupKey(DynMap{{Dyn::Text("f"), written}}, "f.port")->AsFloat(), 1.0);

  // Overridden whole; a record with no section yet; a list; plain text.
  ASSERT_FALSE(store_->Store("file", "over.json", MakeTable(app), true));
  EXPECT_EQ(xfile::ReadFile(dir_ + "/over.json").first, R"({"port":1})");
  ASSERT_FALSE(store_->Store("file", "rec.json", Dyn(r)));
  EXPECT_EQ(xfile::ReadFile(dir_ + "/rec.json").first, R"({"addr":"10.0.0.1:1","pool":0})");
  ASSERT_FALSE(store_->Store("file", "list.json", Dyn(std::vector<std::string>{"a"})));
  EXPECT_EQ(xfile::ReadFile(dir_ + "/list.json").first, R"(["a"])");
  ASSERT_FALSE(store_->Store("file", "note", Dyn::Text("plain text")));
  EXPECT_EQ(xfile::ReadFile(dir_ + "/note").first, "plain text");

  EXPECT_EQ(store_->Store("file", "../escape.json", MakeTable(app), true),
            file::core::ErrCannotModify);
  EXPECT_EQ(store_->Store("file", "/tmp/escape.json", MakeTable(app), true),
            file::core::ErrCannotModify);
}

TEST_F(ConfigTest, LoadHandsOutDecodableFiles) {
  Open();
  auto [cfgs, err] = store_->Load("file", "db.TOML");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(cfgs.size(), 1u);
  auto [decoded, derr] = cfgs[0]->Decode();
  ASSERT_FALSE(derr);
  EXPECT_EQ(LookupKey(DynMap{{Dyn::Text("db"), decoded}}, "db.redis.pool")->AsInt(), 8);
  DbFile db;
  ASSERT_FALSE(cfgs[0]->Scan(&db));
  EXPECT_EQ(db.redis.addr, "127.0.0.1:6379");
  EXPECT_EQ(db.redis.pool, 8);

  EXPECT_EQ(store_->Load("nope").second, errors::ErrNotFoundConfigSource);
  EXPECT_EQ(store_->Load("file", "../etc.yaml").second, file::core::ErrCannotLoad);

  Configuration bare;
  EXPECT_EQ(bare.Decode().second, errors::ErrInvalidDecoder);
  Dyn target;
  EXPECT_EQ(bare.Scan(&target), errors::ErrInvalidScanner);
}

TEST(ConfigDecoder, FormatsAndShapes) {
  EXPECT_EQ(DefaultDecoder("ini", "a=1").second, errors::ErrInvalidFormat);
  EXPECT_EQ(DefaultEncoder("ini", Dyn()).second, errors::ErrInvalidFormat);
  Dyn d;
  EXPECT_EQ(DefaultScanner("", "{}", &d), errors::ErrInvalidFormat);

  auto [list, lerr] = DefaultDecoder("JSON", "[1, 2]");
  ASSERT_FALSE(lerr);
  EXPECT_TRUE(IsList(list));
  auto [yml, yerr] = DefaultDecoder("Yml", "a: 1");
  ASSERT_FALSE(yerr);
  EXPECT_EQ(yml.AsMap().Find("a")->type(), Type::Int);  // YAML integers stay integers
  auto [json_num, jerr] = DefaultDecoder("json", R"({"a": 1})");
  ASSERT_FALSE(jerr);
  EXPECT_EQ(json_num.AsMap().Find("a")->type(), Type::Float64);
  EXPECT_TRUE(DefaultDecoder("json", "5").second);  // neither a table nor a list
  EXPECT_TRUE(DefaultDecoder("xml", "<a><b></a>").second);
}

TEST(ConfigDecoder, ErrorsNeverEchoTheContent) {
  struct Case {
    const char* format;
    const char* content;
  } cases[] = {
      {"json", R"({"password": "hunter2", )"},
      {"json", R"({"password": hunter2})"},
      {"yaml", "password: [hunter2"},
      {"yaml", "a: b\n  password: hunter2: x"},
      {"toml", "password = hunter2"},
      {"toml", "[a]\npassword = \"hunter2\"\n[a]\n"},
      {"xml", "<a password=\"hunter2\"><b></a>"},
  };
  for (const auto& c : cases) {
    auto [v, err] = DefaultDecoder(c.format, c.content);
    ASSERT_TRUE(err) << c.format << " " << c.content;
    EXPECT_EQ(err.Text().find("hunter2"), std::string::npos) << err.Text();
  }
}

TEST(ConfigStore, MissingDirectoryGivesDefaults) {
  ::testing::internal::CaptureStderr();
  auto store = NewConfigurator(
      {WithSources({file::core::NewSource("/nonexistent-settings-dir", ReadOnly)})});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("load configure failed: stat /nonexistent-settings-dir: no such file"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("watching configure change failed: "), std::string::npos) << err;
  EXPECT_EQ(store->Get("etc.mode", Dyn::Text("debug")).String(), "debug");
  store->Close();
  store->Close();  // twice is harmless
}

// A source whose watch fails on every read.
class FailingSource final : public Source {
 public:
  class FailingWatcher final : public Watcher {
   public:
    explicit FailingWatcher(std::atomic<int>* calls) : calls_(calls) {}
    [[nodiscard]] std::pair<Configurations, Error> Next() override {
      ++*calls_;
      return {{}, NewTextError("broken")};
    }
    Error Stop() override { return nullptr; }

   private:
    std::atomic<int>* calls_;
  };

  Error Close() override { return nullptr; }
  [[nodiscard]] std::pair<Configurations, Error> Load(std::string_view) override {
    return {{}, nullptr};
  }
  std::string Name() const override { return "failing"; }
  Error Store(std::string_view, std::string_view) override { return nullptr; }
  [[nodiscard]] std::pair<std::unique_ptr<Watcher>, Error> Watch(std::stop_token) override {
    return {std::make_unique<FailingWatcher>(&calls), nullptr};
  }

  std::atomic<int> calls{0};
};

TEST(ConfigStore, FailingWatchBacksOffAndCloseEndsIt) {
  auto source = std::make_shared<FailingSource>();
  auto store = NewConfigurator({WithSources({source})});
  std::this_thread::sleep_for(300ms);
  // Without a pause between failures this would be millions.
  EXPECT_LE(source->calls.load(), 6);
  EXPECT_GE(source->calls.load(), 1);
  store->Close();  // wakes the pause at once
  int after = source->calls.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(source->calls.load(), after);
}

// A source whose watch holds its reader until the test lets it go, whatever the store asks (a read
// that waits on a file or a disk).
class HeldSource final : public Source {
 public:
  class HeldWatcher final : public Watcher {
   public:
    explicit HeldWatcher(HeldSource* s) : s_(s) {}
    [[nodiscard]] std::pair<Configurations, Error> Next() override {
      std::unique_lock l(s_->mu);
      s_->held = true;
      s_->cv.notify_all();
      s_->cv.wait(l, [&] { return s_->released; });
      return {{}, NewTextError("released")};
    }
    Error Stop() override { return nullptr; }

   private:
    HeldSource* s_;
  };

  Error Close() override { return nullptr; }
  [[nodiscard]] std::pair<Configurations, Error> Load(std::string_view) override {
    return {{}, nullptr};
  }
  std::string Name() const override { return "held"; }
  Error Store(std::string_view, std::string_view) override { return nullptr; }
  [[nodiscard]] std::pair<std::unique_ptr<Watcher>, Error> Watch(std::stop_token) override {
    return {std::make_unique<HeldWatcher>(this), nullptr};
  }
  void Release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool released = false;
};

// In a stop, the store's close waits for its watching threads no longer than the stop's end: a
// watch that does not end leaves the close, and the stop, within its bound.
TEST(ConfigStore, CloseWaitsForTheWatchNoLongerThanTheStopsEnd) {
  auto source = std::make_shared<HeldSource>();
  auto store = NewConfigurator({WithSources({source})});
  {
    std::unique_lock l(source->mu);
    source->cv.wait(l, [&] { return source->held; });
  }
  const auto end = std::chrono::steady_clock::now() + 200ms;
  component::SetStopDeadlines(end, end);
  std::promise<void> closed;
  std::thread closer([&] {
    store->Close();
    closed.set_value();
  });
  const bool inTime = closed.get_future().wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(inTime) << "the close waited past the stop's end";
  EXPECT_TRUE(std::chrono::steady_clock::now() >= end);  // it waited for the watch until then
  source->Release();
  closer.join();
  component::SetStopDeadlines(std::nullopt, std::nullopt);
  store.reset();  // the watch ended: joined
}

TEST(ConfigSlot, ClosesWhatItHolds) {
  EXPECT_EQ(GetConfigurator(), nullptr);
  Close();  // empty slot: nothing to do
  auto store = NewConfigurator();
  SetConfigurator(store);
  EXPECT_EQ(GetConfigurator(), store);
  Close();
  SetConfigurator(nullptr);
}

}  // namespace
}  // namespace tarn::config
