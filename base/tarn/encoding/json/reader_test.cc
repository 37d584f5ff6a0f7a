/*
 * Checks the JSON reader from the outside: texts go through ParseDyn, Valid, ParseFloat,
 * DecodeBase64 and ParseTime, and the results are compared as values, error texts or offsets.
 * Every Error is read as a condition that is true on failure, so ASSERT_FALSE(err) means success.
 * Several tests close the loop by writing the parsed value out again and comparing it with the
 * input, which works only because those inputs are already in the writer's compact form. Offsets
 * in expected errors are zero-based byte positions, and an input that stops early reports its own
 * length.
 */
#include "tarn/encoding/json/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <thread>

#include "tarn/encoding/json/json.h"
#include "tarn/encoding/json/writer.h"

namespace tarn::json {
namespace {

TEST(ParseDyn, BuildsMapsOfAnyListsAndFloat64Numbers) {
  // The text starts and ends with a space, so this also covers whitespace around the top-level
  // value.
  Dyn v;
  Error err = ParseDyn(R"( {"n": 1, "neg": -0.5e1, "big": 12345678901234567890,
      "list": [true, null, "x", {}], "obj": {"k": []}} )",
                       &v);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(v.type(), Type::Map);
  EXPECT_EQ(v.key(), Type::String);
  EXPECT_EQ(v.elem(), Type::Any);
  const DynMap& m = v.AsMap();
  // Asserted rather than expected, because the indexing below reads entry 4 and would run past the
  // end of a shorter map.
  ASSERT_EQ(m.size(), 5u);
  // Members keep the order of the text.
  EXPECT_EQ(m.entries()[0].first.AsString(), "n");
  EXPECT_EQ(m.entries()[4].first.AsString(), "obj");
  EXPECT_EQ(m.Find("n")->type(), Type::Float64);
  EXPECT_EQ(m.Find("n")->AsFloat(), 1.0);
  EXPECT_EQ(m.Find("neg")->AsFloat(), -5.0);
  // This number is above the int64 maximum of 9223372036854775807, so it would not survive a
  // detour through a signed integer.
  EXPECT_EQ(m.Find("big")->AsFloat(), 12345678901234567890.0);
  const DynList& list = m.Find("list")->AsList();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].type(), Type::Bool);
  // A JSON null is a list element holding nil, so it still takes a place and counts toward the
  // size of 4.
  EXPECT_TRUE(list[1].IsNil());
  EXPECT_EQ(list[2].AsString(), "x");
  EXPECT_EQ(list[3].type(), Type::Map);
  // An empty object gives an empty map, which is distinct from the nil that null gives.
  EXPECT_TRUE(list[3].AsMap().empty());
  EXPECT_EQ(m.Find("obj")->AsMap().Find("k")->type(), Type::List);
}

TEST(ParseDyn, RepeatedKeysKeepTheLastValueAtTheFirstPlace) {
  // Below and above the size where an index takes over, and past its first growth.
  for (int n : {3, 40, 300}) {
    std::string text = "{";
    // Each member leaves a trailing comma, which the two repeated keys appended next rely on. For
    // n = 3 the text is {"k0":0,"k1":1,"k2":2,"k1":"last","k2":"end"}: five members that must
    // become three entries. With n of at least 3, k1 and the last key are different keys.
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k1\":\"last\",\"k" + std::to_string(n - 1) + "\":\"end\"}";
    Dyn v;
    ASSERT_FALSE(ParseDyn(text, &v));
    const DynMap& m = v.AsMap();
    EXPECT_EQ(m.size(), static_cast<size_t>(n));
    EXPECT_EQ(m.entries()[1].second.AsString(), "last");
    EXPECT_EQ(m.entries()[n - 1].second.AsString(), "end");
    // Checking every key in order shows that replacing a value neither moved its entry nor
    // disturbed a neighbour.
    for (int i = 0; i < n; ++i) EXPECT_EQ(m.entries()[i].first.AsString(), "k" + std::to_string(i));
  }
}

