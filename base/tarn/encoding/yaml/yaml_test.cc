#include "tarn/encoding/yaml/yaml.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "tarn/encoding/internal/mutations.h"
#include "tarn/encoding/internal/nested.h"
#include "tarn/encoding/internal/utf8.h"
#include "tarn/encoding/json/json.h"

namespace yaml_test {

struct Server {
  std::string Name;
  int32_t Port = 0;
  std::vector<std::string> Tags;
  std::string Secret;
  std::string Note;
};
TARN_RECORD(Server, TARN_FIELD(Name, R"(yaml:"name")"), TARN_FIELD(Port),
            TARN_FIELD(Tags, R"(yaml:"tags,omitempty")"), TARN_FIELD(Secret, R"(yaml:"-")"),
            TARN_FIELD(Note, R"(yaml:"note,omitempty")"))

struct Endpoint {
  std::string Host;
  Server Owner;
};
TARN_RECORD(Endpoint, TARN_FIELD(Host, R"(json:"h" yaml:"address")"), TARN_FIELD(Owner))

struct Timing {
  tarn::Duration Wait{};
  std::vector<tarn::Duration> Steps;
};
TARN_RECORD(Timing, TARN_FIELD(Wait, R"(yaml:"wait")"), TARN_FIELD(Steps))

}  // namespace yaml_test

namespace tarn::yaml {
namespace {

std::string Utf8Of(char32_t cp) {
  std::string s;
  encoding::internal::AppendUtf8(s, cp);
  return s;
}

using yaml_test::Server;

Dyn Decode(std::string_view doc) {
  Dyn out;
  Error err = Unmarshal(doc, &out);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

TEST(YamlCodec, GenericDecodeUsesCoreSchemaTypes) {
  Dyn doc = Decode(
      "int: 42\n"
      "neg: -7\n"
      "hex: 0x1F\n"
      "oct: 0o17\n"
      "big: 18446744073709551615\n"
      "float: 1.5\n"
      "exp: 1e3\n"
      "inf: -.inf\n"
      "yes: true\n"
      "null1: ~\n"
      "null2:\n"
      "quoted: \"12\"\n"
      "single: 'true'\n"
      "text: hello world\n"
      "word: yes\n"
      "block: |\n  42\n"
      "list: [1, a, 2.5]\n"
      "nested: {k: v}\n");
  ASSERT_EQ(doc.type(), Type::Map);
  const DynMap& m = doc.AsMap();
  struct {
    const char* key;
    Type type;
  } want[] = {
      {"int", Type::Int},       {"neg", Type::Int},     {"hex", Type::Int},
      {"oct", Type::Int},       {"big", Type::Uint64},  {"float", Type::Float64},
      {"exp", Type::Float64},   {"inf", Type::Float64}, {"yes", Type::Bool},
      {"null1", Type::Nil},     {"null2", Type::Nil},   {"quoted", Type::String},
      {"single", Type::String}, {"text", Type::String}, {"word", Type::String},
      {"block", Type::String},  {"list", Type::List},   {"nested", Type::Map},
  };
  for (const auto& w : want) {
    const Dyn* v = m.Find(w.key);
    ASSERT_NE(v, nullptr) << w.key;
    EXPECT_EQ(v->type(), w.type) << w.key;
  }
  EXPECT_EQ(m.Find("int")->AsInt(), 42);
  EXPECT_EQ(m.Find("neg")->AsInt(), -7);
  EXPECT_EQ(m.Find("hex")->AsInt(), 31);
  EXPECT_EQ(m.Find("oct")->AsInt(), 15);
  EXPECT_EQ(m.Find("big")->AsUint(), 18446744073709551615ull);
  EXPECT_EQ(m.Find("exp")->AsFloat(), 1000.0);
  EXPECT_TRUE(std::isinf(m.Find("inf")->AsFloat()) && m.Find("inf")->AsFloat() < 0);
  EXPECT_EQ(m.Find("quoted")->AsString(), "12");
  EXPECT_EQ(m.Find("block")->AsString(), "42\n");
  const DynList& list = m.Find("list")->AsList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].type(), Type::Int);
  EXPECT_EQ(list[1].AsString(), "a");
  EXPECT_EQ(list[2].AsFloat(), 2.5);
  const Dyn* nested = m.Find("nested");
  ASSERT_NE(nested->AsMap().Find("k"), nullptr);
  EXPECT_EQ(nested->key(), Type::String);
}

TEST(YamlCodec, RecordDecodeIgnoresUnknownKeys) {
  Server s;
  Error err = Unmarshal("name: gate\nPort: 8080\nunknown: [1, 2]\ntags: [a, b]\n", &s);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s.Name, "gate");
  EXPECT_EQ(s.Port, 8080);
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b"}));
}

