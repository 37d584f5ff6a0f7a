#include "tarn/etc/read_into.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tarn/utils/xfile/xfile.h"

namespace tarn::etc {
namespace {

using namespace std::chrono_literals;

struct Opts {
  std::vector<std::string> Addrs = {"127.0.0.1:1"};
  std::string Name = "vq_group";
  bool On = true;
  int64_t Size = 100;
  std::chrono::milliseconds Wait{100};
  Duration Every = 10s;
  int64_t Untagged = 7;
};
TARN_RECORD(Opts, TARN_FIELD(Addrs, R"(etc:"addrs")"), TARN_FIELD(Name, R"(etc:"name")"),
            TARN_FIELD(On, R"(etc:"on")"), TARN_FIELD(Size, R"(etc:"size")"),
            TARN_FIELD(Wait, R"(etc:"wait")"), TARN_FIELD(Every, R"(etc:"every")"),
            TARN_FIELD(Untagged))

class ReadIntoTest : public ::testing::Test {
 protected:
  void Open(const std::string& yaml) {
    dir_ = (std::filesystem::temp_directory_path() / "read-into-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    ASSERT_FALSE(xfile::WriteFile(dir_ + "/etc.yaml", yaml));
    Init(dir_);
  }
  void TearDown() override {
    Close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(ReadIntoTest, SetKeysReplaceDefaultsAndDurationsCountInTheirOwnUnit) {
  Open(
      "adapter:\n  addrs: [\"10.0.0.1:9092\", \"10.0.0.2:9092\"]\n  on: false\n  wait: 250\n"
      "  every: \"1.5s\"\n  Untagged: 99\n");
  Opts o;
  ReadInto("etc.adapter", &o);
  EXPECT_EQ(o.Addrs, (std::vector<std::string>{"10.0.0.1:9092", "10.0.0.2:9092"}));
  EXPECT_FALSE(o.On);
  EXPECT_EQ(o.Wait, 250ms);
  EXPECT_EQ(o.Every, 1500ms);
  // Keys that are not set, and fields without a key, keep their defaults.
  EXPECT_EQ(o.Name, "vq_group");
  EXPECT_EQ(o.Size, 100);
  EXPECT_EQ(o.Untagged, 7);

  Opts other;
  ReadInto("etc.missing", &other);
  EXPECT_EQ(other.Addrs, Opts{}.Addrs);
  EXPECT_EQ(other.Wait, 100ms);
}

TEST_F(ReadIntoTest, DurationTextsAndNumbersOfEveryKind) {
  Open(
      "adapter:\n  wait: \"2s\"\n  every: 5\n  size: \"12\"\n  name: 42\n"
      "other:\n  wait: \"300\"\n");
  Opts o;
  ReadInto("etc.adapter", &o);
  EXPECT_EQ(o.Wait, 2s);
  Opts quoted;
  ReadInto("etc.other", &quoted);
  EXPECT_EQ(quoted.Wait, 300ms);  // an integer text counts in the member's unit too
  EXPECT_EQ(o.Every, 5ns);        // a bare number in a nanosecond member
  EXPECT_EQ(o.Size, 12);
  EXPECT_EQ(o.Name, "42");
}

}  // namespace
}  // namespace tarn::etc
