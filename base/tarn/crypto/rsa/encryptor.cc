/*
 * Splits data into blocks, runs RSA on each and joins the results. The constructor normalises the
 * options, loads both keys, settles the block size and prepares one context pool per direction; a
 * problem on the way is kept in err_, which Encrypt and Decrypt return before touching a pool.
 * Each call leases one context and uses it for all its blocks. OAEP padding is left to OpenSSL,
 * while PKCS #1 v1.5 blocks are padded here for encryption and unpadded by OpenSSL on decryption.
 */
#include "tarn/crypto/rsa/encryptor.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "tarn/crypto/crypto.h"
#include "tarn/crypto/rsa/ctx_pool.h"
#include "tarn/crypto/rsa/signer.h"
#include "tarn/errors/errors.h"
#include "tarn/etc/read_into.h"

namespace tarn::crypto::rsa {

namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Error OpenSSLError(const char* what) {
  // Takes the oldest queued error, then empties the thread's queue so that leftovers cannot show
  // up in a later message. With nothing queued the text is just the prefix and what.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = {0};
  if (e != 0) ERR_error_string_n(e, buf, sizeof(buf));
  return errors::New(std::string("crypto/rsa: ") + what + (e != 0 ? std::string(": ") + buf : ""));
}

// Lets the pool builders return early without leaking; release() hands a finished context to the
// pool.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// etc.crypto.rsa.encryptor.*, as written; the options take them normalised.
struct encryptorSettings {
  std::string hash;
  std::string padding;
  std::string label;
  int64_t blockSize = 0;
  std::string publicKey;
  std::string privateKey;
};
TARN_RECORD(encryptorSettings,
            TARN_FIELD(hash, R"(etc:"hash,oneof=sha1|sha224|sha256|sha384|sha512,anycase")"),
            TARN_FIELD(padding, R"(etc:"padding,oneof=OAEP|PKCS,anycase")"),
            TARN_FIELD(label, R"(etc:"label")"), TARN_FIELD(blockSize, R"(etc:"blockSize")"),
            TARN_FIELD(publicKey, R"(etc:"publicKey")"),
            TARN_FIELD(privateKey, R"(etc:"privateKey")"))

}  // namespace

EncryptorOption WithEncryptorHash(hash::Hash h) {
  return [h = std::move(h)](encryptorOptions& o) { o.hash = h; };
}
EncryptorOption WithEncryptorPadding(std::string p) {
  // Upper-cased because oaep() compares exactly.
  return [p = std::move(p)](encryptorOptions& o) { o.padding = Upper(p); };
}
EncryptorOption WithEncryptorLabel(std::string label) {
  return [l = std::move(label)](encryptorOptions& o) { o.label = l; };
}
EncryptorOption WithEncryptorBlockSize(int64_t n) {
  return [n](encryptorOptions& o) { o.blockSize = n; };
}
EncryptorOption WithEncryptorPublicKey(std::string key) {
  return [k = std::move(key)](encryptorOptions& o) { o.publicKey = k; };
}
EncryptorOption WithEncryptorPrivateKey(std::string key) {
  return [k = std::move(key)](encryptorOptions& o) { o.privateKey = k; };
}

encryptorOptions DefaultEncryptorOptions() {
  encryptorSettings s;
  etc::ReadInto("etc.crypto.rsa.encryptor", &s);
  encryptorOptions o;
  o.hash = hash::Hash(Lower(s.hash));
  o.padding = Upper(s.padding);
  o.label = std::move(s.label);
  o.blockSize = s.blockSize;
  o.publicKey = std::move(s.publicKey);
  o.privateKey = std::move(s.privateKey);
  return o;
}

// Relies on the constructor having upper-cased the padding. Any other value, the empty one
// included, selects PKCS #1 v1.5.
bool Encryptor::oaep() const { return opts_.padding == "OAEP"; }

