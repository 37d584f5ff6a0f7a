/*
 * Checks the exact text the JSON writer produces, in both styles where they differ. Floats are
 * compared with a table of fixed texts, with the shortest digits std::to_chars finds for random
 * values, and with the xfmt layout functions at the edges of each form. Strings and whole
 * documents are also parsed by nlohmann/json as an independent reader. Several tests look at the
 * output while the Writer is still alive, which works because finishing a top-level value flushes
 * the staging buffer.
 */
#include "tarn/encoding/json/writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "tarn/utils/xfmt/xfmt.h"

namespace tarn::json {
namespace {

std::string Float(double v, int bits) {
  std::string out;
  Error err = AppendFloat(&out, v, bits);
  EXPECT_FALSE(err) << err.Text();
  return out;
}

// The layout changes at the ends of the plain range: 0.000001 and 1e20 are plain, 1e-7 and 1e21
// take an exponent. 9007199254740993 is 2^53 + 1, which a double rounds to the even neighbour. At
// 32 bits 123456789 is held as 123456792; the digits 12345679 are enough to find it again, so the
// text is padded to 123456790.
TEST(WriterFloat, ShortestFormWithExponentOutsideTheDecimalRange) {
  struct Case {
    double v;
    int bits;
    const char* want;
  } cases[] = {
      {1.0, 64, "1"},
      {-3.0, 64, "-3"},
      {0.0, 64, "0"},
      {999999999999999.0, 64, "999999999999999"},
      {1e15, 64, "1000000000000000"},
      {9007199254740993.0, 64, "9007199254740992"},
      {0.1, 64, "0.1"},
      {0.3, 64, "0.3"},
      {1234.5678, 64, "1234.5678"},
      {-0.00012, 64, "-0.00012"},
      {0.1 + 0.2, 64, "0.30000000000000004"},
      {1.0 / 3, 64, "0.3333333333333333"},
      {-2.5, 64, "-2.5"},
      {-0.0, 64, "-0"},
      {0.000001, 64, "0.000001"},
      {0.0000001, 64, "1e-7"},
      {1.5e-7, 64, "1.5e-7"},
      {1e20, 64, "100000000000000000000"},
      {1e21, 64, "1e+21"},
      {123456789012345678.0, 64, "123456789012345680"},
      {1152921504606846976.0, 64, "1152921504606847000"},  // shortest digits, padded
      {1.5e300, 64, "1.5e+300"},
      {-1.25e-10, 64, "-1.25e-10"},
      {5e-324, 64, "5e-324"},
      {1.7976931348623157e308, 64, "1.7976931348623157e+308"},
      {1e100, 64, "1e+100"},
      // 32-bit values take the shortest text at their own precision.
      {static_cast<double>(0.1f), 32, "0.1"},
      {static_cast<double>(3.4028235e38f), 32, "3.4028235e+38"},
      {static_cast<double>(1e-7f), 32, "1e-7"},
      {static_cast<double>(16777216.0f), 32, "16777216"},
      {static_cast<double>(123456789.0f), 32, "123456790"},
      {static_cast<double>(-1.5f), 32, "-1.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(Float(c.v, c.bits), c.want) << c.v;
}

TEST(WriterFloat, AgreesWithTheShortestRoundTripFormOverManyValues) {
  // Every fast path must give exactly the shortest text that reads back as the value.
  std::mt19937_64 rng(7);
  // The significant digits of a number text, without sign, point, exponent or outer zeros.
  auto significant = [](std::string t) {
    t = t.substr(0, t.find('e'));
    std::string d;
    for (char c : t) {
      if (c >= '0' && c <= '9') d.push_back(c);
    }
    // A zero has no other digit, so nothing is left of it: "0" and "0e+00" both become empty.
    // "1200" and "1.2e+03" both become "12".
    d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
    while (!d.empty() && d.back() == '0') d.pop_back();
    return d;
  };
  for (int i = 0; i < 200000; ++i) {
    double v;
    switch (i % 4) {
      case 0:  // short decimals
        v = static_cast<double>(static_cast<int64_t>(rng() % 2000000000) - 1000000000) /
            std::pow(10.0, static_cast<int>(rng() % 12));
        break;
      case 1:  // any value in the decimal range
        // The shift leaves 53 bits, which a double holds exactly. Scaling by 2^10 down to 2^-59
        // keeps the result under 2^63, about 9.2e18; results under 1e-6 are skipped below.
        v = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 70) + 10);
        break;
      case 2:  // integers
        // Shifts of 11 to 50 leave at most 53 bits, so the conversion doesn't round.
        v = static_cast<double>(static_cast<int64_t>(rng() >> (11 + rng() % 40)));
        break;
      default:  // 32-bit values
        v = static_cast<double>(static_cast<float>(static_cast<int64_t>(rng() % 100000000)) /
                                static_cast<float>(std::pow(10.0, static_cast<int>(rng() % 9))));
        break;
    }
    double a = std::fabs(v);
    // These values take the exponent form, which the check for 'e' below would reject. Zero stays
    // in because it is written plain.
    if (a != 0 && (a < 1e-6 || a >= 1e21)) continue;
    int bits = i % 4 == 3 ? 32 : 64;
    std::string out = Float(v, bits);
    ASSERT_EQ(out.find('e'), std::string::npos) << out;
    char sci[64];
    double back = 0;
    if (bits == 32) {
      // Without a precision, to_chars gives the fewest digits that read back at the type it is
      // given, so the cast matters: 0.1f passed as a double would give 1.0000000149011612e-01. It
      // writes no terminator, hence the zero stored after it.
      auto r = std::to_chars(sci, sci + 64, static_cast<float>(v), std::chars_format::scientific);
      *r.ptr = 0;
      float f = 0;
      std::from_chars(out.data(), out.data() + out.size(), f);
      back = f;
    } else {
      auto r = std::to_chars(sci, sci + 64, v, std::chars_format::scientific);
      *r.ptr = 0;
      std::from_chars(out.data(), out.data() + out.size(), back);
    }
    // Reading back proves the value but would also pass with too many digits; comparing the digits
    // rules those out.
    ASSERT_EQ(back, v) << out;
    ASSERT_EQ(significant(out), significant(sci)) << out << " vs " << sci;
  }
}

// The writer's quick forms (whole numbers, short decimals, the plain text of std::to_chars) give
// the text the shared layouts make of the shortest digits, at the edges of each form.
TEST(WriterFloat, QuickFormsMatchTheSharedLayout) {
  std::vector<std::pair<double, int>> values;
  // Adds x, the next double on either side and their negatives, so a form is tried at its limit
  // and one step past it.
  auto around = [&](double x, int bits) {
    for (double y : {x, std::nextafter(x, 0.0), std::nextafter(x, 1e300)}) {
      if (bits == 32) y = static_cast<float>(y);
      values.push_back({y, bits});
      values.push_back({-y, bits});
    }
  };
  for (int bits : {32, 64}) {
    for (int e = -8; e <= 22; ++e) around(std::pow(10.0, e), bits);
    for (double x : {9007199254740992.0, 16777216.0, 1e15, 1e7, 0.5, 1234.5678, 0.000001234,
                     9999999.99999999, 0.1 + 0.2}) {
      around(x, bits);
    }
    // Above 2^53 doubles lie 2 apart, hence the step of 2 * i. Above 2^24 floats lie 2 apart too,
    // so 16777217 becomes 16777216 at 32 bits.
    for (int i = -3; i <= 3; ++i) {
      around(9007199254740992.0 + 2 * i, bits);
      around(16777216.0 + i, bits);
      around(1e15 + i, bits);
    }
  }
  for (auto [v, bits] : values) {
    const xfmt::ShortestDecimal s(v, bits);
    const xfmt::Decimal& d = s.decimal();
    // The power of ten of the first digit: 1e20 gives 20 and stays plain, 1e21 gives 21 and takes
    // the exponent. The test for v != 0 keeps zero plain.
    const int exp = d.point - 1;
    char buf[64];
    char* end = v != 0 && (exp < -6 || exp >= 21)
                    ? xfmt::PutExponent(buf, d, xfmt::ExponentFraction(d), 'e', 1)
                    : xfmt::PutPlain(buf, d, xfmt::PlainFraction(d));
    EXPECT_EQ(Float(v, bits), std::string(buf, end)) << v << " bits " << bits;
  }
}

TEST(WriterFloat, NaNAndInfinitiesAreRefusedAndNothingIsWritten) {
  struct Case {
    double v;
    int bits;
    const char* text;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), 64, "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), 64, "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), 64, "json: unsupported value: -Inf"},
      // A 32-bit value beyond the float range is the infinity a conversion makes of it.
      {1e300, 32, "json: unsupported value: +Inf"},
      {-1e39, 32, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    // The "[" stands for text the caller already had, to which the writer appends. Had the refused
    // value marked the array as non-empty, the 1 would come out as "[[,1]".
    std::string out = "[";
    Writer w(&out);
    w.BeginArray();
    Error err = w.Float(c.v, c.bits);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.text);
    // Neither the value nor a comma was written.
    w.Int(1);
    w.EndArray();
    EXPECT_EQ(out, "[[1]");
  }
}

