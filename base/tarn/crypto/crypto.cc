#include "tarn/crypto/crypto.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <map>
#include <mutex>

#include "tarn/log/log.h"

namespace tarn::crypto {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Encryptor>> encryptors;
};

Registry& registry() {
  static Registry* r = new Registry();  // process-wide, never destroyed
  return *r;
}

}  // namespace

void RegisterEncryptor(std::shared_ptr<Encryptor> encryptor) {
  if (!encryptor) {
    log::Fatal("can't register a invalid encryptor");
    return;
  }
  std::string name = encryptor->Name();
  if (name.empty()) {
    log::Fatal("can't register a encryptor without name");
    return;
  }
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.encryptors.count(name)) log::Warnf("the old %s encryptor will be overwritten", name);
  r.encryptors[name] = std::move(encryptor);
}

std::shared_ptr<Encryptor> RegisteredEncryptor(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.encryptors.find(name);
  return it == r.encryptors.end() ? nullptr : it->second;
}

std::pair<ByteVec, Error> RandomBytes(size_t n) {
  ByteVec out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    return {ByteVec(), NewTextError("crypto/rand: " + std::to_string(ERR_get_error()))};
  }
  return {std::move(out), nullptr};
}

}  // namespace tarn::crypto
