#include "tarn/encoding/toml/toml.h"

#include <gtest/gtest.h>
#include <time.h>
#include <toml++/toml.h>

#include <map>
#include <string>
#include <vector>

#include "tarn/encoding/internal/mutations.h"
#include "tarn/encoding/internal/nested.h"
#include "tarn/encoding/json/json.h"

namespace toml_test {

struct Limits {
  std::string Name;
  int64_t MaxUsers = 0;
  double Ratio = 0;
  std::vector<std::string> Zones;
  std::string Token;
  std::string Comment;
};
TARN_RECORD(Limits, TARN_FIELD(Name, R"(toml:"name")"), TARN_FIELD(MaxUsers), TARN_FIELD(Ratio),
            TARN_FIELD(Zones), TARN_FIELD(Token, R"(toml:"-")"),
            TARN_FIELD(Comment, R"(toml:"comment,omitempty")"))

struct Timing {
  tarn::Duration Wait{};
  std::vector<tarn::Duration> Steps;
};
TARN_RECORD(Timing, TARN_FIELD(Wait, R"(toml:"wait")"), TARN_FIELD(Steps))

}  // namespace toml_test

namespace tarn::toml {
namespace {

using toml_test::Limits;
using toml_test::Timing;

TEST(TomlCodec, GenericDecodeKeepsTomlTypes) {
  Dyn doc;
  Error err = Unmarshal(
      "title = \"x\"\n"
      "count = 3\n"
      "ratio = 0.5\n"
      "on = true\n"
      "when = 2024-03-09T14:05:07.5+08:00\n"
      "ports = [1, 2]\n"
      "[server]\n"
      "host = \"127.0.0.1\"\n"
      "[[peers]]\n"
      "id = 1\n",
      &doc);
  ASSERT_FALSE(err) << err.Text();
  const DynMap& m = doc.AsMap();
  EXPECT_EQ(m.Find("title")->AsString(), "x");
  EXPECT_EQ(m.Find("count")->type(), Type::Int64);
  EXPECT_EQ(m.Find("count")->AsInt(), 3);
  EXPECT_EQ(m.Find("ratio")->type(), Type::Float64);
  EXPECT_EQ(m.Find("on")->AsBool(), true);
  ASSERT_EQ(m.Find("when")->type(), Type::Time);
  const TimePoint& when = m.Find("when")->AsTime();
  EXPECT_EQ(when.Unix(), 1709964307);
  EXPECT_EQ(when.nsec, 500000000);
  EXPECT_EQ(when.offset, 8 * 3600);
  EXPECT_EQ(m.Find("ports")->AsList().size(), 2u);
  const Dyn* server = m.Find("server");
  ASSERT_EQ(server->type(), Type::Map);
  EXPECT_EQ(server->key(), Type::String);
  EXPECT_EQ(server->AsMap().Find("host")->AsString(), "127.0.0.1");
  ASSERT_EQ(m.Find("peers")->AsList().size(), 1u);
  EXPECT_EQ(m.Find("peers")->AsList()[0].AsMap().Find("id")->AsInt(), 1);
}

TEST(TomlCodec, RecordRoundTrip) {
  Limits in{"zone-a", 100, 0.25, {"eu", "us"}, "secret", ""};
  auto [text, err] = Marshal(Dyn(in));
  ASSERT_FALSE(err) << err.Text();
  // A second reader sees the keys the tags ask for.
  ::toml::table t = ::toml::parse(text);
  EXPECT_EQ(t["name"].value<std::string>(), "zone-a");
  EXPECT_EQ(t["MaxUsers"].value<int64_t>(), 100);
  EXPECT_FALSE(t.contains("Token")) << text;
  EXPECT_FALSE(t.contains("comment")) << text;
  Limits out;
  ASSERT_FALSE(Unmarshal(text, &out));
  EXPECT_EQ(out.Name, "zone-a");
  EXPECT_EQ(out.MaxUsers, 100);
  EXPECT_EQ(out.Ratio, 0.25);
  EXPECT_EQ(out.Zones, in.Zones);
  EXPECT_EQ(out.Token, "");
}

TEST(TomlCodec, MapsWithNestedTablesAndNulls) {
  using namespace std::chrono_literals;
  DynMap inner{{Dyn("port"), Dyn(int32_t(80))}};
  DynMap top{{Dyn("a"), Dyn::Map(inner)},
             {Dyn("skip"), Dyn()},
             {Dyn("every"), Dyn(1500ms)},
             {Dyn("list"), Dyn::List({Dyn::Map(inner), Dyn::Map(inner)})}};
  auto [text, err] = Marshal(Dyn::Map(top));
  ASSERT_FALSE(err) << err.Text();
  Dyn back;
  ASSERT_FALSE(Unmarshal(text, &back));
  EXPECT_EQ(back.AsMap().Find("a")->AsMap().Find("port")->AsInt(), 80);
  EXPECT_EQ(back.AsMap().Find("skip"), nullptr);  // TOML has no null
  EXPECT_EQ(back.AsMap().Find("every")->AsString(), "1.5s");
  EXPECT_EQ(back.AsMap().Find("list")->AsList().size(), 2u);
}

TEST(TomlCodec, Errors) {
  Dyn out;
  Error err = Unmarshal("a = \n", &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("toml: line 1, column", 0), 0u) << err.Text();
  EXPECT_TRUE(Marshal(Dyn(5)).second);
  EXPECT_TRUE(Marshal(Dyn::Map({{Dyn("l"), Dyn::List({Dyn()})}})).second);
  EXPECT_TRUE(Marshal(Dyn::Map({{Dyn("u"), Dyn(uint64_t(1) << 63)}})).second);
  EXPECT_TRUE(Marshal(Dyn::Map({{Dyn("t"), Dyn(TimePoint::FromUnix(int64_t(1) << 40))}})).second);
  Limits l;
  EXPECT_TRUE(Unmarshal("MaxUsers = \"many\"\n", &l));
}

// A duration is written as its text ("1h30m0s") and read back into a duration field.
TEST(TomlCodec, DurationFieldsReadBackAsWritten) {
  using namespace std::chrono_literals;
  for (Duration d : {Duration(1500ms), Duration(0), Duration(-2h), Duration(1ns), Duration(26h)}) {
    Timing in{d, {d, 90min}};
    auto [text, err] = Marshal(Dyn(in));
    ASSERT_FALSE(err) << err.Text();
    Timing out;
    Error rerr = Unmarshal(text, &out);
    ASSERT_FALSE(rerr) << text << rerr.Text();
    EXPECT_EQ(out.Wait, d) << text;
    EXPECT_EQ(out.Steps, in.Steps) << text;
  }
}

TEST(TomlCodec, CodecInterface) {
  const encoding::Codec& c = *DefaultCodec;
  EXPECT_EQ(c.Name(), "toml");
  std::map<std::string, int64_t> m;
  ASSERT_FALSE(c.Unmarshal("a = 1\nb = 2\n", &m));
  EXPECT_EQ(m, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));
}

// Every key and text reads back as written, at the top, in a sub-table and in a table's name:
// toml++ writes keys holding a line break, tab or quote bare. (Texts that are not UTF-8 are
// refused at the write, below.)
TEST(TomlCodec, KeysAndTextsReadBackAsWritten) {
  const std::string texts[] = {"\nlead",
                               "\n",
                               "a\nb",
                               "a\tb",
                               "a'b",
                               "a\"b",
                               "a\rb",
                               "a b",
                               "a.b",
                               "a=b",
                               "#a",
                               "[a]",
                               "",
                               "caf\xc3\xa9",
                               "caf\xc3\xa9\nx",
                               "\xe6\x97\xa5'",
                               "x\x7f",
                               "x\\y",
                               "plain_key-1"};
  for (const std::string& t : texts) {
    DynMap inner;
    inner.Append(Dyn::Text(t), Dyn::Text(t));
    DynMap top;
    top.Append(Dyn::Text(t), Dyn::Text(t));
    top.Append(Dyn::Text(t + "/"), Dyn::Map(inner));
    auto [text, err] = Marshal(Dyn::Map(top));
    ASSERT_FALSE(err) << err.Text();
    Dyn back;
    ASSERT_FALSE(Unmarshal(text, &back)) << text;
    const Dyn* v = back.AsMap().Find(t);
    ASSERT_NE(v, nullptr) << text;
    EXPECT_EQ(v->AsString(), t) << text;
    const Dyn* sub = back.AsMap().Find(t + "/");
    ASSERT_NE(sub, nullptr) << text;
    const Dyn* w = sub->AsMap().Find(t);
    ASSERT_NE(w, nullptr) << text;
    EXPECT_EQ(w->AsString(), t) << text;
  }
  // Keys and texts that look like the writer's own stand-ins for such keys stay as they are, and
  // the same value is written the same way every time.
  DynMap clash;
  clash.Append(Dyn("a\nb"), Dyn(int64_t{1}));
  clash.Append(Dyn("tk0_0_"), Dyn("tk0_"));
  clash.Append(Dyn("z'"), Dyn("tk1_0_"));
  auto [text, err] = Marshal(Dyn::Map(clash));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Marshal(Dyn::Map(clash)).first, text);
  Dyn back;
  ASSERT_FALSE(Unmarshal(text, &back)) << text;
  ASSERT_EQ(back.AsMap().size(), 3u) << text;
  EXPECT_EQ(back.AsMap().Find("a\nb")->AsInt(), 1) << text;
  EXPECT_EQ(back.AsMap().Find("tk0_0_")->AsString(), "tk0_") << text;
  EXPECT_EQ(back.AsMap().Find("z'")->AsString(), "tk1_0_") << text;
}

