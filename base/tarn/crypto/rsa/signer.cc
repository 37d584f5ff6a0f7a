/*
 * Signs data and checks signatures with RSA or, under HMAC padding, with a keyed hash. Options
 * start from the settings and are then changed by the caller's overrides. Construction does the
 * slow work once: it parses both keys, fetches the digest and sets up two pools of OpenSSL
 * contexts. Sign and Verify then hash the data, lease a context and run the key operation on it,
 * so calls running at once work on separate contexts. OpenSSL's per-thread error queue is cleared
 * after parsing and after failures, which keeps stale entries from confusing later OpenSSL calls
 * on that thread.
 */
#include "tarn/crypto/rsa/signer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "tarn/crypto/hmac.h"
#include "tarn/crypto/rsa/ctx_pool.h"
#include "tarn/errors/errors.h"
#include "tarn/etc/read_into.h"
#include "tarn/log/log.h"
#include "tarn/utils/xfile/xfile.h"

namespace tarn::crypto::rsa {
namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The DER bytes of the first PEM block in text, or empty when there is none.
std::vector<uint8_t> FirstPemBlock(const std::string& text) {
  // PEM_read_bio skips text before the BEGIN line. The block's label is ignored, so callers find
  // the key format by trying decoders on the bytes. The header is dropped unread too: an encrypted
  // block stays encrypted.
  std::vector<uint8_t> der;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return der;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) == 1 && len > 0) {
    der.assign(data, data + len);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  ERR_clear_error();
  return der;
}

// A key restricted to PSS has an id of its own, EVP_PKEY_RSA_PSS, and is refused here.
bool IsRSA(EVP_PKEY* k) { return EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA; }

// What a public-key setting may show in a log line: never private key material.
std::string Printable(const std::string& setting) {
  // Matching this substring catches both the "PRIVATE KEY" and the "RSA PRIVATE KEY" labels; a
  // path or a public key is shown unchanged.
  if (setting.find("PRIVATE KEY") != std::string::npos) return "<redacted>";
  return setting;
}

// Builds a context ready for repeated signing or verifying, or null when a step fails. The init
// call must come first, because OpenSSL accepts the parameters only on an initialised context.
// Padding other than exactly PKCS selects PSS.
PkeyCtx SignCtx(EVP_PKEY* key, const signerOptions& o, bool sign) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx) return nullptr;
  if ((sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_verify_init(ctx.get())) != 1) return nullptr;
  const EVP_MD* md = o.hash.MD();
  if (o.padding == PKCS) {
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) return nullptr;
  } else {
    // Salt length and MGF1 digest are accepted only once PSS padding is set, hence the order. With
    // SHA-256 the salt is 32 bytes, and a verifier must expect the same length.
    if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) != 1) {
      return nullptr;
    }
  }
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) return nullptr;
  return ctx;
}

// etc.crypto.rsa.signer.*, as written; the options take them normalised.
struct signerSettings {
  std::string hash;
  std::string padding;
  std::string publicKey;
  std::string privateKey;
  std::string hmacSalt;
};
TARN_RECORD(signerSettings,
            TARN_FIELD(hash, R"(etc:"hash,oneof=sha1|sha224|sha256|sha384|sha512,anycase")"),
            TARN_FIELD(padding, R"(etc:"padding,oneof=PSS|PKCS|HMAC,anycase")"),
            TARN_FIELD(publicKey, R"(etc:"publicKey")"),
            TARN_FIELD(privateKey, R"(etc:"privateKey")"),
            TARN_FIELD(hmacSalt, R"(etc:"hmacSalt")"))

}  // namespace

// The options capture their argument by value, so they may outlive it. They store it as given:
// only the settings have their letter case normalised.
SignerOption WithSignerHash(hash::Hash h) {
  return [h](signerOptions& o) { o.hash = h; };
}
SignerOption WithSignerPadding(SignPadding p) {
  return [p](signerOptions& o) { o.padding = p; };
}
SignerOption WithSignerPublicKey(std::string key) {
  return [key](signerOptions& o) { o.publicKey = key; };
}
SignerOption WithSignerPrivateKey(std::string key) {
  return [key](signerOptions& o) { o.privateKey = key; };
}
SignerOption WithSignerHMACSalt(std::string salt) {
  return [salt](signerOptions& o) { o.hmacSalt = salt; };
}

