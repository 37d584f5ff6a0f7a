#include "tarn/etc/read_into.h"

#include <gtest/gtest.h>

#include <map>

#include "tarn/config/file/core/source.h"
#include "tarn/utils/xfile/xfile.h"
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
      {"\"64K\"", 65536, 65536, 5, {"etc.l.count"}},  // a count takes no unit
      {"100", 100, 100, 100, {}},
      {"\"4G\"", 4294967296, 4096, 5, {"etc.l.frame", "etc.l.count"}},
      {"4294967295", 4294967295, 4294967295u, 5, {"etc.l.count"}},
      {"4294967296", 4294967296, 4096, 5, {"etc.l.frame", "etc.l.count"}},
      {"-1", 4096, 4096, -1, {"etc.l.body", "etc.l.frame"}},
      {"0", 4096, 0, 0, {"etc.l.body"}},  // only body is positive
      {"\"abc\"", 4096, 4096, 5, {"etc.l.body", "etc.l.frame", "etc.l.count"}},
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

// One setting of every kind a component reads.
struct Kinds {
  bool On = true;
  int64_t Count = 7;
  uint32_t Small = 9;
  double Ratio = 0.5;
  std::chrono::milliseconds Wait{100};
  Duration Every = 10s;
  int64_t Body = 4096;
  std::string Name = "n";
  std::vector<std::string> Addrs = {"a"};
};
TARN_RECORD(Kinds, TARN_FIELD(On, R"(etc:"on")"), TARN_FIELD(Count, R"(etc:"count")"),
            TARN_FIELD(Small, R"(etc:"small")"), TARN_FIELD(Ratio, R"(etc:"ratio")"),
            TARN_FIELD(Wait, R"(etc:"wait")"), TARN_FIELD(Every, R"(etc:"every")"),
            TARN_FIELD(Body, R"(etc:"body,size")"), TARN_FIELD(Name, R"(etc:"name")"),
            TARN_FIELD(Addrs, R"(etc:"addrs")"))

// The member a key fills, as text.
std::string Show(const Kinds& k, std::string_view key) {
  if (key == "on") return k.On ? "true" : "false";
  if (key == "count") return std::to_string(k.Count);
  if (key == "small") return std::to_string(k.Small);
  if (key == "ratio") return std::to_string(k.Ratio);
  if (key == "wait") return std::to_string(k.Wait.count()) + "ms";
  if (key == "every") return std::to_string(k.Every.count()) + "ns";
  if (key == "body") return std::to_string(k.Body);
  if (key == "name") return k.Name;
  std::string out;
  for (const auto& a : k.Addrs) out += (out.empty() ? "" : ",") + a;
  return out;
}

// A setting that is there but does not read as its member's type is refused, named by its key,
// and its member keeps the default: a value a converter would have read as 0, false or an empty
// list, or read only in part, is not taken for one. Values written the usual ways are read,
// and an empty value counts as not set.
TEST_F(ReadIntoTest, SettingsThatDoNotReadAsTheirTypeAreRefused) {
  struct Case {
    std::string key, value;
    std::string want;  // the member afterwards
    bool refused;
  };
  const Kinds d;
  const Case cases[] = {
      // Refused: the member keeps its default.
      {"on", "\"off\"", "true", true},
      {"on", "\"no\"", "true", true},
      {"on", "\"maybe\"", "true", true},
      {"on", "2", "true", true},
      {"count", "\"many\"", "7", true},
      {"count", "\"1.5\"", "7", true},
      {"count", "1.5", "7", true},
      {"count", "\"0x10\"", "7", true},
      {"count", "\" 5\"", "7", true},
      {"count", "\"5M\"", "7", true},
      {"count", "true", "7", true},
      {"count", "[1]", "7", true},
      {"count", "\"99999999999999999999\"", "7", true},
      {"small", "-1", "9", true},
      {"small", "4294967296", "9", true},
      {"ratio", "\"half\"", std::to_string(0.5), true},
      {"ratio", "true", std::to_string(0.5), true},
      {"wait", "\"soon\"", "100ms", true},
      {"wait", "\"1 h\"", "100ms", true},
      {"wait", "2.5", "100ms", true},
      {"wait", "true", "100ms", true},
      {"every", "\"soon\"", "10000000000ns", true},
      {"every", "\"1h30\"", "10000000000ns", true},
      {"body", "\"500 M\"", "4096", true},
      {"body", "\"1.5G\"", "4096", true},
      {"body", "\"10x\"", "4096", true},
      {"body", "\"-5M\"", "4096", true},
      {"body", "\"lots\"", "4096", true},
      {"name", "[a, b]", "n", true},
      {"name", "{x: 1}", "n", true},
      {"addrs", "\"a,b\"", "a", true},
      {"addrs", "[[a]]", "a", true},
      {"addrs", "[{x: 1}]", "a", true},
      // Read.
      {"on", "\"TRUE\"", "true", false},
      {"on", "false", "false", false},
      {"on", "\"0\"", "false", false},
      {"on", "0", "false", false},
      {"count", "\"10\"", "10", false},
      {"count", "\"+5\"", "5", false},
      {"count", "1e3", "1000", false},
      {"count", "-3", "-3", false},
      {"small", "4294967295", "4294967295", false},
      {"ratio", "\"1e-3\"", std::to_string(0.001), false},
      {"ratio", "2", std::to_string(2.0), false},
      {"wait", "\"300\"", "300ms", false},
      {"wait", "250", "250ms", false},
      {"wait", "\"1.5s\"", "1500ms", false},
      {"wait", "\"1d\"", "86400000ms", false},
      {"wait", "\"90M\"", "5400000ms", false},
      {"every", "\"2d12h\"", "216000000000000ns", false},
      {"every", "5", "5ns", false},
      {"body", "\"64K\"", "65536", false},
      {"body", "\"64kb\"", "65536", false},
      {"body", "100", "100", false},
      {"name", "42", "42", false},
      {"name", "true", "true", false},
      {"name", "\"\"", "", false},
      {"addrs", "[b, 1]", "b,1", false},
      // Not set: the default holds, nothing is refused.
      {"on", "~", "true", false},
      {"count", "\"\"", "7", false},
      {"wait", "", "100ms", false},
      {"addrs", "\"\"", "a", false},
  };
  for (const Case& c : cases) {
    const std::string what = c.key + ": " + c.value;
    Open("k:\n  " + c.key + ": " + c.value + "\n");
    Kinds o;
    std::vector<Refused> refused;
    ReadInto("etc.k", &o, &refused);
    EXPECT_EQ(Show(o, c.key), c.want) << what;
    if (c.refused) {
      ASSERT_EQ(Keys(refused), std::vector<std::string>{"etc.k." + c.key}) << what;
    } else {
      EXPECT_TRUE(refused.empty()) << what;
    }
    for (const char* other :
         {"on", "count", "small", "ratio", "wait", "every", "body", "name", "addrs"}) {
      if (other != c.key) {
        EXPECT_EQ(Show(o, other), Show(d, other)) << what << ", " << other;
      }
    }
  }
}

