// Envelope cost beside the bare signature it carries, from the same run: building a signed
// request against signing its payload alone, and reading and checking a signed reply against
// verifying its signature alone (RSA-2048, PSS, SHA-256; keys made at start).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

#include "tarn/crypto/envelope/envelope.h"
#include "tarn/crypto/rsa/signer.h"
#include "testing/support/bench_rates.h"

namespace tarn::crypto::envelope {
namespace {

// The text is copied out before BIO_free because BIO_get_mem_data only lends a pointer into the
// BIO's own buffer. The private key is written unencrypted, with no cipher or passphrase.
std::string Pem(EVP_PKEY* key, bool priv) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (priv) {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PUBKEY(bio, key);
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// The initialiser runs once, so the benchmarks share one key pair and their ratios compare the
// same RSA work.
const rsa::Signer& TheSigner() {
  static const rsa::Signer* s = [] {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    rsa::signerOptions o;
    o.padding = rsa::PSS;
    o.publicKey = Pem(key, false);
    o.privateKey = Pem(key, true);
    // Safe to free here, since the options hold PEM copies and not the key itself.
    EVP_PKEY_free(key);
    return new rsa::Signer(std::move(o));
  }();
  return *s;
}

struct Store {
  int64_t Uid = 0;
  std::string Content;
  std::map<std::string, int32_t> Items;
};
TARN_RECORD(Store, TARN_FIELD(Uid, R"(json:"uid")"), TARN_FIELD(Content, R"(json:"content")"),
            TARN_FIELD(Items, R"(json:"items")"))

Store Payload() {
  // The same value on each call, so the bare and envelope runs work on equal payloads: 600
  // characters of content and 20 items, from item_0 = 0 to item_19 = 133.
  Store s{1234567, std::string(600, 'c'), {}};
  for (int i = 0; i < 20; ++i) s.Items["item_" + std::to_string(i)] = i * 7;
  return s;
}

// The payload is encoded before the loop, which leaves JSON work out of the baseline.
void BM_BareSign(benchmark::State& state) {
  const std::string text = json::MarshalSorted(Payload()).first;
  ByteSpan bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  for (auto _ : state) benchmark::DoNotOptimize(TheSigner().Sign(bytes).first.data());
  testenv::SetRate(state);
}
// Each pass encodes the payload, signs it and writes the envelope, so the excess over BM_BareSign
// is the JSON and Base64 work.
void BM_SignedRequest(benchmark::State& state) {
  const Store p = Payload();
  for (auto _ : state) {
    benchmark::DoNotOptimize(MarshalRequest("battle_store_set", p, &TheSigner()).first.data());
  }
  testenv::SetRate(state);
}
void BM_BareVerify(benchmark::State& state) {
  const std::string text = json::MarshalSorted(Payload()).first;
  ByteSpan bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const ByteVec sig = TheSigner().Sign(bytes).first;
  for (auto _ : state) benchmark::DoNotOptimize(TheSigner().Verify(bytes, sig).first);
  testenv::SetRate(state);
}
// The reply is built once; each pass parses it into a fresh SignedResp, then verifies the
// signature over the received data text.
void BM_CheckedReply(benchmark::State& state) {
  const std::string body = MarshalResp(0, "ok", Payload(), &TheSigner()).first;
  for (auto _ : state) {
    SignedResp r;
    benchmark::DoNotOptimize(ParseResp(body, &r));
    benchmark::DoNotOptimize(VerifyResp(TheSigner(), r));
  }
  testenv::SetRate(state);
}

BENCHMARK(BM_BareSign);
BENCHMARK(BM_SignedRequest);
BENCHMARK(BM_BareVerify);
BENCHMARK(BM_CheckedReply);

}  // namespace
}  // namespace tarn::crypto::envelope

int main(int argc, char** argv) {
  // Each pair puts the envelope benchmark before its bare counterpart. These are plain strings, so
  // renaming a benchmark function means changing them here too.
  return tarn::testenv::RunWithRatios(
      argc, argv, {{"BM_SignedRequest", "BM_BareSign"}, {"BM_CheckedReply", "BM_BareVerify"}});
}
