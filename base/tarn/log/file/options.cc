#include <cstdint>
#include <string>

#include "tarn/config/config.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/file/file.h"

namespace tarn::log::file {

Options ReadOptions(std::string_view prefix, std::string_view default_path) {
  return ReadOptions(*etc::Configurator(), prefix, default_path);
}

// The settings under the output's prefix; the size apart, as any number of bytes.
TARN_RECORD(Options, TARN_FIELD(path, R"(etc:"path")"),
            TARN_FIELD(format, R"(etc:"format,oneof=text|json")"),
            TARN_FIELD(maxAge, R"(etc:"maxAge")"),
            TARN_FIELD(rotate, R"(etc:"rotate,oneof=none|hour|day|week|month|year")"),
            TARN_FIELD(compress, R"(etc:"compress")"))

namespace {
struct sizeSetting {
  double maxSize = 0;
};
TARN_RECORD(sizeSetting, TARN_FIELD(maxSize, R"(etc:"maxSize,size")"))
}  // namespace

Options ReadOptions(const config::Configurator& c, std::string_view prefix,
                    std::string_view default_path) {
  Options o;
  o.path = std::string(default_path);
  etc::ReadInto(c, prefix, &o);
  sizeSetting s{static_cast<double>(o.maxSize)};
  etc::ReadInto(c, prefix, &s);
  // Whole bytes; a size beyond the 64-bit range is as good as no limit, one below zero is none.
  if (s.maxSize >= 9223372036854775807.0) {
    o.maxSize = INT64_MAX;
  } else {
    o.maxSize = s.maxSize > 0 ? static_cast<int64_t>(s.maxSize) : 0;
  }
  return o;
}

}  // namespace tarn::log::file
