// The records of the login routes, as they travel in the signed envelopes.
#pragma once

#include <cstdint>
#include <string>

#include "tarn/core/dyn/dyn.h"
#include "tarn/errors/error.h"

namespace login_ws::service {

// Reply codes of "/login" and "/login/external" (LoginRes.code). Several outcomes share -2 and -5;
// each has its own name.
namespace code {
inline constexpr int32_t kOK = 0;
// The envelope could not be read or verified, or the data is not a valid request.
inline constexpr int32_t kBadRequest = -1;
// The session key could not be made.
inline constexpr int32_t kNoSessionKey = -2;
// The storage service's reply carries no player record.
inline constexpr int32_t kNoPlayer = -2;
// External login: another provider, or the account platform did not confirm the identity.
inline constexpr int32_t kPlatformRefused = -2;
// A queued login reached the storage service but its session or gate could not be written or read.
inline constexpr int32_t kQueuedSessionFailed = -2;
// Queued (queue_count holds the place), or the queue is full (queue_count: behind all of it).
inline constexpr int32_t kQueued = -3;
// The storage client could not be made or its call failed.
inline constexpr int32_t kStorageUnavailable = -4;
// Redis could not be reached, the session could not be written, or the gate entry is missing or
// not a valid "host:port".
inline constexpr int32_t kSessionStoreFailed = -5;
// External login inside the stop-server window, not white-listed.
inline constexpr int32_t kServerStopping = -6;
}  // namespace code

// Reply codes of "/register" (RegisterRes.code), beside the storage service's own.
namespace registercode {
inline constexpr int32_t kBadRequest = -1;
// The storage client could not be made or its call failed.
inline constexpr int32_t kStorageUnavailable = -2;
}  // namespace registercode

// The longest account, password and nickname taken, in bytes; longer ones answer -1. Held
// records, queued logins and log lines stay small whatever a client sends.
inline constexpr size_t kMaxAccount = 128;
inline constexpr size_t kMaxPassword = 128;
inline constexpr size_t kMaxNickname = 128;

// The data of "/login".
struct LoginReq {
  int32_t login_type = 0;  // required, at least 1
  std::string account;     // required, at most kMaxAccount bytes
  std::string password;    // required, at most kMaxPassword bytes
};
TARN_RECORD(LoginReq, TARN_FIELD(login_type, R"(json:"login_type" validate:"required,min=1")"),
            TARN_FIELD(account, R"(json:"account" validate:"required,max=128")"),
            TARN_FIELD(password, R"(json:"password" validate:"required,max=128")"))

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
            TARN_FIELD(account, R"(json:"account" validate:"required,max=128")"),
            TARN_FIELD(nickname, R"(json:"nickname" validate:"required,max=128")"),
            TARN_FIELD(password, R"(json:"password" validate:"required,max=128")"))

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
// ("Key: 'LoginReq.account' Error:Field validation for 'account' failed on the 'required' tag",
// "... failed on the 'max' tag" for a text longer than its bound).
tarn::Error Validate(const LoginReq& r);
tarn::Error Validate(const RegisterReq& r);
tarn::Error Validate(const ExternalLoginReq& r);

}  // namespace login_ws::service
