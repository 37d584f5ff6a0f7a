// RSA-2048 sign and verify beside `openssl speed rsa2048`, run from the same program.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "tarn/crypto/rsa/signer.h"
#include "testing/support/bench_rates.h"

namespace tarn::crypto::rsa {
namespace {

std::shared_ptr<Signer> Make(const SignPadding& pad) {
  // Filled by hand, without reading the settings, so configuration cannot change what is measured.
  signerOptions o;
  o.publicKey = TARN_RSA_TESTDATA "/public_pkix.pem";
  o.privateKey = TARN_RSA_TESTDATA "/private_pkcs8.pem";
  o.padding = pad;
  return std::make_shared<Signer>(std::move(o));
}

const ByteVec kData(256, 'x');

void BM_Sign(benchmark::State& state, SignPadding pad) {
  auto s = Make(pad);
  // Key parsing is already done, so the loop times signing alone, hashing of the 256 bytes
  // included.
  for (auto _ : state) benchmark::DoNotOptimize(s->Sign(kData).first.data());
  testenv::SetRate(state);
}
void BM_Verify(benchmark::State& state, SignPadding pad) {
  auto s = Make(pad);
  // Signed once outside the loop, so only verification is timed.
  ByteVec sig = s->Sign(kData).first;
  for (auto _ : state) benchmark::DoNotOptimize(s->Verify(kData, sig).first);
  testenv::SetRate(state);
}

BENCHMARK_CAPTURE(BM_Sign, pss, PSS);
BENCHMARK_CAPTURE(BM_Sign, pkcs1, PKCS);
BENCHMARK_CAPTURE(BM_Verify, pss, PSS);
BENCHMARK_CAPTURE(BM_Verify, pkcs1, PKCS);

}  // namespace
}  // namespace tarn::crypto::rsa

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tarn::testenv::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // The baseline: `openssl speed` (PKCS #1 v1.5 with SHA-256 digests) on the same machine.
  double sign = 0, verify = 0;
  if (FILE* p = popen("openssl speed -seconds 2 rsa2048 2>/dev/null", "r")) {
    char line[512];
    while (fgets(line, sizeof line, p)) {
      std::istringstream in(line);
      std::string rsa, bits, word;
      // Picks the result row out of the headings. From "rsa 2048 bits 0.0005s 0.00002s 2000.0
      // 50000.0", the two times are skipped as words because of their "s" suffix, leaving sign =
      // 2000 and verify = 50000.
      if (in >> rsa >> bits >> word && rsa == "rsa" && bits == "2048" && word == "bits") {
        std::string ts, tv;
        if (in >> ts >> tv >> sign >> verify) break;
      }
    }
    pclose(p);
  }
  std::cout << "\nopenssl speed rsa2048: sign/s " << sign << ", verify/s " << verify << "\n";
  for (const auto& [name, rate] : reporter.rates) {
    // The captured benchmark names contain BM_Sign or BM_Verify, which selects the baseline. A
    // rate of 3000 against 2000 prints 1.5 x openssl.
    double base = name.find("Sign") != std::string::npos ? sign : verify;
    std::cout << name << ": " << rate << " ops/s";
    if (base > 0) std::cout << ", " << rate / base << " x openssl";
    std::cout << "\n";
  }
  return 0;
}