TEST(WriterString, EscapingByStyle) {
  struct Case {
    std::string in;
    const char* framework;
    const char* standard;
  } cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"<a & b>", R"("<a & b>")", R"("\u003ca \u0026 b\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")", R"("\n\r\t\u0008\u000c")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")", R"("\u0000\u001f")"},
      {"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"",
       "\"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      // Invalid UTF-8 passes unchanged in the framework style and becomes U+FFFD in the standard.
      {"a\xff"
       "b\xc3",
       "\"a\xff"
       "b\xc3\"",
       R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", "\"\xed\xa0\x80\"", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
  };
  for (const auto& c : cases) {
    std::string f, s;
    AppendQuoted(&f, c.in, Style::kFramework);
    AppendQuoted(&s, c.in, Style::kStandard);
    EXPECT_EQ(f, c.framework);
    EXPECT_EQ(s, c.standard);
    // What the standard style writes is always valid JSON for an independent parser.
    EXPECT_TRUE(nlohmann::json::accept(s)) << s;
  }
}

TEST(WriterString, EverySpecialByteIsFoundAtEveryPlaceOfALongText) {
  // Long texts are searched a word at a time: put each special byte at each place.
  for (const std::string& special : std::vector<std::string>{"\"", "\\", "\n", std::string(1, '\0'),
                                                             "\x1f", "<", "&", "\xc3\xa9"}) {
    // With 24 places the special byte meets each offset of an 8-byte word three times.
    for (size_t at = 0; at < 24; ++at) {
      std::string text(24, 'a');
      text.replace(at, 1, special);
      for (Style style : {Style::kFramework, Style::kStandard}) {
        std::string out;
        AppendQuoted(&out, text, style);
        EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), text) << out;
        if (style == Style::kStandard) {
          EXPECT_EQ(out.find_first_of("<&"), std::string::npos);
        }
      }
    }
  }
}