// A key read through its escapes and the same key written plainly are one member; keys and
// texts of every length survive the scratch space they were unescaped in.
TEST(ParseDyn, EscapedKeysMeetPlainOnes) {
  const std::string long_text(40, 'x');
  Dyn v;
  Error err = ParseDyn("{\"k\\u0041\": \"v\\u0042\", \"kA\": 2, \"" + long_text + "\\n\": \"" +
                           long_text + "\\t\", \"" + long_text + "\\n\": 3}",
                       &v);
  ASSERT_FALSE(err) << err.Text();
  const DynMap& m = v.AsMap();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.entries()[0].first.AsString(), "kA");
  EXPECT_EQ(m.entries()[0].second.AsFloat(), 2.0);
  EXPECT_EQ(m.entries()[1].first.AsString(), long_text + "\n");
  EXPECT_EQ(m.Find(long_text + "\n")->AsFloat(), 3.0);
}

// The parts of a document stay readable after the document itself is dropped, and a failed
// document leaves nothing behind for the next one read on the same thread.
TEST(ParseDyn, PartsOutliveTheDocumentAndFailuresLeaveNoTrace) {
  const std::string long_text(64, 'z');
  // Written without spaces and with whole numbers only, so that marshalling the parsed value can
  // give back exactly this text further down.
  const std::string good =
      R"({"items":[{"id":1,"name":")" + long_text + R"("},{"id":2,"tags":["a","b"]}],"id":3})";
  Dyn doc;
  ASSERT_FALSE(ParseDyn(good, &doc));
  // Both parts are taken as Dyn values of their own before the root is reset. A reference into the
  // map would not test ownership, since it would dangle once doc is replaced.
  Dyn item = doc.AsMap().Find("items")->AsList()[0];
  Dyn tags = *doc.AsMap().Find("items")->AsList()[1].AsMap().Find("tags");
  doc = Dyn();
  EXPECT_EQ(item.AsMap().Find("name")->AsString(), long_text);
  ASSERT_EQ(tags.AsList().size(), 2u);
  EXPECT_EQ(tags.AsList()[1].AsString(), "b");

  // The first and third texts stop where a value is due, with containers still open. The second
  // holds a complete object followed by one surplus brace, so it fails only after the whole tree
  // has been read.
  const std::string broken_docs[] = {
      R"({"items":[{"id":1,"name":"abc"},{"id":)",
      R"({"id":3,"other":{"x":[1,2,{"name":")" + long_text + "\"}]}}}",
      R"([{"a":1},{"a":2},{"b":)",
  };
  for (const std::string& broken : broken_docs) {
    // A recognisable starting value shows that a failed parse does not write to its output.
    Dyn out = Dyn("untouched");
    EXPECT_TRUE(ParseDyn(broken, &out)) << broken;
    EXPECT_EQ(out.AsString(), "untouched");
    // The good text is read after each failure on the same thread, so state left over from the
    // broken one would show up as a difference here.
    Dyn again;
    ASSERT_FALSE(ParseDyn(good, &again)) << broken;
    EXPECT_EQ(Marshal(again).first, good) << broken;
  }
}

TEST(ParseDyn, ThreadsReadAtOnce) {
  std::vector<std::string> docs;
  for (int i = 0; i < 4; ++i) {
    std::string d = "[";
    for (int j = 0; j < 200; ++j) {
      if (j) d += ",";
      // Keys repeat every 70 objects and string lengths run from 0 to 29. The letter and the
      // number depend on i, so bytes leaking from another thread's document would change the
      // output.
      d += R"({"k)" + std::to_string(j % 70) + R"(":")" + std::string(j % 30, 'a' + i) +
           R"(","n":)" + std::to_string(i * 1000 + j) + "}";
    }
    docs.push_back(d + "]");
  }
  std::atomic<int> same{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The loop counter t is captured by value because it changes, and then goes out of scope,
    // while the threads run; the rest is shared by reference and outlives them through the joins
    // below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // In the same round the four threads pick four different documents, and over 20 rounds
        // each thread reads every document five times.
        const std::string& doc = docs[(t + round) % docs.size()];
        Dyn v;
        if (!ParseDyn(doc, &v) && Marshal(v).first == doc) ++same;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 20 rounds gives 80, so one failed parse or one differing text is enough to
  // miss the count.
  EXPECT_EQ(same.load(), 80);
}

