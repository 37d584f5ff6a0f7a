/*
 * Turns three PEM files into an OpenSSL client context. The certificate and key are read and
 * parsed first, then the roots, and only then is a context made and filled; a failure on the way
 * returns a null Config with its error. OpenSSL's per-thread error queue is cleared after parsing
 * and on rejected pairs, so stale entries don't confuse later calls on the thread.
 */
#include "tarn/core/tls/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tarn/errors/errors.h"
#include "tarn/utils/xfile/xfile.h"

namespace tarn::tls {
namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The BIO reads the string's own bytes without copying them, so data must outlive it.
Bio MemBio(const std::string& data) {
  return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
}

// Every PEM certificate of the text, in order.
std::vector<X509Ptr> ReadCerts(const std::string& pem) {
  std::vector<X509Ptr> out;
  Bio bio = MemBio(pem);
  // The PEM reader passes over blocks of other types, so a file holding only a key gives an empty
  // list.
  while (bio) {
    X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!c) break;
    out.emplace_back(c, X509_free);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

}  // namespace

std::pair<Config, Error> MakeRedisTLSConfig(const std::string& certFile, const std::string& keyFile,
                                            const std::string& caFile) {
  auto [certPEM, cerr] = xfile::ReadFile(certFile);
  if (cerr) return {nullptr, cerr};
  auto [keyPEM, kerr] = xfile::ReadFile(keyFile);
  if (kerr) return {nullptr, kerr};
  std::vector<X509Ptr> chain = ReadCerts(certPEM);
  if (chain.empty()) {
    return {nullptr, NewTextError("tls: failed to find any PEM data in certificate input")};
  }
  Bio kbio = MemBio(keyPEM);
  KeyPtr key(kbio ? PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr) : nullptr,
             EVP_PKEY_free);
  ERR_clear_error();
  if (!key) return {nullptr, NewTextError("tls: failed to find any PEM data in key input")};

  // A key that parses but belongs to another certificate is noticed only further down, so a bad CA
  // file is reported ahead of that mismatch.
  auto [caPEM, aerr] = xfile::ReadFile(caFile);
  if (aerr) return {nullptr, aerr};
  std::vector<X509Ptr> roots = ReadCerts(caPEM);
  if (roots.empty()) return {nullptr, errors::ErrInvalidCertFile};

  Config ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return {nullptr, NewTextError("tls: cannot make a context")};
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx.get(), chain[0].get()) != 1) {
    ERR_clear_error();
    return {nullptr, NewTextError("tls: failed to parse certificate")};
  }
  // Entry 0 is the client's own certificate; the rest are sent along with it. With three in the
  // file, entries 1 and 2 are added here.
  for (size_t i = 1; i < chain.size(); ++i) {
    // The context takes ownership of extra chain certificates.
    if (SSL_CTX_add_extra_chain_cert(ctx.get(), chain[i].get()) == 1) chain[i].release();
  }
  // The certificate must already be set, as the key is checked against it.
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return {nullptr, NewTextError("tls: private key does not match public key")};
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  for (auto& c : roots) X509_STORE_add_cert(store, c.get());
  ERR_clear_error();  // a root listed twice is not a failure
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return {ctx, nullptr};
}

}  // namespace tarn::tls