// A comma is due after a value but not after an opening bracket or a key, so the empty {} and []
// are followed by one but hold none. Raw text passes unchanged, so the space in {"x": 1} survives.
TEST(Writer, PlacesCommasAcrossNesting) {
  std::string out;
  Writer w(&out, Style::kStandard);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Uint(18446744073709551615u);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.Key("b<");
  w.Bool(false);
  w.QuotedKey("\"c\":");
  w.Raw("{\"x\": 1}");
  w.Key("d");
  w.String("&");
  w.EndObject();
  EXPECT_EQ(
      out,
      R"({"a":[-1,18446744073709551615,{},[],null],"b\u003c":false,"c":{"x": 1},"d":"\u0026"})");
}

TEST(Writer, LongDocumentsKeepTheirOrderAcrossTheStagingBuffer) {
  // Texts around the size of the writer's buffer, plain and escaped, between other tokens.
  std::vector<std::string> texts;
  // Quotes, comma and colon count against the 1024-byte buffer too: 1021 letters fill it exactly
  // as a value with a comma and two quotes, or as a key with two quotes and a colon. 3000 exceeds
  // the whole buffer.
  for (size_t n : {0, 1, 8, 9, 500, 1010, 1019, 1020, 1021, 1023, 1024, 1025, 3000}) {
    texts.push_back(std::string(n, 'x'));
    texts.push_back(std::string(n, 'y') + "<\n");
  }
  for (Style style : {Style::kFramework, Style::kStandard}) {
    std::string out = "prefix ";
    {
      Writer w(&out, style);
      w.BeginArray();
      for (size_t i = 0; i < texts.size(); ++i) {
        // Each text makes four array elements, in the order the checks index them: text, object,
        // Base64, raw.
        w.String(texts[i]);
        w.BeginObject();
        w.Key(texts[i]);
        w.Int(static_cast<int64_t>(i));
        w.EndObject();
        w.Base64(reinterpret_cast<const uint8_t*>(texts[i].data()), texts[i].size());
        w.Raw(R"({"raw":true})");
      }
      w.EndArray();
      // The top-level value is complete in out while the writer lives.
      EXPECT_EQ(out.back(), ']');
    }
    ASSERT_EQ(out.rfind("prefix ", 0), 0u);
    auto doc = nlohmann::json::parse(out.substr(7));
    ASSERT_EQ(doc.size(), texts.size() * 4);
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(doc[4 * i].get<std::string>(), texts[i]);
      EXPECT_EQ(doc[4 * i + 1][texts[i]].get<int64_t>(), static_cast<int64_t>(i));
      // Base64 makes four characters of three bytes, and a partial group is padded to four: 500
      // bytes are 167 groups, so 668 characters.
      EXPECT_EQ(doc[4 * i + 2].get<std::string>().size(), (texts[i].size() + 2) / 3 * 4);
      EXPECT_TRUE(doc[4 * i + 3]["raw"].get<bool>());
    }
  }
}

