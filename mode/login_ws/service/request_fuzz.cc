// Fuzz target: request bodies through the HTTP component's chain (envelope parsing, signature
// check) and the login routes' request decoding and validation.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mode/login_ws/service/records.h"
#include "tarn/component/http/http.h"
#include "tarn/encoding/json/json.h"

namespace {

using namespace login_ws::service;

// Tries the same bytes as a T; only a record that decodes is validated and encoded again. Results
// are dropped because a rejected input is a normal outcome here.
template <class T>
void Decode(const std::string& data) {
  T req;
  if (!tarn::json::Unmarshal(std::string_view(data), &req)) {
    (void)Validate(req);
    (void)tarn::json::MarshalSorted(req);
  }
}

// A signer that accepts every signature: the fuzzer reaches the decoding behind the check.
class Accepting : public tarn::crypto::Signer {
 public:
  std::string Name() const override { return "rsa"; }
  [[nodiscard]] std::pair<tarn::crypto::ByteVec, tarn::Error> Sign(
      tarn::crypto::ByteSpan d) const override {
    // The signature is at most the first 8 bytes of the input; the size test keeps a shorter input
    // in range, so 3 bytes give 3.
    return {tarn::crypto::ByteVec(d.begin(), d.begin() + (d.size() < 8 ? d.size() : 8)), nullptr};
  }
  [[nodiscard]] std::pair<bool, tarn::Error> Verify(tarn::crypto::ByteSpan,
                                                    tarn::crypto::ByteSpan s) const override {
    // An empty signature is the one case refused, and without an error value.
    return {!s.empty(), nullptr};
  }
};

tarn::http::Server& Server() {
  // Built on the first call and never deleted, so all inputs run against one server and the route
  // is registered once.
  static tarn::http::Server* s = [] {
    tarn::http::options o;
    o.signer = std::make_shared<Accepting>();
    auto* srv = new tarn::http::Server(std::move(o));
    auto r = srv->Proxy()->Router();
    r->Post("/login", [](tarn::http::Context& c) {
      auto [data, err] = c.ParseSignature();
      if (err) return c.Failure(err);
      Decode<LoginReq>(data);
      Decode<RegisterReq>(data);
      Decode<ExternalLoginReq>(data);
      LoginRes res;
      // Puts input bytes into the reply, so encoding it meets arbitrary text; substr clips shorter
      // data.
      res.token = data.substr(0, 16);
      return c.Success(res);
    });
    return srv;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarn::http::HttpRequest req;
  req.method = "POST";
  req.path = "/login";
  req.target = "/login";
  req.remoteAddr = "127.0.0.1";
  req.body.assign(reinterpret_cast<const char*>(data), size);
  tarn::http::HttpResponse res;
  Server().app().Serve(req, res);
  return 0;
}
