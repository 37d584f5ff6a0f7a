/*
 * Checks that set, empty and unset variables give different results, and that Set and Get work
 * when four threads use them at once. The tests change the real environment of the test process.
 */
#include "tarn/env/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>
#include <vector>

namespace tarn::env {
namespace {

TEST(Env, GetTellsSetEmptyAndUnsetApart) {
  Set("TARN_ENV_TEST_VALUE", "12");
  Set("TARN_ENV_TEST_EMPTY", "");
  // Clears a value the test process may have inherited under this name.
  unsetenv("TARN_ENV_TEST_UNSET");

  EXPECT_EQ(Get("TARN_ENV_TEST_VALUE").Int(), 12);
  // The integer default plays no part in the result's type: the variable is set, so its text comes
  // back.
  EXPECT_EQ(Get("TARN_ENV_TEST_VALUE", Dyn(int64_t{5})).String(), "12");
  // Set to the empty text is still set: the default is not used.
  EXPECT_EQ(Get("TARN_ENV_TEST_EMPTY", Dyn::Text("def")).String(), "");
  EXPECT_TRUE(Get("TARN_ENV_TEST_EMPTY").IsString());
  EXPECT_EQ(Get("TARN_ENV_TEST_UNSET", Dyn::Text("def")).String(), "def");
  EXPECT_EQ(Get("TARN_ENV_TEST_UNSET").Kind(), Kind::Invalid);
  EXPECT_EQ(Lookup("TARN_ENV_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(getenv("TARN_ENV_TEST_VALUE"), std::string("12"));

  // A name the system refuses is ignored.
  Set("BAD=NAME", "x");
  EXPECT_EQ(Lookup("BAD"), std::nullopt);
}

TEST(Env, SetAndGetFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own key, so a read must return that thread's last write; only the
      // environment and its lock are shared.
      std::string key = "TARN_ENV_TEST_T" + std::to_string(t);
      for (int i = 0; i < 200; ++i) {
        Set(key, std::to_string(i));
        EXPECT_EQ(Get(key).Int(), i);
      }
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace tarn::env
