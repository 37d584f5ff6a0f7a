// Addresses of the services integration tests run against (redis, etcd, the Kafka mock), as
// testing/services.sh exports them, and what a test does when one is missing.
//
//   void SetUp() override { TARN_REQUIRE_SERVICE(!EtcdAddr().empty(), "TARN_TEST_ETCD_ADDR"); }
//
// A test without its service is skipped, so a bare `ctest` stays usable; scripts/test sets
// TARN_TEST_REQUIRE_SERVICES=1, and there a missing service fails the test instead of turning
// the run green.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tarn::testenv {

inline bool ServicesRequired() {
  const char* v = std::getenv("TARN_TEST_REQUIRE_SERVICES");
  return v != nullptr && std::string_view(v) == "1";
}

// The value of the environment variable, or empty.
inline std::string ServiceAddr(const char* var) {
  const char* v = std::getenv(var);
  return v ? std::string(v) : std::string();
}

}  // namespace tarn::testenv

// Skips the test (or, with TARN_TEST_REQUIRE_SERVICES=1, fails it) unless `present` holds. Use in
// a test body or SetUp; `what` names the missing service or variable.
#define TARN_REQUIRE_SERVICE(present, what)                                        \
  do {                                                                             \
    if (!(present)) {                                                              \
      if (::tarn::testenv::ServicesRequired()) {                                   \
        GTEST_FAIL() << (what) << " not set (TARN_TEST_REQUIRE_SERVICES=1)";      \
      } else {                                                                     \
        GTEST_SKIP() << (what) << " not set";                                      \
      }                                                                            \
    }                                                                              \
  } while (0)