std::string Repeat(std::string_view part, int n) {
  std::string out;
  out.reserve(part.size() * n);
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

// A shallow document whose texts, numbers, dates and comments hold hundreds of dots and brackets,
// in every form TOML writes them.
std::string ShallowButDotted() {
  std::string doc = "addrs = [";
  for (int i = 0; i < 150; ++i) doc += "\"10.0.0." + std::to_string(i) + "\", ";
  doc += "]\nratios = [\n";
  for (int i = 0; i < 100; ++i) doc += "  1.5, # [[{.\n";
  doc += "]\n";
  doc += "text = \"\"\"\n[[[{{{...]]]\\\"\"\" \"\"\"\"\"\n";
  doc += "raw = '''[[[ {{{ ...'''''\n";
  doc += "'lit.key' = 'a.b.c.d'\n\"quoted.key\" = \"e\\\"[.\"\n";
  doc += "when = 1979-05-27 07:32:00.25Z\nday = 1979-05-27\n";
  doc += "# [[[[[[ ..... {{{{{{\n";
  doc += "[[servers]]\nname = \"a.b\"\n[servers.limits]\nx = {a.b = 1, c = [1.0, 2.0], d = {}}\n";
  doc += "[[servers]]\n[servers.limits]\ny = [[1, 2], [3.5]]\n";
  return doc;
}

// Arrays of tables inside arrays of tables, n of them: [[a]], [[a.a]], ... (two levels each).
std::string TablesOfTables(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "[[" + Repeat("a.", i - 1) + "a]]\n";
  return out;
}

// Documents nested past the one bound are refused however the nesting is written: dotted keys,
// table names, inline tables, lists, and all of them at once; none exhausts the stack (the first
// is 100 KB of 50,000 dotted parts). What the reader takes, the writer writes back readable.
TEST(TomlCodec, DeepDocumentsAreRefusedWithoutExhaustingTheStack) {
  struct Case {
    std::string name;
    std::string doc;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"50,000 dotted parts", Repeat("a.", 49999) + "a = 1\n", false},
      {"20,000 dotted parts", Repeat("a.", 19999) + "a = 1\n", false},
      {"a table of 20,000 parts", "[" + Repeat("a.", 19999) + "a]\nx = 1\n", false},
      {"arrays of tables 200 deep", TablesOfTables(100), true},
      {"arrays of tables 260 deep", TablesOfTables(130), false},
      {"an inline table of 300 dotted parts in 610 bytes", "x = {" + Repeat("k.", 299) + "k = 1}\n",
       false},
      {"a dotted key of 300 parts in a table of 300",
       "[" + Repeat("t.", 299) + "t]\n" + Repeat("k.", 299) + "k = 1\n", false},
      {"lists 300 deep", "x = " + Repeat("[", 300) + Repeat("]", 300) + "\n", false},
      {"lists 100 deep", "x = " + Repeat("[", 100) + Repeat("]", 100) + "\n", true},
      {"100 dotted parts", Repeat("a.", 99) + "a = 1\n", true},
      {"a shallow document with hundreds of dots and brackets", ShallowButDotted(), true},
      {"a table of 250 parts", "[" + Repeat("t.", 249) + "t]\nx = 1\n", true},
      // A byte-order mark starts a document; the depth is still that of its nesting.
      {"a shallow document after a byte-order mark", "\xef\xbb\xbf" + ShallowButDotted(), true},
      {"lists 300 deep after a byte-order mark",
       "\xef\xbb\xbfx = " + Repeat("[", 300) + Repeat("]", 300) + "\n", false},
  };
  for (const Case& c : cases) {
    Dyn v;
    Error err = Unmarshal(c.doc, &v);
    EXPECT_EQ(!err, c.accepted) << c.name << ": " << (err ? err.Text() : "read");
    if (err) continue;
    auto [text, werr] = Marshal(v);
    ASSERT_FALSE(werr) << c.name << ": " << werr.Text();
    Dyn back;
    Error rerr = Unmarshal(text, &back);
    EXPECT_FALSE(rerr) << c.name << ": " << rerr.Text();
    EXPECT_EQ(Marshal(back).first, text) << c.name;
  }
}

