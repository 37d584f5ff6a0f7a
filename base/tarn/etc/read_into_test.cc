#include "tarn/etc/read_into.h"

#include <gtest/gtest.h>

#include <map>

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

struct Limits {
  int64_t Body = 4096;
  uint32_t Frame = 4096;
  int32_t Count = 5;
  int64_t Plain = 7;
  double Ratio = 0.5;
};
TARN_RECORD(Limits, TARN_FIELD(Body, R"(etc:"body,size,positive")"),
            TARN_FIELD(Frame, R"(etc:"frame,size")"), TARN_FIELD(Count, R"(etc:"count")"),
            TARN_FIELD(Plain, R"(etc:"plain")"), TARN_FIELD(Ratio, R"(etc:"ratio,size")"))

std::vector<std::string> Keys(const std::vector<Refused>& refused) {
  std::vector<std::string> keys;
  for (const auto& r : refused) {
    EXPECT_TRUE(r.err) << r.key;
    keys.push_back(r.key);
  }
  return keys;
}

TEST_F(ReadIntoTest, SizesTakeUnitsAndNumbersThatDoNotFitAreRefused) {
  // Each case sets body, frame and count to the same text; the defaults are 4096, 4096 and 5.
  struct Case {
    std::string value;
    int64_t body;
    uint32_t frame;
    int32_t count;
    std::vector<std::string> refused;
  };
  const Case cases[] = {
      {"\"64K\"", 65536, 65536, 0, {}},  // a count takes no unit: "64K" reads as 0
      {"100", 100, 100, 100, {}},
      {"\"4G\"", 4294967296, 4096, 0, {"etc.l.frame"}},
      {"4294967295", 4294967295, 4294967295u, 5, {"etc.l.count"}},
      {"4294967296", 4294967296, 4096, 5, {"etc.l.frame", "etc.l.count"}},
      {"-1", 4096, 4096, -1, {"etc.l.body", "etc.l.frame"}},
      {"0", 4096, 0, 0, {"etc.l.body"}},  // only body is positive
      {"\"abc\"", 4096, 0, 0, {"etc.l.body"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Open("l:\n  body: " + c.value + "\n  frame: " + c.value + "\n  count: " + c.value + "\n");
    Limits o;
    std::vector<Refused> refused;
    ReadInto("etc.l", &o, &refused);
    EXPECT_EQ(o.Body, c.body);
    EXPECT_EQ(o.Frame, c.frame);
    EXPECT_EQ(o.Count, c.count);
    EXPECT_EQ(Keys(refused), c.refused);
  }

  // The value that was refused comes with its key, for the caller's warning.
  Open("l:\n  body: \"-3K\"\n  plain: -9223372036854775808\n  ratio: \"3K\"\n");
  Limits o;
  std::vector<Refused> refused;
  ReadInto("etc.l", &o, &refused);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].value.String(), "-3K");
  EXPECT_EQ(o.Plain, INT64_MIN);  // the edge of an int64 fits
  EXPECT_EQ(o.Ratio, 3072.0);
  ReadInto("etc.l", &o);  // without a list, a refusal is silent
  EXPECT_EQ(o.Body, 4096);
}

struct Nested {
  struct Cors {
    std::vector<std::string> AllowOrigins;
    bool AllowCredentials = false;
  };
  Bytes Key;
  std::map<std::string, std::string> Metadata = {{"zone", "a"}};
  Cors Corses;
  std::string Peer = "127.0.0.1";
  Duration Wait = 3s;
};
TARN_RECORD(Nested::Cors, TARN_FIELD(AllowOrigins, R"(json:"allowOrigins")"),
            TARN_FIELD(AllowCredentials, R"(json:"allowCredentials")"))
TARN_RECORD(Nested, TARN_FIELD(Key, R"(etc:"key")"), TARN_FIELD(Metadata, R"(etc:"metadata")"),
            TARN_FIELD(Corses, R"(etc:"cors")"), TARN_FIELD(Peer, R"(etc:"peer.addr")"),
            TARN_FIELD(Wait, R"(etc:"wait")"))

TEST_F(ReadIntoTest, BytesRecordsMapsAndDeeperKeys) {
  Open(
      "n:\n  key: \"0123456789abcdef\"\n  metadata:\n    region: eu\n    rack: \"7\"\n"
      "  cors:\n    allowOrigins: [\"https://a.example\"]\n    allowCredentials: true\n"
      "  peer:\n    addr: \"10.0.0.9:1\"\n");
  Nested o;
  std::vector<Refused> refused;
  ReadInto("etc.n", &o, &refused);
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(std::string(o.Key.begin(), o.Key.end()), "0123456789abcdef");
  // A map is taken whole: the default's entries do not stay beside the setting's.
  EXPECT_EQ(o.Metadata, (std::map<std::string, std::string>{{"rack", "7"}, {"region", "eu"}}));
  EXPECT_EQ(o.Corses.AllowOrigins, std::vector<std::string>{"https://a.example"});
  EXPECT_TRUE(o.Corses.AllowCredentials);
  EXPECT_EQ(o.Peer, "10.0.0.9:1");
  EXPECT_EQ(o.Wait, 3s);

  // A setting that does not decode into its record or map leaves the default and says why.
  Open("n:\n  metadata: [1, 2]\n  cors: \"yes\"\n");
  Nested bad;
  ReadInto("etc.n", &bad, &refused);
  EXPECT_EQ(Keys(refused), (std::vector<std::string>{"etc.n.metadata", "etc.n.cors"}));
  EXPECT_EQ(bad.Metadata, Nested{}.Metadata);
  EXPECT_TRUE(bad.Corses.AllowOrigins.empty());
}

}  // namespace
}  // namespace tarn::etc
