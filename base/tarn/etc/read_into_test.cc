#include "tarn/etc/read_into.h"

#include <gtest/gtest.h>

#include "testing/support/settings.h"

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
  void Open(const std::string& yaml) { settings_.Write("etc.yaml", yaml); }
  testenv::TempSettings settings_;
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

struct Positive {
  int64_t Weight = 7;
  uint32_t Frame = 4096;
  double Body = 1.5;
  std::chrono::milliseconds Wait{100};
  Duration Every = 10s;
  std::string Name = "node";
  std::vector<std::string> Addrs = {"127.0.0.1:1"};
  int64_t Plain = 7;
};
TARN_RECORD(Positive, TARN_FIELD(Weight, R"(etc:"weight,positive")"),
            TARN_FIELD(Frame, R"(etc:"frame,positive")"),
            TARN_FIELD(Body, R"(etc:"body,positive")"), TARN_FIELD(Wait, R"(etc:"wait,positive")"),
            TARN_FIELD(Every, R"(etc:"every,positive")"),
            TARN_FIELD(Name, R"(etc:"name,positive")"),
            TARN_FIELD(Addrs, R"(etc:"addrs,positive")"), TARN_FIELD(Plain, R"(etc:"plain")"))

TEST_F(ReadIntoTest, PositiveKeepsTheDefaultUnlessTheSettingIsAboveZero) {
  // Each case sets every key to the same text; the defaults are 7, 4096, 1.5, 100ms, 10s,
  // "node" and one address.
  struct Case {
    std::string value;
    int64_t weight;
    uint32_t frame;
    double body;
    std::chrono::milliseconds wait;
    Duration every;
  };
  const Case cases[] = {
      {"0", 7, 4096, 1.5, 100ms, 10s},
      {"-1", 7, 4096, 1.5, 100ms, 10s},
      {"\"abc\"", 7, 4096, 1.5, 100ms, 10s},
      {"\"\"", 7, 4096, 1.5, 100ms, 10s},
      {"\"-2s\"", 7, 4096, 1.5, 100ms, 10s},
      {"\"0s\"", 7, 4096, 1.5, 100ms, 10s},
      {"3", 3, 3, 3, 3ms, 3ns},
      {"\"2s\"", 7, 4096, 1.5, 2s, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Open("p:\n  weight: " + c.value + "\n  frame: " + c.value + "\n  body: " + c.value +
         "\n  wait: " + c.value + "\n  every: " + c.value + "\n  plain: " + c.value + "\n");
    Positive o;
    ReadInto("etc.p", &o);
    EXPECT_EQ(o.Weight, c.weight);
    EXPECT_EQ(o.Frame, c.frame);
    EXPECT_EQ(o.Body, c.body);
    EXPECT_EQ(o.Wait, c.wait);
    EXPECT_EQ(o.Every, c.every);
  }

  // Texts and lists: empty is not set.
  Open("p:\n  name: \"\"\n  addrs: []\n  plain: 0\n");
  Positive empty;
  ReadInto("etc.p", &empty);
  EXPECT_EQ(empty.Name, "node");
  EXPECT_EQ(empty.Addrs, Positive{}.Addrs);
  EXPECT_EQ(empty.Plain, 0);  // without the option a zero is taken as it is

  Open("p:\n  name: \"n2\"\n  addrs: [\"10.0.0.1:1\"]\n");
  Positive set;
  ReadInto("etc.p", &set);
  EXPECT_EQ(set.Name, "n2");
  EXPECT_EQ(set.Addrs, std::vector<std::string>{"10.0.0.1:1"});
}

}  // namespace
}  // namespace tarn::etc