// Inputs are whole JSON texts including their quotes, and results are compared as raw bytes. The
// surrogate pair combines as 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, which takes four bytes in
// UTF-8.
TEST(ParseDyn, StringEscapesAndUncheckedBytes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4e2d")", "A\xc3\xa9\xe4\xb8\xad"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      // Lone surrogates become U+FFFD; the escape after a lone high one is read on its own.
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      // Bytes are not checked as UTF-8.
      {"\"\xff\xfe\"", "\xff\xfe"},
      {"\"<&>\"", "<&>"},
  };
  for (const auto& c : cases) {
    Dyn v;
    Error err = ParseDyn(c.in, &v);
    ASSERT_FALSE(err) << c.in << ": " << err.Text();
    EXPECT_EQ(v.AsString(), c.want) << c.in;
  }
}

TEST(ParseDyn, EscapesAndControlBytesAreFoundAtEveryPlaceOfALongText) {
  // Plain text is searched eight bytes at a time, so 24 positions put the special byte at each
  // place within a word and in different words.
  for (size_t at = 0; at < 24; ++at) {
    std::string text(24, 'b');
    std::string escaped = text;
    escaped.replace(at, 1, "\\u00e9");
    Dyn v;
    ASSERT_FALSE(ParseDyn("\"" + escaped + "\"", &v)) << escaped;
    // The replace changes text itself, which is fine because escaped was copied from it earlier
    // and text is rebuilt on each pass.
    EXPECT_EQ(v.AsString(), text.replace(at, 1, "\xc3\xa9"));

    std::string raw(24, 'b');
    raw[at] = '\x01';
    Error err = ParseDyn("\"" + raw + "\"", &v);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(),
              "invalid character '\\x01' in string literal at offset " + std::to_string(at + 1));
    // The added bracket shifts the contents by one byte, and Valid has to reject the same control
    // byte inside an array.
    EXPECT_FALSE(Valid("[\"" + raw + "\"]"));
  }
}

// Each message names the byte that broke the rule and what was expected there. A literal or number
// cut short by the end of input counts as unexpected end, not as a bad character: "tru" fails at
// 3, its length, while "trux" fails at 3 because of the 'x'.
TEST(ParseDyn, SyntaxErrorsNameTheFaultAndItsOffset) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input at offset 0"},
      {"  ", "unexpected end of JSON input at offset 2"},
      {"{", "unexpected end of JSON input at offset 1"},
      {R"({"a":1)", "unexpected end of JSON input at offset 6"},
      {R"("abc)", "unexpected end of JSON input at offset 4"},
      {"x", "invalid character 'x' looking for beginning of value at offset 0"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {R"({"a" 1})", "invalid character '1' after object key at offset 5"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair at offset 7"},
      {"{,}", "invalid character ',' looking for beginning of object key string at offset 1"},
      {"tru", "unexpected end of JSON input at offset 3"},
      {"trux", "invalid character 'x' in literal true (expecting 'e') at offset 3"},
      {"nul1", "invalid character '1' in literal null (expecting 'l') at offset 3"},
      {"01", "invalid character '1' after top-level value at offset 1"},
      {"1.", "unexpected end of JSON input at offset 2"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal at offset 2"},
      {"1e+", "unexpected end of JSON input at offset 3"},
      {"-x", "invalid character 'x' in numeric literal at offset 1"},
      {"+1", "invalid character '+' looking for beginning of value at offset 0"},
      {R"("\x")", "invalid character 'x' in string escape code at offset 2"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape at offset 5"},
      {"\"a\nb\"", "invalid character '\\n' in string literal at offset 2"},
      {"1 2", "invalid character '2' after top-level value at offset 2"},
      {"\x01", "invalid character '\\x01' looking for beginning of value at offset 0"},
  };
  for (const auto& c : cases) {
    Dyn v = Dyn("untouched");
    Error err = ParseDyn(c.in, &v);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Text(), c.want) << c.in;
    EXPECT_EQ(v.AsString(), "untouched") << c.in;
    // Valid has to refuse whatever ParseDyn refuses here, so the two cannot drift apart on syntax.
    EXPECT_FALSE(Valid(c.in)) << c.in;
  }
}

// 9007199254740993 is 2^53 + 1, halfway between two doubles, so the tie goes to the one with the
// even significand, 2^53.
TEST(ParseDyn, NumbersReadAsTheNearestFloat64) {
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {"0", 0.0},
      {"-123456789012345", -123456789012345.0},
      {"9007199254740993", 9007199254740992.0},  // 16 digits: rounded to even
      {"12345678901234567890", 12345678901234567890.0},
      {"0.1", 0.1},
      {"-2.5E-3", -0.0025},
      {"1e22", 1e22},
  };
  for (const auto& c : cases) {
    Dyn v;
    ASSERT_FALSE(ParseDyn(c.in, &v)) << c.in;
    EXPECT_EQ(v.AsFloat(), c.want) << c.in;
  }
  Dyn z;
  ASSERT_FALSE(ParseDyn("-0", &z));
  // Comparing with == would not tell -0.0 from 0.0, hence the look at the sign bit.
  EXPECT_TRUE(std::signbit(z.AsFloat()));
}

