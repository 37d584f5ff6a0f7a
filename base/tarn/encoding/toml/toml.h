// The TOML codec ("toml").
//
// Into a generic Dyn a document decodes as maps with String keys, lists, Int64 integers, Float64
// floats, bools, text and time points (local dates and times as UTC). A typed variable is filled
// through the framework JSON reader (unknown keys ignored, keys matched exactly or without regard
// to case). Only maps and records can be written at the top level; records are written under their
// `toml` tag key, else the field name, with "-" and "omitempty"; absent (null) values are left
// out, as TOML has no null. TOML is UTF-8: a key or text that is not is refused at the write.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "tarn/core/dyn/dyn.h"
#include "tarn/encoding/codec.h"
#include "tarn/errors/error.h"

namespace tarn::toml {

class codec final : public encoding::Codec {
 public:
  [[nodiscard]] std::pair<std::string, Error> Marshal(const Dyn& value) const override;
  std::string Name() const override { return "toml"; }
  Error Unmarshal(std::string_view data, encoding::Target target) const override;
};

extern codec* const DefaultCodec;

// How deep values nest below the document's table, for the writer and the reader alike: a value
// nested deeper is neither written nor read (toml++'s reader refuses inline values nested past
// 256, and recurses without a bound of its own through table names and dotted keys).
inline constexpr int kMaxDepth = 255;

[[nodiscard]] std::pair<std::string, Error> Marshal(const Dyn& value);
Error Unmarshal(std::string_view data, encoding::Target target);

}  // namespace tarn::toml