TEST(YamlCodec, YamlTagsWinOverJsonTagsWhenDecoding) {
  yaml_test::Endpoint e;
  Error err = Unmarshal("address: 127.0.0.1\nowner:\n  name: n1\n  Secret: leaked\n", &e);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(e.Host, "127.0.0.1");
  EXPECT_EQ(e.Owner.Name, "n1");
  EXPECT_EQ(e.Owner.Secret, "");  // yaml:"-" is never filled
  auto [text, err2] = Marshal(Dyn(e));
  ASSERT_FALSE(err2);
  EXPECT_EQ(YAML::Load(text)["address"].as<std::string>(), "127.0.0.1") << text;
}

TEST(YamlCodec, RecordRoundTripHonoursTags) {
  Server in{"node", 9000, {}, "hidden", ""};
  auto [text, err] = Marshal(Dyn(in));
  ASSERT_FALSE(err) << err.Text();
  // Renamed, lower-cased by default, skipped and omitted fields.
  YAML::Node node = YAML::Load(text);
  EXPECT_EQ(node["name"].as<std::string>(), "node");
  EXPECT_EQ(node["port"].as<int>(), 9000);
  EXPECT_FALSE(node["Secret"]) << text;
  EXPECT_FALSE(node["secret"]) << text;
  EXPECT_FALSE(node["tags"]) << text;
  EXPECT_FALSE(node["note"]) << text;
  Server out;
  ASSERT_FALSE(Unmarshal(text, &out));
  EXPECT_EQ(out.Name, "node");
  EXPECT_EQ(out.Port, 9000);
  EXPECT_EQ(out.Secret, "");
}

TEST(YamlCodec, GenericRoundTripKeepsTypes) {
  DynMap m;
  for (const char* s : {"true", "123", "", "null", "~", "a: b", "- x", "1.5", "0x10", "#c"}) {
    m.Append(Dyn(std::string("s") + s), Dyn::Text(s));
  }
  m.Append(Dyn("int"), Dyn::Int(-3));
  m.Append(Dyn("float"), Dyn(2.0));
  m.Append(Dyn("nan"), Dyn(std::nan("")));
  m.Append(Dyn("bytes"), Dyn(Bytes{0, 1, 255}));
  m.Append(Dyn("nil"), Dyn());
  m.Append(Dyn("list"), Dyn(std::vector<int64_t>{1, 2}));
  m.Append(Dyn("empty"), Dyn::Map(DynMap{}));
  auto [text, err] = Marshal(Dyn::Map(m));
  ASSERT_FALSE(err) << err.Text();
  Dyn back = Decode(text);
  ASSERT_EQ(back.AsMap().size(), m.size()) << text;
  for (const auto& [k, v] : m) {
    const Dyn* got = back.AsMap().Find(k.AsString());
    ASSERT_NE(got, nullptr) << k.AsString() << "\n" << text;
    EXPECT_EQ(got->type() == Type::Int64 ? Type::Int : got->type(),
              v.type() == Type::Int64 ? Type::Int : v.type())
        << k.AsString() << "\n"
        << text;
    if (v.type() == Type::String) {
      EXPECT_EQ(got->AsString(), v.AsString()) << text;
    }
  }
  EXPECT_EQ(back.AsMap().Find("bytes")->AsBytes(), (Bytes{0, 1, 255}));
  EXPECT_EQ(back.AsMap().Find("float")->AsFloat(), 2.0);
  EXPECT_TRUE(std::isnan(back.AsMap().Find("nan")->AsFloat()));
}

