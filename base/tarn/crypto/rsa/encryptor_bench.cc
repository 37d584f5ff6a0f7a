// A login's session key: 16 random bytes, encrypted with the RSA-2048 public key (PKCS #1 v1.5),
// beside the same done wholly by the library (its RAND_bytes, its own padding), in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "tarn/crypto/crypto.h"
#include "tarn/crypto/rsa/encryptor.h"
#include "tarn/crypto/rsa/signer.h"
#include "testing/support/bench_rates.h"

namespace tarn::crypto::rsa {
namespace {

const std::string kPub = TARN_RSA_TESTDATA "/public_pkix.pem";

// The encryptor is built before the loop, so loading keys is not timed. The private key is given
// because the constructor demands both, though only encryption runs.
void BM_SessionKey(benchmark::State& state) {
  encryptorOptions o;
  o.publicKey = kPub;
  o.privateKey = TARN_RSA_TESTDATA "/private_pkcs8.pem";
  o.padding = "PKCS";
  Encryptor e(o);
  for (auto _ : state) {
    auto [key, rerr] = RandomBytes(16);
    benchmark::DoNotOptimize(e.Encrypt(key).first.data());
  }
  testenv::SetRate(state);
}

// The context is set up once outside the loop, matching the pooled contexts of the encryptor, so
// neither side is timed for set-up.
void BM_LibrarySessionKey(benchmark::State& state) {
  EVP_PKEY* key = ParsePublicKey(kPub).first;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  for (auto _ : state) {
    ByteVec k(16), out(256);
    RAND_bytes(k.data(), static_cast<int>(k.size()));
    // Reset on each pass, since the call overwrites it with the length written.
    size_t n = out.size();
    benchmark::DoNotOptimize(EVP_PKEY_encrypt(ctx, out.data(), &n, k.data(), k.size()));
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  testenv::SetRate(state);
}

// Times the random bytes alone, which shows their share of the session-key figure.
void BM_Random16(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RandomBytes(16).first.data());
  testenv::SetRate(state);
}

void BM_LibraryRandom16(benchmark::State& state) {
  for (auto _ : state) {
    ByteVec k(16);
    benchmark::DoNotOptimize(RAND_bytes(k.data(), static_cast<int>(k.size())));
  }
  testenv::SetRate(state);
}

BENCHMARK(BM_SessionKey);
BENCHMARK(BM_LibrarySessionKey);
BENCHMARK(BM_Random16);
BENCHMARK(BM_LibraryRandom16);

}  // namespace
}  // namespace tarn::crypto::rsa

int main(int argc, char** argv) {
  // Each pair puts our benchmark before the library's. The names are plain strings, so renaming a
  // benchmark function means changing them here too.
  return tarn::testenv::RunWithRatios(
      argc, argv,
      {{"BM_SessionKey", "BM_LibrarySessionKey"}, {"BM_Random16", "BM_LibraryRandom16"}});
}
