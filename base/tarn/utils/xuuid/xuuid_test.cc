#include "tarn/utils/xuuid/xuuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tarn::xuuid {
namespace {

TEST(UUID, CanonicalVersionOneAndUnique) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = UUID();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // Time-based: the node part is the same host identifier for every id of the process.
  std::string a = UUID(), b = UUID();
  EXPECT_EQ(a.substr(24), b.substr(24));
}

}  // namespace
}  // namespace tarn::xuuid
