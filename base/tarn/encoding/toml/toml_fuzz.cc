// Hostile TOML: decoding refuses or accepts without fault, and what it accepts writes out and reads
// back, the second writing equal to the first. Texts that are not UTF-8 come back with
// replacement characters, so for them the second writing need only be stable itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/encoding/internal/utf8.h"
#include "tarn/encoding/toml/toml.h"

namespace {

// Writes v and reads it back; the text written, or nothing when v can't be written.
std::optional<std::string> RoundTrip(const tarn::Dyn& v, tarn::Dyn* back) {
  auto [text, err] = tarn::toml::Marshal(v);
  if (err) return std::nullopt;
  if (tarn::Error e = tarn::toml::Unmarshal(text, back)) {
    std::fprintf(stderr, "own output refused: %s\n---\n%s---\n", e.Text().c_str(), text.c_str());
    std::abort();
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tarn::Dyn v;
  if (tarn::toml::Unmarshal(in, &v)) return 0;
  tarn::Dyn back, again;
  auto once = RoundTrip(v, &back);
  if (!once) return 0;
  auto twice = RoundTrip(back, &again);
  std::optional<std::string> expect = once;
  if (!tarn::encoding::internal::ValidUtf8(in)) expect = RoundTrip(again, &v);
  if (!twice || twice != expect) {
    std::fprintf(stderr, "round trip changed the text\n---\n%s---\n%s---\n", once->c_str(),
                 twice ? twice->c_str() : "(refused)");
    std::abort();
  }
  return 0;
}
