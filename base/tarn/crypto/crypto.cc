#include "tarn/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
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

// Random bytes are drawn from the library's generator a block at a time, into a buffer of each
// thread's own, and handed out from there: a session key, a nonce or a padding costs a copy, not
// a draw of its own (each draw checks for a fork with a system call). What is handed out is wiped
// from the buffer at once. A forked child starts on fresh blocks: the parent's would repeat.
constexpr size_t kRandomBlock = 4096;
// Asks this large are drawn directly.
constexpr size_t kRandomDirect = kRandomBlock / 4;

std::atomic<uint64_t> forks{0};

struct RandomBlock {
  uint8_t bytes[kRandomBlock];
  size_t next = kRandomBlock;  // nothing left
  uint64_t fork = 0;           // forks when drawn
  ~RandomBlock() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

Error RandomError() { return NewTextError("crypto/rand: " + std::to_string(ERR_get_error())); }

Error Draw(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return RandomError();
  return nullptr;
}

RandomBlock& ThreadBlock() {
  static const bool watched = [] {
    pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)watched;  // registered once, before any block is drawn
  thread_local std::unique_ptr<RandomBlock> block = std::make_unique<RandomBlock>();
  return *block;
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

Error FillRandom(std::span<uint8_t> out) {
  if (out.empty()) return nullptr;
  if (out.size() >= kRandomDirect) return Draw(out.data(), out.size());
  RandomBlock& b = ThreadBlock();
  const uint64_t now = forks.load(std::memory_order_relaxed);
  if (b.fork != now) {
    b.next = kRandomBlock;  // drawn before a fork: the parent hands the same bytes out
    b.fork = now;
  }
  for (size_t at = 0; at < out.size();) {
    if (b.next == kRandomBlock) {
      if (Error err = Draw(b.bytes, kRandomBlock)) return err;
      b.next = 0;
    }
    const size_t n = std::min(out.size() - at, kRandomBlock - b.next);
    std::memcpy(out.data() + at, b.bytes + b.next, n);
    OPENSSL_cleanse(b.bytes + b.next, n);
    b.next += n;
    at += n;
  }
  return nullptr;
}

std::pair<ByteVec, Error> RandomBytes(size_t n) {
  ByteVec out(n);
  if (Error err = FillRandom(out)) return {ByteVec(), err};
  return {std::move(out), nullptr};
}

}  // namespace tarn::crypto
