// The RSA encryptor ("rsa"): data of any length, cut into blocks that fit the key, encrypted
// with the public key (OAEP or PKCS #1 v1.5) and decrypted with the private key. Settings:
// etc.crypto.rsa.encryptor.{hash,padding,label,blockSize,publicKey,privateKey}. Both keys are
// required; a loading problem is kept and returned by every call.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "tarn/core/hash/hash.h"
#include "tarn/crypto/crypto.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;

namespace tarn::crypto::rsa {

class CtxPool;

struct encryptorOptions {
  hash::Hash hash;        // lower-cased; empty means SHA-256
  std::string padding;    // upper-cased; "OAEP", anything else PKCS #1 v1.5
  std::string label;      // OAEP label
  int64_t blockSize = 0;  // 0 or less: computed from the key
  std::string publicKey;  // PEM text or the path of a PEM file
  std::string privateKey;
};

using EncryptorOption = std::function<void(encryptorOptions&)>;
EncryptorOption WithEncryptorHash(hash::Hash h);
EncryptorOption WithEncryptorPadding(std::string p);
EncryptorOption WithEncryptorLabel(std::string label);
EncryptorOption WithEncryptorBlockSize(int64_t n);
EncryptorOption WithEncryptorPublicKey(std::string key);
EncryptorOption WithEncryptorPrivateKey(std::string key);

// The options from the settings (hash lower-cased, padding upper-cased).
encryptorOptions DefaultEncryptorOptions();

class Encryptor final : public crypto::Encryptor {
 public:
  explicit Encryptor(encryptorOptions opts);
  ~Encryptor() override;
  Encryptor(const Encryptor&) = delete;
  Encryptor& operator=(const Encryptor&) = delete;

  std::string Name() const override { return "rsa"; }
  [[nodiscard]] std::pair<ByteVec, Error> Encrypt(ByteSpan data) const override;
  [[nodiscard]] std::pair<ByteVec, Error> Decrypt(ByteSpan data) const override;
  Error Err() const { return err_; }
  // The plaintext bytes per block.
  int64_t BlockSize() const { return blockSize_; }

 private:
  bool oaep() const;
  Error Configure(EVP_PKEY_CTX* ctx) const;
  Error err_;
  encryptorOptions opts_;
  EVP_PKEY* publicKey_ = nullptr;
  EVP_PKEY* privateKey_ = nullptr;
  int64_t blockSize_ = 0;
  // Contexts set up once for each direction (decryption on a copy of the key of its own).
  std::unique_ptr<CtxPool> encrypting_, decrypting_;
};

std::shared_ptr<Encryptor> NewEncryptor(std::initializer_list<EncryptorOption> opts = {});

}  // namespace tarn::crypto::rsa
