// Hostile envelopes: the request and reply parsers refuse or accept without fault, and whatever
// they accept encodes again to an envelope that parses back to the same parts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/crypto/envelope/envelope.h"

namespace {

// A stand-in signer: the "signature" is the text reversed behind a marker byte, so that, like a
// real one, it is never empty (an empty sign is left out of an envelope and refused). Keys have no
// place in a fuzz run.
class Mirror final : public tarn::crypto::Signer {
 public:
  static constexpr uint8_t kMarker = '~';
  std::string Name() const override { return "mirror"; }
  [[nodiscard]] std::pair<tarn::crypto::ByteVec, tarn::Error> Sign(
      tarn::crypto::ByteSpan data) const override {
    tarn::crypto::ByteVec sig{kMarker};
    sig.insert(sig.end(), data.rbegin(), data.rend());
    return {std::move(sig), nullptr};
  }
  [[nodiscard]] std::pair<bool, tarn::Error> Verify(tarn::crypto::ByteSpan data,
                                                    tarn::crypto::ByteSpan sig) const override {
    return {sig.size() == data.size() + 1 && sig[0] == kMarker &&
                std::equal(data.rbegin(), data.rend(), sig.begin() + 1),
            nullptr};
  }
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "envelope fuzz: %s\n", what);
    std::abort();
  }
}

bool Ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace env = tarn::crypto::envelope;
  static const Mirror signer;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  env::SignedRequest req;
  if (!env::ParseRequest(body, &req)) {
    (void)env::VerifyText(signer, req.data, req.sign);
    auto [again, err] = env::EncodeRequest(req.message, req.data, &signer);
    Check(!err, "request does not encode again");
    env::SignedRequest back;
    Check(!env::ParseRequest(again, &back), "re-encoded request does not parse");
    // Text that is not UTF-8 is mended by the writer; plain text comes back as it was.
    if (Ascii(body)) {
      Check(back.message == req.message && back.data == req.data, "request parts differ");
    }
    Check(env::VerifyText(signer, back.data, back.sign).first, "own request sign refused");
  }

  env::SignedResp resp;
  if (!env::ParseResp(body, &resp)) {
    (void)env::VerifyResp(signer, resp);
    const std::string* payload = resp.data ? &*resp.data : nullptr;
    auto [again, err] = env::EncodeResp(resp.code, resp.message, payload, &signer);
    Check(!err, "reply does not encode again");
    env::SignedResp back;
    Check(!env::ParseResp(again, &back), "re-encoded reply does not parse");
    Check(back.code == resp.code && back.data == resp.data, "reply parts differ");
    if (Ascii(body)) Check(back.message == resp.message, "reply message differs");
    Check(!env::VerifyResp(signer, back), "own reply sign refused");
  }
  return 0;
}