signerOptions DefaultSignerOptions() {
  signerSettings s;
  etc::ReadInto("etc.crypto.rsa.signer", &s);
  signerOptions o;
  // The case is fixed here because padding is later compared exactly: "hmac" becomes "HMAC",
  // "SHA512" becomes "sha512".
  o.hash = hash::Hash(Lower(s.hash));
  o.padding = Upper(s.padding);
  o.publicKey = std::move(s.publicKey);
  o.privateKey = std::move(s.privateKey);
  o.hmacSalt = std::move(s.hmacSalt);
  return o;
}

std::pair<std::string, Error> LoadKeyText(const std::string& text) {
  struct stat st;
  // Text of 4096 bytes or more is not tried as a path. A path that does not exist falls through
  // and is returned as text, so it fails later for having no PEM block. Only directories are
  // excluded: a socket reaches ReadFile and gives its open error.
  if (!text.empty() && text.size() < 4096 && ::stat(text.c_str(), &st) == 0 &&
      !S_ISDIR(st.st_mode)) {
    return xfile::ReadFile(text);  // its error says which step failed and why
  }
  return {text, nullptr};
}

std::pair<EVP_PKEY*, Error> ParsePublicKey(const std::string& setting) {
  auto [text, err] = LoadKeyText(setting);
  if (err) {
    log::Errorf("load public key failed: %v", err);
    return {nullptr, err};
  }
  std::vector<uint8_t> der = FirstPemBlock(text);
  if (der.empty()) return {nullptr, errors::ErrInvalidPublicKey};
  const unsigned char* p = der.data();
  EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  if (!key) {
    // The decoder takes p by address and may move it, so the second attempt starts again from the
    // first byte.
    p = der.data();
    key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  }
  ERR_clear_error();
  if (!key) return {nullptr, NewTextError("x509: failed to parse public key")};
  if (!IsRSA(key)) {
    EVP_PKEY_free(key);
    return {nullptr, NewTextError("x509: public key is not an RSA key")};
  }
  return {key, nullptr};
}

std::pair<EVP_PKEY*, Error> ParsePrivateKey(const std::string& setting) {
  auto [text, err] = LoadKeyText(setting);
  if (err) {
    log::Errorf("load private key failed: %v", err);
    return {nullptr, err};
  }
  std::vector<uint8_t> der = FirstPemBlock(text);
  if (der.empty()) return {nullptr, errors::ErrInvalidPrivateKey};
  EVP_PKEY* key = nullptr;
  const unsigned char* p = der.data();
  if (PKCS8_PRIV_KEY_INFO* info =
          d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()))) {
    key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    // PKCS #8 can carry other key types. An EC key decodes here, is dropped, and then fails the
    // PKCS #1 attempt below, ending in the parse error.
    if (key && !IsRSA(key)) {
      EVP_PKEY_free(key);
      key = nullptr;
    }
  }
  if (!key) {
    p = der.data();
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  }
  ERR_clear_error();
  if (!key) return {nullptr, NewTextError("x509: failed to parse private key")};
  return {key, nullptr};
}

CtxPool::~CtxPool() {
  // Frees idle contexts only; a leased one is not in free_.
  for (EVP_PKEY_CTX* c : free_) EVP_PKEY_CTX_free(c);
}

// Reuses the most recently returned context, or makes one when none is idle. make_ runs after the
// lock is released, so copying a key does not hold up other threads. The lease is empty when make_
// returns null.
CtxPool::Lease CtxPool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      EVP_PKEY_CTX* c = free_.back();
      free_.pop_back();
      return Lease(this, c);
    }
  }
  return Lease(this, make_());
}

void CtxPool::Give(EVP_PKEY_CTX* ctx) {
  std::lock_guard lock(mu_);
  free_.push_back(ctx);
}

void CtxPool::Lease::Discard() {
  EVP_PKEY_CTX_free(ctx_);
  ctx_ = nullptr;
}

