#include "tarn/config/file/core/source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "tarn/errors/errors.h"
#include "tarn/utils/xfile/xfile.h"

namespace tarn::config::file::core {
namespace {

class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "filesource-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& rel, std::string_view content) {
    ASSERT_FALSE(xfile::WriteFile(dir_ + "/" + rel, content));
  }

  std::string dir_;
};

// Calls Next until a file arrives, giving up (by stopping the watch) after a few seconds.
std::shared_ptr<Configuration> NextFile(Watcher& w, std::stop_source& stop) {
  std::jthread guard([&stop](std::stop_token done) {
    for (int i = 0; i < 100 && !done.stop_requested(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!done.stop_requested()) stop.request_stop();
  });
  for (;;) {
    auto [cfgs, err] = w.Next();
    if (err) return nullptr;
    if (!cfgs.empty()) return cfgs.front();
  }
}

TEST_F(FileSourceTest, LoadsVisibleFilesAtEveryDepthHiddenFoldersIncluded) {
  Write("etc.json", R"({"a":1})");
  Write(".hidden.json", "{}");
  Write("sub/etc.yaml", "a: 2");
  Write(".git/x.json", "{}");
  Write(".git/sub/y.json", "{}");
  Write("settings", "plain");

  Source source(dir_, ReadOnly);
  EXPECT_EQ(source.Name(), "file");
  auto [cfgs, err] = source.Load();
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> paths;
  for (const auto& c : cfgs) paths.push_back(c->Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/.git/sub/y.json", "/.git/x.json", "/etc.json",
                                             "/settings", "/sub/etc.yaml"}));
  EXPECT_EQ(cfgs[1]->Name, "x");

  const Configuration& sub = *cfgs[4];
  EXPECT_EQ(sub.File, "etc.yaml");
  EXPECT_EQ(sub.Name, "etc");
  EXPECT_EQ(sub.Format, "yaml");
  EXPECT_EQ(sub.Content, "a: 2");
  EXPECT_EQ(sub.FullPath, dir_ + "/sub/etc.yaml");
  EXPECT_EQ(cfgs[3]->Name, "settings");
  EXPECT_EQ(cfgs[3]->Format, "");

  // One file below the directory; names that leave it are refused.
  auto [one, one_err] = source.Load("sub/etc.yaml");
  ASSERT_FALSE(one_err);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]->Path, "/sub/etc.yaml");
  for (const char* bad : {"../x.json", "sub/../../x", "/etc/passwd"}) {
    EXPECT_EQ(source.Load(bad).second, ErrCannotLoad) << bad;
  }
  EXPECT_TRUE(xfile::IsNotExist(source.Load("none.json").second));
}

TEST_F(FileSourceTest, SingleFileSource) {
  Write("etc.json", "{}");
  Source source(dir_ + "/etc.json", ReadOnly);
  auto [cfgs, err] = source.Load();
  ASSERT_FALSE(err);
  ASSERT_EQ(cfgs.size(), 1u);
  EXPECT_EQ(cfgs[0]->Path, "");
  EXPECT_EQ(cfgs[0]->FullPath, dir_ + "/etc.json");
  EXPECT_EQ(source.Load("etc.json").second, ErrCannotLoad);
  EXPECT_EQ(ErrCannotLoad.Text(), "the specified file cannot be loaded at the file path");
}

TEST_F(FileSourceTest, OneUnreadableFileFailsTheWholeLoad) {
  Write("a.json", "{}");
  ASSERT_EQ(symlink((dir_ + "/gone").c_str(), (dir_ + "/b.json").c_str()), 0);
  auto [cfgs, err] = Source(dir_, ReadOnly).Load();
  EXPECT_TRUE(xfile::IsNotExist(err)) << err.Text();
  EXPECT_TRUE(cfgs.empty());
  EXPECT_TRUE(xfile::IsNotExist(Source(dir_ + "/none", ReadOnly).Load().second));
}

