#include "mode/login_ws/service/records.h"

#include "tarn/errors/errors.h"

namespace login_ws::service {

namespace {

tarn::Error Failed(const char* type, const char* field, const char* tag) {
  return tarn::errors::New(std::string("Key: '") + type + "." + field +
                           "' Error:Field validation for '" + field + "' failed on the '" + tag +
                           "' tag");
}

}  // namespace

tarn::Error Validate(const LoginReq& r) {
  if (r.login_type == 0) return Failed("LoginReq", "login_type", "required");
  if (r.login_type < 1) return Failed("LoginReq", "login_type", "min");
  if (r.account.empty()) return Failed("LoginReq", "account", "required");
  if (r.password.empty()) return Failed("LoginReq", "password", "required");
  return nullptr;
}

tarn::Error Validate(const RegisterReq& r) {
  if (r.login_type == 0) return Failed("RegisterReq", "login_type", "required");
  if (r.login_type < 1) return Failed("RegisterReq", "login_type", "min");
  if (r.account.empty()) return Failed("RegisterReq", "account", "required");
  if (r.nickname.empty()) return Failed("RegisterReq", "nickname", "required");
  if (r.password.empty()) return Failed("RegisterReq", "password", "required");
  return nullptr;
}

tarn::Error Validate(const ExternalLoginReq& r) {
  if (r.provider.empty()) return Failed("ExternalLoginReq", "provider", "required");
  if (r.sdk_token.empty()) return Failed("ExternalLoginReq", "sdk_token", "required");
  if (r.sdk_user_id.empty()) return Failed("ExternalLoginReq", "sdk_user_id", "required");
  return nullptr;
}

}  // namespace login_ws::service
