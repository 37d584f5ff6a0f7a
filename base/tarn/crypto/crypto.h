// Encryptors and signers, and the process-wide registry of encryptors by name.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarn/errors/error.h"

namespace tarn::crypto {

using ByteSpan = std::span<const uint8_t>;
using ByteVec = std::vector<uint8_t>;

class Encryptor {
 public:
  virtual ~Encryptor() = default;
  [[nodiscard]] virtual std::pair<ByteVec, Error> Decrypt(ByteSpan data) const = 0;
  [[nodiscard]] virtual std::pair<ByteVec, Error> Encrypt(ByteSpan data) const = 0;
  virtual std::string Name() const = 0;
};

class Signer {
 public:
  virtual ~Signer() = default;
  virtual std::string Name() const = 0;
  [[nodiscard]] virtual std::pair<ByteVec, Error> Sign(ByteSpan data) const = 0;
  [[nodiscard]] virtual std::pair<bool, Error> Verify(ByteSpan data, ByteSpan signature) const = 0;
};

// Adds an encryptor under its Name(). A missing encryptor or an empty name ends the process
// (fatal); a name already taken is replaced after a warn line.
void RegisterEncryptor(std::shared_ptr<Encryptor> encryptor);

// The encryptor registered under name, or null. Nothing in the programs looks one up; tests
// and diagnostics do.
std::shared_ptr<Encryptor> RegisteredEncryptor(const std::string& name);

// n bytes from the secure random source.
[[nodiscard]] std::pair<ByteVec, Error> RandomBytes(size_t n);
// Fills out from the secure random source. Small asks are served from a block drawn ahead for
// the calling thread, so that most cost no draw (and no system call) of their own.
[[nodiscard]] Error FillRandom(std::span<uint8_t> out);

}  // namespace tarn::crypto
