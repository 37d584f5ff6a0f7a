/*
 * Makes RSA key pairs as PEM text through in-memory OpenSSL BIOs and builds signers from such
 * text.
 */
#include "testing/fake_web/keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace fakeweb {
namespace {

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

KeyPair MakeKeyPair(int bits) {
  KeyPair out;
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  // A failed step shows as empty PEM strings, not as an error.
  if (key == nullptr) return out;
  BIO* pub = BIO_new(BIO_s_mem());
  BIO* priv = BIO_new(BIO_s_mem());
  if (pub && PEM_write_bio_PUBKEY(pub, key) == 1) out.publicPem = BioText(pub);
  // No cipher and no passphrase are passed, so the private key is written unencrypted.
  if (priv && PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    out.privatePem = BioText(priv);
  }
  // BIO_free accepts null, so a failed BIO_new needs no branch.
  BIO_free(pub);
  BIO_free(priv);
  EVP_PKEY_free(key);
  return out;
}

std::shared_ptr<tarn::crypto::rsa::Signer> MakeSigner(const std::string& publicPem,
                                                      const std::string& privatePem,
                                                      const std::string& padding,
                                                      const std::string& hash) {
  tarn::crypto::rsa::signerOptions o;
  o.hash = hash;
  o.padding = padding;
  o.publicKey = publicPem;
  o.privateKey = privatePem;
  return std::make_shared<tarn::crypto::rsa::Signer>(std::move(o));
}

}  // namespace fakeweb
