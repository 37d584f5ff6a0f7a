#include "tarn/env/plain_log.h"

#include <time.h>

#include <string>

#include "tarn/errors/teardown.h"
#include "tarn/utils/xout/xout.h"

namespace tarn::env {

void PlainLog(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(message);
  if (line.back() != '\n') line += '\n';
  // One write, so concurrent lines do not interleave; a standard error nobody reads holds it a
  // bounded time only.
  IgnoreBestEffort(xout::Stderr().Write(line));
}

}  // namespace tarn::env