TEST(YamlCodec, DurationsAndScalarsAtTheTop) {
  using namespace std::chrono_literals;
  EXPECT_EQ(Marshal(Dyn(90s)).first, "1m30s\n");
  EXPECT_EQ(Marshal(Dyn(7)).first, "7\n");
  EXPECT_EQ(Marshal(Dyn()).first, "~\n");
  EXPECT_EQ(Marshal(Dyn(TimePoint::FromUnix(0, 5))).first, "1970-01-01T00:00:00.000000005Z\n");
  EXPECT_EQ(Decode("- 1\n- 2\n").AsList().size(), 2u);
}

TEST(YamlCodec, Errors) {
  Dyn out = Dyn::Map(DynMap{});
  Error err = Unmarshal("a: [1, 2\n", &out);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("yaml-cpp: error at line"), std::string::npos) << err.Text();
  EXPECT_EQ(out.type(), Type::Map);  // the target is left as it was
  // An empty document leaves the target alone.
  ASSERT_FALSE(Unmarshal("", &out));
  EXPECT_EQ(out.type(), Type::Map);
  // A field of the wrong type is the JSON reader's error.
  Server s;
  EXPECT_TRUE(Unmarshal("Port: [1]\n", &s));
  EXPECT_TRUE(Marshal(Dyn(std::complex<double>(1, 1))).second);
}

TEST(YamlCodec, AliasExpansionIsBounded) {
  // Each level doubles the size: 2^40 nodes if expanded in full.
  std::string doc = "a0: &a0 [x, x]\n";
  for (int i = 1; i <= 40; ++i) {
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) +
           ", *a" + std::to_string(i - 1) + "]\n";
  }
  Dyn out;
  Error err = Unmarshal(doc, &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "yaml: document contains excessive aliasing or nesting");
  // An alias inside its own anchor's value.
  std::string cycle = "a: &a [x, *a]\n" + std::string(100000, '#') + "\n";
  EXPECT_TRUE(Unmarshal(cycle, &out));
}

// A duration is written as its text ("1h30m0s") and read back into a duration field.
TEST(YamlCodec, DurationFieldsReadBackAsWritten) {
  using namespace std::chrono_literals;
  for (Duration d : {Duration(1500ms), Duration(0), Duration(-2h), Duration(1ns), Duration(26h)}) {
    yaml_test::Timing in{d, {d, 90min}};
    auto [text, err] = Marshal(Dyn(in));
    ASSERT_FALSE(err) << err.Text();
    yaml_test::Timing out;
    Error rerr = Unmarshal(text, &out);
    ASSERT_FALSE(rerr) << text << rerr.Text();
    EXPECT_EQ(out.Wait, d) << text;
    EXPECT_EQ(out.Steps, in.Steps) << text;
  }
}

TEST(YamlCodec, CodecInterface) {
  const encoding::Codec& c = *DefaultCodec;
  EXPECT_EQ(c.Name(), "yaml");
  std::map<std::string, int32_t> m;
  ASSERT_FALSE(c.Unmarshal("a: 1\nb: 2\n", &m));
  EXPECT_EQ(m, (std::map<std::string, int32_t>{{"a", 1}, {"b", 2}}));
  DynMap dm;
  ASSERT_FALSE(c.Unmarshal("a: 1\n", &dm));
  EXPECT_EQ(dm.Find("a")->AsInt(), 1);
}

