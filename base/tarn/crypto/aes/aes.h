// The AES encryptor ("aes"), GCM or CBC, keyed from etc.crypto.aes.encryptor.*.
//
//   GCM output: 12-byte nonce | ciphertext | 16-byte tag
//   CBC output: 16-byte IV | ciphertext of the PKCS #7 padded data
//
// A fresh nonce or IV is drawn from the secure random source for every call. The encryptor
// never fails to construct: a bad setting is kept and returned by every call.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tarn/core/dyn/dyn.h"
#include "tarn/core/lifetime/never_destroyed.h"
#include "tarn/crypto/crypto.h"

typedef struct evp_cipher_st EVP_CIPHER;

namespace tarn::crypto::aes {

using Mode = std::string;
TARN_NEVER_DESTROYED_INLINE(Mode, GCM, "GCM");
TARN_NEVER_DESTROYED_INLINE(Mode, CBC, "CBC");

// The tagged members are read from etc.crypto.aes.encryptor.<tag>.
struct encryptorOptions {
  Mode mode = GCM;  // upper-cased when read
  ByteVec key;
  ByteVec iv;     // CBC only, checked for length, never used
  ByteVec nonce;  // kept, never used
  int tagSize = 16;
};
TARN_RECORD(encryptorOptions, TARN_FIELD(mode, R"(etc:"mode,oneof=GCM|CBC,anycase")"),
            TARN_FIELD(key, R"(etc:"key")"), TARN_FIELD(iv, R"(etc:"iv")"),
            TARN_FIELD(nonce, R"(etc:"nonce")"), TARN_FIELD(tagSize, R"(etc:"tagSize")"))

using Option = std::function<void(encryptorOptions&)>;
Option WithMode(Mode mode);
Option WithKey(ByteVec key);
Option WithIV(ByteVec iv);
Option WithNonce(ByteVec nonce);
Option WithTagSize(int size);

// The options from the settings.
encryptorOptions DefaultOptions();

class Encryptor final : public crypto::Encryptor {
 public:
  explicit Encryptor(encryptorOptions opts);
  ~Encryptor() override;

  [[nodiscard]] std::pair<ByteVec, Error> Decrypt(ByteSpan data) const override;
  [[nodiscard]] std::pair<ByteVec, Error> Encrypt(ByteSpan data) const override;
  std::string Name() const override { return "aes"; }
  // The initialisation error, or null.
  Error Err() const { return err_; }

 private:
  [[nodiscard]] std::pair<ByteVec, Error> EncryptGCM(ByteSpan data) const;
  [[nodiscard]] std::pair<ByteVec, Error> DecryptGCM(ByteSpan data) const;
  [[nodiscard]] std::pair<ByteVec, Error> EncryptCBC(ByteSpan data) const;
  [[nodiscard]] std::pair<ByteVec, Error> DecryptCBC(ByteSpan data) const;

  Error err_;
  encryptorOptions opts_;
  EVP_CIPHER* cipher_ = nullptr;  // fetched once for the key size and mode
};

// Options from the settings, then opts in order.
std::shared_ptr<Encryptor> NewEncryptor(std::initializer_list<Option> opts = {});

// Registers NewEncryptor() as "aes"; start-up calls it once the logger exists.
void Init();

}  // namespace tarn::crypto::aes