// The inputs need zero, one and two padding signs. The bytes fb ff fe split into the six-bit
// values 62, 63, 63, 62, which reach both + and /.
TEST(Writer, Base64IsPaddedStandardAlphabet) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},        {"f", R"("Zg==")"},        {"fo", R"("Zm8=")"},
      {"foo", R"("Zm9v")"}, {"foob", R"("Zm9vYg==")"}, {"\xfb\xff\xfe", R"("+//+")"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(&out);
    w.Base64(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size());
    EXPECT_EQ(out, c.want);
  }
}

// The offset moves the clock shown, not the instant: 22:13:20 UTC at +08:00 is 06:13:20 the next
// day, and the zone name isn't written. A fraction of 120000000 ns is cut to .12, and a zero
// fraction leaves no point.
TEST(Writer, TimeIsRfc3339WithTrimmedFraction) {
  TimePoint zone = TimePoint::FromUnix(1700000000, 120000000);
  zone.offset = 8 * 3600;
  zone.zone = "CST";
  TimePoint west = TimePoint::FromUnix(0, 0);
  west.offset = -(3 * 3600 + 30 * 60);
  struct Case {
    TimePoint t;
    const char* want;
  } cases[] = {
      {TimePoint{}, R"("0001-01-01T00:00:00Z")"},
      {TimePoint::FromUnix(1700000000, 5), R"("2023-11-14T22:13:20.000000005Z")"},
      {zone, R"("2023-11-15T06:13:20.12+08:00")"},
      {west, R"("1969-12-31T20:30:00-03:30")"},
      {TimePoint::FromUnix(951782400), R"("2000-02-29T00:00:00Z")"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(&out);
    Error err = w.Time(c.t);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  Writer w(&out);
  Error err = w.Time(TimePoint::FromUnix(253402300800));  // year 10000
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Time.MarshalJSON: year outside of range [0,9999]");
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace tarn::json
