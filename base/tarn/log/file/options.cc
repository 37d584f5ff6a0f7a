#include <cmath>
#include <string>

#include "tarn/config/config.h"
#include "tarn/etc/etc.h"
#include "tarn/log/file/file.h"

namespace tarn::log::file {

Options ReadOptions(std::string_view prefix, std::string_view default_path) {
  return ReadOptions(*etc::Configurator(), prefix, default_path);
}

Options ReadOptions(const config::Configurator& c, std::string_view prefix,
                    std::string_view default_path) {
  const std::string p(prefix);
  Options o;
  o.path = c.Get(p + ".path", std::string(default_path)).String();
  o.format = c.Get(p + ".format", "text").String();
  o.maxAge = c.Get(p + ".maxAge", "7d").Duration();
  // Whole bytes; a size beyond the 64-bit range is as good as no limit.
  double size = c.Get(p + ".maxSize", "500M").B();
  if (std::isnan(size) || size < 0) {
    o.maxSize = 0;
  } else if (size >= 9.2e18) {
    o.maxSize = INT64_MAX;
  } else {
    o.maxSize = static_cast<int64_t>(size);
  }
  o.rotate = c.Get(p + ".rotate", "none").String();
  o.compress = c.Get(p + ".compress", false).Bool();
  return o;
}

}  // namespace tarn::log::file
