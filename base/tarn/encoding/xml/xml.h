// The XML codec ("xml").
//
// Records are written as one element named after the record type, each field as a child element
// under its `xml` tag name, else the field name; ",attr" makes an attribute, ",chardata" the
// element's text, "omitempty" and "-" apply; lists repeat their element. Maps can't be written.
//
// Decoding fills records only: it fills no generic table, so decoding into a Dyn or DynMap checks
// that the document is well-formed and leaves the target unchanged. A record is filled from the
// root element's attributes, child elements and text (",chardata") through the framework JSON
// reader under the `xml` tag names; texts that read as numbers or booleans are taken as such, and
// as texts when the field wants a text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "tarn/core/dyn/dyn.h"
#include "tarn/encoding/codec.h"
#include "tarn/errors/error.h"

namespace tarn::xml {

class codec final : public encoding::Codec {
 public:
  [[nodiscard]] std::pair<std::string, Error> Marshal(const Dyn& value) const override;
  std::string Name() const override { return "xml"; }
  Error Unmarshal(std::string_view data, encoding::Target target) const override;
};

extern codec* const DefaultCodec;

// How deep elements nest, for the writer and the reader alike: a value that would be written
// deeper is refused, and so is a document whose elements nest deeper.
inline constexpr int kMaxDepth = 1000;

[[nodiscard]] std::pair<std::string, Error> Marshal(const Dyn& value);
Error Unmarshal(std::string_view data, encoding::Target target);

}  // namespace tarn::xml