// Sets padding, digests and label on an initialised context; null means success. Decryption uses
// it for both paddings, encryption for OAEP alone. One hash serves both OAEP and its mask
// generation, so the other side must use it for both as well.
Error Encryptor::Configure(EVP_PKEY_CTX* ctx) const {
  if (!oaep()) {
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 ? nullptr
                                                                    : OpenSSLError("padding");
  }
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, opts_.hash.MD()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, opts_.hash.MD()) <= 0) {
    return OpenSSLError("oaep");
  }
  if (opts_.label.empty()) return nullptr;
  // OpenSSL takes ownership of the label buffer.
  auto* l = static_cast<unsigned char*>(OPENSSL_malloc(opts_.label.size()));
  if (l == nullptr) return OpenSSLError("label");
  std::memcpy(l, opts_.label.data(), opts_.label.size());
  // Ownership passes only when this call succeeds, so on failure the buffer is still ours to free.
  if (EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, l, static_cast<int>(opts_.label.size())) <= 0) {
    OPENSSL_free(l);
    return OpenSSLError("label");
  }
  return nullptr;
}

Encryptor::Encryptor(encryptorOptions opts) : opts_(std::move(opts)) {
  // Normalised before the first use of oaep() and the hash size below, so options filled in
  // directly behave like those from the settings.
  opts_.hash = hash::Hash(Lower(opts_.hash.String()));
  opts_.padding = Upper(opts_.padding);
  auto [pub, perr] = ParsePublicKey(opts_.publicKey);
  if (perr) {
    err_ = perr;
    return;
  }
  // Stored before the private key is parsed, so the destructor frees it even if that step fails.
  publicKey_ = pub;
  auto [priv, kerr] = ParsePrivateKey(opts_.privateKey);
  if (kerr) {
    err_ = kerr;
    return;
  }
  privateKey_ = priv;
  // k is the key size in whole bytes, 256 for 2048 bits. PKCS #1 v1.5 spends 11 of them, leaving
  // 245; OAEP spends two hash lengths and 2, so SHA-256 leaves 256 - 64 - 2 = 190.
  const int64_t k = (EVP_PKEY_get_bits(publicKey_) + 7) / 8;
  const int64_t limit = oaep() ? k - 2 * static_cast<int64_t>(opts_.hash.Size()) - 2 : k - 11;
  if (opts_.blockSize <= 0) {
    blockSize_ = limit;
  } else if (opts_.blockSize > limit) {
    err_ = errors::New("block message too long for RSA public key size");
  } else {
    blockSize_ = opts_.blockSize;
  }
  // A small key can leave no room at all: 1024 bits with SHA-512 gives 128 - 128 - 2 = -2.
  if (!err_ && blockSize_ <= 0)
    err_ = errors::New("block message too long for RSA public key size");
  if (err_) return;
  // The builder captures this, so the object must stay where it is while the pool lives; the
  // deleted copy operations ensure that.
  encrypting_ = std::make_unique<CtxPool>([this]() -> EVP_PKEY_CTX* {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, publicKey_, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0) return nullptr;
    // PKCS #1 v1.5 blocks are padded here (see Pad) and go through the bare RSA operation.
    if (oaep() ? Configure(ctx.get()) != nullptr
               : EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0) {
      return nullptr;
    }
    return ctx.release();
  });
  decrypting_ = std::make_unique<CtxPool>([this]() -> EVP_PKEY_CTX* {
    // Each decryption context gets its own copy of the private key, so calls running at once do
    // not meet in one key object.
    EVP_PKEY* own = EVP_PKEY_dup(privateKey_);
    if (!own) return nullptr;
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    EVP_PKEY_free(own);  // the context keeps it
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || Configure(ctx.get())) return nullptr;
    return ctx.release();
  });
}

Encryptor::~Encryptor() {
  // The pools go before the keys their builders read. After a failed construction the pools and
  // keys may be null, which reset and EVP_PKEY_free accept.
  encrypting_.reset();
  decrypting_.reset();
  EVP_PKEY_free(publicKey_);
  EVP_PKEY_free(privateKey_);
}

