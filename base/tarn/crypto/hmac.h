// HMAC under one key. The key is set up once; each message is run through a copy of the keyed
// state, so one HMAC serves any number of threads at once.
#pragma once

#include <string_view>

#include "tarn/crypto/crypto.h"

typedef struct evp_md_st EVP_MD;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace tarn::crypto {

class Hmac {
 public:
  // md is the digest (e.g. EVP_sha256()); an empty key is a key like any other.
  Hmac(const EVP_MD* md, ByteSpan key);
  ~Hmac();
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  // The MAC of data; an error only when the library fails.
  [[nodiscard]] std::pair<ByteVec, Error> Sum(ByteSpan data) const;

 private:
  EVP_MAC_CTX* keyed_ = nullptr;  // null when the set-up failed
};

}  // namespace tarn::crypto