// Named settings, as the framework's own are declared: a log level, a stack level that may be
// empty, a hash name in any letter case, a list of output names, and a time-out that may not be
// negative.
struct Named {
  std::string Level = "info";
  std::string Stack = "error";
  std::string Hash;
  std::vector<std::string> Outputs = {"console"};
  Duration Timeout = 3s;
};
TARN_RECORD(Named, TARN_FIELD(Level, R"(etc:"level,oneof=debug|info|warn|error|fatal|panic")"),
            TARN_FIELD(Stack, R"(etc:"stack,oneof=|none|debug|info|warn|error|fatal|panic")"),
            TARN_FIELD(Hash, R"(etc:"hash,oneof=sha1|sha256|sha512,anycase")"),
            TARN_FIELD(Outputs, R"(etc:"outputs,oneof=console|file|alarm")"),
            TARN_FIELD(Timeout, R"(etc:"timeout,positive,nonnegative")"))

std::string Show(const Named& n, std::string_view key) {
  if (key == "level") return n.Level;
  if (key == "stack") return n.Stack;
  if (key == "hash") return n.Hash;
  if (key == "timeout") return std::to_string(n.Timeout.count()) + "ns";
  std::string out;
  for (const auto& o : n.Outputs) out += (out.empty() ? "" : ",") + o;
  return out;
}

// A named setting outside its names cannot be read, as a value of the wrong type cannot: its
// key and value are told (and a program's start stops). An empty text is not set, unless the
// names hold it.
TEST_F(ReadIntoTest, NamedSettingsTakeOnlyTheirNames) {
  struct Case {
    std::string key, value;
    std::string want;
    std::string why;  // empty: read, or not set
  };
  const Case cases[] = {
      {"level", "warn", "warn", ""},
      {"level", "shout", "info", "not one of debug, info, warn, error, fatal, panic"},
      {"level", "WARN", "info", "not one of debug, info, warn, error, fatal, panic"},
      {"level", "\"\"", "info", ""},
      {"stack", "none", "none", ""},
      {"stack", "\"\"", "", ""},
      {"stack", "NONE", "error", "not one of , none, debug, info, warn, error, fatal, panic"},
      {"hash", "SHA512", "SHA512", ""},
      {"hash", "md7", "", "not one of sha1, sha256, sha512"},
      {"outputs", "[console, file]", "console,file", ""},
      {"outputs", "[console, bogus]", "console", "not one of console, file, alarm"},
      {"timeout", "\"-3s\"", "3000000000ns", "out of range"},
      {"timeout", "0", "3000000000ns", ""},  // not above zero: the default, nothing unreadable
      {"timeout", "\"5s\"", "5000000000ns", ""},
  };
  std::vector<std::string> told;
  UnreadableHandlers h;
  h.setting = [&](const Refused& r) { told.push_back(r.Text()); };
  OnUnreadable(h);
  for (const Case& c : cases) {
    const std::string what = c.key + ": " + c.value;
    told.clear();
    // A store of its own for each case: what it keeps of the keys read starts afresh.
    ASSERT_FALSE(
        xfile::WriteFile(settings_.Dir() + "/etc.yaml", "n:\n  " + c.key + ": " + c.value + "\n"));
    auto store = config::NewConfigurator(
        {config::WithSources({config::file::core::NewSource(settings_.Dir(), config::ReadOnly)})});
    Named o;
    ReadInto(*store, "etc.n", &o);
    EXPECT_EQ(Show(o, c.key), c.want) << what;
    if (c.why.empty()) {
      EXPECT_TRUE(told.empty()) << what;
    } else {
      ASSERT_EQ(told.size(), 1u) << what;
      EXPECT_NE(told[0].find("etc.n." + c.key + " = "), std::string::npos) << told[0];
      EXPECT_NE(told[0].find("(" + c.why + ")"), std::string::npos) << told[0];
    }
  }
  OnUnreadable({});
}

}  // namespace
}  // namespace tarn::etc