// yaml-cpp's Base64 decoder reads out of bounds on bytes of 0x80 and above; ours checks the text.
TEST(YamlCodec, BinaryValuesAreCheckedBase64) {
  struct Case {
    const char* doc;
    bool ok;
    Bytes want;
  };
  const Case cases[] = {
      {"b: !!binary \"\xc3\xa9\"\n", false, {}},
      {"b: !!binary \"\xff\xfe\x80"
       "AAAA\"\n",
       false,
       {}},
      {"b: !!binary \"AAE*\"\n", false, {}},
      {"b: !!binary \"AAE\"\n", false, {}},
      {"b: !!binary \"AAEC\"\n", true, {0, 1, 2}},
      {"b: !!binary \"AAE=\"\n", true, {0, 1}},
      {"b: !!binary |\n  AAEC\n  AAE=\n", true, {0, 1, 2, 0, 1}},
      {"b: !!binary \"\"\n", true, {}},
  };
  for (const Case& c : cases) {
    Dyn out;
    Error err = Unmarshal(c.doc, &out);
    if (!c.ok) {
      ASSERT_TRUE(err) << c.doc;
      EXPECT_EQ(err.Text(), "yaml: !!binary value contains invalid base64 data") << c.doc;
      continue;
    }
    ASSERT_FALSE(err) << c.doc << err.Text();
    EXPECT_EQ(out.AsMap().Find("b")->AsBytes(), c.want) << c.doc;
  }
}

// Control characters are refused, as a YAML reader must: yaml-cpp would read them into others.
TEST(YamlCodec, ControlCharactersAreRefused) {
  for (const std::string& doc :
       {std::string("a: b\0c\n", 7), std::string("a: \x01\n"), std::string("a: \xc2\x80\n")}) {
    Dyn out;
    Error err = Unmarshal(doc, &out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "yaml: control characters are not allowed");
  }
  Dyn out;
  EXPECT_FALSE(Unmarshal("a:\tb\r\nc: \xc2\x85\n", &out));
}

// Every text, as a value and as a key, reads back as written: yaml-cpp writes some of these plain
// and then reads them differently.
TEST(YamlCodec, TextsReadBackAsWritten) {
  const std::string texts[] = {"l - :\r",
                               "a: b",
                               "a:",
                               "- x",
                               "-x",
                               "? x",
                               "#c",
                               "x #y",
                               "x#y",
                               "[a]",
                               "{a}",
                               "a,b",
                               "a]",
                               " lead",
                               "trail ",
                               "tab\tin",
                               "\r",
                               "\n",
                               "a\nb",
                               "a\r\nb",
                               "\x7f",
                               "\x01",
                               "\xc2\x85",
                               "\xe2\x80\xa8",
                               "\xef\xbb\xbf"
                               "bom",
                               "caf\xc3\xa9",
                               "\xe6\x97\xa5\xe6\x9c\xac",
                               "...",
                               "---",
                               "!tag",
                               "&anc",
                               "*ali",
                               "|",
                               ">",
                               "%d",
                               "@x",
                               "`x",
                               "'q",
                               "\"q",
                               "q'",
                               "a\\b",
                               "~x",
                               ".hidden",
                               "plain text",
                               "x: y: z",
                               "<&>",
                               std::string("nul\0in", 6)};
  for (const std::string& t : texts) {
    DynMap m;
    m.Append(Dyn("v"), Dyn::Text(t));
    m.Append(Dyn::Text(t), Dyn("k"));
    auto [text, err] = Marshal(Dyn::Map(m));
    ASSERT_FALSE(err) << err.Text();
    Dyn back;
    ASSERT_FALSE(Unmarshal(text, &back)) << text;
    const Dyn* v = back.AsMap().Find("v");
    ASSERT_NE(v, nullptr) << text;
    EXPECT_EQ(v->AsString(), t) << text;
    const Dyn* k = back.AsMap().Find(t);
    ASSERT_NE(k, nullptr) << text;
    EXPECT_EQ(k->AsString(), "k") << text;
  }
}

