// The MessagePack codec ("msgpack").
//
// A record is written as a map from field name to value, never as an array of its fields. Only
// fields whose names begin with a capital letter take part; a `msgpack` tag may rename a field,
// leave it out ("-") or leave it out when empty ("omitempty"). Durations are integers of
// nanoseconds, time points the timestamp extension (-1), byte sequences bin.
//
// Into a generic Dyn a message decodes as maps (String keys where the key is text), lists, Int64
// (Uint64 above the signed range), Float32/Float64, text, bytes and time points. A typed variable
// is filled through the framework JSON reader (keys matched exactly or without regard to case).
// Every size a message announces is bounded by the message's own length.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "tarn/core/dyn/dyn.h"
#include "tarn/encoding/codec.h"
#include "tarn/errors/error.h"

namespace tarn::msgpack {

class codec final : public encoding::Codec {
 public:
  [[nodiscard]] std::pair<std::string, Error> Marshal(const Dyn& value) const override;
  std::string Name() const override { return "msgpack"; }
  Error Unmarshal(std::string_view data, encoding::Target target) const override;
};

extern codec* const DefaultCodec;

// How deep lists and maps nest (counting map keys as well as values), for the writer and the
// reader alike: a value nested deeper is neither written nor read.
inline constexpr int kMaxDepth = 1000;

}  // namespace tarn::msgpack
