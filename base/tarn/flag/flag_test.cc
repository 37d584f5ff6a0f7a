/*
 * Checks how argument lists split into flag values and an unparsed rest, how malformed arguments
 * end parsing, and how lookups treat absent and empty values. Most tests parse into a local
 * FlagSet; the last goes through Init and the process-wide set, whose values stay for the rest of
 * the process.
 */
#include "tarn/flag/flag.h"

#include <gtest/gtest.h>

#include <map>

namespace tarn::flag {
namespace {

using Values = std::map<std::string, std::string, std::less<>>;
using Args = std::vector<std::string>;

TEST(FlagSet, ParsesDashesValuesAndStops) {
  // Each case holds the input, the whole expected map and the whole expected rest, so an extra or
  // lost entry fails as well.
  struct Case {
    Args args;
    Values values;
    Args rest;
  } cases[] = {
      {{"-etc=/srv/conf/", "-mode", "release", "extra", "-x", "1"},
       {{"etc", "/srv/conf/"}, {"mode", "release"}},
       {"extra", "-x", "1"}},
      {{"--mode=test"}, {{"mode", "test"}}, {}},
      {{"-mode", "test"}, {{"mode", "test"}}, {}},
      // The next argument begins with "-": the flag has the empty value.
      {{"-mode", "-etc", "./c"}, {{"mode", ""}, {"etc", "./c"}}, {}},
      {{"-a=b=c", "-d="}, {{"a", "b=c"}, {"d", ""}}, {}},
      {{"-mode", "test", "-mode", "release"}, {{"mode", "release"}}, {}},
      {{"--", "-mode", "release"}, {}, {"-mode", "release"}},
      {{"-a", "1", "--", "--", "-b"}, {{"a", "1"}}, {"--", "-b"}},
      {{"x", "-mode", "test"}, {}, {"x", "-mode", "test"}},
      {{"-", "-mode", "test"}, {}, {"-", "-mode", "test"}},
      // A trailing flag, and an empty argument taken as a value.
      {{"-v"}, {{"v", ""}}, {}},
      {{"-name", "", "-k", "v"}, {{"name", ""}, {"k", "v"}}, {}},
  };
  for (const auto& c : cases) {
    FlagSet set;
    set.Parse(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(set.Values(), c.values) << where;
    EXPECT_EQ(set.Args(), c.rest) << where;
  }
}

TEST(FlagSet, MalformedArgumentIsReportedOnceAndEndsParsing) {
  // Once the leading dashes are removed, these leave "-x", "=v" and "=v", none of which can start
  // a name.
  for (std::string bad : {"---x", "-=v", "--=v"}) {
    FlagSet set;
    ::testing::internal::CaptureStderr();
    set.Parse({"-a", "1", bad, "-b", "2"});
    std::string err = ::testing::internal::GetCapturedStderr();
    // "2006/01/02 15:04:05 " in front.
    ASSERT_GE(err.size(), 20u) << bad;
    // Offsets 4, 7 and 13 are the two date slashes and the first colon of the time; the message
    // starts after the 20-character prefix.
    EXPECT_EQ(err.substr(4, 1) + err.substr(7, 1) + err.substr(13, 1), "//:") << err;
    // Comparing the entire remainder also proves that the report was written only once.
    EXPECT_EQ(err.substr(20), "bad flag syntax: " + bad + "\n");
    EXPECT_EQ(set.Values(), (Values{{"a", "1"}})) << bad;
    EXPECT_EQ(set.Args(), (Args{bad, "-b", "2"})) << bad;
  }
}

TEST(FlagSet, LookupsDistinguishAbsentFromEmpty) {
  FlagSet set;
  set.Parse({"-s_env", "2", "-empty=", "-word", "abc"});
  EXPECT_EQ(set.Int("s_env", 0), 2);
  EXPECT_EQ(set.Int("missing", 7), 7);
  EXPECT_EQ(set.Int("missing"), 0);
  // The default 5 is for absent flags only; text that is present gets converted, here to 0.
  EXPECT_EQ(set.Int("word", 5), 0);  // present but not a number
  EXPECT_EQ(set.String("empty", "def"), "");
  EXPECT_EQ(set.String("missing", "def"), "def");
  EXPECT_EQ(set.String("missing"), "");
  EXPECT_TRUE(set.Has("empty"));
  EXPECT_EQ(set.Lookup("missing"), std::nullopt);
}

TEST(FlagSet, ProcessCommandLineSkipsProgramName) {
  const char* argv[] = {"prog", "-etc", "./conf", "run"};
  // The count 4 includes the program name, which Init skips; "./conf" becomes the value of etc, so
  // "run" is the first argument to stop parsing.
  Init(4, argv);
  EXPECT_EQ(String("etc"), "./conf");
  EXPECT_EQ(CommandLine().Args(), (Args{"run"}));
  EXPECT_FALSE(Has("prog"));
}

}  // namespace
}  // namespace tarn::flag
