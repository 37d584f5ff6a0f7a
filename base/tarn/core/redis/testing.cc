#include "tarn/core/redis/testing.h"

#include <cstdio>
#include <cstdlib>

namespace tarn::redis::testing {

std::string Addr() {
  const char* v = std::getenv("TARN_TEST_REDIS_ADDR");
  return v ? v : "";
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string Cli(const std::string& args) {
  std::string addr = Addr();
  size_t colon = addr.rfind(':');
  return Shell("redis-cli -h " + addr.substr(0, colon) + " -p " + addr.substr(colon + 1) + " " +
               args + " 2>&1");
}

bool Restart() {
  return std::system("bash " TARN_SOURCE_DIR "/testing/service_ctl restart redis >/dev/null 2>&1") ==
         0;
}

}  // namespace tarn::redis::testing
