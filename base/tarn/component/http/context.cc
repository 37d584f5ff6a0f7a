
#include "tarn/component/http/http.h"
#include "tarn/crypto/envelope/envelope.h"
#include "tarn/errors/errors.h"
#include "tarn/log/log.h"

namespace tarn::http {

namespace envelope = crypto::envelope;

// A refused envelope is the client's fault, and the handler that asked logs it once with its
// route's own text; these lines are for debugging only.
std::pair<std::string, Error> Context::ParseSignature() {
  envelope::SignedRequest r;
  if (Error err = envelope::ParseRequest(ctx_.Body(), &r)) {
    if (err == envelope::ErrEmptySign) {
      log::Debugf("sign is empty");
    } else if (err != envelope::ErrDataNotText) {
      log::Debugf("unmarshal request body failed: %v", err);
    }
    return {{}, err};
  }
  if (auto signer = proxy_ ? proxy_->Signer() : nullptr) {
    auto [ok, err] = envelope::VerifyText(*signer, r.data, r.sign);
    if (err || !ok) {
      log::Debugf("verify signature failed: %v or invalid: %v", err, ok);
      return {{}, err ? err : envelope::ErrSignMismatch};
    }
  }
  return {std::move(r.data), nullptr};
}

void Context::log_marshal_failed(const tarn::Error& err) {
  log::Infof("marshal data failed: %v", err);
}

Error Context::SuccessRaw(std::string_view payload, bool hasData) {
  auto signer = proxy_ ? proxy_->Signer() : nullptr;
  std::string data(payload);
  // The payload comes from the standard writer, so the signer is the only thing that can fail.
  auto [body, err] = envelope::EncodeResp(codes::OK->GetCode(), codes::OK->Message(),
                                          hasData ? &data : nullptr, signer.get());
  if (err) {
    log::Infof("sign token failed: %v", err);
    return Failure();
  }
  return ctx_.JSONRaw(std::move(body));
}

Error Context::WriteResp(const codes::CodePtr& code, std::string_view data, bool hasData) {
  std::string d(data);
  auto [body, err] =
      envelope::EncodeResp(code->GetCode(), code->Message(), hasData ? &d : nullptr, nullptr);
  if (err) return err;
  return ctx_.JSONRaw(std::move(body));
}

Error Context::Failure(const codes::CodePtr& code) {
  return WriteResp(code ? code : codes::Unknown, {}, false);
}
Error Context::Failure(const tarn::Error& err) {
  return WriteResp(err ? codes::Convert(err) : codes::Unknown, {}, false);
}
Error Context::Failure() { return WriteResp(codes::Unknown, {}, false); }

}  // namespace tarn::http