// Symlinks may lead anywhere inside the directory (mounted config volumes are built of them) but
// never out of it: neither Load nor Store nor a full load follows one outside.
TEST_F(FileSourceTest, SymlinksStayInsideTheDirectory) {
  std::string outside = dir_ + "-outside";
  std::filesystem::create_directories(outside + "/sub");
  ASSERT_FALSE(xfile::WriteFile(outside + "/secret.json", R"({"secret":1})"));
  ASSERT_FALSE(xfile::WriteFile(outside + "/sub/x.json", "{}"));
  struct Cleanup {
    std::string p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{outside};

  std::string root = dir_ + "/root";
  Write("root/a.json", R"({"a":1})");
  Write("root/..data/b.yaml", "b: 2");
  auto link = [&](const std::string& to, const std::string& name) {
    ASSERT_EQ(symlink(to.c_str(), (root + "/" + name).c_str()), 0) << name;
  };
  link("a.json", "inside.json");               // a file inside
  link("..data/b.yaml", "b.yaml");             // the mounted-volume layout
  link("..data", "data");                      // a visible folder inside
  link(outside + "/secret.json", "out.json");  // a file outside
  link(outside + "/sub", "outdir");            // a folder outside

  Source source(root, ReadWrite);
  auto [cfgs, err] = source.Load();
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> paths;
  for (const auto& c : cfgs) {
    paths.push_back(c->Path);
    EXPECT_EQ(c->Content.find("secret"), std::string::npos) << c->Path;
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/..data/b.yaml", "/a.json", "/b.yaml", "/inside.json"}));

  EXPECT_EQ(source.Load("inside.json").first.size(), 1u);
  EXPECT_EQ(source.Load("data/b.yaml").first.size(), 1u);
  EXPECT_EQ(source.Load("out.json").second, ErrCannotLoad);
  EXPECT_EQ(source.Load("outdir/x.json").second, ErrCannotLoad);
  EXPECT_EQ(source.Load("outdir").second, ErrCannotLoad);

  link(outside + "/new.json", "dangling.json");  // to nothing outside
  ASSERT_FALSE(source.Store("inside.json", R"({"a":3})"));
  EXPECT_EQ(xfile::ReadFile(root + "/a.json").first, R"({"a":3})");
  ASSERT_FALSE(source.Store("data/c.json", "{}"));
  EXPECT_TRUE(xfile::IsFile(root + "/..data/c.json"));
  for (const char* bad : {"out.json", "outdir/x.json", "outdir/y.json", "dangling.json"}) {
    EXPECT_EQ(source.Store(bad, "{}"), ErrCannotModify) << bad;
  }
  EXPECT_EQ(xfile::ReadFile(outside + "/secret.json").first, R"({"secret":1})");
  EXPECT_FALSE(xfile::IsFile(outside + "/sub/y.json"));
  EXPECT_FALSE(xfile::IsFile(outside + "/new.json"));
  EXPECT_EQ(xfile::ReadFile(outside + "/sub/x.json").first, "{}");

  // A symlink made while watching that leads outside is not read.
  std::stop_source stop;
  auto [w, werr] = source.Watch(stop.get_token());
  ASSERT_FALSE(werr) << werr.Text();
  link(outside + "/secret.json", "late.json");
  Write("root/after.json", "{}");
  auto got = NextFile(*w, stop);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Path, "/after.json");
}

TEST_F(FileSourceTest, StoreNeedsAWritableDirectory) {
  Write("etc.json", "{}");
  EXPECT_EQ(Source(dir_, ReadOnly).Store("a.json", "{}"), errors::ErrNoOperationPermission);
  EXPECT_EQ(Source(dir_ + "/etc.json", ReadWrite).Store("a.json", "{}"), ErrCannotModify);
  EXPECT_EQ(ErrCannotModify.Text(), "the specified file cannot be modified under the file path");

  Source source(dir_, WriteOnly);
  ASSERT_FALSE(source.Store("new/a.json", R"({"x":1})"));
  EXPECT_EQ(xfile::ReadFile(dir_ + "/new/a.json").first, R"({"x":1})");
  for (const char* bad : {"../escape.json", "/tmp/escape.json", "a/../../escape.json"}) {
    EXPECT_EQ(source.Store(bad, "{}"), ErrCannotModify) << bad;
  }
  EXPECT_FALSE(xfile::IsFile((std::filesystem::path(dir_).parent_path() / "escape.json").string()));
}

TEST_F(FileSourceTest, WatchReportsCreatedAndWrittenFiles) {
  Write("etc.json", "{}");
  Write(".git/x.json", "{}");
  Source source(dir_, ReadOnly);
  std::stop_source stop;
  auto [w, err] = source.Watch(stop.get_token());
  ASSERT_FALSE(err) << err.Text();

  Write("etc.json", R"({"v":2})");
  auto got = NextFile(*w, stop);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Path, "/etc.json");

  // Creation, also of a hidden file; a hidden directory is not watched.
  Write(".git/x.json", "{}");
  for (const char* rel : {"new.yaml", ".later.json", "sub/late.json"}) {
    if (std::string(rel) == "sub/late.json") {
      // A directory made before the watch started.
      ASSERT_FALSE(w->Stop());
      Write("sub/early.json", "{}");
      w = source.Watch(stop.get_token()).first;
      ASSERT_NE(w, nullptr);
    }
    Write(rel, "k: v");
    std::shared_ptr<Configuration> c;
    // Earlier writes may still report first.
    for (int i = 0; i < 5 && (!c || c->Path != std::string("/") + rel); ++i) {
      c = NextFile(*w, stop);
      ASSERT_NE(c, nullptr) << rel;
      EXPECT_NE(c->Path, "/.git/x.json");
    }
    EXPECT_EQ(c->Path, std::string("/") + rel);
    EXPECT_EQ(c->Content, "k: v");
  }

  // Removal reports nothing; a stop ends a waiting Next at once.
  ASSERT_EQ(unlink((dir_ + "/new.yaml").c_str()), 0);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  Error last;
  for (int i = 0; i < 100 && !last; ++i) {
    auto [cfgs, next_err] = w->Next();
    for (const auto& c : cfgs) EXPECT_NE(c->Path, "/new.yaml");
    last = next_err;
  }
  stopper.join();
  EXPECT_TRUE(last);
  EXPECT_FALSE(w->Stop());
}

