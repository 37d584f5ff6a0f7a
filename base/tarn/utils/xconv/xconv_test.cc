/*
 * Pins the conversion rules with tables of named inputs and expected results, then checks them
 * against independent readers. Many tables hold the same value directly, behind a pointer and
 * under a distinct type name, because these forms can give different results. The later tests
 * compare the exact text readers with the converters, send random numbers through their text and
 * back, and set random texts against the standard library. Inputs are constants or come from fixed
 * seeds, so a failure repeats. The tests share no mutable state and may run in any order.
 */
#include "tarn/utils/xconv/xconv.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

namespace tarn::xconv {
namespace {

using Raw = tarn::Bytes;

constexpr double kInf = std::numeric_limits<double>::infinity();
// All 64 bits set, which is why the tables pair it with -1 in conversions between signed and
// unsigned.
constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
constexpr int64_t kMaxI = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI = std::numeric_limits<int64_t>::min();

// A record without fields, used to show that a record counts as true even when it holds nothing,
// unlike an empty list or map.
struct Empty {};
TARN_RECORD(Empty)

template <class T>
Dyn Ptr(const T& v) {
  // The pointed-to type comes from T. A second level cannot be made this way, so the rows with two
  // pointers call Dyn::Pointer themselves with Type::Pointer.
  return Dyn::Pointer(Dyn(v), TypeOf<T>());
}

TimePoint Sample() {
  // 2024-03-05 07:08:09.5 in a zone eight hours east.
  TimePoint t = TimePoint::FromUnix(1709593689, 500000000);
  // The offset is in seconds and changes only how the time is shown. The Unix seconds above are
  // 23:08:09 UTC on 4 March, which eight hours east is 07:08:09 on 5 March.
  t.offset = 8 * 3600;
  t.zone = "CST";
  return t;
}

// Numbers are true unless they equal 0, so NaN is true. Text is false only when empty, "0" or
// "false" in any case, with no trimming of blanks. A complex number is true even at 0, and for
// time points the zero value is true and the sample is false.
TEST(BoolTest, Table) {
  struct Case {
    const char* name;
    Dyn in;
    bool want;
  };
  // The two byte rows show what a type name changes. Plain bytes are read as text, so the bytes of
  // "false" are false. Named bytes count as a list, so a single '0' is true because the list is
  // not empty.
  const Case cases[] = {
      {"nothing", Dyn(), false},
      {"null pointer", Dyn::NullPointer(Type::Bool), false},
      {"true through pointer", Ptr(true), true},
      {"int 0", Dyn(0), false},
      {"int -3", Dyn(-3), true},
      {"uint 0", Dyn(uint8_t{0}), false},
      {"float NaN", Dyn(std::nan("")), true},
      {"float 0", Dyn(0.0), false},
      {"complex 0", Dyn(std::complex<double>(0, 0)), true},
      {"text empty", Dyn(""), false},
      {"text 0", Dyn("0"), false},
      {"text FALSE", Dyn("FALSE"), false},
      {"text False", Dyn("False"), false},
      {"text no", Dyn("no"), true},
      {"text off", Dyn("off"), true},
      {"text 0.0", Dyn("0.0"), true},
      {"text blank", Dyn(" "), true},
      {"text false with blanks", Dyn(" false "), true},
      {"bytes false", Dyn(Raw{'f', 'a', 'l', 's', 'e'}), false},
      {"named bytes is a list", Dyn(Raw{'0'}).Named("Raw"), true},
      {"zero time", Dyn(TimePoint{}), true},
      {"other time", Dyn(Sample()), false},
      {"duration", Dyn(std::chrono::seconds(1)), true},
      {"empty list", Dyn(std::vector<int>{}), false},
      {"list", Dyn(std::vector<int>{0}), true},
      {"empty map", Dyn(DynMap{}), false},
      {"null map", Dyn::NullMap(), false},
      {"map", Dyn(DynMap{{Dyn("a"), Dyn(0)}}), true},
      {"record without fields", Dyn(Empty{}), true},
      {"function", Dyn::Other(Type::Func, 0x10), true},
      {"null function", Dyn::Other(Type::Func, 0), false},
  };
  // The row's name goes into the failure message, since the values alone would not tell which case
  // broke.
  for (const auto& c : cases) EXPECT_EQ(Bool(c.in), c.want) << c.name;
}

TEST(StringTest, Table) {
  // A named variable, because one row needs its address. Held directly, the float prints with
  // 32-bit precision as "0.1". Behind a pointer or under a type name it is widened to a double
  // first and prints as "0.10000000149011612".
  float f01 = 0.1f;
  struct Case {
    const char* name;
    Dyn in;
    std::string want;
  };
  // Floats print in plain notation at any size, so 1e21 is written out with all its zeros, while
  // the parts of a complex number use exponent notation. A duration prints as its count of
  // nanoseconds, without a unit. A zero time prints as empty text.
  const Case cases[] = {
      {"nothing", Dyn(), ""},
      {"null pointer", Dyn::NullPointer(Type::String), ""},
      {"true", Dyn(true), "true"},
      {"false", Dyn(false), "false"},
      {"negative", Dyn(int8_t{-5}), "-5"},
      {"int64 min", Dyn(kMinI), "-9223372036854775808"},
      {"uint64 max", Dyn(kMaxU), "18446744073709551615"},
      {"uint 2^63", Dyn::Uint(uint64_t{1} << 63), "9223372036854775808"},
      {"float 1.0", Dyn(1.0), "1"},
      {"float32 0.1", Dyn(f01), "0.1"},
      {"float32 0.1 via pointer", Dyn(&f01), "0.10000000149011612"},
      {"named float32", Dyn(f01).Named("Ratio"), "0.10000000149011612"},
      {"float 0.000001", Dyn(0.000001), "0.000001"},
      {"float 1e21", Dyn(1e21), "1000000000000000000000"},
      {"float 1e23", Dyn(1e23), "100000000000000000000000"},
      {"float -2.5", Dyn(-2.5), "-2.5"},
      {"NaN", Dyn(std::nan("")), "NaN"},
      {"+Inf", Dyn(kInf), "+Inf"},
      {"-Inf", Dyn(-kInf), "-Inf"},
      {"complex", Dyn(std::complex<double>(1, 2)), "(1e+00+2e+00i)"},
      {"complex negative", Dyn(std::complex<double>(-1.5, -0.25)), "(-1.5e+00-2.5e-01i)"},
      {"complex64", Dyn(std::complex<float>(0.1f, 0)), "(1e-01+0e+00i)"},
      {"text", Dyn("héllo"), "héllo"},
      {"bytes", Dyn(Raw{'a', 'b'}), "ab"},
      {"duration 1s", Dyn(std::chrono::seconds(1)), "1000000000"},
      {"zero time", Dyn(TimePoint{}), ""},
      {"time", Dyn(Sample()), "2024-03-05 07:08:09.5 +0800 CST"},
      {"pointer to pointer to int", Dyn::Pointer(Ptr(7), Type::Pointer), "7"},
      {"null func refused by the codec", Dyn::Other(Type::Func, 0), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(String(c.in), c.want) << c.name;
}

TEST(StringTest, TimeText) {
  TimePoint utc = TimePoint::FromUnix(0, 120);
  // Trailing zeros of the fraction are dropped: 120 ns is .000000120 and prints as .00000012.
  EXPECT_EQ(String(Dyn(utc)), "1970-01-01 00:00:00.00000012 +0000 UTC");
  TimePoint west = TimePoint::FromUnix(0);
  // Three and a half hours west, or -12600 seconds, moves midnight back to 20:30 on the previous
  // day. With no zone name set, the numeric offset is printed in its place as well.
  west.offset = -(3 * 3600 + 30 * 60);
  EXPECT_EQ(String(Dyn(west)), "1969-12-31 20:30:00 -0330 -0330");  // no zone name known
  TimePoint mono = Sample();
  // A monotonic reading is added as signed seconds with nine decimals, so 1500000001 ns becomes
  // m=+1.500000001.
  mono.has_mono = true;
  mono.mono = 1500000001;
  EXPECT_EQ(String(Dyn(mono)), "2024-03-05 07:08:09.5 +0800 CST m=+1.500000001");
  // The whole-second part is 0 here, so the minus sign must come from the reading itself and not
  // from that part.
  mono.mono = -2;
  EXPECT_EQ(String(Dyn(mono)), "2024-03-05 07:08:09.5 +0800 CST m=-0.000000002");
  TimePoint first;
  // A default time point counts from the start of year 1. Exactly zero prints as empty text, so
  // one second is the earliest whole-second value that shows this origin.
  first.sec = 1;  // one second into year 1
  EXPECT_EQ(String(Dyn(first)), "0001-01-01 00:00:01 +0000 UTC");
}

// The three fields cover the three naming cases in JSON: a tag that renames, no tag, where the
// field keeps its own name, and a tag that leaves the field out when it is empty.
struct Reading {
  std::string Name;
  double Level = 0;
  std::vector<int32_t> Tags;
};
TARN_RECORD(Reading, TARN_FIELD(Name, R"(json:"name")"), TARN_FIELD(Level),
            TARN_FIELD(Tags, R"(json:"tags,omitempty")"))

// Containers, records and the opaque kinds go through the framework JSON codec; what it refuses
// falls back to the default text form (String) or nothing (Bytes).
TEST(StringTest, ContainersAsJson) {
  struct Case {
    const char* name;
    Dyn in;
    std::string text;
    std::string bytes;
  };
  TimePoint t = TimePoint::FromUnix(0, 5);
  // The text and bytes columns agree wherever the codec accepts the value, except for time. There
  // String gives the standard text form and Bytes gives a quoted JSON time. In the last rows the
  // codec refuses the value: a NaN inside a record makes String fall back to "{n NaN []}" and
  // leaves Bytes empty. Named bytes are encoded as base64, so the single byte 1 becomes "AQ==".
  const Case cases[] = {
      {"list", Dyn(std::vector<int>{1, 2}), "[1,2]", "[1,2]"},
      {"empty list", Dyn(std::vector<int>{}), "[]", "[]"},
      {"null list", Dyn::NullList(), "null", "null"},
      {"map", Dyn(DynMap{{Dyn("a"), Dyn("<&>")}}), R"({"a":"<&>"})", R"({"a":"<&>"})"},
      {"record", Dyn(Reading{"x", 1.5, {}}), R"({"name":"x","Level":1.5})",
       R"({"name":"x","Level":1.5})"},
      {"pointer to record", Dyn::Pointer(Dyn(Reading{"y", 0, {3}}), Type::Record),
       R"({"name":"y","Level":0,"tags":[3]})", R"({"name":"y","Level":0,"tags":[3]})"},
      {"named bytes as a list", Dyn(Raw{1}).Named("Raw"), R"("AQ==")", R"("AQ==")"},
      {"time bytes", Dyn(t), "1970-01-01 00:00:00.000000005 +0000 UTC",
       R"("1970-01-01T00:00:00.000000005Z")"},
      {"record with NaN", Dyn(Reading{"n", std::nan(""), {}}), "{n NaN []}", ""},
      {"function", Dyn::Other(Type::Func, 0x1f), "0x1f", ""},
      {"queue handle", Dyn::Other(Type::Chan, 0), "<nil>", ""},
      {"raw address", Dyn::Other(Type::UnsafePointer, 0x1234), "0x1234", ""},
  };
  // Both converters run on the same value, so a row fails if only one of them leaves the shared
  // rule.
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.in), c.text) << c.name;
    tarn::Bytes b = Bytes(c.in);
    EXPECT_EQ(std::string(b.begin(), b.end()), c.bytes) << c.name;
  }
}

TEST(FormatFloatTest, Notations) {
  struct Case {
    double v;
    char format;
    int bits;
    const char* want;
  };
  // The first four rows sit on both edges of 'g': exponents 20 and -4 are still plain, 21 and -5
  // are not. Negative zero keeps its sign. The float literal 16777217.0f is already 16777216,
  // because a float cannot hold 2^24 + 1.
  const Case cases[] = {
      {1e21, 'g', 64, "1e+21"},
      {1e20, 'g', 64, "100000000000000000000"},
      {0.0001, 'g', 64, "0.0001"},
      {0.00001, 'g', 64, "1e-05"},
      {123.456, 'e', 64, "1.23456e+02"},
      {1e100, 'e', 64, "1e+100"},
      {-0.0, 'f', 64, "-0"},
      {static_cast<double>(16777217.0f), 'f', 32, "16777216"},
      {5e-324, 'e', 64, "5e-324"},
      {1e23, 'f', 64, "100000000000000000000000"},  // shortest digits, padded
      {-1.5e-7, 'f', 64, "-0.00000015"},
      {0.0, 'e', 64, "0e+00"},
      {std::numeric_limits<double>::quiet_NaN(), 'g', 64, "NaN"},
      {-kInf, 'f', 64, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v, c.format, c.bits), c.want) << c.want;
}

// At 32 bits a 64-bit value prints as the float a conversion gives (rounded to the nearest float,
// infinite beyond the float range), the same text as a 32-bit value made from it.
TEST(FormatFloatTest, ThirtyTwoBitsNarrowLikeAConversion) {
  // Held as a double so that the rows can step just past the float range without rounding back to
  // a float.
  const double flt_max = std::numeric_limits<float>::max();
  // The value one double step above the largest float still rounds down to it, while adding 2^103,
  // half the spacing of floats at that size, reaches infinity. 1e-50 is below the smallest float
  // and becomes 0. 16777217 lies halfway between two floats and goes to the even one, 16777216.
  const struct {
    double v;
    const char* g;
    const char* f;
  } cases[] = {
      {1e300, "+Inf", "+Inf"},
      {-1e300, "-Inf", "-Inf"},
      {std::nextafter(flt_max, kInf), "3.4028235e+38", "340282350000000000000000000000000000000"},
      {flt_max + std::ldexp(1.0, 103), "+Inf", "+Inf"},  // half a step up: rounds to even
      {1e-50, "0", "0"},
      {0.1, "0.1", "0.1"},
      {16777217.0, "16777216", "16777216"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, 'g', 32), c.g) << c.v;
    EXPECT_EQ(FormatFloat(c.v, 'f', 32), c.f) << c.v;
    // A dynamic 32-bit float made from the same double must match the 'f' column, since String
    // writes floats in plain notation.
    EXPECT_EQ(String(Dyn::Float(Type::Float32, c.v)), c.f) << c.v;
  }
}

