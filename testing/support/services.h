// Addresses of the services integration tests run against, as testing/services.sh exports them,
// and what a test does when one is missing.
//
//   TARN_REQUIRE_SERVICE(!testenv::EtcdAddr().empty(), "TARN_TEST_ETCD_ADDR");  // in SetUp
//
// A test without its service is skipped, so a bare `ctest` stays usable; scripts/test sets
// TARN_TEST_REQUIRE_SERVICES=1, and there a missing service fails the test instead of turning
// the run green.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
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

inline std::string RedisAddr() { return ServiceAddr("TARN_TEST_REDIS_ADDR"); }
// "host:port,host:port,host:port" of the three-master Redis Cluster.
inline std::string RedisClusterAddrs() { return ServiceAddr("TARN_TEST_REDIS_CLUSTER_ADDRS"); }
inline std::string EtcdAddr() { return ServiceAddr("TARN_TEST_ETCD_ADDR"); }
inline std::string KafkaAddr() { return ServiceAddr("TARN_TEST_KAFKA_ADDR"); }
// The Kafka mock's control file: a topic name appended to it is created, then listed in the
// file of the same name with ".done" added.
inline std::string KafkaTopicsFile() { return ServiceAddr("TARN_TEST_KAFKA_TOPICS"); }

// Redis databases of the binaries that write keys whose names the code fixes ("battle_proxy",
// "vq-stop_server_ts", ...): ctest runs binaries side by side on one Redis, and such a key set or
// deleted by one binary would change what a test of another sees. Everything else uses 0.
enum RedisDb : int64_t {
  kRedisDbBaseAdmin = 1,   // base_admin_test: the stop-server keys, retire_conf:*
  kRedisDbLoginApi = 2,    // login_ws_login_api_test: the stop-server keys
  kRedisDbBattleList = 3,  // battlemgr_list_test: battle_proxy, battle_playing, retire_conf:*
  kRedisDbBattleApi = 4,   // battlemgr_api_test: battle_proxy
};

}  // namespace tarn::testenv

// Skips the test (or, with TARN_TEST_REQUIRE_SERVICES=1, fails it) unless `present` holds. Use in
// a test body or SetUp; `what` names the missing service or variable.
#define TARN_REQUIRE_SERVICE(present, what)                                  \
  do {                                                                       \
    if (!(present)) {                                                        \
      if (::tarn::testenv::ServicesRequired()) {                             \
        GTEST_FAIL() << (what) << " not set (TARN_TEST_REQUIRE_SERVICES=1)"; \
      } else {                                                               \
        GTEST_SKIP() << (what) << " not set";                                \
      }                                                                      \
    }                                                                        \
  } while (0)
