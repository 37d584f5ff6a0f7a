/*
 * Computes HMACs through OpenSSL's EVP_MAC interface: the constructor leaves either a keyed
 * context or null, and Sum turns that null into an error on each call.
 */
#include "tarn/crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace tarn::crypto {

Hmac::Hmac(const EVP_MD* md, ByteSpan key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac) keyed_ = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context holds its own reference
  if (keyed_) {
    // The digest is passed by name; length 0 makes the library measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                               OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
                           OSSL_PARAM_construct_end()};
    // An empty key still keys the MAC; give the library a valid pointer for it.
    static const unsigned char kEmpty = 0;
    if (EVP_MAC_init(keyed_, key.empty() ? &kEmpty : key.data(), key.size(), params) != 1) {
      EVP_MAC_CTX_free(keyed_);
      keyed_ = nullptr;
    }
  }
  ERR_clear_error();
}

Hmac::~Hmac() { EVP_MAC_CTX_free(keyed_); }

std::pair<ByteVec, Error> Hmac::Sum(ByteSpan data) const {
  EVP_MAC_CTX* ctx = keyed_ ? EVP_MAC_CTX_dup(keyed_) : nullptr;
  // Sized for the largest digest, then cut to the n bytes written: SHA-256 leaves 32.
  ByteVec out(EVP_MAX_MD_SIZE);
  size_t n = 0;
  bool ok = ctx && EVP_MAC_update(ctx, data.data(), data.size()) == 1 &&
            EVP_MAC_final(ctx, out.data(), &n, out.size()) == 1;
  // Reached on failure too; freeing a null context does nothing.
  EVP_MAC_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return {ByteVec(), NewTextError("crypto/hmac: failed")};
  }
  out.resize(n);
  return {std::move(out), nullptr};
}

}  // namespace tarn::crypto