TEST(BytesTest, Table) {
  // Needs an address for the pointer row. Unlike in String, a float behind a pointer keeps its
  // 32-bit form here and gives four bytes. Only the named float is widened to eight.
  float f1 = 1.0f;
  struct Case {
    const char* name;
    Dyn in;
    Raw want;
  };
  // Numbers are written with the highest byte first, in the width of their type: the int16 value
  // -2 is FF FE, while a platform int or an address takes eight bytes. The duration of 258 ns is
  // 0x0102 and so ends in 1, 2. A complex number has no byte form and gives nothing.
  const Case cases[] = {
      {"nothing", Dyn(), {}},
      {"true", Dyn(true), {1}},
      {"false", Dyn(false), {0}},
      {"int32 1", Dyn(int32_t{1}), {0, 0, 0, 1}},
      {"int16 -2", Dyn(int16_t{-2}), {0xFF, 0xFE}},
      {"platform int 1", Dyn::Int(1), {0, 0, 0, 0, 0, 0, 0, 1}},
      {"uint8", Dyn(uint8_t{7}), {7}},
      {"address", Dyn::Uintptr(2), {0, 0, 0, 0, 0, 0, 0, 2}},
      {"float32 1", Dyn(f1), {0x3F, 0x80, 0, 0}},
      {"float32 1 via pointer", Dyn(&f1), {0x3F, 0x80, 0, 0}},
      {"named float32 as 64-bit", Dyn(f1).Named("Ratio"), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"float64 1", Dyn(1.0), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
      {"complex", Dyn(std::complex<double>(1, 1)), {}},
      {"text", Dyn("ab"), {'a', 'b'}},
      {"duration", Dyn(std::chrono::nanoseconds(258)), {0, 0, 0, 0, 0, 0, 1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(Bytes(c.in), c.want) << c.name;
}

// Text must be a whole decimal integer with at most one sign: prefixes, underscores, blanks and
// fractions give 0. A well-formed number beyond the range is clamped to the nearest limit, but
// overflow followed by junk is still malformed and gives 0.
TEST(IntTest, Int64Table) {
  struct Case {
    const char* name;
    Dyn in;
    int64_t want;
  };
  // Bytes are read as a number with the highest byte first, so {1, 0} is 256. Only the first eight
  // count, which is why the trailing 9 in the nine-byte row has no effect. Floats are truncated
  // toward zero. A time gives nanoseconds since the Unix epoch, so 2 s and 5 ns become 2000000005.
  // Through two pointers it is treated as a record and gives 0.
  const Case cases[] = {
      {"nothing", Dyn(), 0},
      {"true", Dyn(true), 1},
      {"uint64 max as pattern", Dyn(kMaxU), -1},
      {"float 3.99", Dyn(3.99), 3},
      {"float -3.99", Dyn(-3.99), -3},
      {"complex real part", Dyn(std::complex<double>(2.7, 9)), 2},
      {"text +5", Dyn("+5"), 5},
      {"text -17", Dyn("-17"), -17},
      {"text 12abc", Dyn("12abc"), 0},
      {"text 0x10", Dyn("0x10"), 0},
      {"text blank 5", Dyn(" 5"), 0},
      {"text 1.5", Dyn("1.5"), 0},
      {"text 1_000", Dyn("1_000"), 0},
      {"text sign only", Dyn("-"), 0},
      {"text two signs", Dyn("+-5"), 0},
      {"text overflow then junk", Dyn("99999999999999999999x"), 0},
      {"text 20 nines", Dyn("99999999999999999999"), kMaxI},
      {"text -20 nines", Dyn("-99999999999999999999"), kMinI},
      {"text int64 min", Dyn("-9223372036854775808"), kMinI},
      {"text 2^63", Dyn("9223372036854775808"), kMaxI},
      {"named text", Dyn("42").Named("ID"), 42},
      {"bytes 01 00", Dyn(Raw{1, 0}), 256},
      {"bytes FF", Dyn(Raw{0xFF}), 255},
      {"bytes eight FF", Dyn(Raw(8, 0xFF)), -1},
      {"bytes none", Dyn(Raw{}), 0},
      {"bytes longer than 8", Dyn(Raw{0, 0, 0, 0, 0, 0, 0, 1, 9}), 1},
      {"duration", Dyn(std::chrono::microseconds(3)), 3000},
      {"time", Dyn(TimePoint::FromUnix(2, 5)), 2000000005},
      {"time through two pointers is a record",
       Dyn::Pointer(Ptr(TimePoint::FromUnix(2)), Type::Pointer), 0},
      {"list", Dyn(std::vector<int>{5}), 0},
      {"raw address", Dyn::Other(Type::UnsafePointer, 0x1234), 0x1234},
      {"enum", Dyn(int32_t{9}).Named("enum"), 9},
  };
  for (const auto& c : cases) EXPECT_EQ(Int64(c.in), c.want) << c.name;
}

TEST(IntTest, NarrowConvertersCut) {
  // The low 8 bits of 300 are 300 - 256 = 44.
  EXPECT_EQ(Int8(Dyn(300)), 44);
  EXPECT_EQ(Uint8(Dyn(-1)), 255);
  EXPECT_EQ(Int32(Dyn((int64_t{1} << 32) + 5)), 5);
  // The text is first read as a full 64-bit number and cut afterwards: 70000 - 65536 = 4464.
  EXPECT_EQ(Int16(Dyn("70000")), 4464);
  EXPECT_EQ(Uint16(Dyn(uint32_t{65537})), 1);
  // The unsigned text rule allows the prefix and the underscores. The value is 2^32 + 2, of which
  // the low 32 bits are 2.
  EXPECT_EQ(Uint32(Dyn("0x1_0000_0002")), 2u);
  EXPECT_EQ(Rune(Dyn("97")), 'a');
  EXPECT_EQ(Int(Dyn("12")), 12);
  EXPECT_EQ(Uint(Dyn(true)), 1u);
}

// The text rule differs from that of Int64: base prefixes and underscores are read, and signs are
// refused. A leading 0 means octal, so "010" is 8, and "08" gives 0 because 8 is not an octal
// digit.
TEST(IntTest, Uint64Table) {
  struct Case {
    const char* name;
    Dyn in;
    uint64_t want;
  };
  // The two rows at the top of the range both give the maximum, one by an exact read and one by
  // clamping. Negative integers and durations wrap, so -1 becomes the maximum too. Bytes give 0
  // here although Int64 reads them as a number.
  const Case cases[] = {
      {"int -1", Dyn(-1), kMaxU},
      {"text 0x1F", Dyn("0x1F"), 31},
      {"text 0X1f", Dyn("0X1f"), 31},
      {"text 010", Dyn("010"), 8},
      {"text 08", Dyn("08"), 0},
      {"text 0", Dyn("0"), 0},
      {"text 0b101", Dyn("0b101"), 5},
      {"text 0o17", Dyn("0o17"), 15},
      {"text 1_000", Dyn("1_000"), 1000},
      {"text 0x_1F", Dyn("0x_1F"), 31},
      {"text 1__0", Dyn("1__0"), 0},
      {"text _1", Dyn("_1"), 0},
      {"text 1_", Dyn("1_"), 0},
      {"text 0x", Dyn("0x"), 0},
      {"text -1", Dyn("-1"), 0},
      {"text +1", Dyn("+1"), 0},
      {"text beyond 64 bits", Dyn("18446744073709551616"), kMaxU},
      {"text max", Dyn("18446744073709551615"), kMaxU},
      {"text hex beyond 64 bits", Dyn("0x1_0000_0000_0000_0000"), kMaxU},
      {"text overflow then junk", Dyn("99999999999999999999x"), 0},
      {"text overflow then bad underscore", Dyn("99999999999999999999_"), 0},
      {"float 3.99", Dyn(3.99), 3},
      {"bytes are not read", Dyn(Raw{1, 0}), 0},
      {"duration", Dyn(std::chrono::nanoseconds(-1)), kMaxU},
      {"time", Dyn(TimePoint::FromUnix(1)), 1000000000},
  };
  for (const auto& c : cases) EXPECT_EQ(Uint64(c.in), c.want) << c.name;
}

TEST(FloatTest, Float64Table) {
  struct Case {
    const char* name;
    Dyn in;
    double want;
  };
  // The hexadecimal text 0x1.8p1 is 1.5 * 2 = 3, while "0x18" gives 0 because the exponent is
  // required. Decimal texts out of range become infinite or 0 instead of being refused. The
  // literal for the largest uint64_t rounds to 2^64, as the conversion of that integer does.
  const Case cases[] = {
      {"true", Dyn(true), 1},
      {"int", Dyn(-4), -4},
      {"uint max", Dyn(kMaxU), 18446744073709551615.0},
      {"float32 widened exactly", Dyn(0.1f), static_cast<double>(0.1f)},
      {"complex real part", Dyn(std::complex<double>(1.5, 2)), 1.5},
      {"text 1e3", Dyn("1e3"), 1000},
      {"text -.5E-1", Dyn("-.5E-1"), -0.05},
      {"text 1.", Dyn("1."), 1},
      {"text hex", Dyn("0x1.8p1"), 3},
      {"text hex without exponent", Dyn("0x18"), 0},
      {"text abc", Dyn("abc"), 0},
      {"text 1e400", Dyn("1e400"), kInf},
      {"text -1e400", Dyn("-1e400"), -kInf},
      {"text 1e-400", Dyn("1e-400"), 0},
      {"text Infinity", Dyn("-Infinity"), -kInf},
      {"text +inf", Dyn("+inf"), kInf},
      {"text 1e", Dyn("1e"), 0},
      {"text .", Dyn("."), 0},
      {"text blank", Dyn(" 1"), 0},
      {"bytes are not read", Dyn(Raw{'1', '.', '5'}), 0},
      {"duration", Dyn(std::chrono::microseconds(2)), 2000},
  };
  for (const auto& c : cases) EXPECT_EQ(Float64(c.in), c.want) << c.name;
  // Checked apart from the table because NaN is not equal to itself, so EXPECT_EQ could not pass.
  EXPECT_TRUE(std::isnan(Float64(Dyn("NaN"))));
  EXPECT_EQ(Float64(Dyn("+nan")), 0);  // only inf takes a sign
  EXPECT_EQ(Float32(Dyn("0.1")), 0.1f);
}

TEST(ViewTest, SharedStorage) {
  std::string s = "abc";
  auto b = StringToBytes(s);
  // Equal addresses prove that the view was made without a copy.
  EXPECT_EQ(static_cast<const void*>(b.data()), static_cast<const void*>(s.data()));
  // Changing a character in place keeps the string's storage, so the view remains valid and must
  // show the new value.
  s[0] = 'x';
  EXPECT_EQ(b[0], 'x');
  EXPECT_EQ(BytesToString(b), "xbc");
}

TEST(DurationTest, Table) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    Dyn in;
    tarn::Duration want;
  };
  // Text is matched without regard to case, so "90M" is 90 minutes and "1.5D" is 36 hours. Text
  // without a unit gives 0, yet a plain integer counts as nanoseconds. 200000 days is about 1.7e19
  // ns, beyond the 64-bit limit of about 9.2e18, and gives 0. The 400-digit day count is too large
  // for a double, so only the 5 s after it remain. Floats are truncated toward zero, so 1.9 is 1
  // ns and a real part of -2.5 is -2 ns.
  const Case cases[] = {
      {"1d", Dyn("1d"), 24h},
      {"1.5D", Dyn("1.5D"), 36h},
      {"2d12h", Dyn("2d12h"), 60h},
      {"-1d", Dyn("-1d"), -24h},
      {"90M", Dyn("90M"), 90min},
      {"1h30m", Dyn("1h30m"), 90min},
      {"1.5h", Dyn("1.5h"), 90min},
      {"+2s", Dyn("+2s"), 2s},
      {"mixed units", Dyn("1h2m3s4ms5us6ns"), 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"micro sign", Dyn("3\xC2\xB5s"), 3us},
      {"capital mu", Dyn("3\xCE\x9CS"), 3us},
      {".5s", Dyn(".5s"), 500ms},
      {"0", Dyn("0"), 0s},
      {"10", Dyn("10"), 0s},
      {"empty", Dyn(""), 0s},
      {"1w", Dyn("1w"), 0s},
      {"1 h", Dyn("1 h"), 0s},
      {"sign inside", Dyn("1h-1d"), 0s},
      {"overflow", Dyn("9223372036854775808ns"), 0s},
      {"min", Dyn("-9223372036854775808ns"), tarn::Duration(kMinI)},
      {"too many days", Dyn("200000d"), 0s},
      {"day count beyond floats is dropped", Dyn(std::string(400, '9') + "d5s"), 5s},
      {"bytes", Dyn(Raw{'2', 's'}), 2s},
      {"true", Dyn(true), 0s},
      {"int 10", Dyn(10), 10ns},
      {"uint", Dyn(uint8_t{3}), 3ns},
      {"float 1.9", Dyn(1.9), 1ns},
      {"complex", Dyn(std::complex<double>(-2.5, 1)), -2ns},
      {"duration", Dyn(5s), 5s},
      {"time", Dyn(TimePoint::FromUnix(1)), 1s},
      {"named text", Dyn("1d").Named("Span"), 24h},
      {"named bool", Dyn(true).Named("Flag"), 0s},
      {"list", Dyn(std::vector<std::string>{"1s"}), 0s},
      {"pointer", Ptr(std::string("2m")), 2min},
  };
  for (const auto& c : cases) EXPECT_EQ(Duration(c.in), c.want) << c.name;
}

TEST(SizeTest, Table) {
  struct Case {
    const char* name;
    Dyn in;
    double want;
  };
  // The converter reads leading digits and uses what it has when the rest does not fit: "1.5G" is
  // 1, "500 M" is 500 and "10x" is 10. With no digit at the front, as in "-5M", the result is 0.
  // "500M" is 500 * 1048576 = 524288000. Bytes are read as text here. Bools and durations have no
  // size and give 0.
  const Case cases[] = {
      {"500M", Dyn("500M"), 524288000},
      {"500MB", Dyn("500MB"), 524288000},
      {"500mb", Dyn("500mb"), 524288000},
      {"500 M", Dyn("500 M"), 500},
      {"2k", Dyn("2k"), 2048},
      {"1b", Dyn("1b"), 1},
      {"3G", Dyn("3g"), 3.0 * 1024 * 1024 * 1024},
      {"1Z", Dyn("1Z"), std::pow(1024.0, 7)},
      {"1.5G", Dyn("1.5G"), 1},
      {"10x", Dyn("10x"), 10},
      {"-5M", Dyn("-5M"), 0},
      {"empty", Dyn(""), 0},
      {"abc", Dyn("abc"), 0},
      {"true", Dyn(true), 0},
      {"duration", Dyn(std::chrono::seconds(1)), 0},
      {"int 1024", Dyn(1024), 1024},
      {"float", Dyn(2.5), 2.5},
      {"complex", Dyn(std::complex<double>(4, 1)), 4},
      {"bytes", Dyn(Raw{'1', 'K'}), 1024},
      {"named text", Dyn("1k").Named("Size"), 1024},
      {"named bool", Dyn(true).Named("Flag"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(B(c.in), c.want) << c.name;
}

// The exact readers take a text whole by the converter's rule, with the converter's value, and
// give nothing for every text the converter reads as 0 (or as a part of it, or clamped).
TEST(ExactTextTest, ReadWholeTextsOrNothing) {
  using namespace std::chrono_literals;
  using O = std::optional<double>;
  // The integer column is an optional double so that three readers can share one type. The
  // integers listed are small enough for a double to hold exactly.
  struct Case {
    const char* text;
    O integer, real, size;
    std::optional<tarn::Duration> duration;
  };
  // One text may suit several readers with different meanings: "500M" is 524288000 bytes and also
  // 500 minutes. Twenty nines are refused as an integer, where the converter would clamp, but read
  // as about 1e20 by the float and size rules. "0" is the only row without a unit that reads as a
  // duration.
  const Case cases[] = {
      {"10", 10, 10, 10, std::nullopt},
      {"+5", 5, 5, std::nullopt, std::nullopt},
      {"-7", -7, -7, std::nullopt, std::nullopt},
      {"0", 0, 0, 0, 0s},
      {"1.5", std::nullopt, 1.5, std::nullopt, std::nullopt},
      {"1e3", std::nullopt, 1000, std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"12abc", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, 1e20, 1e20, std::nullopt},
      {"500M", std::nullopt, std::nullopt, 524288000, 500min},
      {"64kb", std::nullopt, std::nullopt, 65536, std::nullopt},
      {"12b", std::nullopt, std::nullopt, 12, std::nullopt},
      {"500 M", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1.5G", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"10x", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"5kbb", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"-5M", std::nullopt, std::nullopt, std::nullopt, -5min},
      {"1.5s", std::nullopt, std::nullopt, std::nullopt, 1500ms},
      {"90M", std::nullopt, std::nullopt, 90.0 * 1024 * 1024, 90min},
      {"2d12h", std::nullopt, std::nullopt, std::nullopt, 60h},
      {"1 h", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"soon", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"200000d", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The converters take a dynamic value, so the same text is wrapped once for the comparisons
    // below.
    const Dyn text(c.text);
    auto i = ParseInt64(c.text);
    EXPECT_EQ(i ? std::optional<double>(*i) : std::nullopt, c.integer) << c.text;
    // The converter is compared only when the exact reader gave a value. For a refused text it may
    // return 0, a partly read number or a clamped one, so there is nothing common to check.
    if (i) {
      EXPECT_EQ(*i, Int64(text)) << c.text;
    }
    auto r = ParseFloat64(c.text);
    EXPECT_EQ(r, c.real) << c.text;
    if (r) {
      EXPECT_EQ(*r, Float64(text)) << c.text;
    }
    auto s = ParseSize(c.text);
    EXPECT_EQ(s, c.size) << c.text;
    if (s) {
      EXPECT_EQ(*s, B(text)) << c.text;
    }
    auto d = ParseDuration(c.text);
    EXPECT_EQ(d, c.duration) << c.text;
    if (d) {
      EXPECT_EQ(*d, Duration(text)) << c.text;
    }
  }
}

}  // namespace
}  // namespace tarn::xconv

namespace tarn::xconv {
namespace {

// Text written by String reads back to the same number, over many bit patterns (fixed seed).
TEST(RoundTripTest, NumbersThroughTheirText) {
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 20000; ++i) {
    // One random pattern serves as a signed integer, an unsigned integer, a double and, through
    // its low 32 bits, a float.
    const uint64_t bits = rng();
    const int64_t n = static_cast<int64_t>(bits);
    ASSERT_EQ(Int64(Dyn(String(Dyn(n)))), n);
    ASSERT_EQ(Uint64(Dyn(String(Dyn(bits)))), bits);
    const double d = std::bit_cast<double>(bits);
    // NaN has to be skipped because it never equals itself. Infinities are left out by the same
    // test.
    if (std::isfinite(d)) {
      ASSERT_EQ(Float64(Dyn(String(Dyn(d)))), d) << String(Dyn(d));
    }
    const float f = std::bit_cast<float>(static_cast<uint32_t>(bits));
    if (std::isfinite(f)) {
      // The text holds only the digits a 32-bit float needs. It is read as a double and then
      // narrowed, and that must return to the very same float.
      ASSERT_EQ(Float32(Dyn(String(Dyn(f)))), f) << String(Dyn(f));
    }
  }
}

// Random number-like texts: Int64 and Float64 agree with the standard library readers on
// every text both accept, and give 0 for the rest.
TEST(RoundTripTest, TextRulesAgreeWithLibraryReaders) {
  std::mt19937 rng(7);
  // Has no letters for hexadecimal, "inf" or "nan", and no blank, all of which strtod would also
  // accept. Without them, strtod using up the whole text means the same as the converter accepting
  // it.
  const std::string alphabet = "0123456789+-.eE";
  int accepted = 0;
  for (int i = 0; i < 50000; ++i) {
    // At most seven characters, so an integer never leaves the 64-bit range and clamping plays no
    // part.
    std::string s(rng() % 8, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    const Dyn v(s);

    char* end = nullptr;
    const double want = s.empty() ? 0 : std::strtod(s.c_str(), &end);
    // strtod accepts a valid beginning and stops there. A text such as "12+3" leaves end short of
    // the last character, and the converter must then give 0.
    const bool whole = !s.empty() && end == s.c_str() + s.size();
    ASSERT_EQ(Float64(v), whole ? want : 0.0) << s;

    // Well formed: an optional sign, then only digits.
    const size_t body = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
    const bool integer =
        s.size() > body && s.find_first_not_of("0123456789", body) == std::string::npos;
    // Remains 0 when the text is not an integer, so the single assertion below covers both
    // accepted and refused texts.
    int64_t n = 0;
    if (integer) {
      std::string_view text(s);
      // from_chars does not accept a leading plus sign, while the converter does.
      if (text[0] == '+') text.remove_prefix(1);
      std::from_chars(text.data(), text.data() + text.size(), n);
      ++accepted;
    }
    ASSERT_EQ(Int64(v), n) << s;
  }
  EXPECT_GT(accepted, 100);  // the sample did reach the accepting paths
}

}  // namespace
}  // namespace tarn::xconv
