/*
 * Checks decoded login, register and external login requests field by field, returning an error
 * for the first field that fails and null when all pass. Fields are tested in a fixed order, so a
 * request with several faults reports just one.
 */
#include "mode/login_ws/service/records.h"

#include "tarn/errors/errors.h"

namespace login_ws::service {

namespace {

tarn::Error Failed(const char* type, const char* field, const char* tag) {
  return tarn::errors::New(std::string("Key: '") + type + "." + field +
                           "' Error:Field validation for '" + field + "' failed on the '" + tag +
                           "' tag");
}

// A required text of at most max bytes.
tarn::Error Text(const char* type, const char* field, const std::string& v, size_t max) {
  // The bounds come from the kMax constants, not from the validate tags on the records, so the two
  // must be changed together.
  if (v.empty()) return Failed(type, field, "required");
  if (v.size() > max) return Failed(type, field, "max");
  return nullptr;
}

}  // namespace

tarn::Error Validate(const LoginReq& r) {
  // Zero counts as missing, so the next test only meets negative values: 0 reports "required", -3
  // reports "min".
  if (r.login_type == 0) return Failed("LoginReq", "login_type", "required");
  if (r.login_type < 1) return Failed("LoginReq", "login_type", "min");
  if (auto err = Text("LoginReq", "account", r.account, kMaxAccount)) return err;
  return Text("LoginReq", "password", r.password, kMaxPassword);
}

tarn::Error Validate(const RegisterReq& r) {
  if (r.login_type == 0) return Failed("RegisterReq", "login_type", "required");
  if (r.login_type < 1) return Failed("RegisterReq", "login_type", "min");
  if (auto err = Text("RegisterReq", "account", r.account, kMaxAccount)) return err;
  if (auto err = Text("RegisterReq", "nickname", r.nickname, kMaxNickname)) return err;
  return Text("RegisterReq", "password", r.password, kMaxPassword);
}

tarn::Error Validate(const ExternalLoginReq& r) {
  // Only presence is tested here; sdk_open_id and device_id may be empty.
  if (r.provider.empty()) return Failed("ExternalLoginReq", "provider", "required");
  if (r.sdk_token.empty()) return Failed("ExternalLoginReq", "sdk_token", "required");
  if (r.sdk_user_id.empty()) return Failed("ExternalLoginReq", "sdk_user_id", "required");
  return nullptr;
}

}  // namespace login_ws::service
