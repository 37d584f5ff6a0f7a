// The reply reader: hiredis's RESP parser building our Reply tree. Every size a server announces
// is bounded by what can still arrive within the reply cap: an array header may not promise more
// elements than the bytes left could hold, and elements are stored as they arrive, so memory
// follows the bytes received rather than the counts announced.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "tarn/core/redis/redis.h"

namespace tarn::redis {

class ReplyReader {
 public:
  // Redis's largest bulk (512 MiB) and room for framing.
  static constexpr size_t kDefaultMaxReply = (512u << 20) + (1u << 20);

  explicit ReplyReader(size_t maxReply = kDefaultMaxReply);
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Hands received bytes to the parser.
  Error Feed(std::string_view data);
  // The next complete reply, nothing when more bytes are needed, or an error: a protocol error,
  // or a reply past the cap, whole or not yet (the reader is unusable afterwards).
  [[nodiscard]] std::pair<std::optional<Reply>, Error> Next();

 private:
  friend struct ReaderHooks;
  // Bytes the parser has consumed in total.
  size_t Consumed() const;

  void* reader_;  // redisReader
  size_t max_reply_;
  size_t fed_ = 0;          // bytes fed in total
  size_t reply_start_ = 0;  // consumed count where the current reply began
  bool too_many_ = false;   // an array header promised more than can arrive
};

}  // namespace tarn::redis
