#include <cstdint>
#include <string>
#include <vector>

#include "tarn/config/config.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/file/file.h"

namespace tarn::log::file {

Options ReadOptions(std::string_view prefix, std::string_view default_path) {
  return ReadOptions(*etc::Configurator(), prefix, default_path);
}

// The settings under the output's prefix.
TARN_RECORD(Options, TARN_FIELD(path, R"(etc:"path")"), TARN_FIELD(format, R"(etc:"format")"),
            TARN_FIELD(maxAge, R"(etc:"maxAge")"), TARN_FIELD(maxSize, R"(etc:"maxSize,size")"),
            TARN_FIELD(rotate, R"(etc:"rotate")"), TARN_FIELD(compress, R"(etc:"compress")"))

Options ReadOptions(const config::Configurator& c, std::string_view prefix,
                    std::string_view default_path) {
  Options o;
  o.path = std::string(default_path);
  std::vector<etc::Refused> refused;
  etc::ReadInto(c, prefix, &o, &refused);
  // Whole bytes; a size beyond the 64-bit range is as good as no limit, one below zero is none.
  for (const auto& r : refused) {
    if (r.key.ends_with(".maxSize")) o.maxSize = r.value.B() > 0 ? INT64_MAX : 0;
  }
  if (o.maxSize < 0) o.maxSize = 0;
  return o;
}

}  // namespace tarn::log::file
