// Hostile TOML: decoding refuses or accepts without fault, and what it accepts writes out and reads
// back, the second writing equal to the first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarn/encoding/toml/toml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tarn::Dyn v;
  if (tarn::toml::Unmarshal(in, &v)) return 0;
  auto [once, err] = tarn::toml::Marshal(v);
  if (err) return 0;
  tarn::Dyn back;
  if (tarn::Error e = tarn::toml::Unmarshal(once, &back)) {
    std::fprintf(stderr, "own output refused: %s\n---\n%s---\n", e.Text().c_str(), once.c_str());
    std::abort();
  }
  auto [twice, err2] = tarn::toml::Marshal(back);
  if (err2 || twice != once) {
    std::fprintf(stderr, "round trip changed the text\n---\n%s---\n%s---\n", once.c_str(), twice.c_str());
    std::abort();
  }
  return 0;
}
