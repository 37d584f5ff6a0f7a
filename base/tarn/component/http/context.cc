#include <httplib.h>

#include "tarn/component/http/http.h"
#include "tarn/encoding/json/reader.h"
#include "tarn/errors/errors.h"
#include "tarn/log/log.h"

namespace tarn::http {

namespace {
const Error kDataNotText = errors::New("data is not a json string");
const Error kSignMismatch = errors::New("signature mismatch");
}  // namespace

std::pair<Error, std::string> Context::ParseSignature() {
  Request r;
  if (Error err = json::Unmarshal(std::string_view(ctx_.Body()), &r)) {
    log::Errorf("unmarshal request body failed: %v", err);
    return {err, {}};
  }
  if (r.Sign.empty()) {
    log::Errorf("sign is empty");
    return {errors::New("sign is empty"), {}};
  }
  if (r.Data.type() != Type::String) return {kDataNotText, {}};
  std::string data = r.Data.AsString();
  if (auto signer = proxy_ ? proxy_->Signer() : nullptr) {
    Bytes sig;
    size_t bad = 0;
    if (!json::DecodeBase64(r.Sign, &sig, &bad)) sig.clear();  // cannot verify
    auto [ok, err] = signer->Verify(
        crypto::ByteSpan(reinterpret_cast<const uint8_t*>(data.data()), data.size()), sig);
    if (err || !ok) {
      log::Errorf("verify signature failed: %v or invalid: %v", err, ok);
      return {err ? err : kSignMismatch, {}};
    }
  }
  return {nullptr, std::move(data)};
}

void Context::log_marshal_failed(const tarn::Error& err) {
  log::Infof("marshal data failed: %v", err);
}

Error Context::SuccessRaw(std::string_view payload, bool hasData) {
  std::string sign;
  if (auto signer = proxy_ ? proxy_->Signer() : nullptr) {
    std::string_view signed_ = hasData ? payload : std::string_view("null");
    auto [sig, err] = signer->Sign(
        crypto::ByteSpan(reinterpret_cast<const uint8_t*>(signed_.data()), signed_.size()));
    if (err) {
      log::Infof("sign token failed: %v", err);
      return Failure();
    }
    sign = Base64Encode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
  }
  return WriteResp(codes::OK, payload, hasData, sign);
}

Error Context::WriteResp(const codes::CodePtr& code, std::string_view data, bool hasData,
                         std::string_view sign) {
  std::string out;
  out.reserve(64 + data.size() + sign.size());
  {
    json::Writer w(&out, json::Style::kStandard);
    w.BeginObject();
    w.Key("code");
    w.Int(code->GetCode());
    w.Key("message");
    w.String(code->Message());
    if (hasData) {
      w.Key("data");
      w.Raw(data);
    }
    if (!sign.empty()) {
      w.Key("sign");
      w.String(sign);
    }
    w.EndObject();
  }
  return ctx_.JSONRaw(std::move(out));
}

Error Context::Failure(const codes::CodePtr& code) {
  return WriteResp(code ? code : codes::Unknown, {}, false, {});
}
Error Context::Failure(const tarn::Error& err) {
  return WriteResp(err ? codes::Convert(err) : codes::Unknown, {}, false, {});
}
Error Context::Failure() { return WriteResp(codes::Unknown, {}, false, {}); }

}  // namespace tarn::http
