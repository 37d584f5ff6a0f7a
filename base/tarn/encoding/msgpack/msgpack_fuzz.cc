// Hostile MessagePack: decoding refuses or accepts without fault (sizes a message announces are
// bounded by its length), and what it accepts writes out and reads back to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarn/encoding/msgpack/msgpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tarn::Dyn v;
  if (tarn::msgpack::DefaultCodec->Unmarshal(in, &v)) return 0;
  auto [once, err] = tarn::msgpack::DefaultCodec->Marshal(v);
  if (err) return 0;
  tarn::Dyn back;
  if (tarn::Error e = tarn::msgpack::DefaultCodec->Unmarshal(once, &back)) {
    std::fprintf(stderr, "own output refused: %s\n", e.Text().c_str());
    std::abort();
  }
  auto [twice, err2] = tarn::msgpack::DefaultCodec->Marshal(back);
  if (err2 || twice != once) {
    std::fprintf(stderr, "round trip changed the bytes (%zu, %zu)\n", once.size(), twice.size());
    std::abort();
  }
  return 0;
}
