// The account-platform ("lunvik") client: checks a platform token with the platform's validate
// endpoint, a form POST of the token answered by {code, data {user_id, open_id, is_white}, msg}.
//
// Settings: etc.sdk.lunvik.loginValidateURL (the endpoint), etc.sdk.lunvik.timeout (default 3s,
// the whole exchange), etc.sdk.lunvik.maxBody (default 1 MiB, the reply body). Certificates are
// checked, only http and https are spoken and redirects are not followed; a non-https endpoint in
// release mode is warned about when the client is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "mode/login_ws/service/login_api.h"
#include "tarn/core/dyn/dyn.h"
#include "tarn/errors/error.h"

namespace login_ws::service {

// The validate endpoint's reply.
struct lunvikLoginValidateData {
  std::string user_id;
  std::string open_id;
  bool is_white = false;
};
TARN_RECORD(lunvikLoginValidateData, TARN_FIELD(user_id, R"(json:"user_id")"),
            TARN_FIELD(open_id, R"(json:"open_id")"), TARN_FIELD(is_white, R"(json:"is_white")"))

struct lunvikLoginValidateRes {
  int64_t code = 0;
  lunvikLoginValidateData data;
  std::string msg;
};
TARN_RECORD(lunvikLoginValidateRes, TARN_FIELD(code, R"(json:"code")"),
            TARN_FIELD(data, R"(json:"data")"), TARN_FIELD(msg, R"(json:"msg")"))

// The platform's settings, under etc.sdk.lunvik.
struct LunvikSettings {
  std::string provider = "morla";  // the external login provider it answers for
  std::string loginValidateURL;
  tarn::Duration timeout = std::chrono::seconds(3);
  int64_t maxBody = int64_t{1} << 20;
};
TARN_RECORD(LunvikSettings, TARN_FIELD(provider, R"(etc:"provider")"),
            TARN_FIELD(loginValidateURL, R"(etc:"loginValidateURL")"),
            TARN_FIELD(timeout, R"(etc:"timeout,positive")"),
            TARN_FIELD(maxBody, R"(etc:"maxBody,size,positive")"))

LunvikSettings LunvikSettingsFromEtc();

class LunvikClient {
 public:
  // A timeout or maxBody of 0 or less is the setting's default.
  LunvikClient(std::string validateURL, tarn::Duration timeout,
               int64_t maxBody = LunvikSettings{}.maxBody);

  // The identity the platform confirms for token. Errors (texts are the system's):
  //   "lunvik token is empty", "lunvik validate url is empty", "invalid URL protocol: %s",
  //   the transport's ("Post \"url\": ..."), "lunvik validate http status %d: %s" (the body,
  //   cut at 256 bytes), the JSON reader's, "lunvik validate failed code=%d msg=%s",
  //   "lunvik validate missing user_id".
  // Safe to call from many threads at once.
  [[nodiscard]] std::pair<LunvikLoginData, tarn::Error> ValidateLogin(
      const std::string& token) const;

  // ValidateLogin as the login service's LunvikValidate; the client lives as long as the
  // function does.
  static LunvikValidate Validator(std::shared_ptr<const LunvikClient> client);

  const std::string& validateURL() const { return validateURL_; }
  tarn::Duration timeout() const { return timeout_; }

 private:
  std::string validateURL_;
  tarn::Duration timeout_;
  int64_t maxBody_;
};

// The client from etc.sdk.lunvik.*; a missing or non-positive timeout or maxBody keeps its
// default. Logs a warning for a non-https endpoint in release mode.
std::shared_ptr<LunvikClient> NewLunvikClient();

// Standard form encoding of one value (spaces as "+", every byte but A-Z a-z 0-9 - _ . ~ as %XX).
std::string FormEscape(std::string_view value);

}  // namespace login_ws::service
