// Packing of the messages that go to clients: the node's codec, then its encryptor when there is
// one, then the client packet framing.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tarn/cluster/cluster.h"
#include "tarn/core/dyn/dyn.h"
#include "tarn/internal/link/options.h"

namespace tarn::link {

// Absent data: no bytes. Bytes pass as they are, never encrypted. Anything else is marshalled
// with the codec and, with encrypt set and an encryptor configured, encrypted.
[[nodiscard]] std::pair<std::vector<uint8_t>, Error> PackBuffer(const Options& opts,
                                                                const Dyn& data, bool encrypt);

// The whole client packet {Seq, Route, body} as one array.
[[nodiscard]] std::pair<std::vector<uint8_t>, Error> PackPacket(const Options& opts,
                                                                const cluster::Message& message,
                                                                bool encrypt);

// The same, shared (one packing for many sends).
[[nodiscard]] std::pair<std::shared_ptr<const std::vector<uint8_t>>, Error> PackFrame(
    const Options& opts, const cluster::Message& message, bool encrypt);

// The client packet as a chain owning its bytes.
[[nodiscard]] std::pair<BufferPtr, Error> PackMessage(const Options& opts,
                                                      const cluster::Message& message,
                                                      bool encrypt);

// A chain of its own over a copy of a packed frame, for one send of a fan-out: a chain can be
// nested in one frame only, so every send gets its own. The copy goes to a pooled block.
BufferPtr CopyFrame(buffer::ByteSpan frame);

}  // namespace tarn::link
