// The YAML codec ("yaml"). Decoding is lenient: keys without a matching field are ignored.
//
// Into a generic Dyn a document decodes as YAML 1.2 core types: maps with String keys, lists,
// null, bool, Int (Uint64 above the signed range), Float64 and String; quoted scalars stay text.
// A typed variable (a TARN_RECORD type, container or scalar) is filled through the framework JSON
// reader, so its fields match keys exactly or else without regard to case.
// Records are written under their `yaml` tag key, else the field name in lower case; "-" and
// "omitempty" apply. Durations are written as Go duration text, byte sequences as !!binary.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "tarn/core/dyn/dyn.h"
#include "tarn/encoding/codec.h"
#include "tarn/errors/error.h"

namespace tarn::yaml {

class codec final : public encoding::Codec {
 public:
  [[nodiscard]] std::pair<std::string, Error> Marshal(const Dyn& value) const override;
  std::string Name() const override { return "yaml"; }
  Error Unmarshal(std::string_view data, encoding::Target target) const override;
};

extern codec* const DefaultCodec;

// How deep values nest, for the writer and the reader alike: a value nested deeper is neither
// written nor read (yaml-cpp's parser refuses documents nested a little past 490).
inline constexpr int kMaxDepth = 400;

[[nodiscard]] std::pair<std::string, Error> Marshal(const Dyn& value);
Error Unmarshal(std::string_view data, encoding::Target target);

}  // namespace tarn::yaml
