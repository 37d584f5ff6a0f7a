// A login's session key: 16 random bytes, encrypted with the RSA-2048 public key (PKCS #1 v1.5),
// beside the same done wholly by the library (its RAND_bytes, its own padding), in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <iostream>
#include <map>

#include "tarn/crypto/crypto.h"
#include "tarn/crypto/rsa/encryptor.h"
#include "tarn/crypto/rsa/signer.h"

namespace tarn::crypto::rsa {
namespace {

const std::string kPub = TARN_RSA_TESTDATA "/public_pkix.pem";

void Rate(benchmark::State& state) {
  state.counters["ops/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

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
  Rate(state);
}

void BM_LibrarySessionKey(benchmark::State& state) {
  EVP_PKEY* key = ParsePublicKey(kPub).first;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  for (auto _ : state) {
    ByteVec k(16), out(256);
    RAND_bytes(k.data(), static_cast<int>(k.size()));
    size_t n = out.size();
    benchmark::DoNotOptimize(EVP_PKEY_encrypt(ctx, out.data(), &n, k.data(), k.size()));
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  Rate(state);
}

void BM_Random16(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RandomBytes(16).first.data());
  Rate(state);
}

void BM_LibraryRandom16(benchmark::State& state) {
  for (auto _ : state) {
    ByteVec k(16);
    benchmark::DoNotOptimize(RAND_bytes(k.data(), static_cast<int>(k.size())));
  }
  Rate(state);
}

BENCHMARK(BM_SessionKey);
BENCHMARK(BM_LibrarySessionKey);
BENCHMARK(BM_Random16);
BENCHMARK(BM_LibraryRandom16);

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("ops/s");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace
}  // namespace tarn::crypto::rsa

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarn::crypto::rsa::Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto& r = reporter.rates;
  auto ratio = [&](const char* a, const char* base) {
    if (r.count(a) && r.count(base) && r[base] > 0) {
      std::cout << a << ": " << r[a] << " ops/s, " << r[a] / r[base] << " x " << base << " ("
                << r[base] << " ops/s)\n";
    }
  };
  std::cout << "\n";
  ratio("BM_SessionKey", "BM_LibrarySessionKey");
  ratio("BM_Random16", "BM_LibraryRandom16");
  return 0;
}
