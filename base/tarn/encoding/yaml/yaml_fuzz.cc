// Hostile YAML through the check shared by the text codecs (encoding/internal/round_trip_fuzz.h).
#include <cstdint>
#include <string_view>

#include "tarn/encoding/internal/round_trip_fuzz.h"
#include "tarn/encoding/yaml/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tarn::encoding::internal::FuzzTextRoundTrip(
      data, size, [](const tarn::Dyn& v) { return tarn::yaml::Marshal(v); },
      [](std::string_view text, tarn::Dyn* out) { return tarn::yaml::Unmarshal(text, out); });
}
