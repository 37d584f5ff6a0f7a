/*
 * Runs IsEmptyValue over a table of zero and nonzero values, each labelled so that a failure names
 * its row.
 */
#include "tarn/core/dyn/empty.h"

#include <gtest/gtest.h>

#include <complex>
#include <memory>

namespace tarn {
namespace {

struct Point {
  int64_t X = 0;
};
TARN_RECORD(Point, TARN_FIELD(X))

TEST(IsEmptyValue, ZeroOfEachKindAndNeverARecord) {
  struct Case {
    const char* name;
    Dyn v;
    bool want;
  };
  // A list holding a single 0 is not empty, since only the length counts, while -0.0 is empty
  // because it compares equal to 0. The record row has only zero fields and must still be reported
  // as not empty.
  const Case cases[] = {
      {"nil", Dyn(), true},
      {"false", Dyn(false), true},
      {"true", Dyn(true), false},
      {"0", Dyn(int64_t{0}), true},
      {"-1", Dyn(int64_t{-1}), false},
      {"uint 0", Dyn(uint8_t{0}), true},
      {"0.0", Dyn(0.0), true},
      {"-0.0", Dyn(-0.0), true},
      {"0.5", Dyn(0.5), false},
      {"complex 0", Dyn(std::complex<double>()), true},
      {"complex i", Dyn(std::complex<double>(0, 1)), false},
      {"empty text", Dyn::Text(""), true},
      {"text", Dyn::Text("a"), false},
      {"zero duration", Dyn(Duration(0)), true},
      {"duration", Dyn(Duration(1)), false},
      {"empty list", Dyn(std::vector<int64_t>{}), true},
      {"list", Dyn(std::vector<int64_t>{0}), false},
      {"empty map", Dyn(DynMap()), true},
      {"zero record", Dyn(Point{}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsEmptyValue(c.v), c.want) << c.name;
}

}  // namespace
}  // namespace tarn