// Only regular files of at most kMaxFileSize are read: a named pipe (whose opening would wait for
// a writer) or a larger file fails a load at once; the watch tells it, unread, and goes on to
// later changes.
TEST_F(FileSourceTest, OnlyRegularFilesWithinTheBoundAreRead) {
  const std::string pipe = dir_ + "/pipe.json";
  // Frees a read that waits on the pipe, wherever it is, after the test has failed.
  auto free_pipe = [&] {
    for (const std::string& p : {pipe, dir_ + "/w/pipe.json"}) {
      int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
  };
  const std::string big = std::string(kMaxFileSize + 1, ' ');
  const struct {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string err;
  } cases[] = {
      {"pipe.json", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "read " + pipe + ": not a regular file"},
      {"big.json", [&](const std::string& p) { ASSERT_FALSE(xfile::WriteFile(p, big)); },
       "read " + dir_ + "/big.json: larger than " + std::to_string(kMaxFileSize) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string made = dir_ + "/.made";
    // Made under a hidden name, then moved in at once.
    std::filesystem::create_directories(dir_ + "/w");
    Write("w/etc.json", "{}");
    Source source(dir_ + "/w", ReadOnly);
    std::stop_source stop;
    auto [w, werr] = source.Watch(stop.get_token());
    ASSERT_FALSE(werr) << werr.Text();
    c.make(made);
    ASSERT_EQ(::rename(made.c_str(), (dir_ + "/w/" + c.name).c_str()), 0);
    Write("w/etc.json", R"({"after": 1})");
    std::jthread guard([&](std::stop_token done) {
      for (int i = 0; i < 600 && !done.stop_requested(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (done.stop_requested()) return;
      stop.request_stop();
      free_pipe();
    });
    std::vector<std::string> said;
    std::shared_ptr<Configuration> after;
    while (!after && !stop.stop_requested()) {
      auto [cfgs, err] = w->Next();
      // Not a failure of the watch: the file comes with what kept it from being read.
      EXPECT_FALSE(err) << err.Text();
      for (const auto& cfg : cfgs) {
        if (cfg->Unread) {
          EXPECT_EQ(cfg->FullPath, dir_ + "/w/" + c.name);
          EXPECT_TRUE(cfg->Content.empty());
          said.push_back(cfg->Unread.Text());
        }
        if (cfg->Name == "etc" && !cfg->Content.empty() && cfg->Content != "{}") after = cfg;
      }
    }
    guard.request_stop();
    ASSERT_NE(after, nullptr) << "the watch waited";
    EXPECT_EQ(after->Content, R"({"after": 1})");
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.front(),
              "read " + dir_ + "/w/" + c.name + ": " + c.err.substr(c.err.rfind(": ") + 2));

    // At the start, the whole load fails.
    std::jthread load_guard([&](std::stop_token done) {
      for (int i = 0; i < 600 && !done.stop_requested(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!done.stop_requested()) free_pipe();
    });
    const std::string moved = dir_ + "/" + c.name;
    ASSERT_EQ(::rename((dir_ + "/w/" + c.name).c_str(), moved.c_str()), 0);
    auto [cfgs, err] = Source(dir_, ReadOnly).Load();
    load_guard.request_stop();
    EXPECT_EQ(err ? err.Text() : "", c.err);
    EXPECT_TRUE(cfgs.empty());
    std::filesystem::remove_all(dir_ + "/w");
    std::filesystem::remove(moved);
  }
}

TEST_F(FileSourceTest, WatchOfMissingPathFails) {
  std::stop_source stop;
  EXPECT_TRUE(xfile::IsNotExist(Source(dir_ + "/none", ReadOnly).Watch(stop.get_token()).second));
}

}  // namespace
}  // namespace tarn::config::file::core