Signer::Signer(signerOptions opts) : opts_(std::move(opts)) {
  // HMAC needs neither key, yet both are still parsed below, and a key error makes an HMAC signer
  // fail as well.
  if (opts_.padding == HMAC) {
    hmac_ = std::make_unique<crypto::Hmac>(
        opts_.hash.MD(),
        ByteSpan(reinterpret_cast<const uint8_t*>(opts_.hmacSalt.data()), opts_.hmacSalt.size()));
  }
  auto [pub, perr] = ParsePublicKey(opts_.publicKey);
  if (perr) {
    err_ = perr;
    log::Errorf("parse public key failed: %v, publicKey=%s", perr, Printable(opts_.publicKey));
    // The private key is not looked at after this, so privateKey_ and the pools stay null.
    return;
  }
  publicKey_ = pub;
  auto [priv, kerr] = ParsePrivateKey(opts_.privateKey);
  privateKey_ = priv;
  err_ = kerr;
  if (!err_ && opts_.padding != HMAC) {
    // Fetching once spares each hash the provider lookup. A null result is allowed: Digest then
    // uses hash.Sum.
    digest_ = EVP_MD_fetch(nullptr, EVP_MD_get0_name(opts_.hash.MD()), nullptr);
    // The pools call these lambdas later, through this, so the Signer must stay at its address;
    // copying it is deleted.
    signing_ = std::make_unique<CtxPool>([this]() -> EVP_PKEY_CTX* {
      EVP_PKEY* own = EVP_PKEY_dup(privateKey_);
      if (!own) return nullptr;
      PkeyCtx ctx = SignCtx(own, opts_, true);
      EVP_PKEY_free(own);  // the context keeps it
      return ctx.release();
    });
    verifying_ =
        std::make_unique<CtxPool>([this] { return SignCtx(publicKey_, opts_, false).release(); });
    ERR_clear_error();
  }
}

Signer::~Signer() {
  // After a key error some of these are still null, which each of these calls accepts.
  signing_.reset();
  verifying_.reset();
  EVP_MD_free(digest_);
  EVP_PKEY_free(publicKey_);
  EVP_PKEY_free(privateKey_);
}

namespace {

// Uses the fetched digest when there is one and falls back to hash.Sum if it is null or fails. The
// buffer starts at OpenSSL's largest digest size and is cut to the real one, 32 bytes for SHA-256.
ByteVec Digest(const EVP_MD* md, const hash::Hash& hash, ByteSpan data) {
  if (!md) return hash.Sum(data);
  ByteVec out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) {
    ERR_clear_error();
    return hash.Sum(data);
  }
  out.resize(n);
  return out;
}

}  // namespace

std::pair<ByteVec, Error> Signer::Sign(ByteSpan data) const {
  if (err_) return {ByteVec(), err_};
  if (hmac_) return hmac_->Sum(data);
  ByteVec digest = Digest(digest_, opts_.hash, data);
  CtxPool::Lease ctx = signing_->Take();
  size_t n = 0;
  // The first call, with a null buffer, only asks for the largest signature size: 256 bytes for a
  // 2048-bit key. The second one signs and sets n to the length written.
  if (!ctx || EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()) != 1) {
    ERR_clear_error();
    if (ctx) ctx.Discard();
    return {ByteVec(), NewTextError("crypto/rsa: signing failed")};
  }
  ByteVec sig(n);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, digest.data(), digest.size()) != 1) {
    ERR_clear_error();
    // A context that failed is freed, not kept for another call.
    ctx.Discard();
    return {ByteVec(), NewTextError("crypto/rsa: signing failed")};
  }
  sig.resize(n);
  return {std::move(sig), nullptr};
}

std::pair<bool, Error> Signer::Verify(ByteSpan data, ByteSpan signature) const {
  if (err_) return {false, err_};
  if (hmac_) {
    auto [mac, err] = hmac_->Sum(data);
    if (err) return {false, err};
    // The length test comes first so that the comparison cannot read past a short signature.
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how
    // much of a guess matched.
    bool same = mac.size() == signature.size() &&
                CRYPTO_memcmp(mac.data(), signature.data(), mac.size()) == 0;
    return {same, nullptr};
  }
  ByteVec digest = Digest(digest_, opts_.hash, data);
  CtxPool::Lease ctx = verifying_->Take();
  if (!ctx) {
    ERR_clear_error();
    return {false, NewTextError("crypto/rsa: verification setup failed")};
  }
  // Any refusal of the signature itself (wrong bytes, wrong length) is a plain "no".
  int ok =
      EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size());
  ERR_clear_error();
  return {ok == 1, nullptr};
}

std::shared_ptr<Signer> NewSigner(std::initializer_list<SignerOption> opts) {
  signerOptions o = DefaultSignerOptions();
  // Applied in order over the settings, so the last option for a field wins.
  for (const SignerOption& opt : opts) opt(o);
  return std::make_shared<Signer>(std::move(o));
}

}  // namespace tarn::crypto::rsa
