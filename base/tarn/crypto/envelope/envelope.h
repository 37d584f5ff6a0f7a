// Signed JSON envelopes exchanged with the game's web peers.
//
//   request  {"message":"op","data":"<payload JSON, as a string>","sign":"<Base64 signature>"}
//   reply    {"code":0,"message":"ok","data":<payload JSON value>,"sign":"<Base64 signature>"}
//
// A request's signature covers the payload text carried inside "data"; a reply's covers the
// payload's own JSON encoding (the text null when there is none). Every signed byte and every
// envelope is written by the standard JSON writer (json::MarshalSorted: map keys sorted, <, > and
// & escaped), so both ends sign and verify the very same bytes. Signatures are padded standard
// Base64. Nothing here logs: callers decide what a failure is worth, and never log payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarn/core/dyn/dyn.h"
#include "tarn/crypto/crypto.h"
#include "tarn/encoding/json/json.h"
#include "tarn/errors/error.h"

namespace tarn::crypto::envelope {

// The request envelope as it travels.
struct Request {
  std::string Message;
  Dyn Data;  // a JSON string holding the payload text
  std::string Sign;
};
TARN_RECORD(Request, TARN_FIELD(Message, R"(json:"message")"),
            TARN_FIELD(Data, R"(json:"data,omitempty")"),
            TARN_FIELD(Sign, R"(json:"sign,omitempty")"))

// The reply envelope as it travels.
struct Resp {
  int64_t Code = 0;
  std::string Message;
  Dyn Data;  // the payload as a JSON value
  std::string Sign;
};
TARN_RECORD(Resp, TARN_FIELD(Code, R"(json:"code")"), TARN_FIELD(Message, R"(json:"message")"),
            TARN_FIELD(Data, R"(json:"data,omitempty")"),
            TARN_FIELD(Sign, R"(json:"sign,omitempty")"))

// "sign is empty": a request envelope without a signature.
extern const Error& ErrEmptySign;
// "data is not a JSON string": a request envelope whose data is absent or not a string.
extern const Error& ErrDataNotText;
// "signature mismatch": the signer checked the signature and it does not match.
extern const Error& ErrSignMismatch;

// Standard Base64 of the signer's signature over text; the signer's error as it is.
[[nodiscard]] std::pair<std::string, Error> SignText(const Signer& signer, std::string_view text);

// Whether sign (standard Base64) is the signer's signature over text: (true, null) on a match;
// (false, null) on a mismatch, a sign that is not Base64 included; (false, error) when the signer
// could not verify (a key problem).
[[nodiscard]] std::pair<bool, Error> VerifyText(const Signer& signer, std::string_view text,
                                                std::string_view sign);

// ---- requests ----------------------------------------------------------------------------------

// The request envelope around payload (JSON text), signed over payload when a signer is given.
// The signer's error is returned as it is.
[[nodiscard]] std::pair<std::string, Error> EncodeRequest(std::string_view message,
                                                          std::string_view payload,
                                                          const Signer* signer);

// The payload encoded by the standard writer, then EncodeRequest. The writer's error is returned
// as it is (an absent payload encodes as null).
template <class T>
[[nodiscard]] std::pair<std::string, Error> MarshalRequest(std::string_view message,
                                                           const T& payload, const Signer* signer) {
  auto [text, err] = json::MarshalSorted(payload);
  if (err) return {std::string(), err};
  return EncodeRequest(message, text, signer);
}

// A request envelope taken apart.
struct SignedRequest {
  std::string message;
  std::string data;  // the payload text carried in "data"
  std::string sign;  // as received (Base64)
};

// Reads a request envelope, checking in this order: the body decodes as a Request (the reader's
// error), the sign is not empty (ErrEmptySign), the data is a JSON string (ErrDataNotText). No
// signature is checked here: VerifyText(signer, out->data, out->sign) does that.
Error ParseRequest(std::string_view body, SignedRequest* out);

// ---- replies -----------------------------------------------------------------------------------

// The reply envelope. data is the payload's JSON text from the standard writer, embedded as a
// value, or null for no "data" key. With a signer the sign covers data (the text null when there
// is none); without one there is no "sign" key. Errors: data that is not JSON, the signer's.
[[nodiscard]] std::pair<std::string, Error> EncodeResp(int64_t code, std::string_view message,
                                                       const std::string* data,
                                                       const Signer* signer);

// The payload encoded by the standard writer, then EncodeResp with it.
template <class T>
[[nodiscard]] std::pair<std::string, Error> MarshalResp(int64_t code, std::string_view message,
                                                        const T& payload, const Signer* signer) {
  auto [text, err] = json::MarshalSorted(payload);
  if (err) return {std::string(), err};
  return EncodeResp(code, message, &text, signer);
}

// A reply envelope taken apart.
struct SignedResp {
  int64_t code = 0;
  std::string message;
  std::optional<std::string> data;  // the "data" text exactly as received; none when absent/null
  Dyn value;                        // the same data decoded (numbers as Float64); nil when absent
  std::string sign;                 // as received (Base64); empty when absent
};

// Reads a reply envelope; the reader's error when the body is not one.
Error ParseResp(std::string_view body, SignedResp* out);

// Checks a reply's sign over the data text as received (the text null when it had none):
// no error on a match, ErrSignMismatch on a mismatch, the signer's error when it could not check.
// A reply without a sign is the caller's decision; this refuses it with ErrEmptySign.
Error VerifyResp(const Signer& signer, const SignedResp& resp);

}  // namespace tarn::crypto::envelope
