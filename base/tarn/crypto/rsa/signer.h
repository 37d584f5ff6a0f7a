// The RSA signer ("rsa"): RSASSA-PSS (salt as long as the digest), RSASSA-PKCS1-v1_5, or an
// HMAC keyed with hmacSalt, configured by etc.crypto.rsa.signer.*. Keys are PEM text or the path
// of a PEM file, parsed once at construction. The signer never fails to construct: a key problem
// is kept and returned by every call.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "tarn/core/hash/hash.h"
#include "tarn/core/lifetime/never_destroyed.h"
#include "tarn/crypto/crypto.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_st EVP_MD;

namespace tarn::crypto {
class Hmac;
}

namespace tarn::crypto::rsa {

class CtxPool;

using SignPadding = std::string;
TARN_NEVER_DESTROYED_INLINE(SignPadding, PSS, "PSS");
TARN_NEVER_DESTROYED_INLINE(SignPadding, PKCS, "PKCS");
TARN_NEVER_DESTROYED_INLINE(SignPadding, HMAC, "HMAC");

struct signerOptions {
  hash::Hash hash;
  SignPadding padding;
  std::string publicKey;
  std::string privateKey;
  std::string hmacSalt;
};

using SignerOption = std::function<void(signerOptions&)>;
SignerOption WithSignerHash(hash::Hash h);
SignerOption WithSignerPadding(SignPadding p);
SignerOption WithSignerPublicKey(std::string key);
SignerOption WithSignerPrivateKey(std::string key);
SignerOption WithSignerHMACSalt(std::string salt);

// The options from the settings: hash lower-cased, padding upper-cased.
signerOptions DefaultSignerOptions();

class Signer final : public crypto::Signer {
 public:
  explicit Signer(signerOptions opts);
  ~Signer() override;
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  std::string Name() const override { return "rsa"; }
  [[nodiscard]] std::pair<ByteVec, Error> Sign(ByteSpan data) const override;
  [[nodiscard]] std::pair<bool, Error> Verify(ByteSpan data, ByteSpan signature) const override;
  // The initialisation error, or null.
  Error Err() const { return err_; }

 private:
  Error err_;
  signerOptions opts_;
  EVP_PKEY* publicKey_ = nullptr;
  EVP_PKEY* privateKey_ = nullptr;
  EVP_MD* digest_ = nullptr;  // the hash, looked up once
  // Contexts prepared with padding, salt and digest; each signing one on a copy of the key of
  // its own, so that signers running at once share no key state.
  std::unique_ptr<CtxPool> signing_, verifying_;
  std::unique_ptr<crypto::Hmac> hmac_;
};

std::shared_ptr<Signer> NewSigner(std::initializer_list<SignerOption> opts = {});

// Key loading, shared with whoever needs the same PEM rules.
// The PEM text of a setting: the file it names when it names a regular file, else itself.
[[nodiscard]] std::pair<std::string, Error> LoadKeyText(const std::string& text);
// PKCS #1, else PKIX; the key must be RSA. The caller frees the key.
[[nodiscard]] std::pair<EVP_PKEY*, Error> ParsePublicKey(const std::string& text);
// PKCS #8 (RSA only), else PKCS #1. The caller frees the key.
[[nodiscard]] std::pair<EVP_PKEY*, Error> ParsePrivateKey(const std::string& text);

}  // namespace tarn::crypto::rsa