// The depth is told in one reading of the text, which ends where the bound is passed: 400 KB of
// table name, dotted key or brackets is refused within a small part of a second of the thread's
// own time (a name read part by part against all its earlier parts took 15 s).
TEST(TomlCodec, DeepDocumentsAreRefusedInOneReading) {
  const std::pair<std::string, std::string> docs[] = {
      {"a table named by 200,000 parts", "[" + Repeat("a.", 199999) + "a]\nx = 1\n"},
      {"an array of tables named by 200,000 parts", "[[" + Repeat("a.", 199999) + "a]]\n"},
      {"a table named by 200,000 parts after 30 arrays of tables",
       [] {
         std::string doc;
         for (int i = 0; i < 30; ++i) doc += "[[t" + std::to_string(i) + "]]\n";
         return doc + "[" + Repeat("a.", 199999) + "a]\nx = 1\n";
       }()},
      {"200,000 dotted parts", Repeat("a.", 199999) + "a = 1\n"},
      {"200,000 brackets", "x = " + Repeat("[", 200000) + Repeat("]", 200000) + "\n"},
  };
  for (const auto& [name, doc] : docs) {
    timespec from{}, to{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &from);
    Dyn v;
    Error err = Unmarshal(doc, &v);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &to);
    const double seconds = (to.tv_sec - from.tv_sec) + (to.tv_nsec - from.tv_nsec) / 1e9;
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.Text(), "toml: document nested too deeply") << name;
    EXPECT_LT(seconds, 1.0) << name;
  }
}

