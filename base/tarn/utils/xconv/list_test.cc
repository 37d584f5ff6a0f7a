/*
 * Checks the list converters on typed lists, arrays, mixed lists, byte sequences and values that
 * are not lists. The expectations pin down that an unreadable element becomes a zero value in its
 * place instead of being dropped, and that a pointer to a list is followed. Anys is expected to
 * keep each element's type.
 */
#include <gtest/gtest.h>

#include "tarn/utils/xconv/xconv.h"

namespace tarn::xconv {
namespace {

using namespace std::chrono_literals;
using Raw = tarn::Bytes;

TEST(ListTest, ElementsConvertOneByOne) {
  Dyn texts(std::vector<std::string>{"1", "x", "3"});
  EXPECT_EQ(Ints(texts), (std::vector<int64_t>{1, 0, 3}));
  // 300 is 0x12C, and its low byte 0x2C is 44: narrowing wraps and does not clamp.
  EXPECT_EQ(Int8s(Dyn(std::vector<int>{300, -1})), (std::vector<int8_t>{44, -1}));
  // All bits of -1 are set, so its low 16 bits read as 65535.
  EXPECT_EQ(Uint16s(Dyn(std::vector<int>{-1})), (std::vector<uint16_t>{65535}));
  EXPECT_EQ(Float32s(Dyn(std::vector<std::string>{"0.5", "?"})), (std::vector<float>{0.5f, 0}));
  EXPECT_EQ(Bools(Dyn(std::vector<std::string>{"false", "yes", ""})),
            (std::vector<bool>{false, true, false}));
  EXPECT_EQ(Strings(Dyn(std::vector<double>{1.0, 0.25})), (std::vector<std::string>{"1", "0.25"}));
  // "1d" is rewritten to 86400000000000ns before it is parsed, since the shared duration rule has
  // no day unit.
  EXPECT_EQ(Durations(Dyn(std::vector<std::string>{"1d", "90m"})),
            (std::vector<tarn::Duration>{24h, 90min}));
  // 2M is 2 * 1024 * 1024 = 2097152.
  EXPECT_EQ(Bs(Dyn(std::vector<std::string>{"1K", "2M"})), (std::vector<double>{1024, 2097152}));
  EXPECT_EQ(Bs(Dyn(std::vector<bool>{true, false})), (std::vector<double>{0, 0}));
  EXPECT_EQ(Runes(Dyn(std::vector<int64_t>{97})), (std::vector<int32_t>{97}));
}

TEST(ListTest, SameTypeListsAndContainers) {
  std::vector<std::string> names{"a", "b"};
  EXPECT_EQ(Strings(Dyn(names)), names);
  EXPECT_EQ(Strings(Dyn(&names)), names);  // through a pointer
  EXPECT_EQ(Uint64s(Dyn::Pointer(Dyn(std::vector<uint64_t>{7}), Type::List)),
            (std::vector<uint64_t>{7}));
  EXPECT_EQ(Int64s(Dyn(std::array<int16_t, 3>{1, 2, 3})), (std::vector<int64_t>{1, 2, 3}));
  // Elements of a list of dynamic values keep their own kinds.
  Dyn mixed = Dyn::List({Dyn("4"), Dyn(5.9), Dyn(true), Dyn()});
  // 5.9 loses its fraction, true counts as 1 and the empty value gives 0, so four elements stay
  // four.
  EXPECT_EQ(Uints(mixed), (std::vector<uint64_t>{4, 5, 1, 0}));
  EXPECT_EQ(Strings(mixed), (std::vector<std::string>{"4", "5.9", "true", ""}));
}

TEST(ListTest, BytesAreListsOfSmallIntegers) {
  Dyn ab(Raw{'a', 'b'});
  EXPECT_EQ(Strings(ab), (std::vector<std::string>{"97", "98"}));
  EXPECT_EQ(Ints(ab), (std::vector<int64_t>{97, 98}));
  EXPECT_EQ(Uint8s(ab), (std::vector<uint8_t>{'a', 'b'}));
  DynList any = Anys(ab);
  ASSERT_EQ(any.size(), 2u);
  EXPECT_EQ(any[1].type(), Type::Uint8);
}

TEST(ListTest, NonListsGiveEmptyLists) {
  // Text is not split at commas: "1,2" is one value and no list.
  const Dyn cases[] = {
      Dyn(),      Dyn::NullPointer(Type::List),   Dyn::NullList(Type::Int64), Dyn(5),
      Dyn("1,2"), Dyn(DynMap{{Dyn("a"), Dyn(1)}})};
  for (const Dyn& in : cases) {
    EXPECT_TRUE(Ints(in).empty());
    EXPECT_TRUE(Strings(in).empty());
    EXPECT_TRUE(Durations(in).empty());
    EXPECT_TRUE(Anys(in).empty());
  }
}

TEST(ListTest, AnysKeepsElements) {
  DynList got = Anys(Dyn(std::array<int, 3>{1, 2, 3}));
  ASSERT_EQ(got.size(), 3u);
  // An int is held as Int32, and Anys does not widen it.
  EXPECT_EQ(got[2].type(), Type::Int32);
  EXPECT_EQ(got[2].AsInt(), 3);
  Dyn nested = Dyn::List({Dyn(std::vector<int>{1})});
  EXPECT_EQ(Anys(nested)[0].type(), Type::List);  // not flattened or converted
}

}  // namespace
}  // namespace tarn::xconv