// Escapes in double-quoted scalars, keys and values alike, decode to the code points they name:
// \N is U+0085 and \_ is U+00A0 in UTF-8, never the lone bytes 0x85 and 0xA0. Elsewhere (an
// escaped backslash, single quotes, plain and block scalars) the same letters stay as written.
TEST(YamlCodec, EscapesDecodeToTheCodePointsTheyName) {
  struct Case {
    std::string name, doc, key, want;
  } cases[] = {
      {"next line", "v: \"a\\Nb\"\n", "v",
       "a\xc2\x85"
       "b"},
      {"no-break space", "v: \"a\\_b\"\n", "v",
       "a\xc2\xa0"
       "b"},
      {"both and the others", "v: \"\\N\\_\\L\\P\\x41\\u00e9\\t\"\n", "v",
       "\xc2\x85\xc2\xa0\xe2\x80\xa8\xe2\x80\xa9"
       "A\xc3\xa9\t"},
      {"in a key", "\"k\\N\": x\n", "k\xc2\x85", "x"},
      {"after an anchor and a tag", "v: &a !!str\n  \"\\_\"\nw: *a\n", "w", "\xc2\xa0"},
      {"in flow collections", "v: [\"\\N\", {\"\\_\": \"\\N\"}]\nw: {\"x\": \"\\_\"}\n", "w", ""},
      {"folded over lines", "v: \"a\\N\n  b\\_\"\n", "v", "a\xc2\x85 b\xc2\xa0"},
      {"an escaped backslash", "v: \"\\\\N\\\\_\"\n", "v", "\\N\\_"},
      {"an escaped quote before it", "v: \"\\\"\\N\"\n", "v", "\"\xc2\x85"},
      {"single quotes", "v: '\\N\\_'\n", "v", "\\N\\_"},
      {"plain", "v: a\\Nb\n", "v", "a\\Nb"},
      {"block", "v: |\n  \"\\N\"\n", "v", "\"\\N\"\n"},
      {"a comment holding a quote", "v: \"\\N\" # \"\\_\"\n", "v", "\xc2\x85"},
      {"after a byte-order mark", "\xef\xbb\xbfv: \"\\N\"\n", "v", "\xc2\x85"},
      {"beside a byte that is not UTF-8", "u: caf\xe9\nv: \"\\N\"\n", "v", "\xc2\x85"},
  };
  for (const auto& c : cases) {
    Dyn out;
    Error err = Unmarshal(c.doc, &out);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    const Dyn* v = out.AsMap().Find(c.key);
    ASSERT_NE(v, nullptr) << c.name;
    if (c.name == "in flow collections") {
      const DynList& list = out.AsMap().Find("v")->AsList();
      EXPECT_EQ(list[0].AsString(), "\xc2\x85") << c.name;
      EXPECT_EQ(list[1].AsMap().Find("\xc2\xa0")->AsString(), "\xc2\x85") << c.name;
      EXPECT_EQ(v->AsMap().Find("x")->AsString(), "\xc2\xa0") << c.name;
      continue;
    }
    EXPECT_EQ(v->AsString(), c.want) << c.name;
  }
  Dyn raw;
  ASSERT_FALSE(Unmarshal("u: caf\xe9\n", &raw));
  EXPECT_EQ(raw.AsMap().Find("u")->AsString(), "caf\xe9");  // read as it stands, as before
}

