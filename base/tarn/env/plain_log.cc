#include "tarn/env/plain_log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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
  // One write, so concurrent lines do not interleave.
  for (std::string_view rest = line; !rest.empty();) {
    ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (w <= 0) break;
    rest.remove_prefix(static_cast<size_t>(w));
  }
}

}  // namespace tarn::env
