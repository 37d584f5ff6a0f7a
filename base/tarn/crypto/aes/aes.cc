/*
 * Encrypts and decrypts byte strings with OpenSSL's EVP interface in GCM or CBC mode. The options
 * are filled from the settings and then changed by the option setters; the Encryptor constructor
 * checks them, fetches the cipher and records the first problem in err_. Encrypt and Decrypt
 * return that error before anything else and otherwise pass to the method for the mode. Each of
 * those makes its own cipher context, so no cipher state carries over between calls.
 */
#include "tarn/crypto/aes/aes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "tarn/etc/read_into.h"

namespace tarn::crypto::aes {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kBlockSize = 16;

// Frees the context on every return path, including the early error returns.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

Error OpenSSLError(const char* what) {
  return NewTextError(std::string("aes: ") + what + " failed");
}

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// 0xFF when a == b, else 0, without branching on secret data.
uint8_t EqMask(uint8_t a, uint8_t b) {
  // Equal bytes give x = 0, and x - 1 wraps to all ones, so the result is 0xFF. Any difference
  // gives x from 1 to 255, and x - 1 then has nothing above its low 8 bits, so the shift leaves 0.
  unsigned x = static_cast<unsigned>(a ^ b);
  return static_cast<uint8_t>(((x - 1) >> 8) & 0xFF);
}
// 0xFF when a <= b (both below 256), else 0.
uint8_t LeMask(unsigned a, unsigned b) { return static_cast<uint8_t>(((a - b - 1) >> 8) & 0xFF); }

}  // namespace

Option WithMode(Mode mode) {
  // The stored mode is copied out, not moved, so one Option can be applied to several option sets.
  return [m = std::move(mode)](encryptorOptions& o) { o.mode = m; };
}
Option WithKey(ByteVec key) {
  return [k = std::move(key)](encryptorOptions& o) { o.key = k; };
}
Option WithIV(ByteVec iv) {
  return [v = std::move(iv)](encryptorOptions& o) { o.iv = v; };
}
Option WithNonce(ByteVec nonce) {
  return [v = std::move(nonce)](encryptorOptions& o) { o.nonce = v; };
}
Option WithTagSize(int size) {
  return [size](encryptorOptions& o) { o.tagSize = size; };
}

encryptorOptions DefaultOptions() {
  encryptorOptions o;
  etc::ReadInto("etc.crypto.aes.encryptor", &o);
  // Upper-casing is done only here. A setting of "cbc" therefore matches CBC, while a mode given
  // through WithMode must already be in upper case, because the constructor compares exactly.
  o.mode = Upper(o.mode);
  return o;
}

Encryptor::Encryptor(encryptorOptions opts) : opts_(std::move(opts)) {
  size_t n = opts_.key.size();
  if (n != 16 && n != 24 && n != 32) {
    err_ = NewTextError("aes key length must be 16, 24, or 32 bytes");
    return;
  }
  // The key length selects the algorithm name: 24 bytes give 192 bits and "AES-192-CBC" or
  // "AES-192-GCM".
  std::string bits = std::to_string(n * 8);
  if (opts_.mode == CBC) {
    // An empty IV is accepted, so a caller need not set one.
    if (!opts_.iv.empty() && opts_.iv.size() != kBlockSize) {
      err_ = NewTextError("cbc iv length must be 16 bytes");
      return;
    }
    cipher_ = EVP_CIPHER_fetch(nullptr, ("AES-" + bits + "-CBC").c_str(), nullptr);
    if (!cipher_) err_ = OpenSSLError("cipher fetch");
  } else if (opts_.mode == GCM) {
    cipher_ = EVP_CIPHER_fetch(nullptr, ("AES-" + bits + "-GCM").c_str(), nullptr);
    if (!cipher_) {
      err_ = OpenSSLError("cipher fetch");
    } else if (opts_.tagSize < 12 || opts_.tagSize > 16) {
      // The cipher is already fetched at this point; it stays in cipher_ and the destructor
      // releases it.
      err_ = NewTextError("gcm tag size must be between 12 and 16 bytes");
    }
  } else {
    err_ = NewTextError("unsupported aes mode");
  }
}

// cipher_ is still null when the constructor stopped early, and EVP_CIPHER_free does nothing for
// null.
Encryptor::~Encryptor() { EVP_CIPHER_free(cipher_); }

std::pair<ByteVec, Error> Encryptor::Encrypt(ByteSpan data) const {
  // This check keeps the mode methods from running with a null cipher_ or a key of the wrong
  // length.
  if (err_) return {ByteVec(), err_};
  if (opts_.mode == CBC) return EncryptCBC(data);
  if (opts_.mode == GCM) return EncryptGCM(data);
  return {ByteVec(), NewTextError("unsupported aes mode")};
}

std::pair<ByteVec, Error> Encryptor::Decrypt(ByteSpan data) const {
  if (err_) return {ByteVec(), err_};
  if (opts_.mode == CBC) return DecryptCBC(data);
  if (opts_.mode == GCM) return DecryptGCM(data);
  return {ByteVec(), NewTextError("unsupported aes mode")};
}

