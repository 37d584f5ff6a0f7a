// The records of the login routes, as they travel in the signed envelopes.
#pragma once

#include <cstdint>
#include <string>

#include "tarn/core/dyn/dyn.h"
#include "tarn/errors/error.h"

namespace login_ws::service {

// The data of "/login".
struct LoginReq {
  int32_t login_type = 0;  // required, at least 1
  std::string account;     // required
  std::string password;    // required
};
TARN_RECORD(LoginReq, TARN_FIELD(login_type, R"(json:"login_type" validate:"required,min=1")"),
            TARN_FIELD(account, R"(json:"account" validate:"required")"),
            TARN_FIELD(password, R"(json:"password" validate:"required")"))

// The reply of "/login" and "/login/external"; every key is always written.
struct LoginRes {
  int32_t code = 0;
  int64_t uid = 0;
  int32_t login_type = 0;
  std::string gate;
  int16_t port = 0;
  std::string token;
  std::string aes_key;
  int32_t queue_count = 0;
};
TARN_RECORD(LoginRes, TARN_FIELD(code, R"(json:"code")"), TARN_FIELD(uid, R"(json:"uid")"),
            TARN_FIELD(login_type, R"(json:"login_type")"), TARN_FIELD(gate, R"(json:"gate")"),
            TARN_FIELD(port, R"(json:"port")"), TARN_FIELD(token, R"(json:"token")"),
            TARN_FIELD(aes_key, R"(json:"aes_key")"),
            TARN_FIELD(queue_count, R"(json:"queue_count")"))

// The data of "/register".
struct RegisterReq {
  int32_t login_type = 0;
  std::string account;
  std::string nickname;
  std::string password;
};
TARN_RECORD(RegisterReq, TARN_FIELD(login_type, R"(json:"login_type" validate:"required,min=1")"),
            TARN_FIELD(account, R"(json:"account" validate:"required")"),
            TARN_FIELD(nickname, R"(json:"nickname" validate:"required")"),
            TARN_FIELD(password, R"(json:"password" validate:"required")"))

// The reply of "/register": the password is always empty.
struct RegisterRes {
  std::string account;
  std::string password;
  int32_t code = 0;
};
TARN_RECORD(RegisterRes, TARN_FIELD(account, R"(json:"account")"),
            TARN_FIELD(password, R"(json:"password")"), TARN_FIELD(code, R"(json:"code")"))

// The data of "/login/external".
struct ExternalLoginReq {
  std::string provider;     // required
  std::string sdk_token;    // required
  std::string sdk_user_id;  // required
  std::string sdk_open_id;
  std::string device_id;
};
TARN_RECORD(ExternalLoginReq, TARN_FIELD(provider, R"(json:"provider" validate:"required")"),
            TARN_FIELD(sdk_token, R"(json:"sdk_token" validate:"required")"),
            TARN_FIELD(sdk_user_id, R"(json:"sdk_user_id" validate:"required")"),
            TARN_FIELD(sdk_open_id, R"(json:"sdk_open_id")"),
            TARN_FIELD(device_id, R"(json:"device_id")"))

// The validator's checks of the records above, with its error texts
// ("Key: 'LoginReq.account' Error:Field validation for 'account' failed on the 'required' tag").
tarn::Error Validate(const LoginReq& r);
tarn::Error Validate(const RegisterReq& r);
tarn::Error Validate(const ExternalLoginReq& r);

}  // namespace login_ws::service