TEST(ParseFloat, AgreesWithTheLibraryParserOverManyTexts) {
  // Short numbers take a fast path; every text must still read as the nearest double.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    if (rng() % 2) text += '-';
    int whole = static_cast<int>(rng() % 10);
    text += std::to_string(rng() % 10);
    // Digits stop after the first '0'. This keeps a leading zero from being followed by more
    // digits, which JSON forbids, and also ends longer whole parts at their first zero.
    for (int d = 1; d < whole && text.back() != '0'; ++d) text += std::to_string(rng() % 10);
    if (rng() % 2) {
      text += '.';
      // With up to 9 whole and 18 fraction digits, many texts carry more digits than a double can
      // hold, so correct rounding is put to the test.
      int frac = 1 + static_cast<int>(rng() % 18);
      for (int d = 0; d < frac; ++d) text += std::to_string(rng() % 10);
    }
    if (rng() % 3 == 0) {
      text += "eE"[rng() % 2];
      if (rng() % 2) text += "+-"[rng() % 2];
      // Exponents stay within 39 either way, so no text overflows or underflows and from_chars
      // always has a finite answer to compare with.
      text += std::to_string(rng() % 40);
    }
    double want = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), want);
    // Makes sure the reference parser used the whole text; otherwise want would belong to a
    // shorter number.
    ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
    double got = 0;
    ASSERT_TRUE(ParseFloat(text, &got)) << text;
    // Comparing bits allows no rounding tolerance and also tells -0.0 from 0.0.
    ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << text;
  }
}

TEST(ParseDyn, NumbersBeyondFloat64AreATypeErrorAndUnderflowIsZero) {
  Dyn v;
  // The text is valid JSON, so the complaint is about the type rather than the syntax, and it
  // points at the start of the number, just past the bracket.
  Error err = ParseDyn("[1e400]", &v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "json: cannot unmarshal number 1e400 into Go value of type float64 at offset 1");
  ASSERT_FALSE(ParseDyn("-1e-400", &v));
  EXPECT_EQ(v.AsFloat(), 0.0);
  // The sign is kept even though the magnitude has vanished.
  EXPECT_TRUE(std::signbit(v.AsFloat()));
}

TEST(ParseDyn, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // Exactly kMaxDepth open brackets are still accepted, which pins the limit from below; one more,
  // further down, pins it from above.
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  Dyn v;
  EXPECT_FALSE(ParseDyn(ok, &v));
  EXPECT_TRUE(Valid(ok));

  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  Error err = ParseDyn(deep, &v);
  ASSERT_TRUE(err);
  // The first bracket beyond the limit has index kMaxDepth, so reading stops there and not at the
  // end of the text.
  EXPECT_EQ(err.Text(), "exceeded max depth at offset " + std::to_string(kMaxDepth));
  EXPECT_FALSE(Valid(std::string(1000000, '{')));
}

