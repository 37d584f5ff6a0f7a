/*
 * Checks how C++ values turn into Dyn values, how accessors read them back, and how DynMap and
 * TimePoint behave at their limits. Most tests build a Dyn from a plain value, then compare its
 * type, kind or element type with what the static C++ type implies. The map tests fill a DynMap
 * through Set and Append and look keys up again, also from several threads at once. The time tests
 * convert seconds and day numbers in both directions, with negative and extreme inputs.
 */
#include "tarn/core/dyn/dyn.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>

namespace tarn {
namespace {

struct Point {
  int32_t X = 0;
  std::string Name;
};
// X carries two tags and Name none, so the tag tests below cover a hit, a missing key and a field
// without tags.
TARN_RECORD(Point, TARN_FIELD(X, R"(json:"x,omitempty" yaml:"xx")"), TARN_FIELD(Name))

TEST(DynTest, TypesOfCppValues) {
  struct Case {
    Dyn d;
    Type type;
    Kind kind;
  };
  std::optional<int> none;
  // The 1LL and int64_t rows expect different types, so they hold only where int64_t is not long
  // long. An empty optional still reports Pointer rather than Nil, and a duration has its own type
  // but the kind of its integer.
  const Case cases[] = {
      {Dyn(), Type::Nil, Kind::Invalid},
      {Dyn(true), Type::Bool, Kind::Bool},
      {Dyn(int8_t{1}), Type::Int8, Kind::Int8},
      {Dyn(1), Type::Int32, Kind::Int32},
      {Dyn(1LL), Type::Int, Kind::Int},
      {Dyn(int64_t{1}), Type::Int64, Kind::Int64},
      {Dyn(1ULL), Type::Uint, Kind::Uint},
      {Dyn(uint16_t{1}), Type::Uint16, Kind::Uint16},
      {Dyn(1.5f), Type::Float32, Kind::Float32},
      {Dyn(std::complex<float>(1, 2)), Type::Complex64, Kind::Complex64},
      {Dyn("text"), Type::String, Kind::String},
      {Dyn(Bytes{1, 2}), Type::Bytes, Kind::Slice},
      {Dyn(std::chrono::seconds(1)), Type::Duration, Kind::Int64},
      {Dyn(TimePoint{}), Type::Time, Kind::Struct},
      {Dyn(std::vector<int>{1}), Type::List, Kind::Slice},
      {Dyn(std::array<int, 2>{}), Type::Array, Kind::Array},
      {Dyn(std::map<std::string, int>{}), Type::Map, Kind::Map},
      {Dyn(Point{}), Type::Record, Kind::Struct},
      {Dyn(none), Type::Pointer, Kind::Pointer},
      {Dyn::Other(Type::Func, 1), Type::Func, Kind::Func},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.type(), c.type) << static_cast<int>(c.type);
    EXPECT_EQ(c.d.kind(), c.kind) << static_cast<int>(c.type);
  }
}

// Most containers here are empty, so the element type has to come from the static C++ type and not
// from a first item.
TEST(DynTest, ElementTypesOfContainers) {
  EXPECT_EQ(Dyn(std::vector<std::string>{}).elem(), Type::String);
  EXPECT_EQ(Dyn(std::vector<Dyn>{}).elem(), Type::Any);
  EXPECT_EQ(Dyn(std::vector<std::optional<int>>{}).elem(), Type::Pointer);
  EXPECT_EQ(Dyn(std::vector<std::chrono::milliseconds>{}).elem(), Type::Duration);
  EXPECT_EQ(Dyn(std::vector<DynMap>{}).elem(), Type::Map);
  Dyn m(std::map<int64_t, double>{{1, 2.0}});
  EXPECT_EQ(m.key(), Type::Int64);
  EXPECT_EQ(m.elem(), Type::Float64);
  // The key is wrapped as int64_t because lookups compare the key's type too. The assert stops the
  // test before the next line would dereference null.
  ASSERT_NE(m.AsMap().Find(Dyn(int64_t{1})), nullptr);
  EXPECT_EQ(m.AsMap().Find(Dyn(int64_t{1}))->AsFloat(), 2.0);
}

TEST(DynTest, NarrowValuesKeepTheirWidth) {
  // Values are cut to the width of the stated type: 300 - 256 = 44 here, 263 - 256 = 7 below, and
  // 0.1 becomes the nearest float.
  EXPECT_EQ(Dyn::Signed(Type::Int8, 300).AsInt(), 44);
  EXPECT_EQ(Dyn::Unsigned(Type::Uint8, 256 + 7).AsUint(), 7u);
  EXPECT_EQ(Dyn::Float(Type::Float32, 0.1).AsFloat(), static_cast<double>(0.1f));
}

TEST(DynTest, PointersAndNullReferences) {
  int v = 7;
  int* p = &v;
  // Indirect follows both levels, from pp through p to v. When the inner pointer is null, as in
  // null_inner, the result is nil.
  Dyn pp = Dyn::Pointer(Dyn(p), Type::Pointer);
  EXPECT_EQ(pp.Indirect().type(), Type::Int32);
  EXPECT_EQ(pp.Indirect().AsInt(), 7);
  Dyn null_inner = Dyn::Pointer(Dyn::NullPointer(Type::Int32), Type::Pointer);
  EXPECT_TRUE(null_inner.Indirect().IsNil());
  EXPECT_TRUE(Dyn::NullList().IsNullRef());
  // A null map can still be read and looks empty; IsNullRef is what tells a null container from
  // one that merely has no items.
  EXPECT_TRUE(Dyn::NullMap().AsMap().empty());
  EXPECT_FALSE(Dyn(std::vector<int>{}).IsNullRef());
  EXPECT_FALSE(Dyn(1).IsNullRef());
}

TEST(DynTest, RecordFieldsAndTags) {
  const RecordType& t = RecordTypeOf<Point>();
  // An assert, because the lines below index both fields.
  ASSERT_EQ(t.fields.size(), 2u);
  EXPECT_STREQ(t.fields[0].name, "X");
  EXPECT_EQ(RecordType::TagValue(t.fields[0].tag, "json"), "x,omitempty");
  EXPECT_EQ(RecordType::TagValue(t.fields[0].tag, "yaml"), "xx");
  EXPECT_EQ(RecordType::TagValue(t.fields[0].tag, "toml"), std::nullopt);
  EXPECT_EQ(RecordType::TagValue(t.fields[1].tag, "json"), std::nullopt);

  Dyn d(Point{3, "p"});
  const RecordRef& r = d.AsRecord();
  // The value refers to the same RecordType object that RecordTypeOf returns, so record types can
  // be compared by address.
  EXPECT_EQ(r.type, &t);
  // A field's getter takes the untyped object and the field's own descriptor.
  EXPECT_EQ(r.type->fields[0].get(r.object.get(), r.type->fields[0]).AsInt(), 3);
  EXPECT_EQ(r.type->fields[1].get(r.object.get(), r.type->fields[1]).AsString(), "p");
  EXPECT_EQ(std::get<1>(RecordFields<Point>()).member, &Point::Name);
}

// Reading a value as the wrong type gives an empty result instead of failing, so a caller must
// check type() to tell an empty text from a list.
TEST(DynTest, MismatchedAccessorsGiveEmptyValues) {
  Dyn list(std::vector<int>{1, 2});
  EXPECT_EQ(list.AsString(), "");
  EXPECT_TRUE(list.AsMap().empty());
  EXPECT_TRUE(list.AsBytes().empty());
  EXPECT_TRUE(Dyn("text").AsList().empty());
  EXPECT_TRUE(Dyn("text").AsTime().IsZero());
  EXPECT_EQ(Dyn(Bytes{1}).AsRecord().type, nullptr);
  EXPECT_EQ(Dyn(1).Deref(), nullptr);
}

TEST(DynTest, NamedKeepsValue) {
  enum class Color : int32_t { Red = 2 };
  Dyn d(Color::Red);
  EXPECT_TRUE(d.named());
  EXPECT_EQ(d.type(), Type::Int32);
  EXPECT_EQ(d.AsInt(), 2);
  EXPECT_FALSE(Dyn(2).named());
}

// Maps below and above the index threshold must agree on lookups, replacement and the
// first-wins rule for duplicate appends.
TEST(DynMapTest, LookupSmallAndLarge) {
  // The two sizes end with 2 * 3 + 1 = 7 and 2 * 100 + 1 = 201 entries.
  for (int n : {3, 100}) {
    DynMap m;
    for (int i = 0; i < n; ++i) m.Set(Dyn("k" + std::to_string(i)), Dyn(i));
    for (int i = 0; i < n; ++i) m.Set(Dyn(int64_t{i}), Dyn(-i));
    // Set replaces the value of an existing key, so the size stays 2n. Append adds a second "k2"
    // without looking for the first, which makes it 2n + 1, and Find still returns the earlier
    // value 2.
    m.Set(Dyn("k1"), Dyn(1000));
    m.Append(Dyn("k2"), Dyn(2000));
    EXPECT_EQ(m.size(), static_cast<size_t>(2 * n + 1)) << n;
    EXPECT_EQ(m.Find("k1")->AsInt(), 1000) << n;
    EXPECT_EQ(m.Find(Dyn("k2"))->AsInt(), 2) << n;
    EXPECT_EQ(m.Find(Dyn(int64_t{2}))->AsInt(), -2) << n;
    EXPECT_EQ(m.Find(Dyn(int32_t{2})), nullptr) << n;  // other key type
    EXPECT_EQ(m.Find("absent"), nullptr) << n;
    // Entries keep insertion order.
    EXPECT_EQ(m.entries().front().first.AsString(), "k0") << n;

    DynMap copy = m;  // the copy has its own index
    copy.Set(Dyn("new"), Dyn(1));
    EXPECT_EQ(m.Find("new"), nullptr) << n;
    EXPECT_NE(copy.Find("new"), nullptr) << n;
  }
}

TEST(DynMapTest, ConcurrentReadersOfSharedMap) {
  DynMap m;
  for (int i = 0; i < 200; ++i) m.Append(Dyn(std::to_string(i)), Dyn(i));
  Dyn shared = Dyn::Map(std::move(m));
  std::vector<std::thread> readers;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Threads look up keys in one map without a lock; only the counter needs to be atomic.
        // With every key found by each reader, it reaches 4 * 200 = 800.
        if (const Dyn* v = shared.AsMap().Find(std::to_string(i)); v && v->AsInt() == i) ++found;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(found.load(), 800);
}

TEST(TimePointTest, UnixRoundTrip) {
  // The nanoseconds are negative, so a second is borrowed: -1 s - 0.5 s becomes -2 s + 500000000
  // ns, which keeps nsec in 0 to 999999999.
  TimePoint t = TimePoint::FromUnix(-1, -500000000);
  EXPECT_EQ(t.Unix(), -2);
  EXPECT_EQ(t.nsec, 500000000);
  EXPECT_EQ(TimePoint::FromUnixNano(1500000000).UnixNano(), 1500000000);
  EXPECT_TRUE(TimePoint{}.IsZero());
  EXPECT_EQ(TimePoint{}.Unix(), -TimePoint::kZeroToUnix);

  // Seconds at the bottom of the range wrap instead of overflowing (UBSan would stop here).
  TimePoint extreme;
  extreme.sec = std::numeric_limits<int64_t>::min();
  // Modulo 2^64 the result is 2^63 - kZeroToUnix. Adding the 1 last keeps the expected value
  // itself from overflowing.
  EXPECT_EQ(extreme.Unix(), std::numeric_limits<int64_t>::max() - TimePoint::kZeroToUnix + 1);
}

// Dates around the epoch, leap days, century rules and both ends of the years 1 to 9999.
TEST(TimePointTest, CivilDatesBothWays) {
  struct Case {
    int64_t days;
    int64_t year;
    unsigned month, day;
  };
  // Year 0 exists and is a leap year. Day -719469 shifts to z = -1, which must fall in era -1 as
  // its last day, doe = 146096, giving February 29. Plain division towards zero would pick era 0.
  const Case cases[] = {
      {0, 1970, 1, 1},       {-1, 1969, 12, 31},  {59, 1970, 3, 1},   {11016, 2000, 2, 29},
      {-25508, 1900, 3, 1},  {-719162, 1, 1, 1},  {-719528, 0, 1, 1}, {2932896, 9999, 12, 31},
      {-719529, -1, 12, 31}, {-719469, 0, 2, 29},
  };
  for (const Case& c : cases) {
    const CivilDate d = CivilFromDays(c.days);
    EXPECT_EQ(d.year, c.year) << c.days;
    EXPECT_EQ(d.month, c.month) << c.days;
    EXPECT_EQ(d.day, c.day) << c.days;
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days) << c.year;
  }
  // The zero time point's day is January 1 of year 1.
  EXPECT_EQ(DaysFromCivil(1, 1, 1) * 86400, -TimePoint::kZeroToUnix);
}

}  // namespace
}  // namespace tarn
