/*
 * Checks what a Value gives back along each route out of it: the typed getters, the kind tests,
 * Scan and Map. Basic targets go through the converters, so an unreadable text still stores a zero
 * and reports no error. Records, containers and dynamic targets go through the JSON codec, where a
 * failure comes back as an error or, from Map, as a null map. Peer and Gauge are the records used
 * for that second route.
 */
#include "tarn/core/value/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace tarn::value {
namespace {

using namespace std::chrono_literals;

struct Peer {
  std::string Name;
  int32_t Port = 0;
  std::vector<std::string> Tags;
};
// Tags carries no json tag, so the lower-case "tags" key used further down has to match the field
// name without regard to case.
TARN_RECORD(Peer, TARN_FIELD(Name, R"(json:"name")"), TARN_FIELD(Port, R"(json:"port")"),
            TARN_FIELD(Tags))

struct Gauge {
  double Level = 0;
};
// Gauge gives the encoder a record that can hold NaN, a number JSON cannot express, which is how
// the tests provoke a failure while writing.
TARN_RECORD(Gauge, TARN_FIELD(Level))

TEST(ValueTest, NothingHeld) {
  Value v = NewValue();
  EXPECT_EQ(v.Int(), 0);
  EXPECT_EQ(v.String(), "");
  EXPECT_EQ(v.Kind(), Kind::Invalid);
  EXPECT_TRUE(v.value().IsNil());
  Dyn m = v.Map();
  EXPECT_EQ(m.type(), Type::Map);
  EXPECT_TRUE(m.IsNullRef());
  // Starts at 9 so that the 0 afterwards proves Scan stored a result even with nothing held.
  int64_t n = 9;
  EXPECT_FALSE(v.Scan(&n));
  EXPECT_EQ(n, 0);
}

TEST(ValueTest, NewValueKeepsOnlyTheFirstArgument) {
  Value v = NewValue(std::string("7"), 8, true);
  // The held value keeps its text type; the conversion to 7 happens when Int is asked for.
  EXPECT_EQ(v.value().type(), Type::String);
  EXPECT_EQ(v.Int(), 7);
}

// Each getter reaches its own converter: a text whose narrow readings all differ.
TEST(ValueTest, GettersUseTheirConverters) {
  Value v = NewValue("70000");
  EXPECT_EQ(v.Int(), 70000);
  EXPECT_EQ(v.Int64(), 70000);
  EXPECT_EQ(v.Int32(), 70000);
  EXPECT_EQ(v.Rune(), 70000);
  // Narrow getters keep the low bits: 70000 - 65536 = 4464 for 16 bits, and 70000 - 273 * 256 =
  // 112 for 8 bits. 112 is below 128, so the signed and unsigned 8-bit readings agree.
  EXPECT_EQ(v.Int16(), 4464);
  EXPECT_EQ(v.Int8(), 112);
  EXPECT_EQ(v.Uint(), 70000u);
  EXPECT_EQ(v.Uint64(), 70000u);
  EXPECT_EQ(v.Uint32(), 70000u);
  EXPECT_EQ(v.Uint16(), 4464);
  EXPECT_EQ(v.Uint8(), 112);
  EXPECT_EQ(v.Float64(), 70000.0);
  EXPECT_EQ(v.Float32(), 70000.0f);
  EXPECT_EQ(v.B(), 70000.0);
  EXPECT_EQ(v.Duration(), 0ns);  // a number without unit
  EXPECT_TRUE(v.Bool());
  EXPECT_EQ(v.Bytes(), (tarn::Bytes{'7', '0', '0', '0', '0'}));

  // The three texts separate the converters: "300" is a plain number too large for 8 bits, "1d"
  // reads only as a duration among the unit-aware getters, and "2K" only as a size.
  Value list = NewValue(std::vector<std::string>{"300", "1d", "2K"});
  EXPECT_EQ(list.Strings(), (std::vector<std::string>{"300", "1d", "2K"}));
  EXPECT_EQ(list.Ints(), (std::vector<int64_t>{300, 0, 0}));
  EXPECT_EQ(list.Int64s(), (std::vector<int64_t>{300, 0, 0}));
  EXPECT_EQ(list.Int32s(), (std::vector<int32_t>{300, 0, 0}));
  EXPECT_EQ(list.Runes(), (std::vector<int32_t>{300, 0, 0}));
  EXPECT_EQ(list.Int16s(), (std::vector<int16_t>{300, 0, 0}));
  // 300 - 256 = 44, while the two texts that are not plain integers give 0 without dropping out of
  // the list.
  EXPECT_EQ(list.Int8s(), (std::vector<int8_t>{44, 0, 0}));
  EXPECT_EQ(list.Uints(), (std::vector<uint64_t>{300, 0, 0}));
  EXPECT_EQ(list.Uint64s(), (std::vector<uint64_t>{300, 0, 0}));
  EXPECT_EQ(list.Uint32s(), (std::vector<uint32_t>{300, 0, 0}));
  EXPECT_EQ(list.Uint16s(), (std::vector<uint16_t>{300, 0, 0}));
  EXPECT_EQ(list.Uint8s(), (std::vector<uint8_t>{44, 0, 0}));
  EXPECT_EQ(list.Float64s(), (std::vector<double>{300, 0, 0}));
  EXPECT_EQ(list.Float32s(), (std::vector<float>{300, 0, 0}));
  // The texts that read as 0 for the number getters are still true here, so Bools does not go
  // through the integer conversion.
  EXPECT_EQ(list.Bools(), (std::vector<bool>{true, true, true}));
  // "300" has no unit and "2K" has no time unit, so both give zero; "1d" is 24 hours.
  EXPECT_EQ(list.Durations(), (std::vector<tarn::Duration>{0ns, 24h, 0ns}));
  EXPECT_EQ(list.Bs(), (std::vector<double>{300, 1, 2048}));  // d is no size unit
  ASSERT_EQ(list.Slice().size(), 3u);
  EXPECT_EQ(list.Slice()[1].AsString(), "1d");
}

TEST(ValueTest, KindsAndKindTests) {
  Peer peer{"a", 1, {}};
  Peer* p = &peer;
  struct Case {
    const char* name;
    Value v;
    Kind kind;
    bool number;
  };
  // The duration row reports Int64 and counts as a number, while the address-sized integer does
  // not. Bytes count as a slice, and a pointer chain reports what it finally points to.
  const Case cases[] = {
      {"text 12", NewValue("12"), Kind::String, false},
      {"int64", NewValue(int64_t{5}), Kind::Int64, true},
      {"uint8", NewValue(uint8_t{5}), Kind::Uint8, true},
      {"float32", NewValue(1.5f), Kind::Float32, true},
      {"complex", NewValue(std::complex<double>(1, 1)), Kind::Complex128, false},
      {"address-sized", NewValue(Dyn::Uintptr(1)), Kind::Uintptr, false},
      {"duration", NewValue(1s), Kind::Int64, true},
      {"time point", NewValue(TimePoint{}), Kind::Struct, false},
      {"bytes", NewValue(tarn::Bytes{1}), Kind::Slice, false},
      {"pointer to pointer to record", NewValue(Dyn::Pointer(Dyn(p), Type::Pointer)), Kind::Struct,
       false},
      {"null pointer", NewValue(Dyn::NullPointer(Type::Record)), Kind::Invalid, false},
      {"array", NewValue(std::array<int, 1>{}), Kind::Array, false},
      {"interface holder", NewValue(Dyn::Other(Type::Interface, 1)), Kind::Interface, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.Kind(), c.kind) << c.name;
    EXPECT_EQ(c.v.IsNumber(), c.number) << c.name;
    EXPECT_EQ(c.v.IsString(), c.kind == Kind::String) << c.name;
    EXPECT_EQ(c.v.IsStruct(), c.kind == Kind::Struct) << c.name;
    EXPECT_EQ(c.v.IsSlice(), c.kind == Kind::Slice) << c.name;
    EXPECT_EQ(c.v.IsArray(), c.kind == Kind::Array) << c.name;
    EXPECT_EQ(c.v.IsInterface(), c.kind == Kind::Interface) << c.name;
    // This compares with Complex128 alone, so a Complex64 row would fail here; the narrower
    // complex type has its own check after the loop.
    EXPECT_EQ(c.v.IsComplex(), c.kind == Kind::Complex128) << c.name;
  }
  // Pins the numeric value of Kind::Struct. Index 9 is the "pointer to pointer to record" row, so
  // a row inserted above it means changing the index.
  EXPECT_EQ(static_cast<int>(cases[9].v.Kind()), 25);
  EXPECT_TRUE(NewValue(true).IsBool());
  EXPECT_TRUE(NewValue(DynMap{}).IsMap());
  EXPECT_TRUE(NewValue(std::complex<float>(0, 0)).IsComplex());
}

TEST(ScanTest, BasicTargetsTakeConverterResults) {
  int32_t i32 = 0;
  EXPECT_FALSE(NewValue("12").Scan(&i32));
  EXPECT_EQ(i32, 12);
  int64_t i64 = 7;
  EXPECT_FALSE(NewValue("abc").Scan(&i64));  // stored even when it does not convert
  EXPECT_EQ(i64, 0);
  uint8_t u8 = 0;
  // -1 as an unsigned 64-bit value has all bits set, and its low 8 bits are 255.
  EXPECT_FALSE(NewValue(-1).Scan(&u8));
  EXPECT_EQ(u8, 255);
  // Starts true, so the false afterwards must have been stored by Scan.
  bool b = true;
  EXPECT_FALSE(NewValue("False").Scan(&b));
  EXPECT_FALSE(b);
  std::string s;
  EXPECT_FALSE(NewValue(2.5).Scan(&s));
  EXPECT_EQ(s, "2.5");
  float f = 0;
  EXPECT_FALSE(NewValue("0.1").Scan(&f));
  EXPECT_EQ(f, 0.1f);
  tarn::Duration d{};
  EXPECT_FALSE(NewValue("1.5d").Scan(&d));
  EXPECT_EQ(d, 36h);
}

TEST(ScanTest, TextIsReadAsJson) {
  Peer peer;
  // Keys match without regard to case, so "NAME" fills the field tagged "name", and the unknown
  // "extra" is skipped without an error.
  EXPECT_FALSE(NewValue(R"({"NAME":"gate","port":7000,"extra":1})").Scan(&peer));
  EXPECT_EQ(peer.Name, "gate");
  EXPECT_EQ(peer.Port, 7000);

  std::map<std::string, int> m;
  EXPECT_FALSE(NewValue(tarn::Bytes{'{', '"', 'a', '"', ':', '1', '}'}).Scan(&m));
  EXPECT_EQ(m, (std::map<std::string, int>{{"a", 1}}));

  Dyn dm;
  // HeldText looks through one pointer, so the text behind it is parsed as a document and gives a
  // map, not a string.
  EXPECT_FALSE(NewValue(Dyn::Pointer(Dyn(R"({"a":1})"), Type::String)).Scan(&dm));
  ASSERT_EQ(dm.type(), Type::Map);
  EXPECT_EQ(dm.AsMap().Find("a")->AsFloat(), 1.0);

  Peer other;
  EXPECT_TRUE(NewValue("12").Scan(&other));  // a number is no record
  EXPECT_TRUE(NewValue("{not json").Scan(&other));
}

TEST(ScanTest, OtherValuesRoundTripThroughJson) {
  DynMap a{{Dyn("name"), Dyn("a")},
           {Dyn("Port"), Dyn(1)},
           {Dyn("tags"), Dyn(std::vector<std::string>{"x"})}};
  // "PORT" here and "Port" in the first map both reach the field tagged "port". This map has no
  // tags entry, which is no error.
  DynMap b{{Dyn("name"), Dyn("b")}, {Dyn("PORT"), Dyn(int64_t{2})}};
  Value v = NewValue(Dyn::List({Dyn::Map(a), Dyn::Map(b)}));
  std::vector<Peer> peers;
  ASSERT_FALSE(v.Scan(&peers));
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].Name, "a");
  EXPECT_EQ(peers[0].Port, 1);
  EXPECT_EQ(peers[0].Tags, (std::vector<std::string>{"x"}));
  EXPECT_EQ(peers[1].Name, "b");
  EXPECT_EQ(peers[1].Port, 2);

  std::map<std::string, std::string> texts;
  EXPECT_FALSE(NewValue(DynMap{{Dyn("k"), Dyn("v")}}).Scan(&texts));
  EXPECT_EQ(texts.at("k"), "v");

  Peer copy;
  EXPECT_FALSE(NewValue(Peer{"p", 3, {"t"}}).Scan(&copy));
  EXPECT_EQ(copy.Name, "p");
  EXPECT_EQ(copy.Tags, (std::vector<std::string>{"t"}));

  // A named text is not read as a document: it is written as a JSON string first.
  std::string raw;
  // A string target takes the converter branch of Scan, so the text comes back unquoted and the
  // codec is not involved.
  EXPECT_FALSE(NewValue(Dyn(R"({"a":1})").Named("Doc")).Scan(&raw));
  EXPECT_EQ(raw, R"({"a":1})");
  Peer none;
  // A record target does reach the codec, which then meets a JSON string where an object is
  // needed.
  EXPECT_TRUE(NewValue(Dyn(R"({"name":"x"})").Named("Doc")).Scan(&none));
}

