// Hostile MessagePack: decoding refuses or accepts without fault (sizes a message announces are
// bounded by its length), and what it accepts writes out and reads back to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/encoding/msgpack/msgpack.h"

namespace {

// Writes v and reads it back; the bytes written, or nothing when v can't be written.
std::optional<std::string> RoundTrip(const tarn::Dyn& v, tarn::Dyn* back) {
  auto [bytes, err] = tarn::msgpack::DefaultCodec->Marshal(v);
  if (err) return std::nullopt;
  if (tarn::Error e = tarn::msgpack::DefaultCodec->Unmarshal(bytes, back)) {
    std::fprintf(stderr, "own output refused: %s\n", e.Text().c_str());
    std::abort();
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tarn::Dyn v;
  if (tarn::msgpack::DefaultCodec->Unmarshal(in, &v)) return 0;
  tarn::Dyn back, again;
  auto once = RoundTrip(v, &back);
  if (!once) return 0;
  auto twice = RoundTrip(back, &again);
  if (!twice || twice != once) {
    std::fprintf(stderr, "round trip changed the bytes (%zu, %zu)\n", once->size(),
                 twice ? twice->size() : 0);
    std::abort();
  }
  return 0;
}
