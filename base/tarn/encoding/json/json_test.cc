#include "tarn/encoding/json/json.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

namespace tarn::json {
namespace {

TEST(DynMarshal, Smoke) {
  DynMap m{{Dyn("n"), Dyn(1)}, {Dyn("s"), Dyn("<a&b>")}};
  auto [out, err] = Marshal(Dyn::Map(m));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out, R"({"n":1,"s":"<a&b>"})");
  Dyn back;
  ASSERT_FALSE(Unmarshal(out, &back));
  EXPECT_EQ(back.AsMap().Find("n")->type(), Type::Float64);
}

}  // namespace
}  // namespace tarn::json
