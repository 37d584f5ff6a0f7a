/*
 * Maps a hash name to an OpenSSL digest and runs it over bytes, in one call or in pieces. Size,
 * Sum and New all go through MD, so they agree on the function for a name. A State takes its Write
 * calls first and then a single Sum.
 */
#include "tarn/core/hash/hash.h"

#include <openssl/evp.h>

namespace tarn::hash {

const EVP_MD* Hash::MD() const {
  if (name_ == SHA1) return EVP_sha1();
  if (name_ == SHA224) return EVP_sha224();
  if (name_ == SHA384) return EVP_sha384();
  if (name_ == SHA512) return EVP_sha512();
  return EVP_sha256();
}

size_t Hash::Size() const { return static_cast<size_t>(EVP_MD_get_size(MD())); }

std::unique_ptr<State> Hash::New() const { return std::make_unique<State>(MD()); }

std::vector<uint8_t> Hash::Sum(std::span<const uint8_t> data) const {
  // Room for the largest digest; n receives the real length, 20 for sha1, and the rest is cut off.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, MD(), nullptr);
  out.resize(n);
  return out;
}

State::State(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md, nullptr); }
State::~State() { EVP_MD_CTX_free(ctx_); }
void State::Write(std::span<const uint8_t> data) {
  EVP_DigestUpdate(ctx_, data.data(), data.size());
}
std::vector<uint8_t> State::Sum() {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &n);
  out.resize(n);
  return out;
}

}  // namespace tarn::hash
