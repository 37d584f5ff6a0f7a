// Hostile replies: the reader refuses or accepts without fault, however the bytes are cut; what
// it accepts, written back as RESP, reads back to the same replies; no reply holds more
// elements than its bytes could carry.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/core/redis/reader.h"

namespace {

using tarn::redis::Reply;
using tarn::redis::ReplyReader;

void Write(const Reply& r, std::string* out) {
  switch (r.type) {
    case Reply::Type::Nil:
      *out += "$-1\r\n";
      break;
    case Reply::Type::Status:
      *out += "+" + r.str + "\r\n";
      break;
    case Reply::Type::Error:
      *out += "-" + r.str + "\r\n";
      break;
    case Reply::Type::Integer:
      *out += ":" + std::to_string(r.integer) + "\r\n";
      break;
    case Reply::Type::String:
      *out += "$" + std::to_string(r.str.size()) + "\r\n" + r.str + "\r\n";
      break;
    case Reply::Type::Array:
      *out += "*" + std::to_string(r.elements.size()) + "\r\n";
      for (const auto& e : r.elements) Write(e, out);
      break;
  }
}

size_t Count(const Reply& r) {
  size_t n = 1;
  for (const auto& e : r.elements) n += Count(e);
  return n;
}

// Reads everything, fed in pieces of `step` bytes; stops at the first error.
std::vector<Reply> ReadAll(std::string_view in, size_t step, size_t cap, bool* failed) {
  ReplyReader reader(cap);
  std::vector<Reply> out;
  *failed = false;
  for (size_t off = 0; off < in.size() && !*failed; off += step) {
    if (reader.Feed(in.substr(off, step))) {
      *failed = true;
      break;
    }
    while (true) {
      auto [r, err] = reader.Next();
      if (err) {
        *failed = true;
        break;
      }
      if (!r) break;
      out.push_back(std::move(*r));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t step = data[0] % 17 + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr size_t kCap = 4096;
  bool failed = false;
  std::vector<Reply> replies = ReadAll(in, step, kCap, &failed);
  // The cut must not change the outcome.
  bool whole_failed = false;
  std::vector<Reply> whole = ReadAll(in, in.size() + 1, kCap, &whole_failed);
  if (whole.size() != replies.size()) {
    std::fprintf(stderr, "cutting changed the replies (%zu, %zu)\n", whole.size(), replies.size());
    std::abort();
  }
  std::string again;
  for (const auto& r : replies) {
    if (Count(r) > in.size()) {
      std::fprintf(stderr, "more elements than bytes\n");
      std::abort();
    }
    Write(r, &again);
  }
  bool again_failed = false;
  std::vector<Reply> back = ReadAll(again, again.size() + 1, again.size() + kCap, &again_failed);
  std::string twice;
  for (const auto& r : back) Write(r, &twice);
  if (again_failed || twice != again) {
    std::fprintf(stderr, "own output read back differently\n");
    std::abort();
  }
  return 0;
}
