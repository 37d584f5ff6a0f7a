#include "tarn/utils/xbox/xbox.h"

#include "tarn/errors/teardown.h"
#include "tarn/utils/xout/xout.h"

namespace tarn::xbox {
namespace {

constexpr std::string_view kDash = "\u2500";

void Dashes(std::string& out, size_t n) {
  for (size_t i = 0; i < n; ++i) out += kDash;
}

}  // namespace

size_t Width(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;  // continuation bytes are not characters
  return n;
}

std::string Box(std::string_view name, std::span<const std::string> infos) {
  std::string out;
  const size_t w = Width(name) + 2;
  const size_t left = w < kWidth ? (kWidth - w) / 2 : 0;
  const size_t right = w < kWidth ? kWidth - w - left : 0;
  out += "\u250c";
  Dashes(out, left);
  out += name;
  Dashes(out, right);
  out += "\u2510\n";
  for (const std::string& info : infos) {
    out += "| ";
    out += info;
    const size_t used = 2 + Width(info);
    if (used < kWidth - 1) out.append(kWidth - 1 - used, ' ');
    out += "|\n";
  }
  out += "\u2514";
  Dashes(out, kWidth - 2);
  out += "\u2518\n";
  return out;
}

void PrintBoxInfo(std::string_view name, std::span<const std::string> infos) {
  // One write, so boxes printed from two threads never interleave line by line; bounded like
  // the console log's, so an output nobody reads never holds the start. A box it does not take
  // is lost.
  IgnoreBestEffort(xout::Stdout().Write(Box(name, infos)));
}

}  // namespace tarn::xbox
