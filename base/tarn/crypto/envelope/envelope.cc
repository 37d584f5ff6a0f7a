/*
 * Builds and takes apart signed JSON envelopes. Encoding settles the payload text first, signs
 * exactly that text and then writes the envelope around it. Parsing only splits an envelope into
 * its parts, so a caller must follow ParseRequest with VerifyText and ParseResp with VerifyResp
 * before relying on them. Requests carry the payload as a JSON string, while replies embed it as a
 * JSON value whose text is kept as received for the signature check.
 */
#include "tarn/crypto/envelope/envelope.h"

#include <openssl/evp.h>

#include "tarn/encoding/json/reader.h"
#include "tarn/errors/fixed.h"
#include "tarn/errors/teardown.h"

namespace tarn::crypto::envelope {
namespace {

// A JSON value kept as its text: written unchanged (checked to be JSON), read as received.
struct RawJson {
  std::string text;
  std::string TarnJson() const { return text; }
  Error TarnFromJson(std::string_view raw) {
    text.assign(raw);
    return nullptr;
  }
};

}  // namespace
}  // namespace tarn::crypto::envelope

// Seen as its text by the dynamic value (records' field tables need every field to convert).
template <>
struct tarn::DynTraits<tarn::crypto::envelope::RawJson> {
  static Dyn To(const tarn::crypto::envelope::RawJson& v) { return Dyn::Text(v.text); }
};

namespace tarn::crypto::envelope {

// Never destroyed: threads still running at exit may use them.
TARN_NEVER_DESTROYED(Error, ErrEmptySign, NewTextError("sign is empty"));
TARN_NEVER_DESTROYED(Error, ErrDataNotText, NewTextError("data is not a JSON string"));
TARN_NEVER_DESTROYED(Error, ErrSignMismatch, NewTextError("signature mismatch"));

namespace {

// The reply as it travels, with the payload kept as text.
struct RawResp {
  int64_t Code = 0;
  std::string Message;
  std::optional<RawJson> Data;
  std::string Sign;
};
TARN_RECORD(RawResp, TARN_FIELD(Code, R"(json:"code")"), TARN_FIELD(Message, R"(json:"message")"),
            TARN_FIELD(Data, R"(json:"data,omitempty")"),
            TARN_FIELD(Sign, R"(json:"sign,omitempty")"))

ByteSpan Span(std::string_view text) {
  return ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string Base64(const ByteVec& raw) {
  // Four characters for each started group of three bytes: 256 signature bytes give 4 * (258 / 3)
  // = 344. EVP_EncodeBlock also writes a closing NUL after them, which lands on the string's own
  // terminator.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw.data(),
                          static_cast<int>(raw.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// Signed in place of a missing reply payload. EncodeResp and VerifyResp must use the same text, or
// signed replies without data would stop verifying.
constexpr std::string_view kNull = "null";

bool Ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::pair<std::string, Error> SignText(const Signer& signer, std::string_view text) {
  auto [sig, err] = signer.Sign(Span(text));
  if (err) return {std::string(), err};
  return {Base64(sig), nullptr};
}

std::pair<bool, Error> VerifyText(const Signer& signer, std::string_view text,
                                  std::string_view sign) {
  tarn::Bytes sig;
  size_t bad = 0;
  // Text that does not decode is a mismatch with a null error, so callers must look at the bool
  // too.
  if (!json::DecodeBase64(sign, &sig, &bad)) return {false, nullptr};
  return signer.Verify(Span(text), ByteSpan(sig.data(), sig.size()));
}

std::pair<std::string, Error> EncodeRequest(std::string_view message, std::string_view payload,
                                            const Signer* signer) {
  Request req;
  req.Message.assign(message);
  std::string carried(payload);
  // ASCII is already valid UTF-8, so such a payload skips the round trip below.
  if (!Ascii(carried)) {
    // The writer mends text that is not UTF-8; sign exactly what the peer will read.
    std::string quoted = json::MarshalSorted(carried).first;
    carried.clear();
    // Reading the quoted form back undoes its escapes and leaves the mended text, which is then
    // both signed and carried.
    IgnoreCannotFail(json::Unmarshal(quoted, &carried));
  }
  req.Data = Dyn::Text(carried);
  if (signer) {
    auto [sign, err] = SignText(*signer, carried);
    if (err) return {std::string(), err};
    req.Sign = std::move(sign);
  }
  return json::MarshalSorted(req);
}

Error ParseRequest(std::string_view body, SignedRequest* out) {
  Request req;
  if (Error err = json::Unmarshal(body, &req)) return err;
  if (req.Sign.empty()) return ErrEmptySign;
  if (req.Data.type() != Type::String) return ErrDataNotText;
  // Nothing is written to out until the checks have passed, so a refused body leaves it untouched.
  out->message = std::move(req.Message);
  out->data = req.Data.AsString();
  out->sign = std::move(req.Sign);
  return nullptr;
}

std::pair<std::string, Error> EncodeResp(int64_t code, std::string_view message,
                                         const std::string* data, const Signer* signer) {
  RawResp resp;
  resp.Code = code;
  resp.Message.assign(message);
  if (data) resp.Data = RawJson{*data};
  if (signer) {
    auto [sign, err] = SignText(*signer, data ? std::string_view(*data) : kNull);
    if (err) return {std::string(), err};
    resp.Sign = std::move(sign);
  }
  return json::MarshalSorted(resp);
}

Error ParseResp(std::string_view body, SignedResp* out) {
  RawResp raw;
  if (Error err = json::Unmarshal(body, &raw)) return err;
  // Filled locally because decoding the data can still fail; out changes only on success.
  SignedResp r;
  r.code = raw.Code;
  r.message = std::move(raw.Message);
  r.sign = std::move(raw.Sign);
  if (raw.Data) {
    // Must come before the move below, which takes the text away.
    if (Error err = json::Unmarshal(raw.Data->text, &r.value)) return err;
    r.data = std::move(raw.Data->text);
  }
  *out = std::move(r);
  return nullptr;
}

Error VerifyResp(const Signer& signer, const SignedResp& resp) {
  if (resp.sign.empty()) return ErrEmptySign;
  // Checks the received text, not a re-encoding of value: as Float64, 9007199254740993 would come
  // back as 9007199254740992.
  auto [ok, err] = VerifyText(signer, resp.data ? std::string_view(*resp.data) : kNull, resp.sign);
  if (err) return err;
  return ok ? nullptr : ErrSignMismatch;
}

}  // namespace tarn::crypto::envelope