TEST(ScanTest, Errors) {
  std::vector<int> out;
  EXPECT_TRUE(NewValue(Gauge{std::nan("")}).Scan(&out));            // refused by the encoder
  EXPECT_TRUE(NewValue(std::vector<std::string>{"x"}).Scan(&out));  // wrong JSON type
  // Scan tests for null before it looks at the target type, so a record target and a basic target
  // both give an error.
  Peer* null_peer = nullptr;
  EXPECT_TRUE(NewValue("{}").Scan(null_peer));
  int* null_int = nullptr;
  EXPECT_TRUE(NewValue(1).Scan(null_int));
}

TEST(MapTest, ReadBackThroughJson) {
  // Three ways to a null map: a number that round-trips as a number, a document that parses to a
  // list, and a value the encoder refuses.
  EXPECT_TRUE(NewValue(5).Map().IsNullRef());
  EXPECT_TRUE(NewValue("[1]").Map().IsNullRef());
  EXPECT_TRUE(NewValue(Gauge{std::nan("")}).Map().IsNullRef());

  Dyn m = NewValue(DynMap{{Dyn("n"), Dyn(1)}, {Dyn("s"), Dyn("x")}}).Map();
  ASSERT_EQ(m.type(), Type::Map);
  ASSERT_NE(m.AsMap().Find("n"), nullptr);
  EXPECT_EQ(m.AsMap().Find("n")->type(), Type::Float64);
  EXPECT_EQ(m.AsMap().Find("n")->AsFloat(), 1.0);
  EXPECT_EQ(m.AsMap().Find("s")->AsString(), "x");

  Dyn rec = NewValue(Peer{"r", 9, {}}).Map();
  EXPECT_EQ(rec.AsMap().Find("port")->AsFloat(), 9.0);
  // JSON object keys are text, so the integer key 4 is found as "4".
  Dyn keyed = NewValue(std::map<int64_t, int>{{4, 5}}).Map();
  EXPECT_EQ(keyed.AsMap().Find("4")->AsFloat(), 5.0);
}

}  // namespace
}  // namespace tarn::value