// What the writer writes, the reader reads back, as keys and as values: the same text, or for a
// text that is not UTF-8 the text with each stray byte written as U+FFFD, which then stays. Long
// keys take the explicit form ("? key"), which has no bound on its length.
TEST(YamlCodec, AwkwardKeysAndValuesReadBackAsWritten) {
  const std::string fffd = "\xef\xbf\xbd";
  std::string replaced341;
  for (int i = 0; i < 341; ++i) replaced341 += fffd;
  struct Case {
    std::string name, text, back;  // back: "" for the text itself
  } cases[] = {
      {"341 bytes that are not UTF-8", std::string(341, '\xff'), replaced341},
      {"one stray byte",
       "a\xff"
       "b",
       "a" + fffd + "b"},
      {"U+0085 and U+00A0", "\xc2\x85\xc2\xa0", ""},
      {"1024 letters", std::string(1024, 'x'), ""},
      {"1025 letters", std::string(1025, 'x'), ""},
      {"300 control characters", std::string(300, '\x01'), ""},
      {"400 two-byte letters",
       [] {
         std::string s;
         for (int i = 0; i < 400; ++i) s += "\xc3\xa9";
         return s;
       }(),
       ""},
      {"a long key with a colon", std::string(250, 'k') + ": v", ""},
      {"empty", "", ""},
      {"looks like null", "null", ""},
      {"looks like a number", "123", ""},
  };
  for (const auto& c : cases) {
    const std::string want = c.back.empty() ? c.text : c.back;
    DynMap m;
    m.Append(Dyn("v"), Dyn::Text(c.text));
    m.Append(Dyn::Text(c.text), Dyn("k"));
    m.Append(Dyn("after"), Dyn::Map(DynMap{}));
    auto [text, err] = Marshal(Dyn::Map(m));
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    Dyn back;
    Error rerr = Unmarshal(text, &back);
    ASSERT_FALSE(rerr) << c.name << ": " << rerr.Text();
    ASSERT_EQ(back.AsMap().size(), 3u) << c.name;
    EXPECT_TRUE(back.AsMap().Find("v")->AsString() == want) << c.name;
    const Dyn* k = back.AsMap().Find(want);
    ASSERT_NE(k, nullptr) << c.name;
    EXPECT_EQ(k->AsString(), "k") << c.name;
    EXPECT_TRUE(Marshal(back).first == text) << c.name << ": written once more, not the same";
  }
}

// Inputs fuzzing found, as values and as keys: what the writer writes, the reader reads back,
// and writing that again gives the same document. Valid UTF-8 comes back as it was, the
// noncharacters included; a key whose stray bytes grow past the short form when written takes
// the explicit form every time.
TEST(YamlCodec, WritesOnlyWhatItReadsBack) {
  std::vector<std::pair<std::string, std::string>> texts;  // name, text
  std::string all;
  for (char32_t cp = 0xFDD0; cp <= 0xFDEF; ++cp) all += Utf8Of(cp);
  for (char32_t plane = 0; plane <= 0x10; ++plane) {
    all += Utf8Of(plane << 16 | 0xFFFE);
    all += Utf8Of(plane << 16 | 0xFFFF);
  }
  texts.emplace_back("the 66 noncharacters", all);
  texts.emplace_back(
      "a noncharacter among quotes and escapes",
      "\"a\\b\t" + Utf8Of(0xFFFE) + "\x01\xc2\x85" + Utf8Of(0x2028) + "\xef\xbb\xbf");
  texts.emplace_back("a noncharacter and a stray byte", Utf8Of(0x1FFFF) + "\xff");
  for (size_t n : {66, 67, 68, 100, 199, 200, 201}) {
    texts.emplace_back(std::to_string(n) + " bytes that are not UTF-8", std::string(n, '\xfe'));
  }
  for (const auto& [name, text] : texts) {
    DynMap m;
    m.Append(Dyn("v"), Dyn::Text(text));
    m.Append(Dyn::Text(text), Dyn("k"));
    auto [once, err] = Marshal(Dyn::Map(m));
    ASSERT_FALSE(err) << name << ": " << err.Text();
    Dyn back;
    Error rerr = Unmarshal(once, &back);
    ASSERT_FALSE(rerr) << name << ": " << rerr.Text();
    ASSERT_EQ(back.AsMap().size(), 2u) << name;
    const std::string& got = back.AsMap().Find("v")->AsString();
    if (encoding::internal::ValidUtf8(text)) {
      EXPECT_TRUE(got == text) << name;
    }
    EXPECT_NE(back.AsMap().Find(got), nullptr) << name;
    auto [twice, err2] = Marshal(back);
    ASSERT_FALSE(err2) << name;
    EXPECT_TRUE(twice == once) << name << ": written once more, not the same";
  }
}

