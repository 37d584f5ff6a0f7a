#include "tarn/encoding/toml/toml.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <map>
#include <string>
#include <vector>

#include "tarn/encoding/internal/mutations.h"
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

}  // namespace toml_test

namespace tarn::toml {
namespace {

using toml_test::Limits;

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

TEST(TomlCodec, CodecInterface) {
  const encoding::Codec& c = *DefaultCodec;
  EXPECT_EQ(c.Name(), "toml");
  std::map<std::string, int64_t> m;
  ASSERT_FALSE(c.Unmarshal("a = 1\nb = 2\n", &m));
  EXPECT_EQ(m, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));
}

// Every key and text reads back as written, at the top, in a sub-table and in a table's name:
// toml++ writes keys holding a line break, tab or quote bare. (Texts that are not UTF-8 can't be
// carried: they come back with their bytes read as code points, below.)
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

  for (const std::string& t : {std::string("\xff"), std::string("\xff\nb")}) {
    DynMap top;
    top.Append(Dyn::Text(t), Dyn::Text(t));
    auto [text, err] = Marshal(Dyn::Map(top));
    ASSERT_FALSE(err) << err.Text();
    Dyn back;
    ASSERT_FALSE(Unmarshal(text, &back)) << text;
    ASSERT_EQ(back.AsMap().size(), 1u) << text;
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