namespace {

// The encryption block of PKCS #1 v1.5 (type 2) for message m in k bytes: 00 02, at least eight
// random bytes none of them zero, 00, m. Its random bytes come from the thread's buffered source:
// the library's own padding draws once per block and again for every zero byte it replaces.
Error Pad(ByteSpan m, std::span<uint8_t> block) {
  const size_t k = block.size();
  if (m.size() + 11 > k) return errors::New("crypto/rsa: encryption error");
  // For 16 bytes in a 256-byte block the padding is 237 bytes at 2 to 238, the zero separator sits
  // at 239 and the message starts at 240.
  const std::span<uint8_t> ps = block.subspan(2, k - m.size() - 3);
  block[0] = 0x00;
  block[1] = 0x02;
  if (Error err = FillRandom(ps)) return err;
  // The first zero after the header ends the padding, so a zero inside it would shift the message
  // start. Such bytes are redrawn one at a time until non-zero.
  for (uint8_t& b : ps) {
    while (b == 0) {
      if (Error err = FillRandom(std::span<uint8_t>(&b, 1))) return err;
    }
  }
  block[k - m.size() - 1] = 0x00;
  std::memcpy(block.data() + k - m.size(), m.data(), m.size());
  return nullptr;
}

}  // namespace

std::pair<ByteVec, Error> Encryptor::Encrypt(ByteSpan data) const {
  if (err_) return {{}, err_};
  ByteVec out;
  if (data.empty()) return {out, nullptr};
  const size_t bs = static_cast<size_t>(blockSize_);
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(publicKey_));
  // Rounded up: 300 bytes in blocks of 245 make two blocks, 245 and 55, and 512 bytes of output.
  const size_t blocks = (data.size() + bs - 1) / bs;
  out.resize(blocks * k);
  size_t written = 0;
  CtxPool::Lease ctx = encrypting_->Take();
  if (!ctx) return {{}, OpenSSLError("encrypt init")};
  // Scratch block for our own padding; it stays empty for OAEP.
  ByteVec padded(oaep() ? 0 : k);
  for (size_t i = 0; i < blocks; ++i) {
    const size_t from = i * bs;
    const size_t len = std::min(bs, data.size() - from);
    ByteSpan in = data.subspan(from, len);
    if (!oaep()) {
      if (Error err = Pad(in, padded)) {
        OPENSSL_cleanse(padded.data(), padded.size());
        return {{}, err};
      }
      in = padded;
    }
    size_t outLen = k;
    const int ok = EVP_PKEY_encrypt(ctx.get(), out.data() + written, &outLen, in.data(), in.size());
    // The padded block holds plaintext, so it is wiped whether or not the encryption worked.
    if (!padded.empty()) OPENSSL_cleanse(padded.data(), padded.size());
    if (ok <= 0) {
      ctx.Discard();
      return {{}, OpenSSLError("encryption error")};
    }
    written += outLen;
  }
  out.resize(written);
  return {out, nullptr};
}

std::pair<ByteVec, Error> Encryptor::Decrypt(ByteSpan data) const {
  if (err_) return {{}, err_};
  ByteVec out;
  if (data.empty()) return {out, nullptr};
  const size_t k = static_cast<size_t>(EVP_PKEY_get_size(privateKey_));
  // Ciphertext is cut by key size, not by blockSize_, so the sender may have used another
  // plaintext block size. A short tail still counts as a block: 300 bytes become 256 and 44, and
  // the second one fails.
  const size_t blocks = (data.size() + k - 1) / k;
  ByteVec block(k);
  CtxPool::Lease ctx = decrypting_->Take();
  if (!ctx) return {{}, OpenSSLError("decrypt init")};
  for (size_t i = 0; i < blocks; ++i) {
    const size_t from = i * k;
    const size_t len = std::min(k, data.size() - from);
    // Set anew for each block: the call reads it as the room available and overwrites it with the
    // plaintext length.
    size_t outLen = block.size();
    if (EVP_PKEY_decrypt(ctx.get(), block.data(), &outLen, data.data() + from, len) <= 0) {
      ctx.Discard();
      return {{}, OpenSSLError("decryption error")};
    }
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(outLen));
  }
  return {out, nullptr};
}

std::shared_ptr<Encryptor> NewEncryptor(std::initializer_list<EncryptorOption> opts) {
  encryptorOptions o = DefaultEncryptorOptions();
  // Applied in order over the settings, so a later option wins; empty functions are skipped. Key
  // problems do not show here, only through Err() or the first call.
  for (const auto& f : opts) {
    if (f) f(o);
  }
  return std::make_shared<Encryptor>(std::move(o));
}

}  // namespace tarn::crypto::rsa
