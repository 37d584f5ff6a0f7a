#include "tarn/utils/xfmt/xfmt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace xfmt_test {

struct Person {
  std::string Name;
  int32_t Age = 0;
};
TARN_RECORD(Person, TARN_FIELD(Name), TARN_FIELD(Age))

struct Timer {
  std::chrono::milliseconds Every{0};
  std::vector<std::string> Tags;
};
TARN_RECORD(Timer, TARN_FIELD(Every), TARN_FIELD(Tags))

// Writes which verb and flag reached it, so the tests see what the printer hands over.
struct Probe {
  void Format(std::string& out, char verb, bool plus) const {
    out += "probe(";
    out += verb;
    if (plus) out += '+';
    out += ')';
  }
};

// An error whose long form differs from its text, as the framework error's does.
class LongError : public tarn::ErrorNode {
 public:
  std::string Text() const override { return "short"; }
  void Format(std::string& out, char verb, bool plus) const override {
    if (verb == 'v') out += plus ? "long\nStack:" : "long";
    if (verb == 's') out += "short";
  }
};

}  // namespace xfmt_test

namespace tarn::xfmt {
namespace {

using xfmt_test::Person;
using xfmt_test::Probe;
using xfmt_test::Timer;
using namespace std::chrono_literals;

struct Case {
  std::string got;
  std::string want;
};

void Check(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(Sprintf, Integers) {
  Check({
      {Sprintf("%d", 42), "42"},
      {Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%+d % d", 5, 5), "+5  5"},
      {Sprintf("%x %X %#x %#X", 255, 255, 255, 255), "ff FF 0xff 0XFF"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%o %#o %O %b", 8, 8, 8, 5), "10 010 0o10 101"},
      {Sprintf("%.3d|%.0d|%3.0d|", 7, 0, 0), "007||   |"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d %x", int8_t(-128), uint8_t(255)), "-128 ff"},
      {Sprintf("%c%c%c", 72, 0x4E16, 0x110000), "H世\uFFFD"},
      {Sprintf("%q %q %+q", 65, '\n', 0x4E16), "'A' '\\n' '\\u4e16'"},
      {Sprintf("%U %#U", 0x1F600, 65), "U+1F600 U+0041 'A'"},
      {Sprintf("%*d|%-*d|", 5, 42, 3, 1), "   42|1  |"},
      {Sprintf("%*d", -4, 7), "7   "},
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("%6t|", true), "  true|"},
  });
}

TEST(Sprintf, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  Check({
      {Sprintf("%f %.2f %.0f", 3.14159, 3.14159, 2.5), "3.141590 3.14 2"},
      {Sprintf("%8.3f|%-8.3f|", 3.14159, 3.14159), "   3.142|3.142   |"},
      {Sprintf("%08.3f %+.1f % .1f", -3.14159, 2.0, 2.0), "-003.142 +2.0  2.0"},
      {Sprintf("%e %E %.2e", 1234.5678, 1234.5678, 0.000123), "1.234568e+03 1.234568E+03 1.23e-04"},
      {Sprintf("%e %g", 0.0, 0.0), "0.000000e+00 0"},
      {Sprintf("%g %G %.3g %.3g", 1234.5678, 1e-7, 1234.5678, 100.0),
       "1234.5678 1E-07 1.23e+03 100"},
      // %v switches to the exponent form from 1e21 on and for six or more integer digits...
      {Sprintf("%v %v %v %v", 1e6, 100000.0, 123456789.0, 1e21),
       "1e+06 100000 1.23456789e+08 1e+21"},
      // ...and below 1e-4.
      {Sprintf("%v %v %v %v", 0.0001, 0.00001, 1.0, -0.0), "0.0001 1e-05 1 -0"},
      {Sprintf("%v %v %v", 0.1f, 16777216.0f, 3.4e38f), "0.1 1.6777216e+07 3.4e+38"},
      {Sprintf("%v %v %v %+f %+v", inf, -inf, std::nan(""), std::nan(""), std::nan("")),
       "+Inf -Inf NaN +NaN NaN"},
      {Sprintf("%5.1f|%05.1f", inf, -inf), " +Inf| -Inf"},
      {Sprintf("%v %.1f", std::complex<double>(1, -2), std::complex<double>(1, 2)),
       "(1-2i) (1.0+2.0i)"},
      {Sprintf("%.*f", 2, 3.14159), "3.14"},
  });
}

TEST(Sprintf, Texts) {
  std::string s = "abc";
  std::string_view sv = "xyz";
  Check({
      {Sprintf("%s %v %s", s, sv, "lit"), "abc xyz lit"},
      {Sprintf("%5s|%-5s|%.2s|", "ab", "ab", "abcdef"), "   ab|ab   |ab|"},
      {Sprintf("%.1s|%5.1s|", "世界", "世界"), "世|    世|"},
      {Sprintf("%q", "a\"b\n\t\\"), "\"a\\\"b\\n\\t\\\\\""},
      {Sprintf("%q %+q %#q %#q", "世", "世", "abc", "a`b"), "\"世\" \"\\u4e16\" `abc` \"a`b\""},
      {Sprintf("%q", "\xff\x01\x7f"), "\"\\xff\\x01\\x7f\""},
      {Sprintf("%x %X % x %#x", "hi", "hi", "hi", "hi"), "6869 6869 68 69 0x6869"},
      {Sprintf("%s|%v|%x|%q", Bytes{'h', 'i'}, Bytes{'h', 'i'}, Bytes{1, 171}, Bytes{'o'}),
       "hi|[104 105]|01ab|\"o\""},
  });
}

// A verb that does not fit its value prints the value as %v would (the text around it stays); a
// missing or extra argument and a broken verb leave their note.
TEST(Sprintf, VerbsThatDoNotFitAndBrokenFormats) {
  Check({
      {Sprintf("room_id=%d", "9_101_7"), "room_id=9_101_7"},
      {Sprintf("need_encrypt: %d", true), "need_encrypt: true"},
      {Sprintf("%z %t %s", 3LL, 1LL, true), "3 1 true"},
      {Sprintf("%s %d %v", nullptr, nullptr, nullptr), "<nil> <nil> <nil>"},
      {Sprintf("%é|%\xff", 1LL, 2LL), "1|2"},
      {Sprintf("%w|%p|%w", 5LL, 5LL, "t"), "5|5|t"},
      {Sprintf("%d", Dyn::Text("q")), "q"},
      {Sprintf("%5d|%-4d|", "ab", "ab"), "   ab|ab  |"},
      {Sprintf("%d", 1.5), "1.5"},
      // Inside a container each element that does not fit prints as itself.
      {Sprintf("%s", std::vector<int64_t>{1, 2}), "[1 2]"},
      {Sprintf("%d", std::vector<std::string>{"a", "b"}), "[a b]"},
      // A duration or a time under a verb that does not fit reads as its text.
      {Sprintf("%t", std::chrono::seconds(1)), "1s"},
      {Sprintf("%d %s"), "%!d(MISSING) %!s(MISSING)"},
      {Sprintf("%d", 1, 3LL), "1%!(EXTRA int=3)"},
      {Sprintf("x", 2, "y", nullptr), "x%!(EXTRA int32=2, string=y, <nil>)"},
      {Sprintf("100%% %d%%", 5), "100% 5%"},
      {Sprintf("end%"), "end%!(NOVERB)"},
      {Sprintf("end%-"), "end%!(NOVERB)"},
      {Sprintf("%.", 1LL), "%!(NOVERB)%!(EXTRA int=1)"},
      {Sprintf("%*", 3LL), "%!(NOVERB)"},
      {Sprintf("%*d", "x", 1), "%!(BADWIDTH)1"},
      {Sprintf("%.*d", 1.5, 1), "%!(BADPREC)1"},
      // A width too large to be one is no width, and the rest of the format goes.
      {Sprintf("a%99999999999d", 1), "a%!(NOVERB)%!(EXTRA int32=1)"},
  });
}

// Escaping for values taken in from outside: what each value writes is escaped, the format text
// and literal texts are not.
TEST(Sprintf, EscapedValues) {
  auto esc = [](std::string_view format, const auto&... args) {
    std::string out;
    const xfmt::Arg list[] = {xfmt::Arg(args)...};
    xfmt::Format(out, format, list, xfmt::Style{.escapeControls = true});
    return out;
  };
  const std::string in = "a\nb\r\t\x1b[2J\x7f\x01\u0085\u00e9\\";
  Check({
      {esc("x\n%s|%v", in, std::string_view("\a\b\f\v")),
       "x\na\\nb\\r\\t\\x1b[2J\\x7f\\x01\\u0085\u00e9\\|\\a\\b\\f\\v"},
      {esc("%s|%s", "lit\n", in.c_str()), "lit\n|a\\nb\\r\\t\\x1b[2J\\x7f\\x01\\u0085\u00e9\\"},
      {esc("%v", std::vector<std::string>{"a\n", "b"}), "[a\\n b]"},
      {esc("%v", NewTextError("e\r")), "e\\r"},
      {esc("", std::string("\n")), "%!(EXTRA string=\\n)"},
      // A cut C1 lead byte at the end is no control.
      {esc("%s", std::string("\xc2")), "\xc2"},
  });
  std::string out = "keep\n";
  xfmt::EscapeControls(out, 5);
  EXPECT_EQ(out, "keep\n");
  xfmt::EscapeControls(out, 0);
  EXPECT_EQ(out, "keep\\n");
}

TEST(Sprintf, Containers) {
  std::map<std::string, int32_t> by_name{{"b", 2}, {"a", 1}};
  std::map<int64_t, std::string> by_id{{10, "x"}, {2, "y"}, {-1, "z"}};
  DynMap mixed;
  mixed.Append(Dyn("k"), Dyn(true));
  mixed.Append(Dyn(1.5), Dyn());
  Check({
      {Sprintf("%v %d", std::vector<int32_t>{1, 2, 3}, std::vector<int32_t>{}), "[1 2 3] []"},
      {Sprintf("%x %3d", std::vector<int32_t>{10, 11}, std::vector<int32_t>{1, 2}),
       "[a b] [  1   2]"},
      {Sprintf("%v", by_name), "map[a:1 b:2]"},
      // Keys sort by value, not by text.
      {Sprintf("%v", by_id), "map[-1:z 2:y 10:x]"},
      // Keys of different types sort by type first; a missing value prints <nil>.
      {Sprintf("%v", Dyn::Map(mixed, Type::Any)), "map[1.5:<nil> k:true]"},
      {Sprintf("%v %v", Dyn::NullMap(), Dyn::NullList()), "map[] []"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {Sprintf("%v", std::array<int16_t, 2>{4, 5}), "[4 5]"},
      {Sprintf("%s", Dyn::List({Dyn(uint8_t('o')), Dyn(uint8_t('k'))}, Type::Uint8)), "ok"},
  });
}

TEST(Sprintf, Records) {
  Person ann{"Ann", 30};
  std::shared_ptr<Person> none;
  Timer timer{1500ms, {"a", "b"}};
  Check({
      {Sprintf("%v", ann), "{Ann 30}"},
      {Sprintf("%+v", ann), "{Name:Ann Age:30}"},
      {Sprintf("%v|%+v", &ann, &ann), "&{Ann 30}|&{Name:Ann Age:30}"},
      {Sprintf("%v", std::make_shared<Person>(ann)), "&{Ann 30}"},
      {Sprintf("%v", none), "<nil>"},
      {Sprintf("%+v", std::vector<Person>{ann, {"Bo", 4}}), "[{Name:Ann Age:30} {Name:Bo Age:4}]"},
      {Sprintf("%+v", std::map<std::string, Person>{{"k", ann}}), "map[k:{Name:Ann Age:30}]"},
      {Sprintf("%+v", timer), "{Every:1.5s Tags:[a b]}"},
      {Sprintf("%s", ann), "{Ann 30}"},
  });
  // Below the top level a pointer prints as its address.
  std::string nested =
      Sprintf("%v", std::vector<std::shared_ptr<Person>>{std::make_shared<Person>(ann)});
  EXPECT_EQ(nested.substr(0, 3), "[0x") << nested;
  EXPECT_EQ(nested.back(), ']');
}

TEST(Sprintf, PointersPrintTheirAddress) {
  int32_t x = 7;
  char want[32];
  std::snprintf(want, sizeof want, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(&x));
  EXPECT_EQ(Sprintf("%p", &x), want);
  EXPECT_EQ(Sprintf("%v", &x), want);
  EXPECT_EQ(Sprintf("%#p", &x), std::string(want).substr(2));
  int32_t* null = nullptr;
  EXPECT_EQ(Sprintf("%v %p", null, null), "<nil> 0x0");
  void (*fn)() = [] {};
  EXPECT_EQ(Sprintf("%p", fn).substr(0, 2), "0x");
  EXPECT_EQ(Sprintf("%T", fn), "func()");
}

TEST(Sprintf, DurationsAndTimes) {
  Check({
      {Sprintf("%v %v %v %v", 1500ms, 60s, 0s, 1h), "1.5s 1m0s 0s 1h0m0s"},
      {Sprintf("%v %v %v %v", 1500ns, 999ns, -2ms, 90061001ms), "1.5µs 999ns -2ms 25h1m1.001s"},
      {Sprintf("%s|%q|%d", 2ms, 1s, 1s), "2ms|\"1s\"|1000000000"},
      {Sprintf("%8v|", 3s), "      3s|"},
  });
  TimePoint cst = TimePoint::FromUnix(1709964307, 4211000);
  cst.offset = 8 * 3600;
  cst.zone = "CST";
  TimePoint unnamed = TimePoint::FromUnix(0);
  unnamed.offset = -(5 * 3600 + 30 * 60);
  // Old local mean times are off by seconds; the sign follows the whole minutes in both places.
  TimePoint seconds_west = TimePoint::FromUnix(0);
  seconds_west.offset = -34;
  TimePoint mono = TimePoint::FromUnix(0);
  mono.has_mono = true;
  mono.mono = 1500000000;
  Check({
      {Sprintf("%v", cst), "2024-03-09 14:05:07.004211 +0800 CST"},
      {Sprintf("%s", TimePoint::FromUnix(0)), "1970-01-01 00:00:00 +0000 UTC"},
      {Sprintf("%v", unnamed), "1969-12-31 18:30:00 -0530 -0530"},
      {Sprintf("%v", seconds_west), "1969-12-31 23:59:26 +0000 +0000"},
      {Sprintf("%v", TimePoint{}), "0001-01-01 00:00:00 +0000 UTC"},
      {Sprintf("%v", mono), "1970-01-01 00:00:00 +0000 UTC m=+1.500000000"},
      // Far from now, without overflow.
      {Sprintf("%v", TimePoint{std::numeric_limits<int64_t>::min(), 0, -3600, "", false, 0})
           .substr(0, 1),
       "-"},
  });
}

TEST(Sprintf, TypeNames) {
  enum class Color : int32_t { Red = 2 };
  Check({
      {Sprintf("%T %T %T %T", 1LL, "x", 1.5, 2.5f), "int string float64 float32"},
      {Sprintf("%T %T", std::vector<std::string>{}, std::map<std::string, int64_t>{}),
       "[]string map[string]int64"},
      {Sprintf("%T %T", Person{}, std::make_shared<Person>()), "Person *Person"},
      {Sprintf("%T %T %T", 1s, Bytes{}, nullptr), "time.Duration []uint8 <nil>"},
      {Sprintf("%T %v", Color::Red, Color::Red), "enum 2"},
      {Sprintf("%T", NewTextError("x")), "*tarn::TextError"},
      {Sprintf("%T", Probe{}), "xfmt_test::Probe"},
      {Sprintf("%8T|", 1LL), "     int|"},
  });
}

TEST(Sprintf, Errors) {
  Error boom = NewTextError("boom");
  Error none;
  Error long_error(std::make_shared<xfmt_test::LongError>());
  Check({
      {Sprintf("%v|%s|%w", boom, boom, boom), "boom|boom|boom"},
      {Sprintf("%q|%x", boom, boom), "\"boom\"|626f6f6d"},
      {Sprintf("%-6v|%6s|", boom, boom), "boom  |  boom|"},
      {Sprintf("%v|%w|%s", none, none, none), "<nil>|<nil>|<nil>"},
      // The error's own hook decides the text for every verb, '+' included.
      {Sprintf("%v|%+v|%s|%d", long_error, long_error, long_error, long_error),
       "long|long\nStack:|short|"},
      {Sprintf("wrapped: %w", long_error), "wrapped: long"},
  });
}

TEST(Sprintf, FormatHooks) {
  Probe probe;
  const Probe* null = nullptr;
  Check({
      {Sprintf("%v %+v %s %d %w", probe, probe, probe, probe, probe),
       "probe(v) probe(v+) probe(s) probe(d) probe(v)"},
      {Sprintf("%v", &probe), "probe(v)"},
      {Sprintf("%v", std::make_shared<Probe>()), "probe(v)"},
      {Sprintf("%v", null), "<nil>"},
  });
}

TEST(Sprintf, DynArguments) {
  Dyn list = Dyn::List({Dyn(1LL), Dyn(), Dyn("s")});
  Check({
      {Sprintf("%v", list), "[1 <nil> s]"},
      {Sprintf("%v %d", Dyn(), Dyn(int64_t(4))), "<nil> 4"},
      {Sprintf("%T", list), "[]interface {}"},
      {Sprintf("%v", Dyn::Pointer(Dyn::Map({{Dyn("a"), Dyn(1LL)}}), Type::Map)), "&map[a:1]"},
  });
}

// Any format with any arguments gives some text: no crash, no read past the format (ASan).
TEST(Sprintf, RandomFormatsNeverCrash) {
  const std::string alphabet = "%%%%-+# 0123456789.*vdsqxXfegtcTpwUbo[]!\xff\xc3";
  std::mt19937 rng(11);
  Person ann{"Ann", 30};
  Error err = NewTextError("e");
  for (int round = 0; round < 20000; ++round) {
    std::string format;
    size_t n = rng() % 12;
    for (size_t i = 0; i < n; ++i) format += alphabet[rng() % alphabet.size()];
    std::string out = Sprintf(format, 3LL, -2.5, "s", ann, err, std::vector<int32_t>{1}, Probe{},
                              nullptr, Bytes{1});
    // Text before the first verb is copied as it is.
    size_t literal = std::min(format.find('%'), format.size());
    EXPECT_EQ(out.substr(0, literal), format.substr(0, literal)) << format;
  }
}

TEST(Appendf, AppendsToTheGivenText) {
  std::string out = "user ";
  Appendf(out, "%d: %s", 7, "offline");
  Appendf(out, "!");
  EXPECT_EQ(out, "user 7: offline!");
}

TEST(EqualFold, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"UserId", "userid", true},
      {"HTTPS://A.example", "https://a.EXAMPLE", true},
      {"user", "users", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are not letters
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},  // "É" and "é": bytes above 0x7F compare as they are
      {"\xC3\x89", "\xC3\x89", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarn::xfmt::EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(AppendFloat, Notations) {
  struct {
    double v;
    char fmt;
    int prec;
    int bits;
    const char* want;
  } cases[] = {
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {0.1, 'f', -1, 32, "0.1"},
      {1.5, 'f', -1, 64, "1.5"},
      {123456789, 'e', -1, 64, "1.23456789e+08"},
      {0.000001234, 'g', -1, 64, "1.234e-06"},
      {2.5, 'f', 0, 64, "2"},
      {3.5, 'f', 0, 64, "4"},
      {-1e-300, 'g', 3, 64, "-1e-300"},
      {1e300, 'g', -1, 32, "+Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat(out, c.v, c.fmt, c.prec, c.bits);
    EXPECT_EQ(out, c.want) << c.v << " " << c.fmt << c.prec;
  }
}

// Precisions whose text is longer than any fixed buffer.
TEST(AppendFloat, LongPrecisions) {
  struct {
    double v;
    char fmt;
    int prec;
    size_t size;
    const char* head;
    const char* tail;
  } cases[] = {
      {1.0, 'e', 70, 76, "1.00000", "000e+00"},
      {-1.0 / 3, 'e', 500, 507, "-3.33333333333333314829616256247390992939472198486328125000",
       "0000e-01"},
      // %g drops the zeros after the exact digits.
      {1.0 / 3, 'g', 100, 56, "0.333333333333333314829616256247390992939472198486328125", "328125"},
      {1.0 / 3, 'f', 500, 502, "0.3333333333333333148", "00000"},
      {-1e300, 'f', 30, 333, "-1000000000000000052504760255204420248704468581108159154915854115511",
       ".000000000000000000000000000000"},
      {5e-324, 'e', 30, 37, "4.940656458412465441765687928682e-324", "e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat(out, c.v, c.fmt, c.prec, 64);
    EXPECT_EQ(out.size(), c.size) << c.fmt << c.prec;
    EXPECT_EQ(out.substr(0, std::strlen(c.head)), c.head) << c.fmt << c.prec;
    EXPECT_TRUE(out.ends_with(c.tail)) << out;
  }
  EXPECT_EQ(Sprintf("%.40e", 2.5), "2.5000000000000000000000000000000000000000e+00");
}

// The digits and layouts every float text of the framework is made of.
TEST(FloatText, ShortestDigits) {
  const double flt_max = std::numeric_limits<float>::max();
  struct {
    double v;
    int bits;
    const char* digits;
    int point;
    bool negative;
  } cases[] = {
      {0.0, 64, "", 0, false},
      {-0.0, 64, "", 0, true},
      {1.0, 64, "1", 1, false},
      {1200.0, 64, "12", 4, false},
      {-1234.5, 64, "12345", 4, true},
      {0.0012, 64, "12", -2, false},
      {0.1 + 0.2, 64, "30000000000000004", 0, false},
      {1e23, 64, "1", 24, false},  // not its exact digits 99999999999999991611392
      {9007199254740993.0, 64, "9007199254740992", 16, false},
      {5e-324, 64, "5", -323, false},
      {std::numeric_limits<double>::max(), 64, "17976931348623157", 309, false},
      {1e-100, 64, "1", -99, false},
      {1e100, 64, "1", 101, false},
      // At 32 bits the digits of the value narrowed to float.
      {0.1, 32, "1", 0, false},
      {16777217.0, 32, "16777216", 8, false},
      {flt_max, 32, "34028235", 39, false},
      {std::nextafter(flt_max, 1e300), 32, "34028235", 39, false},  // rounds down to the largest
      {static_cast<double>(std::numeric_limits<float>::denorm_min()), 32, "1", -44, false},
      {1e-50, 32, "", 0, false},  // below the smallest float: zero
  };
  for (const auto& c : cases) {
    const ShortestDecimal s(c.v, c.bits);
    EXPECT_EQ(s.decimal().digits, c.digits) << c.v;
    EXPECT_EQ(s.decimal().point, c.point) << c.v;
    EXPECT_EQ(s.decimal().negative, c.negative) << c.v;
  }
}

TEST(FloatText, Layouts) {
  struct {
    Decimal d;
    int frac;
    const char* plain;
    const char* exponent;
  } cases[] = {
      {{"12345", 4, false}, 1, "1234.5", "1.2e+03"},
      {{"12345", 4, true}, 4, "-1234.5000", "-1.2345e+03"},
      {{"12", 4, false}, 0, "1200", "1e+03"},
      {{"12", -2, false}, 4, "0.0012", "1.2000e-03"},
      {{"12", -2, false}, 7, "0.0012000", "1.2000000e-03"},
      {{"5", -323, false}, 0, "0", "5e-324"},
      {{"", 0, false}, 0, "0", "0e+00"},
      {{"", 0, true}, 2, "-0.00", "-0.00e+00"},
      {{"17976931348623157", 309, false}, 16, nullptr, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    if (c.plain) {
      std::string plain = "x";
      AppendPlain(plain, c.d, c.frac);
      EXPECT_EQ(plain, std::string("x") + c.plain);
      EXPECT_LE(plain.size() - 1, PlainSize(c.d, c.frac));
    }
    std::string exponent = "x";
    AppendExponent(exponent, c.d, c.frac);
    EXPECT_EQ(exponent, std::string("x") + c.exponent);
    EXPECT_LE(exponent.size() - 1, ExponentSize(c.d, c.frac));
  }
  // The exponent letter and digits as asked; a third digit is always written.
  char buf[64];
  const Decimal d{"15", -6, false};
  EXPECT_EQ(std::string(buf, PutExponent(buf, d, 1, 'E', 2)), "1.5E-07");
  EXPECT_EQ(std::string(buf, PutExponent(buf, d, 1, 'e', 1)), "1.5e-7");
  EXPECT_EQ(std::string(buf, PutExponent(buf, Decimal{"1", 101, false}, 0, 'e', 1)), "1e+100");
  EXPECT_EQ(std::string(buf, PutPlain(buf, Decimal{"1", 24, false}, 0)),
            "100000000000000000000000");
}

// A 32-bit text of a 64-bit value is the text of the float a conversion gives: rounded to the
// nearest float, infinite beyond the float range.
TEST(FloatText, ThirtyTwoBitsNarrowLikeAConversion) {
  const double flt_max = std::numeric_limits<float>::max();
  // Half a float step above the largest float: the tie goes to the even neighbour, infinity.
  const double half_step = flt_max + std::ldexp(1.0, 103);
  struct {
    double v;
    const char* want;
  } cases[] = {
      {std::nextafter(flt_max, 1e300), "3.4028235e+38"},
      {std::nextafter(half_step, 0.0), "3.4028235e+38"},
      {half_step, "+Inf"},
      {1e300, "+Inf"},
      {-1e300, "-Inf"},
      {1e-50, "0"},
      {-1e-50, "-0"},
      {0.1, "0.1"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFloat(out, c.v, 'g', -1, 32);
    EXPECT_EQ(out, c.want) << c.v;
    EXPECT_EQ(Sprintf("%v", Dyn::Float(Type::Float32, c.v)), c.want) << c.v;
  }
}

}  // namespace
}  // namespace tarn::xfmt