std::pair<ByteVec, Error> Encryptor::EncryptGCM(ByteSpan data) const {
  auto [nonce, rerr] = RandomBytes(kNonceSize);
  if (rerr) return {ByteVec(), rerr};
  // GCM does not pad, so the ciphertext is as long as the data: 5 bytes give 12 + 5 + 16 = 33.
  ByteVec out(kNonceSize + data.size() + kTagSize);
  std::memcpy(out.data(), nonce.data(), kNonceSize);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: the tag exists only once EVP_EncryptFinal_ex has run, and it is then
  // written directly behind the ciphertext.
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), cipher_, opts_.key.data(), nonce.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len, data.data(),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + kNonceSize + data.size()) != 1) {
    return {ByteVec(), OpenSSLError("gcm seal")};
  }
  return {std::move(out), nullptr};
}

std::pair<ByteVec, Error> Encryptor::DecryptGCM(ByteSpan data) const {
  if (data.size() < kNonceSize) return {ByteVec(), NewTextError("invalid gcm data: too short")};
  // Never destroyed, as every fixed error.
  static const Error& kOpen = *new Error(NewTextError("cipher: message authentication failed"));
  // Must come before the subtraction below, which is unsigned: 20 bytes minus 28 would wrap to a
  // huge length.
  if (data.size() < kNonceSize + kTagSize) return {ByteVec(), kOpen};
  size_t n = data.size() - kNonceSize - kTagSize;
  ByteVec out(n);
  // Copied because the control call takes a pointer to non-const data and the input is read-only.
  ByteVec tag(data.end() - kTagSize, data.end());
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag has to be set before EVP_DecryptFinal_ex, which compares it. Until that call succeeds
  // the bytes in out are unauthenticated, so they are returned only after it.
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), cipher_, opts_.key.data(), data.data(), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, data.data() + kNonceSize,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    return {ByteVec(), kOpen};
  }
  return {std::move(out), nullptr};
}

std::pair<ByteVec, Error> Encryptor::EncryptCBC(ByteSpan data) const {
  auto [iv, rerr] = RandomBytes(kBlockSize);
  if (rerr) return {ByteVec(), rerr};
  // From 1 to 16 and never 0: 5 bytes get 11 of padding, and a full 16 bytes get another whole
  // block, so the last byte can always be read as a pad length.
  size_t pad = kBlockSize - data.size() % kBlockSize;
  ByteVec plain(data.begin(), data.end());
  plain.insert(plain.end(), pad, static_cast<uint8_t>(pad));
  ByteVec out(kBlockSize + plain.size());
  std::memcpy(out.data(), iv.data(), kBlockSize);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // OpenSSL's own padding is switched off because plain is already padded; left on, it would add a
  // further block and overrun out.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher_, opts_.key.data(), iv.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kBlockSize, &len, plain.data(),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kBlockSize + len, &len) != 1) {
    return {ByteVec(), OpenSSLError("cbc encrypt")};
  }
  return {std::move(out), nullptr};
}

std::pair<ByteVec, Error> Encryptor::DecryptCBC(ByteSpan data) const {
  // No ciphertext after the IV is as short as no IV at all.
  if (data.size() <= kBlockSize) return {ByteVec(), NewTextError("invalid cbc data: too short")};
  size_t n = data.size() - kBlockSize;
  // With the size check above, this leaves n at 16 or more, which the padding loop needs to index
  // back from the end.
  if (n % kBlockSize != 0) {
    return {ByteVec(), NewTextError("invalid cbc data: not a whole number of blocks")};
  }
  ByteVec out(n);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // Padding is off here too, so the last block arrives unstripped and the check below decides
  // whether it is valid.
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), cipher_, opts_.key.data(), data.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, data.data() + kBlockSize,
                        static_cast<int>(n)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &len) != 1) {
    return {ByteVec(), OpenSSLError("cbc decrypt")};
  }
  // Every padding byte is checked, in constant time, so a wrong pad and a wrong length look
  // alike to whoever probes with forged ciphertext.
  uint8_t pad = out[n - 1];
  // A pad of 0 fails the first test and 17 fails the second, as 17 - 16 - 1 = 0 shifts to 0.
  uint8_t good = static_cast<uint8_t>(LeMask(1, pad) & LeMask(pad, kBlockSize));
  // Runs 16 times whatever the pad is. With pad 3 the last three bytes must equal 3; for the
  // others in_pad is 0, its complement is 0xFF, and good stays unchanged.
  for (size_t i = 1; i <= kBlockSize; ++i) {
    uint8_t in_pad = LeMask(static_cast<unsigned>(i), pad);
    good &= static_cast<uint8_t>(~in_pad | EqMask(out[n - i], pad));
  }
  if (good != 0xFF) return {ByteVec(), NewTextError("invalid cbc padding")};
  out.resize(n - pad);
  return {std::move(out), nullptr};
}

std::shared_ptr<Encryptor> NewEncryptor(std::initializer_list<Option> opts) {
  encryptorOptions o = DefaultOptions();
  // Applied in order over the settings, so the last option to touch a field decides it.
  for (const Option& opt : opts) opt(o);
  return std::make_shared<Encryptor>(std::move(o));
}

void Init() { RegisterEncryptor(NewEncryptor()); }

}  // namespace tarn::crypto::aes