// Keys are read as text, and a mapping or a sequence has no text that is itself: a document using
// one as a key is refused rather than read with its flow text as the key, and the writer does not
// write one. Scalar keys of every kind read as their text.
TEST(YamlCodec, KeysThatAreMappingsOrSequencesAreRefused) {
  for (const char* doc : {"? {x: v}\n: 1\n", "? [a, b]\n: 1\n", "? x: v\n: 1\n",
                          "top:\n  ? - a\n    - b\n  : 1\n", "[{? {x: v} : 1}]\n"}) {
    Dyn out;
    Error err = Unmarshal(doc, &out);
    ASSERT_TRUE(err) << doc << "read as " << json::Marshal(out).first;
    EXPECT_EQ(err.Text(), "yaml: unsupported map key: a mapping or a sequence") << doc;
    std::map<std::string, int> typed;
    EXPECT_TRUE(Unmarshal(doc, &typed)) << doc;
  }
  Dyn scalars = Decode("1: a\ntrue: b\nx: c\n1.5: d\n");
  for (const char* key : {"1", "true", "x", "1.5"}) EXPECT_NE(scalars.AsMap().Find(key), nullptr);

  DynMap inner;
  inner.Append(Dyn("x"), Dyn("v"));
  for (const Dyn& key : {Dyn::Map(inner), Dyn::List({Dyn("a")}), Dyn(Server{})}) {
    DynMap m;
    m.Append(key, Dyn(int64_t{1}));
    auto [text, err] = Marshal(Dyn::Map(std::move(m), Type::Any));
    ASSERT_TRUE(err) << "written as:\n" << text;
    EXPECT_EQ(err.Text().rfind("yaml: unsupported map key type ", 0), 0u) << err.Text();
  }
}

// The writer refuses what the reader would: values nested past the one bound both keep, in
// lists, in maps and in both, with short keys and with long ones.
TEST(YamlCodec, OneNestingBoundForWriterAndReader) {
  using encoding::internal::Nest;
  for (Nest shape : {Nest::kLists, Nest::kMaps, Nest::kBoth, Nest::kLongKeys}) {
    for (int depth : {100, kMaxDepth - 1, kMaxDepth, kMaxDepth + 1, 499, 600}) {
      const std::string what =
          std::string(encoding::internal::NestName(shape)) + ", depth " + std::to_string(depth);
      auto [text, err] = Marshal(encoding::internal::Nested(depth, shape));
      if (err) {
        EXPECT_GT(depth, kMaxDepth) << what;
        continue;
      }
      EXPECT_LE(depth, kMaxDepth) << what;
      Dyn back;
      Error rerr = Unmarshal(text, &back);
      EXPECT_FALSE(rerr) << what << ": " << rerr.Text();
    }
  }
  // A document nested past the bound is refused, however it is written.
  std::string flow = std::string(kMaxDepth + 1, '[') + "x" + std::string(kMaxDepth + 1, ']');
  Dyn out;
  EXPECT_TRUE(Unmarshal(flow, &out));
  flow = std::string(kMaxDepth, '[') + "x" + std::string(kMaxDepth, ']');
  EXPECT_FALSE(Unmarshal(flow, &out));
}

// Mutated documents must fail or decode, never crash or read out of bounds (run under ASan).
TEST(YamlCodec, MutatedInputNeverCrashes) {
  const std::string seed = "name: a\nPort: 80\ntags: [x, \"y\"]\nm: {k: &a 1, j: *a}\nb: |\n  t\n";
  encoding::internal::ForEachMutation(seed, 3000, [](const std::string& doc) {
    Dyn generic;
    Server out;
    (void)Unmarshal(doc, &generic);
    (void)Unmarshal(doc, &out);
  });
}

}  // namespace
}  // namespace tarn::yaml
