/*
 * Exercises the file utilities against a real file system. Each XfileTest case works in its own
 * temporary directory, made before it and removed with its contents afterwards. The cases check
 * written content and modes, the exact text and errno of failures, the refusals of
 * ReadRegularFile, and the order and early ending of Walk. The path helpers need no files and are
 * checked from a table.
 */
#include "tarn/utils/xfile/xfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace tarn::xfile {
namespace {

class XfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and tmpl holds the real
    // directory name afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "xfile-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

TEST_F(XfileTest, WriteFileMakesMissingDirectoriesAndTruncates) {
  // The umask belongs to the whole process and is subtracted from the modes asked for. Fixing it
  // at 022 makes the 0644 and 0755 expected below independent of the caller's setting.
  mode_t old = umask(022);
  std::string pid = dir_ + "/run/deep/app.pid";
  ASSERT_FALSE(WriteFile(pid, "4242"));
  // Shorter than the first content on purpose: without truncation the file would still read
  // "4242".
  ASSERT_FALSE(WriteFile(pid, "42"));  // truncated, not appended
  umask(old);

  auto [content, err] = ReadFile(pid);
  ASSERT_FALSE(err);
  EXPECT_EQ(content, "42");
  EXPECT_TRUE(IsDir(dir_ + "/run/deep"));
  EXPECT_TRUE(IsFile(pid));

  auto [info, stat_err] = Stat(pid);
  ASSERT_FALSE(stat_err);
  EXPECT_EQ(info.Name(), "app.pid");
  EXPECT_EQ(info.Size(), 2);
  EXPECT_EQ(info.Mode() & 0777, 0644u);
  EXPECT_EQ(Stat(dir_ + "/run").first.Mode() & 0777, 0755u);
  EXPECT_GT(info.ModifyTime().Unix(), 0);
  EXPECT_GT(info.CreateTime().Unix(), 0);
}

TEST_F(XfileTest, FailuresCarryOperationPathAndReason) {
  std::string missing = dir_ + "/missing";
  EXPECT_FALSE(IsFile(missing));
  EXPECT_FALSE(IsDir(missing));
  EXPECT_FALSE(IsFile(dir_) && IsDir(missing));
  EXPECT_TRUE(IsDir(dir_));

  auto [info, err] = Stat(missing);
  EXPECT_EQ(err.Text(), "stat " + missing + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(err));

  // Opening a directory read-only succeeds and the read then fails, hence "read" and not "open" in
  // the text.
  auto [content, read_err] = ReadFile(dir_);
  EXPECT_EQ(read_err.Text(), "read " + dir_ + ": is a directory");
  EXPECT_FALSE(IsNotExist(read_err));

  // A file standing where a directory is needed.
  ASSERT_FALSE(WriteFile(dir_ + "/f", "x"));
  // MkdirAll finds "f" already there but not a directory, and returns ENOTDIR before the file is
  // opened.
  Error werr = WriteFile(dir_ + "/f/g.txt", "y");
  ASSERT_TRUE(werr);
  EXPECT_EQ(ErrnoOf(werr), ENOTDIR);
}

// Only a regular file within the limit is read; anything else fails at once, without waiting for
// a writer or reading without end.
TEST_F(XfileTest, ReadRegularFileReadsOnlyARegularFileWithinItsLimit) {
  ASSERT_FALSE(WriteFile(dir_ + "/ten", "0123456789"));
  ASSERT_EQ(::symlink((dir_ + "/ten").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  // Ten bytes against limits of 10 and 9 pin the boundary: a file exactly as long as the limit is
  // read, one byte more is refused.
  const struct {
    std::string path;
    size_t limit;
    std::string content;  // what it reads
    std::string err;      // or why it fails
  } cases[] = {
      {dir_ + "/ten", 10, "0123456789", ""},
      {dir_ + "/link", 100, "0123456789", ""},
      {dir_ + "/ten", 9, "", "read " + dir_ + "/ten: larger than 9 bytes"},
      {dir_ + "/fifo", 100, "", "read " + dir_ + "/fifo: not a regular file"},
      {"/dev/zero", 100, "", "read /dev/zero: not a regular file"},
      {dir_, 100, "", "read " + dir_ + ": not a regular file"},
      {dir_ + "/missing", 100, "", "open " + dir_ + "/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // On a thread of its own: a read that waits would hold the test, which frees it by writing.
    auto done = std::make_shared<std::promise<std::pair<std::string, Error>>>();
    // Taking c by reference is sound because the thread is joined before the loop moves on; the
    // promise is shared, so the thread keeps its own hold on it.
    std::thread reader([&c, done] { done->set_value(ReadRegularFile(c.path, c.limit)); });
    auto result = done->get_future();
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the read waited";
      // Opening the pipe for writing releases a reader stuck in open, and closing it gives that
      // reader end of file, so the join below can finish.
      int w = ::open(c.path.c_str(), O_WRONLY);
      if (w >= 0) ::close(w);
    }
    reader.join();
    auto [content, err] = result.get();
    EXPECT_EQ(content, c.content);
    // A null error is compared as an empty string, so the rows that succeed also check that no
    // error came back.
    EXPECT_EQ(err ? err.Text() : "", c.err);
  }
}

TEST_F(XfileTest, WalkVisitsEveryDepthInLexicalOrder) {
  // Created out of order, so the sequence expected below has to come from the walk's sorting.
  for (const char* f : {"b.json", "a/z.yaml", "a/c/d.toml", ".git/x.json", "A.txt"}) {
    ASSERT_FALSE(WriteFile(dir_ + "/" + f, "1"));
  }
  std::vector<std::string> seen;
  ASSERT_FALSE(Walk(dir_, [&](const std::string& path, const FileInfo& info) -> Error {
    // Drops the temporary directory's prefix and marks directories with a slash; the root itself
    // thus becomes "/".
    seen.push_back(path.substr(dir_.size()) + (info.IsDir() ? "/" : ""));
    return nullptr;
  }));
  // Order is by byte value: "." sorts before "A", and "A" before "a". Each directory is followed
  // by its whole subtree before its next sibling.
  EXPECT_EQ(seen, (std::vector<std::string>{"/", "/.git/", "/.git/x.json", "/A.txt", "/a/", "/a/c/",
                                            "/a/c/d.toml", "/a/z.yaml", "/b.json"}));

  seen.clear();
  Error stop = NewTextError("stop");
  Error err = Walk(dir_, [&](const std::string& path, const FileInfo& info) -> Error {
    seen.push_back(path.substr(dir_.size()));
    // Skipping "a" must leave out "c" and "z.yaml" below it, yet still let the walk reach its
    // sibling "b.json".
    if (info.IsDir() && info.Name() == "a") return SkipDir;
    if (info.Name() == "b.json") return stop;
    return nullptr;
  });
  // The callback's own error comes back from Walk unchanged, not wrapped in another.
  EXPECT_EQ(err, stop);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"", "/.git", "/.git/x.json", "/A.txt", "/a", "/b.json"}));

  // The root's status fails before the callback is called, and that error keeps its errno.
  EXPECT_TRUE(IsNotExist(Walk(dir_ + "/none", [](auto&, auto&) -> Error { return nullptr; })));
}

TEST(PathParts, BaseExtJoin) {
  // The rows cover dots in a directory name, a leading dot, a double extension, a trailing slash
  // and the bare root.
  struct Case {
    std::string_view path, base, ext;
  } cases[] = {
      {"etc/etc.json", "etc.json", ".json"},
      {"settings", "settings", ""},
      {"a.b/c", "c", ""},
      {".hidden.json", ".hidden.json", ".json"},
      {"x/y.tar.gz", "y.tar.gz", ".gz"},
      {"dir/", "dir", ""},
      {"/", "/", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.path), c.base) << c.path;
    EXPECT_EQ(Ext(c.path), c.ext) << c.path;
  }
  EXPECT_EQ(Join("./etc", "sub/a.json"), "./etc/sub/a.json");
  EXPECT_EQ(Join("./etc/", "/a.json"), "./etc/a.json");
  // The root keeps its single slash, while an empty directory in the next line adds none.
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("", "a"), "a");
}

}  // namespace
}  // namespace tarn::xfile
