/*
 * Checks the shared integer source through its public calls: draws reach both ends of a range
 * given in either order, hold up at the 32-bit extremes, and repeat after the same seed.
 */
#include "tarn/utils/xrand/xrand.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>

namespace tarn::xrand {
namespace {

TEST(Int32, DrawsCoverTheClosedRange) {
  Init();
  struct Case {
    int32_t a, b, lo, hi;
  };
  const Case cases[] = {
      {1, 100, 1, 100},
      {9, 3, 3, 9},  // bounds in either order
      {-2, 2, -2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << ".." << c.b);
    std::set<int32_t> seen;
    for (int i = 0; i < 20000; ++i) {
      int32_t v = Int32(c.a, c.b);
      ASSERT_GE(v, c.lo);
      ASSERT_LE(v, c.hi);
      seen.insert(v);
    }
    // The set is this large only if every value turned up: for 9 and 3 that is 9 - 3 + 1 = 7
    // distinct values.
    EXPECT_EQ(seen.size(), static_cast<size_t>(c.hi - c.lo + 1)) << "both ends are reached";
  }
  EXPECT_EQ(Int32(5, 5), 5);
  EXPECT_EQ(Int32(INT32_MIN, INT32_MIN), INT32_MIN);
  // The whole 32-bit span does not fit a positive 32-bit count; it still draws, never traps.
  bool negative = false, positive = false;
  for (int i = 0; i < 200; ++i) {
    int32_t v = Int32(INT32_MIN, INT32_MAX);
    negative |= v < 0;
    positive |= v > 0;
  }
  EXPECT_TRUE(negative && positive);
}

// Seeding rewinds the process-wide source, so the two runs match only while no other thread draws.
TEST(Int32, SameSeedSameDraws) {
  Seed(42);
  std::vector<int32_t> a, b;
  for (int i = 0; i < 10; ++i) a.push_back(Int32(0, 1000000));
  Seed(42);
  for (int i = 0; i < 10; ++i) b.push_back(Int32(0, 1000000));
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace tarn::xrand