// A map or a list used as a map key has no TOML text that reads back as it: the writer refuses
// it, as the JSON writers do. Numbers and switches as keys are written as their text.
TEST(TomlCodec, KeysThatAreMapsOrListsAreRefused) {
  DynMap inner;
  inner.Append(Dyn("x"), Dyn("v"));
  const Dyn refused[] = {Dyn::Map(inner), Dyn::List({Dyn("a"), Dyn("b")}), Dyn(Limits{})};
  for (const Dyn& key : refused) {
    DynMap m;
    m.Append(key, Dyn(int64_t{1}));
    auto [text, err] = Marshal(Dyn::Map(std::move(m), Type::Any));
    ASSERT_TRUE(err) << "written as:\n" << text;
    EXPECT_EQ(err.Text().rfind("toml: unsupported map key type ", 0), 0u) << err.Text();
    // Below the top as well.
    DynMap below;
    DynMap holder;
    holder.Append(key, Dyn(int64_t{1}));
    below.Append(Dyn("t"), Dyn::Map(std::move(holder), Type::Any));
    EXPECT_TRUE(Marshal(Dyn::Map(std::move(below))).second);
  }
  DynMap scalars;
  scalars.Append(Dyn(int64_t{7}), Dyn("seven"));
  scalars.Append(Dyn::Boolean(true), Dyn("yes"));
  auto [text, err] = Marshal(Dyn::Map(std::move(scalars), Type::Any));
  ASSERT_FALSE(err) << err.Text();
  Dyn back;
  ASSERT_FALSE(Unmarshal(text, &back)) << text;
  EXPECT_EQ(back.AsMap().Find("7")->AsString(), "seven") << text;
  EXPECT_EQ(back.AsMap().Find("true")->AsString(), "yes") << text;
}

