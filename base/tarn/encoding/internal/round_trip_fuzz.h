// The fuzz check shared by the text codecs: decoding hostile text refuses or accepts without
// fault, and what it accepts writes out and reads back, the second writing equal to the first.
// Texts that are not UTF-8 come back with replacement characters, so for them the second writing
// need only be stable itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/core/dyn/dyn.h"
#include "tarn/encoding/internal/utf8.h"
#include "tarn/errors/error.h"

namespace tarn::encoding::internal {

// marshal(const Dyn&) -> (text, Error); unmarshal(std::string_view, Dyn*) -> Error. Aborts with
// both writings on stderr when the check fails.
template <class Marshal, class Unmarshal>
int FuzzTextRoundTrip(const uint8_t* data, size_t size, Marshal marshal, Unmarshal unmarshal) {
  // Writes v and reads it back; the text written, or nothing when v can't be written.
  auto roundTrip = [&](const Dyn& v, Dyn* back) -> std::optional<std::string> {
    auto [text, err] = marshal(v);
    if (err) return std::nullopt;
    if (Error e = unmarshal(text, back)) {
      std::fprintf(stderr, "own output refused: %s\n---\n%s---\n", e.Text().c_str(), text.c_str());
      std::abort();
    }
    return text;
  };
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Dyn v;
  if (unmarshal(in, &v)) return 0;
  Dyn back, again;
  auto once = roundTrip(v, &back);
  if (!once) return 0;
  auto twice = roundTrip(back, &again);
  std::optional<std::string> expect = once;
  if (!ValidUtf8(in)) expect = roundTrip(again, &v);
  if (!twice || twice != expect) {
    std::fprintf(stderr, "round trip changed the text\n---\n%s---\n%s---\n", once->c_str(),
                 twice ? twice->c_str() : "(refused)");
    std::abort();
  }
  return 0;
}

}  // namespace tarn::encoding::internal
