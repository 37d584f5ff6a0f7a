#include "tarn/core/redis/testing.h"

#include <cstdlib>

#include "testing/support/paths.h"
#include "testing/support/services.h"
#include "testing/support/shell.h"

namespace tarn::redis::testing {

std::string Addr() { return testenv::RedisAddr(); }

std::string Cli(const std::string& args) {
  std::string addr = Addr();
  size_t colon = addr.rfind(':');
  return testenv::Shell("redis-cli -h " + addr.substr(0, colon) + " -p " + addr.substr(colon + 1) +
                        " " + args + " 2>&1");
}

bool Restart() {
  return std::system(
             ("bash " + testenv::SourceDir() + "/testing/service_ctl restart redis >/dev/null 2>&1")
                 .c_str()) == 0;
}

}  // namespace tarn::redis::testing
