// The process-wide codec registry. A cluster node takes its codec from it by name
// (etc.cluster.node.codec); Init fills it with the framework's six codecs.
#pragma once

#include <string>

#include "tarn/encoding/codec.h"

namespace tarn::encoding {

// Adds a codec under its Name(). No codec or an empty name ends the process (fatal); a name
// already taken is replaced after a warn line. Registered codecs live as long as the process.
void Register(const Codec* codec);

// The codec registered under name; an unknown name ends the process (fatal).
const Codec* Invoke(const std::string& name);

// Registers, in this order: json, proto, toml, xml, yaml, msgpack. Start-up calls it once the
// logger exists.
void Init();

}  // namespace tarn::encoding