TEST(Base64, DecodesPaddedStandardAlphabet) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
    // Where decoding must stop, looked at only for failing cases. Input that runs out gives its
    // length, as "Zg" gives 2; otherwise it is the offending byte, as in "Zg==Zg==", where text
    // after the padding fails at 4.
    size_t bad_at;
  } cases[] = {
      {"", true, "", 0},
      {"Zg==", true, "f", 0},
      {"Zm8=", true, "fo", 0},
      {"Zm9v", true, "foo", 0},
      {"Zm9v\r\nYg==", true, "foob", 0},
      {"+//+", true, "\xfb\xff\xfe", 0},
      {"Zg", false, "", 2},
      {"Zg=", false, "", 3},
      {"Zm9vY", false, "", 5},
      {"Zm9v!A==", false, "", 4},
      {"Zg==Zg==", false, "", 4},
      {"Zm8==", false, "", 4},
  };
  for (const auto& c : cases) {
    Bytes out;
    size_t bad = 0;
    EXPECT_EQ(DecodeBase64(c.in, &out, &bad), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(std::string(out.begin(), out.end()), c.want) << c.in;
    } else {
      EXPECT_EQ(bad, c.bad_at) << c.in;
    }
  }
}

TEST(ParseTime, ReadsRfc3339AndWritesItBack) {
  struct Case {
    const char* in;
    bool ok;
    // Seconds in UTC, with the zone already taken off: 20:30 at -03:30 is midnight UTC, hence 0
    // for the last evening of 1969.
    int64_t unix;
    int32_t nsec;
    // Seconds east of UTC, so +08:00 is 28800 and -03:30 is -12600.
    int32_t offset;
    const char* back;  // what the writer makes of the result
  } cases[] = {
      {"0001-01-01T00:00:00Z", true, -TimePoint::kZeroToUnix, 0, 0, nullptr},
      {"2023-11-15T06:13:20.12+08:00", true, 1700000000, 120000000, 28800, nullptr},
      {"1969-12-31T20:30:00-03:30", true, 0, 0, -12600, nullptr},
      // Fraction digits beyond nanoseconds are dropped.
      {"2000-02-29T00:00:00.0000000051Z", true, 951782400, 5, 0, "2000-02-29T00:00:00.000000005Z"},
      {"2001-02-29T00:00:00Z", false, 0, 0, 0, nullptr},
      {"2023-11-15 06:13:20Z", false, 0, 0, 0, nullptr},
      {"2023-11-15T24:00:00Z", false, 0, 0, 0, nullptr},
      {"2023-11-15T06:13:20", false, 0, 0, 0, nullptr},
      {"2023-11-15T06:13:20.Z", false, 0, 0, 0, nullptr},
      {"2023-11-15T06:13:20+0800", false, 0, 0, 0, nullptr},
      {"2023-11-15T06:13:20Zjunk", false, 0, 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    TimePoint t;
    ASSERT_EQ(ParseTime(c.in, &t), c.ok) << c.in;
    // Nothing is expected of t after a failed parse, so the remaining checks apply to accepted
    // texts only.
    if (!c.ok) continue;
    EXPECT_EQ(t.Unix(), c.unix) << c.in;
    EXPECT_EQ(t.nsec, c.nsec) << c.in;
    EXPECT_EQ(t.offset, c.offset) << c.in;
    std::string out;
    Writer w(&out);
    ASSERT_FALSE(w.Time(t));
    // A null back means the writer must reproduce the input exactly. That holds for ".12" because
    // the writer drops trailing zeros from the nine-digit fraction 120000000.
    EXPECT_EQ(out, "\"" + std::string(c.back ? c.back : c.in) + "\"");
  }
}

}  // namespace
}  // namespace tarn::json
