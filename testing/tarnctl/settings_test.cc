// Settings of a local run: the sample with keys replaced keeps everything else, makes missing
// tables and refuses what it cannot place.
#include "testing/tarnctl/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tarn/config/tree.h"
#include "tarn/core/value/value.h"
#include "tarn/encoding/yaml/yaml.h"

namespace tarnctl {
namespace {

class RenderSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time from sharing a sample.
    path_ = ::testing::TempDir() + "/sample-" + std::to_string(::getpid()) + ".yaml";
    std::ofstream(path_) << "mode: debug\n"
                            "http:\n  addr: \":8080\"\n  workers: 64\n"
                            "redis:\n  default:\n    addrs: [\"127.0.0.1:6379\"]\n"
                            "    dialTimeout: 3s\n";
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  // Reads one dotted key back out of rendered text. A key that is not there gives an empty Value,
  // so the caller's comparison fails instead of a null pointer being followed.
  tarn::value::Value At(const std::string& text, const std::string& key) {
    tarn::Dyn doc;
    EXPECT_FALSE(tarn::yaml::Unmarshal(text, &doc));
    const tarn::Dyn* v = tarn::config::LookupKey(doc.AsMap(), key);
    return v ? tarn::value::Value(*v) : tarn::value::Value();
  }

  std::string path_;
};

// Covers a replaced scalar, a replaced list, a number, a key whose tables do not exist yet and a
// new key at the top level, all in one call, and then two keys that no override touched.
TEST_F(RenderSettingsTest, ReplacesKeysAndKeepsTheRest) {
  auto [text, err] = RenderSettings(path_, {{"http.addr", "127.0.0.1:18080"},
                                            {"redis.default.addrs", "[\"127.0.0.1:7000\"]"},
                                            {"http.workers", "8"},
                                            {"battle.addrmap.addrs", "[\"127.0.0.1=127.0.0.1\"]"},
                                            {"web_url", "http://127.0.0.1:9000"}});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(At(text, "http.addr").String(), "127.0.0.1:18080");
  // The override's text "8" went through the YAML parser, so it comes back as a number.
  EXPECT_EQ(At(text, "http.workers").Int(), 8);
  EXPECT_EQ(At(text, "redis.default.addrs.0").String(), "127.0.0.1:7000");
  EXPECT_EQ(At(text, "redis.default.dialTimeout").String(), "3s");  // untouched
  EXPECT_EQ(At(text, "mode").String(), "debug");
  EXPECT_EQ(At(text, "battle.addrmap.addrs.0").String(), "127.0.0.1=127.0.0.1");  // made
  EXPECT_EQ(At(text, "web_url").String(), "http://127.0.0.1:9000");
}

// What it writes it reads again as a sample: awkward keys and values too.
TEST_F(RenderSettingsTest, ItsOwnOutputIsASample) {
  // The UTF-8 bytes of U+FFFD, the replacement character. Each of the 341 bytes 0xFF in the first
  // key reads back as one of these, so that key grows to 1023 bytes.
  const std::string fffd = "\xef\xbf\xbd";
  std::string replaced;
  for (int i = 0; i < 341; ++i) replaced += fffd;
  // key and value go in as an override; readKey and readValue are what the output must hold. They
  // differ where the text changes on the way: the YAML escapes \N and \_ come back as U+0085 and
  // U+00A0.
  struct Case {
    std::string key, value, readKey, readValue;
  } cases[] = {
      {std::string(341, '\xff'), "1", replaced, "1"},  // not UTF-8: written as it reads back
      {"http." + std::string(1100, 'k'), "\"x\\N\\_\"", "http." + std::string(1100, 'k'),
       "x\xc2\x85\xc2\xa0"},
      {"http.addr", "\"a: b # c\"", "http.addr", "a: b # c"},
  };
  for (const auto& c : cases) {
    auto [text, err] = RenderSettings(path_, {{c.key, c.value}});
    ASSERT_FALSE(err) << err.Text();
    const std::string out = path_ + ".out";
    ASSERT_FALSE(WriteFileAtomic(out, text));
    auto [again, aerr] = RenderSettings(out, {});
    ::unlink(out.c_str());
    ASSERT_FALSE(aerr) << aerr.Text();
    // Rendering a rendered file with no overrides must give the same text again.
    EXPECT_TRUE(again == text) << c.readKey.substr(0, 10) << ": written anew, not the same";
    EXPECT_TRUE(At(again, c.readKey).String() == c.readValue) << c.readKey.substr(0, 10);
  }
}

TEST_F(RenderSettingsTest, Refusals) {
  struct Case {
    std::string sample;
    std::vector<Override> overrides;
  } cases[] = {
      {"/nonexistent/etc.yaml", {}},
      {"", {{"http.addr.deeper", "x"}}},       // through a scalar
      {"", {{"redis.default.addrs.5", "x"}}},  // past the list's end
      {"", {{"http.addr", "[unclosed"}}},      // not YAML
  };
  // An empty sample name stands for the fixture's file, so only the first case fails on reading.
  for (const auto& k : cases) {
    auto [text, err] = RenderSettings(k.sample.empty() ? path_ : k.sample, k.overrides);
    EXPECT_TRUE(err) << (k.overrides.empty() ? k.sample : k.overrides[0].key) << ": " << text;
  }
  EXPECT_TRUE(ParseOverride("novalue").second);
  EXPECT_TRUE(ParseOverride("=x").second);
  // Only the first "=" splits, so a value may hold more of them.
  auto [o, err] = ParseOverride("a.b=c=d");
  ASSERT_FALSE(err);
  EXPECT_EQ(o.key, "a.b");
  EXPECT_EQ(o.value, "c=d");
}

}  // namespace
}  // namespace tarnctl