// The writer writes nothing its reader refuses: a value nested past the bound (255 levels below
// the document's table) is refused at the write, whatever form (tables, inline tables, lists) the
// writer would give it.
TEST(TomlCodec, TheWriterKeepsTheReadersBound) {
  using encoding::internal::Nest;
  for (int depth : {50, 150, 200, 254, 255, 256, 300, 1000, 5000}) {
    for (Nest shape : {Nest::kLists, Nest::kMaps, Nest::kBoth}) {
      const std::string what =
          std::string(encoding::internal::NestName(shape)) + ", depth " + std::to_string(depth);
      DynMap top;
      top.Append(Dyn::Text("top"), encoding::internal::Nested(depth, shape));
      auto [text, err] = Marshal(Dyn::Map(std::move(top)));
      if (err) {
        EXPECT_GT(depth, 255) << what;
        EXPECT_EQ(err.Text(), "toml: value nested too deeply") << what;
        continue;
      }
      EXPECT_LE(depth, 255) << what;
      Dyn back;
      Error rerr = Unmarshal(text, &back);
      EXPECT_FALSE(rerr) << what << ": " << rerr.Text();
    }
  }
}

// TOML is UTF-8: a key or text that is not is refused at the write rather than written changed
// (or merged with another key that differs from it only there).
TEST(TomlCodec, TextsThatAreNotUtf8AreRefusedAtTheWrite) {
  const std::string bad[] = {"\xff", "a\xfe", "caf\xe9", "\xed\xa0\x80", "\xc0\xaf"};
  for (const std::string& t : bad) {
    DynMap as_text;
    as_text.Append(Dyn("k"), Dyn::Text(t));
    DynMap as_key;
    as_key.Append(Dyn::Text(t), Dyn(int64_t{1}));
    DynMap in_list;
    in_list.Append(Dyn("l"), Dyn::List({Dyn::Text(t)}));
    for (const Dyn& v : {Dyn::Map(as_text), Dyn::Map(as_key), Dyn::Map(in_list)}) {
      auto [text, err] = Marshal(v);
      EXPECT_TRUE(err) << "written as:\n" << text;
    }
  }
  DynMap two;
  two.Append(Dyn::Text("a\xff"), Dyn(int64_t{1}));
  two.Append(Dyn::Text("a\xfe"), Dyn(int64_t{2}));
  auto [text, err] = Marshal(Dyn::Map(two));
  if (!err) {
    Dyn back;
    ASSERT_FALSE(Unmarshal(text, &back)) << text;
    EXPECT_EQ(back.AsMap().size(), 2u) << text;
  }
}

// Mutated documents must fail or decode, never crash or read out of bounds (run under ASan).
TEST(TomlCodec, MutatedInputNeverCrashes) {
  const std::string seed =
      "name = \"a\"\nMaxUsers = 3\nRatio = 0.5\nZones = [\"x\"]\n[t]\nd = "
      "2024-01-02T03:04:05Z\n[[arr]]\ni = 1\n";
  encoding::internal::ForEachMutation(seed, 3000, [](const std::string& doc) {
    Dyn generic;
    Limits out;
    (void)Unmarshal(doc, &generic);
    (void)Unmarshal(doc, &out);
  });
}

}  // namespace
}  // namespace tarn::toml
